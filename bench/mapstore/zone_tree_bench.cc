// A zone whose directory holds 20,000 files of the user's beside its map: installing it again,
// against the same install with none (the store touches only its own names, so the two should
// cost about the same), and the start-up sweep of an old copy that an earlier version of the store
// left beside the zone (each of its files a link in the zone, compared with its twin).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "mapstore/map_store.h"
#include "paint/pnm.h"

namespace tarn::mapstore {
namespace {

namespace fs = std::filesystem;

constexpr char kZone[] = "0f3c2a1e-1111-4222-8333-444455556666";
constexpr char kInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr int kDirs = 200, kFilesPerDir = 100;

using testutil::WriteFile;

// A store whose zone holds its map files and `dirs` * kFilesPerDir files of the user's.
struct Store {
  explicit Store(int dirs = kDirs) : store(fs::path(dir.path()) / "res", nullptr) {
    fs::create_directories(zone);
    WriteFile(zone / "usemap.pgm", paint::EncodeP5(paint::GreyImage{4, 3, std::string(12, 0)}));
    WriteFile(zone / "map.pbstream", "stream");
    WriteFile(zone / "map.yaml", "image: map.pgm\n");
    for (int d = 0; d < dirs; ++d) {
      const fs::path sub = zone / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f)
        WriteFile(sub / ("f" + std::to_string(f)), "user file " + std::to_string(f));
    }
  }
  testutil::TempDir dir;
  fs::path zone = fs::path(dir.path()) / "res/map" / kZone;
  MapStore store;
};

// The argument is the number of the user's files: 0 or 20,000.
void BM_InstallZone(benchmark::State& state) {
  Store s(static_cast<int>(state.range(0)) / kFilesPerDir);
  for (auto _ : state) {
    Error err = s.store.InstallZoneFiles(kZone, kInfo, {}, {}, s.zone);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_InstallZone)->Arg(0)->Arg(kDirs* kFilesPerDir)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_SweepOldCopyOf20000Files(benchmark::State& state) {
  Store s;
  const fs::path aside = fs::path(s.dir.path()) / "res/map" / (std::string(".") + kZone + ".old");
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy(s.zone, aside, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    state.ResumeTiming();
    s.store.Recover();
    if (fs::exists(aside)) state.SkipWithError("the old copy was kept");
  }
}
BENCHMARK(BM_SweepOldCopyOf20000Files)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarn::mapstore

BENCHMARK_MAIN();
