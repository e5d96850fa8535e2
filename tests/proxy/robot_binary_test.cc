// The shipped binary commanding the stand-in robot over loopback DDS: calls through the tunnel
// and the TCP port reach the robot, mock mode, unanswered and unreachable robots, a ROS set-up
// that fails before any server starts, the robot's topics streamed through the tunnel, and
// tele-operation and the wheel lock reaching the robot.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "binary_runner.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "support/base64.h"
#include "support/compress.h"
#include "test_ca.h"

namespace tarn::testutil {
namespace {

using namespace std::chrono_literals;

// The stand-in's 4x3 grid (rows 0,100,-1,0 / 0,100,-1,0 / 0,100,-1,50 at 0.05 m) as a PGM image.
std::string StandInGridPgm() {
  const unsigned char pixels[] = {254, 0, 205, 205, 254, 0, 205, 254, 254, 0, 205, 254};
  return "P5\n# CREATOR: robotserver 0.050 m/pix\n4 3\n255\n" +
         std::string(reinterpret_cast<const char*>(pixels), sizeof pixels);
}

class RobotBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_MOUNT_NAMESPACES();
    TARNWICK_NEEDS_DATABASE();
    rcl::testutil::UseTestDomain();  // the robot and the proxy meet in this test's domain
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    peer_ = peers::CloudPeer::Start(ca_);
    ASSERT_TRUE(peer_);
    port_ = reserved_port_.port();
  }

  void StartRobot() {
    auto robot = RobotPeerProcess::Start(kRobotPeerPath);
    ASSERT_TRUE(robot.ok()) << robot.error().message();
    robot_ = std::move(*robot);
  }

  // `debug`: the proxy logs at debug level too.
  std::unique_ptr<ProxyProcess> StartProxy(const std::string& ros_settings = "",
                                           std::map<std::string, std::string> env = {}, bool debug = false) {
    std::string client = "Server: {Address: '127.0.0.1:" + std::to_string(port_) + "'" +
                         (debug ? ", RunMode: DEBUG" : "") + "}\n" + "Database: {User: '" +
                         Env("TARNWICK_TEST_DB_USER") + "', Password: '" + Env("TARNWICK_TEST_DB_PASSWORD") +
                         "', Host: '" + Env("TARNWICK_TEST_DB_HOST") + "', Name: '" + Env("TARNWICK_TEST_DB_NAME") +
                         "'}\n" + ros_settings;
    std::string envs = "Tunnel: {Addr: {Url: '" + peer_->address() + "', IsSecure: false}}\n";
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client},
                  {"/opt/korvelin/envs_config/domain-name.yaml", envs},
                  {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
    env["LD_LIBRARY_PATH"] = kHardwareStandinDir;
    env["TARNWICK_FAKE_HW_UUID"] = "0123456789abcdef0123456789ABCDEF";
    opts.env = env;
    return std::make_unique<ProxyProcess>(opts);
  }

  std::unique_ptr<tarnwick::RobotProxy::Stub> Tcp() {
    return tarnwick::RobotProxy::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  static void Deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = 30s) {
    ctx.set_deadline(std::chrono::system_clock::now() + d);
    ctx.set_wait_for_ready(true);
  }

  Result<std::string> NextRequest(const std::string& service) {
    return robot_->WaitEvent("request " + service + " ", Context().WithTimeout(20s));
  }

  Error Robot(const std::string& command) { return robot_->Command(command, Context().WithTimeout(30s)); }

  // A RobotProxy stream through the tunnel, on a stream id of its own.
  std::shared_ptr<peers::PeerStream> Open(peers::PeerTunnel& tunnel, const std::string& method) {
    return tunnel.NewStream(next_stream_++, "/tarnwick.RobotProxy/" + method);
  }

  // A unary RobotProxy call through the tunnel: its status, the reply parsed into `reply`.
  google::rpc::Status Call(peers::PeerTunnel& tunnel, const std::string& method,
                           const google::protobuf::Message& request, google::protobuf::Message* reply = nullptr) {
    auto stream = tunnel.StartCall(next_stream_++, "/tarnwick.RobotProxy/" + method, request.SerializeAsString());
    if (reply != nullptr) {
      auto message = stream->WaitMessage();
      EXPECT_TRUE(message && reply->ParseFromString(*message)) << method;
    }
    auto close = stream->WaitClose();
    EXPECT_TRUE(close.has_value()) << method;
    return close ? close->status() : google::rpc::Status();
  }

