// The shipped binary's map store at start-up and when a zone is installed again: what an earlier
// version of the store left beside a zone's directory, records without their whole directory,
// sources inside the store, and a map directory that is a link. The records come from the
// stand-in record server, the files from s3rver, and the store is a directory of the test bound
// over the resource root.

#include <sys/stat.h>

#include <ostream>
#include <tuple>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_recovery {
namespace {

using Files = std::map<std::string, std::string>;

// A zone whose older version, with a thumbnail, is in the store, to be replaced by a download or
// by a copy from the store's "shared" directory, with no layout to paint.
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

#define Z_DIR_SHOWN "/opt/korvelin/data/resource/map/c4000000-0000-4000-8000-000000000001"
#define Z_ASIDE "*/map/.c4000000-0000-4000-8000-000000000001.old"
#define Z_ASIDE_SHOWN "/opt/korvelin/data/resource/map/.c4000000-0000-4000-8000-000000000001.old"
#define Z_STAGING_SHOWN "/opt/korvelin/data/resource/map/.c4000000-0000-4000-8000-000000000001.staging"
#define WHAT_TO_DO " does not: copy out any files of your own and remove it"

// The inode of a path, links not followed; 0 when it is missing.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A directory an earlier version of the store left beside the zone's, from an install that swapped
// whole directories and did not end: the zone's old directory put aside (".<zone>.old"), or the new
// one it was building (".<zone>.staging").
struct Leftover {
  const char* name;
  bool aside;         // ".old", else ".staging"
  bool zone_missing;  // the zone's own directory is not there
  Files mine;         // files of the user's in it that the zone's directory does not hold
  // What a start does with it: put back (as the zone's directory), removed, or kept and named in a
  // warning at every start.
  enum { kPutBack, kRemoved, kKept } start;
  const char* warns;
};

const Leftover kLeftovers[] = {
    {"OldCopyWithoutItsZoneIsPutBack", true, true, {}, Leftover::kPutBack, ""},
    {"OldCopyOfTwinsIsRemoved", true, false, {}, Leftover::kRemoved, ""},
    {"OldCopyWithAUsersFileIsKept",
     true,
     false,
     {{"mine.txt", "the user's"}},
     Leftover::kKept,
     Z_ASIDE_SHOWN " holds mine.txt that " Z_DIR_SHOWN WHAT_TO_DO},
    {"UnfinishedBuildIsRemoved", false, false, {}, Leftover::kRemoved, ""},
    {"UnfinishedBuildWithAUsersFileIsKept",
     false,
     false,
     {{"drafts/plan.txt", "the user's"}},
     Leftover::kKept,
     Z_STAGING_SHOWN " holds drafts and 1 more that " Z_DIR_SHOWN WHAT_TO_DO},
};

void PrintTo(const Leftover& l, std::ostream* os) { *os << l.name; }

class MapSwitchLegacyLeftover : public MapSwitchRecovery, public ::testing::WithParamInterface<Leftover> {};

// A start puts back, removes or keeps (naming it, at every start) what the earlier store left,
// losing nothing of the user's; a switch of the zone then installs, whatever is kept beside it.
TEST_P(MapSwitchLegacyLeftover, IsPutBackRemovedOrKeptAndTheZoneInstalls) {
  const Leftover& l = GetParam();
  Prepare(false);
  const std::string zone = Stored(kZone), copy = Stored(std::string(".") + kZone + (l.aside ? ".old" : ".staging"));
  if (l.aside) {
    // The old version as it was in place; beside the zone, with an older image it no longer has.
    Seed(copy, old_);
    if (!l.zone_missing) WriteFile(copy + "/map.pgm", "an older painted map");
  } else {
    // The new map's files, and the zone's own files linked in.
    Seed(copy, {{"usemap.pgm", usemap_}, {"map.pbstream", pbstream_}, {"map.yaml", "image: map.pgm\n"}});
    fs::create_directories(copy + "/sub");
    for (const char* name : {"notes.txt", "sub/inner.txt"}) fs::create_hard_link(zone + "/" + name, copy + "/" + name);
  }
  Seed(copy, l.mine);
  if (l.zone_missing) fs::remove_all(zone);
  const Files left = TreeSnapshot(copy);
  const ino_t copy_inode = Inode(copy);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(Sprintf("start %d", start));
    Start();
    switch (l.start) {
      case Leftover::kPutBack:
        EXPECT_EQ(Inode(zone), copy_inode) << "not put back by a rename";
        EXPECT_FALSE(fs::exists(copy));
        break;
      case Leftover::kRemoved:
        EXPECT_FALSE(fs::exists(copy)) << proxy_->Output();
        break;
      case Leftover::kKept:
        EXPECT_TRUE(proxy_->WaitForOutput(l.warns)) << proxy_->Output();
        EXPECT_EQ(TreeSnapshot(copy), left);
        EXPECT_EQ(Inode(copy), copy_inode);
        break;
    }
    if (start == 1) {
      if (l.start == Leftover::kPutBack) {
        EXPECT_EQ(Held(), "old");
      }
      const ino_t zone_inode = Inode(zone);
      Outcome r = Switch(kZone);
      ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
      EXPECT_EQ(Held(), "new");
      EXPECT_TRUE(Recorded());
      EXPECT_EQ(Inode(zone), zone_inode);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchLegacyLeftover, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

// The zone's old directory, put aside by an install of an earlier store that did not end, holds
// the user's files, and cannot be put back: it is immutable, or its rename fails with `cause`; or
// the user made a folder at the zone's name meanwhile. The zone installs anew all the same, into
// its own directory, and the old copy is kept as it is, named at every start, until the user
// removes it.
struct Unrestored {
  const char* name;
  const char* cause;          // "EPERM": immutable; an error of the rename; none: not tried
  std::optional<Files> made;  // what is at the zone's name; none: nothing
};

const Unrestored kUnrestored[] = {
    {"Immutable", "EPERM", std::nullopt},
    {"EIO", "EIO", std::nullopt},
    {"EACCES", "EACCES", std::nullopt},
    {"EmptyFolder", nullptr, Files{}},
    {"FolderWithAFile", nullptr, Files{{"copied.txt", "copied out"}}},
};

void PrintTo(const Unrestored& u, std::ostream* os) { *os << u.name; }

class MapSwitchUnrestored : public MapSwitchRecovery, public ::testing::WithParamInterface<Unrestored> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

TEST_P(MapSwitchUnrestored, TheOldCopyIsKeptUntilTheUserRemovesIt) {
  const Unrestored& u = GetParam();
  const bool pinned = u.cause && std::string(u.cause) == "EPERM";
  Prepare(false);
  const std::string aside = Stored(std::string(".") + kZone + ".old");
  old_["sub/n2.txt"] = "the user's too";
  fs::remove_all(Stored(kZone));
  Seed(aside, old_);
  if (u.made) Seed(Stored(kZone), *u.made);
  std::map<std::string, std::string> env;
  if (pinned) {
    if (!SetFlags(aside, FS_IMMUTABLE_FL, true)) GTEST_SKIP() << "the test's file system keeps no such flag";
  } else if (u.cause) {
    env = {{"LD_PRELOAD", kFsFaultPreload},
           {"TARNWICK_FAULT_OP", "rename"},
           {"TARNWICK_FAULT_PATH", Z_ASIDE},
           {"TARNWICK_FAULT_AT", "1+"},
           {"TARNWICK_FAULT", u.cause}};
  }
  // The user's own entries named first: the map files are not theirs to copy out.
  const std::string warns = pinned ? Z_ASIDE_SHOWN " is left from an earlier install and is kept: " Z_ASIDE_SHOWN
                                                   " is immutable or append-only: clear its flag"
                                   : Z_ASIDE_SHOWN " holds notes.txt and 3 more that " Z_DIR_SHOWN WHAT_TO_DO;
  Start(env);
  EXPECT_TRUE(proxy_->WaitForOutput(warns)) << proxy_->Output();
  if (!u.made) {
    EXPECT_TRUE(
        proxy_->WaitForOutput(Z_ASIDE_SHOWN " holds the old files of " Z_DIR_SHOWN " and could not be put back ("))
        << proxy_->Output();
  }

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_TRUE(Recorded());
  Files expected = new_;
  for (const std::string own : {"notes.txt", "sub/inner.txt", "sub/n2.txt"}) expected.erase(own);
  if (u.made) expected.insert(u.made->begin(), u.made->end());
  EXPECT_EQ(TreeSnapshot(Stored(kZone)), expected);
  EXPECT_EQ(TreeSnapshot(aside), old_);

  Start();
  EXPECT_TRUE(proxy_->WaitForOutput(warns)) << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(aside), old_);
  EXPECT_EQ(TreeSnapshot(Stored(kZone)), expected);
}

INSTANTIATE_TEST_SUITE_P(EachCause, MapSwitchUnrestored, ::testing::ValuesIn(kUnrestored),
                         [](const auto& info) { return std::string(info.param.name); });

// A start killed while it judges an entry of the zone's old copy, under a name of the store's in
// the copy: the next start puts the entry back to its name and judges it as it judges any. A twin
// of the zone's goes, and the copy with it; one the zone's file no longer matches (edited as it
// was judged) is the user's, and is kept with the copy, named at every start; one whose name was
// taken since stays under the store's name, and keeps the copy, named.
TEST_F(MapSwitchRecovery, AnEntryJudgedByAStartThatDidNotEndGoesBackToItsName) {
  const std::string copy = Stored(std::string(".") + kZone + ".old"), judged = "sub/.tarnwick-judged.inner.txt";
  const struct {
    const char* name;
    bool edited;                 // the zone's file was edited as the entry was judged
    std::optional<Files> since;  // what took the entry's name after the kill
    std::optional<Files> kept;   // the copy after the next start; none: removed
    const char* warns;
  } cases[] = {
      {"ATwinGoes", false, std::nullopt, std::nullopt, nullptr},
      {"TheUsersIsKept", true, std::nullopt, Files{{"sub/inner.txt", "kept inside"}},
       Z_ASIDE_SHOWN " holds sub/inner.txt that " Z_DIR_SHOWN WHAT_TO_DO},
      {"ANameTakenKeepsIt", false, Files{{"sub/inner.txt", "written since"}},
       Files{{"sub/inner.txt", "written since"}, {judged, "kept inside"}},
       Z_ASIDE_SHOWN "/sub/.tarnwick-judged.inner.txt could not go back to " Z_ASIDE_SHOWN
                     "/sub/inner.txt, which is taken: kept under that name"},
  };
  for (const auto& c : cases) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(c.name);
    fs::remove_all(Stored(""));
    fs::create_directories(Stored(""));
    Prepare(false);
    // The zone's own file, left beside it by an install of an earlier store, one level down.
    Seed(copy, {{"sub/inner.txt", "kept inside"}});
    std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                              {"TARNWICK_FAULT_OP", c.edited ? "rename" : "unlink"},
                                              {"TARNWICK_FAULT_PATH", Z_ASIDE "/sub/.tarnwick-judged.inner.txt"},
                                              {"TARNWICK_FAULT_AT", c.edited ? "2" : "1"},
                                              {"TARNWICK_FAULT", "exit"}};
    if (c.edited) {
      // Killed before the rename that would have put it back, once judged no twin.
      env.insert({{"TARNWICK_FAULT2_OP", "rename"},
                  {"TARNWICK_FAULT2_PATH", Z_ASIDE "/sub/inner.txt"},
                  {"TARNWICK_FAULT2", "save"},
                  {"TARNWICK_FAULT2_ONTO", Z_DIR_SHOWN "/sub/inner.txt"},
                  {"TARNWICK_FAULT2_BYTES", "edited meanwhile"}});
    }
    Launch(env);
    ASSERT_EQ(proxy_->WaitExit(), 86) << "the start never reached the step" << proxy_->Output();
    ASSERT_EQ(TreeSnapshot(copy), (Files{{judged, "kept inside"}}));
    if (c.since) Seed(copy, *c.since);

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(Sprintf("start %d", start));
      Start();
      if (c.warns) {
        EXPECT_TRUE(proxy_->WaitForOutput(c.warns)) << proxy_->Output();
      }
      if (c.kept) {
        EXPECT_TRUE(proxy_->WaitForOutput(Z_ASIDE_SHOWN " holds ")) << proxy_->Output();
        EXPECT_EQ(TreeSnapshot(copy), *c.kept);
      } else {
        EXPECT_FALSE(fs::exists(copy)) << proxy_->Output();
      }
      EXPECT_EQ(ReadAll(Stored(kZone) + "/sub/inner.txt"), c.edited ? "edited meanwhile" : "kept inside");
    }
  }
}

