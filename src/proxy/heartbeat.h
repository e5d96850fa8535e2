#pragma once

// The heartbeat of the robot: a HeartbeatStream to the cloud's robot API kept open for the
// life of the process, a heartbeat every 5 s, and the status record it keeps in a file of
// the device directory for the robot's other programs:
//
//   {
//     "robot_id": "<36-character robot id>",
//     "last_heartbeat": <Unix seconds of the record's last change>,
//     "is_connected": <true after a reply, false after a failure or 15 s without reply>,
//     "avg_latency_ms": <robot clock minus cloud clock of the last reply, in SECONDS>
//   }
//
// The file's readers know `avg_latency_ms` by that name, so it keeps it although it holds
// the last latency in whole seconds. The file is replaced whole (temporary file and rename).
//
//   HeartbeatClient heartbeat(clients, [] { return hardware_info::ReadRobotId(); });
//   std::thread([&] { heartbeat.Run(Context::Background()); }).detach();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "proxy/cloud_clients.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/paths.h"

namespace tarn::proxy {

inline constexpr char kHeartbeatStatusFile[] = "heartbeat_status.json";

// The record of the status file.
struct HeartbeatStatus {
  std::string robot_id;
  int64_t last_heartbeat = 0;
  bool is_connected = false;
  int64_t avg_latency = 0;  // seconds
};

// The file's text: the four keys in order, indented by two blanks, no final newline.
std::string EncodeHeartbeatStatus(const HeartbeatStatus& status);
// The keys of `text` that hold a value of the right type replace the fields of `status`;
// text that is no JSON object changes nothing.
void DecodeHeartbeatStatus(std::string_view text, HeartbeatStatus& status);

// "YYYY/MM/DD HH:MM:SS message\n" in local time, on standard error whatever the logging mode.
void PlainLog(std::string_view message);

class HeartbeatClient {
 public:
  struct Options {
    std::string device_dir = std::string(kResourceRoot) + "/device";
    std::chrono::milliseconds period{5000};  // between heartbeats, and before a new stream
    int silent_periods = 3;                  // unanswered for this long: disconnected
    std::function<void(std::string_view)> plain_log = PlainLog;
  };

  // Loads the stored status; `read_id` gives the robot id, and is called until it succeeds.
  HeartbeatClient(CloudClients& clients, std::function<Result<std::string>()> read_id, Options opts);
  HeartbeatClient(CloudClients& clients, std::function<Result<std::string>()> read_id)
      : HeartbeatClient(clients, std::move(read_id), Options()) {}
  // Writes what is pending, then stops the file writer.
  ~HeartbeatClient();

  // Streams, and opens a new stream one period after each failure, until `ctx` ends.
  void Run(const Context& ctx);

  HeartbeatStatus status() const;

 private:
  // One stream from opening to its end; the error says why it ended.
  Error Stream(const Context& ctx, const std::string& robot_id);
  void Update(bool connected, int64_t latency);
  void WriteLoop();

  CloudClients& clients_;
  const std::function<Result<std::string>()> read_id_;
  const Options opts_;

  mutable Mutex mu_;
  CondVar changed_;  // the record changed, or the writer is to stop
  HeartbeatStatus status_ ABSL_GUARDED_BY(mu_);
  uint64_t version_ ABSL_GUARDED_BY(mu_) = 0;  // counts changes
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::string last_write_error_;  // writer thread only
  std::thread writer_;
};

}  // namespace tarn::proxy
