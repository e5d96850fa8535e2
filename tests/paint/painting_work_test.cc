// The work the painter really does, counted as it paints (this build of it counts), never
// exceeds what the weighing charged for it beforehand: over random layouts and over layouts made
// to cost the most of each kind of work. Nor does a painting write any pixel of its fills twice,
// which is what lets the charge take one image of pixels for a whole set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "paint/internal/raster_work.h"
#include "paint/layout_builders.h"
#include "paint/pnm.h"
#include "paint/raster.h"

namespace tarn::paint {
namespace {

static_assert(internal::kCountingWork, "this test needs the painter built with its work counted");

constexpr double kFar = 1.0995e12;  // just under the coordinate bound, 2^40

// Points taking turns at a and b.
std::vector<Pose> BackAndForth(Pose a, Pose b, int points) {
  std::vector<Pose> out;
  for (int k = 0; k < points; ++k) out.push_back(k % 2 == 0 ? a : b);
  return out;
}

// A stroke of radius side / 20 wandering over a side x side map and over itself, side / 200
// between its points.
Layout Drawn(double side) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> turn(-0.4, 0.4);
  std::vector<Pose> wander;
  double x = side / 2, y = side / 2, heading = 0;
  for (int i = 0; i < 2000; ++i) {
    heading += turn(rng);
    x += side / 200 * std::cos(heading);
    y += side / 200 * std::sin(heading);
    if (x < 0 || x > side) heading = M_PI - heading;
    if (y < 0 || y > side) heading = -heading;
    wander.push_back({x, y});
  }
  return Stroke(std::move(wander), static_cast<float>(side / 20));
}

// Polygons zig-zagging over the whole height; scrambled, the teeth come in random order.
Layout Teeth(int64_t side, int vertices, bool scrambled) {
  std::vector<int> order(static_cast<size_t>(vertices / 2));
  std::iota(order.begin(), order.end(), 0);
  if (scrambled) std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const double pitch = static_cast<double>(side) / static_cast<double>(order.size());
  std::vector<Pose> v;
  for (int i : order) {
    v.push_back({i * pitch, -1});
    v.push_back({i * pitch + pitch / 2, static_cast<double>(side) + 1});
  }
  return Block(std::move(v));
}

class PaintingWorkTest : public ::testing::Test {
 protected:
  struct Counted {
    double work = 0;      // in the units of the charge
    int64_t filled = 0;   // pixel writes of the fills
    int64_t painted = 0;  // pixels white in the image painted
  };

