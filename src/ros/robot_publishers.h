#pragma once

// What the bridge publishes towards the robot, both on the service node: tele-operation
// velocities on "/tele_keyboard_www" (one Twist per call) and, once a second for the life of
// the object, the wheel-lock flag on "/cloud_lock_wheel", true while a lock set by the cloud
// runs. The lock runs on the steady clock, so changes of the wall clock do not move it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "rcl/node.h"
#include "rcl/topic.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"

namespace tarn::ros {

class RobotPublishers {
 public:
  // Registers both publishers (keep-last 10, reliable) and starts the once-a-second flag.
  static Result<std::unique_ptr<RobotPublishers>> Create(std::shared_ptr<rcl::Node> service_node,
                                                         std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~RobotPublishers();
  RobotPublishers(const RobotPublishers&) = delete;
  RobotPublishers& operator=(const RobotPublishers&) = delete;

  // Publishes linear (x, y, 0), angular (0, 0, z). A non-finite speed must not reach the base:
  // a zero Twist is published instead. The publication's result is not looked at.
  void SendTeleKeybord(double x, double y, double z);
  // The lock ends `seconds` from now (saturating); 0 or less ends it at the next tick.
  void LockWheel(int64_t seconds);

 private:
  RobotPublishers() = default;
  void Ticker(std::chrono::milliseconds tick);

  std::unique_ptr<rcl::Publisher> tele_;
  std::unique_ptr<rcl::Publisher> lock_wheel_;
  Mutex lock_mu_;
  std::chrono::steady_clock::time_point lock_end_ ABSL_GUARDED_BY(lock_mu_){};  // zero: long past
  Context stop_ = Context().WithCancel();
  std::thread ticker_;
};

}  // namespace tarn::ros
