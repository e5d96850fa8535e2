/*
 * Makes the gRPC calls to the cloud services and builds the clients they go through. CloudClients
 * hands each cached member a function that dials a server and wraps the channel in a stub; the
 * getters return what the member's Get yields. SyncCloudClients and ClientCommandCloud ask for
 * such a client first, return or give up if it could not be had, then fill a request and send it.
 * A call runs through Once or Retried, which bind the caller's Context to a fresh gRPC call
 * context and turn a bad status into an Error.
 */
#include "proxy/cloud_clients.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "support/grpc_status.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::proxy {

namespace {

// TLS to `url` with the trust roots of `ca_file`, dialled without waiting.
Result<std::shared_ptr<grpc::Channel>> DialTls(const std::string& url, const std::string& ca_file) {
  // Both ways to fail are logged here, so the getters built on this function add no log line of
  // their own. The getters built on DialPlain log the error themselves, because that function only
  // returns it.
  auto creds = EndpointCredentials(true, ca_file);
  if (!creds.ok()) {
    log::Errorf("net.crt err: %v", creds.error());
    return creds.error();
  }
  auto channel = DialWithKeepalive(url, *creds);
  if (!channel.ok()) log::Errorf("net.Connect err: %v", channel.error());
  return channel;
}

// Plaintext to `addr`, dialled without waiting; `what` names the address in the error.
Result<std::shared_ptr<grpc::Channel>> DialPlain(const std::string& addr, const char* what) {
  if (addr.empty()) return Error(std::string(what) + " address not configured");
  auto creds = EndpointCredentials(false);
  if (!creds.ok()) return creds.error();
  return DialWithKeepalive(addr, *creds);
}

// Passes a dial error through untouched, so a getter can nest the dial in the call. On success the
// new stub becomes a shared pointer to its interface type and keeps the channel alive by itself;
// the caller need not hold the channel.
template <class Stub, class Service>
Result<std::shared_ptr<Stub>> StubOn(const Result<std::shared_ptr<grpc::Channel>>& channel) {
  if (!channel.ok()) return channel.error();
  return std::shared_ptr<Stub>(Service::NewStub(*channel));
}

// Calls `op` up to three times in a row; logs every failed try under `name`.
template <class Resp, class Op>
Result<Resp> Retried(const char* name, const Context& ctx, Op&& op) {
  // Holds the error of the latest try, so after three failures the caller gets the last one and
  // the earlier ones are found only in the log.
  Error err;
  for (int n = 0; n < 3; ++n) {
    // A gRPC client context serves a single call, so each try needs its own, and with it an empty
    // response. The deadline is taken from the same ctx each time: the tries share what time is
    // left rather than getting a full allowance each.
    CallContext call(ctx);
    Resp resp;
    const grpc::Status status = op(call.get(), &resp);
    if (status.ok()) return resp;
    err = ErrorFromStatus(status);
    // Any status other than OK leads to the next try at once, without a pause and whatever its
    // code. The count is zero-based: three failures log 0, 1 and 2.
    log::Errorf("[%s] err: %v, try count: %d", name, err, n);
  }
  return err;
}

// A single try under the caller's deadline and cancellation. A failure is returned but not logged
// here, so a caller that drops the error has to log it itself.
template <class Resp, class Op>
Result<Resp> Once(const Context& ctx, Op&& op) {
  CallContext call(ctx);
  Resp resp;
  const grpc::Status status = op(call.get(), &resp);
  if (!status.ok()) return ErrorFromStatus(status);
  return resp;
}

}  // namespace

// Carries a Context's deadline and cancellation over to one gRPC call. The callback registered
// below holds `this`, so the object must stay at its address while that registration stands.
CallContext::CallContext(const Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    // gRPC wants a system clock time, while the deadline is on the Context's clock, so the time
    // left is carried over: with 5 s to go the call gets now + 5 s. A deadline already passed
    // lands in the past, and the call fails with DEADLINE_EXCEEDED. Without a deadline none is
    // set, and gRPC then waits without a limit.
    client_.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Context::Clock::now()));
  }
  // A passed deadline is gRPC's own to report (DEADLINE_EXCEEDED, as set above); cancelling
  // the call at that moment would make it CANCELLED. Only a cancellation is passed on.
  cancel_ = ctx.OnDone([this, ctx] {
    // The two cases are told apart by the text of the error, so this depends on ctx.Err() giving
    // the very message of ContextDeadlineExceeded().
    if (ctx.Err().message() != ContextDeadlineExceeded().message()) client_.TryCancel();
  });
}

