/*
 * Decodes single numbers from the raw bytes of a point cloud. ReadNumber takes the width from
 * PointFieldSize, checks the range against the data, then has LoadValue copy the bytes in the
 * cloud's byte order.
 */
#include "ros/internal/point_cloud.h"

#include "support/format.h"

namespace tarn::ros::internal {

uint32_t PointFieldSize(uint8_t datatype) {
  switch (datatype) {
    case sensor_msgs::PointField::INT8:
    case sensor_msgs::PointField::UINT8:
      return 1;
    case sensor_msgs::PointField::INT16:
    case sensor_msgs::PointField::UINT16:
      return 2;
    case sensor_msgs::PointField::INT32:
    case sensor_msgs::PointField::UINT32:
    case sensor_msgs::PointField::FLOAT32:
      return 4;
    case sensor_msgs::PointField::FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits.
uint64_t CloudPoints(const sensor_msgs::PointCloud2& cloud) { return uint64_t{cloud.Width} * cloud.Height; }

Error ReadPastEnd(uint64_t pos, uint32_t size, size_t data_size) {
  return Errorf("cloud data ends at byte %d, a value of %d bytes at byte %d does not fit", data_size, size, pos);
}

Result<double> ReadNumber(const sensor_msgs::PointCloud2& cloud, uint64_t pos, uint8_t datatype) {
  uint32_t size = PointFieldSize(datatype);
  if (size == 0) return Errorf("unknow type: %d", datatype);
  // pos is compared first because the unsigned subtraction would wrap past the end. With 10 bytes,
  // a 4-byte value fits at 6 but not at 8, where 2 remain.
  if (pos > cloud.Data.size() || cloud.Data.size() - pos < size) return ReadPastEnd(pos, size, cloud.Data.size());
  const uint8_t* p = cloud.Data.data() + pos;
  bool big = cloud.IsBigendian;
  switch (datatype) {
    case sensor_msgs::PointField::INT8:
      return LoadValue<int8_t>(p, big);
    case sensor_msgs::PointField::UINT8:
      return LoadValue<uint8_t>(p, big);
    case sensor_msgs::PointField::INT16:
      return LoadValue<int16_t>(p, big);
    case sensor_msgs::PointField::UINT16:
      return LoadValue<uint16_t>(p, big);
    case sensor_msgs::PointField::INT32:
      return LoadValue<int32_t>(p, big);
    case sensor_msgs::PointField::UINT32:
      return LoadValue<uint32_t>(p, big);
    case sensor_msgs::PointField::FLOAT32:
      return LoadValue<float>(p, big);
    // Only FLOAT64 gets here; unknown codes returned above with size 0.
    default:
      return LoadValue<double>(p, big);
  }
}

}  // namespace tarn::ros::internal
