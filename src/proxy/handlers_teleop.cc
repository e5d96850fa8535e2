// Handlers of tele-operation, tool control and the wheel lock.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>

#include "proxy/internal/handler.h"
#include "support/log.h"

namespace tarn::proxy {
namespace {

using namespace ros::commands;

// How long a stream whose read failed waits to learn that the call was cancelled: the call's
// context follows gRPC's cancellation with a short delay.
constexpr auto kCancelNotice = std::chrono::milliseconds(200);

// Wall-clock milliseconds since the Unix epoch, used for log lines: 1.5 s after the epoch gives
// 1500. A clock adjustment shifts the values, so they are not fit for measuring a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Sends `command` between the two time-line lines; the second only when it succeeded.
template <class Resp>
Result<Resp> RobotProxy::TimedCommand(const Context& ctx, const ros::Command& command, const char* before,
                                      const char* after) {
  // Both texts are used as log formats, so each must take exactly one integer, the time in
  // milliseconds.
  log::Infof(before, NowMs());
  auto resp = Command<Resp>(ctx, command);
  // The command has returned by now, so the difference between the two logged times is how long it
  // took, provided the clock was not set in between.
  if (resp.ok()) log::Infof(after, NowMs());
  return resp;
}

Result<tarnwick::StartTelecontrolResp> RobotProxy::StartTeleControl(const Context& ctx,
                                                                    const tarnwick::StartTelecontrolReq&) {
  return TimedCommand<tarnwick::StartTelecontrolResp>(ctx, kStartTeleControl, "starttele control time %d",
                                                      "starttele control ret time %d");
}

Result<tarnwick::StopTelecontrolResp> RobotProxy::StopTelecontrol(const Context& ctx,
                                                                  const tarnwick::StopTelecontrolReq&) {
  // Sent without the time-line lines, as is StopChangeToolControl; only the two start commands and
  // the tool release are timed.
  return Command<tarnwick::StopTelecontrolResp>(ctx, kStopTelecontrol);
}

Result<tarnwick::StartChangeToolResp> RobotProxy::StartChangeToolControl(const Context& ctx,
                                                                         const tarnwick::StartChangeToolReq&) {
  return TimedCommand<tarnwick::StartChangeToolResp>(ctx, kStartChangeToolControl, "start ChangeTool control time %d",
                                                     "start ChangeTool control ret time %d");
}

Result<tarnwick::StopChangeToolResp> RobotProxy::StopChangeToolControl(const Context& ctx,
                                                                       const tarnwick::StopChangeToolReq&) {
  return Command<tarnwick::StopChangeToolResp>(ctx, kStopChangeToolControl);
}

Result<tarnwick::ReleaseArmToolResp> RobotProxy::ReleaseArmToolControl(const Context& ctx,
                                                                       const tarnwick::ReleaseArmToolReq&) {
  return TimedCommand<tarnwick::ReleaseArmToolResp>(ctx, kReleaseArmToolControl, "release arm tool control time %d",
                                                    "release arm tool  control ret time %d");
}

Result<tarnwick::TeleControlResp> RobotProxy::TeleControl(const Context& ctx,
                                                          grpc::ServerReader<tarnwick::TeleControlReq>* reader) {
  // Each message is published as soon as it is read, and the loop ends only through a failed read.
  for (int64_t n = 0;; ++n) {
    tarnwick::TeleControlReq msg;
    bool got = reader->Read(&msg);
    log::Infof("tele control %d, time %d", n, NowMs());
    if (got) {
      // The arguments go in the order linear, pan, angular.
      deps_.publishers->SendTeleKeybord(msg.linear_speed(), msg.pan_speed(), msg.angular_speed());
      continue;
    }
    // Read fails both when the client has finished and when the call was cancelled. GrpcCalls
    // polls about every 50 ms, so a cancellation normally reaches the context well within the 200
    // ms waited here. If the context is still live after that, the client is taken to have
    // finished: it gets the empty reply, and the zero speeds below are not sent.
    if (!ctx.Done() && !ctx.WaitFor(kCancelNotice)) return tarnwick::TeleControlResp();
    // A broken stream must not leave the robot driving at its last speed.
    Error err = ctx.Err();
    log::Error(err.message());
    // This path also serves a call that reached its deadline, because that ends the context just
    // as a cancellation does.
    deps_.publishers->SendTeleKeybord(0, 0, 0);
    return err;
  }
}

Result<Empty> RobotProxy::CloudLockWheel(const Context&, const tarnwick::CloudLockWheelReq& req) {
  // The interval is handed over as it came, with no check here, and the empty reply says nothing
  // about whether the robot acted on it.
  deps_.publishers->LockWheel(req.lock_interval());
  return Empty();
}

}  // namespace tarn::proxy
