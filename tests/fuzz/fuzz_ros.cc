// The bridge's conversions of robot topics; the first byte picks the conversion. Poses, paths
// and the robot's state are decoded from CDR as the subscriptions take them; point clouds and
// grids are built field by field, so that sizes, offsets and datatypes are hostile yet reach
// the encoders. An encoder that succeeds has encoded every point or cell.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "rcl/cdr.h"
#include "ros/map_encoding.h"
#include "ros/topic_conversions.h"
#include "rosidl/c_struct.h"
#include "support/base64.h"
#include "support/compress.h"

namespace {

namespace ros = tarn::ros;
namespace sensor_msgs = tarn::sensor_msgs;

// CDR into the C struct, then into the record, as a subscription's take does.
template <class M>
bool Decode(std::span<const uint8_t> cdr, M& msg) {
  const auto& ts = msg.GetTypeSupport();
  tarn::rosidl::OwnedCStruct c(ts);
  return c.get() != nullptr && tarn::rcl::DeserializeMessage(ts.TypeSupport(), cdr, c.get()).ok() &&
         ts.FromCStruct(msg, c.get()).ok();
}

// A data configuration or none (null), with any origin length and resolution.
std::optional<tarnwick::DataConf> MakeConf(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  tarnwick::DataConf conf;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) conf.add_origin(in.ConsumeFloatingPoint<double>());
  conf.set_resolution(in.ConsumeFloatingPoint<double>());
  return conf;
}

const tarnwick::DataConf* Ptr(const std::optional<tarnwick::DataConf>& conf) { return conf ? &*conf : nullptr; }

// Mostly small, sometimes any 32-bit value.
uint32_t Size(FuzzedDataProvider& in, uint32_t small) {
  return in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, small);
}

sensor_msgs::PointCloud2 MakeCloud(FuzzedDataProvider& in) {
  sensor_msgs::PointCloud2 cloud;
  cloud.Height = in.ConsumeIntegralInRange(0, 4) == 0 ? in.ConsumeIntegral<uint32_t>() : 1;
  cloud.Width = Size(in, 64);
  cloud.IsBigendian = in.ConsumeBool();
  cloud.PointStep = Size(in, 32);
  cloud.RowStep = in.ConsumeIntegral<uint32_t>();
  for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) {
    sensor_msgs::PointField field;
    field.Name = in.ConsumeBool() ? std::string(in.ConsumeBool() ? "x" : "y") : in.ConsumeRandomLengthString(4);
    field.Offset = Size(in, 32);
    field.Datatype = in.ConsumeIntegralInRange<uint8_t>(0, 9);
    field.Count = Size(in, 3);
    cloud.Fields.push_back(field);
  }
  cloud.Data = in.ConsumeRemainingBytes<uint8_t>();
  return cloud;
}

tarn::nav_msgs::OccupancyGrid MakeGrid(FuzzedDataProvider& in) {
  tarn::nav_msgs::OccupancyGrid grid;
  grid.Info.Resolution = in.ConsumeFloatingPoint<float>();
  grid.Info.Width = Size(in, 64);
  grid.Info.Height = Size(in, 64);
  grid.Info.Origin.Position.X = in.ConsumeFloatingPoint<double>();
  grid.Info.Origin.Orientation.W = in.ConsumeFloatingPoint<double>();
  grid.Info.Origin.Orientation.Z = in.ConsumeFloatingPoint<double>();
  grid.Data = in.ConsumeRemainingBytes<int8_t>();
  return grid;
}

uint64_t Cells(uint32_t height, uint32_t width) { return uint64_t{height} * width; }

// A bound on the PCD text that keeps an input within the fuzzer's memory.
constexpr uint64_t kMaxPcdText = 8 << 20;

// The PCD text: streamed into base64 it is the same as encoded whole, with one line per point;
// header and data together stay within the bound.
void CheckPcd(const sensor_msgs::PointCloud2& cloud) {
  auto pcd = ros::EncodeMapPCD(cloud, kMaxPcdText);
  auto header = ros::PcdHeader(cloud);
  if (!header.ok() || header->size() > kMaxPcdText) {
    if (pcd.ok()) abort();
    return;
  }
  auto data = ros::PcdData(cloud, kMaxPcdText - header->size());
  if (pcd.ok() != data.ok()) abort();
  if (!pcd.ok()) return;
  if (pcd->map() != tarn::Base64Encode(*header + *data)) abort();
  if (static_cast<uint64_t>(std::count(data->begin(), data->end(), '\n')) != Cells(cloud.Height, cloud.Width)) {
    abort();
  }
}

