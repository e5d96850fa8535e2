#pragma once

// Edit-layout rasterisation: each layout becomes a set of map pixels, and the pixels of the
// erase layouts are painted white into the map's grey image.
//
// Coordinates are map pixels. Painting costs what a shape can touch: strokes, discs and
// polygons are clipped to the image and filled by row runs, and the steps of a walk or wall off
// the image are jumped, so a shape far outside costs next to nothing. Against hostile layouts a
// non-finite value, a coordinate or radius beyond kMaxCoordinate, and a painting of more than
// kWorkBudget units of work fail with "invalid bs points". The work of all the layouts is
// weighed before anything is painted, so a refused painting changes no pixel and is refused at
// once. Each piece of work (a disc or polygon row, a walk or wall position, an edge crossing a
// row, a row run searched for pixels not yet painted) is weighed by its measured time, a unit
// being about a nanosecond: the bound is some seconds of painting, whatever the image, and
// several times what 100,000 points of 100-pixel strokes over a 4000x4000 map take. A painting
// writes each pixel of its fills at most once, whatever the order of its layouts, so a set pays
// for at most one image of pixels, at a weight that holds on slow memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paint/layout.h"
#include "support/error.h"

namespace tarn::paint {

inline constexpr double kMaxCoordinate = double(int64_t{1} << 40);
inline constexpr int64_t kWorkBudget = int64_t{1} << 32;

// The one error of every geometry operation.
Error InvalidPoints();

struct Pixel {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Pixel&) const = default;
};

// The single-shape operations below list a shape's pixels unclipped, at most 2^24 of them; a
// larger shape fails.

// A virtual wall: the segment from a to b, widened by up to one pixel on each side within the
// segment's bounds.
Result<std::vector<Pixel>> GetPosesFromLine(const std::optional<Pose>& a, const std::optional<Pose>& b);
// The walk of a stroke from a to b on unrounded positions, ending within one pixel of b. When
// rounding keeps the end test from ever holding, the walk ends after its max(DX, DY) steps.
std::vector<Pose> GetLinePoints(const Pose& a, const Pose& b);
// The pixels within `r` of `c`, x outer, y inner.
Result<std::vector<Pixel>> GetPosesFromCircle(const std::optional<Pose>& c, double r);
// The polygon fill of the vertices, by the crossing-number rule.
Result<std::vector<Pixel>> GetPosesFromRectangle(const std::vector<Pose>& vertices);
bool IsPointInPolygon(const std::vector<Pose>& vertices, double px, double py);

// Turns every pose of the layouts from a bottom-left origin into the image's top-left one
// (Y becomes H - Y). Only the image header is read; a header error changes nothing.
Error ChangeCoordinateFromLeftBottomToUppon(std::string_view image, std::vector<Layout>& layouts);

// The work painting the layouts into a width x height image is charged, in units of
// kWorkBudget: every position, row, crossing and pixel it can take, counted from above without
// painting. A layout that fails its checks fails.
Result<int64_t> PaintingCost(int64_t width, int64_t height, const std::vector<Layout>& layouts);

// Paints the erase layouts white into the image and returns it as binary PGM. Every layout is
// checked, whatever its type; the first bad one fails the whole fusion.
Result<std::string> FusionEditLayout(const std::optional<std::string_view>& image, const std::vector<Layout>& layouts);

}  // namespace tarn::paint
