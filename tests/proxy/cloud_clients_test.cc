// The cloud clients against real gRPC servers on loopback.

#include "proxy/cloud_clients.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/set_up.h"
#include "common/test_util.h"
#include "proxy/config.h"
#include "record_server.h"
#include "scripted_server.h"
#include "support/grpc_status.h"
#include "test_ca.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;
using testutil::Env;
using testutil::LogCapture;
using testutil::ReservedPort;

// The trust file and server credentials of a CA made for the test.
class TestTrust {
 public:
  // A constructor cannot use ASSERT, so a failed generation is reported and the object still made,
  // with a default CA. The pid keeps test processes apart, but two objects alive in one process
  // would share the file, and the first one gone would remove it: make one at a time.
  TestTrust() {
    auto ca = peers::TestCa::Generate();
    EXPECT_TRUE(ca.ok()) << ca.error().message();
    if (ca.ok()) ca_ = *ca;
    path_ = fs::temp_directory_path() / ("cloud-clients-ca-" + std::to_string(::getpid()) + ".crt");
    // The unnamed stream closes at the end of the statement, so the certificate is written out
    // before file() is handed to a client.
    std::ofstream(path_) << ca_.ca_cert;
  }
  ~TestTrust() { fs::remove(path_); }
  std::string file() const { return path_.string(); }
  const peers::TestCa& ca() const { return ca_; }

 private:
  peers::TestCa ca_;
  fs::path path_;
};

// The API server's flag is fixed to true, the record server's endpoint brings the caller's flag,
// and the two plain services take an address alone. One of those left empty counts as not
// configured.
Config Endpoints(const std::string& api, const GrpcEndpoint& gorm, const std::string& task_manage = "",
                 const std::string& map_transmission = "") {
  Config conf;
  conf.Envs.ApiServer.Addr = {api, true};
  conf.Envs.GormServer.Addr = gorm;
  conf.Run.Server.TaskManageAddr = task_manage;
  conf.Run.Server.MapTransmissionAddr = map_transmission;
  return conf;
}

// On the heap because a ClientContext can be neither copied nor moved. The deadline counts from
// here, not from the start of the call, so make the context right before its call. Used as a
// temporary it lives to the end of the full expression, which outlasts a blocking call.
std::unique_ptr<grpc::ClientContext> CallFor(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// Each case queues failures for one method, runs the operation through the client and compares
// three things: how many calls reached the server, what error came back, and which tries were
// logged.
TEST(CloudClients, RobotLocationRetriesThreeTimesAndLogsEachFailedTry) {
  TARNWICK_NEEDS_DATABASE();
  TestTrust trust;
  auto records = peers::RecordServer::Start(&trust.ca());
  ASSERT_TRUE(records);
  CloudClients clients(Endpoints("", {records->address(), false}), trust.file());  // TLS all the same

  auto client = clients.GetRetryableOpRobotLocationClient();
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto again = clients.GetRetryableOpRobotLocationClient();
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
  // One context for all the cases: their tries together have to fit into the 30 seconds.
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  struct Case {
    const char* name;
    Op op;
    int failures;
    int want_calls;
    bool want_ok;
  };
  // The order matters, as the cases work on one record. The create fails twice and stores it on
  // the third try, so 3 calls and success. The read uses up its three tries on 3 failures. The
  // update has no failure queued and needs 1 call. The delete is not tried again: its 1 failure is
  // its result, and the record stays for the check at the end.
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
      // Turned back into a gRPC status, the error has to yield the code and the bare text again,
      // without the "rpc error" prefix of its message.
      const grpc::Status passed_on = ToGrpcStatus(err);
      EXPECT_EQ(passed_on.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(passed_on.error_message(), "try later");
    }
    const std::string text = logs.text();
    const bool retried = std::string(c.name) != "DeleteRobotLocation";
    // Looks for all three possible lines, so that one too many fails as well as one missing. Tries
    // count from 0: with 2 failures the create logs counts 0 and 1 but not 2. The delete logs none
    // of them, although it failed.
    for (int n = 0; n < 3; ++n) {
      const std::string line = std::string("[ERROR] [") + c.name +
                               "] err: rpc error: code = Unavailable desc = try later, try count: " + std::to_string(n);
      EXPECT_EQ(text.find(line) != std::string::npos, retried && n < c.failures) << text;
    }
  }
  // The one record of the create: the delete was answered by the queued failure and did not reach
  // the store.
  auto stored = records->All<manage_task_map::RobotLocation>();
  ASSERT_EQ(stored.size(), 1u);
  // Stored as a row: absent identifiers and nested records read back present and empty.
  EXPECT_EQ(stored[0].id().uuid(), location.id().uuid());
  // 0.5 has an exact binary form, so the score can be compared with == after its way through the
  // database.
  EXPECT_EQ(stored[0].locationscore(), 0.5f);
}

