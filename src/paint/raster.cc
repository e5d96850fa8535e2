#include "paint/raster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "paint/internal/raster_shapes.h"
#include "paint/internal/raster_walk.h"
#include "paint/internal/raster_work.h"
#include "paint/pnm.h"

namespace tarn::paint {
namespace {

using internal::CeilToInt;
using internal::CheckLayout;
using internal::Clip;
using internal::FloorToInt;
using internal::InBounds;
using internal::kMaxShapeRows;
using internal::kShortWalk;
using internal::LastKept;
using internal::PolygonBox;
using internal::PolygonEdges;
using internal::RoundToInt;
using internal::ShortWalkLast;
using internal::VerticalRun;
using internal::WalkPath;
using internal::Weigh;
namespace work = internal;  // the units of work a test build counts

// A polygon edge and the rows it crosses, and the buffers of a polygon fill, kept from one
// polygon to the next.
struct Edge {
  int64_t first, last;
  const Pose* a;
  const Pose* b;
};
struct Scratch {
  std::vector<Edge> edges;
  std::vector<const Edge*> active;
  std::vector<double> xs;
};

// The pixels a painting has painted, a bit each, and a summary bit for each word of them
// that is wholly painted: so the painter finds the pixels of a run not yet painted without
// reading those it skips, and writes each pixel at most once whatever the order of the shapes.
// Positions are indices into the image, row after row.
class PaintedSet {
 public:
  explicit PaintedSet(int64_t pixels)
      : bits_(static_cast<size_t>((pixels + 63) / 64)), full_((bits_.size() + 63) / 64) {}

  // The first position in [x, to] not painted, or to + 1.
  int64_t NextClear(int64_t x, int64_t to) const {
    auto i = static_cast<size_t>(x >> 6);
    uint64_t clear = ~bits_[i] & (kAll << (x & 63));
    if (clear == 0) {
      // The next word not wholly painted, from the summary; its first word read is part of
      // the search's own cost.
      const auto last = static_cast<size_t>(to >> 6);
      size_t j = i + 1;
      for (bool first = true;; first = false) {
        if (j > last) return to + 1;
        if (!first) TARNWICK_PAINTING_WORK(work::kSummaryWord);
        const uint64_t open = ~full_[j >> 6] & (kAll << (j & 63));
        if (open != 0) {
          j = (j & ~size_t{63}) + static_cast<size_t>(std::countr_zero(open));
          break;
        }
        j = (j | 63) + 1;
      }
      if (j > last) return to + 1;
      i = j;
      clear = ~bits_[i];
    }
    return std::min(static_cast<int64_t>(i) * 64 + std::countr_zero(clear), to + 1);
  }
  // The first painted position in [x, to], or to + 1. Reads a word for each 64 positions
  // passed: those are painted next.
  int64_t NextSet(int64_t x, int64_t to) const {
    auto i = static_cast<size_t>(x >> 6);
    const auto last = static_cast<size_t>(to >> 6);
    uint64_t set = bits_[i] & (kAll << (x & 63));
    while (set == 0) {
      if (++i > last) return to + 1;
      set = bits_[i];
    }
    return std::min(static_cast<int64_t>(i) * 64 + std::countr_zero(set), to + 1);
  }
  // Marks [from, end) painted.
  void Set(int64_t from, int64_t end) {
    SetBits(bits_, static_cast<size_t>(from), static_cast<size_t>(end));
    const auto i0 = static_cast<size_t>(from >> 6), i1 = static_cast<size_t>((end - 1) >> 6);
    // The words between the two ends are now wholly painted; the ends may be.
    const size_t f0 = bits_[i0] == kAll ? i0 : i0 + 1;
    const size_t f1 = bits_[i1] == kAll ? i1 + 1 : i1;
    if (f0 < f1) SetBits(full_, f0, f1);
  }

