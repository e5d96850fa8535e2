/*
 * Carries out request scripts in synchronous gRPC handlers. A handler first sets the script's
 * metadata, then fills and sends replies, and finally blocks or ends with the scripted status.
 * Cancellations are noted under mu_ and signalled through cv_, which is where the waiting test
 * threads sleep. A blocking script holds its handler's thread until the call is cancelled.
 */
#include "test_service.h"

#include <stdexcept>
#include <thread>

namespace tarn::peers {

namespace {

using tunneltest::Reply;
using tunneltest::Script;

// Sync handlers cannot block on cancellation, so they look at it often.
void WaitUntilCancelled(grpc::ServerContext* ctx) {
  while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Must run before the first write or SendInitialMetadata, since initial metadata cannot be added
// once it has been sent.
void ApplyHeaders(grpc::ServerContext* ctx, const Script& s) {
  for (const auto& [k, v] : s.headers()) ctx->AddInitialMetadata(k, v);
  // gRPC lets only keys ending in "-bin" carry arbitrary bytes.
  if (!s.binary_header().empty()) ctx->AddInitialMetadata("x-raw-bin", s.binary_header());
  for (const auto& [k, v] : s.trailers()) ctx->AddTrailingMetadata(k, v);
}

void FillReply(grpc::ServerContext* ctx, const Script& s, int index, Reply* r) {
  r->set_index(index);
  if (s.response_size() > 0) {
    // The fill letter follows the index, so neighbouring replies differ: index 0 gives 'a', 25 'z'
    // and 26 'a' again.
    r->set_payload(std::string(static_cast<size_t>(s.response_size()), static_cast<char>('a' + index % 26)));
  } else {
    r->set_payload(s.payload());
  }
  if (s.report_metadata()) {
    auto* md = r->mutable_metadata();
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      // Client metadata may repeat a key, while the reply's map holds one value per key: "1" and
      // "2" under the same key become "1,2".
      std::string& slot = (*md)[key];
      if (!slot.empty()) slot += ",";
      slot.append(v.data(), v.size());
    }
  }
  // A call without a deadline reports one at the far end of the clock's range, so more than a year
  // left counts as none.
  const auto left = ctx->deadline() - std::chrono::system_clock::now();
  if (left < std::chrono::hours(24 * 365)) {
    r->set_has_deadline(true);
    r->set_deadline_ms(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  }
}

// The status a script ends with (after its block), throwing if it says so.
grpc::Status Outcome(const Script& s) {
  // Throwing wins over a fail_code in the same script. Code 0 is OK and so means no failure.
  if (s.throw_exception()) throw std::runtime_error("handler threw");
  if (s.fail_code() != 0) return grpc::Status(static_cast<grpc::StatusCode>(s.fail_code()), s.fail_message());
  return grpc::Status::OK;
}

}  // namespace

grpc::Status TestService::Unary(grpc::ServerContext* ctx, const Script* req, Reply* resp) {
  ApplyHeaders(ctx, *req);
  FillReply(ctx, *req, 0, resp);
  resp->set_requests(1);
  resp->set_request_bytes(static_cast<int64_t>(req->payload().size()));
  // The reply is filled before blocking, so the deadline it reports is the time left when the call
  // began.
  if (req->block()) Block(ctx, *req);
  return Outcome(*req);
}

grpc::Status TestService::ServerStream(grpc::ServerContext* ctx, const Script* req, grpc::ServerWriter<Reply>* writer) {
  ApplyHeaders(ctx, *req);
  if (req->send_headers_first()) writer->SendInitialMetadata();
  if (req->send_until_cancelled()) {
    // Writes on after the first failure, as a careless handler would.
    int failures = 0;
    for (int i = 0; failures < 20; ++i) {
      Reply r;
      FillReply(ctx, *req, i, &r);
      if (!writer->Write(r)) ++failures;
    }
    {
      MutexLock lock(&mu_);
      // Counts the handler once, not its failed writes. It is raised before NoteCancelled, so a
      // test woken by WaitCancelled already sees it.
      ++writes_after_failure_;
    }
    NoteCancelled();
    return grpc::Status::OK;
  }
  // A count of zero or less, including an unset one, still sends one reply.
  const int count = req->response_count() > 0 ? req->response_count() : 1;
  for (int i = 0; i < count; ++i) {
    Reply r;
    FillReply(ctx, *req, i, &r);
    if (!writer->Write(r)) break;
  }
  if (req->block()) Block(ctx, *req);
  return Outcome(*req);
}

grpc::Status TestService::ClientStream(grpc::ServerContext* ctx, grpc::ServerReader<Script>* reader, Reply* resp) {
  Script first;
  Script s;
  int n = 0;
  int64_t bytes = 0;
  while (reader->Read(&s)) {
    if (n == 0) {
      first = s;
      ApplyHeaders(ctx, first);
      if (first.send_headers_first()) reader->SendInitialMetadata();
      // Leaves before n is raised: a first script that fails, throws or blocks reports zero
      // requests, and later messages stay unread.
      if (first.fail_code() != 0 || first.throw_exception() || first.block()) break;
    }
    ++n;
    bytes += static_cast<int64_t>(s.payload().size());
  }
  // If the client sent no message, first is still a default Script, which gives an empty payload
  // and status OK.
  FillReply(ctx, first, 0, resp);
  resp->set_requests(n);
  resp->set_request_bytes(bytes);
  if (first.block()) Block(ctx, first);
  grpc::Status st = Outcome(first);
  // Block has already noted the cancellation of a blocking call; noting it here too would count
  // the call twice.
  if (!first.block() && ctx->IsCancelled()) NoteCancelled();
  return st;
}

grpc::Status TestService::Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<Reply, Script>* stream) {
  Script s;
  int n = 0;
  while (stream->Read(&s)) {
    if (n == 0) {
      ApplyHeaders(ctx, s);
      if (s.send_headers_first()) stream->SendInitialMetadata();
    }
    // Each message is a script of its own, and one that fails, throws or blocks ends the stream
    // without a reply to it. Only metadata is taken from the first message alone.
    if (s.fail_code() != 0 || s.throw_exception() || s.block()) {
      if (s.block()) Block(ctx, s);
      return Outcome(s);
    }
    Reply r;
    FillReply(ctx, s, n, &r);
    r.set_requests(n + 1);
    ++n;
    if (!stream->Write(r)) break;
  }
  // Read returns false both when the client finishes writing and when the call is cancelled;
  // IsCancelled tells the two apart.
  if (ctx->IsCancelled()) NoteCancelled();
  return grpc::Status::OK;
}

void TestService::Block(grpc::ServerContext* ctx, const Script& s) {
  // A call already cancelled on arrival is not entered here, so BlockedWhileRunning stays false
  // for it, though its payload still joins cancelled_payloads_ below.
  if (!ctx->IsCancelled()) {
    MutexLock lock(&mu_);
    blocked_running_.insert(s.payload());
  }
  WaitUntilCancelled(ctx);
  {
    // The payload goes in before NoteCancelled signals, so a woken waiter finds it. The scope
    // releases mu_ first, because NoteCancelled locks it again.
    MutexLock lock(&mu_);
    cancelled_payloads_.insert(s.payload());
  }
  NoteCancelled();
}

void TestService::NoteCancelled() {
  {
    MutexLock lock(&mu_);
    ++cancelled_;
  }
  // Waiters on a count and on a payload share cv_, so all are woken and each checks its own
  // condition.
  cv_.SignalAll();
}

bool TestService::WaitCancelled(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (cancelled_ < n) {
    // The deadline is fixed up front, so wake-ups for other calls do not extend it. The count is
    // read once more when the wait gives up, in case it was reached just then.
    if (!cv_.WaitUntil(&mu_, deadline)) return cancelled_ >= n;
  }
  return true;
}

bool TestService::BlockedWhileRunning(const std::string& payload) const {
  MutexLock lock(&mu_);
  return blocked_running_.contains(payload);
}

bool TestService::WaitCancelled(const std::string& payload, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  // Payloads stay in the set, so a cancellation from before this call counts at once; calls that
  // share a payload cannot be told apart.
  while (!cancelled_payloads_.contains(payload)) {
    if (!cv_.WaitUntil(&mu_, deadline)) return cancelled_payloads_.contains(payload);
  }
  return true;
}

int TestService::cancelled() const {
  MutexLock lock(&mu_);
  return cancelled_;
}

int TestService::writes_after_failure() const {
  MutexLock lock(&mu_);
  return writes_after_failure_;
}

}  // namespace tarn::peers