// An old copy that holds only an older map beside the zone, whose files cannot be removed: the
// start names it and keeps it, the switch installs all the same, and a later start removes it.
TEST_F(MapSwitchRecovery, AnOldCopyThatCannotBeRemovedDoesNotHoldUpTheSwitch) {
  const std::string aside = Stored(std::string(".") + kZone + ".old");
  const Files older = {{"usemap.pgm", "older map"}, {"map.pbstream", "older stream"}};
  Prepare(false);
  Seed(aside, older);
  Start({{"LD_PRELOAD", kFsFaultPreload},
         {"TARNWICK_FAULT_OP", "unlink"},
         {"TARNWICK_FAULT_PATH", Z_ASIDE "/*"},
         {"TARNWICK_FAULT_AT", "1+"},
         {"TARNWICK_FAULT", "EIO"}});
  EXPECT_TRUE(proxy_->WaitForOutput("remove dir " Z_ASIDE_SHOWN " fail")) << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(aside), older);
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(TreeSnapshot(aside), older);

  Start();
  EXPECT_FALSE(fs::exists(aside)) << proxy_->Output();
  EXPECT_EQ(Held(), "new");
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
    *data.mutable_zonenativeid() = Pb("e5000000-0000-4000-8000-0000000000f1");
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

// What a zone's directory, or a name in it, is made after its install: removed, then `instead`
// made at its name.
enum Instead { kNothing, kFile, kEmptyFile, kDirectory, kFifo, kLinkToNothing };

