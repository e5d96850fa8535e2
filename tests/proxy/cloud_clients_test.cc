// The cloud clients against real TLS gRPC servers on loopback. Each getter is set up once per
// process, so each test uses a getter of its own.

#include "proxy/cloud_clients.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "proxy/config.h"
#include "test_ca.h"
#include "test_util.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::LogCapture;

// The trust file and server credentials of a CA made for the test.
class TestTrust {
 public:
  TestTrust() {
    auto ca = peers::TestCa::Generate();
    EXPECT_TRUE(ca.ok()) << ca.error().message();
    if (ca.ok()) ca_ = *ca;
    path_ = fs::temp_directory_path() / ("cloud-clients-ca-" + std::to_string(::getpid()) + ".crt");
    std::ofstream(path_) << ca_.ca_cert;
  }
  ~TestTrust() { fs::remove(path_); }
  std::string file() const { return path_.string(); }
  const peers::TestCa& ca() const { return ca_; }

 private:
  peers::TestCa ca_;
  fs::path path_;
};

std::unique_ptr<grpc::Server> StartServer(const TestTrust& trust, int port, grpc::Service* service) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), trust.ca().ServerCredentials());
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

// Fails the next `failures` calls of any operation with 14 "try later", then answers.
class FlakyLocations : public manage_task_map::OperateRobotLocationServer::Service {
 public:
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};

  grpc::Status CreateRobotLocation(grpc::ServerContext*, const manage_task_map::CreateRobotLocationReq*,
                                   manage_task_map::CreateRobotLocationResp*) override {
    return Answer();
  }
  grpc::Status ReadRobotLocationById(grpc::ServerContext*, const manage_task_map::ReadRobotLocationByIdReq*,
                                     manage_task_map::ReadRobotLocationByIdResp*) override {
    return Answer();
  }
  grpc::Status UpdateRobotLocation(grpc::ServerContext*, const manage_task_map::UpdateRobotLocationReq*,
                                   manage_task_map::UpdateRobotLocationResp*) override {
    return Answer();
  }
  grpc::Status DeleteRobotLocation(grpc::ServerContext*, const manage_task_map::DeleteRobotLocationReq*,
                                   google::protobuf::Empty*) override {
    return Answer();
  }

 private:
  grpc::Status Answer() {
    ++calls;
    if (failures.fetch_sub(1) > 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
    return grpc::Status::OK;
  }
};

TEST(CloudClients, RobotLocationRetriesThreeTimesAndLogsEachFailedTry) {
  TestTrust trust;
  FlakyLocations locations;
  const int port = FreePort();
  auto server = StartServer(trust, port, &locations);
  ASSERT_TRUE(server);
  Conf.Envs.GormServer.Addr = {"localhost:" + std::to_string(port), false};  // TLS all the same

  auto client = GetRetryableOpRobotLocationClient(trust.file());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto again = GetRetryableOpRobotLocationClient(trust.file());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(client->get(), again->get()) << "one client for the process";

  using Op = std::function<Error(RetryableOpRobotLocationClient&)>;
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  struct Case {
    const char* name;
    Op op;
    int failures;
    int want_calls;
    bool want_ok;
  };
  const Case cases[] = {
      {"CreateRobotLocation", [&](auto& c) { return c.CreateRobotLocation(ctx, {}).error(); }, 2, 3, true},
      {"ReadRobotLocationById", [&](auto& c) { return c.ReadRobotLocationById(ctx, {}).error(); }, 3, 3, false},
      {"UpdateRobotLocation", [&](auto& c) { return c.UpdateRobotLocation(ctx, {}).error(); }, 0, 1, true},
      {"DeleteRobotLocation", [&](auto& c) { return c.DeleteRobotLocation(ctx, {}).error(); }, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    locations.failures = c.failures;
    locations.calls = 0;
    Error err = c.op(**client);
    EXPECT_EQ(locations.calls.load(), c.want_calls);
    EXPECT_EQ(!err, c.want_ok) << err.message();
    if (!c.want_ok) {
      EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = try later");
    }
    const std::string text = logs.text();
    const bool retried = std::string(c.name) != "DeleteRobotLocation";
    for (int n = 0; n < 3; ++n) {
      const std::string line = std::string("[ERROR] [") + c.name +
                               "] err: rpc error: code = Unavailable desc = try later, try count: " + std::to_string(n);
      EXPECT_EQ(text.find(line) != std::string::npos, retried && n < c.failures) << text;
    }
  }
}

TEST(CloudClients, UnreadableTrustRootsFailOnceAndForAll) {
  const fs::path bad = fs::temp_directory_path() / ("cloud-clients-bad-" + std::to_string(::getpid()) + ".crt");
  std::ofstream(bad) << "not a certificate\n";
  Conf.Envs.ApiServer.Addr = {"127.0.0.1:1", true};
  LogCapture logs;
  auto first = GetApiServerClient(bad.string());
  ASSERT_FALSE(first.ok());
  const std::string line = "[ERROR] net.crt err: " + first.error().message();
  EXPECT_NE(first.error().message().find("unable to load ca-certificates"), std::string::npos);
  EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();

  // Fixing the file changes nothing: the set-up never runs again, and nothing more is logged.
  TestTrust good;
  fs::copy_file(good.file(), bad, fs::copy_options::overwrite_existing);
  auto second = GetApiServerClient(bad.string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(logs.text().find(line), logs.text().rfind(line)) << "logged once";
  fs::remove(bad);
}

TEST(CloudClients, TaskReportDialsWithoutWaitingAndConnectsLater) {
  TestTrust trust;
  const int port = FreePort();
  Conf.Envs.GormServer.Addr = {"localhost:" + std::to_string(port), true};
  // Nothing listens yet: a blocking dial would never return.
  auto client = GetTaskReportServerClient(trust.file());
  ASSERT_TRUE(client.ok()) << client.error().message();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    manage_task_map::ReadTaskReportByIdResp resp;
    EXPECT_EQ((*client)->ReadTaskReportById(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  }

  manage_task_map::OperateTaskReportServer::Service unimplemented;
  auto server = StartServer(trust, port, &unimplemented);
  ASSERT_TRUE(server);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ctx.set_wait_for_ready(true);
  manage_task_map::ReadTaskReportByIdResp resp;
  // The server's answer, over TLS that trusts the test CA alone.
  EXPECT_EQ((*client)->ReadTaskReportById(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(CloudClients, TimeoutContextEndsAfterTenSecondsOrOnRelease) {
  const auto before = Context::Clock::now();
  auto [ctx, release] = GetTimeoutContext();
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), before + std::chrono::seconds(10));
  EXPECT_LE(*ctx.Deadline(), Context::Clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(ctx.Done());
  release();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), ContextCanceled().message());
}

}  // namespace
}  // namespace tarn::proxy
