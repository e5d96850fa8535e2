#include "proxy/cloud_clients.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <mutex>

#include "proxy/config.h"
#include "support/log.h"
#include "tunnel/err.h"

namespace tarn::proxy {

namespace {

// One process-wide client: set up by the first Get, whatever the outcome, never again.
template <class T>
class Slot {
 public:
  template <class Setup>
  Result<std::shared_ptr<T>> Get(Setup&& setup) {
    std::call_once(once_, [&] { result_ = setup(); });
    return result_;
  }

 private:
  std::once_flag once_;
  Result<std::shared_ptr<T>> result_{Error("not set up")};
};

// TLS to `endpoint`'s Url with the trust roots of `ca_file`, dialled without waiting. Only
// the Url is taken: these services are always reached over TLS.
Result<std::shared_ptr<grpc::Channel>> DialTls(const GrpcEndpoint& endpoint, const std::string& ca_file) {
  auto creds = EndpointCredentials(true, ca_file);
  if (!creds) {
    log::Errorf("net.crt err: %v", creds.error());
    return creds.error();
  }
  auto channel = DialWithKeepalive(endpoint.Url, *creds);
  if (!channel) log::Errorf("net.Connect err: %v", channel.error());
  return channel;
}

// Calls `op` up to three times in a row; logs every failed try under `name`.
template <class Resp, class Op>
Result<Resp> Retried(const char* name, const Context& ctx, Op&& op) {
  Error err;
  for (int n = 0; n < 3; ++n) {
    CallContext call(ctx);
    Resp resp;
    const grpc::Status status = op(call.get(), &resp);
    if (status.ok()) return resp;
    err = RpcError(status);
    log::Errorf("[%s] err: %v, try count: %d", name, err, n);
  }
  return err;
}

template <class Resp, class Op>
Result<Resp> Once(const Context& ctx, Op&& op) {
  CallContext call(ctx);
  Resp resp;
  const grpc::Status status = op(call.get(), &resp);
  if (!status.ok()) return RpcError(status);
  return resp;
}

}  // namespace

CallContext::CallContext(const Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    client_.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Context::Clock::now()));
  }
  cancel_ = ctx.OnDone([this] { client_.TryCancel(); });
}

Error RpcError(const grpc::Status& status) { return Error(tunnel::Err::FromGrpc(status).Text()); }

Result<manage_task_map::CreateRobotLocationResp> RetryableOpRobotLocationClient::CreateRobotLocation(
    const Context& ctx, const manage_task_map::CreateRobotLocationReq& req) {
  return Retried<manage_task_map::CreateRobotLocationResp>(
      "CreateRobotLocation", ctx, [&](auto* call, auto* resp) { return stub_->CreateRobotLocation(call, req, resp); });
}

Result<manage_task_map::ReadRobotLocationByIdResp> RetryableOpRobotLocationClient::ReadRobotLocationById(
    const Context& ctx, const manage_task_map::ReadRobotLocationByIdReq& req) {
  return Retried<manage_task_map::ReadRobotLocationByIdResp>("ReadRobotLocationById", ctx, [&](auto* call, auto* resp) {
    return stub_->ReadRobotLocationById(call, req, resp);
  });
}

Result<manage_task_map::UpdateRobotLocationResp> RetryableOpRobotLocationClient::UpdateRobotLocation(
    const Context& ctx, const manage_task_map::UpdateRobotLocationReq& req) {
  return Retried<manage_task_map::UpdateRobotLocationResp>(
      "UpdateRobotLocation", ctx, [&](auto* call, auto* resp) { return stub_->UpdateRobotLocation(call, req, resp); });
}

Result<google::protobuf::Empty> RetryableOpRobotLocationClient::DeleteRobotLocation(
    const Context& ctx, const manage_task_map::DeleteRobotLocationReq& req) {
  return Once<google::protobuf::Empty>(
      ctx, [&](auto* call, auto* resp) { return stub_->DeleteRobotLocation(call, req, resp); });
}

Result<manage_task_map::ListRobotLocationResp> RetryableOpRobotLocationClient::ListRobotLocation(
    const Context& ctx, const manage_task_map::ListRobotLocationReq& req) {
  return Once<manage_task_map::ListRobotLocationResp>(
      ctx, [&](auto* call, auto* resp) { return stub_->ListRobotLocation(call, req, resp); });
}

Result<std::shared_ptr<robot_api_server::RobotApiServer::StubInterface>> GetApiServerClient(
    const std::string& ca_file) {
  static Slot<robot_api_server::RobotApiServer::StubInterface> slot;
  return slot.Get([&]() -> Result<std::shared_ptr<robot_api_server::RobotApiServer::StubInterface>> {
    auto channel = DialTls(Conf.Envs.ApiServer.Addr, ca_file);
    if (!channel) return channel.error();
    return std::shared_ptr<robot_api_server::RobotApiServer::StubInterface>(
        robot_api_server::RobotApiServer::NewStub(*channel));
  });
}

Result<std::shared_ptr<RetryableOpRobotLocationClient>> GetRetryableOpRobotLocationClient(const std::string& ca_file) {
  static Slot<RetryableOpRobotLocationClient> slot;
  return slot.Get([&]() -> Result<std::shared_ptr<RetryableOpRobotLocationClient>> {
    auto channel = DialTls(Conf.Envs.GormServer.Addr, ca_file);
    if (!channel) return channel.error();
    return std::make_shared<RetryableOpRobotLocationClient>(
        manage_task_map::OperateRobotLocationServer::NewStub(*channel));
  });
}

Result<std::shared_ptr<manage_task_map::OperateTaskReportServer::StubInterface>> GetTaskReportServerClient(
    const std::string& ca_file) {
  static Slot<manage_task_map::OperateTaskReportServer::StubInterface> slot;
  return slot.Get([&]() -> Result<std::shared_ptr<manage_task_map::OperateTaskReportServer::StubInterface>> {
    auto channel = DialTls(Conf.Envs.GormServer.Addr, ca_file);
    if (!channel) return channel.error();
    return std::shared_ptr<manage_task_map::OperateTaskReportServer::StubInterface>(
        manage_task_map::OperateTaskReportServer::NewStub(*channel));
  });
}

TimeoutContext GetTimeoutContext() {
  Context ctx = Context::Background().WithTimeout(kCloudCallTimeout);
  return {ctx, [ctx] { ctx.Cancel(); }};
}

}  // namespace tarn::proxy
