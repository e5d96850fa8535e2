// Installing a zone whose map.pbstream is 200 MiB and whose usemap.pgm is 50 MB, through the
// store's public install: downloaded from s3rver on loopback, or copied from a source folder in
// the store. Each install goes into a zone directory the last one left empty, so that every one
// fetches or copies, checks the sums, paints map.pgm, writes its intent and renames. What the
// install reads of the big files after they were fetched or copied shows here.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/test_util.h"
#include "mapstore/map_store.h"
#include "objstore/object_store.h"
#include "paint/pnm.h"
#include "s3rver.h"
#include "support/fd.h"
#include "support/files.h"

namespace tarn::mapstore {
namespace {

namespace fs = std::filesystem;

constexpr char kZone[] = "0f3c2a1e-1111-4222-8333-444455556666";
constexpr char kInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr size_t kPbstreamBytes = 200u << 20;
constexpr int64_t kSide = 7071;  // a 7071 x 7071 grey image: 50 MB

using testutil::WriteFile;

// A store, its object store on s3rver holding the map, and a source folder "shared" holding it
// too; all in a temporary folder of the bench's, removed at the end.
class BigMap {
 public:
  BigMap() {
    fs::create_directories(dir_ / "s3");
    fs::create_directories(dir_ / "res/map/shared");
    if (Error err = s3_.Start(dir_ / "s3"); !err.ok()) {
      error_ = err.message();
      return;
    }
    WriteFile(dir_ / "settings.json",
              R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":")" + s3_.Endpoint() + "\"}");
    objects_ = std::make_unique<objstore::ObjectStore>(dir_ / "settings.json");
    store_ = std::make_unique<MapStore>(dir_ / "res", objects_.get());

    std::string pbstream(kPbstreamBytes, '\0');
    for (size_t i = 0; i < pbstream.size(); ++i) pbstream[i] = static_cast<char>((i * 2654435761u) >> 13);
    paint::GreyImage image{kSide, kSide, std::string(static_cast<size_t>(kSide * kSide), '\0')};
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<char>(i % 251);
    const std::string usemap = paint::EncodeP5(image), yaml = "image: map.pgm\nresolution: 0.05\n";
    for (const auto& [key, bytes] : {std::pair{keys_.inuse, std::string("inuse")},
                                     {keys_.original, usemap},
                                     {keys_.thumbnail, std::string("thumb")},
                                     {keys_.pbstream, pbstream},
                                     {keys_.yaml, yaml}}) {
      if (Error err = s3_.Put(key, bytes); !err.ok()) {
        error_ = err.message();
        return;
      }
    }
    WriteFile(dir_ / "res/map/shared/map.pbstream", pbstream);
    WriteFile(dir_ / "res/map/shared/usemap.pgm", usemap);
    WriteFile(dir_ / "res/map/shared/map.yaml", yaml);
    auto sum = [&](const char* name) {
      Error err;
      Fd fd(OpenRegular(AT_FDCWD, dir_ / ("res/map/shared/" + std::string(name)), name, &err));
      auto md5 = CalculateFileMD5(fd.get());
      if (!md5.ok()) error_ = md5.error().message();
      return md5.ok() ? *md5 : "";
    };
    sums_ = {sum("usemap.pgm"), sum("map.pbstream")};
  }

  // Installs the zone from `source` ("": downloaded into the zone's own directory).
  Error Install(const std::string& source) { return store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, source); }
  // The zone's directory emptied of what the last install put there.
  void Empty() { fs::remove_all(dir_ / ("res/map/" + std::string(kZone))); }

  std::string Shared() const { return dir_ / "res/map/shared"; }
  const std::string& error() const { return error_; }

 private:
  testutil::TempDir dir_;
  peers::S3rver s3_;
  std::unique_ptr<objstore::ObjectStore> objects_;
  std::unique_ptr<MapStore> store_;
  MapKeys keys_{"m/inuse.pgm", "m/orig.pgm", "m/thumb.pgm", "m/map.pbstream", "m/map.yaml"};
  MapSums sums_;
  std::string error_;
};

// The argument: 0 downloads, 1 copies from the source folder.
void BM_InstallBigMap(benchmark::State& state) {
  BigMap map;
  if (!map.error().empty()) {
    state.SkipWithError(map.error().c_str());
    return;
  }
  const std::string source = state.range(0) == 0 ? "" : map.Shared();
  for (auto _ : state) {
    state.PauseTiming();
    map.Empty();
    state.ResumeTiming();
    if (Error err = map.Install(source); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InstallBigMap)
    ->ArgName("copy")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
}  // namespace tarn::mapstore

BENCHMARK_MAIN();
