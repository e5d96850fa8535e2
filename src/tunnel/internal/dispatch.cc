// Runs a tunnelled call in the in-process server: requests go in as raw bytes under the
// method's path as the stream makes them whole, responses, headers, trailers and the status
// come back to the tunnel stream. No call holds a thread while its handler runs: a call is
// driven by its completions on the tunnel's completion thread, and only a response that must
// wait for the client's window or for room in the send queue waits on a task.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "support/mutex.h"
#include "tunnel/internal/tunnel_server.h"

namespace tarn::tunnel {

namespace {

// What gRPC answers for a handler that threw.
constexpr const char* kHandlerThrew = "Unexpected error in RPC handling";

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Sends a response as the buffer holds it: a large one is not copied whole first.
Err SendBuffer(ServerStream& s, const grpc::ByteBuffer& response) {
  std::vector<grpc::Slice> slices;
  if (!response.Dump(&slices).ok()) return Err::Status(grpc::StatusCode::INTERNAL, "cannot read a response");
  std::vector<std::string_view> parts;
  parts.reserve(slices.size());
  for (const auto& slice : slices) parts.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return s.SendMsg(parts);
}

Err CallOutcome(const grpc::Status& status, const Context& ctx) {
  if (status.ok()) return Err();
  const auto code = status.error_code();
  if (code == grpc::StatusCode::UNKNOWN && status.error_message() == kHandlerThrew) {
    return Err::Status(grpc::StatusCode::INTERNAL, "panic");
  }
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // The end of the call's own context, as its handler would have seen it.
    if (ctx.Done()) return Err::FromContext(ctx);
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline() && Context::Clock::now() >= *ctx.Deadline()) {
      return Err::DeadlineExceeded();
    }
  }
  return Err::FromGrpc(status);
}

// What the handler's own decoding of a request reports; the in-process server answers a
// request that does not parse with 13 and no text instead.
constexpr const char* kUnparsableRequest = "proto: cannot parse invalid wire-format data";

// Whether `request` fails to parse as the input of `method` ("package.Service/Method").
bool IsUnparsableRequest(const std::string& method, const grpc::ByteBuffer& request) {
  std::string full = method;
  std::replace(full.begin(), full.end(), '/', '.');
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
  if (m == nullptr) return false;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
  if (prototype == nullptr) return false;
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  return !msg->ParseFromString(ToString(request));
}

// The outcome of a call with one request: a request that did not parse is the handler's error.
Err SingleRequestOutcome(const grpc::Status& status, const Context& ctx, const ServerStream& s,
                         const grpc::ByteBuffer& request) {
  if (status.error_code() == grpc::StatusCode::INTERNAL && status.error_message().empty() &&
      IsUnparsableRequest(s.method(), request)) {
    return Err::Plain(kUnparsableRequest);
  }
  return CallOutcome(status, ctx);
}

std::unique_ptr<grpc::ClientContext> CallContext(const ServerStream& s) {
  auto cctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [name, value] : CallMetadata(s.request_headers())) cctx->AddMetadata(name, value);
  if (const auto deadline = s.ctx().Deadline()) {
    cctx->set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Context::Clock::now()));
  }
  return cctx;
}

// Sends what a call without client streaming answered and ends the stream.
void FinishSingle(ServerStream& s, grpc::ClientContext& cctx, const grpc::Status& status, Err send_err,
                  const grpc::ByteBuffer& request) {
  s.SetTrailer(FromCallMetadata(cctx.GetServerTrailingMetadata()));
  s.Finish(send_err ? send_err : SingleRequestOutcome(status, s.ctx(), s, request));
}

// A unary call. It starts on the thread that made its request whole without holding it up;
// the tunnel's completion thread sends its answer, or a task when the answer may have to wait
// for the client's window.
class UnaryCall final : public std::enable_shared_from_this<UnaryCall> {
 public:
  UnaryCall(std::shared_ptr<ServerStream> s, TunnelServer& svr, grpc::ByteBuffer request)
      : stream_(std::move(s)), svr_(svr), cctx_(CallContext(*stream_)), request_(std::move(request)) {}

  void Start() {
    grpc::ClientContext* cctx = cctx_.get();
    cancel_ = stream_->ctx().OnDone([cctx] { cctx->TryCancel(); });
    // The tunnel waits for the call as for a task.
    svr_.HoldTasks();
    reader_ = svr_.generic_stub().PrepareUnaryCall(cctx, "/" + stream_->method(), request_, svr_.completions());
    reader_->StartCall();
    reader_->Finish(&response_, &status_, svr_.Tag([self = shared_from_this()](bool) { self->Done(); }));
  }

