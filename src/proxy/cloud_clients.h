#pragma once

// The clients of the cloud services the robot side calls. Each is made on first use from the
// endpoints given at construction and kept, with its connection, for the life of the object.
// A failed set-up is handed to the callers of the next 5 s without a new attempt or log line;
// then the next caller tries again. A set-up that waits for its connection (the compartment
// and the zone group) waits only as long as its caller's context lives, and a dial cut short
// that way is not remembered.
//
//   CloudClients clients(Conf);                     // once, in Main
//   auto api = clients.GetApiServerClient();
//   if (!api.ok()) return api.error();
//   auto [ctx, release] = GetTimeoutContext();

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/operate_compartment.grpc.pb.h"
#include "cloud/operate_edit_layout.grpc.pb.h"
#include "cloud/operate_poi.grpc.pb.h"
#include "cloud/operate_robot_location.grpc.pb.h"
#include "cloud/operate_seg.grpc.pb.h"
#include "cloud/operate_task_report.grpc.pb.h"
#include "cloud/operate_zone.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"
#include "cloud/task_manage.grpc.pb.h"
#include "proxy/command_cloud.h"
#include "proxy/config.h"
#include "robot/map_transmission.grpc.pb.h"
#include "ros/cloud_sync.h"
#include "support/context.h"
#include "support/endpoint.h"
#include "support/error.h"
#include "support/mutex.h"

namespace tarn::proxy {

// A grpc::ClientContext that carries `ctx`'s deadline and is cancelled when `ctx` is cancelled.
class CallContext {
 public:
  explicit CallContext(const Context& ctx);
  grpc::ClientContext* get() { return &client_; }

 private:
  grpc::ClientContext client_;
  Context::Registration cancel_;
};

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

// How long a failed set-up is handed out before the next attempt.
inline constexpr auto kSetupRetryAfter = std::chrono::seconds(5);

namespace internal {

// One client, set up by the first caller that needs it; concurrent callers wait for that
// set-up, each as long as its own context lives. A success is kept; a failure is kept for
// `retry_after`, unless the set-up's context ended (then the next caller tries at once).
template <class T>
class Slot {
 public:
  explicit Slot(std::chrono::steady_clock::duration retry_after) : retry_after_(retry_after) {}

  template <class Setup>
  Result<T> Get(const Context& ctx, Setup&& setup) {
    Context::Registration wake = ctx.OnDone([this] {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    MutexLock lock(&mu_);
    while (busy_ && !ctx.Done()) cv_.Wait(&mu_);
    if (value_) return *value_;
    if (busy_) return ctx.Err();
    if (failure_ && std::chrono::steady_clock::now() < retry_at_) return *failure_;
    busy_ = true;
    lock.Unlock();
    Result<T> result = setup(ctx);
    lock.Lock();
    busy_ = false;
    if (result.ok()) {
      value_ = *result;
      failure_.reset();
    } else if (!ctx.Done()) {
      failure_ = result.error();
      retry_at_ = std::chrono::steady_clock::now() + retry_after_;
    }
    cv_.SignalAll();
    return result;
  }

 private:
  const std::chrono::steady_clock::duration retry_after_;
  Mutex mu_;
  CondVar cv_;  // a set-up ended
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<T> value_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> failure_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point retry_at_ ABSL_GUARDED_BY(mu_);
};

}  // namespace internal

// The zone, point-of-interest, segment and edit-layout clients, on one connection.
struct ZoneGroupClients {
  std::shared_ptr<manage_task_map::OperateZoneServer::StubInterface> zone;
  std::shared_ptr<manage_task_map::OperatePoiServer::StubInterface> poi;
  std::shared_ptr<manage_task_map::OperateSegServer::StubInterface> seg;
  std::shared_ptr<manage_task_map::OperateEditLayoutServer::StubInterface> edit_layout;
};

class CloudClients {
 public:
  template <class Stub>
  using Client = Result<std::shared_ptr<Stub>>;

  // `ca_file` holds the TLS trust roots; it is read by every set-up attempt.
  explicit CloudClients(const Config& conf, std::string ca_file = kCaCertificatesPath,
                        std::chrono::steady_clock::duration retry_after = kSetupRetryAfter);

