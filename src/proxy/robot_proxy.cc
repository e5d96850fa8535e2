/*
 * Answers CancelTask with OK, neither reading the request nor filling the response; the
 * gRPC-facing method passes the call on to the shared handler object.
 */
#include "proxy/robot_proxy.h"

namespace tarn::proxy {

grpc::Status RobotProxy::CancelTask(const ::tarnwick::CancelTaskReq&, ::tarnwick::CancelTaskResp*) {
  return grpc::Status::OK;
}

grpc::Status RobotProxyService::CancelTask(grpc::ServerContext*, const ::tarnwick::CancelTaskReq* request,
                                           ::tarnwick::CancelTaskResp* response) {
  return proxy_.CancelTask(*request, response);
}

}  // namespace tarn::proxy