 private:
  // Answers up to this size go out from the completion thread when the window lets them.
  static constexpr size_t kInlineAnswer = 65536;

  void Done() {
    cancel_.Reset();
    if (!status_.ok() || (response_.Length() <= kInlineAnswer && stream_->CanSendNow(response_.Length()))) {
      Answer();
    } else {
      svr_.Spawn([self = shared_from_this()] { self->Answer(); });
    }
    svr_.ReleaseTasks();
  }

  void Answer() {
    try {
      ServerStream& s = *stream_;
      // Headers, the answer and the status come together, as a unary handler gives them.
      s.SetHeader(FromCallMetadata(cctx_->GetServerInitialMetadata()));
      Err send_err;
      if (status_.ok()) send_err = SendBuffer(s, response_);
      FinishSingle(s, *cctx_, status_, std::move(send_err), request_);
    } catch (...) {
      stream_->Finish(Err::Status(grpc::StatusCode::INTERNAL, "panic"));
    }
  }

  std::shared_ptr<ServerStream> stream_;
  TunnelServer& svr_;
  std::unique_ptr<grpc::ClientContext> cctx_;
  const grpc::ByteBuffer request_;  // shares its slices with the call's copy
  Context::Registration cancel_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader_;
  grpc::ByteBuffer response_;
  grpc::Status status_;
};

// A call with streamed responses, driven by its completions on the tunnel's completion thread:
// no thread waits for it. Each response goes to the stream from there when the client's window
// and the send queue take it at once, else from a task that waits for them; the next response
// is read once this one is sent. Requests go in one at a time as the stream hands them over;
// the in-process server completes a write once the handler has read the message, which is when
// its window goes back to the client.
class StreamingCall final : public std::enable_shared_from_this<StreamingCall> {
 public:
  StreamingCall(std::shared_ptr<ServerStream> s, TunnelServer& svr)
      : stream_(std::move(s)), svr_(svr), cctx_(CallContext(*stream_)) {}

  // A call with one request: it goes out with the call's headers.
  void StartSingle(grpc::ByteBuffer request) {
    single_request_ = std::move(request);
    cctx_->set_initial_metadata_corked(true);
    Begin();
    // Corked: the start performs nothing and completes no tag.
    call_->StartCall(nullptr);
    Issue([this](void* tag) { call_->WriteLast(*single_request_, grpc::WriteOptions(), tag); }, [](bool) {});
    ReadHeaders();
  }

  // A call whose requests come from the stream (Write, WritesDone) once it has started.
  void StartStreaming() {
    Begin();
    Issue([this](void* tag) { call_->StartCall(tag); }, [self = shared_from_this()](bool) { self->Started(); });
    ReadHeaders();
  }

  // One request; the stream hands over the next once the handler took this one.
  void Write(grpc::ByteBuffer message) {
    MutexLock lock(&mu_);
    if (!started_) {
      pending_ = std::move(message);
      return;
    }
    WriteLocked(std::move(message));
  }
  void WritesDone() {
    MutexLock lock(&mu_);
    if (!started_) {
      pending_end_ = true;
      return;
    }
    Issue([this](void* tag) { call_->WritesDone(tag); }, [](bool) {});
  }

 private:
  void Begin() {
    grpc::ClientContext* cctx = cctx_.get();
    cancel_ = stream_->ctx().OnDone([cctx] { cctx->TryCancel(); });
    call_ = svr_.generic_stub().PrepareCall(cctx, "/" + stream_->method(), svr_.completions());
  }

  // Starts an operation with a tag that runs done; the tunnel waits for it as for a task. The
  // tag keeps the call alive: gRPC finishes the operation on the call and its context before
  // the tag runs, which may be after the call's other operations have all ended.
  void Issue(const std::function<void(void*)>& op, std::function<void(bool)> done) {
    svr_.HoldTasks();
    op(svr_.Tag([self = shared_from_this(), done = std::move(done)](bool ok) {
      done(ok);
      self->svr_.ReleaseTasks();
    }));
  }

  void Started() {
    MutexLock lock(&mu_);
    started_ = true;
    if (pending_) WriteLocked(*std::exchange(pending_, std::nullopt));
    if (pending_end_) Issue([this](void* tag) { call_->WritesDone(tag); }, [](bool) {});
  }