 private:
  static constexpr uint64_t kAll = ~uint64_t{0};
  static void SetBits(std::vector<uint64_t>& v, size_t from, size_t end) {
    const size_t i0 = from >> 6, i1 = (end - 1) >> 6;
    const uint64_t head = kAll << (from & 63), tail = kAll >> (63 - ((end - 1) & 63));
    if (i0 == i1) {
      v[i0] |= head & tail;
      return;
    }
    v[i0] |= head;
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(i0) + 1, v.begin() + static_cast<std::ptrdiff_t>(i1), kAll);
    v[i1] |= tail;
  }

  std::vector<uint64_t> bits_;
  std::vector<uint64_t> full_;
};

// The image being painted. Its work was weighed before (see PaintingCost), so it never gives up.
class Painter {
 public:
  explicit Painter(GreyImage& image)
      : pixels_(image.pixels.data()), w_(image.width), h_(image.height), painted_(w_ * h_) {
    // The run last painted in each row, so that the discs of a stroke, which overlap their
    // neighbours almost wholly, look only at what they add. Skipped for images too narrow to gain.
    if (w_ >= 16) spans_.assign(static_cast<size_t>(h_), Span{1, 0});
  }

  Clip clip() const { return {0, 0, w_ - 1, h_ - 1}; }
  static constexpr bool exhausted() { return false; }
  Scratch& scratch() { return scratch_; }

  void Point(int64_t x, int64_t y) {
    if (x >= 0 && x < w_ && y >= 0 && y < h_) pixels_[y * w_ + x] = static_cast<char>(255);
  }
  // Pixels (a, y) .. (b, y), within the image.
  [[gnu::always_inline]] void Row(int64_t y, int64_t a, int64_t b) {
    TARNWICK_PAINTING_WORK(work::kRun);
    const int64_t base = y * w_;
    if (spans_.empty()) return PaintNew(base + a, base + b);
    Span& done = spans_[static_cast<size_t>(y)];
    if (done.lo > done.hi || b + 1 < done.lo || a > done.hi + 1) {
      PaintNew(base + a, base + b);
      done = {a, b};
      return;
    }
    // One search a run: past the last run where the run starts in it or ends in it, and over
    // it, as painted pixels, where the run holds it.
    if (a >= done.lo) {
      if (b > done.hi) PaintNew(base + done.hi + 1, base + b);
    } else {
      PaintNew(base + a, base + (b > done.hi ? b : done.lo - 1));
    }
    done = {std::min(a, done.lo), std::max(b, done.hi)};
  }

 private:
  struct Span {
    int64_t lo, hi;
  };
  // Paints the positions of [from, to] not painted before.
  void PaintNew(int64_t from, int64_t to) {
    TARNWICK_PAINTING_WORK(work::kRange);
    for (int64_t x = painted_.NextClear(from, to); x <= to; x = painted_.NextClear(x, to)) {
      const int64_t end = painted_.NextSet(x, to);
      TARNWICK_PAINTING_WORK(work::kGap + static_cast<double>(end - x) / work::kPixelsPerUnit);
      Fill(x, end);
      painted_.Set(x, end);
      if (end > to) return;
      x = end;
    }
  }
  void Fill(int64_t from, int64_t end) {
    TARNWICK_PIXELS_FILLED(end - from);
    char* p = pixels_;
    if (end - from <= 16) {
      for (int64_t x = from; x < end; ++x) p[x] = static_cast<char>(255);
    } else {
      std::memset(p + from, 255, static_cast<size_t>(end - from));
    }
  }

  char* pixels_;
  int64_t w_, h_;
  PaintedSet painted_;
  std::vector<Span> spans_;
  Scratch scratch_;
};

// The pixels of one shape as a list, for the single-shape operations. The list's size is the
// budget: shapes are not clipped here.
class Collector {
 public:
  explicit Collector(std::vector<Pixel>& out) : out_(out) {}

  Clip clip() const { return {-kFar, -kFar, kFar, kFar}; }
  bool exhausted() const { return out_.size() > kMaxPixels; }
  Scratch& scratch() { return scratch_; }
  void Point(int64_t x, int64_t y) {
    if (!exhausted()) out_.push_back({x, y});
  }
  void Row(int64_t y, int64_t a, int64_t b) {
    for (int64_t x = a; x <= b && !exhausted(); ++x) out_.push_back({x, y});
  }

