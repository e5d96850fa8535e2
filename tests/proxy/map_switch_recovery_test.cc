// The shipped binary's map store after installs that failed, or were ended, part way: what the
// answer says, what a restart keeps and removes, and when a zone is installed again. The
// records come from the stand-in record server, the files from s3rver, and the store is a
// directory of the test bound over the resource root.

#include <sys/stat.h>

#include <ostream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_recovery {
namespace {

using Files = std::map<std::string, std::string>;

// A zone whose older version, with a thumbnail, is in the store, to be replaced by a download or
// by a copy from the store's "shared" directory, with no layout to paint; the proxy runs with
// the fault preload.
class MapSwitchRecovery : public MapSwitchVersions {
 protected:
  void SetUp() override {
    std::string p5 = "P5\n2 2\n255\n", p2 = "P2\n2 2\n255\n";
    for (int v : {10, 20, 30, 40}) {
      p5.push_back(static_cast<char>(v));
      p2 += std::to_string(v) + "\n";
    }
    usemap_ = p2;
    pbstream_ = "new stream";
    unpainted_ = p5;
    old_.erase(".git/HEAD");
    old_["thumbnail.pgm"] = "old thumb";
    MapSwitchVersions::SetUp();
  }
};

// Faults in one install, each the `at`-th call of `op` on a path that `path` matches, counted
// over the calls no fault before it failed (see fs_fault_preload.c).
struct Fault {
  const char* op;
  const char* path;
  const char* at;
  const char* kind;
};
struct Faults {
  const char* name;
  bool no_exchange;
  std::vector<Fault> faults;
  // In the answer; none: the last fault ends the process.
  const char* says;
  // What the zone's directory then holds ("old", "new" or "missing"), whether it is recorded, what
  // lies beside it (the old copy kept, or what the next start puts back), and what it holds
  // once the proxy started again.
  const char* holds;
  bool recorded;
  const char* beside;
  const char* after;
};

#define Z_STAGING "*/map/.c4000000-0000-4000-8000-000000000001.staging"
#define Z_ASIDE "*/map/.c4000000-0000-4000-8000-000000000001.old"
#define Z_RECORD "*/map/zone/c4000000-0000-4000-8000-000000000001"
#define Z_RECORD_TEMP "*/map/zone/.c4000000-0000-4000-8000-000000000001.tmp*"
#define Z_ASIDE_SHOWN "/opt/korvelin/data/resource/map/.c4000000-0000-4000-8000-000000000001.old"
#define KEPT "holds the new version, unrecorded, and the old one is kept until the next start"
#define UNCONFIRMED \
  "holds the new version, and its record could not be confirmed on disk, and the old one is kept until the next start"
#define MISSING "is missing until the next start, which puts back "
const Faults kFaults[] = {
    {"ThirdRenameThenRecordFail",
     true,
     {{"rename", Z_ASIDE, "2", "EIO"}, {"open", Z_RECORD_TEMP, "1", "EIO"}},
     "/map/zone/c4000000-0000-4000-8000-000000000001: input/output error",
     "old",
     false,
     nullptr,
     "old"},
    {"RecordAndExchangeBackFail",
     false,
     {{"open", Z_RECORD_TEMP, "1", "EIO"}, {"exchange", Z_STAGING, "2", "EIO"}},
     KEPT,
     "new",
     false,
     "old",
     "new"},
    {"RecordAndRenameBackFail",
     true,
     {{"open", Z_RECORD_TEMP, "1", "EIO"}, {"rename", Z_ASIDE, "3", "EIO"}},
     KEPT,
     "new",
     false,
     "old",
     "new"},
    {"DiskFailsFromTheParentFlushOn",
     false,
     {{"fsync", "*/resource/map", "1+", "EIO"}, {"exchange", Z_STAGING, "2+", "EIO"}},
     KEPT,
     "new",
     false,
     "old",
     "new"},
    // The record is in place but not flushed, and cannot be removed: the new directory stays
    // with it, whichever way it was put in place.
    {"RecordFlushAndRemovalFail",
     false,
     {{"fsync", "*/map/zone", "1", "EIO"}, {"unlink", Z_RECORD, "1", "EIO"}},
     UNCONFIRMED,
     "new",
     true,
     "old",
     "new"},
    {"RecordFlushAndRemovalFailWithoutExchange",
     true,
     {{"fsync", "*/map/zone", "1", "EIO"}, {"unlink", Z_RECORD, "1", "EIO"}},
     UNCONFIRMED,
     "new",
     true,
     "old",
     "new"},
    // The record is removed again, but its removal cannot be flushed: a power cut could bring
    // the record back, so the new directory stays.
    {"RecordFlushAndRemovalFlushFail",
     false,
     {{"fsync", "*/map/zone", "1", "EIO"}, {"fsync", "*/map/zone", "1", "EIO"}},
     UNCONFIRMED,
     "new",
     false,
     "old",
     "new"},
    {"DiskFailsFromTheRecordFlushOn",
     false,
     {{"fsync", "*/map/zone", "1+", "EIO"}, {"unlink", Z_RECORD, "1+", "EIO"}, {"exchange", Z_STAGING, "2+", "EIO"}},
     UNCONFIRMED,
     "new",
     true,
     "old",
     "new"},
    // The old directory renamed aside cannot come back: the next start puts it back.
    {"RenameInAndItsUndoFail",
     true,
     {{"rename", Z_STAGING, "1", "EIO"}, {"rename", Z_ASIDE, "2", "EIO"}},
     MISSING "the old version from " Z_ASIDE_SHOWN,
     "missing",
     false,
     "old",
     "old"},
    {"PutBackFromAsideAndItsUndoFail",
     true,
     {{"rename", Z_ASIDE, "2+", "EIO"}, {"open", Z_RECORD_TEMP, "1", "EIO"}, {"rename", Z_STAGING, "3", "EIO"}},
     MISSING "the old version from " Z_ASIDE_SHOWN,
     "missing",
     false,
     "old",
     "old"},
    {"PutBackRenameAndItsUndoFail",
     true,
     {{"open", Z_RECORD_TEMP, "1", "EIO"}, {"rename", Z_STAGING, "3", "EIO"}, {"rename", Z_ASIDE, "4", "EIO"}},
     MISSING "the unrecorded new version from " Z_ASIDE_SHOWN,
     "missing",
     false,
     "new",
     "new"},
    {"ThirdRenameFailsThenKilledRemovingTheOldCopy",
     true,
     {{"rename", Z_ASIDE, "2", "EIO"}, {"unlink", Z_ASIDE "/*", "1", "exit"}},
     nullptr,
     "new",
     true,
     nullptr,
     "new"},
};

void PrintTo(const Faults& c, std::ostream* os) {
  *os << c.name << ":";
  for (const Fault& f : c.faults) *os << " " << f.kind << " at " << f.op << " #" << f.at << " of " << f.path << ";";
  *os << (c.no_exchange ? " no exchange" : "");
}

class MapSwitchTwoFaults : public MapSwitchRecovery, public ::testing::WithParamInterface<std::tuple<Faults, bool>> {};

// The answer says which version the zone holds, or that it is missing and what the next start
// puts back; the old copy is never removed before the zone record is saved, and where it cannot
// be put back it stays beside the new one. A restart then puts back what the answer said, keeps
// the directory in place whole and removes what is beside it.
TEST_P(MapSwitchTwoFaults, TheAnswerSaysWhatTheZoneHolds) {
  const auto& [c, copy] = GetParam();
  Prepare(copy);
  std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload}};
  for (size_t i = 0; i < c.faults.size(); ++i) {
    const std::string prefix = i == 0 ? "TARNWICK_FAULT" : "TARNWICK_FAULT" + std::to_string(i + 1);
    env[prefix + "_OP"] = c.faults[i].op;
    env[prefix + "_PATH"] = c.faults[i].path;
    env[prefix + "_AT"] = c.faults[i].at;
    env[prefix] = c.faults[i].kind;
  }
  if (c.no_exchange) env["TARNWICK_RENAME_NO_EXCHANGE"] = "1";
  Start(env);
  Outcome r = Switch(kZone);
  if (!c.says) {
    ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step: " << r.code << " " << r.message << proxy_->Output();
  } else {
    ASSERT_NE(r.code, 0) << proxy_->Output();
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
  EXPECT_EQ(Held(), c.holds) << r.message;
  EXPECT_EQ(Recorded(), c.recorded) << r.message;
  if (c.beside) {
    // What the next start puts back lies aside; an old copy only kept may lie at either name.
    Files beside = TreeSnapshot(Stored(std::string(".") + kZone + ".old"));
    if (beside.empty()) beside = TreeSnapshot(Stored(std::string(".") + kZone + ".staging"));
    EXPECT_EQ(beside, std::string(c.beside) == "old" ? old_ : new_) << "not beside the zone: " << c.beside;
  }

  Start();
  ExpectNothingLeftBeside();
  EXPECT_EQ(Held(), c.after) << "not what the restart was to leave";
  ExpectSwitchAnswersWhatIsHeld();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchTwoFaults,
                         ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<1>(info.param) ? "Copy_" : "Download_") +
                                  std::get<0>(info.param).name;
                         });

