#include "paint/raster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paint/internal/raster_walk.h"
#include "paint/internal/raster_work.h"
#include "paint/layout_builders.h"
#include "paint/pnm.h"
#include "paint/raster_reference.h"

namespace tarn::paint {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::set<std::pair<int64_t, int64_t>> AsSet(const std::vector<Pixel>& px) {
  std::set<std::pair<int64_t, int64_t>> out;
  for (const Pixel& p : px) out.insert({p.x, p.y});
  return out;
}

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
      if (static_cast<unsigned char>(img->pixels[static_cast<size_t>(y * img->width + x)]) == 255) out.insert({x, y});
    }
  }
  return out;
}

Layout Wall(double ax, double ay, double bx, double by, int32_t type = kErase) {
  return Wall(Pose{ax, ay}, Pose{bx, by}, type);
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
  EXPECT_THAT(*px, ElementsAre(Pixel{0, 0}, Pixel{1, 0}, Pixel{1, 1}, Pixel{0, 1}, Pixel{2, 1}, Pixel{1, 2},
                               Pixel{0, 2}, Pixel{2, 2}, Pixel{2, 3}, Pixel{1, 3}, Pixel{2, 4}, Pixel{1, 4}));
}

TEST(WalkTest, KeepsFractionsAndEndsWithinAPixel) {
  auto walk = GetLinePoints(Pose{0.5, 0.25}, Pose{3.5, 1.25});
  ASSERT_FALSE(walk.empty());
  EXPECT_DOUBLE_EQ(walk.front().x, 0.5);
  EXPECT_LT(std::fabs(walk.back().x - 3.5), 1);
  EXPECT_LT(std::fabs(walk.back().y - 1.25), 1);
  for (const Pose& p : walk) EXPECT_DOUBLE_EQ(p.x - std::floor(p.x), 0.5);
  EXPECT_EQ(GetLinePoints(Pose{1, 1}, Pose{1.5, 1.5}).size(), 1u);
}

TEST(DiscTest, RadiusOneInOrder) {
  auto px = GetPosesFromCircle(Pose{5, 5}, 1);
  ASSERT_TRUE(px.ok());
  EXPECT_THAT(*px, ElementsAre(Pixel{4, 5}, Pixel{5, 4}, Pixel{5, 5}, Pixel{5, 6}, Pixel{6, 5}));
}

