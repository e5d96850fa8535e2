// Runs a tunnelled call in the in-process server: requests go in as raw bytes under the
// method's path as the stream makes them whole, responses, headers, trailers and the status
// come back to the tunnel stream. A unary call holds no thread while its handler runs; the
// task of any other call starts once it has a request to run with.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "support/sync.h"
#include "tunnel/internal/tunnel_server.h"

namespace tarn::tunnel {

namespace {

using RawCall = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// What gRPC answers for a handler that threw.
constexpr const char* kHandlerThrew = "Unexpected error in RPC handling";

grpc::ByteBuffer ToBuffer(std::string&& bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

// A buffer over bytes that the caller keeps reading after gRPC is done with them.
grpc::ByteBuffer ToBuffer(const std::shared_ptr<const std::string>& bytes) {
  auto* ref = new std::shared_ptr<const std::string>(bytes);
  grpc::Slice slice(
      const_cast<char*>(bytes->data()), bytes->size(),
      [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, ref);
  return grpc::ByteBuffer(&slice, 1);
}

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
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
bool IsUnparsableRequest(const std::string& method, const std::string& request) {
  std::string full = method;
  std::replace(full.begin(), full.end(), '/', '.');
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
  if (m == nullptr) return false;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
  if (prototype == nullptr) return false;
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  return !msg->ParseFromString(request);
}

// The outcome of a call with one request: a request that did not parse is the handler's error.
Err SingleRequestOutcome(const grpc::Status& status, const Context& ctx, const ServerStream& s,
                         const std::string& request) {
  if (status.error_code() == grpc::StatusCode::INTERNAL && status.error_message().empty() &&
      IsUnparsableRequest(s.method(), request)) {
    return Err::Plain(kUnparsableRequest);
  }
  return CallOutcome(status, ctx);
}

// Passes the call's responses to the stream; returns a send failure, if any.
Err ForwardResponses(RawCall& call, grpc::ClientContext& cctx, ServerStream& s) {
  call.WaitForInitialMetadata();
  Metadata headers = FromCallMetadata(cctx.GetServerInitialMetadata());
  s.SendHeader(&headers);
  grpc::ByteBuffer buffer;
  while (call.Read(&buffer)) {
    if (Err err = s.SendMsg(ToString(buffer)); !err.ok()) {
      cctx.TryCancel();
      return err;
    }
  }
  return Err();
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
                  const std::string& request) {
  s.SetTrailer(FromCallMetadata(cctx.GetServerTrailingMetadata()));
  s.Finish(send_err ? send_err : SingleRequestOutcome(status, s.ctx(), s, request));
}

// A unary call. It starts on the thread that made its request whole without holding it up;
// the tunnel's completion thread sends its answer, or a task when the answer may have to wait
// for the client's window.
class UnaryCall final : public std::enable_shared_from_this<UnaryCall> {
 public:
  UnaryCall(std::shared_ptr<ServerStream> s, TunnelServer& svr, std::string request_bytes)
      : stream_(std::move(s)),
        svr_(svr),
        cctx_(CallContext(*stream_)),
        request_bytes_(std::make_shared<const std::string>(std::move(request_bytes))) {}

  void Start() {
    grpc::ClientContext* cctx = cctx_.get();
    cancel_ = stream_->ctx().OnDone([cctx] { cctx->TryCancel(); });
    // The tunnel waits for the call as for a task.
    svr_.HoldTasks();
    reader_ = svr_.generic_stub().PrepareUnaryCall(cctx, "/" + stream_->method(), ToBuffer(request_bytes_),
                                                   svr_.completions());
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
      if (status_.ok()) send_err = s.SendMsg(ToString(response_));
      FinishSingle(s, *cctx_, status_, std::move(send_err), *request_bytes_);
    } catch (...) {
      stream_->Finish(Err::Status(grpc::StatusCode::INTERNAL, "panic"));
    }
  }

  std::shared_ptr<ServerStream> stream_;
  TunnelServer& svr_;
  std::unique_ptr<grpc::ClientContext> cctx_;
  std::shared_ptr<const std::string> request_bytes_;
  Context::Registration cancel_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader_;
  grpc::ByteBuffer response_;
  grpc::Status status_;
};

// A server-streaming call, on a task of its own once its one request is whole.
void RunServerStreaming(const std::shared_ptr<ServerStream>& s, TunnelServer& svr, std::string request_bytes) {
  const std::string path = "/" + s->method();
  std::shared_ptr<grpc::ClientContext> cctx = CallContext(*s);
  auto cancel = s->ctx().OnDone([cctx] { cctx->TryCancel(); });
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  cctx->set_initial_metadata_corked(true);
  std::unique_ptr<RawCall> call(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      svr.channel().get(), method, cctx.get()));
  const auto request = std::make_shared<const std::string>(std::move(request_bytes));
  call->WriteLast(ToBuffer(request), grpc::WriteOptions());
  Err send_err = ForwardResponses(*call, *cctx, *s);
  const grpc::Status status = call->Finish();
  cancel.Reset();
  FinishSingle(*s, *cctx, status, std::move(send_err), *request);
}

// The request of a call without client streaming starts the call.
class SingleInput final : public RequestSink {
 public:
  SingleInput(std::weak_ptr<ServerStream> stream, TunnelServer& svr) : stream_(std::move(stream)), svr_(svr) {}