// Refused exactly when the cells do not cover the grid; else every cell has its pixel.
void CheckPgm(FuzzedDataProvider& in) {
  const auto height = in.ConsumeIntegral<uint32_t>();
  const auto width = in.ConsumeIntegral<uint32_t>();
  const auto free = in.ConsumeIntegral<int8_t>();
  const auto occupied = in.ConsumeIntegral<int8_t>();
  const auto cells = in.ConsumeRemainingBytes<int8_t>();
  auto pgm = ros::Grid2PGM(height, width, free, occupied, cells, 0.05f);
  if (pgm.ok() != (cells.size() >= Cells(height, width))) abort();
  if (!pgm.ok()) return;
  const size_t header = pgm->find("\n255\n");
  if (header == std::string::npos || pgm->size() - header - 5 != Cells(height, width)) abort();
}

void CheckGrid(ros::TopicConversions& conversions, FuzzedDataProvider& in) {
  const auto conf = MakeConf(in);
  const auto grid = MakeGrid(in);
  auto pgm = conversions.TransformGrid(grid);
  (void)conversions.MapMetaInfo(Ptr(conf));
  if (!pgm.ok()) return;
  auto gz = tarn::Base64Decode(pgm->map());
  if (!gz.ok()) abort();
  auto image = tarn::Decompress(*gz);
  if (!image.ok() || image->size() < Cells(grid.Info.Height, grid.Info.Width)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> cdr(data + 1, size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  // The grid's origin and resolution, or a configuration of the cloud's, for pixel poses.
  tarnwick::DataConf fixed;
  for (double v : {-12.5, 3.25, 0.5}) fixed.add_origin(v);
  fixed.set_resolution(0.05);
  const tarnwick::DataConf* conf = data[0] & 8 ? &fixed : nullptr;
  ros::TopicConversions conversions;
  switch (data[0] % 8) {
    case 0: {
      tarn::geometry_msgs::PoseStamped pose;
      if (Decode(cdr, pose)) conversions.TransformPose(conf, pose);
      break;
    }
    case 1: {
      tarn::nav_msgs::Path path;
      if (!Decode(cdr, path)) break;
      if (static_cast<size_t>(conversions.TransformPath(conf, path).pose_size()) != path.Poses.size()) abort();
      break;
    }
    case 2: {
      // A scan needs a lidar pose first.
      const auto scan_conf = MakeConf(in);
      tarn::geometry_msgs::PoseStamped pose;
      pose.Pose.Position.X = in.ConsumeFloatingPoint<double>();
      pose.Pose.Position.Y = in.ConsumeFloatingPoint<double>();
      pose.Pose.Orientation.W = 1;
      conversions.TransformPose(Ptr(scan_conf), pose);
      auto scan = conversions.TransformPointCloud2(Ptr(scan_conf), MakeCloud(in));
      if (scan.ok() && (!scan->has_value() || (*scan)->scans_size() > ros::kScanBins)) abort();
      break;
    }
    case 3:
      CheckPcd(MakeCloud(in));
      break;
    case 4:
      CheckGrid(conversions, in);
      break;
    case 5:
      CheckPgm(in);
      break;
    case 6: {
      tarn::korvelin_protocol::CoveredPoints points;
      if (Decode(cdr, points)) ros::TopicConversions::TransformCoveredPoints(points);
      break;
    }
    case 7: {
      tarn::korvelin_protocol::TaskCenterFsmStatus status;
      if (Decode(cdr, status)) ros::TopicConversions::TransformFsmStatus(status);
      tarn::korvelin_protocol::SlamLocalizationTracking tracking;
      if (Decode(cdr, tracking)) ros::TopicConversions::TransformPositionScore(tracking);
      tarn::korvelin_protocol::RobotInfoLevelZero info;
      if (Decode(cdr, info)) conversions.TransformRobotInfoLevelZero(info);
      tarn::korvelin_protocol::TaskAndMapId ids;
      if (Decode(cdr, ids)) conversions.TransformTaskIdInfo(ids);
      break;
    }
  }
  return 0;
}