  // Paints the layouts into a black width x height image; fails when the counted work exceeds
  // the charge, or the fills write more pixels than end up white (so some pixel twice).
  Counted Check(int64_t width, int64_t height, const std::vector<Layout>& layouts, const std::string& what) {
    Counted n;
    auto charged = PaintingCost(width, height, layouts);
    EXPECT_TRUE(charged.ok()) << what;
    if (!charged.ok()) return n;
    const std::string image = EncodeP5(GreyImage{width, height, std::string(static_cast<size_t>(width * height), 0)});
    internal::PaintedWork() = 0;
    internal::FilledPixels() = 0;
    auto painted = FusionEditLayout(image, layouts);
    n.work = internal::PaintedWork();
    n.filled = internal::FilledPixels();
    if (*charged > kWorkBudget) {
      EXPECT_FALSE(painted.ok()) << what;
      return n;
    }
    EXPECT_TRUE(painted.ok()) << what << ": " << painted.error().message();
    if (!painted.ok()) return n;
    // The count adds its terms in another order than the charge: equal sums may differ in their
    // last bits, far below a unit of work.
    EXPECT_LE(n.work, static_cast<double>(*charged) * (1 + 1e-9)) << what << " in " << width << "x" << height;
    auto out = DecodeGreyPnm(*painted);
    EXPECT_TRUE(out.ok()) << what;
    if (!out.ok()) return n;
    n.painted = std::count(out->pixels.begin(), out->pixels.end(), static_cast<char>(255));
    // Walls write their pixels without the fills' record, so those may be written again.
    EXPECT_LE(n.filled, n.painted) << what << " in " << width << "x" << height;
    return n;
  }
};

TEST_F(PaintingWorkTest, CostliestLayoutsOfEachKind) {
  // The work of each kind grows with the map as the charge does: a small map shows its bound.
  constexpr int64_t kSide = 1000;
  const double side = kSide;
  std::vector<Layout> discs, thin, rebuilt, edge, off_triangles, steep, shallow, diagonal, far_walls;
  for (int i = 0; i < 4; ++i) {
    // Each shares no column with the one before, so every row is painted anew.
    const double x = (i % 2 == 0 ? 0.25 : 0.75) * side + 0.123, y = ((i / 2) % 2 == 0 ? 0.25 : 0.75) * side + 0.37;
    discs.push_back(Stroke({{x, y}, {x + 0.5, y}}, 0.225 * side));
    // Just reaching the top row, each at new fractions: every one works out all its rows.
    const double cx = side / 2 + 0.25 + i * 0.000977;
    rebuilt.push_back(Stroke({{cx, 0.4 - side}, {cx + 0.5, 0.4 - side}}, side));
    // Too large to share their rows: each row settled by the distance test, for a few pixels.
    edge.push_back(Stroke({{-1e6 + 4.7, side / 2 + 0.4}, {-1e6 + 5.2, side / 2 + 0.4}}, 1e6));
    off_triangles.push_back(Block({{-100.0 - i, 10}, {-95.0 - i, 10}, {-100.0 - i, 20}}));
    steep.push_back(Wall({10.3 + i, -5.2}, {side / 4 + 0.7 + i, side + 5.5}));
    shallow.push_back(Wall({-5.2, 10.3 + i}, {side + 5.5, side / 4 + 0.7 + i}));
    // Corner to corner, both ways: a new row at every position, three pixels each.
    diagonal.push_back(i % 2 == 0 ? Wall({0, 0}, {side, side}) : Wall({side + 0.4, -0.4}, {0.4 + i, side - 0.4}));
    far_walls.push_back(Wall({-kFar + i, side / 2 + 0.5}, {side + 10, side / 2 + 1.5}));
  }
  std::vector<Pose> across;
  for (int k = 0; k < 100; ++k) across.push_back({k % 2 == 0 ? 0.3 : side - 0.7, side / 100 * k + 0.6});
  thin.push_back(Stroke(across, 0.5));
  std::vector<Pose> band;
  for (int i = 0; i < 10000; ++i) band.push_back({i * 0.04, i % 2 == 0 ? 10.5 : 12.5});
  std::vector<Pose> far_walk, short_walk, near_walk;
  for (int k = 0; k < 40; ++k) {
    far_walk.push_back({k % 2 == 0 ? -kFar : kFar, -3.0 - 100.0 * k});
    short_walk.push_back({k % 2 == 0 ? -80.5 : -16.5, -3.0 - k});
    near_walk.push_back({k % 2 == 0 ? -80.5 : -10.5, -3.0 - k});
  }

  struct Case {
    const char* name;
    std::vector<Layout> layouts;
  };
  const Case cases[] = {
      {"large discs", discs},
      {"thin strokes across the map", {thin}},
      {"discs whose shapes are worked out anew", rebuilt},
      {"discs too large to share their rows", edge},
      {"a drawn stroke 100 pixels wide", {Drawn(side)}},
      {"zig-zag polygon", {Teeth(kSide, 1000, false)}},
      {"scrambled zig-zag polygon", {Teeth(kSide, 1000, true)}},
      {"blocks over each half", HalvesInTurn(side)},
      {"large polygons over one another", OverlappingPolygons(side)},
      {"blocks taking turns over three parts of each row", ThirdsInTurn(side)},
      {"blocks across blocks of one column", CombThenAcross(side)},
      {"blocks around the run last painted", RunsAroundLast(side)},
      {"polygon in a band of two rows", {Block(band)}},
      {"triangles off the map", off_triangles},
      {"steep walls", steep},
      {"shallow walls", shallow},
      {"diagonal walls", diagonal},
      {"vertical and flat walls", {Wall({7.5, -kFar}, {7.5, kFar}), Wall({kFar, 5.5}, {-kFar, 5.5})}},
      {"walls from far off", far_walls},
      {"walks far along one axis, beside the map", {Stroke(far_walk, 1)}},
      {"walks of 64 steps beside the map", {Stroke(short_walk, 1)}},
      {"walks of 70 steps beside the map", {Stroke(near_walk, 1)}},
      {"walks far along both axes, beside the map",
       {Stroke(BackAndForth({-kFar, -kFar + side + 3.5}, {kFar, kFar + side + 3.5}, 40), 1)}},
      {"walks far along both axes, across the map",
       {Stroke(BackAndForth({-kFar, -kFar + 10.5}, {kFar, kFar + 10.5}, 10), 3)}},
      {"walks far along both axes at other slopes",
       {Stroke(BackAndForth({-kFar, kFar / 3}, {kFar, -kFar / 3}, 10), 2),
        Stroke(BackAndForth({kFar / 7 + 0.25, -kFar}, {-kFar / 7, kFar}, 10), 40)}},
      {"walks from far along both axes into the map",
       {Stroke({{-kFar, -kFar}, {side / 2 + 0.5, side / 2 + 0.5}, {kFar, -kFar}}, 5)}},
      {"shapes far off the map",
       {Stroke(BackAndForth({kFar, kFar}, {kFar - 1e6, kFar - 3e5}, 20), 100),
        Block({{kFar, kFar}, {kFar, -kFar}, {kFar - 1, 0}}), Wall({-kFar, -kFar}, {-kFar + 1e9, -kFar + 3e8}),
        Stroke({{-kFar, kFar}, {-kFar + 0.5, kFar}}, 3000)}},
  };
  for (const Case& c : cases) {
    EXPECT_GT(Check(kSide, kSide, c.layouts, c.name).work, 0) << c.name;
  }
}

TEST_F(PaintingWorkTest, FillsOverThemselvesWriteEachPixelOnce) {
  // Fills meeting what they painted before in each way a row can: every pixel they paint is
  // written once, so the writes are the pixels painted, at most one image. Also on a map too
  // narrow for the painter to keep each row's last run.
  struct Case {
    const char* name;
    std::vector<Layout> (*layouts)(double side);
  };
  const Case cases[] = {
      {"blocks over each half", HalvesInTurn},
      {"blocks taking turns over three parts of each row", ThirdsInTurn},
      {"blocks of one column, then blocks across them", CombThenAcross},
      {"blocks beside and around the run last painted", RunsAroundLast},
      {"large polygons over one another", OverlappingPolygons},
      {"a stroke wandering over itself", [](double side) { return std::vector<Layout>{Drawn(side)}; }},
  };
  for (const int64_t side : {1000, 15}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + " on a map of side " + std::to_string(side);
      const Counted n = Check(side, side, c.layouts(static_cast<double>(side)), what);
      EXPECT_GT(n.painted, 0) << what;
      EXPECT_EQ(n.filled, n.painted) << what;
    }
  }
}

