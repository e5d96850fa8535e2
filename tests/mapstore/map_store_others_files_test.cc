// What the store did not make is left as it is: a recorded source that is not whole, files at the
// names of its markers and temporaries, and a user's file at a record's name beside a folder that
// is no zone's.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/set_up.h"
#include "common/test_util.h"
#include "mapstore/map_store_fixture.h"

namespace tarn::mapstore {
namespace {

using namespace store_test;

constexpr char kFetchedYaml[] = "image: map.pgm\nresolution: 0.05\n";

// Whether the suite runs under the fault preload, which ctest sets.
bool HasFaultPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::string_view(preload).find("fs_fault_preload") != std::string_view::npos;
}

// A recorded source whose two summed files verify, but whose map.yaml, the one without a sum, is
// empty, a link, a fifo or a folder, is not whole: it is left exactly as it is, named in a
// warning, and the zone's own directory is kept where it verifies, else the files are downloaded
// into it.
TEST_F(MapStoreTest, ASourceThatIsNotWholeIsLeftAsItIs) {
  const struct {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> make;
  } kinds[] = {
      {"an empty file", [](const std::string& at, const std::string&) { WriteFile(at, ""); }},
      {"a link", [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }},
      {"a fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder",
       [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         WriteFile(at + "/notes.txt", "a user's notes");
       }},
  };
  MapKeys absent = keys_;
  absent.pbstream = "absent/map.pbstream";
  for (const auto& k : kinds) {
    for (bool own : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + " at the source's map.yaml, " +
                   (own ? "the zone's own directory verifies" : "no directory of the zone's"));
      fs::remove_all(Map(""));
      fs::create_directories(Map("shared"));
      WriteFile(Map("shared/usemap.pgm"), usemap_);
      WriteFile(Map("shared/map.pbstream"), pbstream_);
      WriteFile(dir_ / "outside.yaml", "image: elsewhere.pgm\n");
      k.make(Map("shared/map.yaml"), dir_ / "outside.yaml");
      if (own) {
        fs::create_directories(Zone());
        WriteFile(Zone() + "/usemap.pgm", usemap_);
        WriteFile(Zone() + "/map.pbstream", pbstream_);
        WriteFile(Zone() + "/map.yaml", "image: map.pgm\nown: 1\n");
      }
      const auto before = Tree(Map("shared"));
      testutil::LogCapture logs;
      // With a directory of its own that verifies, nothing is downloaded: a download would fail.
      Error err = store_->InstallZoneFiles(kZone, kInfo, own ? absent : keys_, sums_, Map("shared"));
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Tree(Map("shared")), before);
      EXPECT_EQ(ReadAll(dir_ / "outside.yaml"), "image: elsewhere.pgm\n");
      EXPECT_NE(logs.text().find(fs::weakly_canonical(Map("shared")).string() + " are not whole"), std::string::npos)
          << logs.text();
      EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
      EXPECT_TRUE(ReadAll(Zone() + "/map.pbstream") == pbstream_) << "not the map's map.pbstream";
      EXPECT_EQ(ReadAll(Zone() + "/map.yaml"), own ? "image: map.pgm\nown: 1\n" : kFetchedYaml);
      EXPECT_EQ(fs::exists(Zone() + "/thumbnail.pgm"), !own) << "downloaded only where the zone had no files";
    }
  }
}