 private:
  static constexpr int64_t kFar = int64_t{1} << 60;
  static constexpr size_t kMaxPixels = size_t{1} << 24;
  std::vector<Pixel>& out_;
  Scratch scratch_;
};

// Smallest x in [lo, hi] with in(x), given in(hi) and in() false then true; searched outwards
// from the guess, which is mostly right.
template <class In>
int64_t FirstIn(int64_t lo, int64_t hi, int64_t guess, In&& in) {
  int64_t yes, no;
  guess = std::clamp(guess, lo, hi);
  if (in(guess)) {
    yes = guess;
    for (int64_t step = 1;; step *= 2) {
      if (yes == lo) return lo;
      const int64_t probe = std::max(lo, yes - step);
      if (!in(probe)) {
        no = probe;
        break;
      }
      yes = probe;
    }
  } else {
    no = guess;
    for (int64_t step = 1;; step *= 2) {
      const int64_t probe = std::min(hi, no + step);
      if (in(probe)) {
        yes = probe;
        break;
      }
      no = probe;
    }
  }
  while (yes - no > 1) {
    const int64_t mid = no + (yes - no) / 2;
    (in(mid) ? yes : no) = mid;
  }
  return yes;
}

// Largest x in [lo, hi] with in(x), given in(lo) and in() true then false.
template <class In>
int64_t LastIn(int64_t lo, int64_t hi, int64_t guess, In&& in) {
  return -FirstIn(-hi, -lo, -guess, [&](int64_t x) { return in(-x); });
}

// A virtual wall. Its points move monotonically along both axes, so the steps before the image
// are jumped and the walk stops once past it.
template <class C>
Error Line(const std::optional<Pose>& a, const std::optional<Pose>& b, C& c) {
  if (!a || !b || !InBounds(*a) || !InBounds(*b)) return InvalidPoints();
  const Clip clip = c.clip();
  const double min_x = std::floor(std::min(a->x, b->x)), max_x = std::ceil(std::max(a->x, b->x));
  const double min_y = std::floor(std::min(a->y, b->y)), max_y = std::ceil(std::max(a->y, b->y));
  const Pose& start = a->x <= b->x ? *a : *b;
  const Pose& end = a->x <= b->x ? *b : *a;
  const double dx = std::round(end.x - start.x);
  const double dy = std::round(end.y - start.y);
  if (dx == 0) {
    const int64_t x = RoundToInt(start.x);
    if (x < clip.x0 || x > clip.x1) return {};
    const double sign = dy >= 0 ? 1 : -1;
    const auto [first, last] = VerticalRun(start.y, dy, clip);
    for (double k = first; k <= last; ++k) {
      TARNWICK_PAINTING_WORK(work::kWallStep + work::kWallRow);
      if (c.exhausted()) return InvalidPoints();
      c.Point(x, RoundToInt(start.y + sign * k));
    }
    return {};
  }
  const double step = dy == 0 ? 1 : std::min(std::fabs(dx / dy), 1.0);
  auto at = [&](double s, int64_t& x, int64_t& y) {
    const double xs = start.x + s;
    x = RoundToInt(xs);
    y = RoundToInt((xs - start.x) * dy / dx + start.y);
  };
  // Every pixel of a step lies within one of (x, y); x grows with s, and y with s * dy.
  auto before = [&](double s) {
    TARNWICK_PAINTING_WORK(work::kProbe);
    int64_t x, y;
    at(s, x, y);
    return s <= dx && (x + 1 < clip.x0 || (dy >= 0 ? y + 1 < clip.y0 : y - 1 > clip.y1));
  };
  double s = 0;
  if (before(s)) s = LastKept(s, step, before) + step;
  [[maybe_unused]] int64_t row = std::numeric_limits<int64_t>::min();  // counted in a test build
  for (; s <= dx; s += step) {
    TARNWICK_PAINTING_WORK(work::kWallStep);
    int64_t x, y;
    at(s, x, y);
    if (x - 1 > clip.x1 || (dy >= 0 ? y - 1 > clip.y1 : y + 1 < clip.y0)) break;
    if constexpr (work::kCountingWork) {
      if (y != row) TARNWICK_PAINTING_WORK(work::kWallRow);
      row = y;
    }
    if (c.exhausted()) return InvalidPoints();
    c.Point(x, y);
    const auto fx = static_cast<double>(x), fy = static_cast<double>(y);
    if (step < 1) {
      if (fx - 1 >= min_x) c.Point(x - 1, y);
      if (fx + 1 <= max_x) c.Point(x + 1, y);
    } else {
      if (fy - 1 >= min_y) c.Point(x, y - 1);
      if (fy + 1 <= max_y) c.Point(x, y + 1);
    }
  }
  return {};
}

// The rows of a disc within a clip: row(y, lo, hi) for each row with pixels. Each row's run
// comes from the circle's equation and is settled by the exact distance test, which the square
// root can miss near the rim.
template <class Row>
void DiscRows(double cx, double cy, double r, int64_t x0, int64_t y0, int64_t x1, int64_t y1, Row&& row) {
  const double r2 = r * r;
  // The test is smallest at the column nearest the centre.
  const int64_t mid = std::clamp(RoundToInt(cx), x0, x1);
  for (int64_t y = y0; y <= y1; ++y) {
    const double ddy = static_cast<double>(y) - cy;
    const double fy = ddy * ddy;
    auto in = [&](int64_t x) {
      const double ddx = static_cast<double>(x) - cx;
      return ddx * ddx + fy <= r2;
    };
    if (!in(mid)) continue;
    const double half = std::sqrt(std::max(0.0, r2 - fy));
    const int64_t lo = FirstIn(x0, mid, CeilToInt(cx - half), in);
    const int64_t hi = LastIn(mid, x1, FloorToInt(cx + half), in);
    row(y, lo, hi);
  }
}

// A disc clipped to its bounds and the clip: false when empty.
bool DiscBox(double cx, double cy, double r, const Clip& clip, Clip& box) {
  box = {std::max(RoundToInt(cx - r), clip.x0), std::max(RoundToInt(cy - r), clip.y0),
         std::min(RoundToInt(cx + r), clip.x1), std::min(RoundToInt(cy + r), clip.y1)};
  return box.x0 <= box.x1 && box.y0 <= box.y1;
}

template <class C>
Error Disc(double cx, double cy, double r, C& c) {
  Clip box;
  if (!DiscBox(cx, cy, r, c.clip(), box)) return {};
  TARNWICK_PAINTING_WORK(work::kDisc + static_cast<double>(box.y1 - box.y0 + 1) * work::kDirectRow);
  DiscRows(cx, cy, r, box.x0, box.y0, box.x1, box.y1, [&c](int64_t y, int64_t lo, int64_t hi) { c.Row(y, lo, hi); });
  return c.exhausted() ? InvalidPoints() : Error();
}

// The discs of a stroke mostly differ only by whole pixels. x - cx is the rounded value of
// (x - floor(cx)) - frac(cx), and likewise for y, so discs whose centres share their fractions
// and radius test the same offsets alike: their row runs are worked out once and moved.
class DiscShape {
 public:
  explicit DiscShape(double r) : r_(r) {}

