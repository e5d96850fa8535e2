#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "geometry_msgs/msg/PoseStamped.h"
#include "korvelin_protocol/msg/RobotInfoLevelZero.h"
#include "korvelin_protocol/msg/TaskAndMapId.h"
#include "korvelin_protocol/msg/TaskCenterFsmStatus.h"
#include "rcl/dds_test_env.h"
#include "ros/topic_subscriptions.h"
#include "rosidl/topic.h"

namespace tarn::ros {
namespace {

using namespace std::chrono_literals;

// The proxy's two subscription nodes and a robot node publishing, each on a context of its own.
class TopicSubscriptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rcl::testutil::UseTestDomain();
    for (auto [n, name] : {std::pair{&sub_node_, "proxy_sub"}, {&map_node_, "proxy_map_sub"}, {&robot_, "robot"}}) {
      auto ctx = rcl::RosContext::Create();
      ASSERT_TRUE(ctx.ok()) << ctx.error().message();
      auto node = rcl::Node::Create(*ctx, name);
      ASSERT_TRUE(node.ok()) << node.error().message();
      *n = *node;
    }
    topics_ = std::make_unique<TopicSubscriptions>(sub_node_, map_node_, conversions_, msg_chan_, status_chan_);
  }
  void TearDown() override { topics_.reset(); }

  Context Deadline() const { return Context().WithTimeout(30s); }

  // A reliable publisher of `ros_name` once the proxy's subscription has matched it.
  std::unique_ptr<rcl::Publisher> Publisher(const char* ros_name, const rosidl::MessageTypeSupport& ts) {
    auto pub = rcl::Publisher::Create(robot_, ts.TypeSupport(), ros_name);
    EXPECT_TRUE(pub.ok());
    if (!pub.ok()) return nullptr;
    EXPECT_TRUE((*pub)->WaitForSubscriptions(Deadline()).ok());
    return std::move(*pub);
  }

  std::shared_ptr<rcl::Node> sub_node_, map_node_, robot_;
  TopicConversions conversions_;
  TopicQueue msg_chan_{10}, status_chan_{10};
  std::unique_ptr<TopicSubscriptions> topics_;
};

geometry_msgs::PoseStamped PoseAt(double x, double y) {
  geometry_msgs::PoseStamped p;
  p.Pose.Position.X = x;
  p.Pose.Position.Y = y;
  return p;
}

tarnwick::DataConf Conf(int64_t delay) {
  tarnwick::DataConf c;
  for (double v : {1.0, 2.0, 0.0}) c.add_origin(v);
  c.set_resolution(0.05);
  c.set_delay(delay);
  return c;
}

TEST_F(TopicSubscriptionsTest, PosesInPixelsThinnedByTheDelay) {
  // A minute's delay: of a burst only the first message passes.
  ASSERT_TRUE(topics_->RequireTopic(tarnwick::scan_pose, Conf(60000)).ok());
  auto pub = Publisher("/scan_pose", geometry_msgs::PoseStampedTypeSupport);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(rosidl::Publish(*pub, geometry_msgs::PoseStampedTypeSupport, PoseAt(2, 3)).ok());
  auto rec = msg_chan_.Pop(Deadline());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->topic, tarnwick::scan_pose);
  const auto& pose = std::get<pose::Pose>(rec->data);
  EXPECT_NEAR(pose.x(), 13.1, 1e-9);
  EXPECT_NEAR(pose.y(), 20, 1e-9);

  // A second require only replaces the settings: the next message passes at once, in metres.
  ASSERT_TRUE(topics_->RequireTopic(tarnwick::scan_pose, std::nullopt).ok());
  ASSERT_TRUE(rosidl::Publish(*pub, geometry_msgs::PoseStampedTypeSupport, PoseAt(2, 3)).ok());
  EXPECT_FALSE(msg_chan_.Pop(Context().WithTimeout(300ms)).has_value());
  EXPECT_EQ(msg_chan_.size(), 0u);
}

