// Files written into a zone's directory while the shipped binary installs it: after its entries
// were carried over into the new directory and before that is put in place, they are in the old
// directory only. None is lost: each ends up in the zone, or, for a real conflict, in the old copy
// kept beside it, and a kill in between leaves it for the next start to keep.

#include <ostream>
#include <thread>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_late_files {
namespace {

using Files = std::map<std::string, std::string>;

#define Z_STAGING "*/map/.c4000000-0000-4000-8000-000000000001.staging"
#define Z_DIR "*/map/c4000000-0000-4000-8000-000000000001"

class MapSwitchLateFiles : public MapSwitchVersions {
 protected:
  std::string Kept() const { return Stored(std::string(".") + kZone + ".old"); }
  // The preload, changing the zone as `kind` says ("add" or "save") just before the first call of
  // `op` on a path `path` matches.
  std::map<std::string, std::string> Meanwhile(const char* kind, const char* op, const std::string& path,
                                               const std::string& file, const std::string& bytes,
                                               bool no_exchange) const {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                              {"TARNWICK_FAULT_OP", op},
                                              {"TARNWICK_FAULT_PATH", path},
                                              {"TARNWICK_FAULT", kind},
                                              {"TARNWICK_FAULT_ONTO", std::string(kStore) + kZone + "/" + file},
                                              {"TARNWICK_FAULT_BYTES", bytes}};
    if (no_exchange) env["TARNWICK_RENAME_NO_EXCHANGE"] = "1";
    return env;
  }
  void ExpectChangeMade() {
    ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
    ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  }
};

// The steps of an install from the carry-over to the swap, each the first call of `op` on a
// path `path` matches: the file is written just before it.
struct Step {
  const char* name;
  const char* op;
  const char* path;
};

const Step kSteps[] = {
    {"CarryOver", "link", Z_STAGING "/*"},
    {"Painting", "unlink", Z_STAGING "/map.pgm"},
    {"LayoutFile", "unlink", Z_STAGING "/editlayout.yaml"},
    {"Flush", "fsync", Z_STAGING "/editlayout.yaml"},
    {"Swap", nullptr, nullptr},  // the exchange, or the rename of the zone's directory aside
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class MapSwitchLateFile : public MapSwitchLateFiles,
                          public ::testing::WithParamInterface<std::tuple<Step, bool, bool>> {};

// Downloaded or copied, exchanged or renamed in two steps: the file ends up in the zone with its
// bytes, beside the new version, and nothing is left beside the zone.
TEST_P(MapSwitchLateFile, EndsUpInTheZone) {
  const auto& [step, copy, no_exchange] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  const char* op = step.op ? step.op : no_exchange ? "rename" : "exchange";
  const char* path = step.path ? step.path : no_exchange ? Z_DIR : Z_STAGING;
  Start(Meanwhile("add", op, path, "late.txt", "written meanwhile", no_exchange));
  Outcome r = Switch(kZone);
  ExpectChangeMade();
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  new_["late.txt"] = "written meanwhile";
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(EachStep, MapSwitchLateFile,
                         ::testing::Combine(::testing::ValuesIn(kSteps), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Copy" : "_Download") +
                                  (std::get<2>(info.param) ? "_TwoRenames" : "_Exchange");
                         });

class MapSwitchLateEdit : public MapSwitchLateFiles, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// An edit of a file of the zone saved by rename, as editors save, after the file was carried
// over: the zone keeps the version it carried over, the old copy kept beside it the edit, and
// the zone's next install is refused with what to do, naming the file.
TEST_P(MapSwitchLateEdit, BothVersionsAreKept) {
  const auto& [copy, no_exchange] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  Start(Meanwhile("save", "unlink", Z_STAGING "/map.pgm", "notes.txt", "edited meanwhile", no_exchange));
  Outcome r = Switch(kZone);
  ExpectChangeMade();
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "new");
  EXPECT_EQ(ReadAll(Kept() + "/notes.txt"), "edited meanwhile");
  EXPECT_FALSE(fs::exists(Stored(std::string(".") + kZone + ".staging")));
  const std::string answer = std::string(kStore) + "." + kZone + ".old holds notes.txt that " + kStore + kZone +
                             " does not: copy out any files of your own and remove it to install the zone";
  EXPECT_TRUE(proxy_->WaitForOutput("its old copy kept: " + answer)) << proxy_->Output();
  // The zone installs again once its record is gone: refused until the copy is dealt with.
  fs::remove(Stored(std::string("zone/") + kZone));
  r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message;
  EXPECT_NE(r.message.find(answer), std::string::npos) << r.message;
  EXPECT_EQ(ReadAll(Kept() + "/notes.txt"), "edited meanwhile");
  fs::remove_all(Kept());
  r = Switch(kZone);
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchLateEdit,
                         ::testing::Values(std::tuple{false, false}, std::tuple{true, true}), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
                                  (std::get<1>(info.param) ? "_TwoRenames" : "_Exchange");
                         });

