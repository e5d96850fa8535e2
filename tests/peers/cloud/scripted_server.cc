/*
 * Serves gRPC methods by name from raw bytes, through a generic callback service. Each incoming
 * call becomes a Call, which records its request and asks the ScriptedServer what to do: AnswerFor
 * for a unary call, StepFor for a stream. Delayed answers and held refusals wait on one Timer
 * thread. The scripts, the call log and the set of open streams share the server's mu_, while a
 * Call has a mu_ of its own; where both are held, the server's is taken first.
 */
#include "scripted_server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

namespace tarn::peers {

namespace {

std::string ToString(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return "";
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

Answer Answer::Reply(std::string bytes, std::chrono::milliseconds delay) {
  Answer a;
  a.response = std::move(bytes);
  a.delay = delay;
  return a;
}

Answer Answer::Reply(const google::protobuf::Message& msg, std::chrono::milliseconds delay) {
  return Reply(msg.SerializeAsString(), delay);
}

Answer Answer::Fail(grpc::StatusCode code, std::string text, std::chrono::milliseconds delay) {
  Answer a;
  a.kind = Kind::kFail;
  a.status = grpc::Status(code, std::move(text));
  a.delay = delay;
  return a;
}

Answer Answer::Hang() {
  Answer a;
  a.kind = Kind::kHang;
  return a;
}

// Runs functions at their time on one thread; what is still pending at destruction runs then.
class ScriptedServer::Timer {
 public:
  Timer() : thread_([this] { Loop(); }) {}
  ~Timer() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    thread_.join();
  }
  void At(Clock::time_point when, std::function<void()> fn) {
    {
      MutexLock lock(&mu_);
      due_.emplace(when, std::move(fn));
    }
    // Wakes the loop even when it already sleeps until a later time, since the new function may be
    // due first.
    cv_.SignalAll();
  }

 private:
  void Loop() {
    MutexLock lock(&mu_);
    for (;;) {
      if (due_.empty()) {
        if (stop_) return;
        cv_.Wait(&mu_);
        continue;
      }
      auto next = due_.begin();
      // Once stopping, due times no longer count: what is left runs at once, earliest first, and
      // the loop returns when the map is empty.
      if (!stop_ && next->first > Clock::now()) {
        cv_.WaitUntil(&mu_, next->first);
        continue;
      }
      auto fn = std::move(next->second);
      due_.erase(next);
      // Unlocked, so a function may call At itself or wait for a server's or call's lock without
      // holding up others that call At.
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // Declared last: the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

// One call of any kind. A unary call reads its request and answers it; a stream reads until
// its handler says stop and writes what the handler returns, one write at a time.
class ScriptedServer::Call : public grpc::ServerGenericBidiReactor {
 public:
  // method_ is declared before stream_, which is computed from it. The kind is settled here once:
  // a stream handler set later changes only calls that come after.
  Call(ScriptedServer* server, grpc::GenericCallbackServerContext* ctx)
      : server_(server), method_(ctx->method()), stream_(server->IsStream(method_)) {
    if (stream_) {
      const uint64_t id = server_->Opened(this);
      if (auto refused = server_->StreamRefusal(method_)) {
        MutexLock lock(&mu_);
        if (refused->delay.count() > 0) {
          // Held, reading nothing: refused by the timer, unless the caller goes first.
          server_->EndLater(this, id, refused->delay, refused->status);
        } else {
          EndLocked(refused->status);
        }
        // A refused stream never reads, so it leaves no entry in Calls, though Opened has already
        // counted it.
        return;
      }
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The caller half-closed or went away.
      MutexLock lock(&mu_);
      EndLocked(stream_ ? grpc::Status::OK : grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      return;
    }
    const std::string request = ToString(in_);
    // Recorded before the answer is chosen, so a test can wait for a call that hangs or is still
    // delayed.
    server_->Record(method_, request);
    if (stream_) {
      // Asked before taking mu_: StepFor takes the server's lock, which has to come before a
      // call's.
      StreamStep step = server_->StepFor(method_, request);
      MutexLock lock(&mu_);
      for (auto& r : step.replies) WriteLocked(std::move(r));
      if (step.end) EndLocked(*step.end);
      if (!step.stop_reading && !ended_) StartRead(&in_);
      return;
    }
    Answer answer = server_->AnswerFor(method_, request);
    MutexLock lock(&mu_);
    if (answer.kind == Answer::Kind::kHang) return;  // until OnCancel
    if (answer.delay.count() > 0) {
      // The timer's function holds a plain pointer to this call. delayed_ makes OnCancel leave the
      // call unfinished, so OnDone cannot delete it before the function has run.
      delayed_ = true;
      server_->timer_->At(Clock::now() + answer.delay, [this, answer] {
        MutexLock lock(&mu_);
        AnswerLocked(answer);
      });
      return;
    }
    AnswerLocked(answer);
  }

  void OnWriteDone(bool ok) override {
    MutexLock lock(&mu_);
    writing_ = false;
    // After a failed write the queued replies are dropped, and an end status that was waiting for
    // them is given straight away.
    if (!ok) out_.clear();
    if (!out_.empty()) {
      StartNextWriteLocked();
    } else if (end_) {
      Finish(*end_);
    }
  }

  void OnCancel() override {
    MutexLock lock(&mu_);
    if (!delayed_) EndLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    // Taken out of open_streams_ before the delete, since EndStreams and Stop call through the
    // pointers kept there. Unary calls were never put in.
    if (stream_) server_->Closed(this);
    delete this;
  }

  const std::string& method() const { return method_; }
  // Set and read under the server's lock.
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }

  void End(const grpc::Status& status) {
    MutexLock lock(&mu_);
    EndLocked(status);
  }

 private:
  void AnswerLocked(const Answer& answer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (ended_) return;
    ended_ = true;
    if (answer.kind == Answer::Kind::kFail) {
      Finish(answer.status);
      return;
    }
    // Kept in a member because gRPC needs the buffer until the write is done; current_ serves
    // streams the same way.
    reply_ = ToBuffer(answer.response);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void WriteLocked(std::string bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (ended_) return;
    out_.push_back(ToBuffer(bytes));
    // gRPC allows one outstanding write per call, so further replies wait in out_ for OnWriteDone.
    if (!writing_) StartNextWriteLocked();
  }

  void StartNextWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    writing_ = true;
    current_ = std::move(out_.front());
    out_.pop_front();
    StartWrite(&current_);
  }

  // Finishes once, after the writes in flight.
  void EndLocked(const grpc::Status& status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (ended_) return;
    ended_ = true;
    if (writing_) {
      // For replies A and B followed by an end, A is in flight, B is queued and the status is kept
      // here. OnWriteDone then sends B, and finishes when it is called again with the queue empty.
      end_ = status;
    } else {
      Finish(status);
    }
  }

  ScriptedServer* const server_;
  const std::string method_;
  const bool stream_;
  uint64_t id_ = 0;  // streams only
  grpc::ByteBuffer in_;
  Mutex mu_;
  grpc::ByteBuffer reply_ ABSL_GUARDED_BY(mu_);
  grpc::ByteBuffer current_ ABSL_GUARDED_BY(mu_);  // the write in flight
  std::deque<grpc::ByteBuffer> out_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  bool delayed_ ABSL_GUARDED_BY(mu_) = false;             // the timer will answer
  std::optional<grpc::Status> end_ ABSL_GUARDED_BY(mu_);  // to finish with once writes are done
};

class ScriptedServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(ScriptedServer* server) : server_(server) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Call(server_, ctx);
  }

 private:
  ScriptedServer* const server_;
};

ScriptedServer::ScriptedServer() : timer_(std::make_unique<Timer>()) {}

std::unique_ptr<ScriptedServer> ScriptedServer::Start(const TestCa* tls, int port) {
  std::unique_ptr<ScriptedServer> server(new ScriptedServer());
  server->tls_ = tls;
  if (!server->Listen(port)) return nullptr;
  return server;
}

ScriptedServer::~ScriptedServer() {
  Stop();
  // The timer goes after the server but before the other members: it runs what is pending on its
  // way out, and the functions from EndLater still use mu_ and open_streams_.
  timer_.reset();
}

bool ScriptedServer::Listen(int port) {
  grpc::ServerBuilder builder;
  auto creds = tls_ ? tls_->ServerCredentials() : grpc::InsecureServerCredentials();
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &bound);
  // Robots ping every 10 s even without calls.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // A generic service serves one server for its life: a restart gets a new one.
  service_ = std::make_unique<Service>(this);
  // The builder takes only a pointer, so service_ has to outlive server_. Listen is called at
  // start or after Stop, when no running server uses the service replaced above.
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  // `bound` receives the real port, the system's choice when `port` is 0, and stays 0 when binding
  // failed. Restart listens on the same port again.
  if (!server_ || bound == 0) {
    server_.reset();
    return false;
  }
  port_ = bound;
  return true;
}

void ScriptedServer::Stop() {
  if (!server_) return;
  {
    MutexLock lock(&mu_);
    // Under mu_ the pointers stay valid, because a stream needs the same lock in Closed before it
    // deletes itself.
    for (Call* c : open_streams_) c->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopped"));
  }
  // mu_ is released first, since finishing streams need it in Closed. Calls still open after 200
  // ms are cancelled, which is how a hanging one ends.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
  server_.reset();
}

bool ScriptedServer::Restart() {
  Stop();
  return Listen(port_);
}

bool ScriptedServer::IsStream(const std::string& method) const {
  MutexLock lock(&mu_);
  // Having a stream handler is what makes a method a stream; without one its first message is
  // answered as a unary request.
  return stream_handlers_.count(method) > 0;
}

void ScriptedServer::SetDefault(const std::string& method, Answer answer) {
  MutexLock lock(&mu_);
  defaults_[method] = std::move(answer);
}

void ScriptedServer::SetHandler(const std::string& method, Handler handler) {
  MutexLock lock(&mu_);
  handlers_[method] = std::move(handler);
}

void ScriptedServer::SetFallback(Handler handler) {
  MutexLock lock(&mu_);
  fallback_ = std::move(handler);
}

void ScriptedServer::Queue(const std::string& method, Answer answer, int times) {
  MutexLock lock(&mu_);
  for (int i = 0; i < times; ++i) queued_[method].push_back(answer);
}

void ScriptedServer::RefuseUntil(const std::string& method, Clock::time_point until, grpc::Status status,
                                 std::chrono::milliseconds held) {
  Answer refusal;
  refusal.kind = Answer::Kind::kFail;
  refusal.status = std::move(status);
  refusal.delay = held;
  MutexLock lock(&mu_);
  refusals_[method] = {until, std::move(refusal)};
}

void ScriptedServer::SetStreamHandler(const std::string& method, StreamHandler handler) {
  MutexLock lock(&mu_);
  stream_handlers_[method] = std::move(handler);
}

int ScriptedServer::EndStreams(const std::string& method, const grpc::Status& status) {
  MutexLock lock(&mu_);
  int n = 0;
  for (Call* c : open_streams_) {
    if (c->method() != method) continue;
    c->End(status);
    ++n;
  }
  return n;
}

Answer ScriptedServer::AnswerFor(const std::string& method, const std::string& request) {
  Handler handler;
  {
    MutexLock lock(&mu_);
    // A queued answer goes before a refusal, so single calls can be let through while RefuseUntil
    // is in force. Streams do not look at this queue.
    if (auto q = queued_.find(method); q != queued_.end() && !q->second.empty()) {
      Answer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    if (auto refused = RefusalLocked(method)) return *refused;
    if (auto h = handlers_.find(method); h != handlers_.end()) {
      handler = h->second;
    } else if (auto d = defaults_.find(method); d != defaults_.end()) {
      return d->second;
    } else if (fallback_) {
      handler = fallback_;
    } else {
      return Answer::Fail(grpc::StatusCode::UNIMPLEMENTED, "");
    }
  }
  // Unlocked: a handler may script the server.
  return handler(method, request);
}

std::optional<Answer> ScriptedServer::RefusalLocked(const std::string& method) const {
  auto r = refusals_.find(method);
  if (r == refusals_.end() || Clock::now() >= r->second.first) return std::nullopt;
  return r->second.second;
}

std::optional<Answer> ScriptedServer::StreamRefusal(const std::string& method) const {
  MutexLock lock(&mu_);
  return RefusalLocked(method);
}

void ScriptedServer::EndLater(Call* call, uint64_t id, std::chrono::milliseconds delay, grpc::Status status) {
  // By id: the call may be gone by then, and another made at its address.
  timer_->At(Clock::now() + delay, [this, call, id, status] {
    MutexLock lock(&mu_);
    // Membership is tested first, because id() may be called only on a call that still exists.
    if (open_streams_.count(call) > 0 && call->id() == id) call->End(status);
  });
}

StreamStep ScriptedServer::StepFor(const std::string& method, const std::string& request) {
  StreamHandler handler;
  {
    MutexLock lock(&mu_);
    handler = stream_handlers_[method];
  }
  return handler ? handler(request) : StreamStep{};
}

void ScriptedServer::Record(const std::string& method, const std::string& request) {
  {
    MutexLock lock(&mu_);
    calls_.push_back({method, Clock::now(), request});
  }
  // Waiters for calls and for stream opens share cv_, so all are woken and each checks its own
  // count again.
  cv_.SignalAll();
}

uint64_t ScriptedServer::Opened(Call* call) {
  uint64_t id;
  {
    MutexLock lock(&mu_);
    open_streams_.insert(call);
    opens_[call->method()].push_back(Clock::now());
    // ClearCalls does not reset opened_, so an id is not given twice and EndLater can tell apart
    // two calls made at one address.
    id = ++opened_;
    call->set_id(id);
  }
  cv_.SignalAll();
  return id;
}

void ScriptedServer::Closed(Call* call) {
  MutexLock lock(&mu_);
  open_streams_.erase(call);
}

std::vector<CallRecord> ScriptedServer::Calls(const std::string& method) const {
  MutexLock lock(&mu_);
  std::vector<CallRecord> out;
  for (const auto& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

size_t ScriptedServer::CallCountLocked(const std::string& method) const {
  size_t have = 0;
  for (const auto& c : calls_) have += (method.empty() || c.method == method);
  return have;
}

bool ScriptedServer::WaitCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  MutexLock lock(&mu_);
  while (CallCountLocked(method) < n) {
    // At the deadline the count is checked once more, as a call may have been recorded while the
    // wait was ending. An `n` of 0 returns true without waiting.
    if (!cv_.WaitUntil(&mu_, deadline)) return CallCountLocked(method) >= n;
  }
  return true;
}

std::vector<ScriptedServer::Clock::time_point> ScriptedServer::StreamOpens(const std::string& method) const {
  MutexLock lock(&mu_);
  auto it = opens_.find(method);
  return it == opens_.end() ? std::vector<Clock::time_point>{} : it->second;
}

size_t ScriptedServer::OpenCountLocked(const std::string& method) const {
  auto it = opens_.find(method);
  return it == opens_.end() ? 0 : it->second.size();
}

bool ScriptedServer::WaitStreamOpens(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  MutexLock lock(&mu_);
  while (OpenCountLocked(method) < n) {
    if (!cv_.WaitUntil(&mu_, deadline)) return OpenCountLocked(method) >= n;
  }
  return true;
}

void ScriptedServer::ClearCalls() {
  MutexLock lock(&mu_);
  // Counts start from zero again, but streams still open stay in open_streams_ and can be ended.
  calls_.clear();
  opens_.clear();
}

}  // namespace tarn::peers
