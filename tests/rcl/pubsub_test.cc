/*
 * Exercises publishers, subscriptions and wait sets between two nodes in one process. A typical
 * test creates a publisher on robot_ and a subscription on proxy_, waits until the two have
 * matched, publishes, and then reads with Take. Take answers on two levels: a failed result is an
 * error, while a successful result holding false means that nothing is waiting. The wait-set test
 * uses the same pair and adds a guard condition and contexts that end a wait. The messages are C
 * structs, so they need __init before use and __fini afterwards.
 */
#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "geometry_msgs/msg/pose_stamped.h"
#include "korvelin_protocol/msg/task_center_fsm_status.h"
#include "nav_msgs/msg/occupancy_grid.h"
#include "rcl/dds_test_env.h"
#include "rcl/rcl.h"
#include "std_msgs/msg/string.h"

namespace tarn::rcl {
namespace {

using namespace std::chrono_literals;

// Two nodes on contexts of their own (two DDS participants), as the proxy and the robot.
class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UseTestDomain();
    // The pointer comparison picks the node name: the first turn fills robot_, the second proxy_.
    // A failed ASSERT returns from SetUp and gtest then skips the test body, so the tests can use
    // both nodes without null checks.
    for (auto* n : {&robot_, &proxy_}) {
      auto ctx = RosContext::Create();
      ASSERT_TRUE(ctx.ok()) << ctx.error().message();
      auto node = Node::Create(*ctx, n == &robot_ ? "robot" : "proxy");
      ASSERT_TRUE(node.ok()) << node.error().message();
      *n = *node;
    }
  }

  // A deadline for awaited conditions so a broken test fails instead of hanging.
  Context Deadline() const { return Context().WithTimeout(30s); }

  std::shared_ptr<Node> robot_, proxy_;
};

const rosidl_message_type_support_t* FsmTs() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(korvelin_protocol, msg, TaskCenterFsmStatus);
}

TEST_F(PubSubTest, ReliableDepthTenKeepsTheTenNewestInOrder) {
  auto pub = Publisher::Create(robot_, FsmTs(), "/fsm_status");
  // The relative name resolves to /fsm_status, so this end still meets the publisher.
  auto sub = Subscription::Create(proxy_, FsmTs(), "fsm_status", QoS::KeepLast(10));
  ASSERT_TRUE(pub.ok() && sub.ok());
  // Samples written before the two ends have matched could be missed, which would change the
  // numbers expected below.
  ASSERT_TRUE((*pub)->WaitForSubscriptions(Deadline()).ok());
  EXPECT_EQ((*sub)->topic_name(), "/fsm_status");

  korvelin_protocol__msg__TaskCenterFsmStatus msg;
  korvelin_protocol__msg__TaskCenterFsmStatus__init(&msg);
  for (int i = 1; i <= 15; ++i) {
    msg.status = i;
    // The negated copy lets the reader notice fields that do not belong to the same message.
    msg.sub_status = -i;
    ASSERT_TRUE((*pub)->Publish(&msg).ok());
  }
  std::vector<int> got;
  MessageInfo info;
  // Nothing waits between publishing and reading, so the samples must be in the reader's history
  // by now. With 15 published and a depth of 10, 1 to 5 have been pushed out, and the loop
  // collects 6 to 15 before Take yields false.
  while (true) {
    auto r = (*sub)->Take(&msg, &info);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (!*r) break;
    EXPECT_EQ(msg.sub_status, -msg.status);
    EXPECT_GT(info.source_timestamp_ns, 0);
    got.push_back(msg.status);
  }
  EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  korvelin_protocol__msg__TaskCenterFsmStatus__fini(&msg);
}

TEST_F(PubSubTest, BestEffortDepthOneKeepsOnlyTheNewest) {
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(geometry_msgs, msg, PoseStamped);
  // Both ends get the same QoS, because in DDS a reader that asks for reliable delivery does not
  // match a best-effort writer.
  const QoS qos = QoS::KeepLast(1, Reliability::kBestEffort);
  auto pub = Publisher::Create(robot_, ts, "/scan_pose", qos);
  auto sub = Subscription::Create(proxy_, ts, "/scan_pose", qos);
  ASSERT_TRUE(pub.ok() && sub.ok());
  ASSERT_TRUE((*pub)->WaitForSubscriptions(Deadline()).ok());

  geometry_msgs__msg__PoseStamped pose;
  geometry_msgs__msg__PoseStamped__init(&pose);
  for (int i = 1; i <= 5; ++i) {
    pose.pose.position.x = i;
    ASSERT_TRUE((*pub)->Publish(&pose).ok());
  }
  // The struct still holds x = 5 from the last publish. Resetting it brings x back to 0, so the 5
  // checked below has to come from Take.
  geometry_msgs__msg__PoseStamped__fini(&pose);
  geometry_msgs__msg__PoseStamped__init(&pose);
  auto r = (*sub)->Take(&pose);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(pose.pose.position.x, 5);
  EXPECT_EQ(pose.pose.orientation.w, 1.0);
  r = (*sub)->Take(&pose);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  geometry_msgs__msg__PoseStamped__fini(&pose);
}