class MapSwitchLateFileKilled : public MapSwitchLateFiles,
                                public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// The proxy is killed once the new directory is in place, before the old one is settled: that
// holds the file, at the staging name. The next start keeps it, as the old copy beside the zone,
// and the zone's next install is refused with what to do, until the copy is dealt with.
TEST_P(MapSwitchLateFileKilled, TheNextStartKeepsIt) {
  const auto& [copy, no_exchange] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  auto env = Meanwhile("add", no_exchange ? "rename" : "exchange", no_exchange ? Z_DIR : Z_STAGING, "late.txt",
                       "written meanwhile", no_exchange);
  env.insert(
      {{"TARNWICK_FAULT2_OP", "fsync"}, {"TARNWICK_FAULT2_PATH", "*/resource/map"}, {"TARNWICK_FAULT2", "exit"}});
  Start(env);
  Switch(kZone);
  ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step" << proxy_->Output();
  EXPECT_EQ(ReadAll(Stored(std::string(".") + kZone + ".staging/late.txt")), "written meanwhile");

  Start();
  EXPECT_EQ(ReadAll(Kept() + "/late.txt"), "written meanwhile") << proxy_->Output();
  EXPECT_FALSE(fs::exists(Stored(std::string(".") + kZone + ".staging")));
  EXPECT_EQ(Held(), "new");
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(std::string(kStore) + "." + kZone + ".old holds late.txt that " + kStore + kZone +
                           " does not: copy out any files of your own and remove it to install the zone"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(ReadAll(Kept() + "/late.txt"), "written meanwhile");
  fs::remove_all(Kept());
  r = Switch(kZone);
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "new");
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchLateFileKilled,
                         ::testing::Values(std::tuple{false, false}, std::tuple{true, true}), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
                                  (std::get<1>(info.param) ? "_TwoRenames" : "_Exchange");
                         });

// A folder at the image's name would go with the old copy: the switch is refused before any
// record is read or anything fetched, and the folder keeps its file.
TEST_F(MapSwitchLateFiles, AFolderAtTheImagesNameIsRefusedBeforeAnyFetch) {
  Prepare(false, Block());
  fs::remove(Stored(kZone) + "/map.pgm");
  Seed(Stored(kZone) + "/map.pgm", {{"mine.txt", "the user's"}});
  Start();
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_EQ(r.message, std::string(kStore) + kZone + "/map.pgm is a folder: move it out to install the zone");
  EXPECT_TRUE(records_->server().Calls().empty()) << "records were read for an install that could only be refused";
  EXPECT_EQ(ReadAll(Stored(kZone) + "/map.pgm/mine.txt"), "the user's");
  EXPECT_FALSE(Recorded());
  ExpectRobotIdle();
}

class MapSwitchLateWriter : public MapSwitchLateFiles, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// Another program writes a file into a zone of 20,000 files every few milliseconds while it
// switches: every file it wrote is in the zone afterwards, with its bytes.
TEST_P(MapSwitchLateWriter, LosesNoFile) {
  const auto& [copy, no_exchange] = GetParam();
  Prepare(copy, Block());
  for (int d = 0; d < 100; ++d) {
    Files files;
    for (int f = 0; f < 200; ++f) files["f" + std::to_string(f)] = "user file " + std::to_string(f);
    Seed(Stored(kZone) + "/d" + std::to_string(d), files);
  }
  std::map<std::string, std::string> env;
  if (no_exchange) env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_RENAME_NO_EXCHANGE", "1"}};
  Start(env);
  std::atomic<bool> done{false};
  Files written;  // by the writer, until it is joined
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const std::string name = (i % 2 ? "sub/late-" : "late-") + std::to_string(i);
      // Fails only while the zone's directory is renamed aside.
      const int fd = ::open((Stored(kZone) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const std::string bytes = "late " + std::to_string(i);
        if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) written[name] = bytes;
        ::close(fd);
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  Outcome r = Switch(kZone);
  done = true;
  writer.join();
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ASSERT_FALSE(written.empty());
  size_t lost = 0;
  for (const auto& [name, bytes] : written) {
    const std::string at = Stored(kZone) + "/" + name;
    if (!fs::exists(at) || ReadAll(at) != bytes) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << written.size() << " files written";
  EXPECT_FALSE(fs::exists(Kept()));
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchLateWriter,
                         ::testing::Values(std::tuple{false, false}, std::tuple{true, true}), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
                                  (std::get<1>(info.param) ? "_TwoRenames" : "_Exchange");
                         });

#undef Z_STAGING
#undef Z_DIR

}  // namespace
}  // namespace tarn::testutil::map_switch_late_files
