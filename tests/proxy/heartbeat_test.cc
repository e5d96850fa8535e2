// The heartbeat against a stand-in robot API over TLS on loopback, with a short period.

#include "proxy/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "scripted_server.h"
#include "support/files.h"
#include "support/mutex.h"
#include "test_ca.h"

namespace tarn::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStream[] = "/robot_api_server.RobotApiServer/HeartbeatStream";
constexpr char kRobotId[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr auto kPeriod = 300ms;
// What a timer may fire early by, converting between clocks.
constexpr auto kTimerSlack = 5ms;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// A robot API on loopback, a device directory, and a heartbeat client running against them.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = peers::TestCa::Generate();
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    dir_ = fs::temp_directory_path() / ("heartbeat-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ca_file_ = dir_ / "ca.crt";
    std::ofstream(ca_file_) << ca_.ca_cert;
    api_ = peers::ScriptedServer::Start(&ca_);
    ASSERT_TRUE(api_);
    conf_.Envs.ApiServer.Addr = {api_->address(), true};
  }

  void TearDown() override {
    StopHeartbeat();
    api_.reset();
    fs::remove_all(dir_);
  }

  // Every heartbeat gets a reply whose server clock is `behind` the robot's.
  void ReplyBehind(std::chrono::seconds behind) {
    api_->SetStreamHandler(kStream, [behind](const std::string&) {
      robot_api_server::HeartbeatResponse reply;
      reply.mutable_server_timestamp()->set_seconds(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() - behind)
              .count());
      return peers::StreamStep{{reply.SerializeAsString()}, {}, false};
    });
  }

  void StartHeartbeat(std::function<Result<std::string>()> read_id = [] { return Result<std::string>(kRobotId); }) {
    clients_ = std::make_unique<CloudClients>(conf_, ca_file_.string());
    HeartbeatClient::Options opts;
    opts.device_dir = (dir_ / "device").string();
    opts.period = kPeriod;
    opts.plain_log = [this](std::string_view line) {
      MutexLock lock(&mu_);
      lines_.emplace_back(line);
    };
    heartbeat_ = std::make_unique<HeartbeatClient>(*clients_, std::move(read_id), opts);
    runner_ = std::thread([this] { heartbeat_->Run(ctx_); });
  }

  // Stops the heartbeat and forgets its lines, so that another can start.
  void StopHeartbeat() {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
    heartbeat_.reset();
    clients_.reset();
    ctx_ = Context::Background().WithCancel();
    MutexLock lock(&mu_);
    lines_.clear();
  }

  // The first `n` reconnect lines, once there are as many; fewer when they do not come.
  std::vector<std::string> ReconnectLines(size_t n) {
    std::vector<std::string> found;
    Eventually(
        [&] {
          MutexLock lock(&mu_);
          found.clear();
          for (const auto& line : lines_) {
            if (line.starts_with("[机器人] 网络异常: ") && found.size() < n) found.push_back(line);
          }
          return found.size() == n;
        },
        20s * n);
    return found;
  }

  bool Logged(const std::string& line) {
    MutexLock lock(&mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string File() {
    auto text = ReadFile((dir_ / "device" / kHeartbeatStatusFile).string());
    return text.ok() ? *text : "";
  }
  HeartbeatStatus Stored() {
    HeartbeatStatus s;
    DecodeHeartbeatStatus(File(), s);
    return s;
  }

  peers::TestCa ca_;
  fs::path dir_;
  fs::path ca_file_;
  Config conf_;
  std::unique_ptr<peers::ScriptedServer> api_;
  std::unique_ptr<CloudClients> clients_;
  std::unique_ptr<HeartbeatClient> heartbeat_;
  Context ctx_ = Context::Background().WithCancel();
  std::thread runner_;
  Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

TEST_F(HeartbeatTest, BeatsEveryPeriodRecordsLatencyAndReconnectsAfterTheCloudEndsTheStream) {
  fs::create_directories(dir_ / "device");
  std::ofstream(dir_ / "device" / kHeartbeatStatusFile)
      << R"({"robot_id": "stale-id", "last_heartbeat": 7, "is_connected": true, "avg_latency_ms": 9})";
  ReplyBehind(3s);
  // The stream opens after this, so the n-th beat is due n periods after it at the earliest,
  // however late any beat before it came: nothing at opening, and none faster than the period.
  const auto started = Clock::now();
  StartHeartbeat();

  ASSERT_TRUE(api_->WaitCalls(kStream, 3));
  const auto calls = api_->Calls(kStream);
  for (size_t i = 0; i < 3; ++i) {
    robot_api_server::HeartbeatRequest req;
    ASSERT_TRUE(req.ParseFromString(calls[i].request));
    EXPECT_EQ(req.robot_id(), kRobotId) << "the hardware id, not the stored one";
    EXPECT_GT(req.timestamp().seconds(), 0);
    EXPECT_GE(calls[i].at - started, static_cast<int>(i + 1) * kPeriod - kTimerSlack) << "beat " << i + 1;
  }
  ASSERT_TRUE(Eventually([&] { return Logged("[机器人] 心跳成功，延迟: 3 s"); }));
  ASSERT_TRUE(Eventually([&] { return Stored().avg_latency == 3; })) << File();
  const HeartbeatStatus s = Stored();
  EXPECT_EQ(File(), "{\n  \"robot_id\": \"" + std::string(kRobotId) + "\",\n  \"last_heartbeat\": " +
                        std::to_string(s.last_heartbeat) + ",\n  \"is_connected\": true,\n  \"avg_latency_ms\": 3\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "device" / kHeartbeatStatusFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The cloud ends the stream: disconnected, and a new stream a period after the end at the
  // earliest.
  const auto ended = Clock::now();
  ASSERT_EQ(api_->EndStreams(kStream, grpc::Status::OK), 1);
  ASSERT_TRUE(Eventually([&] { return Logged("[机器人] 网络异常: context canceled, 5秒后重连..."); }));
  ASSERT_TRUE(api_->WaitStreamOpens(kStream, 2));
  EXPECT_GE(api_->StreamOpens(kStream).at(1) - ended, kPeriod - kTimerSlack);
  EXPECT_TRUE(Eventually([&] { return Stored().is_connected; })) << "connected again on the new stream";
}

// Each way a stream fails, and the error its reconnect line carries: "context canceled" for a
// stream the cloud closed, or lost after answering it, or the send's "EOF" when a beat met the
// end of an answered stream first; else the failure itself.
TEST_F(HeartbeatTest, ReconnectLineCarriesTheFailureOfTheStream) {
  auto other_ca = peers::TestCa::Generate();
  ASSERT_TRUE(other_ca.ok());
  auto untrusted = peers::ScriptedServer::Start(&*other_ca);
  ASSERT_TRUE(untrusted);
  testutil::ReservedPort unreachable;
  const std::string api = api_->address();
  const auto answer_then_end = [this](grpc::Status end) {
    return [this, end] {
      ASSERT_TRUE(Eventually([&] { return heartbeat_->status().is_connected; }));
      ASSERT_EQ(api_->EndStreams(kStream, end), 1);
    };
  };
  struct Case {
    const char* name;
    std::string url;
    fs::path ca_file;
    std::function<void()> cloud;   // the cloud's side, before the heartbeat starts
    std::function<void()> during;  // and while it runs
    std::string error;             // the error in the line, or its start when `starts`
    bool starts = false;
    size_t streams = 1;         // streams one after another whose lines all carry it
    std::string or_error = "";  // or this one, which the other order of the same end gives
  };
  const std::string no_roots = (dir_ / "no-such-ca.crt").string();
  const std::string getter_error = CloudClients(conf_, no_roots).GetApiServerClient().error().message();
  ASSERT_FALSE(getter_error.empty());
  const Case cases[] = {
      {"client not set up", api, no_roots, [] {}, [] {}, getter_error},
      {"cloud unreachable", "127.0.0.1:" + std::to_string(unreachable.port()), ca_file_, [] {}, [] {},
       "rpc error: code = Unavailable desc = ", true},
      {"cloud not trusted", untrusted->address(), ca_file_, [] {}, [] {},
       "rpc error: code = Unavailable desc = ", true},
      {"stream refused", api, ca_file_,
       [this] {
         ReplyBehind(0s);
         api_->RefuseUntil(kStream, Clock::now() + 1h,
                           grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "robot unknown"));
       },
       [] {}, "rpc error: code = PermissionDenied desc = robot unknown"},
      // The refusal lands just before a beat is due, so that on some streams the beat meets
      // the end before the receiver does.
      {"stream refused as a beat is due", api, ca_file_,
       [this] {
         api_->RefuseUntil(kStream, Clock::now() + 1h,
                           grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "robot unknown"), kPeriod - 1ms);
       },
       [] {}, "rpc error: code = PermissionDenied desc = robot unknown", false, 12},
      {"stream ended unanswered", api, ca_file_,
       [this] {
         api_->SetStreamHandler(kStream, [](const std::string&) { return peers::StreamStep{{}, grpc::Status::OK}; });
       },
       [] {}, "context canceled"},
      // The receiver sees these ends first, but on a loaded machine the next beat may.
      {"stream ended by the cloud", api, ca_file_, [this] { ReplyBehind(0s); }, answer_then_end(grpc::Status::OK),
       "context canceled", false, 1, "EOF"},
      {"stream ended with an error", api, ca_file_, [this] { ReplyBehind(0s); },
       answer_then_end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")), "context canceled", false, 1, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->RefuseUntil(kStream, Clock::now(), grpc::Status::OK);
    c.cloud();
    conf_.Envs.ApiServer.Addr = {c.url, true};
    ca_file_ = c.ca_file;
    StartHeartbeat();
    c.during();
    const auto lines = ReconnectLines(c.streams);
    ASSERT_EQ(lines.size(), c.streams);
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(i + 1));
      const std::string& line = lines[i];
      if (c.starts) {
        EXPECT_TRUE(line.starts_with("[机器人] 网络异常: " + c.error)) << line;
        EXPECT_TRUE(line.ends_with(", 5秒后重连...")) << line;
        EXPECT_EQ(line.find("context canceled"), std::string::npos) << line;
      } else if (c.or_error.empty() || line != "[机器人] 网络异常: " + c.or_error + ", 5秒后重连...") {
        EXPECT_EQ(line, "[机器人] 网络异常: " + c.error + ", 5秒后重连...");
      }
    }
    StopHeartbeat();
    ca_file_ = dir_ / "ca.crt";
  }
}