TEST_F(PaintingWorkTest, RandomLayouts) {
  // A seed whose sets include one whose count and charge differ only by rounding.
  std::mt19937_64 rng(8);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Sets that take long to paint are skipped, so rounds are drawn until enough are checked.
  int checked = 0;
  for (int round = 0; round < 4000 && checked < 1000; ++round) {
    const int64_t w = 1 + pick(pick(4) == 0 ? 600 : 60), h = 1 + pick(pick(4) == 0 ? 600 : 60);
    // Mostly near the image; sometimes far off along one axis or both, sometimes on quarter
    // pixels, whose walks are exact.
    auto coordinate = [&](int64_t size) {
      double v;
      switch (pick(10)) {
        case 0:
          v = uniform(-kFar, kFar);
          break;
        case 1:
          v = (pick(2) == 0 ? -1 : 1) * (kFar - uniform(0, 1e4));
          break;
        case 2:
          v = uniform(-5000, 5000);
          break;
        default:
          v = uniform(-30, static_cast<double>(size) + 30);
      }
      return pick(4) == 0 ? std::round(v * 4) / 4 : v;
    };
    auto pose = [&] { return Pose{coordinate(w), coordinate(h)}; };
    std::vector<Layout> layouts;
    for (int i = 1 + pick(5); i > 0; --i) {
      const int32_t type = pick(6) == 0 ? kForbidden : kErase;
      std::vector<Pose> v(static_cast<size_t>(2 + pick(pick(3) == 0 ? 40 : 8)));
      for (Pose& p : v) p = pose();
      switch (pick(3)) {
        case 0: {
          const double radius = std::exp(uniform(std::log(0.3), std::log(pick(5) == 0 ? 1e5 : 60)));
          layouts.push_back(Stroke(v, radius, type));
          break;
        }
        case 1:
          v.push_back(pose());
          layouts.push_back(Block(v, type));
          break;
        default:
          layouts.push_back(Wall(v[0], v[1], type));
      }
    }
    // Sets that take long to paint are left to the costliest layouts above.
    if (*PaintingCost(w, h, layouts) > kWorkBudget / 64) continue;
    Check(w, h, layouts, "round " + std::to_string(round));
    if (HasFailure()) return;
    ++checked;
  }
  EXPECT_EQ(checked, 1000) << "too many sets over the part of the budget checked here";
}

}  // namespace
}  // namespace tarn::paint
