// Painting a large map (4000x4000, 200 m square at 0.05 m a pixel) and writing it as P5:
// 1000 mixed edit layouts, layouts as large as users draw them, and hostile layouts that spend
// the whole work budget. Reports the peak resident size over the image's size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <random>

#include "maps/pnm.h"
#include "maps/raster.h"

namespace tarn::maps {
namespace {

constexpr int64_t kSide = 4000;

std::vector<Layout> MakeLayouts() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, kSide);
  std::uniform_real_distribution<double> step(-40, 40);
  std::uniform_real_distribution<double> block(50, 400);
  std::uniform_real_distribution<double> wall(100, 2000);
  std::uniform_real_distribution<double> angle(0, 6.283185307179586);
  std::vector<Layout> out;
  for (int i = 0; i < 400; ++i) {
    Layout l;
    l.desc_type = kCircle;
    l.radius = 8;
    l.points.emplace();
    Pose p{pos(rng), pos(rng)};
    for (int k = 0; k < 20; ++k) {
      l.points->push_back(p);
      p = {p.x + step(rng), p.y + step(rng)};
    }
    out.push_back(std::move(l));
  }
  for (int i = 0; i < 300; ++i) {
    Layout l;
    l.desc_type = kBlock;
    const double x = pos(rng), y = pos(rng), w = block(rng), h = block(rng);
    l.rectangle = std::vector<Pose>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    out.push_back(std::move(l));
  }
  for (int i = 0; i < 300; ++i) {
    Layout l;
    l.desc_type = kVirtualWall;
    const double x = pos(rng), y = pos(rng), len = wall(rng), a = angle(rng);
    l.start_point = Pose{x, y};
    l.end_point = Pose{x + len * std::cos(a), y + len * std::sin(a)};
    out.push_back(std::move(l));
  }
  return out;
}

void BM_FusionLargeMap(benchmark::State& state) {
  const std::string image = EncodeP5(GreyImage{kSide, kSide, std::string(kSide * kSide, 0)});
  const std::vector<Layout> layouts = MakeLayouts();
  struct rusage before;
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto out = FusionEditLayout(image, layouts);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  struct rusage after;
  ::getrusage(RUSAGE_SELF, &after);
  // Peak resident size beyond what the input image and layouts already held.
  state.counters["peak_extra_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.counters["image_MB"] = static_cast<double>(kSide * kSide) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FusionLargeMap)->Unit(benchmark::kMillisecond)->Iterations(5);

Layout Stroke(std::vector<Pose> points, float radius) {
  Layout l;
  l.desc_type = kCircle;
  l.points = std::move(points);
  l.radius = radius;
  return l;
}

Layout Block(std::vector<Pose> vertices) {
  Layout l;
  l.desc_type = kBlock;
  l.rectangle = std::move(vertices);
  return l;
}

// 100,000 points of strokes 100 pixels wide, drawn every 5 pixels, wandering over the map.
std::vector<Layout> DrawnStrokes() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> turn(-0.4, 0.4);
  std::vector<Layout> out;
  double x = 2000, y = 2000, heading = 0;
  for (int s = 0; s < 10; ++s) {
    std::vector<Pose> pts;
    for (int i = 0; i < 10000; ++i) {
      heading += turn(rng);
      x += 5 * std::cos(heading);
      y += 5 * std::sin(heading);
      if (x < 0 || x > kSide) heading = M_PI - heading;
      if (y < 0 || y > kSide) heading = -heading;
      pts.push_back({x, y});
    }
    out.push_back(Stroke(std::move(pts), 50));
  }
  return out;
}

// Hostile layouts: enough copies of one shape to spend the whole work budget, each kind of work
// at its worst. The painting is refused once the budget is spent, so the time is that of a
// layout at the bound.
std::vector<Layout> Repeat(const std::function<Layout(int64_t)>& make, int64_t copies) {
  std::vector<Layout> out;
  for (int64_t i = 0; i < copies; ++i) out.push_back(make(i));
  return out;
}

// Discs of radius 1000 at three places in turn, so that every row is painted anew.
std::vector<Layout> HostileDiscs() {
  return Repeat(
      [](int64_t i) {
        const double x = 700 + 1300 * static_cast<double>(i % 3) + 0.123;
        const double y = 1000 + 2000 * static_cast<double>((i / 3) % 2) + 0.37;
        return Stroke({{x, y}, {x + 0.5, y}}, 1000);
      },
      100000);
}

// Polygons of 1000 edges, each crossing every row.
std::vector<Layout> HostilePolygons() {
  std::vector<Pose> v;
  for (int i = 0; i < 500; ++i) {
    v.push_back({i * 8.0, -1});
    v.push_back({i * 8.0 + 4, kSide + 1.0});
  }
  return Repeat([&v](int64_t) { return Block(v); }, 200);
}

// Walls of 4000 steps across the map.
std::vector<Layout> HostileWalls() {
  return Repeat(
      [](int64_t i) {
        Layout l;
        l.desc_type = kVirtualWall;
        l.start_point = Pose{10.3 + static_cast<double>(i % 3000), -5.2};
        l.end_point = Pose{900.7 + static_cast<double>(i % 3000), kSide + 5.5};
        return l;
      },
      200000);
}

// Walks of two billion steps passing beside the map, each searched for a part that reaches it.
std::vector<Layout> HostileWalks() {
  std::vector<Pose> pts;
  for (int i = 0; i < 1000000; ++i) pts.push_back({i % 2 == 0 ? -1e9 : 1e9, -3.0 - (i % 7) * 1e5});
  return {Stroke(std::move(pts), 1)};
}

// A hostile layout is refused once it has done the budget's work.
void Fusion(benchmark::State& state, const std::vector<Layout>& layouts, bool hostile = false) {
  const std::string image = EncodeP5(GreyImage{kSide, kSide, std::string(kSide * kSide, 0)});
  for (auto _ : state) {
    auto out = FusionEditLayout(image, layouts);
    if (out.ok() == hostile) state.SkipWithError(hostile ? "not refused" : out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_DrawnStrokes(benchmark::State& state) { Fusion(state, DrawnStrokes()); }
BENCHMARK(BM_DrawnStrokes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HostileDiscs(benchmark::State& state) { Fusion(state, HostileDiscs(), true); }
BENCHMARK(BM_HostileDiscs)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HostilePolygons(benchmark::State& state) { Fusion(state, HostilePolygons(), true); }
BENCHMARK(BM_HostilePolygons)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HostileWalls(benchmark::State& state) { Fusion(state, HostileWalls(), true); }
BENCHMARK(BM_HostileWalls)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HostileWalks(benchmark::State& state) { Fusion(state, HostileWalks(), true); }
BENCHMARK(BM_HostileWalks)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tarn::maps

BENCHMARK_MAIN();