TEST_F(HeartbeatTest, SilentCloudMarksTheRobotDisconnectedAndKeepsTheStream) {
  std::atomic<bool> answer = true;
  api_->SetStreamHandler(kStream, [&](const std::string&) {
    peers::StreamStep step;
    if (answer) {
      robot_api_server::HeartbeatResponse reply;  // no server clock: connected, latency 0
      step.replies.push_back(reply.SerializeAsString());
    }
    return step;
  });
  StartHeartbeat();
  ASSERT_TRUE(Eventually([&] { return Stored().is_connected; })) << File();
  EXPECT_EQ(Stored().avg_latency, 0);
  EXPECT_TRUE(Logged("[机器人] 心跳成功，延迟: 0 s"));
  answer = false;
  const size_t sent = api_->Calls(kStream).size();
  ASSERT_TRUE(Eventually([&] { return !Stored().is_connected; })) << File();
  EXPECT_GE(api_->Calls(kStream).size(), sent + 3) << "three unanswered periods first";
  EXPECT_EQ(api_->StreamOpens(kStream).size(), 1u) << "the stream stays open";
}

TEST_F(HeartbeatTest, UnreadableRobotIdIsTriedAgain) {
  ReplyBehind(0s);
  std::atomic<int> reads{0};
  testutil::LogCapture logs;
  StartHeartbeat([&]() -> Result<std::string> {
    if (++reads < 3) return Error("no hardware library");
    return std::string(kRobotId);
  });
  ASSERT_TRUE(api_->WaitCalls(kStream, 1));
  robot_api_server::HeartbeatRequest req;
  ASSERT_TRUE(req.ParseFromString(api_->Calls(kStream).at(0).request));
  EXPECT_EQ(req.robot_id(), kRobotId);
  const std::string text = logs.text();
  const std::string line = "cannot read the robot id, trying again: no hardware library";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";
}

