#pragma once

// Edit layouts of each kind, erasing unless told otherwise, for the painting tests and benchmarks.

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "paint/layout.h"

namespace tarn::paint {

inline Layout Stroke(std::vector<Pose> points, float radius, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kCircle;
  l.points = std::move(points);
  l.radius = radius;
  return l;
}

inline Layout Block(std::vector<Pose> vertices, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kBlock;
  l.rectangle = std::move(vertices);
  return l;
}

inline Layout Wall(Pose a, Pose b, int32_t type = kErase) {
  Layout l;
  l.type = type;
  l.desc_type = kVirtualWall;
  l.start_point = a;
  l.end_point = b;
  return l;
}

// A block over columns x0 .. x1 of a side x side map, from top to bottom.
inline Layout ColumnsBlock(double x0, double x1, double side) {
  return Block({{x0, -0.5}, {x1, -0.5}, {x1, side + 0.5}, {x0, side + 0.5}});
}

// Fills of a side x side map that paint over themselves, each its own way of meeting pixels it
// painted before.

// Blocks taking turns over each half.
inline std::vector<Layout> HalvesInTurn(double side) {
  std::vector<Layout> out;
  for (int i = 0; i < 4; ++i) {
    const double x = i % 2 == 0 ? -0.5 : side / 2 + 0.5;
    out.push_back(ColumnsBlock(x, x + side / 2 - 1, side));
  }
  return out;
}

// Blocks taking turns over three parts of each row that never touch, each row searched anew.
inline std::vector<Layout> ThirdsInTurn(double side) {
  std::vector<Layout> out;
  for (int i = 0; i < 12; ++i) {
    const double x = (i % 3) * side / 3 + 0.5;
    out.push_back(ColumnsBlock(x, x + side / 3 - 2, side));
  }
  return out;
}

// Blocks of one column on every other column, then blocks across them, each row finding a
// stretch between every two.
inline std::vector<Layout> CombThenAcross(double side) {
  std::vector<Layout> out;
  for (int i = 0; i < side / 2; ++i) out.push_back(ColumnsBlock(2 * i - 0.5, 2 * i + 0.5, side));
  for (int i = 0; i < 3; ++i) out.push_back(ColumnsBlock(-0.5, side + 0.5, side));
  return out;
}

// A narrow block, one beside it, then a wide one around the first, so that a row's search
// spans the run last painted.
inline std::vector<Layout> RunsAroundLast(double side) {
  std::vector<Layout> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(ColumnsBlock(side / 2 - 10.5, side / 2 + 10.5, side));
    out.push_back(ColumnsBlock(side - 40.5, side - 20.5, side));
    out.push_back(ColumnsBlock(side / 4 + 0.5, side * 3 / 4 + 0.5, side));
  }
  return out;
}

// Large polygons of 3 to 7 vertices over one another, reaching past the map.
inline std::vector<Layout> OverlappingPolygons(double side) {
  std::vector<Layout> out;
  std::mt19937 shapes(11);
  std::uniform_real_distribution<double> anywhere(-0.2 * side, 1.2 * side);
  for (int i = 0; i < 40; ++i) {
    std::vector<Pose> v(static_cast<size_t>(3 + i % 5));
    for (Pose& p : v) p = {anywhere(shapes), anywhere(shapes)};
    out.push_back(Block(std::move(v)));
  }
  return out;
}

}  // namespace tarn::paint
