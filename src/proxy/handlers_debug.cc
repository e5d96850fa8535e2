// Handlers of arm and temporary-supply debugging.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

using namespace ros::commands;

Result<tarnwick::ArmCleanToiletRsp> RobotProxy::ArmCleanToiletDebug(const Context& ctx,
                                                                    const tarnwick::ArmCleanToiletReq& req) {
  // An unset debug_info still gives a valid pointer, to protobuf's default instance, so the
  // command then goes out with an empty payload rather than none.
  return Command<tarnwick::ArmCleanToiletRsp>(ctx, kArmCleanDebug, &req.debug_info());
}

Result<tarnwick::ArmToolSelfCleanRsp> RobotProxy::ArmToolSelfCleanDebug(const Context& ctx,
                                                                        const tarnwick::ArmToolSelfCleanReq& req) {
  return Command<tarnwick::ArmToolSelfCleanRsp>(ctx, kArmToolSelfClean, &req.self_clean_info());
}

Result<tarnwick::TrigTmpSupplyDebugRsp> RobotProxy::TrigTmpSupplyDebug(const Context& ctx,
                                                                       const tarnwick::TrigTmpSupplyDebugReq& req) {
  // Debugging has its own command here; the ordinary return in OnClickReturn sends its tag with
  // kOnClickReturn.
  return Command<tarnwick::TrigTmpSupplyDebugRsp>(ctx, kDebugOnClickReturn, &req.tag());
}

Result<tarnwick::TmpSupplyCompleteDebugRsp> RobotProxy::TmpSupplyCompleteDebug(
    const Context& ctx, const tarnwick::TmpSupplyCompleteDebugReq&) {
  // The request is ignored and the command is sent without a payload.
  return Command<tarnwick::TmpSupplyCompleteDebugRsp>(ctx, kTmpSupplyComplete);
}

Result<tarnwick::ArmOperateDebugRsp> RobotProxy::ArmOperateDebug(const Context& ctx,
                                                                 const tarnwick::ArmOperateDebugReq& req) {
  // The command is built from the request's cmd instead of being a constant, and no payload goes
  // with it. The qualified name is needed: inside this member function, a plain ArmOperateDebug
  // would find the handler itself.
  return Command<tarnwick::ArmOperateDebugRsp>(ctx, ros::commands::ArmOperateDebug(req.cmd()));
}

}  // namespace tarn::proxy
