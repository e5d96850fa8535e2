// Painting a large map (4000x4000, 200 m square at 0.05 m a pixel) and writing it as P5:
// 1000 mixed edit layouts, layouts as large as users draw them, and hostile layouts of each kind
// of work, as many as the work budget accepts: their time is that of the worst painting
// accepted, about kWorkBudget nanoseconds when the work is weighed right. "units" is the work
// charged, "ns_per_unit" the time it took per unit, and "x_drawing" the time over that of the
// 100,000-point drawing painted right after it: the budget is about 7 drawings, and a ratio to
// a painting made at once holds on a busy machine where times do not. Sets one layout over the
// budget show how long a refusal takes. Reports the peak resident size over the image's size.
//
// After the runs it names every hostile family (Worst/..., BM_Largest...) over 10x the drawing.
// With --worst_of_three it runs only those families, three times over, and prints the worst
// x_drawing of each.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <string_view>

#include "paint/layout_builders.h"
#include "paint/pnm.h"
#include "paint/raster.h"

namespace tarn::paint {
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
  state.counters["units"] = static_cast<double>(*PaintingCost(kSide, kSide, layouts));
}
BENCHMARK(BM_FusionLargeMap)->Unit(benchmark::kMillisecond)->Iterations(5);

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

// The most layouts make(0), make(1), ... that the budget accepts; with `over`, one more, to
// pass it. A set is weighed whole: its pixels are charged once, not layout by layout. Sets of
// layouts too small to spend the budget in memory stop at a million.
std::vector<Layout> UpToBound(const std::function<Layout(int64_t)>& make, bool over = false) {
  constexpr size_t kMost = 1000000;
  std::vector<Layout> out;
  auto accepted = [&](size_t n) {
    const std::vector<Layout> first(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return *PaintingCost(kSide, kSide, first) <= kWorkBudget;
  };
  // A set costs no less than any of its first layouts: doubled until refused, then searched.
  size_t lo = 0, hi = 0;  // lo layouts accepted, hi refused
  for (size_t n = 1; hi == 0; n = std::min(2 * n, kMost)) {
    while (out.size() < n) out.push_back(make(static_cast<int64_t>(out.size())));
    if (!accepted(n)) {
      hi = n;
    } else if (n == kMost) {
      return out;
    } else {
      lo = n;
    }
  }
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (accepted(mid) ? lo : hi) = mid;
  }
  out.resize(over ? hi : lo);
  return out;
}

// Discs of radius 900 taking turns at four places, each sharing no column with the one before,
// so that every row of each is painted anew.
Layout BigDisc(int64_t i) {
  const double x = i % 2 == 0 ? 1000.123 : 3000.123, y = (i / 2) % 2 == 0 ? 1000.37 : 3000.37;
  return Stroke({{x, y}, {x + 0.5, y}}, 900);
}

// Strokes of radius 0.5 across the map and back: a disc a position, with a row or two each.
Layout ThinStroke(int64_t i) {
  std::vector<Pose> pts;
  for (int k = 0; k < 100; ++k)
    pts.push_back({k % 2 == 0 ? 0.3 : 3999.3, 40.0 * k + static_cast<double>(i % 40) + 0.6});
  return Stroke(std::move(pts), 0.5f);
}

// Discs of radius 4000 just reaching the top row, each at new fractions: every one works out
// its 8001 rows to paint one.
Layout RebuiltDisc(int64_t i) {
  const double x = 2000.25 + static_cast<double>(i % 1000) * 0.000977;
  return Stroke({{x, -3999.6}, {x + 0.5, -3999.6}}, 4000);
}

// Discs of radius 1e6 reaching a few columns into the map: too large to share their rows, so
// each of the 4000 rows is settled by the distance test, for a few pixels.
Layout EdgeDisc(int64_t) { return Stroke({{-1e6 + 4.7, 2000.4}, {-1e6 + 5.2, 2000.4}}, 1e6); }

// Polygons of `vertices` vertices, edges crossing every row; scrambled, the teeth come in
// random order, so the edges cross each row far from their neighbours.
Layout Teeth(int vertices, bool scrambled) {
  std::vector<int> order(static_cast<size_t>(vertices / 2));
  std::iota(order.begin(), order.end(), 0);
  if (scrambled) std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const double pitch = static_cast<double>(kSide) / static_cast<double>(order.size());
  std::vector<Pose> v;
  for (int i : order) {
    v.push_back({i * pitch, -1});
    v.push_back({i * pitch + pitch / 2, kSide + 1.0});
  }
  return Block(std::move(v));
}

