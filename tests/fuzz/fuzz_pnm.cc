// The PNM reader on any bytes: a decoded image has as many pixels as its size says and reads
// back the same from the P5 it is written as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "paint/pnm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tarn::paint::ReadPnmHeader(bytes);
  auto image = tarn::paint::DecodeGreyPnm(bytes);
  if (!image.ok()) return 0;
  if (static_cast<int64_t>(image->pixels.size()) != image->width * image->height) abort();
  auto again = tarn::paint::DecodeGreyPnm(tarn::paint::EncodeP5(*image));
  if (!again.ok() || again->width != image->width || again->height != image->height || again->pixels != image->pixels) {
    abort();
  }
  return 0;
}
