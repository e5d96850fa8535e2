#pragma once

// Netpbm images as the map store holds them: any of P1 to P6 is read, 8-bit grey is what the
// painting works on, and binary PGM (P5) is what is written back.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tarn::paint {

// Images larger than this many pixels are refused before anything is allocated.
inline constexpr int64_t kMaxPnmPixels = int64_t{1} << 28;

enum class PnmKind { kBitmap, kGrey8, kGrey16, kColour };

struct PnmHeader {
  char magic = 0;  // '1' .. '6'
  int64_t width = 0;
  int64_t height = 0;
  int64_t maxval = 0;      // 1 for bitmaps
  size_t data_offset = 0;  // first byte of the raster
  PnmKind kind = PnmKind::kGrey8;
};

// An 8-bit grey raster, rows from the top, one byte a pixel.
struct GreyImage {
  int64_t width = 0;
  int64_t height = 0;
  std::string pixels;  // width * height bytes
};

// Reads the header only: magic, width, height, maximum value, comments allowed.
Result<PnmHeader> ReadPnmHeader(std::string_view bytes);

// Decodes the whole image. Bitmaps become 0 for set bits and 255 for clear ones; grey values
// with a maximum below 255 are kept as they are. 16-bit grey and colour images fail with
// "not support image type"; a raster shorter than its header says fails.
Result<GreyImage> DecodeGreyPnm(std::string_view bytes);

// "P5\n<W> <H>\n255\n" followed by the rows.
std::string EncodeP5(const GreyImage& image);

}  // namespace tarn::paint
