#pragma once

// Reading the points of a sensor_msgs/PointCloud2 from the robot. A cloud is untrusted: every
// position is computed in 64 bits and every read is checked against `Data`.

#include <bit>
#include <cstdint>
#include <cstring>

#include "sensor_msgs/msg/PointCloud2.h"
#include "support/error.h"

namespace tarn::ros::internal {

// Bytes of one value of a PointField datatype (1..8); 0 for an unknown code.
uint32_t PointFieldSize(uint8_t datatype);

// The number of points, width × height in 64 bits. The data need not hold them all: only a
// value read past its end is an error. A point whose values lie past the data is found by that
// read, so a loop over points with values and a PointStep above 0 ends within the data; clouds
// whose points repeat (no values, or PointStep 0) must not be walked point by point.
uint64_t CloudPoints(const sensor_msgs::PointCloud2& cloud);

// The error of a value at `pos` of `size` bytes that runs past the data.
Error ReadPastEnd(uint64_t pos, uint32_t size, size_t data_size);

template <class T>
T LoadValue(const uint8_t* p, bool big_endian) {
  using U = std::conditional_t<
      sizeof(T) == 1, uint8_t,
      std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U u;
  std::memcpy(&u, p, sizeof u);
  if (big_endian != (std::endian::native == std::endian::big)) {
    if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
  }
  T v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// One value of `datatype` at byte `pos`, widened to double; an unknown datatype or a read past
// the data is an error.
Result<double> ReadNumber(const sensor_msgs::PointCloud2& cloud, uint64_t pos, uint8_t datatype);

}  // namespace tarn::ros::internal
