#pragma once

// Edit layouts of each kind, erasing unless told otherwise, for the painting tests and benchmarks.

#include <cstdint>
#include <utility>
#include <vector>

#include "maps/layout.h"

namespace tarn::maps {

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

}  // namespace tarn::maps
