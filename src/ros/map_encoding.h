#pragma once

// The two map texts the cloud receives: an occupancy grid as a binary PGM image (gzip, then
// base64) and a point cloud as ASCII PCD 0.7 (base64, not compressed).
//
// Inputs come from the robot and are untrusted: sizes are taken in 64 bits, a grid with fewer
// cells than width × height and a cloud whose reads run past its data are refused with an
// error, never read out of bounds, and a cloud's text is bounded.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "cloud/tarnwick.pb.h"
#include "nav_msgs/msg/OccupancyGrid.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "support/error.h"

namespace tarn::ros {

// The thresholds the system uses everywhere: 0..25 free, 65 and above occupied.
inline constexpr int8_t kFreeThreshold = 25;
inline constexpr int8_t kOccupiedThreshold = 65;

// "P5" image of the grid, image row j taken from grid row height-1-j: 0 <= v <= free gives 254,
// else v < occupied gives 205 (unknown -1 included), else 0. Cells past width × height are
// ignored. Note the argument order, height before width.
Result<std::string> Grid2PGM(uint32_t height, uint32_t width, int8_t free_threshold, int8_t occupied_threshold,
                             std::span<const int8_t> cells, float resolution);

struct GridImage {
  std::array<double, 3> origin{};  // x, y, yaw of the grid's origin
  std::string pgm;
  float resolution = 0;
};

GridImage GridOrigin(const nav_msgs::OccupancyGrid& grid);
Result<GridImage> GridMsg2PGM(const nav_msgs::OccupancyGrid& grid, int8_t free_threshold, int8_t occupied_threshold);

// Refuses a grid with fewer cells than width × height (taken in 64 bits).
Error CheckGrid(const nav_msgs::OccupancyGrid& grid);
// The grid as a MapPGM: the image (thresholds 25 and 65) gzipped at the default level and
// base64-encoded, never held whole in memory, with the grid's resolution and origin.
Result<tarnwick::MapPGM> GridToMapPGM(const nav_msgs::OccupancyGrid& grid);

// The largest PCD text made: its base64 must still fit a protobuf record (2 GiB). About 20
// million points of x, y, z and intensity; a cloud whose text would be longer is refused.
inline constexpr uint64_t kMaxPcdText = uint64_t{1} << 30;

// The PCD header: FIELDS, SIZE, TYPE and COUNT per field, WIDTH, HEIGHT, POINTS. A field count
// of 0 is written as 1, as the data is. The first field whose datatype is not one of 1..7
// (FLOAT64 included) fails with "unknow type: %d".
Result<std::string> PcdHeader(const sensor_msgs::PointCloud2& cloud);
// One line per point, width × height of them: every value of every field (all `count` of them)
// and a blank, then "\n". Integers as "%d", FLOAT32 as "%.8f" correctly rounded. Only a value
// read past the data is an error; points without fields give empty lines. A text longer than
// `max_text` bytes is refused.
Result<std::string> PcdData(const sensor_msgs::PointCloud2& cloud, uint64_t max_text = kMaxPcdText);
// base64 of header and data, without building the text whole; `max_text` bounds header and
// data together.
Result<tarnwick::MapPCD> EncodeMapPCD(const sensor_msgs::PointCloud2& cloud, uint64_t max_text = kMaxPcdText);

}  // namespace tarn::ros
