#pragma once

// Map pixels, headings and the lidar mount: the geometry shared by the topic conversions and
// the cloud synchronisation.
//
//   MapMeta meta{{ox, oy, oyaw}, res};         origin in metres, metres per pixel
//   pose::Pose p = PoseToPGMPose(x, y, meta);  X = (x - ox) / res, Y = (y - oy) / res, yaw 0
//   double yaw = QuaternionYaw(w, x, y, z);    heading about z; 0 for a zero or non-finite one
//   Point2 c = RobotCentre(lidar_x, lidar_y, yaw);  0.345 m behind the lidar along its heading
//
// Nothing here validates a resolution: a caller that must refuse 0 or NaN does so itself.

#include <array>

#include "robot/pose.pb.h"
#include "support/error.h"

namespace tarn::ros {

// A homogeneous transform, row-major, translation in column 3.
using Mat4 = std::array<std::array<double, 4>, 4>;

// The lidar sits this far ahead of the robot's centre on its x axis.
inline constexpr double kLidarMountOffset = 0.345;

struct MapMeta {
  std::array<double, 3> origin{};  // x, y, yaw of the map's origin, metres
  double resolution = 1.0;         // metres per pixel
};

struct Point2 {
  double x = 0;
  double y = 0;
};

pose::Pose PoseToPGMPose(double x, double y, const MapMeta& meta);

// Yaw of the normalised quaternion: atan2(2(wz + xy), 1 - 2(y^2 + z^2)).
double QuaternionYaw(double w, double x, double y, double z);

// a × b, summed in the order l = 0..3.
Mat4 MulT(const Mat4& a, const Mat4& b);
// Determinant of the leading (n+1)×(n+1) block by cofactors: n < 0 gives 0, n = 0 gives m[0][0].
double Det(const Mat4& m, int n);
// Inverse of the leading (n+1)×(n+1) block (adjugate over determinant); singular is an error.
Result<Mat4> Inverse(const Mat4& m, int n);

// The pose transform [R(yaw) | (x, y, z)].
Mat4 PoseMatrix(double x, double y, double z, double yaw);
// Maps a lidar pose to the robot's centre: the inverse of [I | (0.345, 0, 0)].
Mat4 LaserRobotT();
// The robot's centre for a lidar pose: PoseMatrix × LaserRobotT, i.e. (x - 0.345 cos yaw, y - 0.345 sin yaw).
Point2 RobotCentre(double x, double y, double yaw, const Mat4& laser_robot_t);

}  // namespace tarn::ros
