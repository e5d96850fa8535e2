// Painting a large map: 1000 edit layouts on a 4000x4000 image (200 m square at 0.05 m a
// pixel) and writing it as P5. Reports the peak resident size over the image's size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace tarn::maps

BENCHMARK_MAIN();