  template <class C>
  Error Paint(double cx, double cy, C& c) {
    const double r = r_;
    const Clip clip = c.clip();
    Clip box;
    if (!DiscBox(cx, cy, r, clip, box)) return {};
    const int64_t left = FloorToInt(cx), top = FloorToInt(cy);
    const double fx = cx - static_cast<double>(left), fy = cy - static_cast<double>(top);
    const int64_t rows = RoundToInt(cy + r) - RoundToInt(cy - r) + 1;
    if (rows > kMaxShapeRows || rows > 4 * (clip.y1 - clip.y0 + 1)) return Disc(cx, cy, r, c);
    TARNWICK_PAINTING_WORK(work::kDisc);
    if (fx != fx_ || fy != fy_) {
      TARNWICK_PAINTING_WORK(static_cast<double>(rows) * work::kShapeBuildRow);
      fx_ = fx, fy_ = fy;
      first_ = RoundToInt(cy - r);
      runs_.assign(static_cast<size_t>(rows), {1, 0});
      DiscRows(cx, cy, r, RoundToInt(cx - r), first_, RoundToInt(cx + r), first_ + rows - 1,
               [&](int64_t y, int64_t lo, int64_t hi) {
                 runs_[static_cast<size_t>(y - first_)] = {lo - left, hi - left};
               });
      first_ -= top;
    }
    const int64_t from = std::max(box.y0, top + first_);
    const int64_t to = std::min(box.y1, top + first_ + static_cast<int64_t>(runs_.size()) - 1);
    for (int64_t y = from; y <= to; ++y) {
      TARNWICK_PAINTING_WORK(work::kShapeRow);
      const auto [lo, hi] = runs_[static_cast<size_t>(y - top - first_)];
      const int64_t a = std::max(left + lo, box.x0), b = std::min(left + hi, box.x1);
      if (a <= b) c.Row(y, a, b);
    }
    return c.exhausted() ? InvalidPoints() : Error();
  }

