/*
 * Runs one reverse tunnel per Serve call and coordinates these calls with shutdown. Serve opens a
 * stream, enters it in instances_, runs a TunnelServer on it, then finishes the stream and takes
 * it out again. Serve and IsClosing read state_; Stop and GracefulStop raise it and then wait on
 * serving_ for the calls still running.
 */
#include "tunnel/reverse_tunnel_server.h"

#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <utility>

#include "support/log.h"
#include "tunnel/internal/tasks.h"
#include "tunnel/internal/tunnel_server.h"

namespace tarn::tunnel {

namespace {

constexpr const char* kNegotiateHeader = "grpctunnel-negotiate";

bool ClientAcceptsSettings(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  // lower_bound may land on a greater key, hence the key test. Of repeated headers the first
  // decides: "on", "off" accepts, "off", "on" does not.
  auto it = md.lower_bound(kNegotiateHeader);
  return it != md.end() && it->first == kNegotiateHeader && it->second == "on";
}

}  // namespace

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel, const InProcessHost& host,
                                         TunnelOptions opts)
    : pool_(std::make_unique<TaskPool>()), channel_(std::move(channel)), host_(host), opts_(opts) {}

ReverseTunnelServer::~ReverseTunnelServer() { serving_.Wait(); }

Error ReverseTunnelServer::TryRegisterService(ServiceDesc desc, grpc::Service* impl) {
  // A null impl passes here and is refused by Register.
  if (impl != nullptr && !host_.Hosts(impl)) {
    return Error("implementation of " + desc.service_name + " is not run by the in-process server");
  }
  return registry_.Register(std::move(desc), impl);
}

void ReverseTunnelServer::RegisterService(ServiceDesc desc, grpc::Service* impl) {
  if (Error err = TryRegisterService(std::move(desc), impl); !err.ok())
    log::Fatalf("RegisterService: %s", err.message());
}

bool ReverseTunnelServer::IsClosing() {
  MutexLock lock(&mu_);
  return state_ > kServing;
}

ReverseTunnelServer::ServeResult ReverseTunnelServer::Serve(grpc::ClientContext* ctx) {
  ctx->AddMetadata(kNegotiateHeader, "on");
  auto stream = std::make_shared<TunnelStream>();
  stream->Open(grpc::GenericStub(channel_).PrepareCall(ctx, "/grpctunnel.v1.TunnelService/OpenReverseTunnel",
                                                       stream->completions()));
  const auto& headers = ctx->GetServerInitialMetadata();
  const bool accepts_settings = ClientAcceptsSettings(headers);
  bool registered = false;
  {
    MutexLock lock(&mu_);
    // Check and Add share one lock, so a later Stop finds this stream in instances_ and waits for
    // it, while an earlier one makes the check fail.
    registered = state_ == kServing;
    if (registered) {
      serving_.Add(1);
      instances_.push_back(stream);
    }
  }
  if (!registered) {
    ctx->TryCancel();
    stream->Finish();
    return {false, Err::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }

  TunnelServer tunnel({.stream = stream.get(),
                       .services = &registry_,
                       .channel = host_.channel(),
                       .client_accepts_settings = accepts_settings,
                       .disable_flow_control = opts_.disable_flow_control,
                       .max_streams = opts_.max_concurrent_streams,
                       .is_closing = [this] { return IsClosing(); },
                       .pool = pool_.get()});
  bool by_protocol = false;
  Err err = tunnel.Serve(&by_protocol);
  // A tunnel that a frame ended is still open on the cloud's side.
  if (by_protocol) ctx->TryCancel();
  tunnel.WaitTasks();
  const grpc::Status status = stream->Finish();
  // After a protocol end the status may just reflect the TryCancel above, so the error from
  // tunnel.Serve is kept.
  if (!by_protocol) err = Err::FromGrpc(status);
  // A stream that failed before the cloud said anything was never opened.
  const bool started = !(err && !by_protocol && !tunnel.frames_received() && headers.empty());

  {
    MutexLock lock(&mu_);
    // A cancellation after Stop counts as a clean end; after GracefulStop it is still reported.
    if (err.kind() == Err::Kind::kCanceled && state_ == kStopped) err = Err();
    instances_.erase(std::remove(instances_.begin(), instances_.end(), stream), instances_.end());
  }
  // Last use of the members: once the count drops, a waiting destructor may go on to destroy them.
  serving_.Done();
  return {started, err};
}

void ReverseTunnelServer::Stop() {
  {
    MutexLock lock(&mu_);
    // A repeated Stop skips the closing but still waits.
    if (state_ != kStopped) {
      state_ = kStopped;
      for (const auto& s : instances_) s->CloseSend();
    }
  }
  serving_.Wait();
}

void ReverseTunnelServer::GracefulStop() {
  {
    MutexLock lock(&mu_);
    // Leaves kStopped alone, so the state never falls back.
    if (state_ == kServing) state_ = kGracefulStop;
  }
  serving_.Wait();
}

}  // namespace tarn::tunnel
