// The built binary reporting to stand-in cloud services on loopback: the robot API and the
// record services over TLS, task management and map transmission in plaintext, the robot's
// topics and services from the stand-in robot. Each test is one run of the binary; what the
// in-process tests prove in detail is checked here only as far as the wiring goes.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "binary_runner.h"
#include "cloud/operate_robot_location.pb.h"
#include "cloud/operate_task_report.pb.h"
#include "cloud/operate_zone.pb.h"
#include "cloud/robot_api_server.pb.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "record_server.h"
#include "robot/map_transmission.pb.h"
#include "robot/wc_clean_task.pb.h"
#include "scripted_server.h"
#include "support/files.h"
#include "support/uuid.h"
#include "test_ca.h"

namespace tarn::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Answer;
using peers::ScriptedServer;

constexpr char kRobotUuid[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kRobotId[] = "01234567-89ab-cdef-0123-456789abcdef";
constexpr char kHeartbeat[] = "/robot_api_server.RobotApiServer/HeartbeatStream";
constexpr char kUpload[] = "/robot_api_server.RobotApiServer/UploadRobotStatus";
constexpr char kRemind[] = "/robot_api_server.RobotApiServer/AddMsgRemind";
constexpr char kCreate[] = "/manage_task_map.OperateRobotLocationServer/CreateRobotLocation";
constexpr char kUpdate[] = "/manage_task_map.OperateRobotLocationServer/UpdateRobotLocation";
constexpr char kTrace[] = "/manage_task_map.OperateTaskReportServer/CreateSubTaskTrace";
constexpr char kManage[] = "/task_manage.TaskManage/TaskDataManage";
constexpr char kUploadTask[] = "/map_transmission.MapTransmission/CreateUploadTask";
constexpr char kResourceDir[] = "/opt/korvelin/data/resource";
constexpr char kZone[] = "11111111-2222-3333-4444-555555555555";
constexpr char kZoneInfo[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";
constexpr char kBadZone[] = "11111111-2222-3333-4444-666666666666";
constexpr char kBadZoneInfo[] = "66666666-7777-8888-9999-bbbbbbbbbbbb";
constexpr char kTask[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr char kSubTask[] = "bbbbbbbb-0000-0000-0000-000000000002";
// Topics as the stand-in robot names them.
constexpr char kFsm[] = "/fsm_status korvelin_protocol/msg/TaskCenterFsmStatus";
constexpr char kTaskAndMap[] = "/taskid_and_mapid korvelin_protocol/msg/TaskAndMapId";
constexpr char kScanPose[] = "/scan_pose geometry_msgs/msg/PoseStamped";
constexpr char kBestEffort[] = " qos=best_effort depth=1";
// What a timer may fire early by, converting between clocks.
constexpr auto kTimerSlack = 5ms;

std::string Binary(const char* id) { return UUID::Parse(id)->Binary(); }

// A stored time: the database keeps microseconds.
int64_t Micros(const google::protobuf::Timestamp& t) { return t.seconds() * 1000000 + t.nanos() / 1000; }

class CloudReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_NEEDS_MOUNT_NAMESPACES();
    TARNWICK_NEEDS_DATABASE();
    rcl::testutil::UseTestDomain();  // the proxy's and the robot's
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    api_ = ScriptedServer::Start(&ca_);
    records_ = peers::RecordServer::Start(&ca_);
    task_manage_ = ScriptedServer::Start(nullptr);
    maps_ = ScriptedServer::Start(nullptr);
    ASSERT_TRUE(api_ && records_ && task_manage_ && maps_);
    task_manage_addr_ = task_manage_->address();
    resource_ = fs::temp_directory_path() / ("cloud-reporting-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(resource_);
    fs::create_directories(resource_ / "device");
    fs::create_directories(resource_ / "certs");
    std::ofstream(resource_ / "certs" / "ca-certificates.crt") << ca_.ca_cert;
  }

  void TearDown() override {
    proxy_.reset();
    robot_.reset();
    fs::remove_all(resource_);
  }

  void StartProxy(std::map<std::string, std::string> env = {}) {
    port_ = reserved_port_.port();
    const std::string client = "Server: {Address: '127.0.0.1:" + std::to_string(port_) + "', TaskManageAddr: '" +
                               task_manage_addr_ + "', MapTransmissionAddr: '" + maps_->address() + "'}\n" +
                               "Database: {User: '" + Env("TARNWICK_TEST_DB_USER") + "', Password: '" +
                               Env("TARNWICK_TEST_DB_PASSWORD") + "', Host: '" + Env("TARNWICK_TEST_DB_HOST") +
                               "', Name: '" + Env("TARNWICK_TEST_DB_NAME") + "'}\n";
    // Without a tunnel peer the tunnel loop retries on its own and is no part of the test.
    const std::string envs = "Tunnel: {Addr: {Url: '" + (tunnel_peer_ ? tunnel_peer_->address() : "127.0.0.1:1") +
                             "', IsSecure: true}}\nApiServer: {Addr: {Url: '" + api_->address() +
                             "', IsSecure: true}}\nGormServer: {Addr: {Url: '" + records_->address() +
                             "', IsSecure: true}}\n";
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client}, {"/opt/korvelin/envs_config/domain-name.yaml", envs}};
    // The trust roots from a directory of the test, so that it can rewrite them while the proxy runs.
    opts.dirs = {{kResourceDir, resource_.string()}, {"/etc/ssl/certs", (resource_ / "certs").string()}};
    env["LD_LIBRARY_PATH"] = kHardwareStandinDir;
    env["TARNWICK_FAKE_HW_UUID"] = kRobotUuid;
    opts.env = env;
    proxy_ = std::make_unique<ProxyProcess>(opts);
  }

  void StartRobot() {
    auto robot = RobotPeerProcess::Start(kRobotPeerPath);
    ASSERT_TRUE(robot.ok()) << robot.error().message();
    robot_ = std::move(*robot);
  }

  // One command to the stand-in robot ("publish ...", "reply ...", "wait-subscribers ...").
  ::testing::AssertionResult Robot(const std::string& command) {
    Error err = robot_->Command(command, Context::Background().WithTimeout(60s));
    if (err.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ": " << err.message() << "\n"
                                         << (proxy_ ? proxy_->Output() : "");
  }

  // The robot's topics that synchronisation takes have their reader in the proxy.
  ::testing::AssertionResult RobotTopicsHeard() {
    for (const std::string& wait :
         {std::string(kFsm) + " 1", std::string(kTaskAndMap) + " 1", std::string(kScanPose) + " 1" + kBestEffort}) {
      if (auto heard = Robot("wait-subscribers " + wait); !heard) return heard;
    }
    return ::testing::AssertionSuccess();
  }

  // The zone `map_id` of the map store and its information `info_id`.
  void PlaceZone(const char* map_id, const char* info_id, const std::string& origin) {
    manage_task_map::ZoneData zone;
    *zone.mutable_zonenativeid() = FromUUID(*UUID::Parse(info_id));
    ASSERT_TRUE(SaveAsPb((resource_ / "map" / "zone").string(), map_id, zone).ok());
    manage_task_map::ZoneInfo info;
    info.set_resolution(0.05f);
    info.set_origin(origin);
    ASSERT_TRUE(SaveAsPb((resource_ / "map" / "zone_info").string(), info_id, info).ok());
  }

  // Publishes `message` ("TOPIC TYPE [qos] FIELDS") once a second until `seen`: a sample can
  // go out before the proxy's reader has matched the robot's writer, and then it is lost.
  template <class Seen>
  ::testing::AssertionResult PublishUntil(const std::string& message, Seen seen) {
    for (int i = 0; i < 30; ++i) {
      if (auto sent = Robot("publish " + message); !sent) return sent;
      if (Eventually(seen, 1s)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no effect of " << message << "\n" << proxy_->Output();
  }
  // The lidar at the map's (0, 0), facing +x.
  static std::string Pose() { return std::string(kScanPose) + kBestEffort + " pose.orientation.w=1"; }
  auto Logged(const std::string& text) {
    return [this, text] { return proxy_->Output().find(text) != std::string::npos; };
  }

  // Replies to every heartbeat with a server clock `behind` seconds behind ours.
  void AnswerHeartbeats(int64_t behind) {
    api_->SetStreamHandler(kHeartbeat, [behind](const std::string&) {
      robot_api_server::HeartbeatResponse reply;
      reply.mutable_server_timestamp()->set_seconds(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() -
          behind);
      return peers::StreamStep{{reply.SerializeAsString()}, {}, false};
    });
  }

  std::string StatusFile() {
    auto text = ReadFile((resource_ / "device" / "heartbeat_status.json").string());
    return text.ok() ? *text : "";
  }

  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (pred()) return true;
    }
    return pred();
  }

  // The request messages of `method` that `server` logged, parsed as T.
  template <class T>
  static std::vector<T> Requests(const ScriptedServer& server, const char* method) {
    std::vector<T> out;
    for (const auto& call : server.Calls(method)) EXPECT_TRUE(out.emplace_back().ParseFromString(call.request));
    return out;
  }

  peers::TestCa ca_;
  std::unique_ptr<ScriptedServer> api_;
  std::unique_ptr<peers::RecordServer> records_;
  std::unique_ptr<ScriptedServer> task_manage_;
  std::unique_ptr<ScriptedServer> maps_;
  std::unique_ptr<peers::CloudPeer> tunnel_peer_;  // none: the proxy's tunnel dials nowhere
  std::string task_manage_addr_;
  fs::path resource_;
  ReservedPort reserved_port_;  // held for the proxy, which binds it with SO_REUSEADDR
  int port_ = 0;
  std::unique_ptr<ProxyProcess> proxy_;
  std::unique_ptr<RobotPeerProcess> robot_;
};

// A publisher towards the robot that cannot be made ends the process before any task starts:
// the cloud never sees the robot online, nor any upload.
TEST_F(CloudReporting, PublisherFailureEndsTheProcessBeforeTheRobotIsOnline) {
  AnswerHeartbeats(0);
  // The tele-operation writer stalls, then fails: time enough for a running heartbeat to open
  // its stream.
  StartProxy({{"LD_PRELOAD", kFailWriterPreload},
              {"TARNWICK_FAIL_WRITER_TOPIC", "rt/tele_keyboard_www"},
              {"TARNWICK_FAIL_WRITER_PAUSE_MS", "5000"}});
  EXPECT_NE(proxy_->WaitExit(60000), 0);
  const std::string out = proxy_->Output();
  EXPECT_NE(out.find("[PANIC] ErrorCode: 101300006, "), std::string::npos) << out;
  EXPECT_EQ(out.find("net.Listening..."), std::string::npos) << out;
  EXPECT_TRUE(api_->StreamOpens(kHeartbeat).empty());
  EXPECT_TRUE(api_->Calls().empty());
}

TEST_F(CloudReporting, HeartbeatEveryFiveSecondsWithItsStatusFileAndReconnect) {
  std::ofstream(resource_ / "device" / "heartbeat_status.json")
      << R"({"robot_id": "stale", "last_heartbeat": 1, "is_connected": false, "avg_latency_ms": 0})";
  AnswerHeartbeats(3);
  // The proxy opens its stream after this, so the n-th beat is due n periods after it at the
  // earliest, however late any beat before it came: nothing at opening, none faster than 5 s.
  const auto started = std::chrono::steady_clock::now();
  StartProxy();

  ASSERT_TRUE(api_->WaitCalls(kHeartbeat, 2, 60s)) << proxy_->Output();
  const auto calls = api_->Calls(kHeartbeat);
  EXPECT_GE(calls[0].at - started, 5s - kTimerSlack) << "nothing is sent at opening";
  EXPECT_GE(calls[1].at - started, 10s - kTimerSlack);
  robot_api_server::HeartbeatRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[1].request));
  EXPECT_EQ(req.robot_id(), kRobotId);

  ASSERT_TRUE(proxy_->WaitForOutput("[机器人] 心跳成功，延迟: 3 s")) << proxy_->Output();
  ASSERT_TRUE(Eventually([&] { return StatusFile().find("\"avg_latency_ms\": 3") != std::string::npos; }))
      << StatusFile();
  const std::string file = StatusFile();
  const size_t at = file.find("\"last_heartbeat\": ") + 18;
  const std::string stamp = file.substr(at, file.find(',', at) - at);
  EXPECT_EQ(file, "{\n  \"robot_id\": \"" + std::string(kRobotId) + "\",\n  \"last_heartbeat\": " + stamp +
                      ",\n  \"is_connected\": true,\n  \"avg_latency_ms\": 3\n}");
  struct stat st {};
  ASSERT_EQ(::stat((resource_ / "device" / "heartbeat_status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(api_->EndStreams(kHeartbeat, grpc::Status::OK), 1);
  ASSERT_TRUE(proxy_->WaitForOutput("[机器人] 网络异常: context canceled, 5秒后重连...")) << proxy_->Output();
  EXPECT_TRUE(Eventually([&] { return StatusFile().find("\"is_connected\": false") != std::string::npos; }));
  EXPECT_NE(StatusFile().find("\"avg_latency_ms\": 0"), std::string::npos) << StatusFile();
  ASSERT_TRUE(api_->WaitStreamOpens(kHeartbeat, 2, 30s));
  EXPECT_GE(api_->StreamOpens(kHeartbeat).at(1) - ended, 5s - kTimerSlack);
}

// A fifo at the status file's name, which the start reads: the start goes on and serves, and the
// first status written replaces the name with a regular file, without opening the fifo.
TEST_F(CloudReporting, FifoAtTheStatusFileHoldsUpNoStart) {
  const fs::path status = resource_ / "device" / "heartbeat_status.json";
  ASSERT_EQ(::mkfifo(status.c_str(), 0644), 0);
  AnswerHeartbeats(0);
  StartProxy();
  ASSERT_TRUE(proxy_->WaitForOutput("net.Listening...", 60000)) << proxy_->Output();
  ASSERT_TRUE(api_->WaitCalls(kHeartbeat, 1, 60s)) << proxy_->Output();
  ASSERT_TRUE(Eventually([&] {
    return fs::is_regular_file(fs::symlink_status(status)) &&
           StatusFile().find("\"is_connected\": true") != std::string::npos;
  })) << proxy_->Output();
  EXPECT_NE(StatusFile().find(kRobotId), std::string::npos) << StatusFile();
}

TEST_F(CloudReporting, StatusUploadedOncePerChangeAndAgainAfterAFailure) {
  api_->SetDefault(kUpload, Answer::Reply());
  StartProxy();
  StartRobot();
  ASSERT_TRUE(Robot(std::string("wait-subscribers ") + kFsm + " 1"));
  EXPECT_TRUE(api_->Calls(kUpload).empty()) << "nothing heard, nothing uploaded";

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(PublishUntil(std::string(kFsm) + " status=1", [&] { return !api_->Calls(kUpload).empty(); }));
  const auto after = std::chrono::system_clock::now();
  robot_api_server::UploadRobotStatusReq req;
  ASSERT_TRUE(req.ParseFromString(api_->Calls(kUpload).at(0).request));
  EXPECT_EQ(req.robotid(), kRobotId);
  EXPECT_EQ(req.data(),
            R"({"status":1,"sub_status":0,"power":0,"clean_water_can":0,"dirty_water_can":0,"dust_box":0})");
  // Stamped between the start of the pass and its end, however long it took.
  EXPECT_GE(req.updateat(), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(req.updateat(), std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  // The same state again: nothing new to upload for two periods.
  ASSERT_TRUE(Robot(std::string("publish ") + kFsm + " status=1"));
  EXPECT_FALSE(api_->WaitCalls(kUpload, 2, 2s));

  // Two refused uploads, then the same bytes again.
  api_->Queue(kUpload, Answer::Fail(grpc::StatusCode::UNAVAILABLE, "down"), 2);
  ASSERT_TRUE(Robot(std::string("publish ") + kFsm + " status=2 sub_status=4"));
  ASSERT_TRUE(api_->WaitCalls(kUpload, 4)) << proxy_->Output();
  auto calls = api_->Calls(kUpload);
  // The same record again, stamped with the time of each attempt.
  robot_api_server::UploadRobotStatusReq failed;
  ASSERT_TRUE(failed.ParseFromString(calls[1].request));
  ASSERT_TRUE(req.ParseFromString(calls[3].request));
  EXPECT_EQ(req.robotid(), kRobotId);
  EXPECT_EQ(req.data().substr(0, 26), R"({"status":2,"sub_status":4)");
  EXPECT_EQ(failed.data(), req.data());
  const std::string out = proxy_->Output();
  const std::string line = "[SyncRobotStatus] sync data fail,err is rpc error: code = Unavailable desc = down";
  EXPECT_NE(out.find(line), out.rfind(line)) << out;

  // A change that arrives while an upload is slow goes out next.
  api_->Queue(kUpload, Answer::Reply("", 3s));
  ASSERT_TRUE(Robot(std::string("publish ") + kFsm + " status=3"));
  ASSERT_TRUE(api_->WaitCalls(kUpload, 5)) << proxy_->Output();
  ASSERT_TRUE(Robot(std::string("publish ") + kFsm + " status=6"));
  EXPECT_EQ(api_->Calls(kUpload).size(), 5u) << "the change came during the slow upload";
  ASSERT_TRUE(api_->WaitCalls(kUpload, 6)) << proxy_->Output();
  calls = api_->Calls(kUpload);
  ASSERT_TRUE(req.ParseFromString(calls[4].request));
  EXPECT_EQ(req.data().substr(0, 26), R"({"status":3,"sub_status":0)");
  ASSERT_TRUE(req.ParseFromString(calls[5].request));
  EXPECT_EQ(req.data().substr(0, 26), R"({"status":6,"sub_status":0)");
}

TEST_F(CloudReporting, LocationAndTracesFromTheRobotsTopics) {
  api_->SetDefault(kUpload, Answer::Reply());
  PlaceZone(kZone, kZoneInfo, "[-10,-5,0]");
  PlaceZone(kBadZone, kBadZoneInfo, "");
  StartProxy();
  StartRobot();
  ASSERT_TRUE(RobotTopicsHeard());
  // Traces are on only for a task that runs while the robot works (2) on a task of the
  // cleaning schedule (4); the status upload shows the state arrived first.
  ASSERT_TRUE(
      PublishUntil(std::string(kFsm) + " status=2 sub_status=4", [&] { return !api_->Calls(kUpload).empty(); }));

  const std::string ids = std::string(" task_id=text:") + kTask + " sub_task_id=text:" + kSubTask;
  ASSERT_TRUE(PublishUntil(std::string(kTaskAndMap) + " map_id=text:" + kBadZone + ids,
                           Logged("[Cloud] unmarshal origin error,err is unexpected end of JSON input")));
  ASSERT_TRUE(PublishUntil(std::string(kTaskAndMap) + " map_id=text:" + kZone + ids,
                           Logged(std::string("[cloudTaskAndMapCallback2] task id is ") + kTask)));
  EXPECT_TRUE(records_->server().Calls().empty()) << "nothing to report before a zone and a pose";

  // The first pass finds no record and creates it, without the task.
  ASSERT_TRUE(PublishUntil(Pose(), [&] { return !records_->server().Calls(kCreate).empty(); }));
  const std::string out = proxy_->Output();
  for (int n = 0; n < 3; ++n) {
    EXPECT_NE(out.find("[ReadRobotLocationById] err: rpc error: code = NotFound desc = "), std::string::npos) << out;
    EXPECT_NE(out.find(", try count: " + std::to_string(n)), std::string::npos) << out;
  }
  const auto created = Requests<manage_task_map::CreateRobotLocationReq>(records_->server(), kCreate).at(0).payload();
  EXPECT_EQ(created.id().uuid(), Binary(kRobotId));
  EXPECT_NEAR(created.position().x(), 193.1, 1e-4);
  EXPECT_NEAR(created.position().y(), 100, 1e-4);
  EXPECT_NEAR(created.dir().start_point().x(), 220, 1e-4);
  EXPECT_NEAR(created.dir().start_point().y(), 100, 1e-4);
  EXPECT_NEAR(created.dir().end_point().x(), 200, 1e-4);
  EXPECT_NEAR(created.dir().end_point().y(), 100, 1e-4);
  EXPECT_EQ(created.curzone().uuid(), Binary(kZone));
  EXPECT_FALSE(created.has_curtask());
  EXPECT_FALSE(created.has_cursubtask());

  // The next pass reads it and updates it with the task.
  ASSERT_TRUE(records_->server().WaitCalls(kUpdate, 1)) << proxy_->Output();
  const auto updated = Requests<manage_task_map::UpdateRobotLocationReq>(records_->server(), kUpdate).at(0).payload();
  EXPECT_EQ(updated.curtask().uuid(), Binary(kTask));
  EXPECT_EQ(updated.cursubtask().uuid(), Binary(kSubTask));
  EXPECT_NEAR(updated.position().x(), 193.1, 1e-4);

  // One trace a second, the server numbering them.
  ASSERT_TRUE(records_->server().WaitCalls(kTrace, 2)) << proxy_->Output();
  for (const auto& req : Requests<manage_task_map::CreateSubTaskTraceReq>(records_->server(), kTrace)) {
    EXPECT_EQ(req.payload().id(), 0);
    EXPECT_EQ(req.payload().sub_task_report_id().uuid(), Binary(kSubTask));
    EXPECT_NEAR(req.payload().pose().x(), 193.1, 1e-4);
    EXPECT_NEAR(req.payload().pose().y(), 100, 1e-4);
  }

  // An outage of the trace service, long enough for two passes; the sub-task ends during it.
  records_->server().RefuseUntil(kTrace, std::chrono::steady_clock::now() + 1h,
                                 grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  ASSERT_TRUE(proxy_->WaitForOutput("[Cloud] create trace error,err is rpc error: code = Unavailable desc = down"))
      << proxy_->Output();
  ASSERT_TRUE(records_->server().WaitCalls(kTrace, records_->server().Calls(kTrace).size() + 2));
  ASSERT_TRUE(
      PublishUntil(std::string(kTaskAndMap) + " map_id=text:" + kZone + " task_id=text:" + kTask + " sub_task_id=text:",
                   Logged("[cloudTaskAndMapCallback1] task id is ")));
  const size_t stored_before = records_->All<manage_task_map::SubTaskTrace>().size();
  manage_task_map::CreateSubTaskTraceReq refused;
  ASSERT_TRUE(refused.ParseFromString(records_->server().Calls(kTrace).back().request));
  records_->server().RefuseUntil(kTrace, std::chrono::steady_clock::now(), grpc::Status::OK);

  // Two passes queued at least two traces: they all go out, in order, once.
  ASSERT_TRUE(Eventually([&] { return records_->All<manage_task_map::SubTaskTrace>().size() >= stored_before + 2; }))
      << proxy_->Output();
  const auto traces = records_->All<manage_task_map::SubTaskTrace>();
  bool refused_delivered = false;
  for (size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i].sub_task_report_id().uuid(), Binary(kSubTask));
    if (i > 0) {
      EXPECT_GT(Micros(traces[i].timestamp()), Micros(traces[i - 1].timestamp())) << "trace " << i;
    }
    refused_delivered |= Micros(traces[i].timestamp()) == Micros(refused.payload().timestamp());
  }
  EXPECT_TRUE(refused_delivered) << "the trace refused in the outage";
}

// The robot commands' cloud calls, through the tunnel as the cloud makes them.
TEST_F(CloudReporting, HandlersCallTheCloudAfterTheRobotAnswered) {
  tunnel_peer_ = peers::CloudPeer::Start(ca_);
  ASSERT_TRUE(tunnel_peer_);
  api_->SetDefault(kRemind, Answer::Reply());
  task_manage_->SetDefault(kManage, Answer::Reply());
  maps_->SetDefault(kUploadTask, Answer::Reply());
  StartRobot();
  StartProxy();
  auto tunnel = tunnel_peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy_->Output();
  int64_t stream_id = 0;
  auto call = [&](const char* method, const google::protobuf::Message& req) {
    auto stream = tunnel->NewStream(++stream_id, std::string("/tarnwick.RobotProxy/") + method);
    EXPECT_TRUE(stream->SendMessage(req.SerializeAsString()));
    EXPECT_TRUE(stream->HalfClose());
    auto close = stream->WaitClose(30s);
    EXPECT_TRUE(close.has_value()) << method;
    return close ? close->status() : google::rpc::Status();
  };
  auto robot_request = [&](const std::string& cmd) {
    auto line = robot_->WaitEvent("request /do_task ", Context::Background().WithTimeout(20s));
    ASSERT_TRUE(line.ok()) << cmd;
    EXPECT_NE(line->find(cmd), std::string::npos) << *line;
  };

  // DoTask: the reminder once the robot accepted the task, not when it refused, and a failed
  // reminder fails nothing.
  tarnwick::TaskReq task;
  task.mutable_wccleantaskdesc()->set_name("A区");
  auto status = call("DoTask", task);
  EXPECT_EQ(status.code(), 0) << status.message() << proxy_->Output();
  robot_request(" model_id=4 cmd=2003 ");
  const auto reminders = Requests<robot_api_server::AddMsgRemindReq>(*api_, kRemind);
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0].robotid(), kRobotId);
  EXPECT_EQ(reminders[0].level(), robot_api_server::MsgRemindLevelInfo);
  EXPECT_EQ(reminders[0].msg(), "清洁任务：A区，已开始");

  ASSERT_TRUE(Robot("reply /do_task when cmd=2003 status=5 errmsg=text:busy"));
  EXPECT_NE(call("DoTask", task).code(), 0);
  robot_request(" cmd=2003 ");
  EXPECT_EQ(api_->Calls(kRemind).size(), 1u) << "no reminder of a refused task";

  ASSERT_TRUE(Robot("default /do_task"));
  api_->Queue(kRemind, Answer::Fail(grpc::StatusCode::UNAVAILABLE, "down"));
  status = call("DoTask", task);
  EXPECT_EQ(status.code(), 0) << status.message();
  robot_request(" cmd=2003 ");
  EXPECT_TRUE(proxy_->WaitForOutput("add msg remind fail,err is rpc error: code = Unavailable desc = down"))
      << proxy_->Output();

  // CancelAllTask: the task record closed with these exact bytes; the cloud's refusal reaches
  // the caller unlogged; a robot that refused leaves the record alone.
  status = call("CancelAllTask", tarnwick::CurTaskOpReq());
  EXPECT_EQ(status.code(), 0) << status.message();
  robot_request(" model_id=7 cmd=506 ");
  ASSERT_EQ(task_manage_->Calls(kManage).size(), 1u);
  EXPECT_EQ(task_manage_->Calls(kManage)[0].request, std::string("\x08\x01\x22\x02\x10\x04", 6));

  task_manage_->Queue(kManage, Answer::Fail(grpc::StatusCode::FAILED_PRECONDITION, "no record"));
  status = call("CancelAllTask", tarnwick::CurTaskOpReq());
  EXPECT_EQ(status.code(), grpc::StatusCode::FAILED_PRECONDITION) << "the cloud's own code, passed on";
  EXPECT_NE(status.message().find("no record"), std::string::npos) << status.message();
  robot_request(" cmd=506 ");
  EXPECT_EQ(proxy_->Output().find("no record"), std::string::npos) << proxy_->Output();

  ASSERT_TRUE(Robot("reply /do_task when cmd=506 status=20003 errmsg=text:no%20task"));
  EXPECT_NE(call("CancelAllTask", tarnwick::CurTaskOpReq()).code(), 0);
  robot_request(" cmd=506 ");
  EXPECT_EQ(task_manage_->Calls(kManage).size(), 2u) << "no report of a refused cancellation";

  // CompleteCompartmentMapping: the upload task of the robot's compartment map, with the
  // request's segment and chassis map; none when the robot named no map.
  wc_clean_task::CompleteCompartmentMapResp done;
  done.mutable_compartment_uuid()->set_uuid(std::string(16, 'x'));
  ASSERT_TRUE(Robot("reply /do_task when cmd=313 rsp_data=hex:" + EncodeHex(done.SerializeAsString())));
  tarnwick::CompleteCompartmentMappingReq mapped;
  mapped.mutable_compartment_map_id()->set_uuid(std::string(16, 'r'));
  mapped.mutable_compartment_seg_id()->set_uuid(std::string(16, 's'));
  mapped.mutable_chassis_map_id()->set_uuid(std::string(16, 'c'));
  status = call("CompleteCompartmentMapping", mapped);
  EXPECT_EQ(status.code(), 0) << status.message();
  robot_request(" model_id=5 cmd=313 ");
  const auto uploads = Requests<map_transmission::CreateUploadTaskReq>(*maps_, kUploadTask);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].map_id().uuid(), std::string(16, 'x'));
  EXPECT_EQ(uploads[0].trans_type(), map_transmission::COMPARTMENT_MAP);
  EXPECT_EQ(uploads[0].compartment_seg_id().uuid(), std::string(16, 's'));
  EXPECT_EQ(uploads[0].chassis_map_id().uuid(), std::string(16, 'c'));
  EXPECT_FALSE(uploads[0].has_track_id());

  // A failure is logged once, by the handler.
  auto logged = [&](const std::string& text) {
    const std::string out = proxy_->Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  };
  maps_->Queue(kUploadTask, Answer::Fail(grpc::StatusCode::ALREADY_EXISTS, "task exists"));
  status = call("CompleteCompartmentMapping", mapped);
  EXPECT_EQ(status.code(), grpc::StatusCode::ALREADY_EXISTS) << "the cloud's own code, passed on";
  EXPECT_NE(status.message().find("task exists"), std::string::npos) << status.message();
  EXPECT_EQ(logged("task exists"), 1u) << proxy_->Output();
  robot_request(" cmd=313 ");

  ASSERT_TRUE(Robot("default /do_task"));
  status = call("CompleteCompartmentMapping", mapped);
  EXPECT_EQ(status.message(), "compartment mapping: the robot named no compartment map");
  EXPECT_EQ(logged(status.message()), 1u) << proxy_->Output();
  robot_request(" cmd=313 ");
  EXPECT_EQ(maps_->Calls(kUploadTask).size(), 2u) << "no upload task without the robot's map";
  EXPECT_TRUE(proxy_->Running());
}