Result<manage_task_map::CreateRobotLocationResp> RetryableOpRobotLocationClient::CreateRobotLocation(
    const Context& ctx, const manage_task_map::CreateRobotLocationReq& req) {
  // The lambda refers to req instead of copying it, which holds because Retried runs it to the end
  // before returning. The same request is sent on each try.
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
  // Deleting is tried once, as is listing below, and a failure reaches the caller unlogged;
  // creating, reading and updating a location go through Retried instead.
  return Once<google::protobuf::Empty>(
      ctx, [&](auto* call, auto* resp) { return stub_->DeleteRobotLocation(call, req, resp); });
}

Result<manage_task_map::ListRobotLocationResp> RetryableOpRobotLocationClient::ListRobotLocation(
    const Context& ctx, const manage_task_map::ListRobotLocationReq& req) {
  return Once<manage_task_map::ListRobotLocationResp>(
      ctx, [&](auto* call, auto* resp) { return stub_->ListRobotLocation(call, req, resp); });
}

// Only settings are stored here; the dialling functions are handed over later, by the getters. The
// location, task report, compartment and zone group clients all take their address from
// gorm_server_, and each cached member gets the same retry_after.
CloudClients::CloudClients(const Config& conf, std::string ca_file, std::chrono::steady_clock::duration retry_after)
    : api_server_(conf.Envs.ApiServer.Addr),
      gorm_server_(conf.Envs.GormServer.Addr),
      task_manage_addr_(conf.Run.Server.TaskManageAddr),
      map_transmission_addr_(conf.Run.Server.MapTransmissionAddr),
      ca_file_(std::move(ca_file)),
      api_(retry_after),
      location_(retry_after),
      task_report_(retry_after),
      task_manage_(retry_after),
      map_transmission_(retry_after),
      compartment_(retry_after),
      zone_group_(retry_after) {}

CloudClients::Client<robot_api_server::RobotApiServer::StubInterface> CloudClients::GetApiServerClient() {
  // DialTls does not wait for the connection, so no caller's context is needed: the background one
  // is passed and the dialling function ignores it. An unreachable server therefore shows up in
  // the first call, not here.
  return api_.Get(Context::Background(), [&](const Context&) {
    return StubOn<robot_api_server::RobotApiServer::StubInterface, robot_api_server::RobotApiServer>(
        DialTls(api_server_.Url, ca_file_));
  });
}

CloudClients::Client<RetryableOpRobotLocationClient> CloudClients::GetRetryableOpRobotLocationClient() {
  return location_.Get(Context::Background(), [&](const Context&) -> Client<RetryableOpRobotLocationClient> {
    auto stub =
        StubOn<manage_task_map::OperateRobotLocationServer::StubInterface, manage_task_map::OperateRobotLocationServer>(
            DialTls(gorm_server_.Url, ca_file_));
    if (!stub.ok()) return stub.error();
    // The wrapper shares ownership of the stub, and callers get the retrying methods rather than
    // the bare stub.
    return std::make_shared<RetryableOpRobotLocationClient>(*stub);
  });
}

CloudClients::Client<manage_task_map::OperateTaskReportServer::StubInterface>
CloudClients::GetTaskReportServerClient() {
  return task_report_.Get(Context::Background(), [&](const Context&) {
    return StubOn<manage_task_map::OperateTaskReportServer::StubInterface, manage_task_map::OperateTaskReportServer>(
        DialTls(gorm_server_.Url, ca_file_));
  });
}

CloudClients::Client<task_manage::TaskManage::StubInterface> CloudClients::GetTaskManageClient() {
  return task_manage_.Get(Context::Background(), [&](const Context&) {
    auto stub = StubOn<task_manage::TaskManage::StubInterface, task_manage::TaskManage>(
        DialPlain(task_manage_addr_, "task management"));
    // Also reached when the address is empty, since DialPlain reports that as an error before
    // making any channel.
    if (!stub.ok()) log::Errorf("net.Connect err: %v", stub.error());
    return stub;
  });
}

CloudClients::Client<map_transmission::MapTransmission::StubInterface> CloudClients::GetMapTransmissionClient() {
  return map_transmission_.Get(Context::Background(), [&](const Context&) {
    auto stub = StubOn<map_transmission::MapTransmission::StubInterface, map_transmission::MapTransmission>(
        DialPlain(map_transmission_addr_, "map transmission"));
    if (!stub.ok()) log::Errorf("net.Connect map transmission err: %v", stub.error());
    return stub;
  });
}

