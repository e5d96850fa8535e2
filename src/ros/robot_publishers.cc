/*
 * Publishes drive velocities on request and repeats a wheel-lock flag from a background thread.
 * LockWheel only stores an end time under lock_mu_; Ticker compares it with the clock on each
 * tick, so a lock expires without a further call.
 */
#include "ros/robot_publishers.h"

#include <cmath>
#include <limits>

#include "geometry_msgs/msg/Twist.h"
#include "korvelin_protocol/msg/CloudLockWheel.h"
#include "rosidl/topic.h"
#include "support/log.h"

namespace tarn::ros {

Result<std::unique_ptr<RobotPublishers>> RobotPublishers::Create(std::shared_ptr<rcl::Node> service_node,
                                                                 std::chrono::milliseconds tick) {
  std::unique_ptr<RobotPublishers> p(new RobotPublishers());
  auto tele = rcl::Publisher::Create(service_node, geometry_msgs::TwistTypeSupport.TypeSupport(), "tele_keyboard_www");
  if (!tele.ok()) return tele.error();
  p->tele_ = std::move(*tele);
  auto lock = rcl::Publisher::Create(service_node, korvelin_protocol::CloudLockWheelTypeSupport.TypeSupport(),
                                     "cloud_lock_wheel");
  if (!lock.ok()) return lock.error();
  p->lock_wheel_ = std::move(*lock);
  // Started last because the thread uses lock_wheel_ at once. The raw pointer stays valid when the
  // unique_ptr is moved, and the destructor joins the thread before the object goes.
  p->ticker_ = std::thread([raw = p.get(), tick] { raw->Ticker(tick); });
  return p;
}

RobotPublishers::~RobotPublishers() {
  // Cancel must precede the join, since the ticker loop ends only through stop_.
  stop_.Cancel();
  if (ticker_.joinable()) ticker_.join();
}

void RobotPublishers::SendTeleKeybord(double x, double y, double z) {
  geometry_msgs::Twist twist;
  // One bad component discards all three, leaving the twist at its zero defaults.
  if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
    twist.Linear.X = x;
    twist.Linear.Y = y;
    twist.Angular.Z = z;
  } else {
    log::Errorf("tele control speed is not finite (%v, %v, %v): the robot is stopped", x, y, z);
  }
  (void)rosidl::Publish(*tele_, geometry_msgs::TwistTypeSupport, twist);
}

void RobotPublishers::LockWheel(int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // now + seconds, saturated: the interval is the cloud's to choose. Any end not after now
  // reads the same at the next tick, so 0 and less end the lock there.
  const int64_t max_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Comparing with max_s before adding keeps the sum from overflowing: 30 gives now + 30 s,
  // INT64_MAX gives the clock's maximum.
  Clock::time_point end = seconds <= 0       ? now
                          : seconds >= max_s ? Clock::time_point::max()
                                             : now + std::chrono::seconds(seconds);
  MutexLock l(&lock_mu_);
  // The latest call wins, so a shorter interval cuts a running lock short.
  lock_end_ = end;
}

void RobotPublishers::Ticker(std::chrono::milliseconds tick) {
  while (!stop_.WaitFor(tick)) {
    korvelin_protocol::CloudLockWheel msg;
    {
      // Held only for the comparison, so publishing never blocks LockWheel.
      MutexLock l(&lock_mu_);
      msg.NeedLockCar = std::chrono::steady_clock::now() < lock_end_;
    }
    (void)rosidl::Publish(*lock_wheel_, korvelin_protocol::CloudLockWheelTypeSupport, msg);
  }
}

}  // namespace tarn::ros