// The zone's old directory, put aside by an install that did not end, holds the user's files,
// and the start and each switch fail to put it back: it is immutable, or the rename fails with
// `cause`. Whatever the user then makes at the zone's name (a folder, empty or holding a file),
// neither a switch nor a start removes the old copy: every switch is refused with what to do, and
// once the user removed the copy, the zone installs.
class MapSwitchUnrestored : public MapSwitchRecovery,
                            public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

TEST_P(MapSwitchUnrestored, TheOldCopyIsKeptUntilTheUserRemovesIt) {
  const auto [cause, with_file] = GetParam();
  const bool pinned = std::string(cause) == "EPERM";
  Prepare(false);
  const std::string aside = std::string(".") + kZone + ".old";
  old_["sub/n2.txt"] = "the user's too";
  fs::remove_all(Stored(kZone));
  Seed(Stored(aside), old_);
  std::map<std::string, std::string> env;
  if (pinned) {
    if (!SetFlags(Stored(aside), FS_IMMUTABLE_FL, true)) GTEST_SKIP() << "the test's file system keeps no such flag";
  } else {
    env = {{"LD_PRELOAD", kFsFaultPreload},
           {"TARNWICK_FAULT_OP", "rename"},
           {"TARNWICK_FAULT_PATH", Z_ASIDE},
           {"TARNWICK_FAULT_AT", "1+"},
           {"TARNWICK_FAULT", cause}};
  }
  Start(env);
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(pinned ? Z_ASIDE_SHOWN " is immutable or append-only: clear its flag to install the zone"
                                  : "could not be put back"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(Held(), "missing");
  EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);

  // What the answer told, or what anything else made there.
  Files made;
  if (with_file) made["copied.txt"] = "copied out";
  Seed(Stored(kZone), made);
  if (pinned) {
    ASSERT_TRUE(SetFlags(Stored(aside), FS_IMMUTABLE_FL, false));
  }
  const size_t calls = records_->server().Calls().size();
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "with the proxy that failed");
    if (restart) Start();
    r = Switch(kZone);
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    // The user's own entries named first: the map files are not theirs to copy out.
    EXPECT_NE(r.message.find(Z_ASIDE_SHOWN " holds notes.txt and 7 more that /opt/korvelin/data/resource/map/" +
                             std::string(kZone) +
                             " does not: copy out any files of your own and remove it to install the zone"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);
    EXPECT_EQ(TreeSnapshot(Stored(kZone)), made);
    EXPECT_FALSE(Recorded());
  }
  EXPECT_EQ(records_->server().Calls().size(), calls) << "fetched for an install refused";

  fs::remove_all(Stored(aside));
  r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(ReadAll(Stored(std::string(kZone) + "/usemap.pgm")), usemap_);
  if (with_file) {
    EXPECT_EQ(ReadAll(Stored(std::string(kZone) + "/copied.txt")), "copied out");
  }
}

