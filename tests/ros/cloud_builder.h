/*
 * Builds ROS messages in memory for tests that feed them to the topic conversions. A cloud is
 * declared field by field, filled value by value in point order, and finished with a width;
 * XyzCloud does this for plain coordinates. Sizes are not checked against the data, so malformed
 * messages can be made too.
 */
#pragma once

// Small PointCloud2 and OccupancyGrid messages for the conversion tests.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "nav_msgs/msg/OccupancyGrid.h"
#include "sensor_msgs/msg/PointCloud2.h"

namespace tarn::testutil {

struct FieldSpec {
  std::string name;
  uint32_t offset;
  uint8_t datatype;
  uint32_t count = 1;
};

// A cloud of `width` points in one row; values are appended with Put in the cloud's byte order.
class CloudBuilder {
 public:
  CloudBuilder(std::vector<FieldSpec> fields, uint32_t point_step, bool big_endian = false) {
    cloud_.PointStep = point_step;
    cloud_.IsBigendian = big_endian;
    cloud_.Height = 1;
    for (const auto& f : fields) {
      sensor_msgs::PointField pf;
      pf.Name = f.name;
      pf.Offset = f.offset;
      pf.Datatype = f.datatype;
      pf.Count = f.count;
      cloud_.Fields.push_back(pf);
    }
  }
  template <class T>
  CloudBuilder& Put(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    // The copied bytes are in host order, so the reversal yields big-endian data on a
    // little-endian host: int16 -3 goes from FD FF to FF FD.
    if (cloud_.IsBigendian) std::reverse(b, b + sizeof b);
    cloud_.Data.insert(cloud_.Data.end(), b, b + sizeof b);
    return *this;
  }
  sensor_msgs::PointCloud2 Build(uint32_t width) const {
    // Works on a copy, so the builder stays usable. Width is taken as given, whatever number of
    // points was put in.
    auto c = cloud_;
    c.Width = width;
    c.RowStep = width * c.PointStep;
    return c;
  }

 private:
  sensor_msgs::PointCloud2 cloud_;
};

// x, y, z as FLOAT32 (or FLOAT64 when `wide`), one point per entry.
inline sensor_msgs::PointCloud2 XyzCloud(const std::vector<std::array<double, 3>>& points, bool wide = false) {
  uint8_t type = wide ? sensor_msgs::PointField::FLOAT64 : sensor_msgs::PointField::FLOAT32;
  uint32_t size = wide ? 8 : 4;
  // The fields are packed without gaps: offsets 0, 4, 8 with step 12, or 0, 8, 16 with step 24.
  CloudBuilder b({{"x", 0, type}, {"y", size, type}, {"z", 2 * size, type}}, 3 * size);
  for (const auto& p : points) {
    for (double v : p) {
      if (wide) {
        b.Put(v);
      } else {
        b.Put(static_cast<float>(v));
      }
    }
  }
  return b.Build(static_cast<uint32_t>(points.size()));
}

inline nav_msgs::OccupancyGrid Grid(uint32_t width, uint32_t height, std::vector<int8_t> cells, float resolution,
                                    double ox = 0, double oy = 0) {
  nav_msgs::OccupancyGrid g;
  g.Info.Width = width;
  g.Info.Height = height;
  g.Info.Resolution = resolution;
  g.Info.Origin.Position.X = ox;
  g.Info.Origin.Position.Y = oy;
  g.Data = std::move(cells);
  return g;
}

}  // namespace tarn::testutil