struct Incomplete {
  const char* name;
  const char* removed;  // the whole directory when empty
  Instead instead;
};

void PrintTo(const Incomplete& c, std::ostream* os) { *os << c.name; }

const Incomplete kIncomplete[] = {
    {"Missing", "", kNothing},
    {"AFileInItsPlace", "", kFile},
    {"WithoutUsemapPgm", "usemap.pgm", kNothing},
    {"WithoutMapPbstream", "map.pbstream", kNothing},
    {"WithoutMapYaml", "map.yaml", kNothing},
    {"WithoutMapPgm", "map.pgm", kNothing},
    {"UsemapPgmEmpty", "usemap.pgm", kEmptyFile},
    {"MapPbstreamEmpty", "map.pbstream", kEmptyFile},
    {"MapPbstreamADirectory", "map.pbstream", kDirectory},
    {"UsemapPgmAFifo", "usemap.pgm", kFifo},
    {"MapYamlALinkToNothing", "map.yaml", kLinkToNothing},
};

// A row for each install and each case, so that each fits its time limit.
class MapSwitchIncompleteZone : public MapSwitchRecovery,
                                public ::testing::WithParamInterface<std::tuple<bool, Incomplete>> {};

// A zone record stands for the zone's whole directory. Where that directory is missing, or one
// of its map files or the image its map.yaml names is missing or not a regular, non-empty file,
// the zone is installed again, also after a restart, the zone's other files kept; where something
// else has the directory's name, or a folder a map file's, the switch is refused, and that is left
// as it is.
TEST_P(MapSwitchIncompleteZone, ARecordWithoutItsWholeDirectoryInstallsAgain) {
  const bool copy = std::get<0>(GetParam());
  const Incomplete& c = std::get<1>(GetParam());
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
    return;
  }
  if (c.instead == kDirectory) {
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.message.find(std::string("/") + c.removed + " is a folder: move it out to install the zone"),
              std::string::npos)
        << r.message;
    EXPECT_TRUE(fs::is_directory(at));
    return;
  }
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  Files expected = new_;
  if (!*c.removed) {
    for (const char* own : {"notes.txt", "sub/inner.txt"}) expected.erase(own);
  }
  EXPECT_EQ(TreeSnapshot(Stored(kZone)), expected);
  EXPECT_TRUE(Recorded());
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchIncompleteZone,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kIncomplete)), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy_" : "Download_") +
                                  std::get<1>(info.param).name;
                         });