  void WriteLocked(const grpc::ByteBuffer& message) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Issue([this, &message](void* tag) { call_->Write(message, tag); },
          [self = shared_from_this()](bool ok) {
            if (ok) self->stream_->MessageTaken();
          });
  }

  void ReadHeaders() {
    Issue([this](void* tag) { call_->ReadInitialMetadata(tag); },
          [self = shared_from_this()](bool) { self->Headers(); });
  }

  void Headers() {
    Metadata headers = FromCallMetadata(cctx_->GetServerInitialMetadata());
    stream_->SendHeader(&headers);
    ReadNext();
  }

  void ReadNext() {
    Issue([this](void* tag) { call_->Read(&response_, tag); },
          [self = shared_from_this()](bool ok) { self->Response(ok); });
  }

  void Response(bool ok) {
    if (!ok) return Finish();
    if (stream_->CanSendNow(response_.Length()) && svr_.HasRoom()) return Forward();
    svr_.Spawn([self = shared_from_this()] { self->Forward(); });
  }

  // The next read into response_ starts only once this one is sent.
  void Forward() {
    if (Err err = SendBuffer(*stream_, response_); !err.ok()) {
      send_err_ = std::move(err);
      cctx_->TryCancel();
      return Finish();
    }
    ReadNext();
  }

  void Finish() {
    Issue([this](void* tag) { call_->Finish(&status_, tag); }, [self = shared_from_this()](bool) { self->Done(); });
  }

  void Done() {
    cancel_.Reset();
    if (single_request_) return FinishSingle(*stream_, *cctx_, status_, send_err_, *single_request_);
    stream_->SetTrailer(FromCallMetadata(cctx_->GetServerTrailingMetadata()));
    stream_->Finish(send_err_ ? send_err_ : CallOutcome(status_, stream_->ctx()));
  }

  const std::shared_ptr<ServerStream> stream_;
  TunnelServer& svr_;
  const std::unique_ptr<grpc::ClientContext> cctx_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  Context::Registration cancel_;
  std::optional<grpc::ByteBuffer> single_request_;  // of a call with one request
  // The response side: one step at a time, each started by the one before.
  grpc::ByteBuffer response_;
  grpc::Status status_;
  Err send_err_;

  Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::ByteBuffer> pending_ ABSL_GUARDED_BY(mu_);  // a request before the start
  bool pending_end_ ABSL_GUARDED_BY(mu_) = false;
};

// The request of a call without client streaming starts the call.
class SingleInput final : public RequestSink {
 public:
  SingleInput(std::weak_ptr<ServerStream> stream, TunnelServer& svr) : stream_(std::move(stream)), svr_(svr) {}

  void OnRequest(grpc::ByteBuffer message) override {
    auto s = stream_.lock();
    if (!s) return;
    if (!s->is_server_stream()) return std::make_shared<UnaryCall>(s, svr_, std::move(message))->Start();
    std::make_shared<StreamingCall>(s, svr_)->StartSingle(std::move(message));
  }
  // Without its request the call fails, as its handler's decoder would.
  void OnRequestsEnd(const Err& err, bool) override {
    if (auto s = stream_.lock()) s->Finish(err);
  }

 private:
  const std::weak_ptr<ServerStream> stream_;
  TunnelServer& svr_;
};

// The requests of a client-streaming call, as the stream hands them over.
class StreamInput final : public RequestSink {
 public:
  StreamInput(std::weak_ptr<ServerStream> stream, std::weak_ptr<StreamingCall> call)
      : stream_(std::move(stream)), call_(std::move(call)) {}

  void OnRequest(grpc::ByteBuffer message) override {
    if (auto call = call_.lock()) call->Write(std::move(message));
  }
  void OnRequestsEnd(const Err& err, bool protocol_error) override {
    if (protocol_error) {
      if (auto s = stream_.lock()) s->Finish(err);  // ends the call through its context
    } else if (err.is_eof()) {
      if (auto call = call_.lock()) call->WritesDone();
    }
  }

 private:
  const std::weak_ptr<ServerStream> stream_;
  const std::weak_ptr<StreamingCall> call_;
};

}  // namespace

void StartCall(const std::shared_ptr<ServerStream>& stream, TunnelServer& svr) {
  if (!stream->is_client_stream()) {
    stream->Attach(std::make_shared<SingleInput>(stream, svr));
    return;
  }
  auto call = std::make_shared<StreamingCall>(stream, svr);
  stream->Attach(std::make_shared<StreamInput>(stream, call));
  call->StartStreaming();
}

}  // namespace tarn::tunnel