 private:
  double r_;
  double fx_ = -1, fy_ = -1;
  int64_t first_ = 0;  // the first row's offset from the centre's row
  std::vector<std::pair<int64_t, int64_t>> runs_;
};

bool InPolygon(const std::vector<Pose>& v, double px, double py) {
  if (v.size() < 3) return false;
  bool inside = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const Pose& a = v[i];
    const Pose& b = v[(i + 1) % v.size()];
    if ((a.y <= py && py < b.y) || (b.y <= py && py < a.y)) {
      const double xc = a.x + (b.x - a.x) * (py - a.y) / (b.y - a.y);
      if (px < xc) inside = !inside;
    }
  }
  return inside;
}

// The crossing-number fill, a row at a time: a pixel is inside when an odd number of the row's
// edge crossings lie right of it, so the row splits into runs between the sorted crossings.
template <class C>
Error Polygon(const std::vector<Pose>& v, C& c) {
  if (v.size() < 3 || !InBounds(v)) return InvalidPoints();
  TARNWICK_PAINTING_WORK(work::kPolygon + static_cast<double>(v.size()) * work::kVertex);
  Clip box;
  if (!PolygonBox(v, c.clip(), box)) return {};
  const auto [x0, y0, x1, y1] = box;
  auto& [edges, active, xs] = c.scratch();
  edges.clear();
  active.clear();
  PolygonEdges(v, box, [&edges](int64_t first, int64_t last, const Pose& a, const Pose& b) {
    edges.push_back({first, last, &a, &b});
  });
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.first < r.first; });
  TARNWICK_PAINTING_WORK(static_cast<double>(edges.size()) *
                         static_cast<double>(internal::SortFactor(static_cast<int64_t>(edges.size()))) * work::kEdge);
  size_t next = 0;
  for (int64_t y = y0; y <= y1; ++y) {
    if (active.empty()) {
      if (next == edges.size()) break;
      y = std::max(y, edges[next].first);
    }
    while (next < edges.size() && edges[next].first == y) active.push_back(&edges[next++]);
    std::erase_if(active, [y](const Edge* e) { return e->last < y; });
    const auto py = static_cast<double>(y);
    xs.clear();
    for (const Edge* e : active) {
      const Pose &a = *e->a, &b = *e->b;
      xs.push_back(a.x + (b.x - a.x) * (py - a.y) / (b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    TARNWICK_PAINTING_WORK(work::kPolygonRow +
                           static_cast<double>(xs.size()) *
                               static_cast<double>(internal::SortFactor(static_cast<int64_t>(xs.size()))) *
                               work::kCrossing);
    // Between crossings i - 1 and i, k - i crossings lie right of a pixel.
    const size_t k = xs.size();
    for (size_t i = 0; i < k; ++i) {
      if ((k - i) % 2 == 0) continue;
      const int64_t lo = i == 0 ? x0 : std::max(x0, CeilToInt(xs[i - 1]));
      const int64_t hi = std::min(x1, CeilToInt(xs[i]) - 1);
      if (lo <= hi) c.Row(y, lo, hi);
    }
    if (c.exhausted()) return InvalidPoints();
  }
  return {};
}

// One walk of a stroke with a disc around every position. Positions move monotonically along
// both axes, so those whose disc cannot reach the clip form a run at each end, found by search
// on long walks and never visited.
template <class C>
Error StrokeWalk(const Pose& a, const Pose& b, double r, DiscShape& shape, C& c) {
  TARNWICK_PAINTING_WORK(work::kWalk);
  const WalkPath walk(a, b);
  // The jumps and steps of the walk, counted in a test build only.
  std::conditional_t<work::kCountingWork, internal::WalkWork, internal::Uncounted> done;
  const Clip clip = c.clip();
  auto before = [&](const WalkPath::State& s) {
    const bool x = walk.sx() > 0 ? RoundToInt(s.x + r) < clip.x0 : RoundToInt(s.x - r) > clip.x1;
    const bool y = walk.sy() > 0 ? RoundToInt(s.y + r) < clip.y0 : RoundToInt(s.y - r) > clip.y1;
    return x || y;
  };
  auto past = [&](const WalkPath::State& s) {
    const bool x = walk.sx() > 0 ? RoundToInt(s.x - r) > clip.x1 : RoundToInt(s.x + r) < clip.x0;
    const bool y = walk.sy() > 0 ? RoundToInt(s.y - r) > clip.y1 : RoundToInt(s.y + r) < clip.y0;
    return x || y;
  };
  int64_t first = 0, last;
  WalkPath::State s = walk.Start();
  if (walk.classic() <= kShortWalk) {
    last = ShortWalkLast(walk, done);
  } else {
    auto at = [&](int64_t n) { return walk.At(n, done); };
    last = walk.Last(done);
    if (before(s)) {
      int64_t no = 0, yes = last + 1;  // yes: first position not before, or none
      while (yes - no > 1) {
        const int64_t mid = no + (yes - no) / 2;
        (before(at(mid)) ? no : yes) = mid;
      }
      first = yes;
      if (first <= last) s = at(first);
    }
    if (first <= last && past(at(last))) {
      int64_t yes = first - 1, no = last;  // yes: last position not past
      while (no - yes > 1) {
        const int64_t mid = yes + (no - yes) / 2;
        (past(at(mid)) ? no : yes) = mid;
      }
      last = yes;
    }
  }
  TARNWICK_PAINTING_WORK(static_cast<double>(done.jumps) * work::kJump +
                         static_cast<double>(done.rounds) * work::kAxisRound +
                         static_cast<double>(done.steps) * work::kEndStep);
  for (int64_t n = first; n <= last; ++n, s = walk.Next(s)) {
    TARNWICK_PAINTING_WORK(work::kStep);
    if (before(s) || past(s)) continue;
    if (auto err = shape.Paint(s.x, s.y, c); !err.ok()) return err;
  }
  return {};
}

template <class C>
Error Stroke(const std::vector<Pose>& points, double radius, C& c) {
  DiscShape shape(radius);
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    if (auto err = StrokeWalk(points[i], points[i + 1], radius, shape, c); !err.ok()) return err;
  }
  return {};
}

template <class C>
Error Rasterise(const Layout& l, C& c) {
  switch (l.desc_type) {
    case kCircle:
      return l.points && l.points->size() >= 2 ? Stroke(*l.points, l.radius, c) : Error();
    case kBlock:
      return l.rectangle ? Polygon(*l.rectangle, c) : Error();
    case kVirtualWall:
      return Line(l.start_point, l.end_point, c);
    default:
      return {};
  }
}

// Column by column, as the single-shape operations list their pixels.
void SortByColumn(std::vector<Pixel>& px) {
  std::sort(px.begin(), px.end(), [](const Pixel& l, const Pixel& r) { return l.x != r.x ? l.x < r.x : l.y < r.y; });
}

}  // namespace