// What stands at a zone's record name, "zone/<zone id>". A regular file that does not parse, or
// names no zone info that converts (an empty one parses, and names none), or whose Id names
// another zone or does not convert, is a damaged record: the switch says so and installs the zone
// anew, whose record replaces it. A folder, a mount or an
// immutable file there refuses the switch before anything is fetched, with what to do, and stays
// as it is.
struct AtTheRecord {
  const char* name;
  // kRecord: a zone's record whose ZoneNativeId holds `bytes` (absent when empty).
  enum { kFile, kRecord, kFolder, kMountedFolder, kMountedFile, kImmutableFile } kind;
  std::string bytes;                                                   // the record's; in a folder, a file's
  const char* refused;                                                 // after the record's path; none: installed anew
  std::string id = Pb("c4000000-0000-4000-8000-000000000001").uuid();  // kRecord: its Id's bytes
  const char* why = "";                                                // what the log line says is damaged
};

const AtTheRecord kAtTheRecord[] = {
    {"NotWireFormat", AtTheRecord::kFile, "\xff\xff\xff\xff", nullptr},
    {"Empty", AtTheRecord::kFile, "", nullptr},
    {"NamingNoZoneInfo", AtTheRecord::kRecord, "", nullptr},
    {"NamingAZoneInfoThatDoesNotConvert", AtTheRecord::kRecord, "abc", nullptr},
    // Another zone's whole record, naming its own zone info.
    {"NamingAnotherZone", AtTheRecord::kRecord, Pb("c4000000-0000-4000-8000-0000000000f2").uuid(), nullptr,
     Pb("c4000000-0000-4000-8000-0000000000a2").uuid(), "it names zone c4000000-0000-4000-8000-0000000000a2)"},
    {"WithAnIdThatDoesNotConvert", AtTheRecord::kRecord, Pb("c4000000-0000-4000-8000-0000000000f1").uuid(), nullptr,
     "abc", "its Id: invalid UUID (got 3 bytes))"},
    {"Folder", AtTheRecord::kFolder, "the user's", " is a folder: move it out to switch the zone"},
    {"MountedFolder", AtTheRecord::kMountedFolder, "from outside", " is a mount point: unmount it to switch the zone"},
    {"MountedFile", AtTheRecord::kMountedFile, "from outside", " is a mount point: unmount it to switch the zone"},
    // Damaged, and no record could replace it.
    {"ImmutableFile", AtTheRecord::kImmutableFile, "\xff\xff",
     " is immutable or append-only: clear its flag to switch the zone"},
};

