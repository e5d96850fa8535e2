// What the map store takes as its own at its hidden names in a zone's directory (the intent, the
// mark, the staging and previous directories), how it reads intents of each format, and what an
// install that cannot end leaves: a record only beside the version it names.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs_fault_trace.h"
#include "common/test_util.h"
#include "mapstore/map_store_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::mapstore::own_names_test {
namespace {

using namespace store_test;
using Files = std::map<std::string, std::string>;

constexpr char kIntent[] = ".tarnwick-install.intent";
constexpr char kDone[] = ".tarnwick-install.done";
constexpr char kStaging[] = ".tarnwick-install.staging";
constexpr char kPrevious[] = ".tarnwick-install.previous";

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MapStoreOwnNamesTest : public MapStoreTest {
 protected:
  std::string ZonePath(const std::string& rel = "") { return Map(kZone) + (rel.empty() ? "" : "/" + rel); }
  std::string Record() { return Map(std::string("zone/") + kZone); }
  // The zone's map files, by name, at the top of its directory.
  Files MapFiles() {
    Files files;
    for (const char* name : {"map.pbstream", "usemap.pgm", "map.yaml", "map.pgm", "thumbnail.pgm", "editlayout.yaml"}) {
      if (fs::exists(ZonePath(name))) files[name] = ReadAll(ZonePath(name));
    }
    return files;
  }
  // A whole version installed with its record, as a switch leaves it.
  void InstallWhole() {
    MapStore::Staged staged;
    ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone(), staged).ok());
    ASSERT_TRUE(store_
                    ->FinishInstall(staged, nullptr,
                                    [&](bool*) {
                                      Put(Record(), "record");
                                      return Error();
                                    })
                    .ok());
  }
  // The previous version in the map directory `dir` (the zone's by default), and an install of a
  // new stream begun over it as far as the staged stream: the old one kept aside, the store's
  // directories signed. The staged stream's inode.
  ino_t HalfInstalled(std::string dir = "") {
    if (dir.empty()) dir = ZonePath();
    for (const auto& [name, bytes] : old_) Put(dir + "/" + name, bytes);
    for (const char* own : {kStaging, kPrevious}) {
      EXPECT_EQ(::mkdir((dir + "/" + own).c_str(), 01700), 0);
      Put(dir + "/" + own + "/.tarnwick-install.sign",
          "tarnwick install of " + fs::path(dir).filename().string() + " 0123abcd\n");
    }
    fs::create_hard_link(dir + "/map.pbstream", dir + "/" + kPrevious + "/map.pbstream");
    Put(dir + "/" + kStaging + "/map.pbstream", "new pbstream");
    return InodeOf(dir + "/" + kStaging + "/map.pbstream");
  }
  // The intent of that install, of the second format, saying whether it saved a record.
  static std::string IntentOf(ino_t staged, const char* record = "zone") {
    return Sprintf("tarnwick map install 2\nversion v2\ntoken 0123abcd\nrecord %s\nnew map.pbstream %d\nend\n", record,
                   staged);
  }
  const Files old_ = {{"map.pbstream", "old pbstream"}, {"usemap.pgm", "old usemap"}, {"map.yaml", "image: map.pgm\n"}};
};

// A user's entry at each of the store's hidden names, of every kind, before a start: the start
// returns (a fifo does not hold it), names it in a warning, and leaves it as it is; the zone's
// install is refused with the remedy, and the recorded, whole zone is still taken as whole.
TEST_F(MapStoreOwnNamesTest, AnEntryNotTheStoresAtAHiddenNameStaysAndRefusesOnlyAnInstall) {
  const std::map<std::string, std::function<void(const std::string&)>> kinds = {
      {"a file", [](const std::string& p) { WriteFile(p, "the user's notes\n"); }},
      // Starts of the store's records: it never leaves a mark cut short, nor an intent but beside
      // what its first format left.
      {"an empty file", [](const std::string& p) { WriteFile(p, ""); }},
      {"the start of an intent", [](const std::string& p) { WriteFile(p, "tarnwick map install 1\nversion v"); }},
      {"a link", [](const std::string& p) { fs::create_symlink("map.pbstream", p); }},
      {"an empty folder", [](const std::string& p) { fs::create_directory(p); }},
      {"a folder holding map-named files",
       [](const std::string& p) {
         Put(p + "/map.pbstream", "the user's stream");
         Put(p + "/map.yaml", "image: mine.pgm\n");
       }},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const char* name : {kIntent, kDone, kStaging, kPrevious}) {
    for (const auto& [kind, make] : kinds) {
      // At a folder's name, an empty folder is the store's (see below).
      const bool folder = std::string_view(name) == kStaging || std::string_view(name) == kPrevious;
      if (folder && kind == "an empty folder") continue;
      SCOPED_TRACE(std::string(kind) + " at " + name);
      fs::remove_all(Map(""));
      fs::create_directories(Map(""));
      InstallWhole();
      const Files installed = MapFiles();
      const std::string path = ZonePath(name);
      make(path);
      const std::string before = testutil::DescribeEntry(path);
      for (int start = 1; start <= 2; ++start) {
        testutil::LogCapture logs;
        store_->Recover();
        EXPECT_NE(
            logs.text().find(path + " is in the way of the install: left as it is, move it out to install the zone"),
            std::string::npos)
            << logs.text();
      }
      EXPECT_EQ(testutil::DescribeEntry(path), before);
      EXPECT_EQ(store_->CheckInstall(kZone).message(),
                path + " is in the way of the install: move it out to install the zone");
      EXPECT_TRUE(store_->HoldsMapFiles(kZone));
      EXPECT_EQ(MapFiles(), installed);
      EXPECT_EQ(ReadAll(Record()), "record");
      EXPECT_EQ(testutil::DescribeEntry(path), before);
    }
  }
}