// Rectangles taking turns over the left and right half of the map: every pixel painted anew.
Layout Half(int64_t i) {
  const double x = i % 2 == 0 ? -0.5 : kSide / 2 + 0.5;
  return Block({{x, -0.5}, {x + kSide / 2 - 1, -0.5}, {x + kSide / 2 - 1, kSide + 0.5}, {x, kSide + 0.5}});
}

// Blocks of whole columns from x0 to x1.
Layout Columns(double x0, double x1) { return Block({{x0, -0.5}, {x1, -0.5}, {x1, kSide + 0.5}, {x0, kSide + 0.5}}); }

// Rectangles taking turns over three parts of the map that never touch: once painted, every
// row of each is searched for pixels not yet painted and finds none.
Layout Third(int64_t i) {
  const double x = static_cast<double>(i % 3) * kSide / 3 + 0.5;
  return Columns(x, x + kSide / 3.0 - 2);
}

// Rectangles one column wide on every other column, then across the map: the first of those
// finds a stretch to paint between every two painted columns of each row.
Layout Comb(int64_t i) { return i < kSide / 2 ? Columns(2.0 * i - 0.5, 2.0 * i + 0.5) : Columns(-0.5, kSide + 0.5); }

// Polygons of 100,000 vertices in a band of two rows: the edges' sort, vertices and short rows.
Layout Band(int64_t) {
  std::vector<Pose> v;
  for (int i = 0; i < 100000; ++i) v.push_back({i * 0.04, i % 2 == 0 ? 10.5 : 12.5});
  return Block(std::move(v));
}

// Triangles off the map: the cost of a polygon as such.
Layout OffTriangle(int64_t i) {
  const double x = -100 - static_cast<double>(i % 1000);
  return Block({{x, 10}, {x + 5, 10}, {x, 20}});
}

// Walls of 4000 steps across the map, steep and shallow.
Layout SteepWall(int64_t i) {
  const double x = 10.3 + static_cast<double>(i % 3000);
  return Wall({x, -5.2}, {x + 890.4, kSide + 5.5});
}
Layout ShallowWall(int64_t i) {
  const double y = 10.3 + static_cast<double>(i % 3000);
  return Wall({-5.2, y}, {kSide + 5.5, y + 890.4});
}

// Walls from corner to corner, taking turns on the two diagonals: a new row at every position.
Layout CornerWall(int64_t i) { return i % 2 == 0 ? Wall({0, 0}, {kSide, kSide}) : Wall({0, kSide}, {kSide, 0}); }

// Walls from near the coordinate bound: their search for the map spans every binade.
Layout FarWall(int64_t i) { return Wall({-1.0995e12 + static_cast<double>(i % 1000), 2000.5}, {kSide + 10.0, 2001.5}); }

// Walks of two thousand billion steps from near the coordinate bound, passing over the map:
// each searched from both ends for a part that reaches it.
Layout FarWalks(int64_t i) {
  std::vector<Pose> pts;
  for (int k = 0; k < 1000; ++k) pts.push_back({k % 2 == 0 ? -1.0995e12 : 1.0995e12, -3.0 - 100.0 * k - 0.5 * (i % 7)});
  return Stroke(std::move(pts), 1);
}

// Walks of 64 steps beside the map: walked, never painted.
Layout ShortWalks(int64_t i) {
  std::vector<Pose> pts;
  for (int k = 0; k < 1000; ++k) pts.push_back({k % 2 == 0 ? -80.5 : -16.5, -3.0 - static_cast<double>((k + i) % 64)});
  return Stroke(std::move(pts), 1);
}

// Walks of 70 steps beside the map: searched, never painted.
Layout NearWalks(int64_t i) {
  std::vector<Pose> pts;
  for (int k = 0; k < 1000; ++k) pts.push_back({k % 2 == 0 ? -80.5 : -10.5, -3.0 - static_cast<double>((k + i) % 70)});
  return Stroke(std::move(pts), 1);
}

std::vector<Layout> Single(Layout l) { return {std::move(l)}; }

enum class Expect { kAccepted, kRefused, kDrawing };

