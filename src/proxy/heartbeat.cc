#include "proxy/heartbeat.h"

#include <grpcpp/client_context.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/format.h"
#include "support/grpc_status.h"
#include "support/log.h"

namespace tarn::proxy {

namespace {

// How long the receiver may take to see the end of a stream that a beat met first.
constexpr std::chrono::seconds kEndSeenWithin{10};

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The heartbeat, with the robot's clock.
robot_api_server::HeartbeatRequest Beat(const std::string& robot_id) {
  robot_api_server::HeartbeatRequest req;
  req.set_robot_id(robot_id);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  req.mutable_timestamp()->set_seconds(secs.count());
  req.mutable_timestamp()->set_nanos(static_cast<int32_t>((now - secs).count() % 1000000000));
  return req;
}

}  // namespace

std::string EncodeHeartbeatStatus(const HeartbeatStatus& status) {
  nlohmann::ordered_json j;
  j["robot_id"] = status.robot_id;
  j["last_heartbeat"] = status.last_heartbeat;
  j["is_connected"] = status.is_connected;
  j["avg_latency_ms"] = status.avg_latency;
  return j.dump(2);
}

void DecodeHeartbeatStatus(std::string_view text, HeartbeatStatus& status) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  auto integer = [&](const char* key, int64_t& field) {
    auto it = j.find(key);
    if (it == j.end()) return;
    const bool too_big = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX);
    if (it->is_number_integer() && !too_big) field = it->get<int64_t>();
  };
  if (auto it = j.find("robot_id"); it != j.end() && it->is_string()) status.robot_id = it->get<std::string>();
  integer("last_heartbeat", status.last_heartbeat);
  if (auto it = j.find("is_connected"); it != j.end() && it->is_boolean()) status.is_connected = it->get<bool>();
  integer("avg_latency_ms", status.avg_latency);
}

void PlainLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

HeartbeatClient::HeartbeatClient(CloudClients& clients, std::function<Result<std::string>()> read_id, Options opts)
    : clients_(clients), read_id_(std::move(read_id)), opts_(std::move(opts)) {
  // What a kill left of a save, before the writer below saves again.
  RemoveTempFiles(opts_.device_dir, [](std::string_view name) { return name == kHeartbeatStatusFile; });
  // Only a regular file: a fifo at the name would hold up the start. Read at its folder's
  // descriptor, as it is written: not through a link at `device/`.
  if (auto text = ReadRecordFile(opts_.device_dir, kHeartbeatStatusFile); text.ok()) {
    DecodeHeartbeatStatus(*text, status_);
  }
  writer_ = std::thread([this] { WriteLoop(); });
}

HeartbeatClient::~HeartbeatClient() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  changed_.SignalAll();
  writer_.join();
}

HeartbeatStatus HeartbeatClient::status() const {
  MutexLock lock(&mu_);
  return status_;
}

void HeartbeatClient::Run(const Context& ctx) {
  std::string robot_id;
  bool logged = false;
  while (!ctx.Done()) {
    auto id = read_id_();
    if (id.ok()) {
      robot_id = *id;
      break;
    }
    if (!logged) log::Errorf("heartbeat: cannot read the robot id, trying again: %v", id.error());
    logged = true;
    ctx.WaitFor(opts_.period);
  }
  {
    // The hardware's id, not a stale one of the stored file.
    MutexLock lock(&mu_);
    status_.robot_id = robot_id;
  }
  while (!ctx.Done()) {
    Error err = Stream(ctx, robot_id);
    opts_.plain_log(Sprintf("[机器人] 网络异常: %v, 5秒后重连...", err));
    Update(false, 0);
    ctx.WaitFor(opts_.period);
  }
}