Error InvalidPoints() { return Error("invalid bs points"); }

#ifdef TARNWICK_COUNT_PAINTING_WORK
double& internal::PaintedWork() {
  thread_local double units = 0;
  return units;
}
int64_t& internal::FilledPixels() {
  thread_local int64_t pixels = 0;
  return pixels;
}
#endif

// The checks the rasterisation of a layout makes, without walking it.
Error internal::CheckLayout(const Layout& l) {
  switch (l.desc_type) {
    case kCircle:
      if (!l.points || l.points->size() < 2) return {};
      if (!InBounds(*l.points) || !(l.radius > 0) || !InBounds(l.radius)) return InvalidPoints();
      return {};
    case kBlock:
      if (!l.rectangle) return {};
      if (l.rectangle->size() < 3 || !InBounds(*l.rectangle)) return InvalidPoints();
      return {};
    case kVirtualWall:
      if (!l.start_point || !l.end_point || !InBounds(*l.start_point) || !InBounds(*l.end_point)) {
        return InvalidPoints();
      }
      return {};
    default:
      return {};
  }
}

Result<std::vector<Pixel>> GetPosesFromLine(const std::optional<Pose>& a, const std::optional<Pose>& b) {
  std::vector<Pixel> out;
  Collector c(out);
  if (auto err = Line(a, b, c); !err.ok()) return err;
  if (c.exhausted()) return InvalidPoints();
  return out;
}