// A cloud caller that cancels while the robot works on one of the three commands: the
// robot's answer is still awaited, and the cloud call that follows it still goes out.
TEST_F(CloudReporting, HandlersFinishTheirCloudCallsForACallerThatCancelled) {
  tunnel_peer_ = peers::CloudPeer::Start(ca_);
  ASSERT_TRUE(tunnel_peer_);
  api_->SetDefault(kRemind, Answer::Reply());
  task_manage_->SetDefault(kManage, Answer::Reply());
  maps_->SetDefault(kUploadTask, Answer::Reply());
  StartRobot();
  StartProxy();
  auto tunnel = tunnel_peer_->AcceptTunnel(60s);
  ASSERT_TRUE(tunnel) << proxy_->Output();
  wc_clean_task::CompleteCompartmentMapResp done;
  done.mutable_compartment_uuid()->set_uuid(std::string(16, 'x'));
  ASSERT_TRUE(Robot("reply /do_task when cmd=313 rsp_data=hex:" + EncodeHex(done.SerializeAsString())));
  tarnwick::TaskReq task;
  task.mutable_wccleantaskdesc()->set_name("A区");
  tarnwick::CompleteCompartmentMappingReq mapped;
  mapped.mutable_chassis_map_id()->set_uuid(std::string(16, 'c'));

  struct Case {
    const char* method;
    const google::protobuf::Message& request;
    const char* cmd;
    ScriptedServer* cloud;
    const char* cloud_method;
  };
  const Case cases[] = {
      {"DoTask", task, " cmd=2003 ", api_.get(), kRemind},
      {"CancelAllTask", tarnwick::CurTaskOpReq::default_instance(), " cmd=506 ", task_manage_.get(), kManage},
      {"CompleteCompartmentMapping", mapped, " cmd=313 ", maps_.get(), kUploadTask},
  };
  int64_t stream_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The robot answers once a second command comes.
    ASSERT_TRUE(Robot("hold /do_task 2"));
    auto stream = tunnel->NewStream(++stream_id, std::string("/tarnwick.RobotProxy/") + c.method);
    ASSERT_TRUE(stream->SendMessage(c.request.SerializeAsString()));
    ASSERT_TRUE(stream->HalfClose());
    auto line = robot_->WaitEvent("request /do_task ", Context::Background().WithTimeout(20s));
    ASSERT_TRUE(line.ok()) << proxy_->Output();
    EXPECT_NE(line->find(c.cmd), std::string::npos) << *line;
    ASSERT_TRUE(stream->Cancel());
    EXPECT_TRUE(c.cloud->Calls(c.cloud_method).empty()) << "the robot has not answered yet";

    auto release = tunnel->NewStream(++stream_id, "/tarnwick.RobotProxy/GetFSMStatus");
    ASSERT_TRUE(release->SendMessage(""));
    ASSERT_TRUE(release->HalfClose());
    auto closed = release->WaitClose(30s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->status().code(), 0) << closed->status().message();
    ASSERT_TRUE(robot_->WaitEvent("request /do_task ", Context::Background().WithTimeout(20s)).ok());
    ASSERT_TRUE(c.cloud->WaitCalls(c.cloud_method, 1)) << proxy_->Output();
  }
  EXPECT_EQ(Requests<robot_api_server::AddMsgRemindReq>(*api_, kRemind).at(0).msg(), "清洁任务：A区，已开始");
  EXPECT_EQ(task_manage_->Calls(kManage).at(0).request, std::string("\x08\x01\x22\x02\x10\x04", 6));
  const auto uploads = Requests<map_transmission::CreateUploadTaskReq>(*maps_, kUploadTask);
  EXPECT_EQ(uploads.at(0).map_id().uuid(), std::string(16, 'x'));
  EXPECT_EQ(uploads.at(0).chassis_map_id().uuid(), std::string(16, 'c'));
  EXPECT_TRUE(proxy_->Running());
}

