#include "maps/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "maps/pnm.h"

namespace tarn::maps {
namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

bool InBounds(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }
bool InBounds(const Pose& p) { return InBounds(p.x) && InBounds(p.y); }
bool InBounds(const std::vector<Pose>& poses) {
  return std::all_of(poses.begin(), poses.end(), [](const Pose& p) { return InBounds(p); });
}

// Where the pixels of a shape go: a clip rectangle (inclusive), a work budget counted in
// pixel visits, and the receiver of each pixel or column run.
template <class Out>
class Sink {
 public:
  Sink(Out out, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t budget)
      : out_(std::move(out)), x0_(x0), y0_(y0), x1_(x1), y1_(y1), budget_(budget) {}

  bool Spend(double visits) {
    if (visits > static_cast<double>(budget_)) return false;
    budget_ -= static_cast<int64_t>(visits);
    return true;
  }
  void Emit(int64_t x, int64_t y) {
    if (x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_) out_(x, y, y);
  }
  // Pixels (x, lo) .. (x, hi), already within the clip.
  void Column(int64_t x, int64_t lo, int64_t hi) { out_(x, lo, hi); }

  int64_t x0() const { return x0_; }
  int64_t y0() const { return y0_; }
  int64_t x1() const { return x1_; }
  int64_t y1() const { return y1_; }