// A source that turns into something else while it is copied (here its map.yaml, copied last,
// becomes a fifo mounted over it) fails the copy on a source file: the staging goes, and the zone's
// files are downloaded into its own directory, as for a source that was not whole to begin with.
TEST_F(MapStoreTest, ACopyThatFailsOnTheSourceDownloadsInstead) {
  ASSERT_TRUE(HasFaultPreload()) << "needs the fault preload: run it through ctest";
  fs::create_directories(Map("shared"));
  WriteFile(Map("shared/usemap.pgm"), usemap_);
  WriteFile(Map("shared/map.pbstream"), pbstream_);
  WriteFile(Map("shared/map.yaml"), "image: map.pgm\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto before = Tree(Map("shared"));
  // Once the copy writes usemap.pgm, the second of its three files.
  const std::map<std::string, std::string> env = {{"TARNWICK_FAULT_OP", "open"},
                                                  {"TARNWICK_FAULT_PATH", "*/.tarnwick-install.staging/usemap.pgm"},
                                                  {"TARNWICK_FAULT", "bind"},
                                                  {"TARNWICK_FAULT_FROM", dir_ / "fifo"},
                                                  {"TARNWICK_FAULT_ONTO", Map("shared/map.yaml")}};
  const int status = InChild(env, [&] {
    // The mount goes with the child's own mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    return store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Map("shared")).ok();
  });
  TARNWICK_NEEDS(status != 3, "needs a mount namespace of its own");
  EXPECT_EQ(status, 0) << "the install failed";
  EXPECT_EQ(Tree(Map("shared")), before);
  EXPECT_EQ(ReadAll(Zone() + "/usemap.pgm"), usemap_);
  EXPECT_TRUE(ReadAll(Zone() + "/map.pbstream") == pbstream_) << "not the map's map.pbstream";
  EXPECT_EQ(ReadAll(Zone() + "/map.yaml"), kFetchedYaml);
  EXPECT_EQ(ReadAll(Zone() + "/thumbnail.pgm"), "thumb");
  for (const auto& e : fs::directory_iterator(Zone())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
}

// Whatever stands at the name of a download's marker is someone's: a user's file, or a second
// link of a file outside the store. The download goes on without its marker and installs, and
// neither the download nor the next start empties or removes it.
TEST_F(MapStoreTest, WhatStandsAtTheMarkersNameStays) {
  const struct {
    const char* name;
    bool hard_link;  // to a file outside the store, else a file of its own
  } kinds[] = {{"a user's file", false}, {"a hard link to a file outside the store", true}};
  const std::string marker = Map(std::string("downloading/") + kInfo);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    fs::remove_all(Map(""));
    fs::create_directories(Map("downloading"));
    WriteFile(dir_ / "outside", "the user's bytes");
    if (k.hard_link) {
      fs::create_hard_link(dir_ / "outside", marker);
    } else {
      WriteFile(marker, "the user's bytes");
    }
    testutil::LogCapture logs;
    Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(ReadAll(Zone() + "/map.pbstream") == pbstream_) << "not the map's map.pbstream";
    EXPECT_NE(logs.text().find("create file err: " + marker + " stands already and is not the store's"),
              std::string::npos)
        << logs.text();
    store_->Recover();
    EXPECT_EQ(ReadAll(marker), "the user's bytes");
    EXPECT_EQ(ReadAll(dir_ / "outside"), "the user's bytes");
    EXPECT_EQ(fs::hard_link_count(marker), k.hard_link ? 2u : 1u);
  }
}

// A start removes only what the store made: in map/downloading/, the empty markers named by a zone
// info id; in the record folders it saves into, the exact temporaries of its saves, whose records
// are named by an id (in any spelling the id was received in). Anything else stays, a user's file
// in map/downloading/ with a warning, and a user's file named like a save's temporary of a record
// no id names; so do the hidden files of the folders another program writes, whatever their names.
TEST_F(MapStoreTest, StartUpRemovesOnlyTheMarkersAndTemporariesItMade) {
  constexpr char kOtherInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca428",
                 kLinkedInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca429",
                 kFolderInfo[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca42a";
  const std::string swept[] = {
      Map(std::string("downloading/") + kInfo),
      Map(std::string("zone/.") + kZone + ".tmp4242-0"),
      Map(std::string("zone_info/.") + kInfo + ".tmp17-3"),
      Map("zone/.{0F3C2A1E-1111-4222-8333-444455556666}.tmp42-2"),
      Map("edit/.ab000002-0000-4000-8000-000000000002.tmp42-1"),
  };
  const std::map<std::string, std::string> kept = {
      {Map("downloading/notes.txt"), ""},
      {Map(std::string("downloading/") + kOtherInfo), "a user's bytes"},
      {Map("compartment/.notes.tmpl"), "a template"},
      {Map("compartment/.c1.tmp42-1"), "another program's save"},
      {Map("track/.tmp-readme"), "a readme"},
      {Map("track/.t1.tmp42-1"), "another program's save"},
      {Map("zone/.zone.tmp-backup"), "a backup"},
      {Map("poi/.p1.tmp042-1"), "not a save's name"},
      {Map("poi/.notes.tmp12-3"), "a user's notes"},
      {Map("edit/.e1.tmp42-1"), "a user's edit"},
  };
  for (const std::string& path : swept) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "");
  }
  for (const auto& [path, bytes] : kept) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
  }
  // An empty file of a marker's name that has another link, and a folder of such a name.
  WriteFile(dir_ / "outside", "");
  fs::create_hard_link(dir_ / "outside", Map(std::string("downloading/") + kLinkedInfo));
  fs::create_directories(Map(std::string("downloading/") + kFolderInfo));
  testutil::LogCapture logs;
  store_->Recover();
  for (const std::string& path : swept) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& [path, bytes] : kept) EXPECT_EQ(ReadAll(path), bytes) << path;
  EXPECT_EQ(fs::hard_link_count(dir_ / "outside"), 2u);
  EXPECT_TRUE(fs::is_directory(Map(std::string("downloading/") + kFolderInfo)));
  for (const std::string& name : {std::string("notes.txt"), std::string(kOtherInfo), std::string(kLinkedInfo)}) {
    const std::string path = fs::weakly_canonical(Map("downloading")).string() + "/" + name;
    EXPECT_NE(logs.text().find(path + " is no download marker of the store's: left as it is"), std::string::npos)
        << name << "\n"
        << logs.text();
  }
}

