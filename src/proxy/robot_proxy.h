#pragma once

// `RobotProxy`: the one handler object of the process. The TCP server and every tunnel cycle
// reach it through their own gRPC adapter (gRPC binds a service object to one server only).

#include <grpcpp/grpcpp.h>

#include "cloud/tarnwick.grpc.pb.h"
#include "cloud/tarnwick_base.h"

namespace tarn::proxy {

// Handler logic and state shared by all calls of both servers.
class RobotProxy {
 public:
  grpc::Status CancelTask(const ::tarnwick::CancelTaskReq& request, ::tarnwick::CancelTaskResp* response);
};

// Serves one RobotProxy on one gRPC server. Methods not overridden answer status 12
// "method X not implemented".
class RobotProxyService : public ::tarnwick::UnimplementedRobotProxyServer {
 public:
  explicit RobotProxyService(RobotProxy& proxy) : proxy_(proxy) {}

  grpc::Status CancelTask(grpc::ServerContext*, const ::tarnwick::CancelTaskReq* request,
                          ::tarnwick::CancelTaskResp* response) override;

 private:
  RobotProxy& proxy_;
};

}  // namespace tarn::proxy