INSTANTIATE_TEST_SUITE_P(EachCause, MapSwitchUnrestored,
                         ::testing::Combine(::testing::Values("EPERM", "EIO", "EACCES"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_FolderWithAFile" : "_EmptyFolder");
                         });

// An old copy that holds only an older map beside the zone, and that cannot be moved to be
// removed: each switch is refused with what to do, whichever way the new directory would go in
// place, and the copy keeps its files.
TEST_F(MapSwitchRecovery, AnOldCopyThatCannotBeMovedIsAnsweredWithWhatToDo) {
  const std::string aside = std::string(".") + kZone + ".old";
  const Files older = {{"usemap.pgm", "older map"}, {"map.pbstream", "older stream"}};
  for (bool no_exchange : {false, true}) {
    SCOPED_TRACE(no_exchange ? "two renames" : "exchange");
    fs::remove_all(Stored(""));
    fs::create_directories(Stored(""));
    Prepare(false);
    Seed(Stored(aside), older);
    std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                              {"TARNWICK_FAULT_OP", "rename"},
                                              {"TARNWICK_FAULT_PATH", Z_ASIDE},
                                              {"TARNWICK_FAULT_AT", "1+"},
                                              {"TARNWICK_FAULT", "EIO"}};
    if (no_exchange) env["TARNWICK_RENAME_NO_EXCHANGE"] = "1";
    Start(env);
    for (int i = 0; i < 2; ++i) {
      Outcome r = Switch(kZone);
      EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
      EXPECT_NE(r.message.find(Z_ASIDE_SHOWN " is left from an earlier install and could not be removed ("),
                std::string::npos)
          << r.message;
      EXPECT_NE(r.message.find("): copy out any files of your own and remove it to install the zone"),
                std::string::npos)
          << r.message;
      EXPECT_EQ(Held(), "old");
      EXPECT_FALSE(Recorded());
      EXPECT_EQ(TreeSnapshot(Stored(aside)), older);
    }
  }
}

