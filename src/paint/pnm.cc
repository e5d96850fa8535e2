/*
 * Turns Netpbm bytes into an 8-bit grey raster and writes such a raster back as binary PGM.
 * ReadPnmHeader checks the magic, sizes and maximum value and settles where the raster starts;
 * DecodeGreyPnm relies on those checks for its own arithmetic, then unpacks by format. Both use
 * HeaderScanner, whose position is the only parsing state: the header reads its numbers through
 * it, and the plain raster forms take it up again at the header's end.
 */
#include "paint/pnm.h"

#include <cstring>

#include "support/format.h"

namespace tarn::paint {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Walks the header's blanks and comments.
class HeaderScanner {
 public:
  HeaderScanner(std::string_view bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  // A comment stops at its newline, which the next round skips as a blank. At the end of the input
  // the position equals the size, so callers must check it before reading a byte.
  void SkipBlanks() {
    while (pos_ < bytes_.size()) {
      if (IsSpace(bytes_[pos_])) {
        ++pos_;
      } else if (bytes_[pos_] == '#') {
        while (pos_ < bytes_.size() && bytes_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // A decimal number from 1 to `max` after blanks and comments.
  Result<int64_t> Number(const char* what, int64_t max) {
    SkipBlanks();
    int64_t v = 0;
    size_t start = pos_;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      v = v * 10 + (bytes_[pos_] - '0');
      // Tested after each digit, so v never passes max * 10 + 9 and a long run of digits cannot
      // overflow.
      if (v > max) return Errorf("pnm: %s too large", what);
      ++pos_;
    }
    if (pos_ == start) return Errorf("pnm: bad %s", what);
    if (v == 0) return Errorf("pnm: %s is zero", what);
    return v;
  }

  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }

 private:
  std::string_view bytes_;
  size_t pos_;
};

}  // namespace

Result<PnmHeader> ReadPnmHeader(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return Error("pnm: bad magic number");
  PnmHeader h;
  h.magic = bytes[1];
  HeaderScanner scan(bytes, 2);
  auto width = scan.Number("width", kMaxPnmPixels);
  if (!width.ok()) return width.error();
  auto height = scan.Number("height", kMaxPnmPixels);
  if (!height.ok()) return height.error();
  // Each side is at most 2^28 by now, so the product is at most 2^56 and fits in int64_t.
  if (*width * *height > kMaxPnmPixels) return Error("pnm: image too large");
  h.width = *width;
  h.height = *height;
  h.maxval = 1;
  if (h.magic != '1' && h.magic != '4') {
    auto maxval = scan.Number("maximum value", 65535);
    if (!maxval.ok()) return maxval.error();
    h.maxval = *maxval;
  }
  // One blank ends the header of the binary forms; the plain forms read on from there.
  if (scan.pos() >= bytes.size() || !IsSpace(bytes[scan.pos()])) {
    // A plain header may also stop at the very end of the input. The offset below is then one past
    // the size, which DecodeGreyPnm treats as an empty raster.
    if (h.magic >= '4' || scan.pos() < bytes.size()) return Error("pnm: header not ended by a blank");
  }
  h.data_offset = scan.pos() + 1;
  switch (h.magic) {
    case '1':
    case '4':
      h.kind = PnmKind::kBitmap;
      break;
    case '2':
    case '5':
      h.kind = h.maxval > 255 ? PnmKind::kGrey16 : PnmKind::kGrey8;
      break;
    default:
      h.kind = PnmKind::kColour;
  }
  return h;
}

Result<GreyImage> DecodeGreyPnm(std::string_view bytes) {
  auto header = ReadPnmHeader(bytes);
  if (!header.ok()) return header.error();
  const PnmHeader& h = *header;
  const int64_t n = h.width * h.height;
  const size_t samples = h.kind == PnmKind::kColour ? 3 : 1;
  const size_t sample_bytes = h.maxval > 255 ? 2 : 1;
  std::string_view data = bytes.size() > h.data_offset ? bytes.substr(h.data_offset) : std::string_view();
  const bool plain = h.magic <= '3';

  // The raster must be complete whatever its kind; then only 8-bit grey and bitmaps go on.
  // Plain forms take at least a byte a sample: a short file is refused before a large header
  // size is allocated and walked.
  const size_t need = plain            ? static_cast<size_t>(n) * samples
                      : h.magic == '4' ? static_cast<size_t>((h.width + 7) / 8 * h.height)
                                       : static_cast<size_t>(n) * samples * sample_bytes;
  // Bytes beyond the raster are not an error; they are ignored.
  if (data.size() < need) return Error("pnm: unexpected end of data");
  if (h.kind == PnmKind::kColour || h.kind == PnmKind::kGrey16) return Error("not support image type");

  GreyImage img;
  img.width = h.width;
  img.height = h.height;
  if (h.magic == '5') {
    img.pixels.assign(data.substr(0, static_cast<size_t>(n)));
    return img;
  }
  img.pixels.resize(static_cast<size_t>(n));
  if (h.magic == '4') {
    // Rows are padded to whole bytes, the leftmost pixel in the highest bit. With width 10 a row
    // takes 2 bytes, and x = 9 is bit 6 of the second.
    const int64_t row_bytes = (h.width + 7) / 8;
    for (int64_t y = 0; y < h.height; ++y) {
      for (int64_t x = 0; x < h.width; ++x) {
        const auto byte = static_cast<unsigned char>(data[static_cast<size_t>(y * row_bytes + x / 8)]);
        const bool set = (byte >> (7 - x % 8)) & 1;
        img.pixels[static_cast<size_t>(y * h.width + x)] = set ? 0 : static_cast<char>(255);
      }
    }
    return img;
  }
  // Plain forms: P1 digits need no separators, P2 values are blank-separated numbers.
  HeaderScanner scan(bytes, h.data_offset - 1);
  for (int64_t i = 0; i < n; ++i) {
    if (h.magic == '1') {
      scan.SkipBlanks();
      // The size check above counts only one byte a sample, so blanks and comments can still use
      // up the data early.
      if (scan.pos() >= bytes.size()) return Error("pnm: unexpected end of data");
      const char c = bytes[scan.pos()];
      if (c != '0' && c != '1') return Error("pnm: bad bitmap digit");
      scan.set_pos(scan.pos() + 1);
      img.pixels[static_cast<size_t>(i)] = c == '1' ? 0 : static_cast<char>(255);
      continue;
    }
    scan.SkipBlanks();
    if (scan.pos() >= bytes.size()) return Error("pnm: unexpected end of data");
    int64_t v = 0;
    size_t start = scan.pos();
    size_t p = start;
    while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9' && v <= h.maxval) v = v * 10 + (bytes[p++] - '0');
    if (p == start || v > h.maxval) return Error("pnm: bad grey value");
    scan.set_pos(p);
    img.pixels[static_cast<size_t>(i)] = static_cast<char>(v);
  }
  return img;
}

std::string EncodeP5(const GreyImage& image) {
  // The pixels are appended as they are, so they must already number width * height.
  std::string out = Sprintf("P5\n%d %d\n%d\n", image.width, image.height, 255);
  out += image.pixels;
  return out;
}

}  // namespace tarn::paint