TEST_F(PubSubTest, MalformedPayloadIsReportedAndTheNextMessageStillArrives) {
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
  auto pub = Publisher::Create(robot_, ts, "/chatter");
  auto sub = Subscription::Create(proxy_, ts, "/chatter");
  ASSERT_TRUE(pub.ok() && sub.ok());
  ASSERT_TRUE((*pub)->WaitForSubscriptions(Deadline()).ok());

  // A string whose length runs past the end of the payload.
  const std::vector<uint8_t> bad{0, 1, 0, 0, 0xff, 0xff, 0, 0, 'x', 0};
  // Sending succeeds although the payload cannot be decoded; the error appears on the reading
  // side, in Take.
  ASSERT_TRUE((*pub)->PublishSerialized(bad).ok());
  std_msgs__msg__String good;
  std_msgs__msg__String__init(&good);
  rosidl_runtime_c__String__assign(&good.data, "fine");
  ASSERT_TRUE((*pub)->Publish(&good).ok());

  std_msgs__msg__String got;
  std_msgs__msg__String__init(&got);
  // The failed Take also uses up the bad sample, so the next call reaches the good one.
  auto r = (*sub)->Take(&got);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("/chatter"), std::string::npos) << r.error().message();
  r = (*sub)->Take(&got);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_STREQ(got.data.data, "fine");
  std_msgs__msg__String__fini(&got);
  std_msgs__msg__String__fini(&good);
}

TEST_F(PubSubTest, ClosedEndpointsFailInsteadOfCrashing) {
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
  auto pub = Publisher::Create(robot_, ts, "/closing");
  auto sub = Subscription::Create(proxy_, ts, "/closing");
  ASSERT_TRUE(pub.ok() && sub.ok());
  (*pub)->Close();
  (*sub)->Close();
  std_msgs__msg__String m;
  std_msgs__msg__String__init(&m);
  EXPECT_FALSE((*pub)->Publish(&m).ok());
  EXPECT_FALSE((*sub)->Take(&m).ok());
  std_msgs__msg__String__fini(&m);
  // A space is not allowed in a ROS topic name, so creation itself returns the error.
  EXPECT_FALSE(Publisher::Create(robot_, ts, "/bad name").ok());
}

// ---- wait sets -------------------------------------------------------------------------

TEST_F(PubSubTest, WaitSetWakesForDataGuardConditionsAndItsContext) {
  const auto* ts = ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
  auto pub = Publisher::Create(robot_, ts, "/wake");
  auto sub = Subscription::Create(proxy_, ts, "/wake");
  auto guard = GuardCondition::Create();
  auto ws = WaitSet::Create();
  ASSERT_TRUE(pub.ok() && sub.ok() && guard.ok() && ws.ok());
  // The wait set reports entities by address, as the get() comparisons below rely on. ws is
  // declared after sub and guard, so it is destroyed before them.
  ASSERT_TRUE((*ws)->Add(**sub).ok());
  ASSERT_TRUE((*ws)->Add(**guard).ok());
  ASSERT_TRUE((*pub)->WaitForSubscriptions(Deadline()).ok());

  // Nothing ready: the timeout ends the wait.
  auto r = (*ws)->Wait(Deadline(), 10ms);
  // Running out of the timeout argument is a normal result with timed_out set, whereas the end of
  // the context is an error, as checked further down.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);

  // A waiting message.
  std_msgs__msg__String m;
  std_msgs__msg__String__init(&m);
  ASSERT_TRUE((*pub)->Publish(&m).ok());
  r = (*ws)->Wait(Deadline());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->subscriptions.size(), 1u);
  EXPECT_EQ(r->subscriptions[0], sub->get());
  // An untaken message could leave the subscription ready, and the guard condition's wait below
  // expects no subscriptions.
  ASSERT_TRUE((*sub)->Take(&m).ok());

  // A guard condition triggered by another thread wakes one wait and is reset by it.
  std::thread trigger([&] { EXPECT_TRUE((*guard)->Trigger().ok()); });
  // The trigger may come before or during this wait; the wait has to see it either way.
  r = (*ws)->Wait(Deadline());
  trigger.join();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->guard_conditions.size(), 1u);
  EXPECT_EQ(r->guard_conditions[0], guard->get());
  EXPECT_TRUE(r->subscriptions.empty());
  // A zero timeout only polls, so a guard condition that was still set would show up here instead
  // of timed_out.
  r = (*ws)->Wait(Deadline(), 0ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);

  // The end of the wait's context: cancelled from another thread, or its deadline.
  Context cancel = Context().WithCancel();
  std::thread canceller([&] { cancel.Cancel(); });
  r = (*ws)->Wait(cancel);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), ContextCanceled().message());
  r = (*ws)->Wait(Context().WithTimeout(20ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), ContextDeadlineExceeded().message());

  // Spin hands over ready entities and ends with its context's error.
  Context spin = Context().WithCancel();
  ASSERT_TRUE((*pub)->Publish(&m).ok());
  int dispatched = 0;
  // Spin blocks this thread and its context has no deadline, so the Cancel at the end of the
  // callback is what lets it return.
  Error err = (*ws)->Spin(spin, [&](const WaitResult& ready) {
    for (Subscription* s : ready.subscriptions) {
      // Drains the subscription until it is empty or fails. The first message was taken earlier,
      // so one is left and dispatched ends at 1.
      while (true) {
        auto got = s->Take(&m);
        if (!got.ok() || !*got) break;
        ++dispatched;
      }
    }
    spin.Cancel();
  });
  EXPECT_EQ(err.message(), ContextCanceled().message());
  EXPECT_EQ(dispatched, 1);
  std_msgs__msg__String__fini(&m);
}

}  // namespace
}  // namespace tarn::rcl
