#pragma once

// The painting of edit layouts as the rules read, for comparison on small images: every walk
// position, and every pixel of a disc or polygon tested on its own, in doubles.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "paint/layout.h"
#include "paint/pnm.h"

namespace tarn::paint {

// Only pixels outside the image, which painting ignores, are not visited. The layouts must be
// valid ones.
class Reference {
 public:
  Reference(int64_t w, int64_t h) : w_(w), h_(h), pixels_(static_cast<size_t>(w * h), 0) {}
  explicit Reference(const GreyImage& image) : w_(image.width), h_(image.height), pixels_(image.pixels) {}

  void Paint(const Layout& l) {
    if (l.type != kErase) return;
    if (l.desc_type == kVirtualWall) Wall(*l.start_point, *l.end_point);
    if (l.desc_type == kBlock && l.rectangle) PolygonFill(*l.rectangle);
    if (l.desc_type == kCircle && l.points) {
      for (size_t i = 0; i + 1 < l.points->size(); ++i) {
        for (const Pose& p : Walk((*l.points)[i], (*l.points)[i + 1])) Disc(p, l.radius);
      }
    }
  }
  std::string Image() const { return EncodeP5(GreyImage{w_, h_, pixels_}); }

  // Ends where the end test first holds; a walk that rounding keeps from ever meeting it is
  // taken as its first max(DX, DY) + 1 positions.
  static std::vector<Pose> Walk(const Pose& a, const Pose& b) {
    const double big_dx = std::trunc(std::fabs(b.x - a.x)), big_dy = std::trunc(std::fabs(b.y - a.y));
    const double sx = a.x > b.x ? -1 : 1, sy = a.y > b.y ? -1 : 1;
    const auto steps = static_cast<size_t>(std::max(big_dx, big_dy));
    double err = big_dx - big_dy, x = a.x, y = a.y;
    std::vector<Pose> out;
    for (;;) {
      out.push_back({x, y});
      if (std::fabs(x - b.x) < 1 && std::fabs(y - b.y) < 1) return out;
      if (out.size() > steps + 1000) {
        out.resize(steps + 1);
        return out;
      }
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

 private:
  void Set(double x, double y) {
    const auto ix = static_cast<int64_t>(x), iy = static_cast<int64_t>(y);
    if (ix >= 0 && ix < w_ && iy >= 0 && iy < h_) pixels_[static_cast<size_t>(iy * w_ + ix)] = static_cast<char>(255);
  }
  // The range lo .. hi of a loop, without the steps that only reach pixels left of or above 0
  // or right of or below `size`.
  static double From(double lo) { return std::max(lo, -1.0); }
  static double To(double hi, int64_t size) { return std::min(hi, static_cast<double>(size)); }

  void Wall(const Pose& a, const Pose& b) {
    const double min_x = std::floor(std::min(a.x, b.x)), max_x = std::ceil(std::max(a.x, b.x));
    const double min_y = std::floor(std::min(a.y, b.y)), max_y = std::ceil(std::max(a.y, b.y));
    const Pose& start = a.x <= b.x ? a : b;
    const Pose& end = a.x <= b.x ? b : a;
    const double dx = std::round(end.x - start.x), dy = std::round(end.y - start.y);
    if (dx == 0) {
      for (double k = 0; k <= std::fabs(dy); ++k) Set(std::round(start.x), std::round(start.y + (dy >= 0 ? k : -k)));
      return;
    }
    const double step = dy == 0 ? 1 : std::min(std::fabs(dx / dy), 1.0);
    for (double s = 0; s <= dx; s += step) {
      const double xs = start.x + s;
      const double x = std::round(xs), y = std::round((xs - start.x) * dy / dx + start.y);
      Set(x, y);
      if (step < 1) {
        if (x - 1 >= min_x) Set(x - 1, y);
        if (x + 1 <= max_x) Set(x + 1, y);
      } else {
        if (y - 1 >= min_y) Set(x, y - 1);
        if (y + 1 <= max_y) Set(x, y + 1);
      }
    }
  }
  void Disc(const Pose& c, double r) {
    for (double x = From(std::round(c.x - r)); x <= To(std::round(c.x + r), w_); ++x) {
      for (double y = From(std::round(c.y - r)); y <= To(std::round(c.y + r), h_); ++y) {
        if ((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) <= r * r) Set(x, y);
      }
    }
  }
  static bool Inside(const std::vector<Pose>& v, double px, double py) {
    bool inside = false;
    for (size_t i = 0; i < v.size(); ++i) {
      const Pose& a = v[i];
      const Pose& b = v[(i + 1) % v.size()];
      if ((a.y <= py && py < b.y) || (b.y <= py && py < a.y)) {
        if (px < a.x + (b.x - a.x) * (py - a.y) / (b.y - a.y)) inside = !inside;
      }
    }
    return inside;
  }
  void PolygonFill(const std::vector<Pose>& v) {
    double min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
    for (const Pose& p : v) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
    for (double x = From(std::round(min_x)); x <= To(std::round(max_x), w_); ++x) {
      for (double y = From(std::round(min_y)); y <= To(std::round(max_y), h_); ++y) {
        if (Inside(v, x, y)) Set(x, y);
      }
    }
  }

  int64_t w_, h_;
  std::string pixels_;
};

inline std::string PaintedByReference(int64_t w, int64_t h, const std::vector<Layout>& layouts) {
  Reference ref(w, h);
  for (const Layout& l : layouts) ref.Paint(l);
  return ref.Image();
}

}  // namespace tarn::paint