void PrintTo(const AtTheRecord& a, std::ostream* os) { *os << a.name; }

class MapSwitchAtTheRecord : public MapSwitchRecovery, public ::testing::WithParamInterface<AtTheRecord> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

TEST_P(MapSwitchAtTheRecord, ADamagedRecordIsReplacedAndAFolderOrMountRefuses) {
  const AtTheRecord& c = GetParam();
  constexpr char kReadZone[] = "/manage_task_map.OperateZoneServer/ReadZoneDataById";
  const std::string record = std::string("zone/") + kZone, shown = std::string(kStore) + record;
  Prepare(false);
  TempDir outside;
  switch (c.kind) {
    case AtTheRecord::kFile:
    case AtTheRecord::kRecord: {
      // Installed whole, then its record damaged.
      Start();
      ASSERT_EQ(Switch(kZone).code, 0) << proxy_->Output();
      ExpectRobotCommanded(kZone);
      manage_task_map::ZoneData damaged;
      damaged.mutable_id()->set_uuid(c.id);
      if (!c.bytes.empty()) damaged.mutable_zonenativeid()->set_uuid(c.bytes);
      WriteFile(Stored(record), c.kind == AtTheRecord::kFile ? c.bytes : damaged.SerializeAsString());
      records_->server().ClearCalls();
      const Outcome r = Switch(kZone);
      ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
      ExpectRobotCommanded(kZone);
      EXPECT_TRUE(proxy_->WaitForOutput("zone record " + shown + " is damaged (" + c.why)) << proxy_->Output();
      EXPECT_EQ(records_->server().Calls(kReadZone).size(), 1u) << "not installed anew";
      manage_task_map::ZoneData replaced;
      ASSERT_TRUE(replaced.ParseFromString(ReadAll(Stored(record))));
      EXPECT_EQ(replaced.zonenativeid().uuid(), Pb(kInfo).uuid());
      EXPECT_EQ(replaced.id().uuid(), Pb(kZone).uuid());
      EXPECT_EQ(Held(), "new");
      return;
    }
    case AtTheRecord::kFolder:
      Seed(Stored(record), {{"mine.txt", c.bytes}});
      break;
    case AtTheRecord::kMountedFolder:
      Seed(outside.path(), {{"mine.txt", c.bytes}});
      fs::create_directories(Stored(record));
      binds_[std::string(kStore) + record] = outside.path();
      break;
    case AtTheRecord::kMountedFile:
      WriteFile(outside / "record", c.bytes);
      fs::create_directories(Stored("zone"));
      WriteFile(Stored(record), "under the mount");
      binds_[std::string(kStore) + record] = outside / "record";
      break;
    case AtTheRecord::kImmutableFile:
      fs::create_directories(Stored("zone"));
      WriteFile(Stored(record), c.bytes);
      if (!SetFlags(Stored(record), FS_IMMUTABLE_FL, true)) GTEST_SKIP() << "the test's file system keeps no such flag";
      break;
  }
  const std::string before = DescribeEntry(Stored(record));
  const Files outside_before = TreeSnapshot(outside.path());
  Start();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const Outcome r = Switch(kZone);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, shown + c.refused) << proxy_->Output();
  }
  EXPECT_TRUE(records_->server().Calls(kReadZone).empty());
  EXPECT_EQ(proxy_->Output().find("Download "), std::string::npos) << proxy_->Output();
  ExpectRobotIdle();
  EXPECT_EQ(Held(), "old");
  EXPECT_EQ(DescribeEntry(Stored(record)), before);
  EXPECT_EQ(TreeSnapshot(outside.path()), outside_before);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchAtTheRecord, ::testing::ValuesIn(kAtTheRecord),
                         [](const auto& info) { return std::string(info.param.name); });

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

#undef Z_DIR_SHOWN
#undef Z_ASIDE
#undef Z_ASIDE_SHOWN
#undef Z_STAGING_SHOWN
#undef WHAT_TO_DO

}  // namespace
}  // namespace tarn::testutil::map_switch_recovery