// The status file is read at the start only at `device/`'s own descriptor, as it is written: a link
// at `device/` lends it another folder's status, which stays as it is.
TEST_F(HeartbeatTest, StatusFileIsReadOnlyInARealDeviceFolder) {
  const std::string text = R"({"robot_id":"stale","last_heartbeat":42,"is_connected":true,"avg_latency_ms":7})";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "device/ a link" : "device/ a folder");
    fs::remove_all(dir_ / "device");
    fs::remove_all(dir_ / "elsewhere");
    const fs::path folder = linked ? dir_ / "elsewhere" : dir_ / "device";
    fs::create_directories(folder);
    std::ofstream(folder / kHeartbeatStatusFile) << text;
    if (linked) fs::create_directory_symlink("elsewhere", dir_ / "device");
    clients_ = std::make_unique<CloudClients>(conf_, ca_file_.string());
    HeartbeatClient::Options opts;
    opts.device_dir = (dir_ / "device").string();
    heartbeat_ = std::make_unique<HeartbeatClient>(
        *clients_, [] { return Result<std::string>(kRobotId); }, opts);
    EXPECT_EQ(heartbeat_->status().last_heartbeat, linked ? 0 : 42);
    EXPECT_EQ(heartbeat_->status().avg_latency, linked ? 0 : 7);
    heartbeat_.reset();
    EXPECT_EQ(*ReadFile((folder / kHeartbeatStatusFile).string()), text);
  }
}

