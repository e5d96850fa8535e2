/*
 * Checks the text and image forms in which maps leave the bridge: an occupancy grid as a binary
 * PGM, gzipped and then base64-encoded, and a point cloud as an ASCII PCD, base64-encoded without
 * compression. Grid2PGM, PcdHeader and PcdData are tested as plain text first, and the wrapping
 * functions GridToMapPGM and EncodeMapPCD are then decoded and compared with them. Expected values
 * are exact bytes and exact error messages, so a change of spacing, precision or wording fails
 * here. Many inputs claim sizes their data does not back, to pin down where reading stops and how
 * much text may be produced.
 */
#include "ros/map_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "ros/cloud_builder.h"
#include "support/base64.h"
#include "support/compress.h"

namespace tarn::ros {
namespace {

using sensor_msgs::PointField;
using testutil::CloudBuilder;
using testutil::Grid;
using testutil::XyzCloud;

// Takes what follows the maxval line. rfind finds the last "255\n", so pixel bytes that happened
// to spell it would cut the result short.
std::string Pixels(const std::string& pgm) { return pgm.substr(pgm.rfind("255\n") + 4); }

// The grid's first row becomes the image's last. Rows {0, 100} and {-1, 50} come out as cd cd
// (unknown, in between), then fe 00 (free, occupied).
TEST(Grid2PGM, HeaderRowOrderAndThresholds) {
  auto pgm = Grid2PGM(2, 2, 25, 65, std::vector<int8_t>{0, 100, -1, 50}, 0.05f);
  ASSERT_TRUE(pgm.ok());
  // The explicit length of 50 (46 header bytes and 4 pixels) is needed because the text holds a
  // NUL pixel, which a plain C string would end at.
  EXPECT_EQ(*pgm, std::string("P5\n# CREATOR: robotserver 0.050 m/pix\n2 2\n255\n\xcd\xcd\xfe\x00", 50));

  struct Case {
    int8_t cell;
    uint8_t pixel;
  };
  // Both thresholds are inclusive: 0 to 25 is free (254), 65 and up is occupied (0), 26 to 64 is
  // in between (205). Negative cells give 205 too, not only -1, so the sign must be tested before
  // the free threshold.
  for (auto c :
       std::vector<Case>{{0, 254}, {25, 254}, {26, 205}, {64, 205}, {65, 0}, {127, 0}, {-1, 205}, {-128, 205}}) {
    auto one = Grid2PGM(1, 1, 25, 65, std::vector<int8_t>{c.cell}, 0.05f);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(static_cast<uint8_t>(one->back()), c.pixel) << "cell " << int{c.cell};
  }
}

// The first two arguments are height, then width, while the PGM header writes width first: (1, 3)
// gives "3 1". A spare fourth cell is ignored. With either side zero the result is a bare header,
// and UINT32_MAX must print as unsigned. The resolution has three decimals.
TEST(Grid2PGM, SizesAndResolutionText) {
  EXPECT_EQ(*Grid2PGM(1, 3, 25, 65, std::vector<int8_t>{0, 0, 0, 9}, 0.1f),
            std::string("P5\n# CREATOR: robotserver 0.100 m/pix\n3 1\n255\n\xfe\xfe\xfe"));
  EXPECT_EQ(*Grid2PGM(0, 5, 25, 65, {}, 0.025f), "P5\n# CREATOR: robotserver 0.025 m/pix\n5 0\n255\n");
  EXPECT_EQ(*Grid2PGM(4, 0, 25, 65, {}, 0.025f), "P5\n# CREATOR: robotserver 0.025 m/pix\n0 4\n255\n");
  EXPECT_EQ(*Grid2PGM(UINT32_MAX, 0, 25, 65, {}, 0.025f),
            "P5\n# CREATOR: robotserver 0.025 m/pix\n0 4294967295\n255\n");
}

TEST(Grid2PGM, RefusesFewerCellsThanTheSizeClaims) {
  auto short_grid = Grid2PGM(2, 2, 25, 65, std::vector<int8_t>{0, 0, 0}, 0.05f);
  ASSERT_FALSE(short_grid.ok());
  EXPECT_EQ(short_grid.error().message(), "grid has 3 cells, needs 4");
  // 65536 × 65537 wraps to 65536 in 32 bits; 16 cells must not pass for it.
  auto hostile = Grid2PGM(65537, 65536, 25, 65, std::vector<int8_t>(16, 0), 0.05f);
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().message(), "grid has 16 cells, needs 4295032832");
}

TEST(GridToMapPGM, GzipThenBase64WithOriginAndResolution) {
  // Grid takes width before height, the reverse of Grid2PGM; the square grid here hides that, the
  // refusal case at the end of this test does not.
  auto grid = Grid(2, 2, {0, 100, -1, 50}, 0.05f, -10, -5);
  // A rotation about z by yaw has z = sin(yaw/2) and w = cos(yaw/2), so 0.25 here must come back
  // as an origin yaw of 0.5.
  grid.Info.Origin.Orientation.Z = std::sin(0.25);
  grid.Info.Origin.Orientation.W = std::cos(0.25);
  auto pgm = GridToMapPGM(grid);
  ASSERT_TRUE(pgm.ok());
  auto gz = Base64Decode(pgm->map());
  ASSERT_TRUE(gz.ok());
  auto raw = Decompress(*gz);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, *Grid2PGM(2, 2, kFreeThreshold, kOccupiedThreshold, grid.Data, 0.05f));
  EXPECT_EQ(Pixels(*raw), std::string("\xcd\xcd\xfe\x00", 4));
  EXPECT_EQ(pgm->resolution(), 0.05f);
  ASSERT_EQ(pgm->origin_size(), 3);
  EXPECT_EQ(pgm->origin(0), -10);
  EXPECT_EQ(pgm->origin(1), -5);
  EXPECT_NEAR(pgm->origin(2), 0.5, 1e-12);
  // A refusal by the size check must reach the caller with its message unchanged, before any
  // compression.
  EXPECT_EQ(GridToMapPGM(Grid(65536, 65537, std::vector<int8_t>(16), 0.05f)).error().message(),
            "grid has 16 cells, needs 4295032832");
}

