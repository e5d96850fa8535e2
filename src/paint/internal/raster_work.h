#pragma once

// The units of painting work: what each piece of the painter's work costs in units of
// kWorkBudget, in proportion to its time as the painting benchmark measures it (a unit is about a
// nanosecond). The weighing charges them; a test build of the painter counts them as it paints
// (TARNWICK_COUNT_PAINTING_WORK), and the pixels it writes, so that its tests can check the
// charge bounds the work and no pixel is written twice. Internals of raster.cc and raster_cost.cc.

#include <cstdint>

namespace tarn::paint::internal {

constexpr double kLayout = 50;         // an erase layout, besides its shape
constexpr double kWalk = 15;           // a walk of a stroke, besides its positions
constexpr double kStep = 10;           // a position of a walk visited
constexpr double kEndStep = 3;         // a position of a walk stepped to or tested for the end
constexpr double kDisc = 15;           // a disc painted, besides its rows
constexpr double kDirectRow = 20;      // a disc row settled by the distance test
constexpr double kShapeRow = 5;        // a disc row taken from a shared shape
constexpr double kShapeBuildRow = 20;  // a row of a shared shape worked out
constexpr double kJump = 20;           // a walk position reached without walking
constexpr double kAxisRound = 10;      // and each round of its axes' jumps
constexpr double kWallStep = 9;        // a position of a wall
constexpr double kWallRow = 12;        // and one in another row than the last: a cache miss once
                                       // the map outgrows the cache, which rows in runs do not pay
constexpr double kProbe = 5;           // a test of a wall position while jumping
constexpr double kPolygon = 80;        // a polygon, besides its vertices and rows
constexpr double kVertex = 4;          // a polygon vertex
constexpr double kEdge = 3;            // an edge crossing the image, times the sort's factor
constexpr double kPolygonRow = 10;     // a polygon row, besides its crossings
constexpr double kCrossing = 6;        // an edge crossing a row, times the sort's factor
// The painter writes each pixel at most once a painting: a row run is checked against the run
// last painted in its row, and the parts of it outside that run are searched for pixels not
// yet painted (see PaintedSet in raster.cc).
constexpr double kRun = 1.5;           // a row run
constexpr double kRange = 2;           // a part of a run searched, at most one a run
constexpr double kGap = 6;             // a stretch of unpainted pixels found and painted
constexpr double kSummaryWord = 1;     // a word of the search's summary read beyond its first
constexpr double kSummarySpan = 4096;  // pixels whose state one word of the summary holds
// Painted pixels, the words of their bits included. A pixel is a unit: an assumed floor of
// 1 GB/s of single-threaded writes into the image, well below a desktop's 15 to 40 GB/s, for
// boards whose memory is slower or shared; as each pixel is painted once, a
// painting pays at most one image for it (0.4 % of the budget for a 4000x4000 map).
constexpr double kPixelsPerUnit = 1;

#ifdef TARNWICK_COUNT_PAINTING_WORK
// The work painted since the last reset, in the units above; this thread's own.
double& PaintedWork();
// The image's pixels written by row runs since the last reset, each write counted, so that a
// test sees a pixel written twice; this thread's own. A wall's few pixels a position are not
// runs: they are charged by position.
int64_t& FilledPixels();
#define TARNWICK_PAINTING_WORK(units) (::tarn::paint::internal::PaintedWork() += (units))
#define TARNWICK_PIXELS_FILLED(pixels) (::tarn::paint::internal::FilledPixels() += (pixels))
inline constexpr bool kCountingWork = true;
#else
#define TARNWICK_PAINTING_WORK(units) static_cast<void>(0)
#define TARNWICK_PIXELS_FILLED(pixels) static_cast<void>(0)
inline constexpr bool kCountingWork = false;
#endif

}  // namespace tarn::paint::internal
