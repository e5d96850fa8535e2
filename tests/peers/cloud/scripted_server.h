#pragma once

// A gRPC server on loopback that answers any method by its full name with what the test
// scripted: a reply, a failure, a delay or a hang, and logs every request message with its
// arrival time and raw bytes. Streams get a handler that decides per request message. It
// permits keep-alive pings without calls, as the cloud's load balancers do, and restarts on
// the same port.
//
//   auto api = ScriptedServer::Start(&ca);              // TLS; nullptr: plaintext
//   api->SetDefault("/task_manage.TaskManage/TaskDataManage", Answer::Reply());
//   api->Queue("/task_manage.TaskManage/TaskDataManage", Answer::Fail(grpc::StatusCode::NOT_FOUND, "no record"));
//   ASSERT_TRUE(api->WaitCalls("/task_manage.TaskManage/TaskDataManage", 1));
//
// What a method gets, first match wins: the next queued answer, a handler, the default
// answer, the fallback handler, else UNIMPLEMENTED.

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mutex.h"
#include "test_ca.h"

namespace tarn::peers {

// What one unary call gets.
struct Answer {
  enum class Kind { kReply, kFail, kHang };
  Kind kind = Kind::kReply;
  std::string response;                // kReply: the response message's bytes
  grpc::Status status;                 // kFail
  std::chrono::milliseconds delay{0};  // before the reply or the failure

  static Answer Reply(std::string bytes = "", std::chrono::milliseconds delay = {});
  static Answer Reply(const google::protobuf::Message& msg, std::chrono::milliseconds delay = {});
  static Answer Fail(grpc::StatusCode code, std::string text, std::chrono::milliseconds delay = {});
  // Until the caller gives up or the server stops.
  static Answer Hang();
};

// What a stream does on one request message.
struct StreamStep {
  std::vector<std::string> replies;  // written in order
  std::optional<grpc::Status> end;   // then the stream ends with this status
  bool stop_reading = false;         // reads no further message (the caller's writes back up)
};

struct CallRecord {
  std::string method;
  std::chrono::steady_clock::time_point at;
  std::string request;  // raw bytes; one record per message of a stream
};

class ScriptedServer {
 public:
  using Handler = std::function<Answer(const std::string& method, const std::string& request)>;
  using StreamHandler = std::function<StreamStep(const std::string& request)>;
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1, on `port` or one of the system's choice; TLS with the server
  // certificate of `tls` (which must outlive the server), plaintext when null.
  static std::unique_ptr<ScriptedServer> Start(const TestCa* tls, int port = 0);
  ~ScriptedServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends every call (hung ones with CANCELLED) and stops listening; the script and the log stay.
  void Stop();
  // Listens again on the same port; false when it cannot.
  bool Restart();

  void SetDefault(const std::string& method, Answer answer);
  void SetHandler(const std::string& method, Handler handler);
  void SetFallback(Handler handler);
  // The next `times` calls of `method` get `answer`, before anything else.
  void Queue(const std::string& method, Answer answer, int times = 1);
  // Every call of `method` until `until` fails with `status`, `held` after it came: a stream
  // at its opening, or reading nothing while held.
  void RefuseUntil(const std::string& method, Clock::time_point until, grpc::Status status,
                   std::chrono::milliseconds held = {});
  void SetStreamHandler(const std::string& method, StreamHandler handler);
  // Ends the open streams of `method` with `status`; returns how many.
  int EndStreams(const std::string& method, const grpc::Status& status);

  // The request messages of `method` in arrival order (all methods when empty).
  std::vector<CallRecord> Calls(const std::string& method = "") const;
  bool WaitCalls(const std::string& method, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // When each stream of `method` opened.
  std::vector<Clock::time_point> StreamOpens(const std::string& method) const;
  bool WaitStreamOpens(const std::string& method, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearCalls();

 private:
  class Call;
  class Service;
  class Timer;

  ScriptedServer();
  bool Listen(int port);
  bool IsStream(const std::string& method) const;
  Answer AnswerFor(const std::string& method, const std::string& request);
  StreamStep StepFor(const std::string& method, const std::string& request);
  // The failure a call of `method` is refused with now, if any.
  std::optional<Answer> RefusalLocked(const std::string& method) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<Answer> StreamRefusal(const std::string& method) const;
  // Ends the stream `call`, opened as `id`, with `status` after `delay` if it is still open.
  void EndLater(Call* call, uint64_t id, std::chrono::milliseconds delay, grpc::Status status);
  void Record(const std::string& method, const std::string& request);
  // Returns the stream's id, which no other stream of this server gets.
  uint64_t Opened(Call* call);
  void Closed(Call* call);
  size_t CallCountLocked(const std::string& method) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  size_t OpenCountLocked(const std::string& method) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const TestCa* tls_ = nullptr;
  int port_ = 0;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;  // only the test's thread starts and stops it

  mutable Mutex mu_;
  mutable CondVar cv_;  // a call or an open was logged
  std::map<std::string, std::deque<Answer>> queued_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Handler> handlers_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Answer> defaults_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::pair<Clock::time_point, Answer>> refusals_ ABSL_GUARDED_BY(mu_);
  Handler fallback_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, StreamHandler> stream_handlers_ ABSL_GUARDED_BY(mu_);
  std::set<Call*> open_streams_ ABSL_GUARDED_BY(mu_);
  uint64_t opened_ ABSL_GUARDED_BY(mu_) = 0;  // streams so far
  std::vector<CallRecord> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<Clock::time_point>> opens_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::peers
