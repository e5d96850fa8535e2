// Records published and taken through their type supports over real DDS on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "korvelin_protocol/msg/CloudLockWheel.h"
#include "korvelin_protocol/msg/TaskAndMapId.h"
#include "rcl/dds_test_env.h"
#include "rcl/node.h"
#include "rcl/topic.h"
#include "rcl/wait.h"
#include "rosidl/topic.h"

namespace tarn::ros_test {
namespace {

using namespace std::chrono_literals;
namespace kp = korvelin_protocol;

TEST(Topics, RecordsArePublishedAndTakenWhole) {
  rcl::testutil::UseTestDomain();
  auto context = rcl::RosContext::Create();
  ASSERT_TRUE(context.ok()) << context.error().message();
  auto node = rcl::Node::Create(*context, "bindings_topics_test");
  ASSERT_TRUE(node.ok()) << node.error().message();
  const auto* ts = kp::TaskAndMapIdTypeSupport.TypeSupport();
  auto publisher = rcl::Publisher::Create(*node, ts, "/taskid_and_mapid");
  ASSERT_TRUE(publisher.ok()) << publisher.error().message();
  auto subscription = rcl::Subscription::Create(*node, ts, "/taskid_and_mapid");
  ASSERT_TRUE(subscription.ok()) << subscription.error().message();
  const Context ctx = Context::Background().WithTimeout(30s);
  // DDS matches the two ends in the background. A record sent before they match could be lost, and
  // the wait further down would then run out.
  ASSERT_TRUE((*publisher)->WaitForSubscriptions(ctx).ok());

  // Nothing has been sent yet. An empty queue counts as success with a null pointer, not as an
  // error, so a caller has to check both.
  auto nothing = rosidl::Take(**subscription, kp::TaskAndMapIdTypeSupport);
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_EQ(nothing.value(), nullptr);

  // A record of another type is refused before anything goes out.
  EXPECT_FALSE(rosidl::Publish(**publisher, kp::TaskAndMapIdTypeSupport, kp::NewCloudLockWheel()).ok());

  kp::TaskAndMapId sent;
  sent.Header.Stamp.Sec = 17;
  sent.Header.FrameId = "map";
  sent.TaskId = "6f1c2b1e-0000-4000-8000-000000000001";
  // The explicit length keeps the NUL in the middle. Built from the literal alone, the string
  // would end after the first z and could not show that bytes behind a NUL survive the trip.
  sent.MapId = std::string("z\0z", 3);
  sent.SubTaskId = "s";
  ASSERT_TRUE(rosidl::Publish(**publisher, kp::TaskAndMapIdTypeSupport, sent).ok());

  // Delivery is asynchronous too: a take straight after the publish could find nothing and give
  // null, as above.
  auto ws = rcl::WaitSet::Create();
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE((*ws)->Add(**subscription).ok());
  auto ready = (*ws)->Wait(ctx);
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  auto taken = rosidl::Take(**subscription, kp::TaskAndMapIdTypeSupport);
  (*ws)->Clear();
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  ASSERT_NE(taken.value(), nullptr);
  // The cast to a reference throws if the record is of another type. Equality then covers the
  // whole record, the NUL in MapId included.
  EXPECT_EQ(dynamic_cast<const kp::TaskAndMapId&>(*taken.value()), sent);
}

}  // namespace
}  // namespace tarn::ros_test
