// RobotProxy's topic streams, tele-operation and wheel lock, served over real gRPC on loopback,
// against the stand-in robot over real DDS.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cloud/tarnwick.grpc.pb.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "proxy/grpc_calls.h"
#include "proxy/robot_proxy.h"
#include "rcl/dds_test_env.h"
#include "ros/bridge.h"
#include "ros/center.h"
#include "ros/robot_publishers.h"
#include "ros/topic_subscriptions.h"
#include "support/base64.h"
#include "support/compress.h"

namespace tarn::testutil {
namespace {

using namespace std::chrono_literals;

// The stand-in robot and one RobotProxy on loopback, shared by the suite.
struct TopicWorld {
  // Members are destroyed in reverse order of declaration, so the order here matters: the stub and
  // server go first, then the service and proxy, then what those point to, with the bridge and the
  // robot process last. A new member belongs below everything it refers to.
  std::unique_ptr<RobotPeerProcess> robot;
  std::unique_ptr<ros::Bridge> bridge;
  std::unique_ptr<ros::Center> center;
  proxy::OfflineCommandCloud cloud{std::string(kHardwareStandinDir) + "/libkorvelin-hardware.so.3"};
  ros::TopicConversions conversions;
  // Both queues are handed by reference to the topic subscriptions and by pointer to the proxy,
  // which makes them the link between ROS messages and the gRPC streams. They are declared above
  // both users so that they outlive them.
  ros::TopicQueue msg_chan{10}, status_chan{10};
  std::unique_ptr<ros::TopicSubscriptions> topics;
  std::unique_ptr<ros::RobotPublishers> publishers;
  proxy::GrpcCalls calls;
  std::unique_ptr<proxy::RobotProxy> proxy;
  std::unique_ptr<proxy::RobotProxyService> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<tarnwick::RobotProxy::Stub> stub;
};

// Builds one TopicWorld for the whole suite, so subscriptions made by one test would still be
// there in the next. Tests therefore release the topics they required before they end.
class TopicStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An ASSERT inside this lambda returns from the lambda alone and leaves the later members
    // null. SetUp checks Passed() before each test so that no test body runs on a half-built
    // world.
    set_up_.Run([] {
      // Comes before the robot process and the bridge are started, so that both come up after the
      // test domain has been chosen.
      rcl::testutil::UseTestDomain();
      // Stored before the first step that can fail, so TearDownTestSuite also frees a partly built
      // world.
      w_ = new TopicWorld;
      auto robot = RobotPeerProcess::Start(kRobotPeerPath);
      ASSERT_TRUE(robot.ok()) << robot.error().message();
      w_->robot = std::move(*robot);
      ros::BridgeOptions options;
      options.node_base = "topic_streams_test";
      auto bridge = ros::Bridge::Create(options);
      ASSERT_TRUE(bridge.ok()) << bridge.error().message();
      w_->bridge = std::move(*bridge);
      w_->center = std::make_unique<ros::Center>(*w_->bridge, *w_->bridge);
      w_->topics =
          std::make_unique<ros::TopicSubscriptions>(w_->bridge->subscribe_node(), w_->bridge->map_subscribe_node(),
                                                    w_->conversions, w_->msg_chan, w_->status_chan);
      auto pubs = ros::RobotPublishers::Create(w_->bridge->service_node(), 200ms);
      ASSERT_TRUE(pubs.ok()) << pubs.error().message();
      w_->publishers = std::move(*pubs);
      proxy::RobotProxyDeps deps{.ros = {},
                                 .center = w_->center.get(),
                                 .cloud = &w_->cloud,
                                 .topics = w_->topics.get(),
                                 .msg_chan = &w_->msg_chan,
                                 .status_chan = &w_->status_chan,
                                 .publishers = w_->publishers.get()};
      w_->proxy = std::make_unique<proxy::RobotProxy>(deps);
      w_->service = std::make_unique<proxy::RobotProxyService>(*w_->proxy, w_->calls);
      grpc::ServerBuilder builder;
      int port = 0;
      // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart,
      // so the channel can be created only after that call.
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      builder.RegisterService(w_->service.get());
      w_->server = builder.BuildAndStart();
      w_->stub = tarnwick::RobotProxy::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    });
  }
  static void TearDownTestSuite() { delete w_; }
  void SetUp() override { ASSERT_TRUE(set_up_.Passed()); }

