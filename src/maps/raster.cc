#include "maps/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "maps/internal/raster_walk.h"
#include "maps/pnm.h"

namespace tarn::maps {
namespace {

using internal::LastKept;
using internal::WalkPath;

bool InBounds(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }
bool InBounds(const Pose& p) { return InBounds(p.x) && InBounds(p.y); }
bool InBounds(const std::vector<Pose>& poses) {
  return std::all_of(poses.begin(), poses.end(), [](const Pose& p) { return InBounds(p); });
}

// Round (halves away from zero), Floor and Ceil of values below 2^62, without library calls.
int64_t RoundToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  const double frac = v - static_cast<double>(t);
  return t + (frac >= 0.5) - (frac <= -0.5);
}
int64_t FloorToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  return t - (static_cast<double>(t) > v);
}
int64_t CeilToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  return t + (static_cast<double>(t) < v);
}

// ceil(log2(n + 1)): the comparisons of one element of a sort of n.
int64_t SortFactor(int64_t n) {
  int64_t bits = 1;
  while (bits < 62 && (int64_t{1} << bits) <= n) ++bits;
  return bits;
}

// What each piece of work costs in units of kWorkBudget, in proportion to its time as the maps
// benchmark measures it: a unit is about a nanosecond.
constexpr double kLayout = 50;         // an erase layout, besides its shape
constexpr double kWalk = 15;           // a walk of a stroke, besides its positions
constexpr double kStep = 10;           // a position of a walk visited
constexpr double kDisc = 15;           // a disc painted, besides its rows
constexpr double kDirectRow = 20;      // a disc row settled by the distance test
constexpr double kShapeRow = 5;        // a disc row taken from a shared shape
constexpr double kShapeBuildRow = 20;  // a row of a shared shape worked out
constexpr double kJump = 20;           // a walk position reached without walking
constexpr double kJumpBinade = 5;      // and each binade its coordinates span
constexpr double kWallStep = 9;        // a position of a wall
constexpr double kProbe = 5;           // a test of a wall position while jumping
constexpr double kPolygon = 80;        // a polygon, besides its vertices and rows
constexpr double kVertex = 4;          // a polygon vertex
constexpr double kEdge = 3;            // an edge crossing the image, times the sort's factor
constexpr double kPolygonRow = 10;     // a polygon row, besides its crossings
constexpr double kCrossing = 6;        // an edge crossing a row, times the sort's factor
constexpr double kPixelsPerUnit = 40;  // painted pixels
// Walks up to this many steps are simply walked.
constexpr int64_t kShortWalk = 64;
// Largest disc whose row runs are kept for the discs that share its shape.
constexpr int64_t kMaxShapeRows = 8192;

struct Clip {
  int64_t x0, y0, x1, y1;  // inclusive
};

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

// The image being painted. Its work was weighed before (see PaintingCost), so it never gives up.
class Painter {
 public:
  explicit Painter(GreyImage& image) : pixels_(image.pixels.data()), w_(image.width), h_(image.height) {
    // The span last painted in each row, so that the discs of a stroke, which overlap their
    // neighbours almost wholly, write only what they add. Skipped for images too narrow to gain.
    if (w_ >= 16) painted_.assign(static_cast<size_t>(h_), Span{1, 0});
  }

  Clip clip() const { return {0, 0, w_ - 1, h_ - 1}; }
  static constexpr bool exhausted() { return false; }
  Scratch& scratch() { return scratch_; }

  void Point(int64_t x, int64_t y) {
    if (x >= 0 && x < w_ && y >= 0 && y < h_) pixels_[y * w_ + x] = static_cast<char>(255);
  }
  // Pixels (a, y) .. (b, y), within the image.
  [[gnu::always_inline]] void Row(int64_t y, int64_t a, int64_t b) {
    if (painted_.empty()) return Fill(y, a, b);
    Span& done = painted_[static_cast<size_t>(y)];
    if (done.lo > done.hi || b + 1 < done.lo || a > done.hi + 1) {
      Fill(y, a, b);
      done = {a, b};
      return;
    }
    if (a < done.lo) Fill(y, a, done.lo - 1);
    if (b > done.hi) Fill(y, done.hi + 1, b);
    done = {std::min(a, done.lo), std::max(b, done.hi)};
  }

