#include <algorithm>
#include <cmath>
#include <limits>

#include "paint/internal/raster_shapes.h"
#include "paint/internal/raster_work.h"
#include "paint/raster.h"

namespace tarn::paint {
namespace internal {
namespace {

// The weighing of a painting: what each layout costs at most, worked out from its shape alone,
// and what its row runs add once the whole set is known. Positions, rows, crossings, runs and
// pixels are counted from above, so that a painting never takes more than it was charged, and
// as closely as that allows for the shapes that cost the most.

// What the layouts weighed so far cost: the work charged layout by layout, and their row runs
// and the pixels those span, whose painting is charged for the whole set.
struct Tally {
  double work = 0;
  double runs = 0;
  double pixels = 0;
};

// Row runs spanning `pixels` pixels in all: each is checked against its row's last run, and a
// part of it searched, reading a summary word for each kSummarySpan pixels and one more.
void AddRuns(Tally& t, double runs, double pixels) {
  t.work += runs * (kRun + kRange + kSummaryWord) + pixels / kSummarySpan * kSummaryWord;
  t.runs += runs;
  t.pixels += pixels;
}

// Narrows [lo, hi] to the t at which origin + t * rate lies within [from, to].
void Narrow(double& lo, double& hi, double origin, double rate, double from, double to) {
  if (rate == 0) {
    if (origin < from || origin > to) hi = lo - 1;
    return;
  }
  const double t1 = (from - origin) / rate, t2 = (to - origin) / rate;
  lo = std::max(lo, std::min(t1, t2));
  hi = std::min(hi, std::max(t1, t2));
}

double WallCost(const Pose& a, const Pose& b, const Clip& clip) {
  const Pose& start = a.x <= b.x ? a : b;
  const Pose& end = a.x <= b.x ? b : a;
  const double dx = std::round(end.x - start.x);
  const double dy = std::round(end.y - start.y);
  if (dx == 0) {
    const int64_t x = RoundToInt(start.x);
    if (x < clip.x0 || x > clip.x1) return 0;
    const auto [first, last] = VerticalRun(start.y, dy, clip);
    return std::max(0.0, last - first + 1) * (kWallStep + kWallRow);
  }
  const double step = dy == 0 ? 1 : std::min(std::fabs(dx / dy), 1.0);
  // The positions walked lie within a pixel of the clip on both axes once rounded; one more
  // ends the walk. The sum of the steps rounds each by far less than a thousandth.
  double lo = 0, hi = dx;
  Narrow(lo, hi, start.x, 1, static_cast<double>(clip.x0) - 1.5, static_cast<double>(clip.x1) + 1.5);
  Narrow(lo, hi, start.y, dy / dx, static_cast<double>(clip.y0) - 1.5, static_cast<double>(clip.y1) + 1.5);
  const double positions = 1 + (lo <= hi ? (hi - lo) / step * 1.001 + 2 : 0);
  // A steep wall takes a new row at each position; the rows of others follow their slope, one
  // more for each end's rounding and one for the sum's.
  const double rows = step < 1 ? positions : std::min(positions, std::fabs(dy / dx) * (positions - 1) * 1.001 + 3);
  double probes = 1;
  const int64_t x = RoundToInt(start.x), y = RoundToInt(start.y);
  if (x + 1 < clip.x0 || (dy >= 0 ? y + 1 < clip.y0 : y - 1 > clip.y1)) {
    // The search for the clip: in each binade of the sum a few probes and a search over at most
    // twice as many steps as in the one before.
    const double binades = std::ilogb(dx) - std::ilogb(step) + 2;
    probes += binades * (binades - 1) / 2 + 9 * binades;
  }
  return positions * kWallStep + rows * kWallRow + probes * kProbe;
}

// The most rows (or columns) within [v0, v1] that a disc centred in [lo, hi] covers. The count
// only grows towards the middle of [v0, v1].
double Covered(double lo, double hi, double r, int64_t v0, int64_t v1) {
  const auto from = static_cast<double>(v0), to = static_cast<double>(v1);
  const double c = std::clamp((from + to) / 2, lo, hi);
  const double n = std::min(c + r + 0.5, to) - std::max(c - r - 0.5, from) + 1;
  return std::clamp(n, 0.0, std::floor(2 * r) + 2);
}

// How often the fractions of positions one apart within [lo, hi] can change: adding 1 rounds
// only where the magnitude passes a power of two, and next to zero.
double FractionChanges(double lo, double hi) {
  auto powers = [](double from, double to) {  // of 2^k, k >= 0, within [from, to]; 0 <= from
    if (to < 1) return 0.0;
    const double first = from <= 1 ? 0 : std::ceil(std::log2(from));
    return std::max(0.0, std::floor(std::log2(to)) - first + 1);
  };
  double n = 0;
  if (hi > 0) n += powers(std::max(lo, 0.0), hi);
  if (lo < 0) n += powers(std::max(-hi, 0.0), -lo);
  if (lo < 1 && hi > -1) n += 2;
  return n;
}

// Given up once past `limit`: weighing a long walk takes a few of the rounds it is charged for.
void StrokeCost(const std::vector<Pose>& points, double r, const Clip& clip, double limit, Tally& t) {
  // Discs have at least 2r rows and at most 2r + 2.
  const double rows_full = std::floor(2 * r) + 2;
  const double shared = std::min(static_cast<double>(kMaxShapeRows), 4.0 * static_cast<double>(clip.y1 - clip.y0 + 1));
  const bool direct = rows_full > shared, shape = std::ceil(2 * r) <= shared;
  const double pixels_full = M_PI * (r + 1) * (r + 1);
  // A disc reaches the clip when its centre is within r and a half of it; positions stay within
  // a pixel of their walk's line.
  const double margin = r + 2.5;
  double& cost = t.work;
  for (size_t i = 0; i + 1 < points.size() && cost <= limit; ++i) {
    const Pose& a = points[i];
    const Pose& b = points[i + 1];
    const WalkPath walk(a, b);
    double last;
    cost += kWalk;
    if (walk.classic() <= kShortWalk) {
      // Walked to its end, then each position visited.
      WalkWork work;
      last = static_cast<double>(ShortWalkLast(walk, work));
      cost += static_cast<double>(work.steps) * kEndStep + (last + 1) * kStep;
    } else {
      // The end, found a few steps from a jump, and two searches for the positions that reach
      // the clip. A jump takes each axis's binades a round or two at a time: a jump of fewer
      // steps from the same start, never more rounds than the whole walk along that axis. Each
      // may step up to two positions past the whole steps.
      last = static_cast<double>(walk.classic() + 2);
      const double jumps = 3 + 2 * static_cast<double>(SortFactor(walk.classic() + 3) + 1);
      WalkWork axes;
      StepAxis(a.x, walk.sx(), static_cast<int64_t>(walk.dx()), axes);
      StepAxis(a.y, walk.sy(), static_cast<int64_t>(walk.dy()), axes);
      cost += jumps * (kJump + kAxisRound * static_cast<double>(axes.rounds) + 2 * kEndStep) + 5 * kEndStep;
    }
    const double len = static_cast<double>(std::max<int64_t>(walk.classic(), 1));
    const double rx = walk.sx() * walk.dx() / len, ry = walk.sy() * walk.dy() / len;
    double lo = 0, hi = last;
    Narrow(lo, hi, a.x, rx, static_cast<double>(clip.x0) - margin, static_cast<double>(clip.x1) + margin);
    Narrow(lo, hi, a.y, ry, static_cast<double>(clip.y0) - margin, static_cast<double>(clip.y1) + margin);
    lo = std::ceil(lo);
    hi = std::floor(hi);
    if (lo > hi) continue;
    const double painted = hi - lo + 1;
    if (walk.classic() > kShortWalk) cost += painted * kStep;
    const double x_lo = std::min(a.x + rx * lo, a.x + rx * hi) - 2, x_hi = std::max(a.x + rx * lo, a.x + rx * hi) + 2;
    const double y_lo = std::min(a.y + ry * lo, a.y + ry * hi) - 2, y_hi = std::max(a.y + ry * lo, a.y + ry * hi) + 2;
    const double rows = Covered(y_lo, y_hi, r, clip.y0, clip.y1);
    const double pixels = std::min(rows * Covered(x_lo, x_hi, r, clip.x0, clip.x1), pixels_full);
    // A disc row is one run, of at most the disc's pixels in all.
    cost += painted * (kDisc + rows * (direct ? kDirectRow : kShapeRow));
    AddRuns(t, painted * rows, painted * pixels);
    if (shape) cost += (1 + FractionChanges(x_lo, x_hi) + FractionChanges(y_lo, y_hi)) * rows_full * kShapeBuildRow;
  }
}

void PolygonCost(const std::vector<Pose>& v, const Clip& clip, Tally& t) {
  t.work += kPolygon + static_cast<double>(v.size()) * kVertex;
  Clip box;
  if (!PolygonBox(v, clip, box)) return;
  int64_t edges = 0;
  double crossings = 0;
  PolygonEdges(v, box, [&](int64_t first, int64_t last, const Pose&, const Pose&) {
    ++edges;
    crossings += static_cast<double>(last - first + 1);
  });
  // Each row's crossings are sorted, in whatever order the edges give them.
  const auto sort = static_cast<double>(SortFactor(edges));
  const double rows = std::min(static_cast<double>(box.y1 - box.y0 + 1), crossings + static_cast<double>(edges));
  const auto width = static_cast<double>(box.x1 - box.x0 + 1);
  t.work += static_cast<double>(edges) * sort * kEdge + crossings * sort * kCrossing + rows * kPolygonRow;
  // A row of k crossings has at most (k + 1) / 2 runs, within the box's width.
  AddRuns(t, std::min(rows * width, (crossings + rows) / 2), rows * width);
}

void LayoutCost(const Layout& l, const Clip& clip, double limit, Tally& t) {
  if (l.type != kErase) return;
  t.work += kLayout;
  switch (l.desc_type) {
    case kCircle:
      if (l.points && l.points->size() >= 2) StrokeCost(*l.points, l.radius, clip, limit, t);
      return;
    case kBlock:
      if (l.rectangle) PolygonCost(*l.rectangle, clip, t);
      return;
    case kVirtualWall:
      t.work += WallCost(*l.start_point, *l.end_point, clip);
      return;
    default:
      return;
  }
}

}  // namespace

double Weigh(int64_t width, int64_t height, const std::vector<Layout>& layouts, double limit) {
  const Clip clip{0, 0, width - 1, height - 1};
  Tally t;
  for (const Layout& l : layouts) {
    LayoutCost(l, clip, limit, t);
    if (t.work > limit) return t.work;
  }
  // Each pixel is painted at most once, so the set pays at most one image of pixels. A stretch
  // of unpainted pixels found in a run is bounded by them, and by two a run: a run finding g
  // stretches joins the g - 1 painted runs between them into one.
  const double image = static_cast<double>(width) * static_cast<double>(height);
  const double painted = std::min(t.pixels, image);
  return t.work + std::min(2 * t.runs, painted) * kGap + painted / kPixelsPerUnit;
}

}  // namespace internal

Result<int64_t> PaintingCost(int64_t width, int64_t height, const std::vector<Layout>& layouts) {
  for (const Layout& l : layouts) {
    if (auto err = internal::CheckLayout(l); !err.ok()) return err;
  }
  const double cost = internal::Weigh(width, height, layouts, std::numeric_limits<double>::infinity());
  return cost < 0x1p62 ? static_cast<int64_t>(std::ceil(cost)) : int64_t{1} << 62;
}

}  // namespace tarn::paint