Error HeartbeatClient::Stream(const Context& ctx, const std::string& robot_id) {
  auto api = clients_.GetApiServerClient();
  if (!api.ok()) return api.error();

  const Context stream_ctx = ctx.WithCancel();
  CallContext call(stream_ctx);
  auto stream = (*api)->HeartbeatStream(call.get());
  const auto opened = std::chrono::steady_clock::now();

  // Shared with the receiver thread.
  struct {
    Mutex mu;
    CondVar cv;  // the stream ended, or the context did
    bool received_end ABSL_GUARDED_BY(mu) = false;
    bool answered ABSL_GUARDED_BY(mu) = false;  // a reply came on this stream
    std::optional<std::chrono::steady_clock::time_point> unanswered_since ABSL_GUARDED_BY(mu);
    bool silent_marked ABSL_GUARDED_BY(mu) = false;
  } shared;

  std::thread receiver([&] {
    try {
      robot_api_server::HeartbeatResponse reply;
      while (stream->Read(&reply)) {
        // A reply without the cloud's clock says only that the cloud is there.
        const int64_t latency = reply.has_server_timestamp() ? UnixSeconds() - reply.server_timestamp().seconds() : 0;
        {
          MutexLock lock(&shared.mu);
          shared.answered = true;
          shared.unanswered_since.reset();
          shared.silent_marked = false;
        }
        Update(true, latency);
        opts_.plain_log(Sprintf("[机器人] 心跳成功，延迟: %d s", latency));
      }
    } catch (const std::exception& e) {
      log::Errorf("heartbeat receiver: %s", e.what());
    }
    MutexLock lock(&shared.mu);
    shared.received_end = true;
    shared.cv.SignalAll();
  });
  Context::Registration wake = stream_ctx.OnDone([&] {
    MutexLock lock(&shared.mu);
    shared.cv.SignalAll();
  });

  Error err;
  bool receiver_ended = false;
  for (auto tick = opened + opts_.period;; tick += opts_.period) {
    bool silent = false;
    {
      MutexLock lock(&shared.mu);
      while (!shared.received_end && !stream_ctx.Done()) {
        if (!shared.cv.WaitUntil(&shared.mu, tick)) break;
      }
      if (shared.received_end) {
        receiver_ended = true;
        err = ContextCanceled();  // a stream that was open ended, as the cloud's tools know it
        break;
      }
      if (stream_ctx.Done()) {
        err = stream_ctx.Err();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!shared.unanswered_since) shared.unanswered_since = now;
      if (!shared.silent_marked && now - *shared.unanswered_since >= opts_.period * opts_.silent_periods) {
        shared.silent_marked = true;
        silent = true;
      }
    }
    if (silent) Update(false, 0);  // the stream stays; a late reply marks the robot connected again
    // A send still blocked at the next tick ends the stream.
    const Context send_ctx = stream_ctx.WithTimeout(opts_.period);
    bool stuck = false;
    bool sent = false;
    {
      Context::Registration cut = send_ctx.OnDone([&] {
        if (send_ctx.Err().message() == ContextDeadlineExceeded().message()) stuck = true;
        call.get()->TryCancel();
      });
      sent = stream->Write(Beat(robot_id));
    }
    send_ctx.Cancel();
    if (!sent) {
      err = stuck ? Error("heartbeat send blocked for a whole period") : Error("EOF");
      if (!stuck) {
        // The beat met a stream that had already ended, which the receiver sees too: its end
        // is awaited, so that the stream keeps the status it ended with, which a cancel would
        // replace. Bounded all the same: a stream that never ends is cancelled.
        MutexLock lock(&shared.mu);
        const auto limit = std::chrono::steady_clock::now() + kEndSeenWithin;
        while (!shared.received_end && !stream_ctx.Done()) {
          if (!shared.cv.WaitUntil(&shared.mu, limit)) break;
        }
        receiver_ended = shared.received_end;
      }
      break;
    }
  }
  wake.Reset();
  // A stream still open is ended here; one that ended on its own keeps the status it ended
  // with, which a cancel before Finish would replace.
  if (!receiver_ended) stream_ctx.Cancel();
  receiver.join();
  const grpc::Status final = stream->Finish();
  stream_ctx.Cancel();
  log::Debugf("heartbeat stream ended: %v", ErrorFromStatus(final));
  // A stream the cloud never answered was never open: the cloud unreachable or not trusted,
  // or the stream refused. Its own failure says which, whether the receiver or a beat met
  // the end first; the send's error stays for a stream that was answered.
  MutexLock lock(&shared.mu);
  if (receiver_ended && !shared.answered) return final.ok() ? ContextCanceled() : ErrorFromStatus(final);
  return err;
}

void HeartbeatClient::Update(bool connected, int64_t latency) {
  {
    MutexLock lock(&mu_);
    status_.is_connected = connected;
    status_.last_heartbeat = UnixSeconds();
    status_.avg_latency = latency;
    ++version_;
  }
  changed_.SignalAll();
}

void HeartbeatClient::WriteLoop() {
  uint64_t written = 0;
  MutexLock lock(&mu_);
  for (;;) {
    while (!stop_ && version_ == written) changed_.Wait(&mu_);
    if (version_ == written) return;  // stopping, nothing pending
    written = version_;
    const std::string text = EncodeHeartbeatStatus(status_);
    lock.Unlock();
    Error err = WriteFileAtomic(opts_.device_dir, kHeartbeatStatusFile, text, 0644);
    if (!err.ok() && err.message() != last_write_error_) {
      log::Errorf("heartbeat: cannot write the status file: %v", err);
    }
    last_write_error_ = err.ok() ? "" : err.message();
    lock.Lock();
  }
}

}  // namespace tarn::proxy