CloudClients::Client<manage_task_map::OperateCompartmentServer::StubInterface> CloudClients::GetCompartmentServerClient(
    const Context& ctx) {
  // Unlike the getters above, this one takes the caller's ctx, because
  // GetGrpcConnectionWithKeepalive accepts a context. The dial uses the dial_ctx that Get passes
  // in, not ctx directly.
  return compartment_.Get(ctx, [&](const Context& dial_ctx) {
    auto stub =
        StubOn<manage_task_map::OperateCompartmentServer::StubInterface, manage_task_map::OperateCompartmentServer>(
            gorm_server_.GetGrpcConnectionWithKeepalive({}, dial_ctx, ca_file_));
    if (!stub.ok()) log::Errorf("net.Connect compartment server err: %v", stub.error());
    return stub;
  });
}

// Dials once for four services: the zone, poi, seg and edit layout stubs share one channel. They
// are built together or not at all, so a failed dial fails all four getters below in the same way.
Result<ZoneGroupClients> CloudClients::GetZoneGroup(const Context& ctx) {
  return zone_group_.Get(ctx, [&](const Context& dial_ctx) -> Result<ZoneGroupClients> {
    auto channel = gorm_server_.GetGrpcConnectionWithKeepalive({}, dial_ctx, ca_file_);
    if (!channel.ok()) {
      log::Errorf("net.Connect err: %v", channel.error());
      return channel.error();
    }
    return ZoneGroupClients{manage_task_map::OperateZoneServer::NewStub(*channel),
                            manage_task_map::OperatePoiServer::NewStub(*channel),
                            manage_task_map::OperateSegServer::NewStub(*channel),
                            manage_task_map::OperateEditLayoutServer::NewStub(*channel)};
  });
}

CloudClients::Client<manage_task_map::OperateZoneServer::StubInterface> CloudClients::GetZoneServerClient(
    const Context& ctx) {
  auto group = GetZoneGroup(ctx);
  if (!group.ok()) return group.error();
  // Hands out a shared pointer of its own, so the stub stays valid after the local group is gone;
  // the three getters below work alike.
  return group->zone;
}

CloudClients::Client<manage_task_map::OperatePoiServer::StubInterface> CloudClients::GetPoiClient(const Context& ctx) {
  auto group = GetZoneGroup(ctx);
  if (!group.ok()) return group.error();
  return group->poi;
}

CloudClients::Client<manage_task_map::OperateSegServer::StubInterface> CloudClients::GetSegClient(const Context& ctx) {
  auto group = GetZoneGroup(ctx);
  if (!group.ok()) return group.error();
  return group->seg;
}

CloudClients::Client<manage_task_map::OperateEditLayoutServer::StubInterface> CloudClients::GetEditLayoutClient(
    const Context& ctx) {
  auto group = GetZoneGroup(ctx);
  if (!group.ok()) return group.error();
  return group->edit_layout;
}

Error SyncCloudClients::UploadRobotStatus(const Context& ctx, const std::string& robot_id, const std::string& data,
                                          int64_t update_at) {
  auto api = clients_.GetApiServerClient();
  if (!api.ok()) return api.error();
  robot_api_server::UploadRobotStatusReq req;
  req.set_robotid(robot_id);
  req.set_data(data);
  req.set_updateat(update_at);
  // The response carries nothing the caller is given: only the error of the Result is passed on.
  return Once<robot_api_server::UploadRobotStatusResp>(
             ctx, [&](auto* call, auto* resp) { return (*api)->UploadRobotStatus(call, req, resp); })
      .error();
}

Result<std::optional<manage_task_map::RobotLocation>> SyncCloudClients::ReadRobotLocation(const Context& ctx,
                                                                                          const UUID& id) {
  auto locations = clients_.GetRetryableOpRobotLocationClient();
  if (!locations.ok()) return locations.error();
  manage_task_map::ReadRobotLocationByIdReq req;
  *req.mutable_id() = FromUUID(id);
  auto resp = (*locations)->ReadRobotLocationById(ctx, req);
  if (!resp.ok()) return resp.error();
  // An answer without a result is a success with an empty optional, so callers must check the
  // optional as well as the Result. A failed status, whatever its code, is an error instead,
  // returned after the three tries of the retrying client.
  if (!resp->has_result()) return std::optional<manage_task_map::RobotLocation>();
  return std::optional<manage_task_map::RobotLocation>(resp->result());
}

Error SyncCloudClients::CreateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) {
  auto locations = clients_.GetRetryableOpRobotLocationClient();
  if (!locations.ok()) return locations.error();
  manage_task_map::CreateRobotLocationReq req;
  *req.mutable_payload() = location;
  // Goes through the retrying client, so an error here means that three tries failed, each already
  // logged.
  return (*locations)->CreateRobotLocation(ctx, req).error();
}