// Paints the layouts, expecting them accepted or refused; an accepted set is followed by the
// drawing, untimed, for "x_drawing".
void Fusion(benchmark::State& state, const std::vector<Layout>& layouts, Expect expect = Expect::kAccepted) {
  const bool refused = expect == Expect::kRefused;
  const std::string image = EncodeP5(GreyImage{kSide, kSide, std::string(kSide * kSide, 0)});
  const int64_t units = *PaintingCost(kSide, kSide, layouts);
  const std::vector<Layout> drawing = expect == Expect::kAccepted ? DrawnStrokes() : std::vector<Layout>();
  std::chrono::nanoseconds spent{0}, drawn{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = FusionEditLayout(image, layouts);
    spent += std::chrono::steady_clock::now() - start;
    if (out.ok() == refused) state.SkipWithError(refused ? "not refused" : out.error().message().c_str());
    benchmark::DoNotOptimize(out);
    if (drawing.empty()) continue;
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    auto after = FusionEditLayout(image, drawing);
    drawn += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(after);
    state.ResumeTiming();
  }
  state.counters["layouts"] = static_cast<double>(layouts.size());
  state.counters["units"] = static_cast<double>(units);
  if (!refused) {
    state.counters["ns_per_unit"] =
        static_cast<double>(spent.count()) / static_cast<double>(state.iterations()) / static_cast<double>(units);
  }
  if (drawn.count() > 0) {
    state.counters["x_drawing"] = static_cast<double>(spent.count()) / static_cast<double>(drawn.count());
  }
}

void Worst(benchmark::State& state, Layout (*make)(int64_t)) { Fusion(state, UpToBound(make)); }
void Refused(benchmark::State& state, Layout (*make)(int64_t)) {
  Fusion(state, UpToBound(make, true), Expect::kRefused);
}

void BM_DrawnStrokes(benchmark::State& state) { Fusion(state, DrawnStrokes(), Expect::kDrawing); }
BENCHMARK(BM_DrawnStrokes)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_CAPTURE(Worst, BigDiscs, BigDisc)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, ThinStrokes, ThinStroke)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, RebuiltDiscs, RebuiltDisc)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, EdgeDiscs, EdgeDisc)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, Teeth1000, [](int64_t) { return Teeth(1000, false); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Worst, ScrambledTeeth1000, [](int64_t) { return Teeth(1000, true); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Worst, Halves, Half)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, Thirds, Third)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, Combs, Comb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, Band, Band)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, OffTriangles, OffTriangle)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, SteepWalls, SteepWall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, ShallowWalls, ShallowWall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, CornerWalls, CornerWall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, FarWalls, FarWall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, FarWalks, FarWalks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, ShortWalks, ShortWalks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Worst, NearWalks, NearWalks)->Unit(benchmark::kMillisecond)->Iterations(1);

// One zig-zag polygon of as many vertices as the budget accepts (about 33,000 when crossings
// were charged at under half their time), as it is and scrambled.
std::vector<Layout> LargestTeeth(bool scrambled, bool over) {
  int lo = 4, hi = 1 << 20;  // vertices, by twos: lo accepted, hi not
  while (hi - lo > 2) {
    const int mid = (lo + hi) / 4 * 2;
    (*PaintingCost(kSide, kSide, Single(Teeth(mid, scrambled))) <= kWorkBudget ? lo : hi) = mid;
  }
  return Single(Teeth(over ? hi : lo, scrambled));
}
void Largest(benchmark::State& state, bool scrambled) {
  const std::vector<Layout> layouts = LargestTeeth(scrambled, false);
  Fusion(state, layouts);
  state.counters["vertices"] = static_cast<double>(layouts[0].rectangle->size());
}
void BM_LargestZigZag(benchmark::State& state) { Largest(state, false); }
BENCHMARK(BM_LargestZigZag)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_LargestScrambledZigZag(benchmark::State& state) { Largest(state, true); }
BENCHMARK(BM_LargestScrambledZigZag)->Unit(benchmark::kMillisecond)->Iterations(1);