 private:
  struct Span {
    int64_t lo, hi;
  };
  void Fill(int64_t y, int64_t a, int64_t b) {
    char* p = pixels_ + y * w_;
    if (b - a < 16) {
      for (int64_t x = a; x <= b; ++x) p[x] = static_cast<char>(255);
    } else {
      std::memset(p + a, 255, static_cast<size_t>(b - a + 1));
    }
  }

  char* pixels_;
  int64_t w_, h_;
  std::vector<Span> painted_;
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

// The k whose positions Round(start_y +- k) of a vertical wall can reach the clip's rows:
// each is within a pixel of start_y +- k.
std::pair<double, double> VerticalRun(double start_y, double dy, const Clip& clip) {
  const double from = dy >= 0 ? clip.y0 - start_y - 1 : start_y - clip.y1 - 1;
  const double to = dy >= 0 ? clip.y1 - start_y + 1 : start_y - clip.y0 + 1;
  return {std::max(0.0, std::floor(from)), std::min(std::fabs(dy), std::ceil(to))};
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
    int64_t x, y;
    at(s, x, y);
    return s <= dx && (x + 1 < clip.x0 || (dy >= 0 ? y + 1 < clip.y0 : y - 1 > clip.y1));
  };
  double s = 0;
  if (before(s)) s = LastKept(s, step, before) + step;
  for (; s <= dx; s += step) {
    int64_t x, y;
    at(s, x, y);
    if (x - 1 > clip.x1 || (dy >= 0 ? y - 1 > clip.y1 : y + 1 < clip.y0)) break;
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
    if (fx != fx_ || fy != fy_) {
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
// A polygon's bounds within the clip: false when empty.
bool PolygonBox(const std::vector<Pose>& v, const Clip& clip, Clip& box) {
  double min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
  for (const Pose& p : v) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  box = {std::max(RoundToInt(min_x), clip.x0), std::max(RoundToInt(min_y), clip.y0),
         std::min(RoundToInt(max_x), clip.x1), std::min(RoundToInt(max_y), clip.y1)};
  return box.x0 <= box.x1 && box.y0 <= box.y1;
}

// edge(first, last, a, b) for each edge crossing rows of the box.
template <class EdgeFn>
void PolygonEdges(const std::vector<Pose>& v, const Clip& box, EdgeFn&& edge) {
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    const Pose& a = v[i];
    const Pose& b = v[(i + 1) % n];
    if (a.y == b.y) continue;
    // Row py is crossed when min <= py < max.
    const int64_t first = std::max(CeilToInt(std::min(a.y, b.y)), box.y0);
    const int64_t last = std::min(CeilToInt(std::max(a.y, b.y)) - 1, box.y1);
    if (first <= last) edge(first, last, a, b);
  }
}

template <class C>
Error Polygon(const std::vector<Pose>& v, C& c) {
  if (v.size() < 3 || !InBounds(v)) return InvalidPoints();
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

// The index of a short walk's last position, walked to.
int64_t ShortWalkLast(const WalkPath& walk) {
  WalkPath::State t = walk.Start();
  for (int64_t n = 0; n <= walk.classic() + 2; ++n, t = walk.Next(t)) {
    if (walk.Ends(t)) return n;
  }
  return walk.classic();
}

// One walk of a stroke with a disc around every position. Positions move monotonically along
// both axes, so those whose disc cannot reach the clip form a run at each end, found by search
// on long walks and never visited.
template <class C>
Error StrokeWalk(const Pose& a, const Pose& b, double r, DiscShape& shape, C& c) {
  const WalkPath walk(a, b);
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
    last = ShortWalkLast(walk);
  } else {
    auto at = [&](int64_t n) { return walk.At(n); };
    last = walk.Last();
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
  for (int64_t n = first; n <= last; ++n, s = walk.Next(s)) {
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

// The checks the rasterisation of a layout makes, without walking it.
Error CheckLayout(const Layout& l) {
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

// The weighing of a painting: what each layout costs at most, worked out from its shape alone.
// Positions, rows, crossings and pixels are counted from above, so that a painting never takes
// more than it was charged, and as closely as that allows for the shapes that cost the most.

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
    return std::max(0.0, last - first + 1) * kWallStep;
  }
  const double step = dy == 0 ? 1 : std::min(std::fabs(dx / dy), 1.0);
  // The positions walked lie within a pixel of the clip on both axes once rounded; one more
  // ends the walk. The sum of the steps rounds each by far less than a thousandth.
  double lo = 0, hi = dx;
  Narrow(lo, hi, start.x, 1, static_cast<double>(clip.x0) - 1.5, static_cast<double>(clip.x1) + 1.5);
  Narrow(lo, hi, start.y, dy / dx, static_cast<double>(clip.y0) - 1.5, static_cast<double>(clip.y1) + 1.5);
  const double positions = 1 + (lo <= hi ? (hi - lo) / step * 1.001 + 2 : 0);
  double probes = 1;
  const int64_t x = RoundToInt(start.x), y = RoundToInt(start.y);
  if (x + 1 < clip.x0 || (dy >= 0 ? y + 1 < clip.y0 : y - 1 > clip.y1)) {
    // The search for the clip: in each binade of the sum a few probes and a search over at most
    // twice as many steps as in the one before.
    const double binades = std::ilogb(dx) - std::ilogb(step) + 2;
    probes += binades * (binades - 1) / 2 + 9 * binades;
  }
  return positions * kWallStep + probes * kProbe;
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

double StrokeCost(const std::vector<Pose>& points, double r, const Clip& clip) {
  // Discs have at least 2r rows and at most 2r + 2.
  const double rows_full = std::floor(2 * r) + 2;
  const double shared = std::min(static_cast<double>(kMaxShapeRows), 4.0 * static_cast<double>(clip.y1 - clip.y0 + 1));
  const bool direct = rows_full > shared, shape = std::ceil(2 * r) <= shared;
  const double pixels_full = M_PI * (r + 1) * (r + 1);
  // A disc reaches the clip when its centre is within r and a half of it; positions stay within
  // a pixel of their walk's line.
  const double margin = r + 2.5;
  double cost = 0;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const Pose& a = points[i];
    const Pose& b = points[i + 1];
    const WalkPath walk(a, b);
    double last;
    cost += kWalk;
    if (walk.classic() <= kShortWalk) {
      last = static_cast<double>(ShortWalkLast(walk));
      cost += (last + 1) * kStep;
    } else {
      // Two searches for the positions that reach the clip; each jump takes its coordinates'
      // binades one by one.
      last = static_cast<double>(walk.classic() + 2);
      const double jumps = 3 + 2 * static_cast<double>(SortFactor(walk.classic() + 3) + 1);
      const double far = std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y), 1.0});
      cost += jumps * (kJump + kJumpBinade * (std::ilogb(far) + 2));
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
    cost += painted * (kDisc + rows * (direct ? kDirectRow : kShapeRow) + pixels / kPixelsPerUnit);
    if (shape) cost += (1 + FractionChanges(x_lo, x_hi) + FractionChanges(y_lo, y_hi)) * rows_full * kShapeBuildRow;
  }
  return cost;
}

double PolygonCost(const std::vector<Pose>& v, const Clip& clip) {
  const double cost = kPolygon + static_cast<double>(v.size()) * kVertex;
  Clip box;
  if (!PolygonBox(v, clip, box)) return cost;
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
  return cost + static_cast<double>(edges) * sort * kEdge + crossings * sort * kCrossing +
         rows * (kPolygonRow + width / kPixelsPerUnit);
}

double LayoutCost(const Layout& l, const Clip& clip) {
  if (l.type != kErase) return 0;
  switch (l.desc_type) {
    case kCircle:
      return kLayout + (l.points && l.points->size() >= 2 ? StrokeCost(*l.points, l.radius, clip) : 0);
    case kBlock:
      return kLayout + (l.rectangle ? PolygonCost(*l.rectangle, clip) : 0);
    case kVirtualWall:
      return kLayout + WallCost(*l.start_point, *l.end_point, clip);
    default:
      return kLayout;
  }
}

// The cost of painting checked layouts, given up once it passes `limit`.
double Weigh(int64_t width, int64_t height, const std::vector<Layout>& layouts, double limit) {
  const Clip clip{0, 0, width - 1, height - 1};
  double cost = 0;
  for (const Layout& l : layouts) {
    cost += LayoutCost(l, clip);
    if (cost > limit) break;
  }
  return cost;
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

Result<int64_t> PaintingCost(int64_t width, int64_t height, const std::vector<Layout>& layouts) {
  for (const Layout& l : layouts) {
    if (auto err = CheckLayout(l); !err.ok()) return err;
  }
  const double cost = Weigh(width, height, layouts, std::numeric_limits<double>::infinity());
  return cost < 0x1p62 ? static_cast<int64_t>(std::ceil(cost)) : int64_t{1} << 62;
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
    if (auto err = Rasterise(l, painter); !err.ok()) return err;
  }
  return EncodeP5(img);
}

}  // namespace tarn::maps
