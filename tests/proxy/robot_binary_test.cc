// The shipped binary commanding the stand-in robot over loopback DDS: calls through the tunnel
// and the TCP port reach the robot, mock mode, unanswered and unreachable robots, and a ROS
// set-up that fails before any server starts.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "binary_runner.h"
#include "cloud/tarnwick.grpc.pb.h"
#include "cloud_peer.h"
#include "peers/robot/robot_peer_process.h"
#include "rcl/dds_test_env.h"
#include "support/base64.h"
#include "support/compress.h"
#include "test_ca.h"
#include "test_util.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "hex:";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class RobotBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUseMountNamespaces()) GTEST_SKIP() << "needs root and private mount namespaces";
    if (Env("TARNWICK_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database (run scripts/test.sh)";
    rcl::testing::UseTestDomain();  // the robot and the proxy meet in this test's domain
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    peer_ = peers::CloudPeer::Start(ca_);
    ASSERT_TRUE(peer_);
    port_ = FreePort();
  }

  void StartRobot() {
    auto robot = RobotPeerProcess::Start(TARNWICK_ROBOT_PEER_PATH);
    ASSERT_TRUE(robot.ok()) << robot.error().message();
    robot_ = std::move(*robot);
  }

  std::unique_ptr<ProxyProcess> StartProxy(const std::string& ros_settings = "",
                                           std::map<std::string, std::string> env = {}) {
    std::string client = "Server: {Address: '127.0.0.1:" + std::to_string(port_) + "'}\n" + "Database: {User: '" +
                         Env("TARNWICK_TEST_DB_USER") + "', Password: '" + Env("TARNWICK_TEST_DB_PASSWORD") +
                         "', Host: '" + Env("TARNWICK_TEST_DB_HOST") + "', Name: '" + Env("TARNWICK_TEST_DB_NAME") +
                         "'}\n" + ros_settings;
    std::string envs = "Tunnel: {Addr: {Url: '" + peer_->address() + "', IsSecure: false}}\n";
    ProxyProcess::Options opts;
    opts.args = {"-c", "/opt/test/client.yaml"};
    opts.files = {{"/opt/test/client.yaml", client},
                  {"/opt/korvelin/envs_config/domain-name.yaml", envs},
                  {"/etc/ssl/certs/ca-certificates.crt", ca_.ca_cert}};
    env["LD_LIBRARY_PATH"] = HARDWARE_STANDIN_DIR;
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

  peers::TestCa ca_;
  std::unique_ptr<peers::CloudPeer> peer_;
  std::unique_ptr<RobotPeerProcess> robot_;
  int port_ = 0;
};

TEST_F(RobotBinary, CommandsReachTheRobotThroughTunnelAndPort) {
  StartRobot();
  auto proxy = StartProxy();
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
    const std::string header = "P5\n# CREATOR: robotserver 0.050 m/pix\n4 3\n255\n";
    const unsigned char pixels[] = {254, 0, 205, 205, 254, 0, 205, 254, 254, 0, 205, 254};
    EXPECT_EQ(*pgm, header + std::string(reinterpret_cast<const char*>(pixels), sizeof pixels));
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
  // A request the robot never answers ends at the caller's deadline.
  ASSERT_TRUE(robot_->Command("drop /do_task", Context().WithTimeout(10s)).ok());
  {
    grpc::ClientContext ctx;
    Deadline(ctx, 3s);
    tarnwick::FsmStatusResp resp;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stub->GetFSMStatus(&ctx, tarnwick::FsmStatusReq(), &resp).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // The guard's status query and the dropped one.
  for (int i = 0; i < 2; ++i) {
    auto query = NextRequest("/do_task");
    ASSERT_TRUE(query.ok());
    EXPECT_NE(query->find(" cmd=1001 "), std::string::npos) << *query;
  }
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
    const auto start = std::chrono::steady_clock::now();
    grpc::Status status = stub->InitLocation(&ctx, tarnwick::InitLocationReq(), &resp);
    EXPECT_EQ(status.error_message(), "ros service /do_task is not available");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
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

}  // namespace
}  // namespace tarn::testing
