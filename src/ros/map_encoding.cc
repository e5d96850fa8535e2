#include "ros/map_encoding.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ros/internal/point_cloud.h"
#include "ros/pose_math.h"
#include "support/base64.h"
#include "support/compress.h"
#include "support/format.h"
#include "support/memory.h"

namespace tarn::ros {
namespace {

using internal::LoadValue;
using internal::PointFieldSize;
using sensor_msgs::PointField;

constexpr char kTypeLetters[] = "?IUIUIUF";  // by datatype code 1..7

// Bytes of a value the PCD text takes (codes 1..7); 0 for any other code, FLOAT64 included.
uint32_t PcdFieldSize(uint8_t datatype) { return datatype == PointField::FLOAT64 ? 0 : PointFieldSize(datatype); }

Error TextTooLong(uint64_t max_text) { return Errorf("point cloud text would pass %d bytes", max_text); }

// The text under construction, written through a raw pointer for speed. Every write of one
// value needs at most kSlack bytes; Ensure() makes room. In base64 mode each flushed piece is
// encoded at once, so the plain text never exists whole.
class TextOut {
 public:
  TextOut(std::string& out, bool base64) : out_(out), base64_(base64), buf_(kChunk + kSlack) { p = buf_.data(); }

  char* p;

  void Ensure() {
    if (p > buf_.data() + kChunk) Flush(false);
  }
  // For a loop that keeps the write position in a local, which the compiler can hold in a
  // register (a char store could alias the member): room from `at` on, the position to go on.
  char* limit() { return buf_.data() + kChunk; }
  char* EnsureAt(char* at) {
    p = at;
    Ensure();
    return p;
  }
  void Append(std::string_view s) {
    for (size_t done = 0; done < s.size();) {
      Ensure();
      size_t n = std::min(s.size() - done, kSlack);
      std::memcpy(p, s.data() + done, n);
      p += n;
      done += n;
    }
  }
  void Finish() { Flush(true); }
  // Bytes of text so far, flushed or not.
  uint64_t written() const { return flushed_ + static_cast<uint64_t>(p - buf_.data()); }

 private:
  static constexpr size_t kChunk = 96 * 1024;  // a multiple of 3
  static constexpr size_t kSlack = 512;

  void Flush(bool last) {
    size_t n = static_cast<size_t>(p - buf_.data());
    size_t take = base64_ && !last ? n - n % 3 : n;
    flushed_ += take;
    if (base64_) {
      Base64Append(std::string_view(buf_.data(), take), out_);
    } else {
      out_.append(buf_.data(), take);
    }
    std::memmove(buf_.data(), buf_.data() + take, n - take);
    p = buf_.data() + (n - take);
  }

