#pragma once

// Keeps the cloud's three records of this robot up to date without being asked: the status
// record (task-center state, battery, water tanks, dust box), the location record (pose and
// heading in pixels of the zone map, zone, task, sub-task, localisation score) and the trace
// of the running sub-task (one pose a second).
//
//   CloudSync sync(cloud, [] { return ReadRobotUuid(); });
//   auto spin = SpinSyncTopics(sync, ctx);            // the five robot topics
//   sync.Run(ctx);                                    // the three loops, until ctx ends
//
// The topic handlers only lock briefly and never drop a change; each loop copies its state
// under the lock and talks to the cloud without it. Lock order: location, then status.
// Input from topics and map files is untrusted: identifiers, map ids (used as file names),
// resolutions, origins and quaternions are checked before use.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/map_types.pb.h"
#include "cloud/operate_robot_location.pb.h"
#include "cloud/operate_task_report.pb.h"
#include "geometry_msgs/msg/PoseStamped.h"
#include "robot/pose.pb.h"
#include "ros/pose_math.h"
#include "support/context.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/paths.h"
#include "support/uuid.h"

namespace tarn::ros {

// What synchronisation asks of the cloud; the proxy implements it with its cloud clients.
class SyncCloud {
 public:
  virtual ~SyncCloud() = default;
  virtual Error UploadRobotStatus(const Context& ctx, const std::string& robot_id, const std::string& data,
                                  int64_t update_at) = 0;
  // The stored record; none when the cloud answered without one.
  virtual Result<std::optional<manage_task_map::RobotLocation>> ReadRobotLocation(const Context& ctx,
                                                                                  const UUID& id) = 0;
  virtual Error CreateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) = 0;
  virtual Error UpdateRobotLocation(const Context& ctx, const manage_task_map::RobotLocation& location) = 0;
  virtual Error CreateSubTaskTrace(const Context& ctx, const manage_task_map::SubTaskTrace& trace) = 0;
};

// The status record, as uploaded.
struct RobotInfo {
  int64_t status = 0;
  int64_t sub_status = 0;
  int64_t power = 0;
  int64_t clean_water_can = 0;
  int64_t dirty_water_can = 0;
  int64_t dust_box = 0;
  bool operator==(const RobotInfo&) const = default;
};

// {"status":S,"sub_status":SS,"power":P,"clean_water_can":C,"dirty_water_can":D,"dust_box":B}
std::string EncodeRobotInfo(const RobotInfo& info);

// A JSON array of numbers as (x, y, yaw): the first three, missing ones 0; null is (0, 0, 0).
Result<std::array<double, 3>> ParseOrigin(std::string_view text);

inline constexpr size_t kTraceRing = 100;

class CloudSync {
 public:
  struct Options {
    std::string resource_dir = kResourceRoot;  // holds map/zone/<id> and map/zone_info/<id>
    std::chrono::milliseconds period{1000};    // of each loop
    std::chrono::milliseconds id_retry{5000};
  };

  CloudSync(SyncCloud& cloud, std::function<Result<UUID>()> read_id, Options opts);
  CloudSync(SyncCloud& cloud, std::function<Result<UUID>()> read_id)
      : CloudSync(cloud, std::move(read_id), Options()) {}

  // Topic handlers.
  void OnFsmStatus(int32_t status, int32_t sub_status);
  void OnRobotInfo(int32_t power, int32_t clean_water_can, int32_t dirty_water_can, int32_t dust_box);
  void OnLidarPose(const geometry_msgs::Pose& pose);
  void OnTaskAndMap(const std::string& task_id, const std::string& map_id, const std::string& sub_task_id);
  void OnLocationScore(double score);

  // Reads the robot id (again every id_retry until it succeeds), then runs the location and
  // trace loops on threads of their own and the status loop on this one, until `ctx` ends.
  void Run(const Context& ctx);

  // One pass of each loop.
  void StatusPass(const Context& ctx, const UUID& robot);
  void LocationPass(const Context& ctx, const UUID& robot);
  void TracePass(const Context& ctx);

 private:
  struct Cost {
    std::optional<UUID> sub_task;
    int64_t start_water = 0;
    int64_t start_power = 0;
  };

  // False (logged) when the zone files of `map_id`, the text of `zone_id`, give no usable map: read
  // at their folders' descriptors, and the zone record only where it is the zone's.
  bool LoadZoneLocked(const std::string& map_id, const UUID& zone_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(location_mu_);
  void SubTaskLocked(const std::string& task_id, const std::string& sub_task_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(location_mu_);
  std::string CostTextLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(location_mu_);

  SyncCloud& cloud_;
  const std::function<Result<UUID>()> read_id_;
  const Options opts_;
  const Mat4 laser_robot_t_ = LaserRobotT();

  Mutex location_mu_ ABSL_ACQUIRED_BEFORE(status_mu_);
  std::optional<UUID> zone_ ABSL_GUARDED_BY(location_mu_);
  std::optional<MapMeta> meta_ ABSL_GUARDED_BY(location_mu_);
  std::optional<UUID> task_ ABSL_GUARDED_BY(location_mu_);
  std::optional<UUID> sub_task_ ABSL_GUARDED_BY(location_mu_);
  std::optional<pose::Pose> pose_ ABSL_GUARDED_BY(location_mu_);
  std::optional<robot_api_server::PoseVector> dir_ ABSL_GUARDED_BY(location_mu_);
  float score_ ABSL_GUARDED_BY(location_mu_) = 0;
  bool trace_enabled_ ABSL_GUARDED_BY(location_mu_) = false;
  Cost cost_ ABSL_GUARDED_BY(location_mu_);

  Mutex status_mu_;
  RobotInfo info_ ABSL_GUARDED_BY(status_mu_);

  Mutex ring_mu_;
  std::deque<manage_task_map::SubTaskTrace> ring_ ABSL_GUARDED_BY(ring_mu_);
  bool drop_logged_ ABSL_GUARDED_BY(ring_mu_) = false;

  RobotInfo uploaded_;  // the status loop's alone
};

// Subscribes "/fsm_status", "/robot_info_level_zero", "/scan_pose", "/taskid_and_mapid" and
// "/slam/localization/tracking" on the node "sync_cloud" of a ROS context of its own, and
// hands every message to `sync` on a thread that runs until `ctx` ends; a failed spin is
// logged and started again after a second. Set-up failures are returned.
Result<std::thread> SpinSyncTopics(CloudSync& sync, const Context& ctx);

}  // namespace tarn::ros