  // TLS to ApiServer, connecting in the background.
  Client<robot_api_server::RobotApiServer::StubInterface> GetApiServerClient();
  // TLS to GormServer whatever its IsSecure says, connecting in the background.
  Client<RetryableOpRobotLocationClient> GetRetryableOpRobotLocationClient();
  Client<manage_task_map::OperateTaskReportServer::StubInterface> GetTaskReportServerClient();
  // Plaintext to TaskManageAddr / MapTransmissionAddr, connecting in the background; an empty
  // address is a set-up error.
  Client<task_manage::TaskManage::StubInterface> GetTaskManageClient();
  Client<map_transmission::MapTransmission::StubInterface> GetMapTransmissionClient();
  // To GormServer, TLS exactly when IsSecure; these return once connected or when `ctx` ends.
  Client<manage_task_map::OperateCompartmentServer::StubInterface> GetCompartmentServerClient(const Context& ctx);
  Client<manage_task_map::OperateZoneServer::StubInterface> GetZoneServerClient(const Context& ctx);
  Client<manage_task_map::OperatePoiServer::StubInterface> GetPoiClient(const Context& ctx);
  Client<manage_task_map::OperateSegServer::StubInterface> GetSegClient(const Context& ctx);
  Client<manage_task_map::OperateEditLayoutServer::StubInterface> GetEditLayoutClient(const Context& ctx);

 private:
  Result<ZoneGroupClients> GetZoneGroup(const Context& ctx);

  const GrpcEndpoint api_server_;
  const GrpcEndpoint gorm_server_;
  const std::string task_manage_addr_;
  const std::string map_transmission_addr_;
  const std::string ca_file_;
  internal::Slot<std::shared_ptr<robot_api_server::RobotApiServer::StubInterface>> api_;
  internal::Slot<std::shared_ptr<RetryableOpRobotLocationClient>> location_;
  internal::Slot<std::shared_ptr<manage_task_map::OperateTaskReportServer::StubInterface>> task_report_;
  internal::Slot<std::shared_ptr<task_manage::TaskManage::StubInterface>> task_manage_;
  internal::Slot<std::shared_ptr<map_transmission::MapTransmission::StubInterface>> map_transmission_;
  internal::Slot<std::shared_ptr<manage_task_map::OperateCompartmentServer::StubInterface>> compartment_;
  internal::Slot<ZoneGroupClients> zone_group_;
};

// The cloud synchronisation's calls, through `clients`; a client that cannot be set up fails
// the call with its set-up error.
class SyncCloudClients : public ros::SyncCloud {
 public:
  explicit SyncCloudClients(CloudClients& clients) : clients_(clients) {}
  Error UploadRobotStatus(const Context& ctx, const std::string& robot_id, const std::string& data,
                          int64_t update_at) override;
  Result<std::optional<manage_task_map::RobotLocation>> ReadRobotLocation(const Context& ctx, const UUID& id) override;
  Error CreateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) override;
  Error UpdateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) override;
  Error CreateSubTaskTrace(const Context& ctx, const manage_task_map::SubTaskTrace& trace) override;

 private:
  CloudClients& clients_;
};

// The robot commands' cloud calls, through `clients`: the reminder with a 10 s deadline of
// its own, the other two under the context given, capped at 10 s.
class ClientCommandCloud : public OfflineCommandCloud {
 public:
  ClientCommandCloud(CloudClients& clients, std::string hardware_library)
      : OfflineCommandCloud(std::move(hardware_library)), clients_(clients) {}
  void TaskStarted(const UUID& robot_id, const std::string& name) override;
  Error CompartmentMapped(const Context& ctx, const tarnwick::CompleteCompartmentMappingReq& req,
                          const utils::UUID* compartment_uuid) override;
  Error AllTasksCancelled(const Context& ctx) override;

 private:
  CloudClients& clients_;
};

// Cloud calls are bounded by this.
inline constexpr auto kCloudCallTimeout = std::chrono::seconds(10);

// A new context, derived from no other, that ends 10 s from now; `release` ends it early.
struct TimeoutContext {
  Context ctx;
  std::function<void()> release;
};
TimeoutContext GetTimeoutContext();

// `ctx`, ending 10 s from now at the latest: the bound of a handler's cloud call.
inline Context CappedCallContext(const Context& ctx) { return ctx.WithTimeout(kCloudCallTimeout); }

}  // namespace tarn::proxy
