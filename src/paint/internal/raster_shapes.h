#pragma once

// What the painter of edit layouts and the weighing of its work share: the clip, rounding,
// bounds, and the parts of walks, walls and polygons both count. Internals of raster.cc and
// raster_cost.cc.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "paint/internal/raster_walk.h"
#include "paint/layout.h"
#include "paint/raster.h"
#include "support/error.h"

namespace tarn::paint::internal {

// Walks up to this many steps are simply walked.
constexpr int64_t kShortWalk = 64;
// Largest disc whose row runs are kept for the discs that share its shape.
constexpr int64_t kMaxShapeRows = 8192;

struct Clip {
  int64_t x0, y0, x1, y1;  // inclusive
};

inline bool InBounds(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }
inline bool InBounds(const Pose& p) { return InBounds(p.x) && InBounds(p.y); }
inline bool InBounds(const std::vector<Pose>& poses) {
  return std::all_of(poses.begin(), poses.end(), [](const Pose& p) { return InBounds(p); });
}

// Round (halves away from zero), Floor and Ceil of values below 2^62, without library calls.
inline int64_t RoundToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  const double frac = v - static_cast<double>(t);
  return t + (frac >= 0.5) - (frac <= -0.5);
}
inline int64_t FloorToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  return t - (static_cast<double>(t) > v);
}
inline int64_t CeilToInt(double v) {
  const auto t = static_cast<int64_t>(v);
  return t + (static_cast<double>(t) < v);
}

// ceil(log2(n + 1)): the comparisons of one element of a sort of n.
inline int64_t SortFactor(int64_t n) {
  int64_t bits = 1;
  while (bits < 62 && (int64_t{1} << bits) <= n) ++bits;
  return bits;
}

// The k whose positions Round(start_y +- k) of a vertical wall can reach the clip's rows:
// each is within a pixel of start_y +- k.
inline std::pair<double, double> VerticalRun(double start_y, double dy, const Clip& clip) {
  const double from = dy >= 0 ? clip.y0 - start_y - 1 : start_y - clip.y1 - 1;
  const double to = dy >= 0 ? clip.y1 - start_y + 1 : start_y - clip.y0 + 1;
  return {std::max(0.0, std::floor(from)), std::min(std::fabs(dy), std::ceil(to))};
}

// A polygon's bounds within the clip: false when empty.
inline bool PolygonBox(const std::vector<Pose>& v, const Clip& clip, Clip& box) {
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

// The index of a short walk's last position, walked to.
template <class Work = Uncounted>
int64_t ShortWalkLast(const WalkPath& walk, Work&& work = {}) {
  WalkPath::State t = walk.Start();
  for (int64_t n = 0; n <= walk.classic() + 2; ++n, t = walk.Next(t)) {
    work.Steps(1);
    if (walk.Ends(t)) return n;
  }
  return walk.classic();
}

// The checks the rasterisation of a layout makes, without walking it.
Error CheckLayout(const Layout& l);

// The cost of painting checked layouts into a width x height image, in units of kWorkBudget,
// given up once it passes `limit`.
double Weigh(int64_t width, int64_t height, const std::vector<Layout>& layouts, double limit);

}  // namespace tarn::paint::internal
