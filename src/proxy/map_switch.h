#pragma once

// The map switch: makes the robot use a zone's map, fetching the zone's records from the cloud
// and installing its files the first time, then commanding the robot.
//
// Switches of one zone run one at a time (a second waits, as long as its caller's context
// lives, and then finds the zone installed). Every cloud and robot call is bounded (by
// kSwitchCallTimeout unless told otherwise) and is not cut short by the caller, except the
// map-transmission task of a compartment, which runs under the caller's context.

#include <chrono>
#include <set>
#include <string>

#include "cloud/tarnwick.pb.h"
#include "google/protobuf/empty.pb.h"
#include "mapstore/map_store.h"
#include "proxy/cloud_clients.h"
#include "ros/center.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/uuid.h"

namespace tarn::proxy {

inline constexpr auto kSwitchCallTimeout = std::chrono::seconds(60);
// Record reads of one switch that run at the same time.
inline constexpr int kSwitchWorkers = 16;

// The robot's side of the switch: the command that makes it use a map.
class RobotMapCommand {
 public:
  virtual ~RobotMapCommand() = default;
  virtual Error SetRobotCurMap(const Context& ctx, const data_center::MapInfo& map) = 0;
};

// The command through the robot's task center.
class CenterMapCommand : public RobotMapCommand {
 public:
  explicit CenterMapCommand(ros::Center* center) : center_(center) {}
  Error SetRobotCurMap(const Context& ctx, const data_center::MapInfo& map) override {
    return center_->SetRobotCurMap(ctx, map);
  }

 private:
  ros::Center* center_;
};

class MapSwitch {
 public:
  // `robot` may be null only in mock mode, where the robot is never commanded.
  MapSwitch(CloudClients* clients, mapstore::MapStore* store, RobotMapCommand* robot, bool use_mock,
            std::chrono::milliseconds call_timeout = kSwitchCallTimeout)
      : clients_(clients), store_(store), robot_(robot), use_mock_(use_mock), call_timeout_(call_timeout) {}

  Result<tarnwick::SetCurMapResp> SetCurMap(const Context& ctx, const tarnwick::SetCurMapReq& req);

 private:
  // Takes the zone for this switch; false when `ctx` ends first.
  bool LockZone(const Context& ctx, const std::string& zone);
  void UnlockZone(const std::string& zone);
  // Fetches and stores the zone's records and files (the zone record last, once the zone's
  // new map files are all in place).
  Error Install(const std::string& zone_id, const UUID& zone);
  // `native` is the zone's ZoneNativeId, `info_id` the text of the zone info's own id. The new
  // files are left in `staged`.
  Error MapFiles(const std::string& zone_id, const UUID& native, const std::string& info_id,
                 const manage_task_map::ZoneInfo& info, mapstore::MapStore::Staged* staged);
  Error Compartments(const Context& ctx, const manage_task_map::ZoneData& zone);
  // A bounded context for one call: the caller's cancellation is not passed on.
  Context Bounded() const { return Context::Background().WithTimeout(call_timeout_); }

  CloudClients* clients_;
  mapstore::MapStore* store_;
  RobotMapCommand* robot_;
  const bool use_mock_;
  const std::chrono::milliseconds call_timeout_;

  Mutex mu_;
  CondVar zone_freed_;                                     // a zone was let go, or a waiter's context ended
  std::set<std::string> busy_zones_ ABSL_GUARDED_BY(mu_);  // by zone UUID
};

}  // namespace tarn::proxy