TEST(GridToMapPGM, RowsLongerThanOneReadComeOutWhole) {
  // 5000 columns span more than one of gzip's 64 KiB reads; rows stay bottom-up.
  std::vector<int8_t> cells(5000 * 30);
  // Cells cycle through -100 to 99 and so cross both thresholds. For i = 0 the unsigned difference
  // wraps, and the cast to int8_t brings it back to -100. The cycle of 200 divides the 5000
  // columns, so the rows are alike: what this data catches is lost or shifted bytes, while row
  // order rests on the small grids above.
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<int8_t>(i % 200 - 100);
  auto grid = Grid(5000, 30, cells, 0.05f);
  auto raw = Decompress(*Base64Decode(GridToMapPGM(grid)->map()));
  ASSERT_TRUE(raw.ok());
  std::string want = "P5\n# CREATOR: robotserver 0.050 m/pix\n5000 30\n255\n";
  for (int j = 29; j >= 0; --j) {
    for (int k = 0; k < 5000; ++k) {
      int8_t v = cells[j * 5000 + k];
      // The order of the tests matters: a negative v fails the first one and then lands on 205
      // through v < 65.
      want.push_back(static_cast<char>(v >= 0 && v <= 25 ? 254 : v < 65 ? 205 : 0));
    }
  }
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 150,000 pixels
  // each.
  EXPECT_TRUE(*raw == want);
}

// The header ends with the DATA line and its newline, so header and data join with nothing between
// them.
constexpr char kXyzHeader[] =
    "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 "
    "1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n";
// Each value has eight decimals and a space after it, the last one on a line included. The first
// line is 34 bytes: three values of 11 and the newline.
constexpr char kXyzData[] = "1.00000000 2.00000000 3.00000000 \n-0.50000000 0.00000000 0.00000000 \n";

TEST(Pcd, TheXyzExample) {
  auto cloud = XyzCloud({{1, 2, 3}, {-0.5, 0, 0}});
  EXPECT_EQ(*PcdHeader(cloud), kXyzHeader);
  EXPECT_EQ(*PcdData(cloud), kXyzData);
  auto pcd = EncodeMapPCD(cloud);
  ASSERT_TRUE(pcd.ok());
  EXPECT_EQ(*Base64Decode(pcd->map()), std::string(kXyzHeader) + kXyzData);
}

