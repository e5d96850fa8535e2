#pragma once

// The robot's task center ("/do_task"): a model, a command and a serialised payload in, a
// status, an error text and reply data out. Mock mode (UseMock 1) is MockTaskCenter.

#include <string>

#include "korvelin_protocol/srv/TaskCenterSrv_Response.h"
#include "robot/robot_common.pb.h"
#include "support/context.h"
#include "support/error.h"

namespace tarn::ros {

class TaskCenter {
 public:
  virtual ~TaskCenter() = default;
  // Sends one command; `payload` null sends empty data. The reply comes back unjudged.
  virtual Result<korvelin_protocol::TaskCenterSrv_Response> DoTaskCenter(const Context& ctx,
                                                                         robot_common::RobotModelID model,
                                                                         robot_common::RobotCmd cmd,
                                                                         const std::string* payload) = 0;
  // Waits until a command can be sent (the robot's service is there), sending nothing: what
  // DoTaskCenter waits for first. Fails with the context's error when it ends first.
  virtual Error WaitReady(const Context&) { return {}; }
};

// Runs without the robot: every command is answered at once with an empty reply (status 0).
class MockTaskCenter : public TaskCenter {
 public:
  Result<korvelin_protocol::TaskCenterSrv_Response> DoTaskCenter(const Context&, robot_common::RobotModelID,
                                                                 robot_common::RobotCmd, const std::string*) override {
    return korvelin_protocol::TaskCenterSrv_Response();
  }
};

}  // namespace tarn::ros