std::vector<Pose> GetLinePoints(const Pose& a, const Pose& b) {
  const WalkPath walk(a, b);
  std::vector<Pose> out;
  WalkPath::State s = walk.Start();
  for (int64_t n = 0; n <= walk.classic() + 2; ++n, s = walk.Next(s)) {
    out.push_back({s.x, s.y, 0});
    if (walk.Ends(s)) return out;
  }
  out.resize(static_cast<size_t>(walk.classic()) + 1);
  return out;
}

Result<std::vector<Pixel>> GetPosesFromCircle(const std::optional<Pose>& c, double r) {
  if (!c || !(r > 0) || !InBounds(*c) || !InBounds(r)) return InvalidPoints();
  std::vector<Pixel> out;
  Collector sink(out);
  if (auto err = Disc(c->x, c->y, r, sink); !err.ok()) return err;
  if (sink.exhausted()) return InvalidPoints();
  SortByColumn(out);
  return out;
}

Result<std::vector<Pixel>> GetPosesFromRectangle(const std::vector<Pose>& vertices) {
  std::vector<Pixel> out;
  Collector c(out);
  if (auto err = Polygon(vertices, c); !err.ok()) return err;
  if (c.exhausted()) return InvalidPoints();
  SortByColumn(out);
  return out;
}

bool IsPointInPolygon(const std::vector<Pose>& vertices, double px, double py) { return InPolygon(vertices, px, py); }

Error ChangeCoordinateFromLeftBottomToUppon(std::string_view image, std::vector<Layout>& layouts) {
  auto header = ReadPnmHeader(image);
  if (!header.ok()) return header.error();
  const auto h = static_cast<double>(header->height);
  auto flip = [h](Pose& p) { p.y = h - p.y; };
  for (Layout& l : layouts) {
    if (l.points) std::for_each(l.points->begin(), l.points->end(), flip);
    if (l.start_point) flip(*l.start_point);
    if (l.end_point) flip(*l.end_point);
    if (l.rectangle) std::for_each(l.rectangle->begin(), l.rectangle->end(), flip);
  }
  return {};
}

Result<std::string> FusionEditLayout(const std::optional<std::string_view>& image, const std::vector<Layout>& layouts) {
  if (!image) return Error("invalid map data");
  for (const Layout& l : layouts) {
    if (auto err = CheckLayout(l); !err.ok()) return err;
  }
  // The whole painting is weighed before the image is even decoded.
  if (auto header = ReadPnmHeader(*image);
      header.ok() && Weigh(header->width, header->height, layouts, kWorkBudget) > kWorkBudget) {
    return InvalidPoints();
  }
  auto decoded = DecodeGreyPnm(*image);
  if (!decoded.ok()) return decoded.error();
  GreyImage& img = *decoded;
  Painter painter(img);
  for (const Layout& l : layouts) {
    if (l.type != kErase) continue;
    TARNWICK_PAINTING_WORK(work::kLayout);
    if (auto err = Rasterise(l, painter); !err.ok()) return err;
  }
  return EncodeP5(img);
}

}  // namespace tarn::paint
