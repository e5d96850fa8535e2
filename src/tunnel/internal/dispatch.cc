// Runs a tunnelled call in the in-process server: requests go in as raw bytes under the
// method's path, responses, headers, trailers and the status come back to the tunnel stream.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <exception>
#include <vector>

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

void RunCall(const std::shared_ptr<ServerStream>& s, TunnelServer& svr) {
  const std::string path = "/" + s->method();
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  auto cctx = std::make_shared<grpc::ClientContext>();
  for (const auto& [name, value] : CallMetadata(s->request_headers())) cctx->AddMetadata(name, value);
  if (const auto deadline = s->ctx().Deadline()) {
    cctx->set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Context::Clock::now()));
  }

  std::unique_ptr<RawCall> call;
  Err send_err;
  if (!s->is_client_stream() && !s->is_server_stream()) {
    // One blocking call: the request once the client has half-closed, then headers, the
    // answer and the status together, as a unary handler gives them.
    auto request = std::make_shared<std::string>();
    if (Err err = s->RecvMsg(request.get()); !err.ok()) {
      s->Finish(err, true);
      return;
    }
    const grpc::internal::RpcMethod unary(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    auto cancel = s->ctx().OnDone([cctx] { cctx->TryCancel(); });
    grpc::ByteBuffer response;
    const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        svr.channel().get(), unary, cctx.get(), ToBuffer(request), &response);
    cancel.Reset();
    s->SetHeader(FromCallMetadata(cctx->GetServerInitialMetadata()));
    if (status.ok()) send_err = s->SendMsg(ToString(response));
    s->SetTrailer(FromCallMetadata(cctx->GetServerTrailingMetadata()));
    s->Finish(send_err ? send_err : SingleRequestOutcome(status, s->ctx(), *s, *request), true);
    return;
  }
  if (!s->is_client_stream()) {
    // The request is whole only once the client has half-closed.
    auto request = std::make_shared<std::string>();
    if (Err err = s->RecvMsg(request.get()); !err.ok()) {
      s->Finish(err, true);
      return;
    }
    cctx->set_initial_metadata_corked(true);
    auto cancel = s->ctx().OnDone([cctx] { cctx->TryCancel(); });
    call.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        svr.channel().get(), method, cctx.get()));
    call->WriteLast(ToBuffer(request), grpc::WriteOptions());
    send_err = ForwardResponses(*call, *cctx, *s);
    const grpc::Status status = call->Finish();
    cancel.Reset();
    s->SetTrailer(FromCallMetadata(cctx->GetServerTrailingMetadata()));
    s->Finish(send_err ? send_err : SingleRequestOutcome(status, s->ctx(), *s, *request), true);
    return;
  }

  auto cancel = s->ctx().OnDone([cctx] { cctx->TryCancel(); });
  call.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(svr.channel().get(),
                                                                                                   method, cctx.get()));
  auto pumped = std::make_shared<WaitGroup>();
  pumped->Add(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RawCall* raw = call.get();
  svr.Spawn([s, cctx, raw, pumped, stop] {
    for (;;) {
      std::string request;
      Err err = s->RecvMsg(&request);
      if (stop->load()) break;
      if (err) {
        if (err.is_eof()) {
          raw->WritesDone();
        } else {
          cctx->TryCancel();
        }
        break;
      }
      if (!raw->Write(ToBuffer(std::move(request)))) break;
    }
    pumped->Done();
  });
  {
    // However this ends, the request task is done with the call before the call goes.
    struct StopPump {
      ServerStream& s;
      grpc::ClientContext& cctx;
      std::atomic<bool>& stop;
      WaitGroup& pumped;
      ~StopPump() {
        if (std::uncaught_exceptions() > 0) cctx.TryCancel();
        stop.store(true);
        s.StopReading();
        pumped.Wait();
      }
    } stop_pump{*s, *cctx, *stop, *pumped};
    send_err = ForwardResponses(*call, *cctx, *s);
  }
  const grpc::Status status = call->Finish();
  cancel.Reset();
  s->SetTrailer(FromCallMetadata(cctx->GetServerTrailingMetadata()));
  s->Finish(send_err ? send_err : CallOutcome(status, s->ctx()), true);
}

}  // namespace

void ServeStream(const std::shared_ptr<ServerStream>& stream, TunnelServer& svr) {
  try {
    RunCall(stream, svr);
  } catch (...) {
    stream->Finish(Err::Status(grpc::StatusCode::INTERNAL, "panic"), true);
  }
}

}  // namespace tarn::tunnel