  static Error Robot(const std::string& command) { return w_->robot->Command(command, Context().WithTimeout(30s)); }
  // Returns the next robot event with the given prefix, or an empty string after recording a
  // failure. The test carries on in that case, so callers that need the text compare it
  // themselves, and an empty line fails their comparison.
  static std::string Event(const std::string& prefix) {
    auto line = w_->robot->WaitEvent(prefix, Context().WithTimeout(30s));
    EXPECT_TRUE(line.ok()) << "no event " << prefix;
    return line.ok() ? *line : "";
  }
  // Returns the gRPC status instead of asserting on it, because the refusal test needs the error
  // code and message. Without a conf the dataconf field stays unset.
  static grpc::Status Require(tarnwick::TopicName topic, const tarnwick::DataConf* conf = nullptr) {
    grpc::ClientContext ctx;
    tarnwick::RequireTopicReq req;
    req.set_topicname(topic);
    if (conf != nullptr) *req.mutable_dataconf() = *conf;
    tarnwick::RequireTopicResp resp;
    return w_->stub->RequireTopic(&ctx, req, &resp);
  }
  // The ASSERT leaves only this helper when the call fails; the calling test goes on with its next
  // line.
  static void Release(tarnwick::TopicName topic) {
    grpc::ClientContext ctx;
    tarnwick::ReleaseTopicReq req;
    req.set_topicname(topic);
    tarnwick::ReleaseTopicResp resp;
    ASSERT_TRUE(w_->stub->ReleaseTopic(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), tarnwick::Done);
  }

  static TopicWorld* w_;
  static inline testutil::SuiteSetUp set_up_;
};

TopicWorld* TopicStreams::w_ = nullptr;