TEST(DiscTest, MatchesTheDistanceTestEverywhere) {
  // The column runs must hold exactly the pixels the plain distance test accepts.
  for (double r : {0.5, 1.0, 1.5, 2.9, 7.3, 8.0, 33.3}) {
    for (Pose c : {Pose{0, 0}, Pose{5.5, 5.5}, Pose{-3.25, 10.75}, Pose{100.1, -7.9}}) {
      std::vector<Pixel> want;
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
  for (double r : {0.0, -1.0, std::nan(""), 1e13, double{INFINITY}}) {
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
  EXPECT_EQ(px->size(), 100u);
  EXPECT_EQ(AsSet(*px), want);
  EXPECT_FALSE(GetPosesFromRectangle({{0, 0}, {10, 0}}).ok());
  EXPECT_FALSE(IsPointInPolygon({{0, 0}, {1, 1}}, 0, 0));
}

TEST(FlipTest, YCountsFromTheTop) {
  std::vector<Layout> layouts = {Wall(1, 0, 1, 100), Stroke({{2, 30}, {3, 40}}, 1), Block({{0, 0}, {1, 1}, {0, 1}})};
  layouts[0].rectangle = std::vector<Pose>{{4, 25}};
  ASSERT_TRUE(ChangeCoordinateFromLeftBottomToUppon(BlankP5(10, 100), layouts).ok());
  EXPECT_EQ(layouts[0].start_point->y, 100);
  EXPECT_EQ(layouts[0].end_point->y, 0);
  EXPECT_EQ((*layouts[0].rectangle)[0].y, 75);
  EXPECT_EQ((*layouts[1].points)[1].y, 60);
  EXPECT_EQ((*layouts[2].rectangle)[2].y, 99);
  EXPECT_EQ((*layouts[1].points)[0].x, 2);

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
  const Case cases[] = {
      {"erase wall", {Wall(10, 5, 10, 20)}, column},
      {"forbidden wall is dropped", {Wall(10, 5, 10, 20, kForbidden)}, none},
      {"stroke of one point paints nothing", {Stroke({{5, 5}}, 1)}, none},
      {"stroke shorter than a pixel is one disc",
       {Stroke({{5, 5}, {5.5, 5}}, 1)},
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
  const Case cases[] = {
      {"stroke with radius 0", Stroke({{1, 1}, {2, 2}}, 0, kLiftArea)},
      {"block of two vertices", Block({{0, 0}, {1, 1}}, kForbidden)},
      {"wall without an end", no_end},
      {"not a number", Wall(std::nan(""), 1, 2, 2)},
      {"coordinate beyond the bound", Wall(1, 1, 1e13, 2)},
      {"radius beyond the bound", Stroke({{1, 1}, {2, 2}}, 1e13)},
      {"infinite radius", Stroke({{1, 1}, {2, 2}}, INFINITY)},
  };
  for (const Case& c : cases) {
    auto out = FusionEditLayout(BlankP5(20, 20), {c.layout});
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), "invalid bs points") << c.name;
  }
  EXPECT_EQ(FusionEditLayout(std::nullopt, {}).error().message(), "invalid map data");
}

TEST(FusionTest, LargeBlockIsClippedToTheImage) {
  // A block the size of the coordinate bound costs only the pixels of the image.
  const double big = kMaxCoordinate;
  auto out = FusionEditLayout(BlankP5(50, 40), {Block({{-big, -big}, {big, -big}, {big, big}, {-big, big}})});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(WhitePixels(*out).size(), 50u * 40u);
}

TEST(FusionTest, FlippedPoseAtTheBottomEdgeFallsOff) {
  std::vector<Layout> layouts = {Wall(3, 0, 3, 0), Wall(6, 100, 6, 100)};
  ASSERT_TRUE(ChangeCoordinateFromLeftBottomToUppon(BlankP5(10, 100), layouts).ok());
  auto out = FusionEditLayout(BlankP5(10, 100), layouts);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(WhitePixels(*out), (std::set<std::pair<int64_t, int64_t>>{{6, 0}}));
}

// The shapes users draw and the ones that stress the clipping, painted exactly as the rules read.
TEST(FusionTest, PaintsThePixelsTheRulesGive) {
  struct Case {
    const char* name;
    int64_t w, h;
    std::vector<Layout> layouts;
  };
  std::vector<Pose> zigzag;
  for (int i = 0; i <= 24; ++i) zigzag.push_back({i % 2 == 0 ? 3.25 : 396.5, 6.75 + 16.25 * i});
  std::vector<Layout> hexagons;
  for (int i = 0; i < 60; ++i) {
    std::vector<Pose> v;
    const double cx = 4 + (i * 37) % 53 + 0.3, cy = 3 + (i * 23) % 55 + 0.6, r = 30 + i % 16;
    for (int k = 0; k < 6; ++k) v.push_back({cx + r * std::cos(k + 0.2 * i), cy + r * std::sin(k + 0.2 * i)});
    hexagons.push_back(Block(v));
  }
  // Both ends share their fractions, as the flip of a drawing leaves them: the walk's rounding
  // then keeps the end test from ever holding.
  std::vector<Layout> unending = {
      Stroke({{12.855305831732572, 25.521023974581016}, {-125.14469416826742, 264.521023974581}}, 3)};
  EXPECT_TRUE(ChangeCoordinateFromLeftBottomToUppon(BlankP5(40, 40), unending).ok());
  std::vector<Layout> mixed = {Block({{-3.5, 2}, {40, -7.25}, {28.5, 31}, {12, 8}, {3, 35.5}}),
                               Stroke({{31.7, -4.2}, {2.1, 12.9}, {18.6, 29.3}}, 2.5), Wall(-2.7, 30.4, 33.2, -3.6),
                               Wall(18.2, -4.6, 14.9, 40.3, kForbidden),
                               Stroke({{5, 5}, {25.5, 20.25}}, 4, kNarrowCorridor)};
  // Rows of 300 pixels over many words of painted pixels, painted in parts with stretches left
  // between them and then across those.
  std::vector<Layout> apart;
  for (int i = 0; i < 40; ++i) {
    const double x = (i * 67) % 290 + 0.3, y = (i * 31) % 80 - 5.6;
    apart.push_back(Block({{x, y}, {x + 1 + i % 9, y}, {x + 1 + i % 9, y + 20 + i}, {x, y + 20 + i}}));
  }
  apart.push_back(Block({{-3, 20.5}, {310, 28.5}, {140, 70.5}}));
  apart.push_back(Stroke({{-5, 40}, {150.5, 45.25}, {310, 50}}, 6.5));
  apart.push_back(Block({{50.5, -1}, {250.5, -1}, {250.5, 95}, {50.5, 95}}));
  const Case cases[] = {
      {"zig-zag stroke of radius 40 across a 400x400 map", 400, 400, {Stroke(zigzag, 40)}},
      {"60 hexagons on a 60x60 map", 60, 60, hexagons},
      {"walk that rounding keeps from its end", 40, 40, unending},
      {"mixed shapes partly outside", 37, 29, mixed},
      {"walks sharing the fractions of one axis",
       40,
       30,
       {Stroke({{10.25, 5.5}, {30.25, 5.5}, {30.25, 20.75}, {5.25, 12}, {5.25, 28.5}}, 3.7f)}},
      {"long walks entering and leaving",
       50,
       30,
       {Stroke({{-300.3, 12.7}, {500.1, 20.2}, {20.4, -700.9}, {-60.6, 80.8}}, 3.5)}},
      {"walk far past the image", 30, 30, {Stroke({{-20000.5, -900.25}, {-19000.5, 9000.75}}, 6)}},
      {"walk beside the image", 30, 30, {Stroke({{-10.5, -5000.25}, {-9.75, 5000.5}}, 9.5)}},
      {"shallow wall from far", 30, 20, {Wall(-5000.5, 3.2, 6000.7, 15.9)}},
      {"steep walls from far", 20, 30, {Wall(3.3, -8000.1, 9.8, 9000.4), Wall(16.6, 7000.3, 15.1, -9000.2)}},
      {"vertical wall from far", 20, 30, {Wall(7.4, -8000.6, 7.4, 9000.2)}},
      {"wide disc around the image", 20, 10, {Stroke({{-500.5, 4.5}, {-500, 4.25}}, 510.5)}},
      {"polygon with far vertices", 30, 30, {Block({{-1e7, 3.5}, {1e7, 9.25}, {-3.75, 1e7}})}},
      {"blocks over parts of rows that never touch, then across them", 300, 90, apart},
  };
  for (const Case& c : cases) {
    auto out = FusionEditLayout(BlankP5(c.w, c.h), c.layouts);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_TRUE(*out == PaintedByReference(c.w, c.h, c.layouts)) << c.name;
  }
}

TEST(FusionTest, RandomLayoutsPaintThePixelsTheRulesGive) {
  std::mt19937 rng(20240611);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    const int64_t w = 1 + pick(48), h = 1 + pick(48);
    // Mostly near the image; sometimes far, sometimes on quarter pixels, whose walks are exact.
    auto coordinate = [&](int64_t size) {
      double v = pick(8) == 0 ? uniform(-3000, 3000) : uniform(-20, static_cast<double>(size) + 20);
      return pick(4) == 0 ? std::round(v * 4) / 4 : v;
    };
    auto pose = [&] { return Pose{coordinate(w), coordinate(h)}; };
    std::vector<Layout> layouts;
    for (int i = 1 + pick(4); i > 0; --i) {
      const int32_t type = pick(5) == 0 ? kForbidden : kErase;
      std::vector<Pose> v(static_cast<size_t>(2 + pick(7)));
      for (Pose& p : v) p = pose();
      switch (pick(3)) {
        case 0: {
          const float radii[] = {0.3f, 0.5f, 1, 1.5f, 2.9f, 7.3f, 12.6f};
          layouts.push_back(Stroke(v, radii[pick(7)], type));
          break;
        }
        case 1:
          v.push_back(pose());
          layouts.push_back(Block(v, type));
          break;
        default:
          layouts.push_back(Wall(v[0].x, v[0].y, v[1].x, v[1].y, type));
      }
    }
    auto out = FusionEditLayout(BlankP5(w, h), layouts);
    ASSERT_TRUE(out.ok()) << "round " << round << ": " << out.error().message();
    ASSERT_TRUE(*out == PaintedByReference(w, h, layouts)) << "round " << round;
  }
}

TEST(FusionTest, FarCoordinatesAreClipped) {
  // Shapes reaching a billion pixels away paint their pixels in the image, at once.
  using Set = std::set<std::pair<int64_t, int64_t>>;
  Set row5, column7, rows7to13, columns10to14, diagonal, all;
  for (int64_t i = 0; i < 30; ++i) {
    row5.insert({i, 5});
    column7.insert({7, i});
    for (int64_t k = 7; k <= 13; ++k) rows7to13.insert({i, k});
    for (int64_t k = 10; k <= 14; ++k) columns10to14.insert({k, i});
    for (int64_t k = 0; k < 30; ++k) {
      all.insert({i, k});
      if (std::abs(i - k) <= 1) diagonal.insert({i, k});
    }
  }
  const double far = 1e9;
  struct Case {
    const char* name;
    Layout layout;
    Set want;
  };
  const Case cases[] = {
      {"flat wall", Wall(-far, 5, far, 5), row5},
      {"vertical wall", Wall(7, far, 7, -far), column7},
      {"flat stroke", Stroke({{-far, 10}, {far, 10}}, 3), rows7to13},
      {"vertical stroke", Stroke({{12, far}, {12, -far}}, 2), columns10to14},
      {"diagonal stroke", Stroke({{-far, -far}, {far, far}}, 1), diagonal},
      {"triangle", Block({{-far, -far}, {far, -far}, {0, far}}), all},
      {"disc", Stroke({{-far, 15}, {-far + 0.5, 15}}, 2 * far), all},
  };
  for (const Case& c : cases) {
    auto out = FusionEditLayout(BlankP5(30, 30), {c.layout});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(WhitePixels(*out), c.want) << c.name;
    // Charged for what reaches the image, not for the billions of steps beside it.
    EXPECT_LT(*PaintingCost(30, 30, {c.layout}), 100000) << c.name;
  }
}

TEST(FusionTest, LargeDrawnLayoutsPaint) {
  // 100,000 points of strokes 100 pixels wide, drawn every 5 pixels across a 4000x4000 map.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> turn(-0.4, 0.4);
  std::vector<Layout> strokes;
  double x = 2000, y = 2000, heading = 0;
  for (int s = 0; s < 10; ++s) {
    std::vector<Pose> pts;
    for (int i = 0; i < 10000; ++i) {
      heading += turn(rng);
      x += 5 * std::cos(heading);
      y += 5 * std::sin(heading);
      if (x < 0 || x > 4000) heading = M_PI - heading;
      if (y < 0 || y > 4000) heading = -heading;
      pts.push_back({x, y});
    }
    strokes.push_back(Stroke(pts, 50));
  }
  auto out = FusionEditLayout(BlankP5(4000, 4000), strokes);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // With room to spare: drawings several times as large still paint.
  EXPECT_LT(*PaintingCost(4000, 4000, strokes), kWorkBudget / 4);
  auto img = DecodeGreyPnm(*out);
  ASSERT_TRUE(img.ok());
  for (const Layout& l : strokes) {
    for (const Pose& p : *l.points) {
      const auto px = static_cast<int64_t>(p.x), py = static_cast<int64_t>(p.y);
      if (px < 0 || px >= 4000 || py < 0 || py >= 4000) continue;
      ASSERT_EQ(static_cast<unsigned char>(img->pixels[static_cast<size_t>(py * 4000 + px)]), 255);
    }
  }

  // Many points on a small map cost their positions, not a share of the image.
  std::vector<Layout> scribble(1, Stroke({}, 8));
  for (int i = 0; i < 200000; ++i) scribble[0].points->push_back({double(i % 20), double(i % 7)});
  EXPECT_TRUE(FusionEditLayout(BlankP5(20, 20), scribble).ok());
}

TEST(FusionTest, LayoutsBeyondTheWorkBoundAreRefused) {
  // A polygon of 40,000 vertices zig-zagging over the whole height crosses every row 40,000
  // times: far beyond the bound, and refused before any row is filled.
  std::vector<Pose> teeth;
  for (int i = 0; i < 20000; ++i) {
    teeth.push_back({i * 0.2, -1});
    teeth.push_back({i * 0.2 + 0.1, 4001});
  }
  auto out = FusionEditLayout(BlankP5(4000, 4000), {Block(teeth)});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "invalid bs points");
  // Not when it is only drawn, not erased.
  EXPECT_TRUE(FusionEditLayout(BlankP5(4000, 4000), {Block(teeth, kForbidden)}).ok());
  EXPECT_EQ(*PaintingCost(4000, 4000, {Block(teeth, kForbidden)}), 0);
  EXPECT_EQ(PaintingCost(4000, 4000, {Block(teeth, kForbidden), Wall(1, 1, std::nan(""), 2)}).error().message(),
            "invalid bs points");
}

// The work of the whole set is weighed before anything is painted, each kind at its measured
// cost: a set over the budget is refused whatever it starts with, before the image is decoded.
TEST(FusionTest, SetsOverTheBudgetAreRefusedBeforePainting) {
  constexpr int64_t kSide = 4000;
  // Polygons whose edges all cross every row, in zig-zag: each row's crossings are sorted anew.
  auto zigzag = [](int vertices) {
    std::vector<Pose> v;
    for (int i = 0; i < vertices / 2; ++i) {
      v.push_back({i * 0.2, -1});
      v.push_back({i * 0.2 + 0.1, kSide + 1.0});
    }
    return Block(v);
  };
  // A stroke 200 pixels wide across the map and back, 2000 times.
  std::vector<Pose> sweep;
  for (int k = 0; k < 2000; ++k) sweep.push_back({k % 2 == 0 ? 100.5 : 3900.5, 200.0 + k % 10});
  struct Case {
    const char* name;
    std::vector<Layout> layouts;
  };
  const Case cases[] = {
      // About ten seconds of painting; weighed with crossings at under half their time it passed.
      {"zig-zag polygon of 33,000 vertices", {zigzag(33000)}},
      {"a wall, then a stroke over the budget", {Wall(1, 1, 3000, 2000), Stroke(sweep, 100)}},
      {"a large block, then a stroke over the budget",
       {Block({{0.5, 0.5}, {3000.5, 0.5}, {3000.5, 3000.5}, {0.5, 3000.5}}), Stroke(sweep, 100)}},
      {"three polygons each within the budget", {zigzag(5000), zigzag(5000), zigzag(5000)}},
  };
  const std::string image = BlankP5(kSide, kSide);
  // The raster cut short: decoding it fails, so only a set weighed first gets the layouts' error.
  const std::string cut = image.substr(0, image.size() - 1);
  for (const Case& c : cases) {
    auto cost = PaintingCost(kSide, kSide, c.layouts);
    ASSERT_TRUE(cost.ok()) << c.name;
    EXPECT_GT(*cost, kWorkBudget) << c.name;
    // Every layout's work is charged, the first ones' included; the set's pixels, and the
    // stretches of them found unpainted, once: no more than the layouts' charges together, and
    // no less than them but for one image each after the first.
    int64_t sum = 0;
    for (const Layout& l : c.layouts) sum += *PaintingCost(kSide, kSide, {l});
    const double per_image = kSide * kSide * (1 / internal::kPixelsPerUnit + internal::kGap);
    const auto more = static_cast<double>(c.layouts.size() - 1);
    EXPECT_LE(*cost, sum) << c.name;
    EXPECT_GE(static_cast<double>(*cost), static_cast<double>(sum) - more * per_image - 2) << c.name;
    for (const std::string* bytes : {&image, &cut}) {
      auto out = FusionEditLayout(*bytes, c.layouts);
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), "invalid bs points") << c.name;
    }
  }
  EXPECT_LE(*PaintingCost(kSide, kSide, {zigzag(5000)}), kWorkBudget);
  auto within = FusionEditLayout(cut, {Wall(1, 1, 3000, 2000)});
  ASSERT_FALSE(within.ok());
  EXPECT_EQ(within.error().message(), "pnm: unexpected end of data");
}