// One stroke of radius 1 whose points take turns at (-L, -L + o) and (L, L + o), L near the
// coordinate bound: every walk is far along both axes and passes beside the map's corner, so
// each is searched from both ends, jumping over both axes' binades, and never painted.
Layout DiagonalWalk(int points) {
  constexpr double kFar = 1.0995e12, kBeside = 4003.5;
  std::vector<Pose> pts;
  for (int k = 0; k < points; ++k) {
    const double x = k % 2 == 0 ? -kFar : kFar;
    pts.push_back({x, x + kBeside});
  }
  return Stroke(std::move(pts), 1);
}
void BM_LargestDiagonalWalk(benchmark::State& state) {
  int lo = 2, hi = 1 << 24;  // points: lo accepted, hi not
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (*PaintingCost(kSide, kSide, Single(DiagonalWalk(mid))) <= kWorkBudget ? lo : hi) = mid;
  }
  Fusion(state, Single(DiagonalWalk(lo)));
  state.counters["points"] = lo;
}
BENCHMARK(BM_LargestDiagonalWalk)->Unit(benchmark::kMillisecond)->Iterations(1);

// Refusals: the whole set is weighed before painting, so each is refused at once.
BENCHMARK_CAPTURE(Refused, BigDiscs, BigDisc)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Refused, SteepWalls, SteepWall)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_RefusedZigZag(benchmark::State& state) { Fusion(state, LargestTeeth(true, true), Expect::kRefused); }
BENCHMARK(BM_RefusedZigZag)->Unit(benchmark::kMillisecond)->Iterations(3);

// A stroke of a million walks far along both axes: weighed only until it passes the budget.
void BM_RefusedDiagonalWalk(benchmark::State& state) { Fusion(state, Single(DiagonalWalk(1000000)), Expect::kRefused); }
BENCHMARK(BM_RefusedDiagonalWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

// A stroke over the budget, alone and after the largest polygon the budget accepts.
Layout OverStroke() {
  std::vector<Pose> pts;
  for (int k = 0; k < 2000; ++k) pts.push_back({k % 2 == 0 ? 100.5 : 3900.5, 200.0 + k % 10});
  return Stroke(std::move(pts), 100);
}
void BM_RefusedStroke(benchmark::State& state) { Fusion(state, Single(OverStroke()), Expect::kRefused); }
BENCHMARK(BM_RefusedStroke)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_RefusedPolygonThenStroke(benchmark::State& state) {
  std::vector<Layout> layouts = LargestTeeth(true, false);
  layouts.push_back(OverStroke());
  Fusion(state, layouts, Expect::kRefused);
}
BENCHMARK(BM_RefusedPolygonThenStroke)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarn::paint

namespace {

constexpr double kBound = 10;  // x_drawing a hostile family must stay within

bool Hostile(std::string_view name) { return name.starts_with("Worst/") || name.starts_with("BM_Largest"); }

// The console's report, keeping the worst x_drawing of each hostile family.
class HostileReporter : public benchmark::ConsoleReporter {
 public:
  explicit HostileReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto it = run.counters.find("x_drawing");
      if (!Hostile(name) || it == run.counters.end()) continue;
      auto [at, added] = worst_.try_emplace(name, it->second.value);
      if (!added) at->second = std::max(at->second, it->second.value);
    }
  }

  void PrintWorst() const {
    std::printf("worst x_drawing of each hostile family:\n");
    for (const auto& [name, x] : worst_) std::printf("  %-45s %6.2f\n", name.c_str(), x);
  }
  void PrintOverBound() const {
    std::string over;
    for (const auto& [name, x] : worst_) {
      if (x > kBound) over += " " + name;
    }
    std::printf("families over %gx the drawing:%s\n", kBound, over.empty() ? " none" : over.c_str());
  }

 private:
  std::map<std::string, double> worst_;
};

}  // namespace

int main(int argc, char** argv) {
  bool worst_of_three = false;
  // The console's own options, as the library's reporter takes them from its flags.
  int options = ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color : 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--benchmark_color=false") options &= ~benchmark::ConsoleReporter::OO_Color;
    if (arg == "--benchmark_counters_tabular=true") options |= benchmark::ConsoleReporter::OO_Tabular;
    if (arg == "--worst_of_three") {
      worst_of_three = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  HostileReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
  if (worst_of_three) {
    for (int round = 0; round < 3; ++round) benchmark::RunSpecifiedBenchmarks(&reporter, "^(Worst/|BM_Largest)");
    reporter.PrintWorst();
  } else {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  reporter.PrintOverBound();
  benchmark::Shutdown();
  return 0;
}