// A copy brings no thumbnail: an older version's does not stay beside the new map; a download
// brings its own.
TEST_F(MapSwitchRecovery, OnlyADownloadBringsTheThumbnail) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "download");
    fs::remove_all(Stored(""));
    fs::create_directories(Stored(""));
    Prepare(copy);
    Start();
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_EQ(Held(), "new");
  }
}

// Start-up touches only the names the store makes, and keeps every directory in place: what
// lies beside it is a leftover, and an aside directory comes back only where its own is missing.
TEST_F(MapSwitchRecovery, StartUpKeepsWhatIsInPlaceAndLeavesWhatIsNotTheStores) {
  const std::string recorded = "e5000000-0000-4000-8000-0000000000a1", rolled = "e5000000-0000-4000-8000-0000000000a2",
                    missing = "e5000000-0000-4000-8000-0000000000a3";
  const Files v1 = {{"usemap.pgm", "v1 map"}, {"map.pbstream", "v1 stream"}, {"map.yaml", "image: map.pgm\n"}};
  const Files v2 = {{"usemap.pgm", "v2 map"},  {"map.pbstream", "v2 stream"}, {"map.yaml", "image: map.pgm\n"},
                    {"map.pgm", "v2 painted"}, {"editlayout.yaml", "v2"},     {"thumbnail.pgm", "v2 thumb"}};
  const Files user = {{"a.txt", "the user's"}}, user_old = {{"b.txt", "the user's old"}};
  // A user's folder with a hidden ".old" of the same name, and a source no record names.
  Seed(Stored("exports"), user);
  Seed(Stored(".exports.old"), user_old);
  Seed(Stored("shared-W"), v2);
  Seed(Stored(".shared-W.old"), v1);
  // A source a record names, whose files are not those the record's sums are of.
  manage_task_map::ZoneVerification ver;
  ver.set_source_zone_file_path(std::string(kStore) + "shared-V");
  ver.set_usemap_pgm_md5(Md5("another map"));
  fs::create_directories(Stored("zone_verification"));
  WriteFile(Stored(std::string("zone_verification/") + kInfo), ver.SerializeAsString());
  Seed(Stored("shared-V"), v2);
  Seed(Stored(".shared-V.old"), v1);
  // Zones with their records and no verification record: an empty ".old", and v1 in ".old".
  fs::create_directories(Stored("zone"));
  for (const std::string& zone : {recorded, rolled}) {
    manage_task_map::ZoneData data;
    *data.mutable_id() = Pb(zone);
    WriteFile(Stored("zone/" + zone), data.SerializeAsString());
    Seed(Stored(zone), v2);
  }
  fs::create_directories(Stored("." + recorded + ".old"));
  Seed(Stored("." + rolled + ".old"), v1);
  // A zone whose directory is missing, its old one aside, and what the new one was built in.
  Seed(Stored("." + missing + ".old"), v1);
  Seed(Stored("." + missing + ".staging"), v2);
  Start();

  EXPECT_EQ(TreeSnapshot(Stored("exports")), user);
  EXPECT_EQ(TreeSnapshot(Stored(".exports.old")), user_old);
  EXPECT_TRUE(proxy_->WaitForOutput(".exports.old lies beside no zone directory"));
  EXPECT_EQ(TreeSnapshot(Stored("shared-W")), v2);
  EXPECT_EQ(TreeSnapshot(Stored(".shared-W.old")), v1);
  EXPECT_EQ(TreeSnapshot(Stored("shared-V")), v2);
  EXPECT_FALSE(fs::exists(Stored(".shared-V.old")));
  for (const std::string& zone : {recorded, rolled}) {
    EXPECT_EQ(TreeSnapshot(Stored(zone)), v2) << zone;
    EXPECT_FALSE(fs::exists(Stored("." + zone + ".old"))) << zone;
  }
  EXPECT_EQ(TreeSnapshot(Stored(missing)), v1);
  EXPECT_FALSE(fs::exists(Stored("." + missing + ".old")));
  EXPECT_FALSE(fs::exists(Stored("." + missing + ".staging")));

  // The recorded zone switches over its whole directory.
  Outcome r = Switch(recorded);
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(Stored(recorded)), v2);
}