Error SyncCloudClients::UpdateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) {
  auto locations = clients_.GetRetryableOpRobotLocationClient();
  if (!locations.ok()) return locations.error();
  manage_task_map::UpdateRobotLocationReq req;
  *req.mutable_payload() = location;
  return (*locations)->UpdateRobotLocation(ctx, req).error();
}

Error SyncCloudClients::CreateSubTaskTrace(const Context& ctx, const manage_task_map::SubTaskTrace& trace) {
  auto reports = clients_.GetTaskReportServerClient();
  if (!reports.ok()) return reports.error();
  manage_task_map::CreateSubTaskTraceReq req;
  *req.mutable_payload() = trace;
  // Sent once through the plain stub, unlike the location calls: the first failure is returned,
  // and trying again is left to the caller.
  return Once<manage_task_map::CreateSubTaskTraceResp>(
             ctx, [&](auto* call, auto* resp) { return (*reports)->CreateSubTaskTrace(call, req, resp); })
      .error();
}

void ClientCommandCloud::TaskStarted(const UUID& robot_id, const std::string& name) {
  auto api = clients_.GetApiServerClient();
  // Nothing is returned to the caller, so the notice is simply dropped when no client can be had;
  // DialTls has logged its own failures by then.
  if (!api.ok()) return;
  robot_api_server::AddMsgRemindReq req;
  req.set_robotid(robot_id.ToString());
  req.set_level(robot_api_server::MsgRemindLevelInfo);
  req.set_msg("清洁任务：" + name + "，已开始");  // the cloud's name joined, never a format
  // The caller passes no context, so the call gets one of its own, bounded by kCloudCallTimeout.
  auto [ctx, release] = GetTimeoutContext();
  auto resp = Once<robot_api_server::AddMsgRemindResp>(
      ctx, [&](auto* call, auto* out) { return (*api)->AddMsgRemind(call, req, out); });
  // Cancels the context, so it must come after Once has returned; any earlier and it would cut the
  // call short.
  release();
  if (!resp.ok()) log::Errorf("add msg remind fail,err is %s", resp.error());
}

Error ClientCommandCloud::CompartmentMapped(const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req,
                                            const utils::UUID* compartment_uuid) {
  // An upload task without its map would be a plainly wrong request.
  if (compartment_uuid == nullptr || compartment_uuid->uuid().size() != 16) {
    // The id must be the 16 raw bytes of a UUID: its 36-character text form is refused as well as
    // an empty one, before any client is fetched.
    return Error("compartment mapping: the robot named no compartment map");
  }
  auto maps = clients_.GetMapTransmissionClient();
  if (!maps.ok()) return maps.error();
  map_transmission::CreateUploadTaskReq upload;
  *upload.mutable_map_id() = *compartment_uuid;
  upload.set_trans_type(map_transmission::COMPARTMENT_MAP);
  // The two optional ids are copied only if the robot sent them, so an absent one stays absent in
  // the upload request instead of arriving as an empty message.
  if (req.has_compartment_seg_id()) *upload.mutable_compartment_seg_id() = req.compartment_seg_id();
  if (req.has_chassis_map_id()) *upload.mutable_chassis_map_id() = req.chassis_map_id();
  auto resp = Once<map_transmission::CreateUploadTaskResp>(
      CappedCallContext(ctx), [&](auto* call, auto* out) { return (*maps)->CreateUploadTask(call, upload, out); });
  return resp.error();
}

Error ClientCommandCloud::AllTasksCancelled(const Context& ctx) {
  auto tasks = clients_.GetTaskManageClient();
  if (!tasks.ok()) return tasks.error();
  task_manage::TaskDataManageReq req;
  req.set_cmd(task_manage::CMD_UPDATE_RECORD_STATUS);
  // The command set above goes with this sub-request, which mutable_ creates inside req. The
  // status is given as a bare number and cast, so the compiler does not check it against the names
  // of the enum.
  req.mutable_updaterecordstatusreq()->set_recordstatus(static_cast<task_manage::TaskRecordStatus>(4));
  return Once<task_manage::TaskDataManageResp>(
             CappedCallContext(ctx), [&](auto* call, auto* out) { return (*tasks)->TaskDataManage(call, req, out); })
      .error();
}

TimeoutContext GetTimeoutContext() {
  // The timeout starts running here, not at the first call, so fetch the context just before it is
  // used. The returned function holds its own copy of the context and can be called after this one
  // has returned.
  Context ctx = Context::Background().WithTimeout(kCloudCallTimeout);
  return {ctx, [ctx] { ctx.Cancel(); }};
}

}  // namespace tarn::proxy