// The cloud services unreachable at start, first for want of trust roots, then for want of a
// server: heartbeat, status and location reach them once both are fixed, without a restart.
// Task management without an address fails its callers and ends nothing.
TEST_F(CloudReporting, CloudReachedOnceTrustAndServicesAreFixedWithoutRestart) {
  std::ofstream(resource_ / "certs" / "ca-certificates.crt", std::ios::trunc) << "not a certificate\n";
  api_->Stop();
  records_->server().Stop();
  api_->SetDefault(kUpload, Answer::Reply());
  AnswerHeartbeats(0);
  task_manage_addr_ = "";
  PlaceZone(kZone, kZoneInfo, "[-10,-5,0]");
  StartProxy();
  StartRobot();
  ASSERT_TRUE(RobotTopicsHeard());
  ASSERT_TRUE(PublishUntil(std::string(kFsm) + " status=1", Logged("[SyncRobotStatus] sync data fail,err is ")));
  ASSERT_TRUE(PublishUntil(
      std::string(kTaskAndMap) + " map_id=text:" + kZone + " task_id=text:" + kTask + " sub_task_id=text:" + kSubTask,
      Logged("[cloudTaskAndMapCallback2] task id is ")));
  ASSERT_TRUE(proxy_->WaitForOutput("net.crt err: ")) << proxy_->Output();

  auto stub = tarnwick::RobotProxy::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  ctx.set_wait_for_ready(true);
  tarnwick::CurTaskOpResp resp;
  const grpc::Status cancelled = stub->CancelAllTask(&ctx, tarnwick::CurTaskOpReq(), &resp);
  EXPECT_NE(cancelled.error_message().find("task management address not configured"), std::string::npos)
      << cancelled.error_message();

  // Trust roots rewritten in place: the clients are made, the calls fail for want of a server,
  // and the heartbeat says so.
  std::ofstream(resource_ / "certs" / "ca-certificates.crt", std::ios::trunc) << ca_.ca_cert;
  ASSERT_TRUE(proxy_->WaitForOutput("[SyncRobotStatus] sync data fail,err is rpc error: code = Unavailable"))
      << proxy_->Output();
  ASSERT_TRUE(proxy_->WaitForOutput("[机器人] 网络异常: rpc error: code = Unavailable desc = ")) << proxy_->Output();

  ASSERT_TRUE(api_->Restart());
  ASSERT_TRUE(records_->server().Restart());
  ASSERT_TRUE(api_->WaitCalls(kUpload, 1, 60s)) << proxy_->Output();
  ASSERT_TRUE(PublishUntil(Pose(), [&] { return !records_->server().Calls(kCreate).empty(); }));
  EXPECT_TRUE(proxy_->WaitForOutput("[机器人] 心跳成功，延迟: ", 60000)) << proxy_->Output();
  EXPECT_TRUE(proxy_->Running());
}

}  // namespace
}  // namespace tarn::testutil