// A zone record stands for the zone's whole directory. Where that directory is missing, or one
// of its map files or the image its map.yaml names is missing or not a regular, non-empty file,
// the zone is installed again, also after a restart, the zone's other files kept; where something
// else has the directory's name, or a folder a map file's, the switch is refused, and that is left
// as it is.
TEST_F(MapSwitchRecovery, ARecordWithoutItsWholeDirectoryInstallsAgain) {
  enum Instead { kNothing, kFile, kEmptyFile, kDirectory, kFifo, kLinkToNothing };
  const struct {
    const char* name;
    const char* removed;  // the whole directory when empty
    Instead instead;      // what is then made at its name
  } cases[] = {
      {"missing", "", kNothing},
      {"a file in its place", "", kFile},
      {"without usemap.pgm", "usemap.pgm", kNothing},
      {"without map.pbstream", "map.pbstream", kNothing},
      {"without map.yaml", "map.yaml", kNothing},
      {"without map.pgm", "map.pgm", kNothing},
      {"usemap.pgm empty", "usemap.pgm", kEmptyFile},
      {"map.pbstream empty", "map.pbstream", kEmptyFile},
      {"map.pbstream a directory", "map.pbstream", kDirectory},
      {"usemap.pgm a fifo", "usemap.pgm", kFifo},
      {"map.yaml a link to nothing", "map.yaml", kLinkToNothing},
  };
  for (bool copy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(copy ? "copy, " : "download, ") + c.name);
      fs::remove_all(Stored(""));
      fs::create_directories(Stored(""));
      Prepare(copy);
      UseObjectStore(s3_.Endpoint());
      Start();
      Outcome r = Switch(kZone);
      ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
      ASSERT_EQ(Held(), "new");
      ASSERT_TRUE(Recorded());
      const std::string at = Stored(kZone) + (*c.removed ? std::string("/") + c.removed : "");
      fs::remove_all(at);
      if (c.instead == kFile) WriteFile(at, "not a map");
      if (c.instead == kEmptyFile) WriteFile(at, "");
      if (c.instead == kDirectory) fs::create_directory(at);
      if (c.instead == kFifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      }
      if (c.instead == kLinkToNothing) fs::create_symlink("gone.yaml", at);
      Start();
      r = Switch(kZone);
      if (c.instead == kFile) {
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.message.find("is not a directory"), std::string::npos) << r.message;
        EXPECT_EQ(ReadAll(Stored(kZone)), "not a map");
        continue;
      }
      if (c.instead == kDirectory) {
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.message.find(std::string("/") + c.removed + " is a folder: move it out to install the zone"),
                  std::string::npos)
            << r.message;
        EXPECT_TRUE(fs::is_directory(at));
        continue;
      }
      EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
      Files expected = new_;
      if (!*c.removed) {
        for (const char* own : {"notes.txt", "sub/inner.txt"}) expected.erase(own);
      }
      EXPECT_EQ(TreeSnapshot(Stored(kZone)), expected);
      EXPECT_TRUE(Recorded());
    }
  }
}