// A save's temporary is the store's only where its record's name is one the store saves under: in
// zone/, the zone id as a switch received it, in any spelling an id parses from; in the other
// folders, the id's own text (lower case, with dashes), so other spellings there are a user's.
TEST_F(MapStoreTest, StartUpSweepsATemporaryOnlyUnderANameTheStoreSavesUnder) {
  const struct {
    std::string path;
    bool swept;
  } cases[] = {
      {std::string("zone_info/.") + kInfo + ".tmp1-1", true},
      {"zone_info/.1B4E28BA-2FA1-11D2-883F-0016D3CCA427.tmp1-1", false},
      {"zone_info/.1b4e28ba2fa111d2883f0016d3cca427.tmp1-1", false},
      {std::string("zone_info/.{") + kInfo + "}.tmp1-1", false},
      {std::string("zone_info/.urn:uuid:") + kInfo + ".tmp1-1", false},
      {std::string("zone_verification/.") + kInfo + ".tmp1-1", true},
      {"zone_verification/.1B4E28BA-2FA1-11D2-883F-0016D3CCA427.tmp1-1", false},
      {"poi/.ab000002-0000-4000-8000-000000000002.tmp1-1", true},
      {"seg/.AB000002-0000-4000-8000-000000000002.tmp1-1", false},
      {"edit/.ab000002000040008000000000000002.tmp1-1", false},
      {std::string("zone/.") + kZone + ".tmp1-1", true},
      {"zone/.0F3C2A1E-1111-4222-8333-444455556666.tmp1-1", true},
      {"zone/.0f3c2a1e111142228333444455556666.tmp1-1", true},
      {std::string("zone/.urn:uuid:") + kZone + ".tmp1-1", true},
      {"zone/.0f3c2a1e-1111-4222-8333-44445555666.tmp1-1", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(Map(c.path)).parent_path());
    WriteFile(Map(c.path), "a save's bytes");
  }
  store_->Recover();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(Map(c.path))), !c.swept) << c.path;
}

// An install into a source folder (named by a verification record, never by a zone id) that is
// undone, by the next start after a kill or by the install itself after a disk error, removes no
// file at "zone/<the folder's name>": only a zone's own folder has its record there.
TEST_F(MapStoreTest, AnUndoneInstallIntoASourceFolderLeavesAFileAtItsNameInTheRecords) {
  ASSERT_TRUE(HasFaultPreload()) << "needs the fault preload: run it through ctest";
  const struct {
    const char* name;
    const char* fault;
    int status;  // the child's
  } faults[] = {{"a kill, then a start", "exit", 86}, {"a disk error", "EIO", 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    fs::remove_all(Map(""));
    fs::create_directories(Map("zone"));
    SeedVerification(kInfo, Map("shared-W"), sums_);
    // At the rename that puts the downloaded map.pbstream in place in the source folder, a user
    // has just written a file at "zone/shared-W".
    const std::map<std::string, std::string> env = {{"TARNWICK_FAULT_OP", "rename"},
                                                    {"TARNWICK_FAULT_PATH", "*/shared-W/map.pbstream"},
                                                    {"TARNWICK_FAULT", "add"},
                                                    {"TARNWICK_FAULT_ONTO", Map("zone/shared-W")},
                                                    {"TARNWICK_FAULT_BYTES", "a user's file"},
                                                    {"TARNWICK_FAULT2_OP", "rename"},
                                                    {"TARNWICK_FAULT2_PATH", "*/shared-W/map.pbstream"},
                                                    {"TARNWICK_FAULT2", f.fault}};
    ASSERT_EQ(InChild(env, [&] { return store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Map("shared-W")).ok(); }),
              f.status);
    store_->Recover();
    EXPECT_EQ(ReadAll(Map("zone/shared-W")), "a user's file");
    EXPECT_FALSE(fs::exists(Map("shared-W/map.pbstream")));
    if (fs::exists(Map("shared-W"))) {
      for (const auto& e : fs::directory_iterator(Map("shared-W"))) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace tarn::mapstore
