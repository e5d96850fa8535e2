#include "tunnel/in_process_host.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>

namespace tarn::tunnel {

Result<std::unique_ptr<InProcessHost>> InProcessHost::Start(const std::vector<grpc::Service*>& services) {
  std::unique_ptr<InProcessHost> host(new InProcessHost());
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // One queue with two threads always waiting on it, so that the thread taking a call finds
  // another already waiting for the next: against the default, this cuts a tunnelled unary
  // call's time by about a fifth.
  using Option = grpc::ServerBuilder::SyncServerOption;
  builder.SetSyncServerOption(Option::NUM_CQS, 1);
  builder.SetSyncServerOption(Option::MIN_POLLERS, 2);
  builder.SetSyncServerOption(Option::MAX_POLLERS, 4);
  for (grpc::Service* s : services) {
    if (s == nullptr) return Error("in-process server: no service");
    builder.RegisterService(s);
  }
  host->services_ = services;
  host->server_ = builder.BuildAndStart();
  if (!host->server_) return Error("in-process server: cannot start");
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  host->channel_ = host->server_->InProcessChannel(args);
  return host;
}

InProcessHost::~InProcessHost() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

bool InProcessHost::Hosts(const grpc::Service* service) const {
  return std::find(services_.begin(), services_.end(), service) != services_.end();
}

}  // namespace tarn::tunnel