// With origin (1, 2) and resolution 0.05, the pose (2, 3) gives y = (3 - 2) / 0.05 = 20. The same
// sum for x would also give 20, but 13.1 is expected, which is 6.9 pixels or 0.345 m less, so x is
// not a plain scaling of the published position.
TEST_F(TopicStreams, PosesInMapPixels) {
  tarnwick::DataConf conf;
  for (double v : {1.0, 2.0, 0.0}) conf.add_origin(v);
  conf.set_resolution(0.05);
  ASSERT_TRUE(Require(tarnwick::scan_pose, &conf).ok());
  grpc::ClientContext ctx;
  // Bounds the blocking Read below: if no pose arrives within 60 seconds it returns false, and the
  // publisher thread can still be stopped.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto stream = w_->stub->TopicData(&ctx);
  ASSERT_TRUE(stream->Write(tarnwick::TopicDataReq()));
  ASSERT_TRUE(Robot("wait-subscribers /scan_pose geometry_msgs/msg/PoseStamped 1 qos=best_effort").ok());
  // Best effort: the first pose may go out before our reader has matched the robot's writer, so
  // the robot publishes until one arrives.
  std::atomic<bool> received{false};
  std::thread publisher([&] {
    while (!received) {
      (void)Robot(
          "publish /scan_pose geometry_msgs/msg/PoseStamped qos=best_effort pose.position.x=2 "
          "pose.position.y=3 pose.orientation.w=1");
      std::this_thread::sleep_for(300ms);
    }
  });
  tarnwick::TopicDataResp resp;
  const bool read = stream->Read(&resp);
  // The thread is stopped and joined before the result is asserted. A failing ASSERT returns from
  // the test, and destroying a thread that is still joinable would terminate the whole test
  // program.
  received = true;
  publisher.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(resp.topicname(), tarnwick::scan_pose);
  EXPECT_NEAR(resp.robotpose().x(), 13.1, 1e-9);
  EXPECT_NEAR(resp.robotpose().y(), 20, 1e-9);
  Release(tarnwick::scan_pose);
  // Ends the stream from the client side, which is why Finish must report CANCELLED and not OK.
  ctx.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Both topics arrive on one TopicData stream. The second map is published only after the first has
// been read, so the order of the two replies is fixed.
TEST_F(TopicStreams, MapsAsPgmAndPcd) {
  ASSERT_TRUE(Require(tarnwick::cropped_map).ok());
  ASSERT_TRUE(Require(tarnwick::laser_map).ok());
  grpc::ClientContext ctx;
  auto stream = w_->stub->TopicData(&ctx);
  ASSERT_TRUE(stream->Write(tarnwick::TopicDataReq()));
  // The grid is published just once, so the robot first waits until it has a subscriber to receive
  // it.
  ASSERT_TRUE(Robot("wait-subscribers /cropped_map nav_msgs/msg/OccupancyGrid 1").ok());
  ASSERT_TRUE(Robot("publish /cropped_map nav_msgs/msg/OccupancyGrid info.resolution=0.05 info.width=2 "
                    "info.height=2 info.origin.orientation.w=1 data=list:0,100,-1,50")
                  .ok());
  tarnwick::TopicDataResp resp;
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.topicname(), tarnwick::cropped_map);
  auto pgm = Decompress(*Base64Decode(resp.mappgm().map()));
  ASSERT_TRUE(pgm.ok());
  // Rows come out in reverse order, because the grid's first row is the bottom of the image. The
  // cells 0,100 / -1,50 are written as -1, 50, 0, 100: unknown and 50 both become 0xcd, free
  // becomes 0xfe and occupied 0x00. The length of 50 is 46 header bytes plus 4 pixels, and it must
  // be given because the last pixel is a zero byte that would otherwise end the string.
  EXPECT_EQ(*pgm, std::string("P5\n# CREATOR: robotserver 0.050 m/pix\n2 2\n255\n\xcd\xcd\xfe\x00", 50));

  // x, y, z FLOAT32 of (1, 2, 3) and (-0.5, 0, 0), little-endian.
  ASSERT_TRUE(Robot("wait-subscribers /slam/mapping/laser_map sensor_msgs/msg/PointCloud2 1").ok());
  // Each point takes 12 bytes, three 4-byte floats at offsets 0, 4 and 8, so two points make a row
  // of 24. For example, 0000803f is 1.0 and 000000bf is -0.5.
  ASSERT_TRUE(Robot("publish /slam/mapping/laser_map sensor_msgs/msg/PointCloud2 height=1 width=2 point_step=12 "
                    "row_step=24 fields.size=3 fields.0.name=text:x fields.0.offset=0 fields.0.datatype=7 "
                    "fields.0.count=1 fields.1.name=text:y fields.1.offset=4 fields.1.datatype=7 fields.1.count=1 "
                    "fields.2.name=text:z fields.2.offset=8 fields.2.datatype=7 fields.2.count=1 "
                    "data=hex:0000803f0000004000004040000000bf0000000000000000")
                  .ok());
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.topicname(), tarnwick::laser_map);
  auto text = Base64Decode(resp.mappcd().map());
  ASSERT_TRUE(text.ok());
  // Only the end of the file is compared: the point count, the data line and the points with eight
  // decimals and a space before each newline.
  EXPECT_TRUE(
      text->ends_with("POINTS 2\nDATA ascii\n1.00000000 2.00000000 3.00000000 \n"
                      "-0.50000000 0.00000000 0.00000000 \n"))
      << *text;
  Release(tarnwick::cropped_map);
  Release(tarnwick::laser_map);
  ctx.TryCancel();
  stream->Finish();
}

// Uses TopicStatusData, a separate call from the TopicData stream that carries poses and maps.
// Different values for status and sub_status would reveal the two fields being swapped.
TEST_F(TopicStreams, FsmStatusOnTheStatusStream) {
  ASSERT_TRUE(Require(tarnwick::fsm_status).ok());
  grpc::ClientContext ctx;
  auto stream = w_->stub->TopicStatusData(&ctx);
  ASSERT_TRUE(stream->Write(tarnwick::TopicStatusDataReq()));
  ASSERT_TRUE(Robot("wait-subscribers /fsm_status korvelin_protocol/msg/TaskCenterFsmStatus 1").ok());
  ASSERT_TRUE(Robot("publish /fsm_status korvelin_protocol/msg/TaskCenterFsmStatus status=3 sub_status=4").ok());
  tarnwick::TopicStatusDataResp resp;
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.topicname(), tarnwick::fsm_status);
  EXPECT_EQ(resp.fsmstatus().status(), 3);
  EXPECT_EQ(resp.fsmstatus().sub_status(), 4);
  Release(tarnwick::fsm_status);
  ctx.TryCancel();
  stream->Finish();
}