 private:
  Out out_;
  int64_t x0_, y0_, x1_, y1_;
  int64_t budget_;
};

template <class S>
Error Line(const std::optional<Pose>& a, const std::optional<Pose>& b, S& sink) {
  if (!a || !b || !InBounds(*a) || !InBounds(*b)) return InvalidPoints();
  const double min_x = std::floor(std::min(a->x, b->x)), max_x = std::ceil(std::max(a->x, b->x));
  const double min_y = std::floor(std::min(a->y, b->y)), max_y = std::ceil(std::max(a->y, b->y));
  const Pose& start = a->x <= b->x ? *a : *b;
  const Pose& end = a->x <= b->x ? *b : *a;
  const double dx = std::round(end.x - start.x);
  const double dy = std::round(end.y - start.y);
  if (dx == 0) {
    if (!sink.Spend(std::fabs(dy) + 1)) return InvalidPoints();
    const auto x = static_cast<int64_t>(std::round(start.x));
    for (double k = 0; k <= std::fabs(dy); ++k) {
      sink.Emit(x, static_cast<int64_t>(std::round(dy >= 0 ? start.y + k : start.y - k)));
    }
    return {};
  }
  const double step = dy == 0 ? 1 : std::min(std::fabs(dx / dy), 1.0);
  if (!sink.Spend(dx / step + 1)) return InvalidPoints();
  for (double s = 0; s <= dx; s += step) {
    const double xs = start.x + s;
    const double x = std::round(xs);
    const double y = std::round((xs - start.x) * dy / dx + start.y);
    const auto ix = static_cast<int64_t>(x), iy = static_cast<int64_t>(y);
    sink.Emit(ix, iy);
    if (step < 1) {
      if (x - 1 >= min_x) sink.Emit(ix - 1, iy);
      if (x + 1 <= max_x) sink.Emit(ix + 1, iy);
    } else {
      if (y - 1 >= min_y) sink.Emit(ix, iy - 1);
      if (y + 1 <= max_y) sink.Emit(ix, iy + 1);
    }
  }
  return {};
}

// Calls visit(x, y) for every position of the walk from a to b.
template <class Visit>
void Walk(const Pose& a, const Pose& b, Visit&& visit) {
  const double big_dx = std::trunc(std::fabs(b.x - a.x)), big_dy = std::trunc(std::fabs(b.y - a.y));
  const double sx = a.x > b.x ? -1 : 1, sy = a.y > b.y ? -1 : 1;
  double err = big_dx - big_dy;
  double x = a.x, y = a.y;
  for (;;) {
    visit(x, y);
    if (std::fabs(x - b.x) < 1 && std::fabs(y - b.y) < 1) return;
    const double e2 = 2 * err;
    if (e2 > -big_dy) {
      err -= big_dy;
      x += sx;
    }
    if (e2 < big_dx) {
      err += big_dx;
      y += sy;
    }
  }
}

template <class S>
Error Disc(const std::optional<Pose>& c, double r, S& sink) {
  if (!c || !(r > 0) || !InBounds(*c) || !InBounds(r)) return InvalidPoints();
  const double cx = c->x, cy = c->y;
  const auto inside = [&](int64_t x, int64_t y) {
    const double ddx = static_cast<double>(x) - cx, ddy = static_cast<double>(y) - cy;
    return ddx * ddx + ddy * ddy <= r * r;
  };
  const int64_t x0 = std::max(static_cast<int64_t>(std::round(cx - r)), sink.x0());
  const int64_t x1 = std::min(static_cast<int64_t>(std::round(cx + r)), sink.x1());
  const int64_t y0 = std::max(static_cast<int64_t>(std::round(cy - r)), sink.y0());
  const int64_t y1 = std::min(static_cast<int64_t>(std::round(cy + r)), sink.y1());
  if (!sink.Spend(1)) return InvalidPoints();
  for (int64_t x = x0; x <= x1; ++x) {
    const double ddx = static_cast<double>(x) - cx;
    if (ddx * ddx > r * r) continue;
    // The run of a column is found from the circle's equation and then settled by the
    // exact test, which the square root can miss by a fraction of a pixel.
    const double half = std::sqrt(std::max(0.0, r * r - ddx * ddx));
    const auto lo_guess = static_cast<int64_t>(std::ceil(cy - half));
    const auto hi_guess = static_cast<int64_t>(std::floor(cy + half));
    int64_t lo = lo_guess - 2;
    while (lo <= lo_guess + 2 && !inside(x, lo)) ++lo;
    if (lo > lo_guess + 2) continue;
    int64_t hi = hi_guess + 2;
    while (hi > lo && !inside(x, hi)) --hi;
    lo = std::max(lo, y0);
    hi = std::min(hi, y1);
    if (lo > hi) continue;
    if (!sink.Spend(static_cast<double>(hi - lo + 2))) return InvalidPoints();
    sink.Column(x, lo, hi);
  }
  return {};
}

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

template <class S>
Error Polygon(const std::vector<Pose>& v, S& sink) {
  if (v.size() < 3 || !InBounds(v)) return InvalidPoints();
  double min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
  for (const Pose& p : v) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const int64_t x0 = std::max(static_cast<int64_t>(std::round(min_x)), sink.x0());
  const int64_t x1 = std::min(static_cast<int64_t>(std::round(max_x)), sink.x1());
  const int64_t y0 = std::max(static_cast<int64_t>(std::round(min_y)), sink.y0());
  const int64_t y1 = std::min(static_cast<int64_t>(std::round(max_y)), sink.y1());
  if (x0 > x1 || y0 > y1) return {};
  const double visits =
      static_cast<double>(x1 - x0 + 1) * static_cast<double>(y1 - y0 + 1) * static_cast<double>(v.size());
  if (!sink.Spend(visits)) return InvalidPoints();
  for (int64_t x = x0; x <= x1; ++x) {
    for (int64_t y = y0; y <= y1; ++y) {
      if (InPolygon(v, static_cast<double>(x), static_cast<double>(y))) sink.Emit(x, y);
    }
  }
  return {};
}

// A stroke: the walk through the points, a disc around every walk position.
template <class S>
Error Stroke(const std::vector<Pose>& points, double radius, S& sink) {
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    Error err;
    Walk(points[i], points[i + 1], [&](double x, double y) {
      if (err.ok()) err = Disc(Pose{x, y, 0}, radius, sink);
    });
    if (!err.ok()) return err;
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

template <class S>
Error Rasterise(const Layout& l, S& sink) {
  switch (l.desc_type) {
    case kCircle:
      return l.points ? Stroke(*l.points, l.radius, sink) : Error();
    case kBlock:
      return l.rectangle ? Polygon(*l.rectangle, sink) : Error();
    case kVirtualWall:
      return Line(l.start_point, l.end_point, sink);
    default:
      return {};
  }
}

auto Collector(std::vector<Pixel>& out) {
  auto add = [&out](int64_t x, int64_t lo, int64_t hi) {
    for (int64_t y = lo; y <= hi; ++y) out.push_back({x, y});
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return Sink<decltype(add)>(add, kMin, kMin, kUnbounded, kUnbounded, kUnbounded);
}

}  // namespace

Error InvalidPoints() { return Error("invalid bs points"); }

Result<std::vector<Pixel>> GetPosesFromLine(const std::optional<Pose>& a, const std::optional<Pose>& b) {
  std::vector<Pixel> out;
  auto sink = Collector(out);
  if (auto err = Line(a, b, sink); !err.ok()) return err;
  return out;
}

std::vector<Pose> GetLinePoints(const Pose& a, const Pose& b) {
  std::vector<Pose> out;
  Walk(a, b, [&](double x, double y) { out.push_back({x, y, 0}); });
  return out;
}

Result<std::vector<Pixel>> GetPosesFromCircle(const std::optional<Pose>& c, double r) {
  std::vector<Pixel> out;
  auto sink = Collector(out);
  if (auto err = Disc(c, r, sink); !err.ok()) return err;
  return out;
}

Result<std::vector<Pixel>> GetPosesFromRectangle(const std::vector<Pose>& vertices) {
  std::vector<Pixel> out;
  auto sink = Collector(out);
  if (auto err = Polygon(vertices, sink); !err.ok()) return err;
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
  auto decoded = DecodeGreyPnm(*image);
  if (!decoded.ok()) return decoded.error();
  GreyImage& img = *decoded;
  char* pixels = img.pixels.data();
  const int64_t w = img.width;
  auto paint = [pixels, w](int64_t x, int64_t lo, int64_t hi) {
    for (int64_t y = lo; y <= hi; ++y) pixels[y * w + x] = static_cast<char>(255);
  };
  Sink<decltype(paint)> sink(paint, 0, 0, img.width - 1, img.height - 1, kWorkPerPixel * img.width * img.height);
  for (const Layout& l : layouts) {
    if (l.type != kErase) continue;
    if (auto err = Rasterise(l, sink); !err.ok()) return err;
  }
  return EncodeP5(img);
}

}  // namespace tarn::maps
