#pragma once

// The conversions of subscribed robot topics into cloud records, and the state they share: the
// last grid's origin and resolution (the pixel fallback), the last lidar pose (the scan's
// placement) and the "send only on change" caches of the task ids and the robot's basic state.
// One instance per bridge; every method is safe to call from any subscription's thread.

#include <array>
#include <optional>
#include <variant>

#include "cloud/tarnwick.pb.h"
#include "geometry_msgs/msg/PoseStamped.h"
#include "korvelin_protocol/msg/CoveredPoints.h"
#include "korvelin_protocol/msg/RobotInfoLevelZero.h"
#include "korvelin_protocol/msg/SlamLocalizationTracking.h"
#include "korvelin_protocol/msg/TaskAndMapId.h"
#include "korvelin_protocol/msg/TaskCenterFsmStatus.h"
#include "nav_msgs/msg/OccupancyGrid.h"
#include "nav_msgs/msg/Path.h"
#include "robot/task_center.pb.h"
#include "ros/pose_math.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "support/error.h"
#include "support/mutex.h"

namespace tarn::ros {

// One converted record; its kind follows from the topic (the score is a bare double).
using TopicRecord =
    std::variant<pose::Pose, tarnwick::Path, tarnwick::LaserScan, tarnwick::MapPGM, tarnwick::MapPCD, double,
                 task_center::FsmStatus, task_center::TaskIdInfo, task_center::RobotInfoLevelZero>;

// The scan's angular bins: 1999 of π/1000 rounded to a float, from -π upwards.
inline constexpr int kScanBins = 1999;
inline constexpr double kScanStep = static_cast<double>(static_cast<float>(3.141592653589793 / 1000));

class TopicConversions {
 public:
  TopicConversions();

  // Origin and resolution for pixels: the DataConf's when it has 3 origin values and a non-zero
  // resolution; else, only when a DataConf is given, the last grid's; else (0, 0, 0) and 1.
  // `conf` null means none was given.
  MapMeta MapMetaInfo(const tarnwick::DataConf* conf) const;

  // The robot's centre in pixels (0.345 m behind the lidar pose); the pose is kept for scans.
  pose::Pose TransformPose(const tarnwick::DataConf* conf, const geometry_msgs::PoseStamped& msg);
  tarnwick::Path TransformPath(const tarnwick::DataConf* conf, const nav_msgs::Path& msg);
  // The nearest point of each bin, placed at the kept lidar pose; none before a pose arrived.
  // x and y are read by their datatype; a read past the data or an unknown datatype is an error.
  Result<std::optional<tarnwick::LaserScan>> TransformPointCloud2(const tarnwick::DataConf* conf,
                                                                  const sensor_msgs::PointCloud2& msg) const;
  // Keeps the grid's origin and resolution (also when compression then fails); a refused grid
  // changes nothing.
  Result<tarnwick::MapPGM> TransformGrid(const nav_msgs::OccupancyGrid& msg);

  static double TransformPositionScore(const korvelin_protocol::SlamLocalizationTracking& msg);
  static task_center::FsmStatus TransformFsmStatus(const korvelin_protocol::TaskCenterFsmStatus& msg);
  static tarnwick::Path TransformCoveredPoints(const korvelin_protocol::CoveredPoints& msg);
  // Only when the (task id, map id) pair differs from the last one sent.
  std::optional<task_center::TaskIdInfo> TransformTaskIdInfo(const korvelin_protocol::TaskAndMapId& msg);
  // Only when power, clean water, dirty water or dust box differs from the last one sent.
  std::optional<task_center::RobotInfoLevelZero> TransformRobotInfoLevelZero(
      const korvelin_protocol::RobotInfoLevelZero& msg);

 private:
  struct LidarPose {
    double x, y, yaw;
  };

  MapMeta MapMetaInfoLocked(const tarnwick::DataConf* conf) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Mat4 laser_robot_t_;
  mutable Mutex mu_;
  std::optional<std::array<double, 3>> grid_origin_ ABSL_GUARDED_BY(mu_);
  float grid_resolution_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<LidarPose> pose_ ABSL_GUARDED_BY(mu_);
  std::optional<task_center::TaskIdInfo> last_task_ids_ ABSL_GUARDED_BY(mu_);
  std::optional<task_center::RobotInfoLevelZero> last_robot_info_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarn::ros