TEST(WalkTest, EndsAfterItsStepsWhenRoundingMissesTheEnd) {
  // Rounding leaves the walk just over a pixel from b on the longer axis after its 2761
  // steps; walked on, it would turn away for ever.
  const Pose a{290.85467903291828, -2728.6196929775856}, b{-1415.1453209670817, -5490.6196929775851};
  auto walk = GetLinePoints(a, b);
  EXPECT_EQ(walk.size(), 2762u);
  EXPECT_EQ(walk.size(), Reference::Walk(a, b).size());
  EXPECT_LT(std::fabs(walk.back().x - b.x), 1);
  EXPECT_LT(std::fabs(walk.back().y - b.y), 1.01);
}

// The jumps over a walk or a wall land exactly where stepping one at a time in floating point
// does, across binades, zero and fractions of every length.
class JumpTest : public ::testing::Test {
 protected:
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  // A value of the given binary scale, sometimes a whole or half number, sometimes just below a
  // power of two, where rounding changes.
  double Value(int scale) {
    const double top = std::ldexp(1.0, scale);
    switch (Pick(0, 3)) {
      case 0:
        return std::round(Uniform(-top, top) * 2) / 2;
      case 1:
        return (Pick(0, 1) != 0 ? 1 : -1) * (top - Uniform(0, 3000));
      default:
        return Uniform(-top, top);
    }
  }

