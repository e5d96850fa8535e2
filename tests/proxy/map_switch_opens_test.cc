// What the shipped binary opens in its map store: only regular files at the store's names, never
// through a link and never waiting on a fifo, so that a fifo at a zone's map file or at one of its
// records holds up neither a start nor a switch, and a link at a name it writes lets it write
// nothing elsewhere. And the start's sweep of what an earlier store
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

// What stands, after a start, at a name the switch writes: the download's marker
// (`map/downloading/<zone info id>`), its folder, or the zone records' folder.
struct WrittenAt {
  const char* name;
  const char* path;  // in the store
  enum { kLinkToAFile, kFifo, kFolder, kLinkToAFolder, kUsersFile, kHardLinkToAFile } what;
  const char* logged;  // what the proxy says of it, after the resource root
  bool refused;        // the switch answers an error that says so, and saves no record
};

void PrintTo(const WrittenAt& w, std::ostream* os) { *os << w.name; }

#define OPENS_MARKER "downloading/c4000000-0000-4000-8000-0000000000f1"

class MapSwitchWrite : public MapSwitchVersions, public ::testing::WithParamInterface<WrittenAt> {
 protected:
  // Every entry of the resource root outside `map/` (and `device/`, which the heartbeat writes),
  // and what stands at `path` in it, by its path, with its type and a file's bytes.
  static Files Entries(const fs::path& root, const std::string& path) {
    Files out;
    const std::string at = "map/" + path;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root);
      if ((rel.starts_with("map") && rel != at && !rel.starts_with(at + "/")) || rel.starts_with("device")) continue;
      out[rel] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                 : e.is_fifo()         ? "fifo"
                 : e.is_directory()    ? "folder"
                 : e.is_regular_file() ? ReadAll(e.path())
                                       : "other";
    }
    return out;
  }
};

// Nothing is written through a link, nor waited on at a fifo, nor into a file the store did not
// make (a user's, or a second link of a file outside the store), and what stands there stays as it
// is. At the marker, which the download needs not, the switch goes on and installs; at the
// records' folder it answers an error naming the path before anything is fetched, and the zone
// keeps its previous version.
TEST_P(MapSwitchWrite, GoesNeitherThroughALinkNorWaitsOnAFifo) {
  const WrittenAt& w = GetParam();
  old_.erase("map.pgm");  // no whole version: a record standing in the way is not the zone's
  Prepare(false);
  // Outside the store, a file of the name the proxy would write into the folder a link names.
  const std::string at = std::string(w.path) == "zone" ? std::string(kZone) : std::string(kInfo);
  Seed(res_ / "elsewhere", {{at, "the user's file"}});
  WriteFile(res_ / "outside", "the user's file");
  Start();  // a start clears the marker's folder of what a download left
  const std::string path = Stored(w.path);
  fs::create_directories(fs::path(path).parent_path());
  switch (w.what) {
    case WrittenAt::kLinkToAFile:
      fs::create_symlink("../../outside", path);
      break;
    case WrittenAt::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case WrittenAt::kFolder:
      Seed(path, {{"notes.txt", "the user's notes"}});
      break;
    case WrittenAt::kLinkToAFolder:
      fs::create_directory_symlink("../elsewhere", path);
      break;
    case WrittenAt::kUsersFile:
      WriteFile(path, "the user's own file");
      break;
    case WrittenAt::kHardLinkToAFile:
      fs::create_hard_link(res_ / "outside", path);
      break;
  }
  const Files before = Entries(res_.path(), w.path);
  if (w.refused) UseObjectStore("http://127.0.0.1:1");  // a download would log its failures

  const Outcome r = Switch(kZone);
  ASSERT_NE(r.code, -1) << "no answer" << proxy_->Output();
  const std::string logged = std::string(OPENS_RES "map/") + w.logged;
  if (w.refused) {
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.message, logged) << proxy_->Output();
    // Refused before anything is read from the cloud or downloaded.
    EXPECT_TRUE(records_->server().Calls("/manage_task_map.OperateZoneServer/ReadZoneDataById").empty());
    EXPECT_EQ(proxy_->Output().find("Download "), std::string::npos) << proxy_->Output();
    EXPECT_EQ(Held(), "old");
    ExpectRobotIdle();
  } else {
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_TRUE(proxy_->WaitForOutput(logged)) << proxy_->Output();
    ExpectRobotCommanded(kZone);
    EXPECT_EQ(Held(), "new");
  }
  EXPECT_EQ(Entries(res_.path(), w.path), before);
  Start();  // a start clears only the markers downloads left
  EXPECT_EQ(Entries(res_.path(), w.path), before);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchWrite,
                         ::testing::Values(WrittenAt{"LinkAtTheMarker", OPENS_MARKER, WrittenAt::kLinkToAFile,
                                                     OPENS_MARKER " is a link: not followed", false},
                                           WrittenAt{"FifoAtTheMarker", OPENS_MARKER, WrittenAt::kFifo,
                                                     OPENS_MARKER " is not a regular file: not written", false},
                                           WrittenAt{"FolderAtTheMarker", OPENS_MARKER, WrittenAt::kFolder,
                                                     OPENS_MARKER " is not a regular file: not written", false},
                                           WrittenAt{"UsersFileAtTheMarker", OPENS_MARKER, WrittenAt::kUsersFile,
                                                     OPENS_MARKER " stands already and is not the store's", false},
                                           WrittenAt{"HardLinkAtTheMarker", OPENS_MARKER, WrittenAt::kHardLinkToAFile,
                                                     OPENS_MARKER " stands already and is not the store's", false},
                                           WrittenAt{"LinkAtTheMarkersFolder", "downloading", WrittenAt::kLinkToAFolder,
                                                     "downloading is a link: not followed", false},
                                           WrittenAt{"LinkAtTheZoneRecords", "zone", WrittenAt::kLinkToAFolder,
                                                     "zone is a link: not followed; make it a folder to switch zones",
                                                     true}),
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
