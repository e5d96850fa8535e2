/*
 * Turns robot messages into the records sent to the cloud. Some conversions leave state for
 * others: a grid leaves the origin and resolution used as the pixel fallback, and a pose leaves
 * the lidar position without which a point cloud yields no scan. The task id and robot info
 * conversions instead compare each message with the last record they made and drop repeats. mu_
 * guards all this state; the geometry and encoding work on local copies outside the lock.
 */
#include "ros/topic_conversions.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "ros/internal/point_cloud.h"
#include "ros/map_encoding.h"

namespace tarn::ros {

TopicConversions::TopicConversions() : laser_robot_t_(LaserRobotT()) {}

MapMeta TopicConversions::MapMetaInfo(const tarnwick::DataConf* conf) const {
  MutexLock lock(&mu_);
  return MapMetaInfoLocked(conf);
}

MapMeta TopicConversions::MapMetaInfoLocked(const tarnwick::DataConf* conf) const {
  // Origin and resolution are taken together or not at all: a DataConf with 3 origin values but
  // resolution 0 falls through to the grid for both.
  if (conf != nullptr && conf->origin_size() == 3 && conf->resolution() != 0) {
    return {{conf->origin(0), conf->origin(1), conf->origin(2)}, conf->resolution()};
  }
  if (conf != nullptr && grid_origin_.has_value() && grid_resolution_ != 0) {
    return {*grid_origin_, grid_resolution_};
  }
  return {};
}

pose::Pose TopicConversions::TransformPose(const tarnwick::DataConf* conf, const geometry_msgs::PoseStamped& msg) {
  const auto& p = msg.Pose.Position;
  const auto& q = msg.Pose.Orientation;
  double yaw = QuaternionYaw(q.W, q.X, q.Y, q.Z);
  MapMeta meta;
  {
    MutexLock lock(&mu_);
    // The raw lidar pose is kept, not the centre computed below, because scan points are measured
    // from the lidar.
    pose_ = LidarPose{p.X, p.Y, yaw};
    meta = MapMetaInfoLocked(conf);
  }
  Point2 centre = RobotCentre(p.X, p.Y, yaw, laser_robot_t_);
  return PoseToPGMPose(centre.x, centre.y, meta);
}

tarnwick::Path TopicConversions::TransformPath(const tarnwick::DataConf* conf, const nav_msgs::Path& msg) {
  // One snapshot serves the whole path, so a grid arriving meanwhile cannot put its poses in two
  // different pixel frames.
  MapMeta meta = MapMetaInfo(conf);
  tarnwick::Path path;
  path.mutable_pose()->Reserve(static_cast<int>(msg.Poses.size()));
  for (const auto& stamped : msg.Poses) {
    *path.add_pose() = PoseToPGMPose(stamped.Pose.Position.X, stamped.Pose.Position.Y, meta);
  }
  return path;
}

Result<std::optional<tarnwick::LaserScan>> TopicConversions::TransformPointCloud2(
    const tarnwick::DataConf* conf, const sensor_msgs::PointCloud2& msg) const {
  MapMeta meta;
  LidarPose lidar{};
  {
    MutexLock lock(&mu_);
    if (!pose_.has_value()) return std::optional<tarnwick::LaserScan>();
    // Copied so that the walk over the cloud runs without the lock and a new pose cannot move the
    // scan halfway.
    lidar = *pose_;
    meta = MapMetaInfoLocked(conf);
  }
  struct Coordinate {
    uint64_t offset;
    uint8_t datatype;
    bool is_x;
  };
  std::vector<Coordinate> coords;
  for (const auto& f : msg.Fields) {
    if (f.Name == "x" || f.Name == "y") coords.push_back({f.Offset, f.Datatype, f.Name == "x"});
  }
  // Only a read past the data ends the walk, so points that read nothing, or all read the same
  // bytes (PointStep 0), would be walked up to 2^64 times: such points are all (0, 0), which
  // leaves no range, or all the first point.
  uint64_t points = internal::CloudPoints(msg);
  if (coords.empty()) points = 0;
  if (msg.PointStep == 0) points = std::min<uint64_t>(points, 1);

  constexpr double kPi = std::numbers::pi;
  std::vector<double> bins(kScanBins, 0.0);
  for (uint64_t i = 0; i < points; ++i) {
    // A coordinate with no field in the message stays 0.
    double xy[2] = {0, 0};
    for (const auto& c : coords) {
      // With PointStep 16 and a field offset of 4, point 2 is read at byte 2 * 16 + 4 = 36.
      auto v = internal::ReadNumber(msg, i * msg.PointStep + c.offset, c.datatype);
      if (!v.ok()) return v.error();
      xy[c.is_x ? 0 : 1] = *v;
    }
    double theta = std::atan2(xy[1], xy[0]);
    if (std::isnan(theta) || theta < -kPi || theta > kPi) continue;
    // Shifts the angle from -π..π to 0..2π and counts whole steps: theta 1.0 gives 4.14159 /
    // 0.00314159 = 1318.3, so bin 1318.
    double index = std::trunc((theta + kPi) / kScanStep);
    // The bins end one step short of π, so points in that last sliver are dropped rather than
    // written past the vector.
    if (index >= kScanBins) continue;
    double r = std::sqrt(xy[0] * xy[0] + xy[1] * xy[1]);
    double& bin = bins[static_cast<size_t>(index)];
    if (bin == 0 || bin > r) bin = r;
  }

  // Rotates by the lidar's yaw, then shifts by its position: range 2 at angle 0, with yaw π/2 and
  // the lidar at (1, 1), lands at (1, 3). The same c and s place dir_pose one unit ahead of the
  // lidar.
  double c = std::cos(lidar.yaw);
  double s = std::sin(lidar.yaw);
  tarnwick::LaserScan scan;
  // h is the lower edge of bin j, so it must advance on empty bins too, which is why the step sits
  // in the loop header.
  double h = -kPi;
  for (int j = 0; j < kScanBins; ++j, h += kScanStep) {
    double r = bins[static_cast<size_t>(j)];
    if (r == 0) continue;
    double lx = r * std::cos(h);
    double ly = r * std::sin(h);
    *scan.add_scans() = PoseToPGMPose(c * lx - s * ly + lidar.x, s * lx + c * ly + lidar.y, meta);
  }
  *scan.mutable_dir_pose() = PoseToPGMPose(lidar.x + c, lidar.y + s, meta);
  *scan.mutable_laser_pose() = PoseToPGMPose(lidar.x, lidar.y, meta);
  return std::optional<tarnwick::LaserScan>(std::move(scan));
}

Result<tarnwick::MapPGM> TopicConversions::TransformGrid(const nav_msgs::OccupancyGrid& msg) {
  if (Error err = CheckGrid(msg); !err.ok()) return err;
  GridImage meta = GridOrigin(msg);
  {
    // Both values change under one lock, so no reader pairs the origin of one grid with the
    // resolution of another. The encoding below runs after the lock is released.
    MutexLock lock(&mu_);
    grid_origin_ = meta.origin;
    grid_resolution_ = meta.resolution;
  }
  return GridToMapPGM(msg);
}

double TopicConversions::TransformPositionScore(const korvelin_protocol::SlamLocalizationTracking& msg) {
  return msg.TrakcingLocalizationScore;
}

task_center::FsmStatus TopicConversions::TransformFsmStatus(const korvelin_protocol::TaskCenterFsmStatus& msg) {
  task_center::FsmStatus out;
  // The numbers pass through unchecked, so the message's codes and the enum must agree.
  out.set_status(static_cast<task_center::EnumFsmStatus>(msg.Status));
  out.set_sub_status(static_cast<task_center::EnumFsmSubStatus>(msg.SubStatus));
  return out;
}

// Unlike TransformPath, this applies no pixel conversion: x, y and yaw go out as received.
tarnwick::Path TopicConversions::TransformCoveredPoints(const korvelin_protocol::CoveredPoints& msg) {
  tarnwick::Path path;
  for (const auto& p : msg.CoveredPoints_) {
    auto* pose = path.add_pose();
    pose->set_x(p.X);
    pose->set_y(p.Y);
    pose->set_yaw(p.Yaw);
  }
  return path;
}

std::optional<task_center::TaskIdInfo> TopicConversions::TransformTaskIdInfo(
    const korvelin_protocol::TaskAndMapId& msg) {
  // Held from the comparison to the store, so two threads with the same ids cannot both produce a
  // record.
  MutexLock lock(&mu_);
  if (last_task_ids_.has_value() && last_task_ids_->map_id_str() == msg.MapId &&
      last_task_ids_->task_id() == msg.TaskId) {
    return std::nullopt;
  }
  task_center::TaskIdInfo out;
  out.set_task_id(msg.TaskId);
  out.set_map_id_str(msg.MapId);
  last_task_ids_ = out;
  return out;
}

std::optional<task_center::RobotInfoLevelZero> TopicConversions::TransformRobotInfoLevelZero(
    const korvelin_protocol::RobotInfoLevelZero& msg) {
  MutexLock lock(&mu_);
  // A reference into guarded state, valid only while the lock is held. It is empty before the
  // first message, which therefore always passes.
  const auto& last = last_robot_info_;
  if (last.has_value() && last->power() == msg.Power && last->clean_water_can() == msg.CleanWaterCan &&
      last->dirty_water_can() == msg.DirtyWaterCan && last->dust_box() == msg.DustBox) {
    return std::nullopt;
  }
  task_center::RobotInfoLevelZero out;
  out.set_power(msg.Power);
  out.set_clean_water_can(msg.CleanWaterCan);
  out.set_dirty_water_can(msg.DirtyWaterCan);
  out.set_dust_box(msg.DustBox);
  last_robot_info_ = out;
  return out;
}

}  // namespace tarn::ros