  // The next record of `topic` on a topic stream; records of other topics are skipped.
  template <class Record>
  static std::optional<Record> NextRecord(peers::PeerStream& stream, tarnwick::TopicName topic) {
    while (auto message = stream.WaitMessage(30s)) {
      Record record;
      if (!record.ParseFromString(*message)) return std::nullopt;
      if (record.topicname() == topic) return record;
    }
    return std::nullopt;
  }

  peers::TestCa ca_;
  std::unique_ptr<peers::CloudPeer> peer_;
  std::unique_ptr<RobotPeerProcess> robot_;
  ReservedPort reserved_port_;  // held for the proxy, which binds it with SO_REUSEADDR
  int port_ = 0;
  int64_t next_stream_ = 1;
};

TEST_F(RobotBinary, CommandsReachTheRobotThroughTunnelAndPort) {
  StartRobot();
  auto proxy = StartProxy("", {}, /*debug=*/true);
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();

  // DoTask through the tunnel: the task's exact bytes reach the robot.
  tarnwick::TaskReq task;
  task.mutable_wccleantaskdesc()->set_name("lobby");
  task.mutable_wccleantaskdesc()->set_max_cycle_times(3);
  auto stream = tunnel->NewStream(1, "/tarnwick.RobotProxy/DoTask");
  ASSERT_TRUE(stream->SendMessage(task.SerializeAsString()));
  ASSERT_TRUE(stream->HalfClose());
  auto close = stream->WaitClose(30s);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->status().code(), 0) << close->status().message();
  auto sent = NextRequest("/do_task");
  ASSERT_TRUE(sent.ok());
  EXPECT_NE(sent->find(" model_id=4 cmd=2003 biz_data=" + Hex(task.wccleantaskdesc().SerializeAsString())),
            std::string::npos)
      << *sent;
  EXPECT_TRUE(proxy->WaitForOutput("doTaskService modelID is MODEL_SWEEP, cmdID is CMD_WC_CLEAN_TASK"));

  // The map being built, over TCP: the stand-in's 4x3 grid as a PGM image.
  auto stub = Tcp();
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    tarnwick::GetBuildMapResp resp;
    grpc::Status status = stub->GetBuildMap(&ctx, tarnwick::GetBuildMapReq(), &resp);
    ASSERT_TRUE(status.ok()) << status.error_message() << proxy->Output();
    EXPECT_FLOAT_EQ(resp.map().resolution(), 0.05f);
    EXPECT_EQ(std::vector<double>(resp.map().origin().begin(), resp.map().origin().end()),
              (std::vector<double>{1, 2, 0}));
    auto gz = Base64Decode(resp.map().map());
    ASSERT_TRUE(gz.ok());
    auto pgm = Decompress(*gz);
    ASSERT_TRUE(pgm.ok());
    EXPECT_EQ(*pgm, StandInGridPgm());
  }

  // The mapping guard: nothing but the status query while the robot works.
  ASSERT_TRUE(robot_->Command("reply /do_task when cmd=1001 rsp_data=hex:0802", Context().WithTimeout(10s)).ok());
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    tarnwick::StartMappingResp resp;
    ASSERT_TRUE(stub->StartMapping(&ctx, tarnwick::StartMappingReq(), &resp).ok());
    EXPECT_EQ(resp.mappingstatus(), "not_idle");
  }
  // The guard's status query.
  auto query = NextRequest("/do_task");
  ASSERT_TRUE(query.ok());
  EXPECT_NE(query->find(" cmd=1001 "), std::string::npos) << *query;

  // A request the robot never answers ends its handler at the caller's deadline: the caller's
  // own gRPC ends the call then whatever the proxy does, so the proof is the handler's end in
  // the proxy's log, with its time, long before the map call's ceiling of 120 s.
  constexpr char kCost[] = "[GetBuildMap] time cost ";
  const size_t before = proxy->Output().rfind(kCost);
  ASSERT_NE(before, std::string::npos) << "the map call above logs its time";
  ASSERT_TRUE(robot_->Command("drop /get_map", Context().WithTimeout(10s)).ok());
  {
    grpc::ClientContext ctx;
    Deadline(ctx, 3s);
    tarnwick::GetBuildMapResp resp;
    const grpc::Status status = stub->GetBuildMap(&ctx, tarnwick::GetBuildMapReq(), &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  }
  // The dropped request's end; a hang guard well short of the ceiling.
  std::string out;
  size_t at = std::string::npos;
  for (int i = 0; i < 600 && at == std::string::npos; ++i) {
    out = proxy->Output();
    at = out.find(kCost, before + 1);
    if (at == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(at, std::string::npos) << "the unanswered handler did not end\n" << out;
  EXPECT_LT(std::stoll(out.substr(at + std::strlen(kCost))), 120000) << out.substr(at, 60);
  ASSERT_TRUE(NextRequest("/get_map").ok());
  ASSERT_TRUE(NextRequest("/get_map").ok()) << "the dropped request reached the robot";
  EXPECT_FALSE(robot_->WaitEvent("request /do_task", Context().WithTimeout(200ms)).ok()) << "no mapping command";
  EXPECT_TRUE(proxy->Running());
}

TEST_F(RobotBinary, MockModeLeavesTheTaskCenterAlone) {
  StartRobot();
  auto proxy = StartProxy("Ros: {UseMock: 1}\n");
  auto stub = Tcp();
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status status;
    if (i == 0) {
      tarnwick::TaskResp resp;
      status = stub->DoTask(&ctx, tarnwick::TaskReq(), &resp);
    } else {
      tarnwick::FsmStatusResp resp;
      status = stub->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp);
      EXPECT_EQ(resp.fsmstatus().status(), task_center::FSM_IDLE);
    }
    EXPECT_TRUE(status.ok()) << status.error_message() << proxy->Output();
  }
  grpc::ClientContext ctx;
  Deadline(ctx);
  tarnwick::GetLiftConfigResp lift;
  ASSERT_TRUE(stub->GetLiftConfig(&ctx, tarnwick::GetLiftConfigReq(), &lift).ok());
  auto sent = NextRequest("/lift_control");
  ASSERT_TRUE(sent.ok());
  EXPECT_NE(sent->find("cmd=10001"), std::string::npos);
  EXPECT_FALSE(robot_->WaitEvent("request /do_task", Context().WithTimeout(200ms)).ok());
}

