/*
 * Checks the planar geometry behind map poses: metres to map pixels, quaternion to yaw, and the
 * offset from the laser to the robot's centre, with the small matrix routines. Results of
 * floating-point arithmetic are compared within a tolerance.
 */
#include "ros/pose_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tarn::ros {
namespace {

TEST(PoseMath, PixelRule) {
  MapMeta meta{{1, 2, 0.7}, 0.05};
  // The origin is subtracted, then divided by the resolution: (1.655 - 1) / 0.05 = 13.1. The
  // origin's yaw of 0.7 plays no part.
  auto p = PoseToPGMPose(1.655, 3, meta);
  EXPECT_NEAR(p.x(), 13.1, 1e-9);
  EXPECT_NEAR(p.y(), 20, 1e-9);
  EXPECT_EQ(p.yaw(), 0);
  // A default MapMeta passes metres through unchanged, with no division by a zero resolution.
  auto metres = PoseToPGMPose(-4.25, 7.5, MapMeta{});
  EXPECT_EQ(metres.x(), -4.25);
  EXPECT_EQ(metres.y(), 7.5);
}

TEST(PoseMath, Yaw) {
  struct Case {
    double w, x, y, z, yaw;
  };
  const double h = std::sqrt(0.5);
  // Scaling a quaternion must not change the yaw; zero and non-finite ones give 0, not NaN.
  for (auto c : std::vector<Case>{{1, 0, 0, 0, 0},
                                  {h, 0, 0, h, std::numbers::pi / 2},
                                  {2 * h, 0, 0, 2 * h, std::numbers::pi / 2},  // not normalised
                                  {0, 0, 0, 0, 0},                             // zero quaternion
                                  {NAN, 0, 0, 1, 0},
                                  {INFINITY, 0, 0, 1, 0}}) {
    EXPECT_NEAR(QuaternionYaw(c.w, c.x, c.y, c.z), c.yaw, 1e-12) << c.w << " " << c.z;
  }
}

TEST(PoseMath, MountTransformAndRobotCentre) {
  Mat4 t = LaserRobotT();
  Mat4 want{{{1, 0, 0, -0.345}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(t, want);
  Point2 c = RobotCentre(2, 3, 0, t);
  EXPECT_NEAR(c.x, 1.655, 1e-12);
  EXPECT_NEAR(c.y, 3, 1e-12);
  // Turned by 90 degrees, the offset of -0.345 along the robot's x points along the map's -y.
  c = RobotCentre(0, 0, std::numbers::pi / 2, t);
  EXPECT_NEAR(c.x, 0, 1e-12);
  EXPECT_NEAR(c.y, -0.345, 1e-12);
}

TEST(PoseMath, DetAndInverse) {
  // The second argument is the last index of the leading block: 0 gives 2, 1 gives 2 * 3 = 6, 3
  // gives 2 * 3 * 4 * 5 = 120.
  Mat4 m{{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {1, 2, 3, 5}}};
  EXPECT_EQ(Det(m, -1), 0);
  EXPECT_EQ(Det(m, 0), 2);
  EXPECT_EQ(Det(m, 1), 6);
  EXPECT_EQ(Det(m, 3), 120);
  auto inv = Inverse(m, 3);
  ASSERT_TRUE(inv.ok());
  Mat4 id = MulT(m, *inv);
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(id[j][k], j == k ? 1 : 0, 1e-12) << j << "," << k;
  }
  Mat4 singular{{{1, 2, 0, 0}, {2, 4, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  EXPECT_FALSE(Inverse(singular, 3).ok());
}

}  // namespace
}  // namespace tarn::ros
