/*
 * Checks how ROS messages become the records sent to clients: poses and paths in map pixels, lidar
 * clouds as scans, occupancy grids as compressed images, and status messages sent on change. Much
 * of this depends on state inside TopicConversions. A grid accepted earlier supplies the fallback
 * origin and resolution, an earlier pose is needed before a cloud gives a scan, and the last
 * status sent decides whether the next one goes out, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ros/cloud_builder.h"
#include "ros/topic_conversions.h"
#include "support/base64.h"
#include "support/compress.h"

namespace tarn::ros {
namespace {

using sensor_msgs::PointField;
using testutil::CloudBuilder;
using testutil::Grid;
using testutil::XyzCloud;

// Takes an origin of any length, so that a test can also make the unusable two-value one.
tarnwick::DataConf Conf(std::vector<double> origin, double resolution) {
  tarnwick::DataConf c;
  for (double v : origin) c.add_origin(v);
  c.set_resolution(resolution);
  return c;
}

// A turn about the z axis has the quaternion z = sin(yaw/2), w = cos(yaw/2); a yaw of π/2 gives
// about 0.707 for both.
geometry_msgs::PoseStamped PoseMsg(double x, double y, double yaw) {
  geometry_msgs::PoseStamped p;
  p.Pose.Position.X = x;
  p.Pose.Position.Y = y;
  p.Pose.Orientation.Z = std::sin(yaw / 2);
  p.Pose.Orientation.W = std::cos(yaw / 2);
  return p;
}

TEST(MapMetaInfo, ChoosesDataConfThenLastGridThenMetres) {
  TopicConversions conv;
  auto good = Conf({1, 2, 0}, 0.05);
  auto two = Conf({1, 2}, 0.05);
  auto zero = Conf({1, 2, 0}, 0);
  auto nan = Conf({1, 2, 0}, NAN);

  // No grid yet: anything unusable gives metres.
  EXPECT_EQ(conv.MapMetaInfo(&two).resolution, 1);
  EXPECT_EQ(conv.MapMetaInfo(&zero).origin, (std::array<double, 3>{0, 0, 0}));

  // An accepted grid leaves its origin and resolution behind, which the rows below expect back as
  // the fallback.
  ASSERT_TRUE(conv.TransformGrid(Grid(1, 1, {0}, 0.05f, -10, -5)).ok());
  struct Case {
    const char* name;
    const tarnwick::DataConf* conf;
    std::array<double, 3> origin;
    double resolution;
  };
  // The grid's resolution is a float, so the fallback is 0.05f widened to double, not 0.05, and
  // the exact comparison needs that value. A null conf gives metres even though a grid is known;
  // the fallback is for a conf that is present but unusable.
  for (const auto& c : std::vector<Case>{{"own", &good, {1, 2, 0}, 0.05},
                                         {"two origin values", &two, {-10, -5, 0}, 0.05f},
                                         {"zero resolution", &zero, {-10, -5, 0}, 0.05f},
                                         {"none given", nullptr, {0, 0, 0}, 1}}) {
    MapMeta m = conv.MapMetaInfo(c.conf);
    EXPECT_EQ(m.origin, c.origin) << c.name;
    EXPECT_EQ(m.resolution, c.resolution) << c.name;
  }
  // A NaN resolution passes through instead of triggering the fallback. It is checked apart from
  // the table because NaN never equals itself.
  EXPECT_TRUE(std::isnan(conv.MapMetaInfo(&nan).resolution));

  // A refused grid leaves the fallback as it was.
  EXPECT_FALSE(conv.TransformGrid(Grid(4, 4, {0}, 0.1f, 7, 7)).ok());
  EXPECT_EQ(conv.MapMetaInfo(&two).origin, (std::array<double, 3>{-10, -5, 0}));
}

TEST(TransformPose, RobotCentreInPixels) {
  TopicConversions conv;
  auto conf = Conf({1, 2, 0}, 0.05);
  auto p = conv.TransformPose(&conf, PoseMsg(2, 3, 0));
  // The point (2, 3) is 1 m from the origin on both axes, or 20 pixels at 0.05 m. The centre lies
  // 0.345 m behind the pose along its heading, 6.9 pixels, so x is 13.1 and y stays 20.
  EXPECT_NEAR(p.x(), 13.1, 1e-9);
  EXPECT_NEAR(p.y(), 20, 1e-9);
  EXPECT_EQ(p.yaw(), 0);
  p = conv.TransformPose(nullptr, PoseMsg(0, 0, std::numbers::pi / 2));
  EXPECT_NEAR(p.x(), 0, 1e-12);
  // Heading along +y moves the same 0.345 m onto the y axis. Without a conf one unit is one metre.
  EXPECT_NEAR(p.y(), -0.345, 1e-12);
  auto broken = PoseMsg(1, 1, 0);
  // With z already 0 this leaves an all-zero quaternion. It counts as yaw 0, so x is 1 - 0.345 =
  // 0.655 and no NaN appears.
  broken.Pose.Orientation.W = 0;
  p = conv.TransformPose(nullptr, broken);
  EXPECT_NEAR(p.x(), 0.655, 1e-12);
  EXPECT_FALSE(std::isnan(p.y()));
}

TEST(TransformPath, OnePixelPosePerElement) {
  TopicConversions conv;
  nav_msgs::Path path;
  path.Poses = {PoseMsg(1, 2, 0.3), PoseMsg(1.5, 2.5, 1)};
  auto conf = Conf({1, 2, 0}, 0.5);
  auto out = conv.TransformPath(&conf, path);
  ASSERT_EQ(out.pose_size(), 2);
  EXPECT_EQ(out.pose(0).x(), 0);
  // (1.5 - 1) / 0.5 = 1. Path points are scaled without the 0.345 m shift of the robot pose, and
  // the yaw of 1 is sent as 0.
  EXPECT_EQ(out.pose(1).x(), 1);
  EXPECT_EQ(out.pose(1).y(), 1);
  EXPECT_EQ(out.pose(1).yaw(), 0);
  EXPECT_EQ(conv.TransformPath(&conf, nav_msgs::Path{}).pose_size(), 0);
}

class ScanTest : public ::testing::Test {
 protected:
  // Lidar at the origin, heading along x, coordinates in metres.
  void SetUp() override { conv_.TransformPose(nullptr, PoseMsg(0, 0, 0)); }
  // Returns a value, so gtest's ASSERT macros cannot be used here. On failure it records the error
  // and hands back an empty scan instead of dereferencing a missing one.
  tarnwick::LaserScan Scan(const sensor_msgs::PointCloud2& cloud) {
    auto scan = conv_.TransformPointCloud2(nullptr, cloud);
    EXPECT_TRUE(scan.ok()) << scan.error().message();
    EXPECT_TRUE(scan.ok() && scan->has_value());
    return scan.ok() && scan->has_value() ? **scan : tarnwick::LaserScan{};
  }
  TopicConversions conv_;
};

TEST(TransformPointCloud2, NothingBeforeAPose) {
  TopicConversions conv;
  auto scan = conv.TransformPointCloud2(nullptr, XyzCloud({{1, 0, 0}}));
  // A missing pose is not an error: the result is ok but holds no scan.
  ASSERT_TRUE(scan.ok());
  EXPECT_FALSE(scan->has_value());
}

TEST_F(ScanTest, NearestPointPerBin) {
  // Both points lie on the same bearing and share a bin, so only the one at 1 m remains.
  auto scan = Scan(XyzCloud({{2, 0, 0}, {1, 0, 0}}));
  ASSERT_EQ(scan.scans_size(), 1);
  double h = -std::numbers::pi;
  // The scan point sits at its bin's angle, not at the measured one. Bearing 0 falls in bin 999,
  // and the step is added 999 times rather than multiplied because the exact comparison needs the
  // same rounding.
  for (int j = 0; j < 999; ++j) h += kScanStep;
  EXPECT_EQ(scan.scans(0).x(), std::cos(h));
  EXPECT_EQ(scan.scans(0).y(), std::sin(h));
  EXPECT_EQ(scan.laser_pose().x(), 0);
  EXPECT_EQ(scan.dir_pose().x(), 1);
}

TEST_F(ScanTest, AngleBounds) {
  // θ = π falls in index 1999 and is dropped; -π is bin 0; NaN and a zero range leave no point.
  auto scan = Scan(XyzCloud({{-1, 0, 0}, {NAN, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(scan.scans_size(), 0);
  // The sign of zero decides: atan2(-0.0, -1) is -π, while atan2(0, -1) is +π.
  scan = Scan(XyzCloud({{-1, -0.0, 0}}));
  ASSERT_EQ(scan.scans_size(), 1);
  EXPECT_NEAR(scan.scans(0).x(), -1, 1e-12);
}

TEST_F(ScanTest, FieldsByNameAndDatatype) {
  // Without an "x" field every point has x = 0: (0, 2) lies in the bin just below +π/2.
  auto only_y = CloudBuilder({{"y", 0, PointField::FLOAT32}}, 4).Put(2.f).Build(1);
  auto scan = Scan(only_y);
  ASSERT_EQ(scan.scans_size(), 1);
  EXPECT_NEAR(scan.scans(0).y(), 2, 1e-4);
  // The bin's angle can be up to one step off the true bearing, which at range 2 shifts x by up to
  // two steps.
  EXPECT_NEAR(scan.scans(0).x(), 0, 2 * kScanStep);

  std::vector<std::array<double, 3>> pts = {{1, 0.5, 0}, {-2, 3, 0}, {0.25, -4, 1}};
  // All these coordinates are exact in a float, so both widths must give identical scans.
  EXPECT_EQ(Scan(XyzCloud(pts)).DebugString(), Scan(XyzCloud(pts, true)).DebugString());
  // x is a big-endian int16 and y one byte at offset 2; the last Put pads the point to 4 bytes.
  // The range is hypot(-3, 4) = 5, whereas x read in the wrong byte order would be -513.
  auto ints = CloudBuilder({{"x", 0, PointField::INT16}, {"y", 2, PointField::UINT8}}, 4, true)
                  .Put(int16_t{-3})
                  .Put(uint8_t{4})
                  .Put(uint8_t{0})
                  .Build(1);
  scan = Scan(ints);
  ASSERT_EQ(scan.scans_size(), 1);
  EXPECT_NEAR(std::hypot(scan.scans(0).x(), scan.scans(0).y()), 5, 1e-9);
}

// Only a value read past the data is an error: the data need not hold width × height ×
// point_step bytes. Points that repeat (point_step 0) or read nothing give what one point
// gives, however many the cloud claims.
TEST_F(ScanTest, PointsAreReadWhileTheirValuesAreInTheData) {
  // The reference: a single point at 1 m straight ahead.
  const auto one = Scan(XyzCloud({{1, 0, 0}}));
  ASSERT_EQ(one.scans_size(), 1);
  struct Case {
    const char* name;
    sensor_msgs::PointCloud2 cloud;
    int scans;
  };
  // Points of 16 bytes, x and y in the first 8: the second point's last 8 bytes are not sent.
  auto padded = CloudBuilder({{"x", 0, PointField::FLOAT32}, {"y", 4, PointField::FLOAT32}}, 16)
                    .Put(2.f)
                    .Put(0.f)
                    .Put(0.0)
                    .Put(1.f)
                    .Put(0.f)
                    .Build(2);
  auto repeated = XyzCloud({{1, 0, 0}});
  // Each claimed point now reads the same 12 bytes. Visiting the points one by one would not
  // finish in practical time, so the conversion must not depend on the claimed count here.
  repeated.PointStep = 0;
  repeated.Width = UINT32_MAX;
  repeated.Height = UINT32_MAX;
  // With neither x nor y the points count as (0, 0), whose zero range yields no scan point.
  auto no_xy = CloudBuilder({{"z", 0, PointField::FLOAT32}}, 4).Build(UINT32_MAX);
  no_xy.Height = UINT32_MAX;
  std::vector<Case> cases = {
      {"last point shorter than point_step", padded, 1},
      {"point_step 0, 2^64 points", repeated, 1},
      {"no x or y, 2^64 points, no data", no_xy, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = Scan(c.cloud);
    ASSERT_EQ(scan.scans_size(), c.scans);
    if (c.scans == 1) {
      EXPECT_EQ(scan.scans(0).DebugString(), one.scans(0).DebugString());
    }
  }
}

TEST_F(ScanTest, TruncatedOrUnknownIsAnError) {
  auto truncated = XyzCloud({{1, 0, 0}, {2, 0, 0}});
  // Two points need 24 bytes. Cutting to 16 keeps the second x at bytes 12 to 15 but loses its y.
  truncated.Data.resize(16);
  EXPECT_FALSE(conv_.TransformPointCloud2(nullptr, truncated).ok());
  auto unknown = CloudBuilder({{"x", 0, 0}}, 4).Put(1.f).Build(1);
  auto scan = conv_.TransformPointCloud2(nullptr, unknown);
  ASSERT_FALSE(scan.ok());
  // The message is compared literally, spelling included.
  EXPECT_EQ(scan.error().message(), "unknow type: 0");
}

TEST(StatusConversions, SentOnlyOnChangeUntilResubscribed) {
  TopicConversions conv;
  auto ids = [](std::string task, std::string map, std::string sub) {
    korvelin_protocol::TaskAndMapId m;
    m.TaskId = task;
    m.MapId = map;
    m.SubTaskId = sub;
    return m;
  };
  auto first = conv.TransformTaskIdInfo(ids("t1", "m1", "s1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task_id(), "t1");
  EXPECT_EQ(first->map_id_str(), "m1");
  EXPECT_EQ(first->map_id(), 0);
  EXPECT_FALSE(conv.TransformTaskIdInfo(ids("t1", "m1", "s1")).has_value());
  // A new sub-task id alone does not cause a send; a change of the task or map id does.
  EXPECT_FALSE(conv.TransformTaskIdInfo(ids("t1", "m1", "s2")).has_value());
  EXPECT_TRUE(conv.TransformTaskIdInfo(ids("t2", "m1", "s2")).has_value());
  EXPECT_TRUE(conv.TransformTaskIdInfo(ids("t2", "m2", "s2")).has_value());

  korvelin_protocol::RobotInfoLevelZero info;
  info.Power = 80;
  info.Voltage = 24;
  info.InCharge = true;
  auto sent = conv.TransformRobotInfoLevelZero(info);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->power(), 80);
  // Voltage and charging state are set in the input but left at 0 in the output, which is why the
  // voltage change below sends nothing.
  EXPECT_EQ(sent->voltage(), 0);
  EXPECT_EQ(sent->in_charge(), 0);
  info.Voltage = 25;
  EXPECT_FALSE(conv.TransformRobotInfoLevelZero(info).has_value());
  info.DustBox = 1;
  EXPECT_TRUE(conv.TransformRobotInfoLevelZero(info).has_value());
  EXPECT_FALSE(conv.TransformRobotInfoLevelZero(info).has_value());
}

TEST(StatusConversions, PlainCopies) {
  korvelin_protocol::TaskCenterFsmStatus fsm;
  fsm.Status = 3;
  fsm.SubStatus = 7;
  auto s = TopicConversions::TransformFsmStatus(fsm);
  EXPECT_EQ(s.status(), 3);
  EXPECT_EQ(s.sub_status(), 7);

  korvelin_protocol::SlamLocalizationTracking score;
  score.TrakcingLocalizationScore = 0.875;
  // 0.875 is a sum of powers of two, so the exact comparison holds.
  EXPECT_EQ(TopicConversions::TransformPositionScore(score), 0.875);

  korvelin_protocol::CoveredPoints covered;
  korvelin_protocol::Point2D pt;
  pt.X = 1.5f;
  pt.Y = -2;
  pt.Yaw = 0.25f;
  covered.CoveredPoints_ = {pt};
  auto path = TopicConversions::TransformCoveredPoints(covered);
  ASSERT_EQ(path.pose_size(), 1);
  EXPECT_EQ(path.pose(0).x(), 1.5);
  // Unlike TransformPath, covered points keep their yaw, and their coordinates are not scaled.
  EXPECT_EQ(path.pose(0).yaw(), 0.25);
}

TEST(TransformGrid, ImageDecodesToThePgm) {
  TopicConversions conv;
  auto grid = conv.TransformGrid(Grid(2, 2, {0, 100, -1, 50}, 0.05f));
  ASSERT_TRUE(grid.ok());
  auto raw = Decompress(*Base64Decode(grid->map()));
  ASSERT_TRUE(raw.ok());
  // PGM rows run from the top while grid rows start at the bottom, so the second row {-1, 50}
  // comes first. Unknown and 50 both become 205, free 0 becomes 254 and occupied 100 becomes 0.
  // The header takes 46 bytes and the cells 4, and the explicit 50 keeps the final zero byte.
  EXPECT_EQ(*raw, std::string("P5\n# CREATOR: robotserver 0.050 m/pix\n2 2\n255\n\xcd\xcd\xfe\x00", 50));
}

}  // namespace
}  // namespace tarn::ros