  std::string& out_;
  bool base64_;
  std::vector<char> buf_;
  uint64_t flushed_ = 0;
};

// 0..999 as text, left-aligned in four bytes, and its length: one copy, no branch on the length.
struct SmallInts {
  std::array<std::array<char, 4>, 1000> text{};
  std::array<uint8_t, 1000> size{};
  constexpr SmallInts() {
    for (int v = 0; v < 1000; ++v) {
      int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      for (int i = n - 1, r = v; i >= 0; --i, r /= 10) text[v][i] = static_cast<char>('0' + r % 10);
      size[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr SmallInts kSmallInts;

// The eight digits of v < 10^8, zero-padded: both halves, then their digit pairs, then their
// digits, side by side in one 64-bit word.
void WriteDigits8(char* p, uint32_t v) {
  uint64_t x = v / 10000 | uint64_t{v % 10000} << 32;
  uint64_t hundreds = (x * 10486 >> 20) & 0x0000007f0000007f;  // n / 100 for n < 10^4, per half
  x = hundreds | (x - hundreds * 100) << 16;
  uint64_t tens = (x * 103 >> 10) & 0x000f000f000f000f;  // n / 10 for n < 100, per pair
  x = tens | (x - tens * 10) << 8;
  x |= 0x3030303030303030;
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  std::memcpy(p, &x, 8);
}

char* WriteFixed8Slow(char* p, double v) { return std::to_chars(p, p + 400, v, std::chars_format::fixed, 8).ptr; }

// "%.8f" of a float, correctly rounded (ties to even, as printf): the float is m·2^e exactly,
// so v·10^8 = m·10^8·2^e is rounded in integers. Values beyond 2^63 and non-finite ones take
// the library path. Sign, rounding and the usual integer parts take no branch: with random
// data those branches mispredict.
[[gnu::always_inline]] inline char* WriteFixed8(char* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  uint32_t biased = (bits >> 23) & 0xff;
  if (biased == 0xff) return WriteFixed8Slow(p, f);
  uint64_t m = bits & 0x7fffff;
  int e = -149;
  if (biased != 0) {
    m |= 0x800000;
    e = static_cast<int>(biased) - 150;
  }
  if (e > 39) return WriteFixed8Slow(p, f);
  *p = '-';
  p += bits >> 31;
  if (e >= 0) {
    p = std::to_chars(p, p + 24, m << e).ptr;
    std::memcpy(p, ".00000000", 9);
    return p + 9;
  }
  // The whole part straight from the bits; the fraction's bits times 10^8, rounded, make the
  // eight decimals, with a carry into the whole part when they round up to 10^8. 10^8 is even,
  // so the fraction's parity is the parity for ties.
  int k = -e;
  uint64_t whole = 0, frac = 0;
  if (k < 64) {
    uint64_t mask = (uint64_t{1} << k) - 1;
    whole = m >> k;
    uint64_t scaled = (m & mask) * 100000000;  // below 2^51
    frac = scaled >> k;
    uint64_t rem = scaled & mask;
    uint64_t half = uint64_t{1} << (k - 1);
    frac += (rem > half) | ((rem == half) & frac);
    uint64_t carry = frac >= 100000000;
    whole += carry;
    frac -= carry * 100000000;
  }
  if (whole < 1000) {
    std::memcpy(p, kSmallInts.text[whole].data(), 4);
    p += kSmallInts.size[whole];
  } else {
    p = std::to_chars(p, p + 24, whole).ptr;
  }
  *p = '.';
  WriteDigits8(p + 1, static_cast<uint32_t>(frac));
  return p + 9;
}

// A big map text is a fresh allocation each time, and faulting it in 4 KiB pages costs more
// than writing it: ask for huge pages where the kernel leaves them to the program. Only for a
// text of its own mapping: a free block of the heap may hold it, and advice on the heap would
// outlast the text, so that the kernel grows each range handed back into huge pages again.
void AdviseHugePages(std::string& text) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<uintptr_t>(text.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(text.data()) + text.capacity()) & ~(kHuge - 1);
  if (end > begin && memory::OutsideMainHeap(text.data(), text.capacity())) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

struct FieldPlan {
  uint64_t offset;
  uint32_t count;
  uint32_t size;
  uint8_t datatype;
};

// The usual cloud: single FLOAT32 values in the machine's byte order, every point inside the
// data. Checked once here, its rows need no check per value. Needs points > 0 and a PointStep
// above 0.
bool PlainFloatCloud(const sensor_msgs::PointCloud2& cloud, const std::vector<FieldPlan>& plan, uint64_t points) {
  if (cloud.IsBigendian != (std::endian::native == std::endian::big)) return false;
  uint64_t extent = 0;
  for (const auto& f : plan) {
    if (f.datatype != PointField::FLOAT32 || f.count != 1) return false;
    extent = std::max(extent, f.offset + 4);
  }
  const uint64_t size = cloud.Data.size();
  return extent <= size && points - 1 <= (size - extent) / cloud.PointStep;
}

Error WritePlainFloatRows(const sensor_msgs::PointCloud2& cloud, const std::vector<FieldPlan>& plan, uint64_t points,
                          TextOut& out, uint64_t max_text) {
  const uint8_t* const data = cloud.Data.data();
  const uint64_t step = cloud.PointStep;
  const char* const limit = out.limit();
  char* p = out.p;
  for (uint64_t i = 0; i < points; ++i) {
    const uint8_t* point = data + i * step;
    for (const auto& f : plan) {
      float v;
      std::memcpy(&v, point + f.offset, sizeof v);
      if (p > limit) {
        p = out.EnsureAt(p);
        if (out.written() > max_text) return TextTooLong(max_text);
      }
      p = WriteFixed8(p, v);
      *p++ = ' ';
    }
    if (p > limit) p = out.EnsureAt(p);
    *p++ = '\n';
  }
  out.p = p;
  return Error();
}

// The line of point i. Every value is read within the data, so positions stay far below 2^64:
// the point's first byte is at most one PointStep past the last value read.
Error WritePcdLine(const sensor_msgs::PointCloud2& cloud, const std::vector<FieldPlan>& plan, uint64_t i, TextOut& out,
                   uint64_t max_text) {
  const uint8_t* data = cloud.Data.data();
  const uint64_t size = cloud.Data.size();
  const bool big = cloud.IsBigendian;
  const uint64_t base = i * cloud.PointStep;
  for (const auto& f : plan) {
    if (f.size == 0) return Errorf("unknow type: %d", f.datatype);
    for (uint64_t k = 0; k < f.count; ++k) {
      uint64_t pos = base + f.offset + k * f.size;
      if (pos > size || size - pos < f.size) return internal::ReadPastEnd(pos, f.size, size);
      const uint8_t* v = data + pos;
      out.Ensure();
      // One point may hold billions of values: counts and fields are the sender's.
      if (out.written() > max_text) return TextTooLong(max_text);
      char*& p = out.p;
      switch (f.datatype) {
        case PointField::INT8:
          p = std::to_chars(p, p + 24, LoadValue<int8_t>(v, big)).ptr;
          break;
        case PointField::UINT8:
          p = std::to_chars(p, p + 24, LoadValue<uint8_t>(v, big)).ptr;
          break;
        case PointField::INT16:
          p = std::to_chars(p, p + 24, LoadValue<int16_t>(v, big)).ptr;
          break;
        case PointField::UINT16:
          p = std::to_chars(p, p + 24, LoadValue<uint16_t>(v, big)).ptr;
          break;
        case PointField::INT32:
          p = std::to_chars(p, p + 24, LoadValue<int32_t>(v, big)).ptr;
          break;
        case PointField::UINT32:
          p = std::to_chars(p, p + 24, LoadValue<uint32_t>(v, big)).ptr;
          break;
        default:
          p = WriteFixed8(p, LoadValue<float>(v, big));
          break;
      }
      *p++ = ' ';
    }
  }
  out.Ensure();
  *out.p++ = '\n';
  return Error();
}

// Points that read nothing (no fields) or the same bytes (PointStep 0) all give the first
// point's line. Their number is the sender's, up to 2^64: the text's size is known before any
// of it is written, and is refused above max_text.
Error WriteRepeatedRows(const sensor_msgs::PointCloud2& cloud, const std::vector<FieldPlan>& plan, uint64_t points,
                        TextOut& out, uint64_t max_text) {
  const uint64_t room = max_text - std::min(max_text, out.written());
  std::string line;
  TextOut first(line, false);
  if (Error err = WritePcdLine(cloud, plan, 0, first, room); !err.ok()) {
    return first.written() > room ? TextTooLong(max_text) : err;
  }
  first.Finish();
  if (line.size() > room || points > room / line.size()) return TextTooLong(max_text);
  constexpr size_t kBlock = 64 * 1024;
  const uint64_t per_block = std::min<uint64_t>(points, std::max<size_t>(1, kBlock / line.size()));
  std::string block;
  block.reserve(per_block * line.size());
  for (uint64_t k = 0; k < per_block; ++k) block += line;
  uint64_t left = points;
  for (; left >= per_block; left -= per_block) out.Append(block);
  for (; left > 0; --left) out.Append(line);
  return Error();
}

// One line per point while i < width × height; only a value read past the data ends it early.
Error WritePcdRows(const sensor_msgs::PointCloud2& cloud, TextOut& out, uint64_t max_text) {
  const uint64_t points = internal::CloudPoints(cloud);
  std::vector<FieldPlan> plan;
  for (const auto& f : cloud.Fields) {
    plan.push_back({f.Offset, f.Count == 0 ? 1 : f.Count, PcdFieldSize(f.Datatype), f.Datatype});
  }
  if (points == 0) return Error();
  if (plan.empty() || cloud.PointStep == 0) return WriteRepeatedRows(cloud, plan, points, out, max_text);
  if (PlainFloatCloud(cloud, plan, points)) {
    if (Error err = WritePlainFloatRows(cloud, plan, points, out, max_text); !err.ok()) return err;
  } else {
    for (uint64_t i = 0; i < points; ++i) {
      if (Error err = WritePcdLine(cloud, plan, i, out, max_text); !err.ok()) return err;
    }
  }
  if (out.written() > max_text) return TextTooLong(max_text);
  return Error();
}

}  // namespace

namespace {

// The PGM of a grid, header then rows from the grid's last row to its first, produced as it
// is read: gzip can take it without the whole image ever being in memory.
class PgmReader : public Reader {
 public:
  PgmReader(uint32_t height, uint32_t width, int8_t free_threshold, int8_t occupied_threshold,
            std::span<const int8_t> cells, float resolution)
      : height_(height), width_(width), cells_(cells) {
    for (int v = -128; v < 128; ++v) {
      pixel_[static_cast<uint8_t>(v)] = static_cast<char>(v >= 0 && v <= free_threshold ? 254
                                                          : v < occupied_threshold      ? 205
                                                                                        : 0);
    }
    char header[128];
    int n = std::snprintf(header, sizeof header, "P5\n# CREATOR: robotserver %.3f m/pix\n%u %u\n255\n",
                          static_cast<double>(resolution), width, height);
    header_.assign(header, static_cast<size_t>(n));
  }

  // Width × height in 64 bits; fewer cells than that is refused.
  static Error Check(uint32_t height, uint32_t width, size_t cells) {
    uint64_t need = uint64_t{width} * height;
    if (cells < need) return Errorf("grid has %d cells, needs %d", cells, need);
    return Error();
  }
  size_t size() const { return header_.size() + uint64_t{width_} * height_; }

  Result<size_t> Read(std::span<char> buf) override {
    size_t n = 0;
    if (header_at_ < header_.size()) {
      n = std::min(buf.size(), header_.size() - header_at_);
      std::memcpy(buf.data(), header_.data() + header_at_, n);
      header_at_ += n;
    }
    // Rows of width 0 have no pixels: up to 2^32 of them must not cost a loop each.
    while (n < buf.size() && row_ < height_ && width_ != 0) {
      const int8_t* row = cells_.data() + (height_ - 1 - row_) * uint64_t{width_};
      size_t len = std::min<size_t>(buf.size() - n, width_ - col_);
      char* dst = buf.data() + n;
      // One look-up per cell, through locals: a char store could alias the members.
      const int8_t* src = row + col_;
      const char* pixel = pixel_.data();
      for (size_t i = 0; i < len; ++i) dst[i] = pixel[static_cast<uint8_t>(src[i])];
      n += len;
      col_ += static_cast<uint32_t>(len);
      if (col_ == width_) {
        col_ = 0;
        ++row_;
      }
    }
    return n;
  }

 private:
  uint32_t height_, width_;
  std::array<char, 256> pixel_;  // by the cell's byte
  std::span<const int8_t> cells_;
  std::string header_;
  size_t header_at_ = 0;
  uint64_t row_ = 0;
  uint32_t col_ = 0;
};

}  // namespace

Result<std::string> Grid2PGM(uint32_t height, uint32_t width, int8_t free_threshold, int8_t occupied_threshold,
                             std::span<const int8_t> cells, float resolution) {
  if (Error err = PgmReader::Check(height, width, cells.size()); !err.ok()) return err;
  PgmReader reader(height, width, free_threshold, occupied_threshold, cells, resolution);
  std::string out(reader.size(), '\0');
  auto n = reader.Read(out);
  out.resize(*n);
  return out;
}

GridImage GridOrigin(const nav_msgs::OccupancyGrid& grid) {
  const auto& o = grid.Info.Origin;
  GridImage image;
  image.origin = {o.Position.X, o.Position.Y,
                  QuaternionYaw(o.Orientation.W, o.Orientation.X, o.Orientation.Y, o.Orientation.Z)};
  image.resolution = grid.Info.Resolution;
  return image;
}

Result<GridImage> GridMsg2PGM(const nav_msgs::OccupancyGrid& grid, int8_t free_threshold, int8_t occupied_threshold) {
  GridImage image = GridOrigin(grid);
  auto pgm =
      Grid2PGM(grid.Info.Height, grid.Info.Width, free_threshold, occupied_threshold, grid.Data, grid.Info.Resolution);
  if (!pgm.ok()) return pgm.error();
  image.pgm = std::move(pgm).value();
  return image;
}

Error CheckGrid(const nav_msgs::OccupancyGrid& grid) {
  return PgmReader::Check(grid.Info.Height, grid.Info.Width, grid.Data.size());
}

Result<tarnwick::MapPGM> GridToMapPGM(const nav_msgs::OccupancyGrid& grid) {
  const auto& info = grid.Info;
  if (Error err = CheckGrid(grid); !err.ok()) return err;
  PgmReader reader(info.Height, info.Width, kFreeThreshold, kOccupiedThreshold, grid.Data, info.Resolution);
  auto gz = Compress(reader);
  if (!gz.ok()) return gz.error();
  GridImage image = GridOrigin(grid);
  tarnwick::MapPGM out;
  Base64Append(*gz, *out.mutable_map());
  out.set_resolution(image.resolution);
  for (double v : image.origin) out.add_origin(v);
  return out;
}

Result<std::string> PcdHeader(const sensor_msgs::PointCloud2& cloud) {
  std::string names, sizes, types, counts;
  for (size_t i = 0; i < cloud.Fields.size(); ++i) {
    const auto& f = cloud.Fields[i];
    uint32_t size = PcdFieldSize(f.Datatype);
    if (size == 0) return Errorf("unknow type: %d", f.Datatype);
    const char* sep = i == 0 ? "" : " ";
    names += sep + f.Name;
    sizes += sep + std::to_string(size);
    types += sep;
    types += kTypeLetters[f.Datatype];
    counts += sep + std::to_string(f.Count == 0 ? 1 : f.Count);
  }
  return Sprintf(
      "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\nWIDTH "
      "%d\nHEIGHT %d\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA ascii\n",
      names, sizes, types, counts, cloud.Width, cloud.Height, uint64_t{cloud.Width} * cloud.Height);
}

Result<std::string> PcdData(const sensor_msgs::PointCloud2& cloud, uint64_t max_text) {
  std::string text;
  TextOut out(text, false);
  Error err = WritePcdRows(cloud, out, max_text);
  if (!err.ok()) return err;
  out.Finish();
  return text;
}

Result<tarnwick::MapPCD> EncodeMapPCD(const sensor_msgs::PointCloud2& cloud, uint64_t max_text) {
  auto header = PcdHeader(cloud);
  if (!header.ok()) return header.error();
  tarnwick::MapPCD pcd;
  std::string& text = *pcd.mutable_map();
  // About 53 text bytes per 16 data bytes of x, y, z, intensity, and 4/3 of that in base64.
  text.reserve((header->size() + cloud.Data.size() * 7 / 2) / 3 * 4 + 4);
  AdviseHugePages(text);
  TextOut out(text, true);
  if (header->size() > max_text) return TextTooLong(max_text);
  out.Append(*header);
  Error err = WritePcdRows(cloud, out, max_text);
  if (!err.ok()) return err;
  out.Finish();
  return pcd;
}

}  // namespace tarn::ros
