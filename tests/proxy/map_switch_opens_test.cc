// What the shipped binary opens in its map store: only regular files at the store's names, never
// through a link and never waiting on a fifo, so that a fifo at a zone's map file or at one of its
// records holds up neither a start nor a switch. And the start's sweep of what an earlier store
// left beside a zone removes an entry of an old copy only as it is when it goes, so that an edit
// saved into the copy meanwhile is kept.

#include <sys/stat.h>

#include <ostream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_opens {
namespace {

using Files = std::map<std::string, std::string>;

#define OPENS_Z "c4000000-0000-4000-8000-000000000001"
#define OPENS_RES "/opt/korvelin/data/resource/"

// A fifo without a writer at one of the store's names: an open that waits on it never returns.
struct FifoAt {
  const char* name;
  enum { kZoneRecord, kVerificationRecord, kImages } at;
};

void PrintTo(const FifoAt& f, std::ostream* os) { *os << f.name; }

class MapSwitchFifo : public MapSwitchVersions, public ::testing::WithParamInterface<FifoAt> {
 protected:
  void MakeFifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
};

// The start serves, and every switch of the zone answers; an error names the path it could not
// read.
TEST_P(MapSwitchFifo, HoldsUpNoStartAndNoSwitch) {
  const FifoAt& f = GetParam();
  Prepare(false);
  std::map<std::string, std::string> env;
  std::string named;  // the path an error answer names
  if (f.at == FifoAt::kVerificationRecord) {
    // Before the zone's first install: the switch reads it to learn where the files are.
    MakeFifo(Stored(std::string("zone_verification/") + kInfo));
    named = std::string(OPENS_RES "map/zone_verification/") + kInfo;
  } else {
    Start();
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectRobotCommanded(kZone);
    ASSERT_EQ(Held(), "new");
    if (f.at == FifoAt::kZoneRecord) {
      // The start reads it for the verification record naming the zone's directory.
      MakeFifo(Stored(std::string("zone/") + kZone));
      named = OPENS_RES "map/zone/" OPENS_Z;
    } else {
      // Without its record the zone installs again, keeping its verified files, and paints its
      // image from the zone's own: fifos are bound over both images once staging is made.
      fs::remove(Stored(std::string("zone/") + kZone));
      MakeFifo(res_ / "fifo-usemap");
      MakeFifo(res_ / "fifo-map");
      env = {{"LD_PRELOAD", kFsFaultPreload}};
      for (const auto& [which, image] : {std::pair{"", "usemap.pgm"}, {"2", "map.pgm"}}) {
        const std::string v = std::string("TARNWICK_FAULT") + which;
        env[v + "_OP"] = "mkdir";
        env[v + "_PATH"] = "*/map/" OPENS_Z "/.tarnwick-install.staging";
        env[v] = "bind";
        env[v + "_FROM"] = std::string(OPENS_RES "fifo-") + (image == std::string("map.pgm") ? "map" : "usemap");
        env[v + "_ONTO"] = std::string(OPENS_RES "map/" OPENS_Z "/") + image;
      }
    }
  }
  Start(env);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(Sprintf("switch %d", i));
    Outcome r = Switch(kZone);
    ASSERT_NE(r.code, -1) << "no answer" << proxy_->Output();
    if (r.code != 0 && !named.empty()) {
      EXPECT_NE(r.message.find(named), std::string::npos) << r.message;
    }
    ASSERT_TRUE(proxy_->Running()) << proxy_->Output();
  }
  if (f.at == FifoAt::kImages) {
    ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
    EXPECT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchFifo,
                         ::testing::Values(FifoAt{"ZoneRecord", FifoAt::kZoneRecord},
                                           FifoAt{"VerificationRecord", FifoAt::kVerificationRecord},
                                           FifoAt{"ImagesWhileTheZoneInstalls", FifoAt::kImages}),
                         [](const auto& info) { return std::string(info.param.name); });

// An edit saved, as editors save, at the name of an entry of an old copy while the start sweeps it:
// just before the entry is taken aside to be judged, or once it was judged and before it goes.
struct EditDuringSweep {
  const char* name;
  const char* op;  // the first call of it on a path that `path` matches
  const char* path;
};

void PrintTo(const EditDuringSweep& e, std::ostream* os) { *os << e.name; }

#define OPENS_OLD "*/map/." OPENS_Z ".old"

class MapSwitchLegacyEdit : public MapSwitchVersions, public ::testing::WithParamInterface<EditDuringSweep> {};

// The old copy holds a twin of the zone's notes, which alone would let it go. The edit is kept,
// with the copy, which the next start names as holding it; the zone keeps its own notes.
TEST_P(MapSwitchLegacyEdit, IsKept) {
  const EditDuringSweep& e = GetParam();
  const std::string copy = Stored(std::string(".") + kZone + ".old");
  Seed(Stored(kZone), {{"notes.txt", "the zone's own"}});
  Seed(copy, {{"notes.txt", "the zone's own"}});
  Start({{"LD_PRELOAD", kFsFaultPreload},
         {"TARNWICK_FAULT_OP", e.op},
         {"TARNWICK_FAULT_PATH", e.path},
         {"TARNWICK_FAULT", "save"},
         {"TARNWICK_FAULT_ONTO", std::string(OPENS_RES "map/.") + kZone + ".old/notes.txt"},
         {"TARNWICK_FAULT_BYTES", "edited meanwhile"}});
  ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
  ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(copy), (Files{{"notes.txt", "edited meanwhile"}}));
  EXPECT_EQ(TreeSnapshot(Stored(kZone)), (Files{{"notes.txt", "the zone's own"}}));
  Start();
  EXPECT_TRUE(proxy_->WaitForOutput(std::string(OPENS_RES "map/.") + kZone + ".old holds notes.txt that " +
                                    OPENS_RES "map/" + kZone + " does not"))
      << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(copy), (Files{{"notes.txt", "edited meanwhile"}}));
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchLegacyEdit,
                         ::testing::Values(EditDuringSweep{"BeforeItIsJudgedAgain", "rename", OPENS_OLD "/notes.txt"},
                                           EditDuringSweep{"BeforeItGoes", "unlink", OPENS_OLD "/*"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::testutil::map_switch_opens