TEST_F(RobotBinary, AbsentRobotIsUnavailableAndTheProxyStaysUp) {
  auto proxy = StartProxy();
  auto stub = Tcp();
  ASSERT_TRUE(proxy->WaitForOutput("net.Listening...", 60000)) << proxy->Output();
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    tarnwick::InitLocationResp resp;
    // The proxy's own answer, before the caller's deadline.
    grpc::Status status = stub->InitLocation(&ctx, tarnwick::InitLocationReq(), &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "ros service /do_task is not available");
  }
  EXPECT_TRUE(proxy->Running());
}

TEST_F(RobotBinary, RosSetUpFailureEndsTheProcessBeforeAnyServer) {
  // Cyclone DDS makes no participant in a domain this high.
  auto proxy = StartProxy("", {{"ROS_DOMAIN_ID", "250"}});
  EXPECT_NE(proxy->WaitExit(60000), 0);
  const std::string out = proxy->Output();
  EXPECT_NE(out.find("[PANIC] failed to init ros node(tarnwick),  err is "), std::string::npos) << out;
  EXPECT_EQ(out.find("net.Listening..."), std::string::npos) << out;
}

TEST_F(RobotBinary, TopicStreamsThroughTheTunnel) {
  StartRobot();
  auto proxy = StartProxy();
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();

  // Refused topics answer their own lines and leave the running spins alone.
  auto spin_stops = [&] {
    const std::string out = proxy->Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("subscribeNode ...", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t stops = spin_stops();
  struct Refusal {
    int topic;
    std::string name, message;
  };
  for (const auto& c : std::vector<Refusal>{
           {17, "global_map", "ErrorCode: 101300006, topicName : 17"},
           {99, "99", "ErrorCode: 101300006, topicName : 99"},
           {13, "covered_points", "could not find target topic name in ros2, source is covered_points"}}) {
    tarnwick::RequireTopicReq req;
    req.set_topicname(static_cast<tarnwick::TopicName>(c.topic));
    auto status = Call(*tunnel, "RequireTopic", req);
    EXPECT_EQ(status.code(), 2) << c.topic;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_TRUE(proxy->WaitForOutput("failed to create Subscriber for " + c.name + ", " + c.message));
  }
  EXPECT_EQ(spin_stops(), stops);

  auto data = Open(*tunnel, "TopicData");
  auto status_stream = Open(*tunnel, "TopicStatusData");
  ASSERT_TRUE(data->SendMessage(""));
  ASSERT_TRUE(status_stream->SendMessage(""));

  // scan_pose in the pixels of its DataConf, at most one every 200 ms; lidar_pose, without one,
  // in metres less the laser's mount offset.
  tarnwick::RequireTopicReq scan_pose;
  scan_pose.set_topicname(tarnwick::scan_pose);
  for (double v : {1.0, 2.0, 0.0}) scan_pose.mutable_dataconf()->add_origin(v);
  scan_pose.mutable_dataconf()->set_resolution(0.05);
  tarnwick::RequireTopicReq lidar_pose;
  lidar_pose.set_topicname(tarnwick::lidar_pose);
  for (const auto* req : {&scan_pose, &lidar_pose}) EXPECT_EQ(Call(*tunnel, "RequireTopic", *req).code(), 0);
  const std::string kPose = " geometry_msgs/msg/PoseStamped";
  // The cloud synchronisation reads /scan_pose and /fsm_status from the start: the stream's
  // reader is the second one.
  ASSERT_TRUE(Robot("wait-subscribers /scan_pose" + kPose + " 2 qos=best_effort").ok());
  ASSERT_TRUE(Robot("wait-subscribers /fast_location/pose_stamped" + kPose + " 1 qos=best_effort").ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Robot("publish /scan_pose" + kPose +
                    " qos=best_effort count=25 every=20 pose.position.x=2 pose.position.y=3 pose.orientation.w=1")
                  .ok());
  // A lidar pose after the burst marks its end: best effort, so published until one arrives.
  // Every pose counted was forwarded between the start and the mark's arrival.
  int poses = 0;
  bool marked = false;
  for (int tries = 0; !marked && tries < 50;) {
    auto message = data->WaitMessage(300ms);
    if (!message) {
      ASSERT_TRUE(Robot("publish /fast_location/pose_stamped" + kPose +
                        " qos=best_effort pose.position.x=5 pose.orientation.w=1")
                      .ok());
      ++tries;
      continue;
    }
    tarnwick::TopicDataResp record;
    ASSERT_TRUE(record.ParseFromString(*message));
    if (record.topicname() == tarnwick::lidar_pose) {
      marked = true;
      EXPECT_NEAR(record.robotpose().x(), 5 - 0.345, 1e-9);
      continue;
    }
    ASSERT_EQ(record.topicname(), tarnwick::scan_pose);
    EXPECT_NEAR(record.robotpose().x(), 13.1, 1e-9);
    EXPECT_NEAR(record.robotpose().y(), 20, 1e-9);
    ++poses;
  }
  const auto window = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(marked) << proxy->Output();
  EXPECT_GE(poses, 1);
  EXPECT_LE(poses, window / 200ms + 1) << "25 poses published, forwarded within " << window / 1ms << " ms";
  for (auto topic : {tarnwick::scan_pose, tarnwick::lidar_pose}) {
    tarnwick::ReleaseTopicReq req;
    req.set_topicname(topic);
    tarnwick::ReleaseTopicResp resp;
    EXPECT_EQ(Call(*tunnel, "ReleaseTopic", req, &resp).code(), 0);
    EXPECT_EQ(resp.status(), tarnwick::Done);
  }

  // The maps: the grid as a gzipped PGM image, the cloud as PCD text, both in base64.
  struct MapCase {
    tarnwick::TopicName topic;
    std::string ros_name, type, fields;
    std::string text;
  };
  for (const auto& c : std::vector<MapCase>{
           {tarnwick::cropped_map, "/cropped_map", "nav_msgs/msg/OccupancyGrid",
            "info.resolution=0.05 info.width=4 info.height=3 info.origin.orientation.w=1 "
            "data=list:0,100,-1,0,0,100,-1,0,0,100,-1,50",
            StandInGridPgm()},
           // x, y, z FLOAT32 of (1, 2, 3) and (-0.5, 0, 0), little-endian.
           {tarnwick::laser_map, "/slam/mapping/laser_map", "sensor_msgs/msg/PointCloud2",
            "height=1 width=2 point_step=12 row_step=24 fields.size=3 fields.0.name=text:x fields.0.offset=0 "
            "fields.0.datatype=7 fields.0.count=1 fields.1.name=text:y fields.1.offset=4 fields.1.datatype=7 "
            "fields.1.count=1 fields.2.name=text:z fields.2.offset=8 fields.2.datatype=7 fields.2.count=1 "
            "data=hex:0000803f0000004000004040000000bf0000000000000000",
            "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
            "COUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n"
            "1.00000000 2.00000000 3.00000000 \n-0.50000000 0.00000000 0.00000000 \n"}}) {
    tarnwick::RequireTopicReq req;
    req.set_topicname(c.topic);
    EXPECT_EQ(Call(*tunnel, "RequireTopic", req).code(), 0);
    ASSERT_TRUE(Robot("wait-subscribers " + c.ros_name + " " + c.type + " 1").ok());
    ASSERT_TRUE(Robot("publish " + c.ros_name + " " + c.type + " " + c.fields).ok());
    auto record = NextRecord<tarnwick::TopicDataResp>(*data, c.topic);
    ASSERT_TRUE(record.has_value()) << c.ros_name;
    Result<std::string> text = Error("no map");
    if (c.topic == tarnwick::cropped_map) {
      auto gz = Base64Decode(record->mappgm().map());
      ASSERT_TRUE(gz.ok());
      text = Decompress(*gz);
    } else {
      text = Base64Decode(record->mappcd().map());
    }
    ASSERT_TRUE(text.ok()) << c.ros_name;
    EXPECT_EQ(*text, c.text);
  }

  // The FSM status on the status stream.
  tarnwick::RequireTopicReq fsm;
  fsm.set_topicname(tarnwick::fsm_status);
  EXPECT_EQ(Call(*tunnel, "RequireTopic", fsm).code(), 0);
  const std::string kFsm = "/fsm_status korvelin_protocol/msg/TaskCenterFsmStatus";
  ASSERT_TRUE(Robot("wait-subscribers " + kFsm + " 2").ok());
  ASSERT_TRUE(Robot("publish " + kFsm + " status=3 sub_status=4").ok());
  auto status = NextRecord<tarnwick::TopicStatusDataResp>(*status_stream, tarnwick::fsm_status);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->fsmstatus().status(), 3);
  EXPECT_EQ(status->fsmstatus().sub_status(), 4);

  ASSERT_TRUE(data->Cancel());
  ASSERT_TRUE(status_stream->Cancel());
  EXPECT_TRUE(proxy->WaitForOutput("close topic data stream"));
  EXPECT_TRUE(proxy->WaitForOutput("close topic status data stream"));
  EXPECT_TRUE(proxy->Running());
}

TEST_F(RobotBinary, TeleControlAndWheelLockReachTheRobot) {
  StartRobot();
  auto proxy = StartProxy();
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  auto event = [&](const std::string& prefix) {
    auto line = robot_->WaitEvent(prefix, Context().WithTimeout(30s));
    EXPECT_TRUE(line.ok()) << "no " << prefix;
    return line.ok() ? *line : "";
  };

  // One Twist per message on the robot's tele-operation topic: linear (x, pan), angular z.
  ASSERT_TRUE(Robot("subscribe /tele_keyboard_www geometry_msgs/msg/Twist publishers=1").ok());
  auto tele = Open(*tunnel, "TeleControl");
  auto send = [&](int pan) {
    tarnwick::TeleControlReq m;
    m.set_linear_speed(0.3);
    m.set_pan_speed(pan);
    m.set_angular_speed(0.5);
    return tele->SendMessage(m.SerializeAsString());
  };
  auto twist = [](int pan) {
    return "message /tele_keyboard_www linear.x=0.3 linear.y=" + std::to_string(pan) +
           " linear.z=0 angular.x=0 angular.y=0 angular.z=0.5";
  };
  // The first Twist until one arrives: the robot's reader may be unknown to the writer yet.
  auto first = robot_->SendUntilEvent("message /tele_keyboard_www ", [&] { return send(0); });
  ASSERT_TRUE(first.ok()) << proxy->Output();
  EXPECT_EQ(*first, twist(0));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(send(i));
    std::string line = event("message /tele_keyboard_www ");
    while (line == twist(0)) line = event("message /tele_keyboard_www ");  // a first Twist that came late
    EXPECT_EQ(line, twist(i));
  }
  ASSERT_TRUE(tele->HalfClose());
  auto close = tele->WaitClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->status().code(), 0) << close->status().message();

  // Locked for 3 s: true on about three ticks of the once-a-second lock topic, then false.
  ASSERT_TRUE(Robot("subscribe /cloud_lock_wheel korvelin_protocol/msg/CloudLockWheel publishers=1").ok());
  EXPECT_EQ(event("message /cloud_lock_wheel "), "message /cloud_lock_wheel need_lock_car=false");
  tarnwick::CloudLockWheelReq lock;
  lock.set_lock_interval(3);
  EXPECT_EQ(Call(*tunnel, "CloudLockWheel", lock).code(), 0);
  std::string line;
  while ((line = event("message /cloud_lock_wheel ")) == "message /cloud_lock_wheel need_lock_car=false") {
  }
  int locked = 0;
  for (; line == "message /cloud_lock_wheel need_lock_car=true"; line = event("message /cloud_lock_wheel ")) ++locked;
  EXPECT_EQ(line, "message /cloud_lock_wheel need_lock_car=false");
  EXPECT_GE(locked, 2);
  EXPECT_LE(locked, 4);
}