// The stand-in record services keep records by id the way the cloud answers for them.
TEST(CloudClients, RecordServerAnswersLikeTheCloud) {
  TARNWICK_NEEDS_DATABASE();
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
  // The read stays the same and only the code for a missing record changes. It stays changed,
  // which the later reads do not notice, as their record exists by then.
  records->SetMissingCode(grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(locations->ReadRobotLocationById(call().get(), read, &got).error_code(), grpc::StatusCode::UNKNOWN);

  manage_task_map::CreateRobotLocationReq create;
  *create.mutable_payload()->mutable_id() = read.id();
  create.mutable_payload()->set_locationscore(0.25f);
  manage_task_map::CreateRobotLocationResp created;
  ASSERT_TRUE(locations->CreateRobotLocation(call().get(), create, &created).ok());
  // The same request again: its id is taken now, so the second create has to be refused rather
  // than overwrite the record.
  EXPECT_EQ(locations->CreateRobotLocation(call().get(), create, &created).error_code(),
            grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_TRUE(locations->ReadRobotLocationById(call().get(), read, &got).ok());
  EXPECT_EQ(got.result().locationscore(), 0.25f);

  // A queued answer goes ahead of the store, so the read gets an empty reply although the record
  // is there.
  records->server().Queue("/manage_task_map.OperateRobotLocationServer/ReadRobotLocationById", peers::Answer::Reply());
  // Drops the result of the read before, so that has_result() below speaks for this reply alone.
  got.Clear();
  ASSERT_TRUE(locations->ReadRobotLocationById(call().get(), read, &got).ok());
  EXPECT_FALSE(got.has_result()) << "scripted: OK without a result";

  // Traces get their ids from the server, in order.
  for (int i = 0; i < 3; ++i) {
    // The payload carries no id, so the 1, 2 and 3 expected below can only be the server's. The
    // seconds 100 to 102 tell the traces apart: the last one listed must be the last one created.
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
  // Replaces the 20 seconds that call() set. It has to happen before the call starts, and without
  // it the hang would hold the test for the full time.
  short_call->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(reports->CreateTaskReport(short_call.get(), {}, &report).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Follows one client through a failed set-up, the pause in which that failure is repeated, and the
// next attempt, which finds a good trust file at the same path.
TEST(CloudClients, FailedSetUpIsHandedOutForAPauseThenTriedAgain) {
  const fs::path bad = fs::temp_directory_path() / ("cloud-clients-bad-" + std::to_string(::getpid()) + ".crt");
  std::ofstream(bad) << "not a certificate\n";
  constexpr auto kPause = std::chrono::milliseconds(300);
  // Nothing has to listen at this address: the set-up ends with a client in hand, not with a
  // connection, so the trust file alone decides whether it succeeds.
  CloudClients clients(Endpoints("127.0.0.1:1", {}), bad.string(), kPause);
  LogCapture logs;
  auto first = clients.GetApiServerClient();
  ASSERT_FALSE(first.ok());
  const std::string line = "[ERROR] net.crt err: " + first.error().message();
  EXPECT_NE(first.error().message().find("unable to load ca-certificates"), std::string::npos);
  EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();

  // Within the pause the failure is handed out again, without an attempt or a log line.
  TestTrust good;
  // With the file now good, a new attempt would succeed, so a failure from the next call can only
  // be the remembered one. That call has to come before the 300 ms are over, the making of the CA
  // included.
  fs::copy_file(good.file(), bad, fs::copy_options::overwrite_existing);
  auto second = clients.GetApiServerClient();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  // The first and the last place of the line are the same, and it was found above, so it stands in
  // the log exactly once.
  EXPECT_EQ(logs.text().find(line), logs.text().rfind(line)) << "logged once";

  // After it, the fixed file is read and the client set up, then kept.
  std::this_thread::sleep_for(kPause);
  // The sleep began after the failure and lasts at least the whole pause, so this call has to make
  // a new attempt.
  auto third = clients.GetApiServerClient();
  ASSERT_TRUE(third.ok()) << third.error().message();
  auto fourth = clients.GetApiServerClient();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(third->get(), fourth->get());
  fs::remove(bad);
}

TEST(CloudClients, PlainClientsNeedAnAddressAndDialWithoutWaiting) {
  LogCapture logs;
  // Both plain addresses are empty. The two failures are logged under different prefixes, which
  // tell the services apart.
  CloudClients unset(Endpoints("", {}));
  auto task_manage = unset.GetTaskManageClient();
  ASSERT_FALSE(task_manage.ok());
  EXPECT_EQ(task_manage.error().message(), "task management address not configured");
  auto maps = unset.GetMapTransmissionClient();
  ASSERT_FALSE(maps.ok());
  EXPECT_EQ(maps.error().message(), "map transmission address not configured");
  EXPECT_NE(logs.text().find("[ERROR] net.Connect err: task management address not configured"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("[ERROR] net.Connect map transmission err: map transmission address not configured"),
            std::string::npos)
      << logs.text();

  // Set up while nothing listens; the call made once the service is up reaches it in plaintext.
  const ReservedPort reserved;
  // The number is needed before there is a server: the clients are pointed at it first, and the
  // service starts on it later.
  const int port = reserved.port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  CloudClients clients(Endpoints("", {}, addr, addr));
  // A gRPC channel connects lazily, so success here says that the address was accepted, not that
  // anybody answers there.
  auto tm = clients.GetTaskManageClient();
  ASSERT_TRUE(tm.ok()) << tm.error().message();
  auto mt = clients.GetMapTransmissionClient();
  ASSERT_TRUE(mt.ok()) << mt.error().message();
  auto peer = peers::ScriptedServer::Start(nullptr, port);
  ASSERT_TRUE(peer);
  map_transmission::CreateUploadTaskResp answer;
  answer.mutable_upload_task_id()->set_uuid("u-1");
  peer->SetDefault("/map_transmission.MapTransmission/CreateUploadTask", peers::Answer::Reply(answer));
  peer->SetDefault("/task_manage.TaskManage/TaskDataManage", peers::Answer::Reply());

  auto call = CallFor(std::chrono::seconds(30));
  // The channel may still be waiting to connect again after a refused attempt. Without this flag
  // the call could end at once with UNAVAILABLE; with it the call waits for the connection, up to
  // its deadline.
  call->set_wait_for_ready(true);
  task_manage::TaskDataManageResp done;
  EXPECT_TRUE((*tm)->TaskDataManage(call.get(), {}, &done).ok());
  // A ClientContext serves a single call, so the second one needs its own. The assignment frees
  // the first, whose call has ended.
  call = CallFor(std::chrono::seconds(30));
  call->set_wait_for_ready(true);
  map_transmission::CreateUploadTaskResp got;
  ASSERT_TRUE((*mt)->CreateUploadTask(call.get(), {}, &got).ok());
  EXPECT_EQ(got.upload_task_id().uuid(), "u-1");
}

// The compartment and the zone group wait for their connection as long as their caller lets
// them, and a wait cut short is not remembered.
TEST(CloudClients, BlockingDialsEndWithTheirCallersContext) {
  TARNWICK_NEEDS_DATABASE();
  const ReservedPort reserved;
  const int port = reserved.port();
  CloudClients clients(Endpoints("", {"127.0.0.1:" + std::to_string(port), false}));
  LogCapture logs;
  // Nobody listens on the port yet, so the dial can end only with its context, here after 300 ms.
  // The compartment's dial below gets a context of its own, as this one is used up.
  auto zone = clients.GetZoneServerClient(Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(zone.ok());
  EXPECT_EQ(zone.error().message(), "failed to dial gRPC server: context deadline exceeded");
  EXPECT_NE(logs.text().find("[ERROR] net.Connect err: failed to dial gRPC server"), std::string::npos);
  auto compartment =
      clients.GetCompartmentServerClient(Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(compartment.ok());
  EXPECT_NE(logs.text().find("[ERROR] net.Connect compartment server err: failed to dial gRPC server"),
            std::string::npos);

  // IsSecure false: plaintext, unlike the location and task-report clients.
  auto records = peers::RecordServer::Start(nullptr, port);
  ASSERT_TRUE(records);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  // The same CloudClients that just failed, and no sleep in between: had the failure been kept for
  // a pause, as a bad trust file's is, this would return it again.
  zone = clients.GetZoneServerClient(ctx);
  ASSERT_TRUE(zone.ok()) << zone.error().message();
  EXPECT_TRUE(clients.GetPoiClient(ctx).ok());
  EXPECT_TRUE(clients.GetSegClient(ctx).ok());
  EXPECT_TRUE(clients.GetEditLayoutClient(ctx).ok());
  compartment = clients.GetCompartmentServerClient(ctx);
  ASSERT_TRUE(compartment.ok()) << compartment.error().message();

  manage_task_map::ReadZoneInfoByIdResp info;
  // An empty request names no record, so NOT_FOUND is the server's own answer and proves that the
  // call arrived. A channel without a connection would report UNAVAILABLE.
  EXPECT_EQ((*zone)->ReadZoneInfoById(CallFor(std::chrono::seconds(20)).get(), {}, &info).error_code(),
            grpc::StatusCode::NOT_FOUND);
  manage_task_map::ReadCompartmentDataByIdResp data;
  EXPECT_EQ((*compartment)->ReadCompartmentDataById(CallFor(std::chrono::seconds(20)).get(), {}, &data).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST(CloudClients, TaskReportDialsWithoutWaitingAndConnectsLater) {
  TARNWICK_NEEDS_DATABASE();
  TestTrust trust;
  const ReservedPort reserved;
  const int port = reserved.port();
  CloudClients clients(Endpoints("", {"localhost:" + std::to_string(port), false}), trust.file());
  // Nothing listens yet: a blocking dial would never return.
  auto client = clients.GetTaskReportServerClient();
  ASSERT_TRUE(client.ok()) << client.error().message();
  manage_task_map::ReadTaskReportByIdResp resp;
  // Without wait_for_ready a refused connection fails the call early, instead of letting it wait
  // out its 30 seconds.
  EXPECT_EQ((*client)->ReadTaskReportById(CallFor(std::chrono::seconds(30)).get(), {}, &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);

  auto records = peers::RecordServer::Start(&trust.ca(), port);
  ASSERT_TRUE(records);
  // After failed attempts gRPC lets a growing time pass before it connects again, so the call gets
  // a long deadline and waits for the connection.
  auto call = CallFor(std::chrono::seconds(60));
  call->set_wait_for_ready(true);
  // The server's answer, over TLS that trusts the test CA alone.
  EXPECT_EQ((*client)->ReadTaskReportById(call.get(), {}, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
}

// The robot commands' cloud calls: exact requests, statuses passed on, no wrong upload.
TEST(CloudClients, CommandCloudCalls) {
  TestTrust trust;
  auto api = peers::ScriptedServer::Start(&trust.ca());
  auto plain = peers::ScriptedServer::Start(nullptr);
  ASSERT_TRUE(api && plain);
  // The API calls go to the server with TLS, the task and map calls both to the plaintext one. The
  // record server's endpoint stays empty, as no call here needs it.
  CloudClients clients(Endpoints(api->address(), {}, plain->address(), plain->address()), trust.file());
  ClientCommandCloud cloud(clients, "unused");
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));

  const char* kRemind = "/robot_api_server.RobotApiServer/AddMsgRemind";
  api->SetDefault(kRemind, peers::Answer::Reply());
  const UUID robot = *UUID::Parse("01234567-89ab-cdef-0123-456789abcdef");
  // The %s in the name has to come out unchanged in the message below: the name is text to insert
  // and must not be read as a format.
  cloud.TaskStarted(robot, "A区%s");
  // ASSERT rather than EXPECT, since with no call recorded the [0] below would read past the end
  // of the list.
  ASSERT_EQ(api->Calls(kRemind).size(), 1u);
  robot_api_server::AddMsgRemindReq remind;
  ASSERT_TRUE(remind.ParseFromString(api->Calls(kRemind)[0].request));
  EXPECT_EQ(remind.robotid(), robot.ToString());
  EXPECT_EQ(remind.level(), robot_api_server::MsgRemindLevelInfo);
  EXPECT_EQ(remind.msg(), "清洁任务：A区%s，已开始");
  LogCapture logs;
  api->Queue(kRemind, peers::Answer::Fail(grpc::StatusCode::UNAVAILABLE, "down"));
  // The queued failure goes ahead of the default answer, once. What the test checks is the log
  // line, not a returned error.
  cloud.TaskStarted(robot, "");
  EXPECT_NE(logs.text().find("add msg remind fail,err is rpc error: code = Unavailable desc = down"),
            std::string::npos);

  const char* kManage = "/task_manage.TaskManage/TaskDataManage";
  plain->SetDefault(kManage, peers::Answer::Reply());
  EXPECT_TRUE(cloud.AllTasksCancelled(ctx).ok());
  ASSERT_EQ(plain->Calls(kManage).size(), 1u);
  // The whole request is compared in its wire form, so a field set in addition fails the test just
  // as a missing or wrong one does.
  EXPECT_EQ(plain->Calls(kManage)[0].request, std::string("\x08\x01\x22\x02\x10\x04", 6));
  plain->Queue(kManage, peers::Answer::Fail(grpc::StatusCode::FAILED_PRECONDITION, "no record"));
  // Here the failure is returned to the caller, code and text included.
  EXPECT_EQ(cloud.AllTasksCancelled(ctx).message(), "rpc error: code = FailedPrecondition desc = no record");

  const char* kUpload = "/map_transmission.MapTransmission/CreateUploadTask";
  plain->SetDefault(kUpload, peers::Answer::Reply());
  tarnwick::CompleteCompartmentMappingReq req;
  // Each id repeats a letter of its own, so one that lands in the wrong field shows up in the
  // checks of the upload.
  req.mutable_compartment_map_id()->set_uuid(std::string(16, 'r'));
  req.mutable_compartment_seg_id()->set_uuid(std::string(16, 's'));
  req.mutable_chassis_map_id()->set_uuid(std::string(16, 'c'));
  EXPECT_FALSE(cloud.CompartmentMapped(ctx, req, nullptr).ok());
  EXPECT_TRUE(plain->Calls(kUpload).empty()) << "no upload task without the robot's compartment map";
  utils::UUID compartment;
  compartment.set_uuid(std::string(16, 'x'));
  // The map to upload is the one passed in, filled with x, and not the request's own compartment
  // map id, filled with r. The segment and chassis ids do come from the request.
  EXPECT_TRUE(cloud.CompartmentMapped(ctx, req, &compartment).ok());
  ASSERT_EQ(plain->Calls(kUpload).size(), 1u);
  map_transmission::CreateUploadTaskReq upload;
  ASSERT_TRUE(upload.ParseFromString(plain->Calls(kUpload)[0].request));
  EXPECT_EQ(upload.map_id().uuid(), compartment.uuid());
  EXPECT_EQ(upload.trans_type(), map_transmission::COMPARTMENT_MAP);
  EXPECT_EQ(upload.compartment_seg_id().uuid(), req.compartment_seg_id().uuid());
  EXPECT_EQ(upload.chassis_map_id().uuid(), req.chassis_map_id().uuid());
  EXPECT_FALSE(upload.has_track_id());
}

TEST(CloudClients, TimeoutContextEndsAfterTenSecondsOrOnRelease) {
  // Taken before the context is made, and compared with a second reading after it. The deadline is
  // 10 seconds from a moment between the two, so both bounds hold without any tolerance, however
  // slow the machine is.
  const auto before = Context::Clock::now();
  auto [ctx, release] = GetTimeoutContext();
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), before + std::chrono::seconds(10));
  EXPECT_LE(*ctx.Deadline(), Context::Clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(ctx.Done());
  // The deadline is still seconds away, so the context can be done only through the release, and
  // its error has to be that of a cancellation.
  release();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), ContextCanceled().message());
}

// A call that gets no answer ends as its context does: a passed deadline reads as gRPC's
// DEADLINE_EXCEEDED, a cancellation as CANCELLED.
TEST(CloudClients, CallEndsWithTheReasonItsContextEnded) {
  const std::string method = "/manage_task_map.OperateTaskReportServer/CreateTaskReport";
  auto server = peers::ScriptedServer::Start(nullptr);
  server->SetDefault(method, peers::Answer::Hang());
  auto stub = manage_task_map::OperateTaskReportServer::NewStub(
      grpc::CreateChannel(server->address(), grpc::InsecureChannelCredentials()));
  struct Case {
    const char* name;
    Context ctx;
    bool cancel;  // once the server has the call
    grpc::StatusCode code;
  };
  // The timeouts start when this table is built, not when a case runs. The 300 ms case therefore
  // comes first, and the 60 seconds of the last one leave ample time for those before it.
  const Case cases[] = {
      {"deadline", Context::Background().WithTimeout(std::chrono::milliseconds(300)), false,
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {"cancel", Context::Background().WithCancel(), true, grpc::StatusCode::CANCELLED},
      {"cancel before the deadline", Context::Background().WithTimeout(std::chrono::seconds(60)), true,
       grpc::StatusCode::CANCELLED},
  };
  // Calls made by the cases before. All of them use one method of one server, so the canceller
  // waits for call number calls + 1: in the third case, with 2 behind it, for the third.
  size_t calls = 0;
  for (const Case& c : cases) {
    std::thread canceller([&] {
      if (c.cancel && server->WaitCalls(method, calls + 1)) c.ctx.Cancel();
    });
    // No deadline is set on the call itself: both the time limit and the cancellation have to
    // reach it from c.ctx.
    CallContext call(c.ctx);
    manage_task_map::CreateTaskReportResp resp;
    // EXPECT, as an ASSERT would leave the function with the thread not joined, and destroying
    // such a thread ends the process.
    EXPECT_EQ(stub->CreateTaskReport(call.get(), {}, &resp).error_code(), c.code) << c.name;
    // Joined before the count goes up: the thread reads `calls` and `c` by reference.
    canceller.join();
    ++calls;
  }
}

}  // namespace
}  // namespace tarn::proxy
