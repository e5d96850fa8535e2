#pragma once

// The floating-point sequences of the rasteriser that are jumped rather than walked: a walk's
// positions and a wall's running sum. Internals of raster.cc, here for their tests.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "paint/layout.h"

namespace tarn::paint::internal {

// The work of the walk's calls given it, for the weighing and a counting build of the painter:
// positions reached by a jump, rounds of the axes' jumps (StepAxis), and positions stepped to or
// tested for the end one at a time.
struct WalkWork {
  int64_t jumps = 0, rounds = 0, steps = 0;
  void Jump() { ++jumps; }
  void Round() { ++rounds; }
  void Steps(int64_t n) { steps += n; }
};
// Counts nothing, at no cost.
struct Uncounted {
  void Jump() {}
  void Round() {}
  void Steps(int64_t) {}
};

// The value of x after k steps of x = x + s (s = +-1) in floating point. Steps that stay within
// x's binade, or shrink |x|, are exact and taken together; the others one at a time. Each round
// of the loop is counted: for fewer steps from the same x never more.
template <class Work>
double StepAxis(double x, double s, int64_t k, Work&& work) {
  while (k > 0) {
    work.Round();
    const double ax = std::fabs(x);
    int64_t run = 0;
    if (ax >= 1) {
      if ((x > 0) == (s > 0)) {
        // The power of two above ax.
        const auto bits = std::bit_cast<uint64_t>(ax);
        const auto top = std::bit_cast<double>((bits & 0x7ff0000000000000u) + (uint64_t{1} << 52));
        run = static_cast<int64_t>(std::ceil(top - ax)) - 1;
      } else {
        run = static_cast<int64_t>(std::ceil(ax)) - 1;
      }
    }
    if (run <= 0) {
      x += s;
      --k;
      continue;
    }
    run = std::min(run, k);
    x += s * static_cast<double>(run);
    k -= run;
  }
  return x;
}
inline double StepAxis(double x, double s, int64_t k) { return StepAxis(x, s, k, Uncounted{}); }

// The walk of a stroke from a to b (Bresenham's steps on unrounded positions). Over its first
// `classic` steps it moves the longer axis every step and the shorter one a fixed count, so any
// position is reached without walking there. Where rounding keeps the end test from ever
// holding, the walk ends after those steps, one position per step plus the start.
class WalkPath {
 public:
  struct State {
    double x, y, err;
  };

  WalkPath(const Pose& a, const Pose& b)
      : a_(a),
        b_(b),
        dx_(std::trunc(std::fabs(b.x - a.x))),
        dy_(std::trunc(std::fabs(b.y - a.y))),
        sx_(a.x > b.x ? -1 : 1),
        sy_(a.y > b.y ? -1 : 1),
        classic_(static_cast<int64_t>(std::max(dx_, dy_))) {}

  double sx() const { return sx_; }
  double sy() const { return sy_; }
  // The whole steps the walk takes along each axis: DX and DY.
  double dx() const { return dx_; }
  double dy() const { return dy_; }
  int64_t classic() const { return classic_; }

  State Start() const { return {a_.x, a_.y, dx_ - dy_}; }
  bool Ends(const State& s) const { return std::fabs(s.x - b_.x) < 1 && std::fabs(s.y - b_.y) < 1; }
  State Next(State s) const {
    const double e2 = 2 * s.err;
    if (e2 > -dy_) {
      s.err -= dy_;
      s.x += sx_;
    }
    if (e2 < dx_) {
      s.err += dx_;
      s.y += sy_;
    }
    return s;
  }
  // The position after n steps.
  template <class Work = Uncounted>
  State At(int64_t n, Work&& work = {}) const {
    const int64_t jump = std::min(n, classic_);
    const auto big_dx = static_cast<__int128>(dx_), big_dy = static_cast<__int128>(dy_);
    __int128 kx = jump, ky = jump;
    if (dx_ >= dy_) {
      ky = dx_ == 0 ? 0 : (2 * big_dy * jump + big_dx - 1) / (2 * big_dx);
    } else {
      kx = (2 * big_dx * jump + big_dy - 1) / (2 * big_dy);
    }
    State s{StepAxis(a_.x, sx_, static_cast<int64_t>(kx), work), StepAxis(a_.y, sy_, static_cast<int64_t>(ky), work),
            static_cast<double>(big_dx - big_dy - kx * big_dy + ky * big_dx)};
    for (int64_t i = jump; i < n; ++i) s = Next(s);
    work.Jump();
    work.Steps(std::max<int64_t>(0, n - jump));
    return s;
  }
  // The index of the last position. With coordinates within kMaxCoordinate rounding moves a
  // position by far less than a pixel, so the end test cannot hold before step classic - 1,
  // while the longer axis is still more than a pixel from b, nor after step classic + 2, when
  // it is more than a pixel past b and moving away.
  template <class Work = Uncounted>
  int64_t Last(Work&& work = {}) const {
    const int64_t from = std::max<int64_t>(0, classic_ - 2);
    State s = At(from, work);
    for (int64_t n = from; n <= classic_ + 2; ++n, s = Next(s)) {
      work.Steps(1);
      if (Ends(s)) return n;
    }
    return classic_;
  }

 private:
  Pose a_, b_;
  double dx_, dy_, sx_, sy_;
  int64_t classic_;
};

// The terms s(k+1) = s(k) + step of a floating-point sum from 0, 0 < step <= 1: from a term s
// where keep() holds, the last term before keep() turns false. Within one binade every step
// after the first one there adds the same amount (a tie rounds the first to even, and the sum
// stays even), so long runs are jumped and searched.
template <class Keep>
double LastKept(double s, double step, Keep&& keep) {
  for (;;) {
    const double n1 = s + step;
    if (!keep(n1)) return s;
    const double n2 = n1 + step;
    if (!keep(n2)) return n1;
    const double n3 = n2 + step;
    if (!keep(n3)) return n2;
    s = n3;
    int e1, e3;
    std::frexp(n1, &e1);
    std::frexp(n3, &e3);
    if (e1 != e3) continue;
    const double delta = n3 - n2;
    const double top = std::ldexp(1.0, e3);
    // Term n2 + j * delta is exact while each step before it starts below top - step.
    const double room = std::floor((top - n2 - step) / delta) - 1;
    if (room < 2) continue;
    int64_t yes = 1, no = static_cast<int64_t>(room);
    if (keep(n2 + static_cast<double>(no) * delta)) {
      s = n2 + static_cast<double>(no) * delta;
      continue;
    }
    while (no - yes > 1) {
      const int64_t mid = yes + (no - yes) / 2;
      (keep(n2 + static_cast<double>(mid) * delta) ? yes : no) = mid;
    }
    return n2 + static_cast<double>(yes) * delta;
  }
}

}  // namespace tarn::paint::internal
