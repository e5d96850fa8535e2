#pragma once

// The cloud calls that three robot commands make after the robot has answered: the task
// reminder of DoTask, the upload task of a mapped compartment and the report that all tasks
// were cancelled.

#include <string>

#include "cloud/tarnwick.pb.h"
#include "support/context.h"
#include "support/error.h"
#include "support/uuid.h"
#include "utils/uuid.pb.h"

namespace tarn::proxy {

class CommandCloud {
 public:
  virtual ~CommandCloud() = default;
  // The robot's id, read before a task is sent; an error stops the task before anything is sent.
  virtual Result<UUID> RobotId() = 0;
  // After the robot accepted task `name`: the reminder. Its failure is only logged.
  virtual void TaskStarted(const UUID& robot_id, const std::string& name) = 0;
  // After the robot completed compartment mapping: the upload of the compartment map
  // `compartment_uuid` (null when the robot named none).
  virtual Error CompartmentMapped(const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req,
                                  const utils::UUID* compartment_uuid) = 0;
  // After the robot cancelled all tasks: the task-record report.
  virtual Error AllTasksCancelled(const Context& ctx) = 0;
};

// Reads the robot id from the hardware library and makes no cloud call.
class OfflineCommandCloud : public CommandCloud {
 public:
  explicit OfflineCommandCloud(std::string hardware_library) : hardware_library_(std::move(hardware_library)) {}
  Result<UUID> RobotId() override;
  void TaskStarted(const UUID&, const std::string&) override {}
  Error CompartmentMapped(const Context&, const tarnwick::CompleteCompartmentMappingReq&, const utils::UUID*) override {
    return {};
  }
  Error AllTasksCancelled(const Context&) override { return {}; }

 private:
  std::string hardware_library_;
};

}  // namespace tarn::proxy
