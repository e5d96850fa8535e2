#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include <memory>
#include <vector>

#include "support/error.h"

namespace tarn::tunnel {

// The process-wide gRPC server without ports that runs the handlers of tunnelled calls.
// gRPC binds a service object to one server and drives its streams only from there, so the
// tunnel dispatches each call into this server over its in-process channel, by method name,
// with raw bytes and no message size limits.
class InProcessHost {
 public:
  // Starts a server hosting these services; each must outlive the host.
  static Result<std::unique_ptr<InProcessHost>> Start(const std::vector<grpc::Service*>& services);

  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;
  // Shuts the server down; running calls are cancelled.
  ~InProcessHost();

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  bool Hosts(const grpc::Service* service) const;

 private:
  InProcessHost() = default;

  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tarn::tunnel
