// Handlers of mapping: the robot builds a map while it is not working.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

using namespace ros::commands;

Result<std::string> RobotProxy::GuardedMapping(const Context& ctx, const ros::Command& command,
                                               const google::protobuf::Message* payload) {
  // The robot's real state, whatever the mock settings say.
  auto fsm = deps_.center->Query<task_center::FsmStatus>(ctx, kGetFSMStatus);
  if (!fsm.ok()) return Failed(fsm.error());
  if ((*fsm)->status() == task_center::FSM_WORKING) return std::string("not_idle");
  if (Error err = deps_.center->Send(ctx, command, payload); !err.ok()) return Failed(err);
  return std::string("mapping");
}

Result<tarnwick::StartMappingResp> RobotProxy::StartMapping(const Context& ctx, const tarnwick::StartMappingReq&) {
  auto status = GuardedMapping(ctx, kStartMapping, nullptr);
  if (!status.ok()) return status.error();
  tarnwick::StartMappingResp resp;
  resp.set_mappingstatus(*status);
  return resp;
}

Result<tarnwick::ContinueMappingResp> RobotProxy::ContinueMapping(const Context& ctx,
                                                                  const tarnwick::ContinueMappingReq& req) {
  // The request itself is the payload: the wire form of a SlamWork with the same fields.
  auto status = GuardedMapping(ctx, kContinueMapping, &req);
  if (!status.ok()) return status.error();
  tarnwick::ContinueMappingResp resp;
  resp.set_mappingstatus(*status);
  return resp;
}

Result<tarnwick::CompleteMappingResp> RobotProxy::CompleteMapping(const Context& ctx,
                                                                  const tarnwick::CompleteMappingReq& req) {
  return Command<tarnwick::CompleteMappingResp>(ctx, kCompleteMapping, &req.slamwork());
}

Result<tarnwick::StopMappingResp> RobotProxy::StopMapping(const Context& ctx, const tarnwick::StopMappingReq&) {
  return Command<tarnwick::StopMappingResp>(ctx, kStopMapping);
}

}  // namespace tarn::proxy