// The fields are packed without padding, so e, f, g and h start at offsets 6, 10, 14 and 18, none
// a multiple of 4: values must be read without assuming alignment. Both byte orders must give the
// same text.
TEST(Pcd, EveryDatatypeAndByteOrder) {
  for (bool big : {false, true}) {
    CloudBuilder b({{"a", 0, PointField::INT8},
                    {"b", 1, PointField::UINT8},
                    {"c", 2, PointField::INT16},
                    {"d", 4, PointField::UINT16},
                    {"e", 6, PointField::INT32},
                    {"f", 10, PointField::UINT32},
                    {"g", 14, PointField::FLOAT32},
                    {"h", 18, PointField::FLOAT32}},
                   22, big);
    b.Put(int8_t{-128}).Put(uint8_t{255}).Put(int16_t{-32768}).Put(uint16_t{65535});
    // The lowest int32_t is written as a difference because 2147483648 does not fit an int.
    // -2.5e-9f rounds to zero at eight decimals but keeps its sign, as printf does.
    b.Put(int32_t{-2147483647 - 1}).Put(uint32_t{4294967295u}).Put(0.1f).Put(-2.5e-9f);
    auto cloud = b.Build(1);
    auto header = PcdHeader(cloud);
    ASSERT_TRUE(header.ok());
    EXPECT_NE(
        header->find("FIELDS a b c d e f g h\nSIZE 1 1 2 2 4 4 4 4\nTYPE I U I U I U F F\nCOUNT 1 1 1 1 1 1 1 1\n"),
        std::string::npos)
        << *header;
    EXPECT_EQ(*PcdData(cloud), "-128 255 -32768 65535 -2147483648 4294967295 0.10000000 -0.00000000 \n")
        << "big-endian " << big;
  }
}

TEST(Pcd, FieldCountsAreWrittenInFull) {
  // count 3 at offset 0, then a count-0 field read as one value.
  CloudBuilder b({{"rgb", 0, PointField::UINT8, 3}, {"i", 3, PointField::UINT8, 0}}, 4);
  b.Put(uint8_t{1}).Put(uint8_t{2}).Put(uint8_t{3}).Put(uint8_t{4});
  auto cloud = b.Build(1);
  // The count of 0 is written as 1, in line with the single value read for it; otherwise the
  // header would promise fewer columns than the data has.
  EXPECT_NE(PcdHeader(cloud)->find("SIZE 1 1\nTYPE U U\nCOUNT 3 1\n"), std::string::npos);
  EXPECT_EQ(*PcdData(cloud), "1 2 3 4 \n");
}

// A point without fields still takes a line, so the number of lines matches POINTS.
TEST(Pcd, NoFields) {
  CloudBuilder b({}, 4);
  auto cloud = b.Put(uint32_t{0}).Put(uint32_t{0}).Build(2);
  EXPECT_NE(PcdHeader(cloud)->find("FIELDS \nSIZE \nTYPE \nCOUNT \nWIDTH 2\n"), std::string::npos);
  EXPECT_EQ(*PcdData(cloud), "\n\n");
}

// Only a value read past the data is an error: a cloud whose data is shorter than
// width × height × point_step converts when its values are there, points that repeat (no
// fields, point_step 0) give one line each.
TEST(Pcd, PointsAreReadWhileTheirValuesAreInTheData) {
  struct Case {
    const char* name;
    sensor_msgs::PointCloud2 cloud;
    std::string data;
  };
  // Two points of 16 bytes, x, y, z in the first 12: the last 4 bytes are not sent.
  CloudBuilder padded({{"x", 0, PointField::FLOAT32}, {"y", 4, PointField::FLOAT32}, {"z", 8, PointField::FLOAT32}},
                      16);
  // Seven floats make 28 bytes where two points claim 32. The second point's z ends at byte 28, so
  // all six values are present.
  padded.Put(1.f).Put(2.f).Put(3.f).Put(0.f).Put(-0.5f).Put(0.f).Put(0.f);
  CloudBuilder padded_ints({{"i", 0, PointField::UINT16, 2}}, 8);
  // The same shortage for integers: 12 bytes are sent of 16, and the second point needs only bytes
  // 8 to 11.
  padded_ints.Put(uint16_t{7}).Put(uint16_t{8}).Put(uint32_t{0}).Put(uint16_t{9}).Put(uint16_t{10});
  auto repeated = XyzCloud({{1, 2, 3}});
  repeated.PointStep = 0;
  repeated.Width = 3;
  // Two points a row and two rows give four empty lines from no data at all.
  auto empty_rows = CloudBuilder({}, 0).Build(2);
  empty_rows.Height = 2;
  std::vector<Case> cases = {
      {"last point shorter than point_step", padded.Build(2), kXyzData},
      {"not the plain layout", padded_ints.Build(2), "7 8 \n9 10 \n"},
      {"point_step 0", repeated, std::string(kXyzData, 34) + std::string(kXyzData, 34) + std::string(kXyzData, 34)},
      {"no fields, no data", empty_rows, "\n\n\n\n"},
      {"no points", XyzCloud({}), ""},
  };
  for (const auto& c : cases) {
    auto data = PcdData(c.cloud);
    ASSERT_TRUE(data.ok()) << c.name << ": " << data.error().message();
    EXPECT_EQ(*data, c.data) << c.name;
    auto pcd = EncodeMapPCD(c.cloud);
    ASSERT_TRUE(pcd.ok()) << c.name;
    EXPECT_EQ(*Base64Decode(pcd->map()), *PcdHeader(c.cloud) + c.data) << c.name;
  }
}