TEST_F(TopicSubscriptionsTest, RefusedTopicsChangeNothing) {
  struct Case {
    tarnwick::TopicName topic;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {tarnwick::global_map, "ErrorCode: 101300006, topicName : 17"},
           {static_cast<tarnwick::TopicName>(99), "ErrorCode: 101300006, topicName : 99"},
           {tarnwick::tele_keyboard_www, "ErrorCode: 101300006, topicName : 6"},
           {tarnwick::covered_points, "could not find target topic name in ros2, source is covered_points"}}) {
    Error err = topics_->RequireTopic(c.topic, std::nullopt);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(topics_->ReleaseTopic(c.topic));
  }
  EXPECT_FALSE(topics_->ReleaseTopic(tarnwick::scan_pose));
  EXPECT_TRUE(topics_->ReleaseTopic(tarnwick::cropped_map));
}

TEST_F(TopicSubscriptionsTest, FullQueueHoldsTheCallbackUntilRelease) {
  ASSERT_TRUE(topics_->RequireTopic(tarnwick::fsm_status, std::nullopt).ok());
  auto pub = Publisher("/fsm_status", korvelin_protocol::TaskCenterFsmStatusTypeSupport);
  for (int i = 0; i < 30; ++i) {
    korvelin_protocol::TaskCenterFsmStatus m;
    m.Status = i;
    ASSERT_TRUE(rosidl::Publish(*pub, korvelin_protocol::TaskCenterFsmStatusTypeSupport, m).ok());
  }
  // Wait until the queue is full and the callback waits for room.
  auto ctx = Deadline();
  while (status_chan_.size() < 10 && !ctx.Done()) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(status_chan_.size(), 10u);
  // The reader keeps the last 10 samples, so which ones arrive varies; their order does not.
  int last = -1;
  for (int i = 0; i < 10; ++i) {
    auto rec = status_chan_.Pop(Deadline());
    ASSERT_TRUE(rec.has_value());
    int status = std::get<task_center::FsmStatus>(rec->data).status();
    EXPECT_GT(status, last) << "oldest first";
    last = status;
  }
  // The callback refills the queue and waits again: the release still ends it.
  EXPECT_TRUE(topics_->ReleaseTopic(tarnwick::fsm_status));
}

// A released topic's records still queued are dropped with it, the other topics' stay: a map
// or cloud record is tens of MB, and no stream may come to take them.
TEST_F(TopicSubscriptionsTest, ReleaseDropsOnlyTheTopicsQueuedRecords) {
  ASSERT_TRUE(topics_->RequireTopic(tarnwick::fsm_status, std::nullopt).ok());
  ASSERT_TRUE(topics_->RequireTopic(tarnwick::taskid_and_mapid, std::nullopt).ok());
  auto fsm = Publisher("/fsm_status", korvelin_protocol::TaskCenterFsmStatusTypeSupport);
  auto ids = Publisher("/taskid_and_mapid", korvelin_protocol::TaskAndMapIdTypeSupport);
  for (int i = 0; i < 3; ++i) {
    korvelin_protocol::TaskCenterFsmStatus m;
    m.Status = i;
    ASSERT_TRUE(rosidl::Publish(*fsm, korvelin_protocol::TaskCenterFsmStatusTypeSupport, m).ok());
  }
  korvelin_protocol::TaskAndMapId m;
  m.TaskId = "task-1";
  ASSERT_TRUE(rosidl::Publish(*ids, korvelin_protocol::TaskAndMapIdTypeSupport, m).ok());
  auto ctx = Deadline();
  while (status_chan_.size() < 4 && !ctx.Done()) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(status_chan_.size(), 4u);

  EXPECT_TRUE(topics_->ReleaseTopic(tarnwick::fsm_status));
  auto rec = status_chan_.TryPop();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->topic, tarnwick::taskid_and_mapid);
  EXPECT_FALSE(status_chan_.TryPop().has_value());
}

