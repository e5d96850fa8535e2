/*
 * Sends commands through RobotPublishers and reads them back over DDS as the robot would. The
 * fixture puts the publishers on one node and the subscriptions on another, each with its own
 * context, and waits for the two sides to find each other before a test starts. Speeds are sent
 * once per call, while the wheel lock's state arrives repeatedly, without a request, so the lock
 * tests read until the state they expect turns up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "geometry_msgs/msg/Twist.h"
#include "korvelin_protocol/msg/CloudLockWheel.h"
#include "rcl/dds_test_env.h"
#include "rcl/wait.h"
#include "ros/robot_publishers.h"
#include "rosidl/topic.h"

namespace tarn::ros {
namespace {

using namespace std::chrono_literals;

// The robot's side: subscriptions on both topics, read one message at a time.
class RobotPublishersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the contexts are created below.
    rcl::testutil::UseTestDomain();
    for (auto [n, name] : {std::pair{&service_node_, "proxy"}, {&robot_, "robot"}}) {
      auto ctx = rcl::RosContext::Create();
      ASSERT_TRUE(ctx.ok()) << ctx.error().message();
      auto node = rcl::Node::Create(*ctx, name);
      ASSERT_TRUE(node.ok()) << node.error().message();
      *n = *node;
    }
    auto pubs = RobotPublishers::Create(service_node_, 50ms);
    ASSERT_TRUE(pubs.ok()) << pubs.error().message();
    pubs_ = std::move(*pubs);
    twist_ = Subscribe("/tele_keyboard_www", geometry_msgs::TwistTypeSupport);
    lock_ = Subscribe("/cloud_lock_wheel", korvelin_protocol::CloudLockWheelTypeSupport);
  }

  std::unique_ptr<rcl::Subscription> Subscribe(const char* name, const rosidl::MessageTypeSupport& ts) {
    auto sub = rcl::Subscription::Create(robot_, ts.TypeSupport(), name);
    EXPECT_TRUE(sub.ok());
    // Without this wait a test could publish before the subscription is matched and then wait for
    // a message that never comes.
    EXPECT_TRUE((*sub)->WaitForPublications(Context().WithTimeout(30s)).ok());
    return std::move(*sub);
  }

  // Msg must be the type that ts describes, as the cast is unchecked. Gives nullopt after 30
  // seconds without a message.
  template <class Msg>
  std::optional<Msg> Next(rcl::Subscription& sub, const rosidl::MessageTypeSupport& ts) {
    auto ws = rcl::WaitSet::Create();
    EXPECT_TRUE(ws.ok() && (*ws)->Add(sub).ok());
    auto ctx = Context().WithTimeout(30s);
    while (!ctx.Done()) {
      // Takes before waiting, so a message already queued is returned at once; a null message
      // means there was none yet.
      auto msg = rosidl::Take(sub, ts);
      if (msg.ok() && *msg != nullptr) return static_cast<Msg&>(**msg);
      (void)(*ws)->Wait(ctx);
    }
    (*ws)->Clear();
    return std::nullopt;
  }
  // False means either an unlocked wheel or no message; the latter also fails the test.
  bool NextLock() {
    auto m = Next<korvelin_protocol::CloudLockWheel>(*lock_, korvelin_protocol::CloudLockWheelTypeSupport);
    EXPECT_TRUE(m.has_value());
    return m.has_value() && m->NeedLockCar;
  }
  // Skips ticks until one reports `value`; false if none does within 40 ticks.
  bool AwaitLock(bool value) {
    // Messages sent before the latest request may still be queued, so the first one read need not
    // show it.
    for (int i = 0; i < 40; ++i) {
      if (NextLock() == value) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: subscriptions and publishers go before the nodes they
  // were made from.
  std::shared_ptr<rcl::Node> service_node_, robot_;
  std::unique_ptr<RobotPublishers> pubs_;
  std::unique_ptr<rcl::Subscription> twist_, lock_;
};

TEST_F(RobotPublishersTest, OneTwistPerCallAndZeroForNonFiniteSpeeds) {
  struct Case {
    double x, y, z;
    double lx, ly, az;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One non-finite speed zeroes the whole command, not just its own axis: {nan, 0.1, 0.5} arrives
  // as a full stop.
  for (auto c :
       std::vector<Case>{{0.3, 0.1, 0.5, 0.3, 0.1, 0.5}, {nan, 0.1, 0.5, 0, 0, 0}, {0.3, 0.1, -inf, 0, 0, 0}}) {
    pubs_->SendTeleKeybord(c.x, c.y, c.z);
    auto t = Next<geometry_msgs::Twist>(*twist_, geometry_msgs::TwistTypeSupport);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Linear.X, c.lx);
    EXPECT_EQ(t->Linear.Y, c.ly);
    EXPECT_EQ(t->Linear.Z, 0);
    EXPECT_EQ(t->Angular.X, 0);
    EXPECT_EQ(t->Angular.Y, 0);
    EXPECT_EQ(t->Angular.Z, c.az);
  }
}

TEST_F(RobotPublishersTest, WheelLockFollowsTheLatestRequest) {
  EXPECT_FALSE(NextLock()) << "no lock before any request";
  pubs_->LockWheel(3600);
  EXPECT_TRUE(AwaitLock(true));
  pubs_->LockWheel(0);
  EXPECT_TRUE(AwaitLock(false));
  // The largest value must saturate: added to a current time it would overflow and could read as
  // already expired.
  pubs_->LockWheel(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(AwaitLock(true));
  EXPECT_TRUE(NextLock()) << "a saturated lock stays on";
  // A negative duration releases the wheels as 0 does, even at the lowest value.
  pubs_->LockWheel(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(AwaitLock(false));
}

}  // namespace
}  // namespace tarn::ros
