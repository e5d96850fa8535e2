#pragma once

// An edit layout as the map files use it: the shape the cloud drew on a map, in map pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace tarn::paint {

struct Pose {
  double x = 0;
  double y = 0;
  double yaw = 0;
};

// Values of the record's `type` and `desc_type`.
enum LayoutType : int32_t {
  kErase = 0,
  kForbidden = 1,
  kUncleanable = 2,
  kTemporaryDocking = 3,
  kLiftDocking = 4,
  kNarrowCorridor = 5,
  kLiftArea = 6,
};
enum LayoutDescType : int32_t { kCircle = 0, kBlock = 1, kVirtualWall = 2 };

struct Layout {
  // The record id's text form, or why it has none.
  std::string id;
  Error id_error;
  int32_t order = 0;
  int32_t type = kErase;
  int32_t desc_type = kCircle;
  std::optional<Pose> start_point;
  std::optional<Pose> end_point;
  // Absent and empty differ: a shape without its list is skipped, an empty one is not.
  std::optional<std::vector<Pose>> rectangle;
  std::optional<std::vector<Pose>> points;
  float radius = 0;
  std::string name;
};

}  // namespace tarn::paint
