#pragma once

// The map store's tests share this: a resource root with its map store, and an object store on
// s3rver holding one map.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cloud/operate_zone.pb.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "mapstore/map_store.h"
#include "paint/pnm.h"
#include "s3rver.h"
#include "support/files.h"

namespace tarn::mapstore::store_test {

namespace fs = std::filesystem;
using testutil::Md5;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

inline constexpr char kZone[] = "0f3c2a1e-1111-4222-8333-444455556666";
inline constexpr char kInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// A resource root with its map store, an object store on s3rver (one for the suite) holding
// one map.
class MapStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_up_.Run([] {
      s3_dir_ = new TempDir();
      s3_ = new peers::S3rver();
      Error err = s3_->Start(s3_dir_->path());
      if (!err.ok()) {
        delete s3_;
        s3_ = nullptr;
        FAIL() << err.message();
      }
    });
  }
  static void TearDownTestSuite() {
    delete s3_;
    delete s3_dir_;
    s3_ = nullptr;
    s3_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(set_up_.Passed());
    WriteFile(dir_ / "settings.json",
              R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":")" + s3_->Endpoint() + "\"}");
    objects_ = std::make_unique<objstore::ObjectStore>(dir_ / "settings.json");
    store_ = std::make_unique<MapStore>(dir_ / "res", objects_.get());
    fs::create_directories(dir_ / "res/map");
    usemap_ = paint::EncodeP5(paint::GreyImage{4, 3, std::string(12, 0)});
    for (auto [k, v] : {std::pair{keys_.inuse, std::string("inuse")},
                        {keys_.original, usemap_},
                        {keys_.thumbnail, std::string("thumb")},
                        {keys_.pbstream, pbstream_},
                        {keys_.yaml, std::string("image: x.pgm\r\nresolution: 0.05\r\n")}}) {
      ASSERT_TRUE(s3_->Put(k, v).ok());
    }
    sums_ = {Md5(usemap_), Md5(pbstream_)};
  }

  std::string Zone() { return store_->ZoneDir(kZone); }
  // The verification record a switch saves before it installs: where the files come from, and
  // their sums.
  void SeedVerification(const std::string& info, const std::string& source, const MapSums& sums) {
    manage_task_map::ZoneVerification ver;
    ver.set_source_zone_file_path(source);
    ver.set_usemap_pgm_md5(sums.usemap_pgm);
    ver.set_map_pbstream_md5(sums.map_pbstream);
    ASSERT_TRUE(SaveAsPb(store_->map_dir() + "zone_verification", info, ver).ok());
  }
  std::string Map(const std::string& rel) { return dir_ / ("res/map/" + rel); }

  static inline testutil::SuiteSetUp set_up_;
  static inline TempDir* s3_dir_ = nullptr;
  static inline peers::S3rver* s3_ = nullptr;
  TempDir dir_;
  std::unique_ptr<objstore::ObjectStore> objects_;
  std::unique_ptr<MapStore> store_;
  MapKeys keys_{"m/inuse.pgm", "m/orig.pgm", "m/thumb.pgm", "m/map.pbstream", "m/map.yaml"};
  std::string usemap_, pbstream_ = std::string(100000, 'p');
  MapSums sums_;
};

// A child process, forked, runs `run` with `env` set for the fault preload, which this suite runs
// with: its exit status, 86 where the preload ended it at a call.
inline int InChild(const std::map<std::string, std::string>& env, const std::function<bool()>& run) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::_exit(run() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file of a directory, by name.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = ReadAll(e.path());
  return files;
}

// Every entry below a directory, links not followed, with file contents and link targets.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();  // a link named, not resolved
    if (e.is_symlink()) {
      entries[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      entries[rel] = ReadAll(e.path());
    } else {
      entries[rel] = "/";
    }
  }
  return entries;
}

}  // namespace tarn::mapstore::store_test