  void OnRequest(std::string message) override {
    auto s = stream_.lock();
    if (!s) return;
    if (!s->is_server_stream()) return std::make_shared<UnaryCall>(s, svr_, std::move(message))->Start();
    svr_.Spawn([s, &svr = svr_, message = std::move(message)]() mutable {
      try {
        RunServerStreaming(s, svr, std::move(message));
      } catch (...) {
        s->Finish(Err::Status(grpc::StatusCode::INTERNAL, "panic"));
      }
    });
  }
  // Without its request the call fails, as its handler's decoder would.
  void OnRequestsEnd(const Err& err, bool) override {
    if (auto s = stream_.lock()) s->Finish(err);
  }

 private:
  const std::weak_ptr<ServerStream> stream_;
  TunnelServer& svr_;
};

// The requests of a client-streaming call, one at a time, for the task that writes them into
// the call.
class StreamInput final : public RequestSink {
 public:
  struct Item {
    std::optional<std::string> message;  // else the end, with err
    Err err;
    bool protocol_error = false;
  };

  void OnRequest(std::string message) override {
    items_.Push(Context::Background(), {std::move(message), Err(), false});
  }
  void OnRequestsEnd(const Err& err, bool protocol_error) override {
    items_.Push(Context::Background(), {std::nullopt, err, protocol_error});
  }

  // The next item; none once stopped and drained.
  std::optional<Item> Next() { return items_.Pop(Context::Background()); }
  void Stop() { items_.Close(); }

 private:
  // The stream hands over one message at a time and then its end.
  BoundedQueue<Item> items_{2};
};

// A client-streaming call: requests go in from a task of their own, each as the stream hands it
// over; the in-process server completes a write once the handler has read the message, which
// is when its window goes back to the client.
void RunStreaming(const std::shared_ptr<ServerStream>& s, TunnelServer& svr,
                  const std::shared_ptr<StreamInput>& input) {
  const std::string path = "/" + s->method();
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  std::shared_ptr<grpc::ClientContext> cctx = CallContext(*s);
  auto cancel = s->ctx().OnDone([cctx] { cctx->TryCancel(); });
  std::unique_ptr<RawCall> call(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      svr.channel().get(), method, cctx.get()));
  auto written = std::make_shared<WaitGroup>();
  written->Add(1);
  RawCall* raw = call.get();
  svr.Spawn([s, cctx, raw, input, written] {
    while (auto item = input->Next()) {
      if (item->message) {
        if (!raw->Write(ToBuffer(std::move(*item->message)))) break;
        s->MessageTaken();
        continue;
      }
      if (item->protocol_error) {
        s->Finish(item->err);  // ends the call through its context
      } else if (item->err.is_eof()) {
        raw->WritesDone();
      }
      break;
    }
    written->Done();
  });
  Err send_err;
  {
    // However this ends, the request task is done with the call before the call goes.
    absl::Cleanup stop_input = [&cctx, &input, &written] {
      if (std::uncaught_exceptions() > 0) cctx->TryCancel();
      input->Stop();
      written->Wait();
    };
    send_err = ForwardResponses(*call, *cctx, *s);
  }
  const grpc::Status status = call->Finish();
  cancel.Reset();
  s->SetTrailer(FromCallMetadata(cctx->GetServerTrailingMetadata()));
  s->Finish(send_err ? send_err : CallOutcome(status, s->ctx()));
}

}  // namespace

void StartCall(const std::shared_ptr<ServerStream>& stream, TunnelServer& svr) {
  if (!stream->is_client_stream()) {
    stream->Attach(std::make_shared<SingleInput>(stream, svr));
    return;
  }
  auto input = std::make_shared<StreamInput>();
  stream->Attach(input);
  svr.Spawn([stream, &svr, input] {
    try {
      RunStreaming(stream, svr, input);
    } catch (...) {
      stream->Finish(Err::Status(grpc::StatusCode::INTERNAL, "panic"));
    }
  });
}

}  // namespace tarn::tunnel
