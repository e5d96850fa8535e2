#pragma once

// Process-wide clients of the cloud services the robot side calls. Each is made on first use
// from the endpoints of Conf, under a run-once guard, and kept with its connection for the
// life of the process; a failed set-up is remembered and never retried.
//
//   auto api = GetApiServerClient();
//   if (!api) return api.error();
//   auto [ctx, release] = GetTimeoutContext();

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cloud/operate_robot_location.grpc.pb.h"
#include "cloud/operate_task_report.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"
#include "support/context.h"
#include "support/endpoint.h"
#include "support/error.h"

namespace tarn::proxy {

// A grpc::ClientContext that carries `ctx`'s deadline and is cancelled when `ctx` ends.
class CallContext {
 public:
  explicit CallContext(const Context& ctx);
  grpc::ClientContext* get() { return &client_; }

 private:
  grpc::ClientContext client_;
  Context::Registration cancel_;
};

// The error of a failed gRPC call, as "rpc error: code = X desc = ...".
Error RpcError(const grpc::Status& status);

// The robot-location record client; three of its operations are tried up to three times in a
// row, without pause, and each failed try is logged with its count from 0.
class RetryableOpRobotLocationClient {
 public:
  using Service = manage_task_map::OperateRobotLocationServer;
  explicit RetryableOpRobotLocationClient(std::shared_ptr<Service::StubInterface> stub) : stub_(std::move(stub)) {}

  Result<manage_task_map::CreateRobotLocationResp> CreateRobotLocation(
      const Context& ctx, const manage_task_map::CreateRobotLocationReq& req);
  Result<manage_task_map::ReadRobotLocationByIdResp> ReadRobotLocationById(
      const Context& ctx, const manage_task_map::ReadRobotLocationByIdReq& req);
  Result<manage_task_map::UpdateRobotLocationResp> UpdateRobotLocation(
      const Context& ctx, const manage_task_map::UpdateRobotLocationReq& req);
  // Passed through, once.
  Result<google::protobuf::Empty> DeleteRobotLocation(const Context& ctx,
                                                      const manage_task_map::DeleteRobotLocationReq& req);
  Result<manage_task_map::ListRobotLocationResp> ListRobotLocation(const Context& ctx,
                                                                   const manage_task_map::ListRobotLocationReq& req);

 private:
  std::shared_ptr<Service::StubInterface> stub_;
};

// The trust roots are read from `ca_file` by the first call only.
Result<std::shared_ptr<robot_api_server::RobotApiServer::StubInterface>> GetApiServerClient(
    const std::string& ca_file = kCaCertificatesPath);
Result<std::shared_ptr<RetryableOpRobotLocationClient>> GetRetryableOpRobotLocationClient(
    const std::string& ca_file = kCaCertificatesPath);
Result<std::shared_ptr<manage_task_map::OperateTaskReportServer::StubInterface>> GetTaskReportServerClient(
    const std::string& ca_file = kCaCertificatesPath);

// Cloud calls are bounded by this.
inline constexpr auto kCloudCallTimeout = std::chrono::seconds(10);

// A new context, derived from no other, that ends 10 s from now; `release` ends it early.
struct TimeoutContext {
  Context ctx;
  std::function<void()> release;
};
TimeoutContext GetTimeoutContext();

}  // namespace tarn::proxy
