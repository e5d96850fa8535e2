// Handlers of cleaning tasks.

#include "proxy/internal/handler.h"

namespace tarn::proxy {

using namespace ros::commands;

Result<tarnwick::TaskResp> RobotProxy::DoTask(const Context& ctx, const tarnwick::TaskReq& req) {
  const wc_clean_task::WcCleanTaskDesc& task = req.wccleantaskdesc();
  // The id is needed only for the announcement at the end, but it is read first: without it the
  // handler stops before the robot has been given a task that could not be announced.
  auto robot_id = deps_.cloud->RobotId();
  if (!robot_id.ok()) return Failed(robot_id.error());
  if (Error err = deps_.center->WaitReady(ctx); !err.ok()) return Failed(err);
  // Although `task` is a reference into the request, the lambda captures a copy of the
  // description, as it does of the robot id, so neither depends on the request staying alive.
  return RunToEnd<tarnwick::TaskResp>(
      ctx, [this, task, robot_id = *robot_id](const Context& own) -> Result<tarnwick::TaskResp> {
        if (Error err = deps_.center->Send(own, kDoTask, &task); !err.ok()) return Failed(err);
        // Only a task the robot accepted is announced as started.
        deps_.cloud->TaskStarted(robot_id, task.name());
        return tarnwick::TaskResp();
      });
}

Result<tarnwick::CurTaskOpResp> RobotProxy::CancelCurTask(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  // Cancel, pause and recover carry no task id, since they act on the current task, and they share
  // a reply type whose task fields stay unset here.
  return Command<tarnwick::CurTaskOpResp>(ctx, kCancelCurTask);
}

Result<tarnwick::CurTaskOpResp> RobotProxy::PauseCurTask(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  return Command<tarnwick::CurTaskOpResp>(ctx, kPauseCurTask);
}

Result<tarnwick::CurTaskOpResp> RobotProxy::RecoverCurTask(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  return Command<tarnwick::CurTaskOpResp>(ctx, kRecoverCurTask);
}

Result<tarnwick::CurTaskOpResp> RobotProxy::CancelAllTask(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  if (Error err = deps_.center->WaitReady(ctx); !err.ok()) return Failed(err);
  // Two contexts are in use: `own` governs the work, while the captured `ctx` serves only to tell
  // whether the caller is still there.
  return RunToEnd<tarnwick::CurTaskOpResp>(ctx, [this, ctx](const Context& own) -> Result<tarnwick::CurTaskOpResp> {
    // The robot comes first: if it does not take the command, the cloud is not told that the tasks
    // were cancelled.
    if (Error err = deps_.center->Send(own, kCancelAllTask); !err.ok()) return Failed(err);
    // An error from this step does not mean the tasks still run, because the robot has already
    // accepted the cancel.
    if (Error err = deps_.cloud->AllTasksCancelled(own); !err.ok()) {
      // The caller gets it unlogged; a caller that gave up would never hear of it.
      if (ctx.Done()) log::Errorf("%v", err);
      return err;
    }
    return tarnwick::CurTaskOpResp();
  });
}

Result<tarnwick::CurTaskOpResp> RobotProxy::GetCurTaskInfo(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  auto task = deps_.center->Query<task_center::TaskDesc>(ctx, kGetCurTaskInfo);
  if (!task.ok()) return Failed(task.error());
  tarnwick::CurTaskOpResp resp;
  // The query can succeed with a null message. The reply then leaves taskdesc unset and is no
  // error, so callers must test for its presence.
  if (*task) *resp.mutable_taskdesc() = std::move(**task);
  return resp;
}

Result<tarnwick::CurTaskOpResp> RobotProxy::GetCurTaskIDInfo(const Context& ctx, const tarnwick::CurTaskOpReq&) {
  auto ids = deps_.center->Query<task_center::TaskIdInfo>(ctx, kGetCurTaskIDInfo);
  if (!ids.ok()) return Failed(ids.error());
  tarnwick::CurTaskOpResp resp;
  // Null is handled as in GetCurTaskInfo: taskidinfo stays unset and the call succeeds.
  if (*ids) *resp.mutable_taskidinfo() = std::move(**ids);
  return resp;
}

Result<tarnwick::GetCurPathResp> RobotProxy::GetCurPath(const Context& ctx, const tarnwick::GetCurPathReq&) {
  // The path comes back inside a TaskDesc, the same type GetCurTaskInfo uses, but it is requested
  // with a command of its own.
  auto task = deps_.center->Query<task_center::TaskDesc>(ctx, kGetCurPath);
  if (!task.ok()) {
    log::Errorf("[GetCurPath]get cur path fail,err is %s", task.error().message());
    return task.error();
  }
  tarnwick::GetCurPathResp resp;
  *resp.mutable_taskdesc() = std::move(**task);
  return resp;
}

Result<tarnwick::CancelTaskResp> RobotProxy::CancelTask(const Context&, const tarnwick::CancelTaskReq&) {
  return tarnwick::CancelTaskResp();
}

}  // namespace tarn::proxy