// An intent at its name, as a start finds it: one of the store's, whole in this format or an
// earlier one, beside a version half put in place, is rolled back (the record it names removed).
// One cut short (empty, or a prefix) is the store's only where the first format, which wrote it
// in place, left it: beside an unsigned staging folder of staged files and no previous folder,
// nothing in place having changed; it is cleared. Beside a previous folder holding kept files, one
// of a known format's head whose lines cannot be read is the store's: the kept files go back, as
// the signed folders show. Anything else (cut short elsewhere, a prefix of a later format) is left,
// warned about and refused on, with whatever it stands beside; beside kept files, an intent this
// binary cannot read (empty, another format) is left too, and the answer says what the disk holds.
TEST_F(MapStoreOwnNamesTest, AnIntentIsReadInEveryFormatAndOnlyOneCutShortIsCleared) {
  enum Outcome { kRolledBack, kCleared, kLeft, kLeftUnread };
  // Beside the signed folders of an install half put in place, its record saved; or beside what an
  // install of the first format left before its intent was whole.
  // Or beside such a staging folder holding a link at a name that install staged, which it never
  // made there.
  enum Beside { kHalfInPlace, kFirstFormatStaging, kFirstFormatStagingWithALink };
  const std::string v1 = "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pbstream\nend\n";
  const struct {
    const char* name;
    std::function<std::string(ino_t staged)> text;  // given the new file's inode
    Beside beside;
    Outcome outcome;
  } cases[] = {
      {"an intent of the first format", [&](ino_t) { return v1; }, kHalfInPlace, kRolledBack},
      {"an intent of the second format", [](ino_t ino) { return IntentOf(ino); }, kHalfInPlace, kRolledBack},
      {"an intent of the third format",
       [](ino_t ino) {
         return Sprintf("tarnwick map install 3\nversion v2\ntoken 0123abcd\nnew map.pbstream %d 12 %s\nend\n", ino,
                        Md5("new pbstream"));
       },
       kHalfInPlace, kRolledBack},
      {"an intent of this format",
       [](ino_t ino) {
         return Sprintf("tarnwick map install 4\nversion v2\ntoken 0123abcd\nnew map.pbstream %d 12 %s\nend\n", ino,
                        Md5("new pbstream"));
       },
       kHalfInPlace, kRolledBack},
      {"an empty intent", [](ino_t) { return std::string(); }, kFirstFormatStaging, kCleared},
      {"an intent cut in its head", [](ino_t) { return std::string("tarnwick map inst"); }, kFirstFormatStaging,
       kCleared},
      {"an intent cut in a line", [&](ino_t) { return v1.substr(0, v1.find("new ") + 7); }, kFirstFormatStaging,
       kCleared},
      {"an empty intent beside signed folders", [](ino_t) { return std::string(); }, kHalfInPlace, kLeftUnread},
      {"an empty intent beside a link in staging", [](ino_t) { return std::string(); }, kFirstFormatStagingWithALink,
       kLeft},
      {"an intent of the first format cut short beside signed folders",
       [&](ino_t) { return v1.substr(0, v1.find("new ") + 7); }, kHalfInPlace, kRolledBack},
      {"an intent of the second format cut in its head", [](ino_t) { return std::string("tarnwick map install 2"); },
       kFirstFormatStaging, kLeft},
      {"an intent of the third format cut in its head", [](ino_t) { return std::string("tarnwick map install 3"); },
       kFirstFormatStaging, kLeft},
      {"an intent of this format cut in its head", [](ino_t) { return std::string("tarnwick map install 4"); },
       kFirstFormatStaging, kLeft},
      {"an intent of the second format cut after a line",
       [](ino_t) { return std::string("tarnwick map install 2\nversion v2\ntoken 0123abcd\n"); }, kFirstFormatStaging,
       kLeft},
      {"an intent of a later format",
       [](ino_t) { return std::string("tarnwick map install 5\nversion v2\nrecord zone\nend\n"); }, kHalfInPlace,
       kLeftUnread},
      {"an intent with a line it does not know",
       [](ino_t) { return std::string("tarnwick map install 1\nversion v2\nrecord zone\ncolour red\nend\n"); },
       kHalfInPlace, kRolledBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    ino_t staged = 0;
    if (c.beside == kHalfInPlace) {
      // The new stream put in place over the old one, which is kept aside; the install's record saved.
      staged = HalfInstalled();
      fs::rename(ZonePath(kStaging) + "/map.pbstream", ZonePath("map.pbstream"));
      Put(Record(), "new record");
    } else {
      for (const auto& [name, bytes] : old_) Put(ZonePath(name), bytes);
      ASSERT_EQ(::mkdir(ZonePath(kStaging).c_str(), 0755), 0);
      Put(ZonePath(kStaging) + "/map.pbstream", "new pbstream");
      if (c.beside == kFirstFormatStagingWithALink) fs::create_symlink("../map.yaml", ZonePath(kStaging) + "/map.yaml");
    }
    Put(ZonePath(kIntent), c.text(staged));
    const std::string intent = testutil::DescribeEntry(ZonePath(kIntent));
    const Files before = Tree(ZonePath());

    testutil::LogCapture logs;
    store_->Recover();
    switch (c.outcome) {
      case kRolledBack:
        EXPECT_EQ(MapFiles(), old_);
        EXPECT_FALSE(fs::exists(Record())) << "a record beside the previous version";
        EXPECT_EQ(Tree(ZonePath()), old_) << "the install's own entries left";
        EXPECT_TRUE(store_->CheckInstall(kZone).ok());
        break;
      case kCleared:
        EXPECT_EQ(Tree(ZonePath()), old_) << "the install's own entries left";
        EXPECT_TRUE(store_->CheckInstall(kZone).ok());
        break;
      case kLeft:
        EXPECT_EQ(testutil::DescribeEntry(ZonePath(kIntent)), intent);
        EXPECT_EQ(Tree(ZonePath()), before) << "what the intent stands beside changed";
        EXPECT_NE(logs.text().find(ZonePath(kIntent) + " is in the way of the install"), std::string::npos)
            << logs.text();
        EXPECT_EQ(store_->CheckInstall(kZone).message(),
                  ZonePath(kIntent) + " is in the way of the install: move it out to install the zone");
        break;
      case kLeftUnread: {
        EXPECT_EQ(testutil::DescribeEntry(ZonePath(kIntent)), intent);
        EXPECT_EQ(Tree(ZonePath()), before) << "what the intent stands beside changed";
        const std::string answer = store_->CheckInstall(kZone).message();
        EXPECT_NE(answer.find(ZonePath(kPrevious) + " keeps map.pbstream of the version the install replaced"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.find("in the way"), std::string::npos) << answer;
        EXPECT_EQ(Tree(ZonePath()), before);
        break;
      }
    }
  }
}

// A kill or a power cut between a folder's mkdir and its sign's flush leaves it holding nothing, or
// only that sign cut short (empty, or a prefix): the store's whatever its mode (vfat and exFAT give
// every folder the mount's), cleared by the next start, beside the intent of the install that made
// it too, which is rolled back. Such a folder holding another entry, or a text no sign of the zone
// (or of the intent's install) starts with, is someone's: kept, named, and refused on.
TEST_F(MapStoreOwnNamesTest, AFolderHoldingNothingButItsSignCutShortIsTheStoresWhateverItsMode) {
  const std::string head = std::string("tarnwick install of ") + kZone + " ";
  const struct {
    const char* name;
    const char* folder;               // the staging folder alone, or the previous one beside the intent
    std::optional<std::string> sign;  // none: no sign at all
    mode_t mode = 01700;
    bool other = false;  // a file of the user's beside the sign
    bool stores = true;
  } cases[] = {
      {"staging with an empty sign", kStaging, ""},
      {"staging with the sign cut in its words", kStaging, "tarnwick inst"},
      {"staging with the sign cut in its token", kStaging, head + "01"},
      {"staging with the sign cut before its line end", kStaging, head + "0123abcd"},
      {"previous with an empty sign", kPrevious, ""},
      {"previous with the sign cut in the zone's name", kPrevious, head.substr(0, 30)},
      {"previous with the sign cut in the intent's token", kPrevious, head + "0123"},
      {"staging of another mode with an empty sign", kStaging, "", 0755},
      {"staging of another mode holding nothing", kStaging, std::nullopt, 0755},
      {"previous of another mode with the sign cut in the intent's token", kPrevious, head + "0123", 0700},
      {"previous of another mode holding nothing", kPrevious, std::nullopt, 0777},
      {"staging with an empty sign and the user's file", kStaging, "", 01700, true, false},
      {"staging of another mode holding only the user's file", kStaging, std::nullopt, 0755, true, false},
      {"previous of another mode with an empty sign and the user's file", kPrevious, "", 0755, true, false},
      {"staging with the start of another zone's sign", kStaging, "tarnwick install of 1", 01700, false, false},
      {"staging with a sign cut short and more", kStaging, head + "0123 and more", 01700, false, false},
      {"previous with the start of another install's sign", kPrevious, head + "99", 01700, false, false},
      {"previous of another mode with the start of another install's sign", kPrevious, head + "99", 0755, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    for (const auto& [name, bytes] : old_) Put(ZonePath(name), bytes);
    const bool beside_intent = std::string(c.folder) == kPrevious;
    if (beside_intent) {
      // Killed once its intent was in place, making the folder for the previous files.
      ASSERT_EQ(::mkdir(ZonePath(kStaging).c_str(), 01700), 0);
      Put(ZonePath(kStaging) + "/.tarnwick-install.sign", head + "0123abcd\n");
      Put(ZonePath(kStaging) + "/map.pbstream", "new pbstream");
      Put(ZonePath(kIntent),
          Sprintf("tarnwick map install 2\nversion v2\ntoken 0123abcd\nrecord zone\nnew map.pbstream %d\nend\n",
                  InodeOf(ZonePath(kStaging) + "/map.pbstream")));
    }
    const std::string folder = ZonePath(c.folder);
    ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.sign) Put(folder + "/.tarnwick-install.sign", *c.sign);
    if (c.other) Put(folder + "/notes.txt", "the user's");
    const std::string before = testutil::DescribeEntry(folder);

    testutil::LogCapture logs;
    store_->Recover();
    if (c.stores) {
      EXPECT_EQ(Tree(ZonePath()), old_) << logs.text();
      EXPECT_TRUE(store_->CheckInstall(kZone).ok());
      continue;
    }
    EXPECT_EQ(testutil::DescribeEntry(folder), before);
    EXPECT_EQ(MapFiles(), old_);
    EXPECT_NE(logs.text().find(folder + " is in the way of the install: left as it is"), std::string::npos)
        << logs.text();
    EXPECT_EQ(store_->CheckInstall(kZone).message(),
              folder + " is in the way of the install: move it out to install the zone");
    EXPECT_EQ(testutil::DescribeEntry(folder), before);
  }
}

// Whether the new file took its name is told by its inode, not by its staged name being gone: a
// power cut after a rename out of a staging directory not flushed since can leave the staged name
// in place too. The previous file is put back all the same, never taken for one left in place.
TEST_F(MapStoreOwnNamesTest, ANewFileInPlaceIsToldByItsInode) {
  const ino_t staged = HalfInstalled();
  fs::remove(ZonePath("map.pbstream"));
  fs::create_hard_link(ZonePath(kStaging) + "/map.pbstream", ZonePath("map.pbstream"));
  Put(ZonePath(kIntent), IntentOf(staged));
  Put(Record(), "new record");
  store_->Recover();
  EXPECT_EQ(MapFiles(), old_);
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_EQ(Tree(ZonePath()), old_);
}

// A start puts back only what it can tell, and never leaves a name empty. The new file (its
// recorded inode; by its staged name missing, or linked back there, in an intent of the first
// format) gets the kept file renamed over it; a name holding the kept file, or its bytes where it
// is a copy, keeps it, and what was kept goes; anything else (a zone copied to another file
// system, which changes the inodes the intent recorded, or a user's file) leaves both and the
// intent, and the log names the file and says what to do: where staging still holds the new file,
// so that either of the two may be the previous one, both ways out. The record goes in every case;
// once the user did as told, the next start finishes.
TEST_F(MapStoreOwnNamesTest, APutBackActsOnlyOnWhatItCanTell) {
  const std::string at = ZonePath("map.pbstream"), kept = ZonePath(kPrevious) + "/map.pbstream",
                    staged_at = ZonePath(kStaging) + "/map.pbstream";
  const std::string v1 = "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pbstream\nend\n";
  auto in_place = [&] { fs::rename(staged_at, at); };
  auto kept_as_copy = [&] {
    fs::remove(kept);
    Put(kept, "old pbstream");
  };
  const struct {
    const char* name;
    std::function<std::string(ino_t staged)> arrange;  // the intent's text
    const char* left_at;                               // where both are left: what the name holds
    // Staging still holds the new file: the name was never renamed over, and either of the two
    // may be the previous file.
    bool either = false;
  } cases[] = {
      {"the new file in place",
       [&](ino_t ino) {
         in_place();
         return IntentOf(ino);
       },
       nullptr},
      {"the new file in place, the previous one kept as a copy",
       [&](ino_t ino) {
         in_place();
         kept_as_copy();
         return IntentOf(ino);
       },
       nullptr},
      {"the previous file in place, kept as a copy",
       [&](ino_t ino) {
         kept_as_copy();
         return IntentOf(ino);
       },
       nullptr},
      {"the previous file put back already",
       [&](ino_t ino) {
         fs::remove(staged_at);
         fs::remove(kept);
         return IntentOf(ino);
       },
       nullptr},
      {"the new file in place, in the first format",
       [&](ino_t) {
         in_place();
         return v1;
       },
       nullptr},
      {"the new file in place and linked back to staging, in the first format",
       [&](ino_t) {
         in_place();
         fs::create_hard_link(at, staged_at);
         return v1;
       },
       nullptr},
      {"the new file in place, its inode changed since the intent",
       [&](ino_t ino) {
         in_place();
         return IntentOf(ino + 1000);
       },
       "new pbstream"},
      {"the new file in place and the kept one a copy, both inodes changed",
       [&](ino_t ino) {
         in_place();
         kept_as_copy();
         return IntentOf(ino + 1000);
       },
       "new pbstream"},
      {"a user's file at the name",
       [&](ino_t ino) {
         fs::remove(at);
         Put(at, "the user's stream");
         return IntentOf(ino);
       },
       "the user's stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    const ino_t staged = HalfInstalled();
    Put(ZonePath(kIntent), c.arrange(staged));
    Put(Record(), "new record");
    testutil::LogCapture logs;
    store_->Recover();
    EXPECT_FALSE(fs::exists(Record())) << "a record beside what is not its version";
    if (!c.left_at) {
      EXPECT_EQ(Tree(ZonePath()), old_);
      EXPECT_TRUE(store_->CheckInstall(kZone).ok());
      continue;
    }
    const std::string told =
        c.either
            ? at + " is neither the file the install put there nor the previous one kept as " + kept +
                  ", and which of the two is the zone's previous file cannot be told: both are left as they are; "
                  "move the other one out to keep it, or remove it: " +
                  at +
                  " out of the zone's folder (the map names are the store's: the next install replaces what "
                  "stands there), and the next start or switch puts " +
                  kept + " back; or " + kept + " out of the previous folder, and the next start or switch leaves " +
                  at + " as the previous file"
            : at + " is neither the file the install put there nor the previous one kept as " + kept +
                  ": both are left as they are; move " + at +
                  " out of the zone's folder to keep it, or remove it (the map names are the store's: the next "
                  "install replaces what stands there), and the next start or switch puts the previous one back";
    EXPECT_EQ(ReadAll(at), c.left_at);
    EXPECT_EQ(ReadAll(kept), "old pbstream");
    EXPECT_TRUE(fs::exists(ZonePath(kIntent)));
    EXPECT_NE(logs.text().find(told), std::string::npos) << logs.text();
    EXPECT_NE(store_->CheckInstall(kZone).message().find(told), std::string::npos);
    EXPECT_FALSE(store_->HoldsMapFiles(kZone)) << "taken for whole beside its intent";
    fs::remove(at);  // as told
    store_->Recover();
    EXPECT_EQ(Tree(ZonePath()), old_);
    EXPECT_TRUE(store_->CheckInstall(kZone).ok());
  }
}

// Where links are refused a previous file is kept as a copy, written under a temporary name in the
// previous folder and renamed to its own; an earlier binary wrote it at its own name. Killed while
// copying, either leaves the previous file in place and its copy cut short: the temporary, or, in a
// signed previous folder, a kept file holding fewer bytes than the file in place, all of them its
// first. A start removes that copy (naming it) and puts the rest back; a kept file that is not so,
// or one in a folder that bears no sign, leaves both, with the intent.
TEST_F(MapStoreOwnNamesTest, AKeptCopyCutShortGoesAndThePreviousFileStays) {
  const std::string at = ZonePath("map.pbstream"), kept = ZonePath(kPrevious) + "/map.pbstream",
                    copy = ZonePath(kPrevious) + "/.tarnwick-install.copy";
  const struct {
    const char* name;
    std::optional<std::string> kept;  // none: nothing at the kept name
    std::optional<std::string> copy;  // at the temporary name
    std::string held = "old pbstream";
    bool first_format = false;  // an intent of the first format, in folders without a sign
    bool left = false;          // both left, with the intent
  } cases[] = {
      {"a copy cut short before its first byte", "", std::nullopt},
      {"a copy cut short in its bytes", "old pb", std::nullopt},
      {"a temporary cut short", std::nullopt, "old pb"},
      {"a temporary whole, not yet renamed", std::nullopt, "old pbstream"},
      {"an empty previous file kept whole", "", std::nullopt, ""},
      {"a kept file longer than the file in place", "old pbstream and more", std::nullopt, "old pbstream", false, true},
      {"a kept file of other bytes", "old xx", std::nullopt, "old pbstream", false, true},
      {"a copy cut short where no folder bears a sign", "old pb", std::nullopt, "old pbstream", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    const ino_t staged = HalfInstalled();
    fs::remove(at);
    Put(at, c.held);
    fs::remove(kept);
    if (c.kept) Put(kept, *c.kept);
    if (c.copy) Put(copy, *c.copy);
    if (c.first_format) {
      fs::remove(ZonePath(kStaging) + "/.tarnwick-install.sign");
      fs::remove(ZonePath(kPrevious) + "/.tarnwick-install.sign");
    }
    const std::string v1 = "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pbstream\nend\n";
    Put(ZonePath(kIntent), c.first_format ? v1 : IntentOf(staged));
    Put(Record(), "new record");
    testutil::LogCapture logs;
    store_->Recover();
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_EQ(ReadAll(at), c.held);
    const bool cut_short = c.kept && !c.left && c.kept->size() < c.held.size();
    EXPECT_EQ(logs.text().find(kept + " is a copy of " + at + " cut short: removed") != std::string::npos, cut_short)
        << logs.text();
    if (c.left) {
      EXPECT_EQ(ReadAll(kept), *c.kept);
      EXPECT_TRUE(fs::exists(ZonePath(kIntent)));
      EXPECT_NE(logs.text().find(at + " is neither the file the install put there"), std::string::npos) << logs.text();
      continue;
    }
    Files want = old_;
    want["map.pbstream"] = c.held;
    EXPECT_EQ(Tree(ZonePath()), want) << logs.text();
    EXPECT_TRUE(store_->CheckInstall(kZone).ok());
  }
}

// An intent of the first format, which recorded no inodes, beside its new stream in place; a start
// that undoes it, ended before each call it makes in the zone or its record's, on a file system
// with second links and on one without: the next start leaves the previous version whole, without
// a record. The staged name that tells the new file stays until the intent is gone. With second
// links no name is left empty; without them the new file moves to staging first, and only a kill
// right before the previous one follows it in leaves the name empty, for the next start to fill.
TEST_F(MapStoreOwnNamesTest, AnUndoOfTheFirstFormatEndedAtAnyStepIsFinishedByTheNextStart) {
  auto arrange = [&] {
    fs::remove_all(Map(""));
    HalfInstalled();
    fs::rename(ZonePath(kStaging) + "/map.pbstream", ZonePath("map.pbstream"));
    Put(ZonePath(kIntent), "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pbstream\nend\n");
    Put(Record(), "new record");
  };
  auto start = [&] {
    store_->Recover();
    return true;
  };
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "with second links" : "without second links");
    std::map<std::string, std::string> env;
    if (!links) {
      env = {{"TARNWICK_FAULT2_OP", "link"},
             {"TARNWICK_FAULT2_PATH", ZonePath(kStaging) + "/*"},
             {"TARNWICK_FAULT2_AT", "1+"},
             {"TARNWICK_FAULT2", "EPERM"}};
    }
    arrange();
    const std::string trace = Map("../trace");
    fs::remove(trace);
    auto traced = env;
    traced["TARNWICK_FS_TRACE"] = trace;
    ASSERT_EQ(InChild(traced, start), 0);
    std::vector<testutil::FsCall> calls;
    for (const auto& c : testutil::ReadTrace(trace)) {
      if (c.a.starts_with(ZonePath()) || c.a.starts_with(Map("zone"))) calls.push_back(c);
    }
    ASSERT_GT(calls.size(), 3u) << "no undo traced";
    for (size_t i = 0; i < calls.size(); ++i) {
      if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
      SCOPED_TRACE("ended before " + calls[i].op + " " + calls[i].a + " " + calls[i].b);
      arrange();
      auto ended = testutil::EndBefore(calls, i);
      ended.insert(env.begin(), env.end());
      ASSERT_EQ(InChild(ended, start), 86) << "never reached the call";
      const std::string held = fs::exists(ZonePath("map.pbstream")) ? ReadAll(ZonePath("map.pbstream")) : "nothing";
      const bool between = !links && calls[i].op == "rename" && calls[i].b == ZonePath("map.pbstream");
      EXPECT_TRUE(held == "old pbstream" || held == "new pbstream" || (between && held == "nothing"))
          << "map.pbstream holds " << held;
      store_->Recover();
      EXPECT_EQ(Tree(ZonePath()), old_);
      EXPECT_FALSE(fs::exists(Record()));
    }
  }
}

// With no intent beside the signed folders of an install half put in place, a start goes by the
// disk: the record goes first; a kept file goes back over the name the install replaced, and where
// staging still holds the name's new file, the name was never replaced and only the kept file
// goes; a kept name another program took, as the taken file says, stays with its file, named in
// the answer, until it is moved out. Nothing is cleared while a kept file is left.
TEST_F(MapStoreOwnNamesTest, WithoutAnIntentTheKeptFilesGoBackAsTheDiskShows) {
  const std::string kept_yaml = ZonePath(kPrevious) + "/map.yaml";
  const struct {
    const char* name;
    bool renamed;  // the new stream went over its name
    bool taken;    // another program wrote at the kept name of map.yaml first
  } cases[] = {
      {"the new stream in place", true, false},
      {"the new stream still staged", false, false},
      {"a kept name another program took", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    HalfInstalled();
    if (c.renamed) fs::rename(ZonePath(kStaging) + "/map.pbstream", ZonePath("map.pbstream"));
    if (c.taken) {
      Put(kept_yaml, "another program's");
      Put(ZonePath(kPrevious) + "/.tarnwick-install.taken", "map.yaml\n");
    }
    Put(Record(), "new record");
    store_->Recover();
    EXPECT_EQ(MapFiles(), old_);
    EXPECT_FALSE(fs::exists(Record())) << "a record beside the previous version";
    if (!c.taken) {
      EXPECT_EQ(Tree(ZonePath()), old_) << "the install's own entries left";
      EXPECT_TRUE(store_->CheckInstall(kZone).ok());
      continue;
    }
    EXPECT_EQ(ReadAll(kept_yaml), "another program's");
    const std::string answer = store_->CheckInstall(kZone).message();
    EXPECT_NE(answer.find(kept_yaml + " was written by another program"), std::string::npos) << answer;
    EXPECT_EQ(ReadAll(kept_yaml), "another program's");
    fs::rename(kept_yaml, Map("moved"));
    store_->Recover();
    EXPECT_EQ(Tree(ZonePath()), old_) << "the install's own entries left";
    EXPECT_TRUE(store_->CheckInstall(kZone).ok());
    EXPECT_EQ(ReadAll(Map("moved")), "another program's");
  }
}

// A roll-back in a zone's own directory removes the zone's record first, whatever the intent says
// the install saved; a folder at the record's name is no record: it stays, named in a warning, and
// the previous files go back. In a source folder below the store that a verification record
// names, not a zone's directory, "zone/<name>" beside it is not the store's: it stays.
TEST_F(MapStoreOwnNamesTest, ARollBackRemovesTheZoneRecordOnlyBesideAZonesDirectory) {
  const struct {
    const char* name;
    std::string dir, record;
    bool folder;        // at the record's name, else a file
    const char* saved;  // what the intent says of the record
    bool removed;
  } cases[] = {
      {"a zone whose intent says it saved no record", ZonePath(), Record(), false, "none", true},
      {"a folder at the zone record's name", ZonePath(), Record(), true, "zone", false},
      {"a source folder", Map("area/b"), Map("area/zone/b"), false, "zone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    const ino_t staged = HalfInstalled(c.dir);
    fs::rename(c.dir + "/" + kStaging + "/map.pbstream", c.dir + "/map.pbstream");
    Put(c.dir + "/" + kIntent, IntentOf(staged, c.saved));
    Put(c.folder ? c.record + "/held" : c.record, "not removed");
    SeedVerification(kInfo, Map("area/b"), sums_);
    testutil::LogCapture logs;
    store_->Recover();
    EXPECT_EQ(Tree(c.dir), old_);
    EXPECT_EQ(fs::exists(c.record), !c.removed);
    if (c.folder) {
      EXPECT_EQ(Tree(c.record), (Files{{"held", "not removed"}}));
    } else if (!c.removed) {
      EXPECT_EQ(ReadAll(c.record), "not removed");
    }
    EXPECT_EQ(logs.text().find(c.record + " is a folder, not a zone record: left as it is") != std::string::npos,
              c.folder)
        << logs.text();
  }
}

// The record step runs with the new files in place, and something appears at a hidden name
// meanwhile. A file at the mark's name fails the mark: the zone record goes first, then the
// previous files; where the record cannot be removed (a disk error), no previous file goes back
// under it, the new files stay with the intent, and the answer says so; a later start, once it
// can, puts them back. A folder at the record's name is no record: it stays, named in a warning,
// and the previous files go back. A user's file inside staging leaves the install done, and only
// that file with its folder.
TEST_F(MapStoreOwnNamesTest, WhatAppearsDuringTheRecordStepLeavesTheRecordOnlyBesideItsVersion) {
  enum Outcome { kUndone, kRecordHeld, kRecordFolder, kInstalled };
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    Outcome outcome;
    std::vector<std::string> answer;  // parts of it
  } cases[] = {
      {"a file at the mark's name",
       [&] { WriteFile(ZonePath(kDone), "the user's"); },
       kUndone,
       {"the zone record was removed; put back map.pbstream, usemap.pgm, map.yaml"}},
      {"a file at the mark's name, and a record that cannot be removed",
       [&] {
         WriteFile(ZonePath(kDone), "the user's");
         // Until the test clears them: a disk error at each removal of the record.
         ::setenv("TARNWICK_FAULT3_OP", "unlink", 1);
         ::setenv("TARNWICK_FAULT3_PATH", Record().c_str(), 1);
         ::setenv("TARNWICK_FAULT3_AT", "1+", 1);
         ::setenv("TARNWICK_FAULT3", "EIO", 1);
       },
       kRecordHeld,
       {"the zone record could not be removed (", "no previous file was put back, the new files stay in",
        "with the intent, and the next start or switch tries again"}},
      {"a file at the mark's name, and a folder at the record's",
       [&] {
         WriteFile(ZonePath(kDone), "the user's");
         fs::remove(Record());
         Put(Record() + "/held", "");
       },
       kRecordFolder,
       {"no zone record stood; put back map.pbstream, usemap.pgm, map.yaml"}},
      {"a user's file inside staging", [&] { WriteFile(ZonePath(kStaging) + "/mine.txt", "mine"); }, kInstalled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(""));
    for (const auto& [name, bytes] : old_) Put(ZonePath(name), bytes);
    Error err;
    Files installed;
    testutil::LogCapture logs;
    {
      MapStore::Staged staged;
      ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone(), staged).ok());
      err = store_->FinishInstall(staged, nullptr, [&](bool*) {
        installed = MapFiles();
        Put(Record(), "record");
        c.meanwhile();
        return Error();
      });
    }
    for (const char* name : {"TARNWICK_FAULT3_OP", "TARNWICK_FAULT3_PATH", "TARNWICK_FAULT3_AT", "TARNWICK_FAULT3"}) {
      ::unsetenv(name);
    }
    for (const std::string& part : c.answer) EXPECT_NE(err.message().find(part), std::string::npos) << err.message();
    switch (c.outcome) {
      case kUndone:
        EXPECT_EQ(MapFiles(), old_);
        EXPECT_FALSE(fs::exists(Record()));
        EXPECT_EQ(ReadAll(ZonePath(kDone)), "the user's");
        break;
      case kRecordHeld:
        EXPECT_EQ(MapFiles(), installed) << "previous files put back under the record";
        EXPECT_EQ(ReadAll(Record()), "record");
        EXPECT_TRUE(fs::exists(ZonePath(kIntent)));
        EXPECT_FALSE(store_->HoldsMapFiles(kZone)) << "taken for whole beside its intent";
        store_->Recover();
        EXPECT_EQ(MapFiles(), old_);
        EXPECT_FALSE(fs::exists(Record()));
        EXPECT_FALSE(fs::exists(ZonePath(kIntent)));
        EXPECT_EQ(ReadAll(ZonePath(kDone)), "the user's");
        break;
      case kRecordFolder:
        EXPECT_EQ(MapFiles(), old_);
        EXPECT_EQ(Tree(Record()), (Files{{"held", ""}}));
        EXPECT_NE(logs.text().find(Record() + " is a folder, not a zone record: left as it is"), std::string::npos)
            << logs.text();
        EXPECT_FALSE(fs::exists(ZonePath(kIntent)));
        EXPECT_EQ(ReadAll(ZonePath(kDone)), "the user's");
        break;
      case kInstalled:
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(MapFiles(), installed);
        EXPECT_FALSE(fs::exists(ZonePath(kDone)));
        EXPECT_EQ(Tree(ZonePath(kStaging)), (Files{{"mine.txt", "mine"}}));
        EXPECT_TRUE(store_->HoldsMapFiles(kZone));
        EXPECT_EQ(store_->CheckInstall(kZone).message(),
                  ZonePath(kStaging) + " is in the way of the install: move it out to install the zone");
        break;
    }
  }
}

// "map.yaml.tmp" is a name the store writes only inside its staging directory: in the zone it is
// a user's (an editor saving "map.yaml" through it), kept through an install and a start.
TEST_F(MapStoreOwnNamesTest, AUsersMapYamlTmpIsKept) {
  Put(ZonePath("map.yaml.tmp"), "image: mine.pgm\n");
  ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()).ok());
  store_->Recover();
  EXPECT_EQ(ReadAll(ZonePath("map.yaml.tmp")), "image: mine.pgm\n");
  EXPECT_EQ(ReadAll(ZonePath("map.yaml")), "image: map.pgm\nresolution: 0.05\n");
}

}  // namespace
}  // namespace tarn::mapstore::own_names_test
