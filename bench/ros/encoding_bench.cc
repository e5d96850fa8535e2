// The map topics' encoders against their ceilings, in one run:
//   cropped_map: grid -> PGM -> gzip -> base64 (streamed), against zlib's deflate (level 6, gzip framing)
//                of the same PGM bytes; goal at least 80% of zlib's throughput.
//   laser_map:   PointCloud2 (x, y, z, intensity FLOAT32) -> PCD text -> base64; goal at least
//                200 MB/s of input; memcpy of the output size is the ceiling (its fresh
//                output faults in 4 KiB pages; the encoder asks for huge pages for its own).
// Throughput is counted in input bytes (grid cells, cloud data) for every benchmark.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "ros/map_encoding.h"
#include "support/base64.h"

namespace tarn::ros {
namespace {

// A floor plan: mostly unknown, rectangular free rooms with one-cell walls and doors.
nav_msgs::OccupancyGrid RealisticGrid(uint32_t side) {
  nav_msgs::OccupancyGrid g;
  g.Info.Width = side;
  g.Info.Height = side;
  g.Info.Resolution = 0.05f;
  g.Data.assign(uint64_t{side} * side, -1);
  std::mt19937 rng(1);
  auto cell = [&](uint32_t x, uint32_t y) -> int8_t& { return g.Data[uint64_t{y} * side + x]; };
  // The building covers the middle 60% of the grid; rooms of 4 to 16 m.
  uint32_t lo = side / 5, hi = side - side / 5;
  for (uint32_t y0 = lo; y0 < hi;) {
    uint32_t h = std::min<uint32_t>(80 + rng() % 240, hi - y0);
    for (uint32_t x0 = lo; x0 < hi;) {
      uint32_t w = std::min<uint32_t>(80 + rng() % 240, hi - x0);
      for (uint32_t y = y0; y < y0 + h; ++y) {
        for (uint32_t x = x0; x < x0 + w; ++x) {
          bool wall = y == y0 || x == x0 || y == y0 + h - 1 || x == x0 + w - 1;
          bool door = wall && (x == x0 + w / 2 || y == y0 + h / 2);
          cell(x, y) = wall && !door ? 100 : static_cast<int8_t>(rng() % 8 == 0 ? rng() % 20 : 0);
        }
      }
      x0 += w;
    }
    y0 += h;
  }
  return g;
}

void BM_CroppedMapEncode(benchmark::State& state) {
  auto grid = RealisticGrid(static_cast<uint32_t>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto pgm = GridToMapPGM(grid);
    out = pgm->map().size();
    benchmark::DoNotOptimize(pgm);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * grid.Data.size()));
  state.counters["base64_bytes"] = static_cast<double>(out);
}

void BM_CroppedMapZlibReference(benchmark::State& state) {
  auto grid = RealisticGrid(static_cast<uint32_t>(state.range(0)));
  std::string pgm = *Grid2PGM(grid.Info.Height, grid.Info.Width, kFreeThreshold, kOccupiedThreshold, grid.Data, 0.05f);
  std::vector<unsigned char> out;
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, pgm.size()));
    z.next_in = reinterpret_cast<Bytef*>(pgm.data());
    z.avail_in = static_cast<uInt>(pgm.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * grid.Data.size()));
}

sensor_msgs::PointCloud2 LaserMap(uint32_t points) {
  sensor_msgs::PointCloud2 c;
  c.Width = points;
  c.Height = 1;
  c.PointStep = 16;
  c.RowStep = 16 * points;
  const char* names[] = {"x", "y", "z", "intensity"};
  for (uint32_t i = 0; i < 4; ++i) {
    sensor_msgs::PointField f;
    f.Name = names[i];
    f.Offset = 4 * i;
    f.Datatype = sensor_msgs::PointField::FLOAT32;
    f.Count = 1;
    c.Fields.push_back(f);
  }
  c.Data.resize(uint64_t{16} * points);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> metres(-100.f, 100.f), height(-1.f, 5.f), intensity(0.f, 255.f);
  for (uint32_t i = 0; i < points; ++i) {
    float v[4] = {metres(rng), metres(rng), height(rng), std::round(intensity(rng))};
    std::memcpy(&c.Data[uint64_t{16} * i], v, sizeof v);
  }
  return c;
}

void BM_LaserMapEncode(benchmark::State& state) {
  auto cloud = LaserMap(static_cast<uint32_t>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto pcd = EncodeMapPCD(cloud);
    out = pcd->map().size();
    benchmark::DoNotOptimize(pcd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cloud.Data.size()));
  state.counters["base64_bytes"] = static_cast<double>(out);
}

void BM_LaserMapMemcpyReference(benchmark::State& state) {
  auto cloud = LaserMap(static_cast<uint32_t>(state.range(0)));
  size_t size = EncodeMapPCD(cloud)->map().size();
  std::string src(size, 'x');
  for (auto _ : state) {
    std::string dst(size, '\0');  // a fresh output each time, as the encoder makes
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cloud.Data.size()));
}

// base64 of 16 MB of text, against memcpy of its encoded size.
void BM_Base64(benchmark::State& state) {
  std::string text(16 << 20, '\0');
  std::mt19937 rng(3);
  for (char& c : text) c = static_cast<char>("0123456789.- \n"[rng() % 14]);
  std::string src((text.size() + 2) / 3 * 4, 'x');
  for (auto _ : state) {
    std::string out;
    if (state.range(0) == 0) {
      Base64Append(text, out);
    } else {
      out.resize(src.size());
      std::memcpy(out.data(), src.data(), src.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "base64" : "memcpy");
}

BENCHMARK(BM_Base64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CroppedMapEncode)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CroppedMapZlibReference)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaserMapEncode)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaserMapMemcpyReference)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::ros

BENCHMARK_MAIN();
