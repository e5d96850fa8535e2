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
#include "record_server.h"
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

TEST(CloudClients, RobotLocationRetriesThreeTimesAndLogsEachFailedTry) {
  TestTrust trust;
  auto records = peers::RecordServer::Start(&trust.ca());
  ASSERT_TRUE(records);
  Conf.Envs.GormServer.Addr = {records->address(), false};  // TLS all the same

  auto client = GetRetryableOpRobotLocationClient(trust.file());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto again = GetRetryableOpRobotLocationClient(trust.file());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(client->get(), again->get()) << "one client for the process";

  manage_task_map::RobotLocation location;
  location.mutable_id()->set_uuid(std::string(16, '\x07'));
  location.set_locationscore(0.5f);
  manage_task_map::CreateRobotLocationReq create;
  *create.mutable_payload() = location;
  manage_task_map::ReadRobotLocationByIdReq read;
  *read.mutable_id() = location.id();
  manage_task_map::UpdateRobotLocationReq update;
  *update.mutable_payload() = location;
  manage_task_map::DeleteRobotLocationReq remove;
  *remove.mutable_id() = location.id();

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
      {"CreateRobotLocation", [&](auto& c) { return c.CreateRobotLocation(ctx, create).error(); }, 2, 3, true},
      {"ReadRobotLocationById", [&](auto& c) { return c.ReadRobotLocationById(ctx, read).error(); }, 3, 3, false},
      {"UpdateRobotLocation", [&](auto& c) { return c.UpdateRobotLocation(ctx, update).error(); }, 0, 1, true},
      {"DeleteRobotLocation", [&](auto& c) { return c.DeleteRobotLocation(ctx, remove).error(); }, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::string method = std::string("/manage_task_map.OperateRobotLocationServer/") + c.name;
    records->server().Queue(method, peers::Answer::Fail(grpc::StatusCode::UNAVAILABLE, "try later"), c.failures);
    records->server().ClearCalls();
    Error err = c.op(**client);
    EXPECT_EQ(static_cast<int>(records->server().Calls(method).size()), c.want_calls);
    EXPECT_EQ(err.ok(), c.want_ok) << err.message();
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
  auto stored = records->All<manage_task_map::RobotLocation>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].SerializeAsString(), location.SerializeAsString());
}

// The stand-in record services keep records by id the way the cloud answers for them.
TEST(CloudClients, RecordServerAnswersLikeTheCloud) {
  TestTrust trust;
  auto records = peers::RecordServer::Start(&trust.ca());
  ASSERT_TRUE(records);
  auto channel = grpc::CreateChannel(records->address(), trust.ca().ChannelCredentials());
  auto locations = manage_task_map::OperateRobotLocationServer::NewStub(channel);
  auto reports = manage_task_map::OperateTaskReportServer::NewStub(channel);
  auto call = [] {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  };

  manage_task_map::ReadRobotLocationByIdReq read;
  read.mutable_id()->set_uuid(std::string(16, '\x01'));
  manage_task_map::ReadRobotLocationByIdResp got;
  EXPECT_EQ(locations->ReadRobotLocationById(call().get(), read, &got).error_code(), grpc::StatusCode::NOT_FOUND);
  records->SetMissingCode(grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(locations->ReadRobotLocationById(call().get(), read, &got).error_code(), grpc::StatusCode::UNKNOWN);

  manage_task_map::CreateRobotLocationReq create;
  *create.mutable_payload()->mutable_id() = read.id();
  create.mutable_payload()->set_locationscore(0.25f);
  manage_task_map::CreateRobotLocationResp created;
  ASSERT_TRUE(locations->CreateRobotLocation(call().get(), create, &created).ok());
  EXPECT_EQ(locations->CreateRobotLocation(call().get(), create, &created).error_code(),
            grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_TRUE(locations->ReadRobotLocationById(call().get(), read, &got).ok());
  EXPECT_EQ(got.result().locationscore(), 0.25f);

  records->server().Queue("/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById", peers::Answer::Reply());
  got.Clear();
  ASSERT_TRUE(locations->ReadRobotLocationById(call().get(), read, &got).ok());
  EXPECT_FALSE(got.has_result()) << "scripted: OK without a result";

  // Traces get their ids from the server, in order.
  for (int i = 0; i < 3; ++i) {
    manage_task_map::CreateSubTaskTraceReq trace;
    trace.mutable_payload()->mutable_timestamp()->set_seconds(100 + i);
    manage_task_map::CreateSubTaskTraceResp resp;
    ASSERT_TRUE(reports->CreateSubTaskTrace(call().get(), trace, &resp).ok());
    EXPECT_EQ(resp.result().id(), i + 1);
  }
  auto traces = records->All<manage_task_map::SubTaskTrace>();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[2].timestamp().seconds(), 102);

  // A method that is no record operation, and a hang the caller gives up on.
  manage_task_map::CreateTaskReportResp report;
  records->server().Queue("/manage_task_map.OperateTaskReportServer/CreateTaskReport", peers::Answer::Hang());
  auto short_call = call();
  short_call->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(reports->CreateTaskReport(short_call.get(), {}, &report).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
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