// A source naming another zone's directory that is not made yet is refused: only that zone's
// own install makes it.
TEST_F(MapSwitchRecovery, ASourceNamingAnotherZonesMissingDirectoryIsRefused) {
  const std::string other = "e5000000-0000-4000-8000-0000000000b1";
  AddZone({.id = kZone, .info = kInfo, .source = std::string(kStore) + other});
  PutObjects();
  Start();
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.message.find("names the directory of another zone"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(Stored(other)));
  EXPECT_FALSE(fs::exists(Stored(kZone)));
  EXPECT_FALSE(Recorded());
}

// A source folder inside a zone's directory, with a hidden ".old" of the same name beside it: the
// start recovers it only where the record is that zone's own, as only that zone's install would
// use it; inside another zone's directory the folder and what lies beside it stay as they are.
TEST_F(MapSwitchRecovery, ASourceInsideAZonesDirectoryIsRecoveredOnlyForThatZone) {
  const std::string other = "e5000000-0000-4000-8000-0000000000d1";
  // The folder holds a map, so that its old copy, holding an older image, is a leftover.
  const Files user = {{"a.txt", "the user's"},
                      {"usemap.pgm", "a map"},
                      {"map.pbstream", "a stream"},
                      {"map.yaml", "image: map.pgm\n"}},
              user_old = {{"usemap.pgm", "an older map"}};
  for (bool own : {false, true}) {
    for (bool missing : {false, true}) {
      SCOPED_TRACE(std::string(own ? "the zone's own" : "another zone's") + (missing ? ", folder missing" : ""));
      fs::remove_all(Stored(""));
      const std::string dir = own ? kZone : other;
      Seed(Stored(dir), {{"usemap.pgm", "the zone's map"}});
      if (!missing) Seed(Stored(dir + "/sub"), user);
      Seed(Stored(dir + "/.sub.old"), user_old);
      // The records an earlier switch of the zone saved.
      manage_task_map::ZoneVerification ver;
      ver.set_source_zone_file_path(std::string(kStore) + dir + "/sub");
      fs::create_directories(Stored("zone_verification"));
      WriteFile(Stored(std::string("zone_verification/") + kInfo), ver.SerializeAsString());
      manage_task_map::ZoneData zone;
      *zone.mutable_id() = Pb(kZone);
      *zone.mutable_zonenativeid() = Pb(kInfo);
      fs::create_directories(Stored("zone"));
      WriteFile(Stored(std::string("zone/") + kZone), zone.SerializeAsString());
      const Files before = TreeSnapshot(Stored(dir));
      Start();
      Files after = before;
      if (own) {
        for (const auto& [name, content] : user_old) {
          after.erase(".sub.old/" + name);
          if (missing) after.insert({"sub/" + name, content});
        }
      }
      EXPECT_EQ(TreeSnapshot(Stored(dir)), after) << proxy_->Output();
    }
  }
}

// With the map directory itself a link, start-up recovery and installs both work where it leads.
TEST_F(MapSwitchRecovery, AMapDirectoryThatIsALinkIsRecoveredAndInstalledThrough) {
  const Files v1 = {{"usemap.pgm", "v1 map"}, {"map.pbstream", "v1 stream"}, {"map.yaml", "image: map.pgm\n"}};
  const std::string missing = "e5000000-0000-4000-8000-0000000000c1";
  const fs::path data = res_ / "maps-on-data";
  fs::remove_all(res_ / "map");
  Seed(data / ("." + missing + ".old"), v1);
  Seed(data / ("." + missing + ".staging"), v1);
  fs::create_directory_symlink("maps-on-data", res_ / "map");
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "download");
    for (const char* records : {"zone", "zone_verification"}) fs::remove_all(Stored(records));
    Prepare(copy);
    Start();
    EXPECT_EQ(TreeSnapshot(data / missing), v1) << proxy_->Output();
    EXPECT_FALSE(fs::exists(data / ("." + missing + ".staging")));
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_EQ(Held(), "new");
    EXPECT_TRUE(fs::is_symlink(res_ / "map"));
  }
}

#undef Z_STAGING
#undef Z_ASIDE
#undef Z_RECORD
#undef Z_RECORD_TEMP
#undef Z_ASIDE_SHOWN
#undef KEPT
#undef UNCONFIRMED
#undef MISSING

}  // namespace
}  // namespace tarn::testutil::map_switch_recovery
