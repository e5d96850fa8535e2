/*
 * Lets handlers forward a command to the center, or hand work to `to_end_` and wait for its result
 * only while their own context lasts.
 */
#pragma once

// What the handler files share.

#include <memory>
#include <optional>

#include "proxy/robot_proxy.h"
#include "support/log.h"
#include "support/mutex.h"

namespace tarn::proxy {

// Ends a handler with `err`, logged with its text alone.
inline Error Failed(const Error& err) {
  log::Errorf("%s", err.message());
  return err;
}

template <class Resp>
Result<Resp> RobotProxy::Command(const Context& ctx, const ros::Command& command,
                                 const google::protobuf::Message* payload) {
  if (Error err = deps_.center->Send(ctx, command, payload); !err.ok()) return Failed(err);
  return Resp();
}

template <class Resp>
Result<Resp> RobotProxy::RunToEnd(const Context& ctx, std::function<Result<Resp>(const Context&)> work) {
  struct Outcome {
    Mutex mu;
    CondVar done;  // the work ended, or the caller did
    std::optional<Result<Resp>> result ABSL_GUARDED_BY(mu);
  };
  // Shared ownership, since a caller whose context ends returns while the work still runs and
  // later stores its result here.
  auto outcome = std::make_shared<Outcome>();
  to_end_.Go([outcome, work = std::move(work)](const Context& own) {
    Result<Resp> result = work(own);
    MutexLock lock(&outcome->mu);
    outcome->result.emplace(std::move(result));
    outcome->done.SignalAll();
  });
  auto wake = ctx.OnDone([outcome] {
    // Without the lock, this signal could fall between the waiter's check of `ctx.Done()` and its
    // wait, and be lost.
    MutexLock lock(&outcome->mu);
    outcome->done.SignalAll();
  });
  MutexLock lock(&outcome->mu);
  while (!outcome->result && !ctx.Done()) outcome->done.Wait(&outcome->mu);
  // A result already stored wins, even if the context has ended too.
  if (outcome->result) return std::move(*outcome->result);
  return ctx.Err();
}

}  // namespace tarn::proxy