TEST_F(TopicSubscriptionsTest, DelayBeyondTheClockLetsOnlyTheFirstMessageThrough) {
  // Past 9223372036854 ms the delay no longer fits the clock's nanoseconds.
  for (int64_t delay : {int64_t{60000}, int64_t{9223372036855}, std::numeric_limits<int64_t>::max()}) {
    ASSERT_TRUE(topics_->RequireTopic(tarnwick::scan_pose, Conf(delay)).ok());
    auto pub = Publisher("/scan_pose", geometry_msgs::PoseStampedTypeSupport);
    ASSERT_TRUE(rosidl::Publish(*pub, geometry_msgs::PoseStampedTypeSupport, PoseAt(2, 3)).ok());
    ASSERT_TRUE(msg_chan_.Pop(Deadline()).has_value()) << delay;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(rosidl::Publish(*pub, geometry_msgs::PoseStampedTypeSupport, PoseAt(2, 3)).ok());
    EXPECT_FALSE(msg_chan_.Pop(Context().WithTimeout(300ms)).has_value()) << delay;
    EXPECT_TRUE(topics_->ReleaseTopic(tarnwick::scan_pose));
    while (msg_chan_.TryPop().has_value()) {
    }
  }
}

// The change-only topics remember what they last sent across a release and a new require: an
// unchanged state is not sent again, the next change is.
TEST_F(TopicSubscriptionsTest, ChangeOnlyTopicsRememberAcrossResubscription) {
  struct Case {
    tarnwick::TopicName topic;
    const char* ros_name;
    const rosidl::MessageTypeSupport& type;
    std::function<Error(rcl::Publisher&, int)> publish;  // the state numbered n
    std::function<int(const TopicRecord&)> state;        // the number of a record's state
  };
  const Case cases[] = {
      {tarnwick::taskid_and_mapid, "/taskid_and_mapid", korvelin_protocol::TaskAndMapIdTypeSupport,
       [](rcl::Publisher& pub, int n) {
         korvelin_protocol::TaskAndMapId m;
         m.TaskId = std::to_string(n);
         m.MapId = "m1";
         return rosidl::Publish(pub, korvelin_protocol::TaskAndMapIdTypeSupport, m);
       },
       [](const TopicRecord& r) { return std::stoi(std::get<task_center::TaskIdInfo>(r).task_id()); }},
      {tarnwick::robot_info_level_zero, "/robot_info_level_zero", korvelin_protocol::RobotInfoLevelZeroTypeSupport,
       [](rcl::Publisher& pub, int n) {
         korvelin_protocol::RobotInfoLevelZero m;
         m.Power = n;
         m.Voltage = 24;
         return rosidl::Publish(pub, korvelin_protocol::RobotInfoLevelZeroTypeSupport, m);
       },
       [](const TopicRecord& r) { return std::get<task_center::RobotInfoLevelZero>(r).power(); }},
  };
  for (const auto& c : cases) {
    const std::string name = TopicText(c.topic);
    ASSERT_TRUE(topics_->RequireTopic(c.topic, std::nullopt).ok());
    auto pub = Publisher(c.ros_name, c.type);
    ASSERT_TRUE(c.publish(*pub, 1).ok());
    auto first = status_chan_.Pop(Deadline());
    ASSERT_TRUE(first.has_value()) << name;
    EXPECT_EQ(c.state(first->data), 1) << name;
    EXPECT_TRUE(topics_->ReleaseTopic(c.topic));

    ASSERT_TRUE(topics_->RequireTopic(c.topic, std::nullopt).ok());
    pub = Publisher(c.ros_name, c.type);
    ASSERT_TRUE(c.publish(*pub, 1).ok());
    // The change follows the unchanged state on the same topic, so it comes out first unless the
    // unchanged one was sent again. It may fall within the topic's interval: publish it until it passes.
    std::optional<TopicData> next;
    for (int i = 0; i < 50 && !next.has_value(); ++i) {
      ASSERT_TRUE(c.publish(*pub, 2).ok());
      next = status_chan_.Pop(Context().WithTimeout(500ms));
    }
    ASSERT_TRUE(next.has_value()) << name;
    EXPECT_EQ(c.state(next->data), 2) << name;
    EXPECT_TRUE(topics_->ReleaseTopic(c.topic));
    while (status_chan_.TryPop().has_value()) {
    }
  }
}

}  // namespace
}  // namespace tarn::ros
