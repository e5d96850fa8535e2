/*
 * Checks how edit layouts are turned into pixels and painted onto a grey map image. The first
 * tests call the shape functions directly: lines, the walk along a stroke, discs and polygons,
 * some compared in exact order and some as sets. The later ones flip layouts from a bottom-left to
 * a top-left origin and run FusionEditLayout on a blank P5 image, then decode the result and
 * collect its white pixels. Layouts that cannot be drawn must give an error instead of an image.
 */
#include "maps/raster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "maps/pnm.h"

namespace tarn::maps {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A set forgets order and duplicates, so tests that care about either must look at the vector
// itself.
std::set<std::pair<int64_t, int64_t>> AsSet(const std::vector<Pixel>& px) {
  std::set<std::pair<int64_t, int64_t>> out;
  for (const Pixel& p : px) out.insert({p.x, p.y});
  return out;
}

// Each pixel starts at zero, so a white pixel found later was painted by the code under test.
std::string BlankP5(int64_t w, int64_t h) {
  return EncodeP5(GreyImage{w, h, std::string(static_cast<size_t>(w * h), 0)});
}

// The white pixels of a painted P5 image.
std::set<std::pair<int64_t, int64_t>> WhitePixels(const std::string& p5) {
  auto img = DecodeGreyPnm(p5);
  EXPECT_TRUE(img.ok()) << img.error().message();
  std::set<std::pair<int64_t, int64_t>> out;
  for (int64_t y = 0; y < img->height; ++y) {
    for (int64_t x = 0; x < img->width; ++x) {
      // Pixels are stored row by row, so (x, y) is at y * width + x. Where char is signed, 255
      // would read as -1 without the cast.
      if (static_cast<unsigned char>(img->pixels[static_cast<size_t>(y * img->width + x)]) == 255) out.insert({x, y});
    }
  }
  return out;
}

Layout Wall(double ax, double ay, double bx, double by, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kVirtualWall;
  l.start_point = Pose{ax, ay};
  l.end_point = Pose{bx, by};
  return l;
}

Layout Block(std::vector<Pose> v, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kBlock;
  l.rectangle = std::move(v);
  return l;
}

Layout StrokeOf(std::vector<Pose> pts, float radius, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kCircle;
  l.points = std::move(pts);
  l.radius = radius;
  return l;
}

TEST(LineTest, WallsPaintTheirPixels) {
  struct Case {
    const char* name;
    Pose a, b;
    std::set<std::pair<int64_t, int64_t>> want;
  };
  std::set<std::pair<int64_t, int64_t>> column10, row0, rows01;
  for (int y = 5; y <= 20; ++y) column10.insert({10, y});
  for (int x = 0; x <= 10; ++x) {
    row0.insert({x, 0});
    rows01.insert({x, 0});
    rows01.insert({x, 1});
  }
  // At y = 0.5 the row rounds up to 1 and row 0 is painted too, giving 22 pixels for x from 0 to
  // 10; at y = 0 there is just the one row of 11. Swapping the ends must not change the set.
  const Case cases[] = {
      {"vertical down", {10, 5}, {10, 20}, column10},
      {"vertical up", {10, 20}, {10, 5}, column10},
      {"flat row is one row high", {0, 0}, {10, 0}, row0},
      {"half row rounds up and keeps the row below", {0, 0.5}, {10, 0.5}, rows01},
      {"reversed ends give the same wall", {10, 0}, {0, 0}, row0},
  };
  for (const Case& c : cases) {
    auto px = GetPosesFromLine(c.a, c.b);
    ASSERT_TRUE(px.ok()) << c.name;
    EXPECT_EQ(AsSet(*px), c.want) << c.name;
  }
  EXPECT_EQ(GetPosesFromLine(std::nullopt, Pose{1, 1}).error().message(), "invalid bs points");
}

TEST(LineTest, SteepWallIsWidenedSideways) {
  // Steeper than 45 degrees: each step adds the pixels left and right within the bounds.
  auto px = GetPosesFromLine(Pose{0, 0}, Pose{2, 4});
  ASSERT_TRUE(px.ok());
  // The order is part of the check: the centre of each step, then its left and right neighbours.
  // The centres are (0,0), (1,1), (1,2), (2,3) and (2,4). Neighbours outside x 0 to 2 are dropped,
  // so the first step lacks x = -1 and the last two lack x = 3.
  EXPECT_THAT(*px, ElementsAre(Pixel{0, 0}, Pixel{1, 0}, Pixel{1, 1}, Pixel{0, 1}, Pixel{2, 1}, Pixel{1, 2},
                               Pixel{0, 2}, Pixel{2, 2}, Pixel{2, 3}, Pixel{1, 3}, Pixel{2, 4}, Pixel{1, 4}));
}

TEST(WalkTest, KeepsFractionsAndEndsWithinAPixel) {
  auto walk = GetLinePoints(Pose{0.5, 0.25}, Pose{3.5, 1.25});
  ASSERT_FALSE(walk.empty());
  EXPECT_DOUBLE_EQ(walk.front().x, 0.5);
  EXPECT_LT(std::fabs(walk.back().x - 3.5), 1);
  EXPECT_LT(std::fabs(walk.back().y - 1.25), 1);
  // x is the longer axis here (3 against 1), so it advances in whole pixels and keeps the .5 it
  // started with.
  for (const Pose& p : walk) EXPECT_DOUBLE_EQ(p.x - std::floor(p.x), 0.5);
  // Ends less than a pixel apart give the start alone.
  EXPECT_EQ(GetLinePoints(Pose{1, 1}, Pose{1.5, 1.5}).size(), 1u);
}

TEST(DiscTest, RadiusOneInOrder) {
  auto px = GetPosesFromCircle(Pose{5, 5}, 1);
  ASSERT_TRUE(px.ok());
  // Columns go left to right and each runs from low to high y. A pixel exactly one radius away
  // still belongs to the disc.
  EXPECT_THAT(*px, ElementsAre(Pixel{4, 5}, Pixel{5, 4}, Pixel{5, 5}, Pixel{5, 6}, Pixel{6, 5}));
}

TEST(DiscTest, MatchesTheDistanceTestEverywhere) {
  // The column runs must hold exactly the pixels the plain distance test accepts.
  for (double r : {0.5, 1.0, 1.5, 2.9, 7.3, 8.0, 33.3}) {
    // Centres off the grid and below zero exercise the rounding of the column ends.
    for (Pose c : {Pose{0, 0}, Pose{5.5, 5.5}, Pose{-3.25, 10.75}, Pose{100.1, -7.9}}) {
      std::vector<Pixel> want;
      // Scans the bounding box with x outside and y inside, the order the function must return,
      // because the matcher compares element by element.
      for (auto x = static_cast<int64_t>(std::round(c.x - r)); x <= std::round(c.x + r); ++x) {
        for (auto y = static_cast<int64_t>(std::round(c.y - r)); y <= std::round(c.y + r); ++y) {
          double dx = static_cast<double>(x) - c.x, dy = static_cast<double>(y) - c.y;
          if (dx * dx + dy * dy <= r * r) want.push_back({x, y});
        }
      }
      auto got = GetPosesFromCircle(c, r);
      ASSERT_TRUE(got.ok());
      EXPECT_THAT(*got, ElementsAreArray(want)) << "r=" << r << " c=" << c.x << "," << c.y;
    }
  }
}

TEST(DiscTest, RefusesBadCentreOrRadius) {
  // 1e7 is finite but still refused: a radius has an upper limit as well as having to be positive.
  for (double r : {0.0, -1.0, std::nan(""), 1e7, double{INFINITY}}) {
    EXPECT_EQ(GetPosesFromCircle(Pose{1, 1}, r).error().message(), "invalid bs points") << r;
  }
  EXPECT_FALSE(GetPosesFromCircle(std::nullopt, 1).ok());
  EXPECT_FALSE(GetPosesFromCircle(Pose{std::nan(""), 1}, 1).ok());
}

TEST(PolygonTest, SquareBlockAndEdges) {
  auto px = GetPosesFromRectangle({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  ASSERT_TRUE(px.ok());
  std::set<std::pair<int64_t, int64_t>> want;
  for (int x = 0; x < 10; ++x) {
    for (int y = 0; y < 10; ++y) want.insert({x, y});
  }
  // The far edges at x = 10 and y = 10 are outside, which leaves 10 by 10 pixels. The count also
  // catches duplicates that the set would hide.
  EXPECT_EQ(px->size(), 100u);
  EXPECT_EQ(AsSet(*px), want);
  EXPECT_FALSE(GetPosesFromRectangle({{0, 0}, {10, 0}}).ok());
  // Fewer than three vertices enclose nothing, not even a point that is itself a vertex.
  EXPECT_FALSE(IsPointInPolygon({{0, 0}, {1, 1}}, 0, 0));
}

TEST(FlipTest, YCountsFromTheTop) {
  std::vector<Layout> layouts = {Wall(1, 0, 1, 100), StrokeOf({{2, 30}, {3, 40}}, 1), Block({{0, 0}, {1, 1}, {0, 1}})};
  // A wall that also has a rectangle shows that the flip goes by which poses are set, not by the
  // kind of layout.
  layouts[0].rectangle = std::vector<Pose>{{4, 25}};
  ASSERT_TRUE(ChangeCoordinateFromLeftBottomToUppon(BlankP5(10, 100), layouts).ok());
  // The new y is the image height minus the old one: with height 100, 0 becomes 100, 25 becomes 75
  // and 1 becomes 99. x stays as it was.
  EXPECT_EQ(layouts[0].start_point->y, 100);
  EXPECT_EQ(layouts[0].end_point->y, 0);
  EXPECT_EQ((*layouts[0].rectangle)[0].y, 75);
  EXPECT_EQ((*layouts[1].points)[1].y, 60);
  EXPECT_EQ((*layouts[2].rectangle)[2].y, 99);
  EXPECT_EQ((*layouts[1].points)[0].x, 2);

  // An image that cannot be decoded has no height to flip by, so the layouts must come back
  // untouched.
  std::vector<Layout> kept = {Wall(1, 5, 1, 6)};
  EXPECT_FALSE(ChangeCoordinateFromLeftBottomToUppon("P7 junk", kept).ok());
  EXPECT_EQ(kept[0].start_point->y, 5);
}

TEST(FusionTest, PaintsOnlyEraseLayouts) {
  struct Case {
    const char* name;
    std::vector<Layout> layouts;
    std::set<std::pair<int64_t, int64_t>> want;
  };
  std::set<std::pair<int64_t, int64_t>> column, row, none;
  for (int y = 5; y <= 20; ++y) column.insert({10, y});
  for (int x = 0; x < 30; ++x) row.insert({x, 2});
  Layout bare_block, bare_stroke;
  bare_block.desc_type = kBlock;
  bare_stroke.desc_type = kCircle;
  // A stroke is painted along the segments between its points, so one point gives nothing. From
  // (5,5) to (5.5,5) the walk has a single position, hence one disc of five pixels. The long wall
  // keeps only x 0 to 29 of the 30-pixel image.
  const Case cases[] = {
      {"erase wall", {Wall(10, 5, 10, 20)}, column},
      {"forbidden wall is dropped", {Wall(10, 5, 10, 20, kForbidden)}, none},
      {"stroke of one point paints nothing", {StrokeOf({{5, 5}}, 1)}, none},
      {"stroke shorter than a pixel is one disc",
       {StrokeOf({{5, 5}, {5.5, 5}}, 1)},
       {{4, 5}, {5, 4}, {5, 5}, {5, 6}, {6, 5}}},
      {"shapes without their list are skipped", {bare_block, bare_stroke}, none},
      {"wall across the image is clipped", {Wall(-5, 2, 40, 2)}, row},
  };
  for (const Case& c : cases) {
    auto out = FusionEditLayout(BlankP5(30, 30), c.layouts);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(WhitePixels(*out), c.want) << c.name;
  }
}

TEST(FusionTest, BadLayoutsFailTheWholeFusion) {
  struct Case {
    const char* name;
    Layout layout;
  };
  Layout no_end = Wall(1, 1, 2, 2);
  no_end.end_point.reset();
  // The lift area and forbidden rows show that a shape is checked whatever its type: a sound
  // forbidden wall is dropped without error, but a forbidden block of two vertices fails the
  // fusion.
  const Case cases[] = {
      {"stroke with radius 0", StrokeOf({{1, 1}, {2, 2}}, 0, kLiftArea)},
      {"block of two vertices", Block({{0, 0}, {1, 1}}, kForbidden)},
      {"wall without an end", no_end},
      {"not a number", Wall(std::nan(""), 1, 2, 2)},
      {"far coordinate", Wall(1, 1, 1e7, 2)},
      {"huge radius", StrokeOf({{1, 1}, {2, 2}}, 1e7)},
      {"infinite radius", StrokeOf({{1, 1}, {2, 2}}, INFINITY)},
  };
  for (const Case& c : cases) {
    auto out = FusionEditLayout(BlankP5(20, 20), {c.layout});
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), "invalid bs points") << c.name;
  }
  EXPECT_EQ(FusionEditLayout(std::nullopt, {}).error().message(), "invalid map data");

  // More walk positions than the image's work budget allows, even though each is cheap.
  std::vector<Layout> long_stroke(1, StrokeOf({}, 8));
  // The points cycle within x 0 to 19 and y 0 to 6, so each one is valid and inside the image; the
  // total alone is too much.
  for (int i = 0; i < 200000; ++i) long_stroke[0].points->push_back({double(i % 20), double(i % 7)});
  EXPECT_EQ(FusionEditLayout(BlankP5(20, 20), long_stroke).error().message(), "invalid bs points");
}

TEST(FusionTest, LargeBlockIsClippedToTheImage) {
  // A block the size of the coordinate bound costs only the pixels of the image.
  const double big = kMaxCoordinate;
  // Coordinates exactly at the bound are still accepted, and the block covers all 2000 pixels.
  auto out = FusionEditLayout(BlankP5(50, 40), {Block({{-big, -big}, {big, -big}, {big, big}, {-big, big}})});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(WhitePixels(*out).size(), 50u * 40u);
}

TEST(FusionTest, FlippedPoseAtTheBottomEdgeFallsOff) {
  // In an image 100 high, y = 0 flips to 100, one past the last row 99, and paints nothing. y =
  // 100 flips to 0 and paints (6,0), since a wall of no length is still one pixel.
  std::vector<Layout> layouts = {Wall(3, 0, 3, 0), Wall(6, 100, 6, 100)};
  ASSERT_TRUE(ChangeCoordinateFromLeftBottomToUppon(BlankP5(10, 100), layouts).ok());
  auto out = FusionEditLayout(BlankP5(10, 100), layouts);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(WhitePixels(*out), (std::set<std::pair<int64_t, int64_t>>{{6, 0}}));
}

}  // namespace
}  // namespace tarn::maps