TEST(Pcd, RefusedClouds) {
  struct Case {
    const char* name;
    sensor_msgs::PointCloud2 cloud;
    std::string error;
  };
  // x and y fit in the 10 bytes; z would need bytes 8 to 11, so the error names byte 8.
  auto truncated = XyzCloud({{1, 2, 3}});
  truncated.Data.resize(10);
  auto hostile_step = XyzCloud({{1, 2, 3}});
  // Point 0 reads well and point 1 starts at byte 2147483648. Offsets need 64 bits: point 2 would
  // start at 2^32, which wraps to 0 in 32 bits and would look valid.
  hostile_step.PointStep = 1u << 31;
  hostile_step.Width = 3;
  // 34 bytes a line, 2^32 - 131071 lines: far more text than a record holds.
  auto zero_step = XyzCloud({{1, 2, 3}});
  zero_step.PointStep = 0;
  zero_step.Width = 65535;
  zero_step.Height = 65535;
  // Nearly 2^64 lines of one byte each. No value is ever read, so only the bound on the text can
  // stop this cloud, and the size computation must not overflow on the way.
  auto empty_rows = CloudBuilder({}, 4).Build(UINT32_MAX);
  empty_rows.Height = UINT32_MAX;
  CloudBuilder past({{"x", 12, PointField::FLOAT32}}, 4);
  // Lines of 8192 values, 4096 bytes read twice, 2^32 - 1 times.
  CloudBuilder counted({{"v", 0, PointField::UINT8, 4096}, {"w", 0, PointField::UINT8, 4096}}, 0);
  // A line holds 8192 times "0 " and a newline, 16385 bytes, from only 4096 bytes of data: the
  // text must be bounded by itself, not by the size of the input.
  for (int i = 0; i < 4096; ++i) counted.Put(uint8_t{0});
  std::vector<Case> cases = {
      {"unknown datatype", CloudBuilder({{"x", 0, 9}}, 4).Put(0.f).Build(1), "unknow type: 9"},
      {"truncated", truncated, "cloud data ends at byte 10, a value of 4 bytes at byte 8 does not fit"},
      {"offset past the data", past.Put(0.f).Build(1),
       "cloud data ends at byte 4, a value of 4 bytes at byte 12 does not fit"},
      {"hostile point_step", hostile_step,
       "cloud data ends at byte 12, a value of 4 bytes at byte 2147483648 does not fit"},
      {"zero point_step", zero_step, "point cloud text would pass 1073741824 bytes"},
      {"2^64 empty lines", empty_rows, "point cloud text would pass 1073741824 bytes"},
      {"long lines repeated", counted.Build(UINT32_MAX), "point cloud text would pass 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    auto pcd = EncodeMapPCD(c.cloud);
    ASSERT_FALSE(pcd.ok()) << c.name;
    EXPECT_EQ(pcd.error().message(), c.error) << c.name;
  }
}

// Every way of writing rows keeps the text within the bound, to the byte.
TEST(Pcd, TextBoundIsExact) {
  struct Case {
    const char* name;
    sensor_msgs::PointCloud2 cloud;
  };
  // One case for each shape of cloud, each with over 200,000 bytes of text. Here a line is 41
  // bytes, so 5000 points give 205,000.
  std::vector<std::array<double, 3>> pts(5000, {1.5, -2.25, 1e6});
  auto repeated = XyzCloud({{1, 2, 3}});
  repeated.PointStep = 0;
  repeated.Width = 10000;
  CloudBuilder ints({{"i", 0, PointField::INT32, 3}}, 12);
  for (int i = 0; i < 3 * 10000; ++i) ints.Put(int32_t{-i});
  auto no_fields = CloudBuilder({}, 0).Build(300000);
  std::vector<Case> cases = {
      {"plain FLOAT32", XyzCloud(pts)},
      {"INT32 with counts", ints.Build(10000)},
      {"point_step 0", repeated},
      {"no fields", no_fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = PcdData(c.cloud);
    ASSERT_TRUE(whole.ok());
    ASSERT_GT(whole->size(), 200000u);
    // A bound equal to the text's size passes and one byte less is refused; the message repeats
    // the bound that was given, not the default.
    EXPECT_EQ(*PcdData(c.cloud, whole->size()), *whole);
    auto over = PcdData(c.cloud, whole->size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "point cloud text would pass " + std::to_string(whole->size() - 1) + " bytes");
    // The header counts in the record's bound.
    const uint64_t text = PcdHeader(c.cloud)->size() + whole->size();
    EXPECT_TRUE(EncodeMapPCD(c.cloud, text).ok());
    EXPECT_FALSE(EncodeMapPCD(c.cloud, text - 1).ok());
  }
}

// Types outside 1..7 are refused, FLOAT64 among them; the first such field names its code.
TEST(Pcd, DatatypesOutsideOneToSevenAreRefused) {
  struct Case {
    std::vector<uint8_t> types;
    const char* error;
  };
  const Case cases[] = {
      {{PointField::FLOAT64}, "unknow type: 8"},      {{PointField::FLOAT32, PointField::FLOAT64, 9}, "unknow type: 8"},
      {{9, PointField::FLOAT64}, "unknow type: 9"},   {{0}, "unknow type: 0"},
      {{PointField::UINT8, 255}, "unknow type: 255"},
  };
  for (const auto& c : cases) {
    std::vector<testutil::FieldSpec> fields;
    // All fields sit at offset 0 and the point has 8 bytes, enough even for a FLOAT64, so the
    // error can only come from the type and not from missing data.
    for (size_t i = 0; i < c.types.size(); ++i) fields.push_back({"f" + std::to_string(i), 0, c.types[i]});
    CloudBuilder b(fields, 8);
    auto cloud = b.Put(0.0).Build(1);
    SCOPED_TRACE(c.error);
    // Header and data are each asked on their own, as both must refuse the type with the same
    // message.
    auto header = PcdHeader(cloud);
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().message(), c.error);
    auto data = PcdData(cloud);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message(), c.error);
    auto pcd = EncodeMapPCD(cloud);
    ASSERT_FALSE(pcd.ok());
    EXPECT_EQ(pcd.error().message(), c.error);
  }
}