// A start removes what a kill left of a save of the status file, and only that: other files of
// the folder, hidden ones of a like name included, stay.
TEST_F(HeartbeatTest, AStartRemovesOnlyWhatAKilledSaveLeft) {
  const fs::path device = dir_ / "device";
  fs::create_directories(device);
  const std::string left = std::string(".") + kHeartbeatStatusFile + ".tmp4242-3";
  const std::vector<std::string> kept = {std::string(".") + kHeartbeatStatusFile + ".tmpl",
                                         std::string(".") + kHeartbeatStatusFile + ".tmp-backup",
                                         ".notes.json.tmp4242-3", "notes.txt"};
  testutil::WriteFile(device / left, "{\"robot_id\":");
  for (const std::string& name : kept) testutil::WriteFile(device / name, "a user's " + name);
  ReplyBehind(0s);
  StartHeartbeat();
  EXPECT_FALSE(fs::exists(fs::symlink_status(device / left)));
  for (const std::string& name : kept) EXPECT_EQ(testutil::ReadAll(device / name), "a user's " + name) << name;
}

TEST(HeartbeatStatusFile, KeysOfTheRightTypeReplaceFields) {
  struct Case {
    const char* name;
    const char* text;
    HeartbeatStatus want;
  };
  const HeartbeatStatus base{"id-0", 5, false, 1};
  const Case cases[] = {
      {"all keys",
       R"({"robot_id":"id-1","last_heartbeat":9,"is_connected":true,"avg_latency_ms":-2})",
       {"id-1", 9, true, -2}},
      {"some keys", R"({"is_connected":true})", {"id-0", 5, true, 1}},
      {"wrong types", R"({"robot_id":3,"last_heartbeat":"9","is_connected":1,"avg_latency_ms":1.5})", base},
      {"not json", "{robot", base},
      {"not an object", "[1,2]", base},
      {"empty", "", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatStatus s = base;
    DecodeHeartbeatStatus(c.text, s);
    EXPECT_EQ(s.robot_id, c.want.robot_id);
    EXPECT_EQ(s.last_heartbeat, c.want.last_heartbeat);
    EXPECT_EQ(s.is_connected, c.want.is_connected);
    EXPECT_EQ(s.avg_latency, c.want.avg_latency);
  }
}

}  // namespace
}  // namespace tarn::proxy