// The proxy's resident size, from /proc/<pid>/status; 0 when it cannot be read.
uint64_t Resident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A cloud that stops reading holds the proxy's queue of point clouds full and still; once it is
// released, the heap it held goes back (within the soak's bound), though nothing grew since.
TEST_F(RobotBinary, HeapHeldByACloudThatStoppedReadingGoesBackOnceReleased) {
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  StartRobot();
  auto proxy = StartProxy();
  auto tunnel = peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy->Output();
  // Every record passes (no interval), and the cloud grants none of their bytes.
  tarnwick::RequireTopicReq require;
  require.set_topicname(tarnwick::laser_map);
  require.mutable_dataconf()->set_delay(1);
  ASSERT_EQ(Call(*tunnel, "RequireTopic", require).code(), 0);
  peers::PeerStreamOptions unread;
  unread.auto_window = false;
  auto data = tunnel->NewStream(next_stream_++, "/tarnwick.RobotProxy/TopicData", unread);
  ASSERT_TRUE(data->SendMessage(""));
  const std::string kCloud = "/slam/mapping/laser_map sensor_msgs/msg/PointCloud2";
  ASSERT_TRUE(Robot("wait-subscribers " + kCloud + " 1").ok());
  const uint64_t idle = Resident(proxy->pid());
  ASSERT_GT(idle, 0u);
  const uint64_t bound = std::max(2 * idle, idle + (uint64_t{60} << 20));

  // 200k points of x, y, z within 100 m: about 10 MB a record as base64 PCD text.
  constexpr int kPoints = 200000;
  std::string hex;
  hex.reserve(size_t{kPoints} * 24);
  for (int i = 0; i < 3 * kPoints; ++i) {
    const float v = static_cast<float>(i % 20000) * 0.01f - 100;
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) hex += std::string{"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
  }
  std::string fields = " height=1 width=" + std::to_string(kPoints) +
                       " point_step=12 row_step=" + std::to_string(kPoints * 12) + " fields.size=3";
  for (int f = 0; f < 3; ++f) {
    const std::string k = " fields." + std::to_string(f) + ".";
    fields += k + "name=text:" + std::string(1, "xyz"[f]) + k + "offset=" + std::to_string(4 * f) + k + "datatype=7" +
              k + "count=1";
  }
  // Enough records to fill the queue and every hand between the robot and the cloud.
  ASSERT_TRUE(robot_
                  ->Command("publish " + kCloud + " count=20 every=50" + fields + " data=hex:" + hex,
                            Context().WithTimeout(120s))
                  .ok());
  // Filled: 40 MB beyond the bound, or no growth for 10 s (a loaded robot may drop records).
  uint64_t held = 0;
  auto grew = std::chrono::steady_clock::now();
  while (held < bound + (uint64_t{40} << 20) && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - grew < 10s) {
    std::this_thread::sleep_for(100ms);
    if (const uint64_t now = Resident(proxy->pid()); now > held) {
      held = now;
      grew = std::chrono::steady_clock::now();
    }
  }
  ASSERT_GE(held, bound + (uint64_t{16} << 20)) << "the queue never filled; idle " << (idle >> 20) << " MB";
  // Held full and still.
  std::this_thread::sleep_for(15s);

  tarnwick::ReleaseTopicReq release;
  release.set_topicname(tarnwick::laser_map);
  ASSERT_EQ(Call(*tunnel, "ReleaseTopic", release).code(), 0);
  ASSERT_TRUE(data->Cancel());
  uint64_t after = 0;
  while ((after = Resident(proxy->pid())) > bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(after, bound) << "idle " << (idle >> 20) << " MB, held " << (held >> 20) << " MB, after " << (after >> 20)
                          << " MB";
  EXPECT_TRUE(proxy->Running());
}

}  // namespace
}  // namespace tarn::testutil