  std::mt19937_64 rng_{11};
};

TEST_F(JumpTest, AxisSteps) {
  for (int i = 0; i < 2000; ++i) {
    const double x = Value(static_cast<int>(Pick(-3, 40))), s = Pick(0, 1) != 0 ? 1 : -1;
    const int64_t k = Pick(0, 20000);
    double want = x;
    for (int64_t j = 0; j < k; ++j) want += s;
    ASSERT_EQ(internal::StepAxis(x, s, k), want) << std::hexfloat << x << " " << s << " " << k;
  }
}

TEST_F(JumpTest, WalkPositionsAndEnd) {
  int late = 0, unending = 0;
  for (int i = 0; i < 3000; ++i) {
    Pose a{Value(static_cast<int>(Pick(-2, 12))), Value(static_cast<int>(Pick(-2, 12)))};
    Pose b{a.x + Value(static_cast<int>(Pick(0, 11))), a.y + Value(static_cast<int>(Pick(0, 11)))};
    if (i % 2 == 0) {
      // As the flip leaves a drawing: both ends keep the fractions of their distances from the
      // top, so their distance is a whole number give or take rounding.
      const double h = static_cast<double>(Pick(1, 4000)), v = Uniform(0, 4000);
      a = {Uniform(-3000, 3000), h - v};
      b = {a.x + static_cast<double>(Pick(-3000, 3000)), h - (v + static_cast<double>(Pick(-3000, 3000)))};
    }
    const internal::WalkPath walk(a, b);
    const auto positions = Reference::Walk(a, b);
    const auto last = static_cast<int64_t>(positions.size()) - 1;
    ASSERT_EQ(walk.Last(), last) << std::hexfloat << a.x << "," << a.y << " -> " << b.x << "," << b.y;
    if (last > walk.classic()) ++late;
    if (last == walk.classic() && !walk.Ends(walk.At(last))) ++unending;
    internal::WalkPath::State s = walk.Start();
    for (int64_t n = 0; n <= last; ++n, s = walk.Next(s)) {
      if (n % 97 != 0 && n + 3 < last) continue;
      const internal::WalkPath::State at = walk.At(n);
      ASSERT_EQ(at.x, s.x) << n;
      ASSERT_EQ(at.y, s.y) << n;
      ASSERT_EQ(at.err, s.err) << n;
    }
  }
  // The sample holds walks whose end only rounding decides.
  EXPECT_GT(late, 0);
  EXPECT_GT(unending, 0);
}

TEST_F(JumpTest, SumTerms) {
  for (int i = 0; i < 1000; ++i) {
    // Steps of every length and, with few significant bits, steps that fall half-way between
    // two sums in some binade and are rounded to even.
    double step = Pick(0, 3) == 0 ? 1 : 1 / Uniform(1, std::ldexp(1.0, static_cast<int>(Pick(1, 30))));
    if (Pick(0, 2) == 0) {
      step = std::min(1.0, std::ldexp(static_cast<double>(Pick(1, 1 << 20) * 2 + 1), -static_cast<int>(Pick(21, 62))));
    }
    // Stop somewhere within 30,000 terms, often just around a power of two.
    double limit = step * Uniform(0, 30000);
    if (Pick(0, 1) != 0) {
      int e;
      std::frexp(limit, &e);
      limit = std::ldexp(1.0, e) + step * Uniform(-3, 3);
    }
    auto keep = [limit](double t) { return t <= limit; };
    double want = 0;
    while (want + step <= limit) want += step;
    ASSERT_EQ(internal::LastKept(0, step, keep), want) << std::hexfloat << step << " " << limit;
  }
}

}  // namespace
}  // namespace tarn::paint
