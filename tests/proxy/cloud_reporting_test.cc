// The built binary reporting to stand-in cloud services on loopback: the robot API and the
// record services over TLS, task management and map transmission in plaintext.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "binary_runner.h"
#include "cloud/robot_api_server.pb.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "record_server.h"
#include "scripted_server.h"
#include "support/files.h"
#include "test_ca.h"
#include "test_util.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Answer;
using peers::ScriptedServer;

constexpr char kRobotUuid[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kRobotId[] = "01234567-89ab-cdef-0123-456789abcdef";
constexpr char kHeartbeat[] = "/robot_api_server.RobotApiServer/HeartbeatStream";
constexpr char kUpload[] = "/robot_api_server.RobotApiServer/UploadRobotStatus";
constexpr char kResourceDir[] = "/opt/korvelin/data/resource";

class CloudReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseMountNamespaces()) GTEST_SKIP() << "needs root and private mount namespaces";
    if (Env("TARNWICK_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database (run scripts/test.sh)";
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    api_ = ScriptedServer::Start(&ca_);
    records_ = peers::RecordServer::Start(&ca_);
    task_manage_ = ScriptedServer::Start(nullptr);
    maps_ = ScriptedServer::Start(nullptr);
    ASSERT_TRUE(api_ && records_ && task_manage_ && maps_);
    resource_ = fs::temp_directory_path() / ("cloud-reporting-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(resource_);
    fs::create_directories(resource_ / "device");
  }

  void TearDown() override {
    proxy_.reset();
    fs::remove_all(resource_);
  }

  void StartProxy() {
    const std::string client = "Server: {Address: '127.0.0.1:" + std::to_string(FreePort()) + "', TaskManageAddr: '" +
                               task_manage_->address() + "', MapTransmissionAddr: '" + maps_->address() + "'}\n" +
                               "Database: {User: '" + Env("TARNWICK_TEST_DB_USER") + "', Password: '" +
                               Env("TARNWICK_TEST_DB_PASSWORD") + "', Host: '" + Env("TARNWICK_TEST_DB_HOST") +
                               "', Name: '" + Env("TARNWICK_TEST_DB_NAME") + "'}\n";
    // No tunnel peer: the tunnel loop retries on its own and is no part of these tests.
    const std::string envs =
        "Tunnel: {Addr: {Url: '127.0.0.1:1', IsSecure: true}}\n"
        "ApiServer: {Addr: {Url: '" +
        api_->address() + "', IsSecure: true}}\nGormServer: {Addr: {Url: '" + records_->address() +
        "', IsSecure: true}}\n";
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client},
                  {"/opt/korvelin/envs_config/domain-name.yaml", envs},
                  {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
    opts.dirs = {{kResourceDir, resource_.string()}};
    opts.env = {{"LD_LIBRARY_PATH", HARDWARE_STANDIN_DIR}, {"TARNWICK_FAKE_HW_UUID", kRobotUuid}};
    proxy_ = std::make_unique<ProxyProcess>(opts);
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

  peers::TestCa ca_;
  std::unique_ptr<ScriptedServer> api_;
  std::unique_ptr<peers::RecordServer> records_;
  std::unique_ptr<ScriptedServer> task_manage_;
  std::unique_ptr<ScriptedServer> maps_;
  fs::path resource_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(CloudReporting, HeartbeatEveryFiveSecondsWithItsStatusFileAndReconnect) {
  std::ofstream(resource_ / "device" / "heartbeat_status.json")
      << R"({"robot_id": "stale", "last_heartbeat": 1, "is_connected": false, "avg_latency_ms": 0})";
  api_->SetStreamHandler(kHeartbeat, [](const std::string&) {
    robot_api_server::HeartbeatResponse reply;
    reply.mutable_server_timestamp()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        3);
    return peers::StreamStep{{reply.SerializeAsString()}, {}, false};
  });
  StartProxy();

  ASSERT_TRUE(api_->WaitCalls(kHeartbeat, 2, 30s)) << proxy_->Output();
  const auto calls = api_->Calls(kHeartbeat);
  EXPECT_GE(calls[0].at - api_->StreamOpens(kHeartbeat).at(0), 4s) << "nothing is sent at opening";
  EXPECT_GE(calls[1].at - calls[0].at, 4s);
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
  EXPECT_GE(api_->StreamOpens(kHeartbeat).at(1) - ended, 4s);
}

TEST_F(CloudReporting, StatusUploadedOncePerChangeAndAgainAfterAFailure) {
  api_->SetDefault(kUpload, Answer::Reply());
  rcl::testing::UseTestDomain();  // the proxy's and the robot's
  StartProxy();
  auto robot = RobotPeerProcess::Start(TARNWICK_ROBOT_PEER_PATH);
  ASSERT_TRUE(robot.ok()) << robot.error().message();
  const Context ctx = Context::Background().WithTimeout(60s);
  const std::string fsm = "/fsm_status korvelin_protocol/msg/TaskCenterFsmStatus";
  ASSERT_TRUE((*robot)->Command("wait-subscribers " + fsm + " 1", ctx).ok()) << proxy_->Output();
  EXPECT_TRUE(api_->Calls(kUpload).empty()) << "nothing heard, nothing uploaded";

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE((*robot)->Command("publish " + fsm + " status=1", ctx).ok());
  ASSERT_TRUE(api_->WaitCalls(kUpload, 1)) << proxy_->Output();
  robot_api_server::UploadRobotStatusReq req;
  ASSERT_TRUE(req.ParseFromString(api_->Calls(kUpload).at(0).request));
  EXPECT_EQ(req.robotid(), kRobotId);
  EXPECT_EQ(req.data(),
            R"({"status":1,"sub_status":0,"power":0,"clean_water_can":0,"dirty_water_can":0,"dust_box":0})");
  EXPECT_LE(
      std::abs(req.updateat() - std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()),
      2);

  // The same state again: nothing new to upload.
  ASSERT_TRUE((*robot)->Command("publish " + fsm + " status=1", ctx).ok());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(api_->Calls(kUpload).size(), 1u);

  // Two refused uploads, then the same bytes again.
  api_->Queue(kUpload, Answer::Fail(grpc::StatusCode::UNAVAILABLE, "down"), 2);
  ASSERT_TRUE((*robot)->Command("publish " + fsm + " status=2 sub_status=4", ctx).ok());
  ASSERT_TRUE(api_->WaitCalls(kUpload, 4)) << proxy_->Output();
  const auto calls = api_->Calls(kUpload);
  EXPECT_EQ(calls[1].request.substr(0, 20), calls[3].request.substr(0, 20));
  ASSERT_TRUE(req.ParseFromString(calls[3].request));
  EXPECT_EQ(req.data().substr(0, 26), R"({"status":2,"sub_status":4)");
  const std::string out = proxy_->Output();
  const std::string line = "[SyncRobotStatus] sync data fail,err is rpc error: code = Unavailable desc = down";
  EXPECT_NE(out.find(line), out.rfind(line)) << out;
}

}  // namespace
}  // namespace tarn::testing
