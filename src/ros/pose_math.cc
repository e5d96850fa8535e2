/*
 * Turns map coordinates into pixels and quaternions into headings, and derives the robot's centre
 * from a lidar pose with small matrix algebra. Inverse relies on Det, which recurses through
 * Minor, and in all three n is the last index of the block, not its size. RobotCentre takes the
 * mount matrix as an argument, so a caller can compute LaserRobotT once and reuse it.
 */
#include "ros/pose_math.h"

#include <cmath>

#include "support/format.h"

namespace tarn::ros {
namespace {

// m without row `row` and column `col`, packed into the leading n×n block.
Mat4 Minor(const Mat4& m, int n, int row, int col) {
  Mat4 out{};
  for (int j = 0, oj = 0; j <= n; ++j) {
    if (j == row) continue;
    for (int k = 0, ok = 0; k <= n; ++k) {
      if (k == col) continue;
      out[oj][ok++] = m[j][k];
    }
    ++oj;
  }
  return out;
}

double Sign(int exponent) { return exponent % 2 == 0 ? 1.0 : -1.0; }

}  // namespace

pose::Pose PoseToPGMPose(double x, double y, const MapMeta& meta) {
  pose::Pose p;
  // With origin -10 and resolution 0.05, x = 2.5 gives pixel 250.
  p.set_x((x - meta.origin[0]) / meta.resolution);
  p.set_y((y - meta.origin[1]) / meta.resolution);
  p.set_yaw(0);
  return p;
}

double QuaternionYaw(double w, double x, double y, double z) {
  double norm = std::sqrt(w * w + x * x + y * y + z * z);
  // A zero or broken quaternion has no heading; dividing by its norm would give NaN poses.
  if (!std::isfinite(norm) || norm == 0) return 0;
  w /= norm;
  x /= norm;
  y /= norm;
  z /= norm;
  // The formula holds only for a unit quaternion: (2, 0, 0, 2) normalises to atan2(1, 0), a
  // quarter turn, but unscaled would give atan2(8, -7).
  return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

Mat4 MulT(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      double sum = 0;
      for (int l = 0; l < 4; ++l) sum += a[j][l] * b[l][k];
      out[j][k] = sum;
    }
  }
  return out;
}

double Det(const Mat4& m, int n) {
  if (n < 0) return 0;
  if (n == 0) return m[0][0];
  double sum = 0;
  for (int j = 0; j <= n; ++j) {
    sum = Sign(j) * (Det(Minor(m, n, 0, j), n - 1) * m[0][j]) + sum;
  }
  return sum;
}

Result<Mat4> Inverse(const Mat4& m, int n) {
  double det = Det(m, n);
  if (det == 0) return Errorf("matrix is singular, it has no inverse");
  Mat4 out{};
  for (int j = 0; j <= n; ++j) {
    for (int k = 0; k <= n; ++k) {
      // Writing to [k][j] transposes the cofactors, which the adjugate requires.
      out[k][j] = (Det(Minor(m, n, j, k), n - 1) * (1 / det)) * Sign(j + k);
    }
  }
  return out;
}

Mat4 PoseMatrix(double x, double y, double z, double yaw) {
  double c = std::cos(yaw);
  double s = std::sin(yaw);
  return Mat4{{{c, -s, 0, x}, {s, c, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

Mat4 LaserRobotT() {
  // The mount transform is rigid (determinant 1), so its inverse always exists.
  return Inverse(PoseMatrix(kLidarMountOffset, 0, 0, 0), 3).value();
}

Point2 RobotCentre(double x, double y, double yaw, const Mat4& laser_robot_t) {
  // The mount stands on the right so that yaw rotates its offset: a lidar at (1, 2) facing +y
  // gives (1, 1.655).
  Mat4 m = MulT(PoseMatrix(x, y, 0, yaw), laser_robot_t);
  return {m[0][3], m[1][3]};
}

}  // namespace tarn::ros