// The fast float writer against printf, which rounds correctly, on random bit patterns and
// the edges: ties, subnormals, large values, signed zero.
TEST(Pcd, FloatsMatchPrintf) {
  // 0.001953125 is 2^-9, exactly representable and exactly halfway at eight decimals: printf
  // rounds it to even, 0.00195312. A writer that rounds halves up would give 0.00195313.
  std::vector<float> values = {0.f,           -0.f,    0.001953125f, -0.001953125f, 1e-45f,       1.17549435e-38f,
                               3.4028235e38f, 1e20f,   16777216.f,   0.5f,          0.999999999f, 2.5e-9f,
                               5e-9f,         1.5e-8f, -123.456f};
  // The fixed seed makes the bit patterns the same on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
  }
  for (int i = 0; i < 20000; ++i) values.push_back(std::uniform_real_distribution<float>(-200.f, 200.f)(rng));
  CloudBuilder b({{"v", 0, PointField::FLOAT32}}, 4);
  std::string expected;
  // The largest float has 39 digits before the point; with sign, decimals, space, newline and
  // terminator that is 52 bytes, well within the buffer.
  char buf[128];
  for (float v : values) {
    b.Put(v);
    std::snprintf(buf, sizeof buf, "%.8f \n", static_cast<double>(v));
    expected += buf;
  }
  EXPECT_EQ(*PcdData(b.Build(static_cast<uint32_t>(values.size()))), expected);
}

}  // namespace
}  // namespace tarn::ros