TEST_F(TopicStreams, RefusedTopicsAnswerTheirLines) {
  struct Case {
    int topic;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{17, "ErrorCode: 101300006, topicName : 17"},
                                         {99, "ErrorCode: 101300006, topicName : 99"},
                                         {13, "could not find target topic name in ros2, source is covered_points"}}) {
    // The cast lets the request carry a bare number. For 17 and 99 the expected message repeats
    // the number, while 13 gets a different message that names its topic.
    auto status = Require(static_cast<tarnwick::TopicName>(c.topic));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// The linear speed arrives as linear.x, the pan speed as linear.y and the angular speed as
// angular.z. Changing the pan speed from message to message gives each Twist its own text, so a
// lost, repeated or reordered one is noticed.
TEST_F(TopicStreams, TeleControlPublishesOneTwistPerMessage) {
  ASSERT_TRUE(Robot("subscribe /tele_keyboard_www geometry_msgs/msg/Twist publishers=1").ok());
  {
    grpc::ClientContext ctx;
    tarnwick::TeleControlResp resp;
    auto stream = w_->stub->TeleControl(&ctx, &resp);
    auto send = [&](int pan) {
      tarnwick::TeleControlReq m;
      m.set_linear_speed(0.3);
      m.set_angular_speed(0.5);
      m.set_pan_speed(pan);
      return stream->Write(m);
    };
    auto twist = [](int pan) {
      return "message /tele_keyboard_www linear.x=0.3 linear.y=" + std::to_string(pan) +
             " linear.z=0 angular.x=0 angular.y=0 angular.z=0.5";
    };
    // The first Twist until one arrives: the robot's reader may be unknown to the writer yet.
    auto first = w_->robot->SendUntilEvent("message /tele_keyboard_www ", [&] { return send(0); });
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, twist(0));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(send(i));
      std::string line = Event("message /tele_keyboard_www ");
      while (line == twist(0)) line = Event("message /tele_keyboard_www ");  // a first Twist that came late
      EXPECT_EQ(line, twist(i));
    }
    // Closes the sending side so that the server sees a normal end of stream and Finish can return
    // OK, in contrast to the cancelled stream below.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  {
    // A broken stream stops the robot with one zero Twist.
    grpc::ClientContext ctx;
    tarnwick::TeleControlResp resp;
    auto stream = w_->stub->TeleControl(&ctx, &resp);
    tarnwick::TeleControlReq m;
    m.set_linear_speed(0.7);
    ASSERT_TRUE(stream->Write(m));
    // Waits for the moving Twist before cancelling, so that the robot has something to be stopped
    // from. The space after 0.7 keeps a longer number such as 0.75 from matching.
    EXPECT_NE(Event("message /tele_keyboard_www ").find("linear.x=0.7 "), std::string::npos);
    ctx.TryCancel();
    stream->Finish();
    std::string line = Event("message /tele_keyboard_www ");
    EXPECT_NE(line.find("linear.x=0 linear.y=0 linear.z=0 angular.x=0 angular.y=0 angular.z=0"), std::string::npos)
        << line;
  }
}

TEST_F(TopicStreams, CloudLockWheelLocksForItsInterval) {
  ASSERT_TRUE(Robot("subscribe /cloud_lock_wheel korvelin_protocol/msg/CloudLockWheel publishers=1").ok());
  // No lock has been requested yet, so the publisher must already be sending false by itself.
  EXPECT_EQ(Event("message /cloud_lock_wheel "), "message /cloud_lock_wheel need_lock_car=false");
  grpc::ClientContext ctx;
  tarnwick::CloudLockWheelReq req;
  req.set_lock_interval(3600);
  google::protobuf::Empty empty;
  ASSERT_TRUE(w_->stub->CloudLockWheel(&ctx, req, &empty).ok());
  // The wanted value is part of the prefix, so messages still carrying the old false do not
  // satisfy the wait. Event records the failure itself, so its result is not needed.
  Event("message /cloud_lock_wheel need_lock_car=true");
  // A ClientContext serves a single call, so the second request needs a new one.
  grpc::ClientContext ctx2;
  // An interval of 0 lifts the lock set above, and the robot must then see false again.
  req.set_lock_interval(0);
  ASSERT_TRUE(w_->stub->CloudLockWheel(&ctx2, req, &empty).ok());
  Event("message /cloud_lock_wheel need_lock_car=false");
}

}  // namespace
}  // namespace tarn::testutil
