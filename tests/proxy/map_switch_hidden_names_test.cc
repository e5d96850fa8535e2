// The shipped binary and entries at the map store's hidden names in a zone's directory (its
// intent, its mark, its staging and previous directories) that are not the store's: put there
// before a start, or appearing while an install runs. The store takes only what it can tell is
// its own; what else stands there is named at every start and refuses the zone's install, while
// a recorded, whole zone still switches. Also intents the store wrote, in an earlier format or
// cut short, and a user's "map.yaml.tmp".

#include <sys/stat.h>

#include <functional>
#include <ostream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_hidden_names {
namespace {

using Files = std::map<std::string, std::string>;

#define HN_Z "*/map/c4000000-0000-4000-8000-000000000001"

struct Kind {
  const char* name;
  std::function<void(const std::string& path)> make;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"File", [](const std::string& p) { WriteFile(p, "the user's notes\n"); }},
    {"Link", [](const std::string& p) { fs::create_symlink("map.pbstream", p); }},
    {"FolderOfMapFiles",
     [](const std::string& p) {
       Seed(p, {{"map.pbstream", "the user's stream"}, {"map.yaml", "image: mine.pgm\n"}});
     }},
    {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
};

constexpr const char* kHiddenNames[] = {".tarnwick-install.intent", ".tarnwick-install.done",
                                        ".tarnwick-install.staging", ".tarnwick-install.previous"};

class MapSwitchHiddenNames : public MapSwitchVersions {
 protected:
  std::string Shown(const std::string& name) { return std::string(kStore) + kZone + "/" + name; }
  std::string InTheWay(const std::string& name) {
    return Shown(name) + " is in the way of the install: move it out to install the zone";
  }
  std::string Warning(const std::string& name) {
    return Shown(name) + " is in the way of the install: left as it is, move it out to install the zone";
  }
};

class MapSwitchForeignEntry : public MapSwitchHiddenNames,
                              public ::testing::WithParamInterface<std::tuple<const char*, Kind>> {};

// Put there before a start: every start serves and names it, the zone recorded whole switches,
// and an install of the zone is refused with the remedy; the entry stays as it was throughout.
TEST_P(MapSwitchForeignEntry, StaysAndRefusesOnlyAnInstall) {
  const auto& [name, kind] = GetParam();
  Prepare(false);
  Start();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  ASSERT_EQ(Held(), "new");
  const std::string path = Stored(kZone) + "/" + name;
  kind.make(path);
  const std::string before = DescribeEntry(path);
  new_ = TreeSnapshot(Stored(kZone));  // with the user's entry

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(Sprintf("start %d", start));
    Start();  // serves: the tunnel is up within its usual time
    EXPECT_TRUE(proxy_->WaitForOutput(Warning(name))) << proxy_->Output();
    r = Switch(kZone);
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectRobotCommanded(kZone);
    EXPECT_EQ(Held(), "new");
    EXPECT_EQ(DescribeEntry(path), before);
  }
  // Without its record the zone would be installed: refused before any fetch.
  fs::remove(Stored(std::string("zone/") + kZone));
  UseObjectStore("http://127.0.0.1:1");
  r = Switch(kZone);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, InTheWay(name)) << proxy_->Output();
  EXPECT_EQ(proxy_->Output().find("Download "), std::string::npos);
  EXPECT_EQ(DescribeEntry(path), before);
  EXPECT_EQ(Held(), "new");
}

std::string ForeignEntryName(const ::testing::TestParamInfo<std::tuple<const char*, Kind>>& info) {
  std::string name = std::string(std::get<0>(info.param)).substr(18);
  name[0] = static_cast<char>(std::toupper(name[0]));
  return name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchForeignEntry,
                         ::testing::Combine(::testing::ValuesIn(kHiddenNames), ::testing::ValuesIn(kKinds)),
                         ForeignEntryName);

// At the names of the store's folders, an empty folder is the store's: removing it loses nothing.
const Kind kEmptyFolder = {"EmptyFolder", [](const std::string& p) { fs::create_directory(p); }};

INSTANTIATE_TEST_SUITE_P(EmptyFolderAtARecordsName, MapSwitchForeignEntry,
                         ::testing::Combine(::testing::Values(kHiddenNames[0], kHiddenNames[1]),
                                            ::testing::Values(kEmptyFolder)),
                         ForeignEntryName);

// What the store writes at the intent's and the mark's names starts so: the store never leaves a
// mark cut short, nor an intent but where an install of its first format stopped.
const Kind kStartsOfRecords[] = {
    {"EmptyFile", [](const std::string& p) { WriteFile(p, ""); }},
    {"StartOfAnIntent", [](const std::string& p) { WriteFile(p, "tarnwick map install 1\nversion v"); }},
};

INSTANTIATE_TEST_SUITE_P(StartOfARecord, MapSwitchForeignEntry,
                         ::testing::Combine(::testing::Values(kHiddenNames[0], kHiddenNames[1]),
                                            ::testing::ValuesIn(kStartsOfRecords)),
                         ForeignEntryName);

// A user's file appearing at a hidden name while the zone installs, just before the store would
// take that name: the install is refused with the remedy, the previous version stays whole
// without a record, the file stays, and the next start names it.
struct Appearing {
  const char* name;
  const char* hidden;
  const char* op;  // the store's call that the file appears before
};

const Appearing kAppearing[] = {
    {"Staging", ".tarnwick-install.staging", "mkdir"},
    {"Intent", ".tarnwick-install.intent", "rename"},
    {"Previous", ".tarnwick-install.previous", "mkdir"},
    {"Mark", ".tarnwick-install.done", "rename"},
};

void PrintTo(const Appearing& a, std::ostream* os) { *os << a.name; }

class MapSwitchAppearing : public MapSwitchHiddenNames, public ::testing::WithParamInterface<Appearing> {};

TEST_P(MapSwitchAppearing, RefusesTheInstallAndStays) {
  const Appearing& a = GetParam();
  Prepare(false);
  const std::string path = Stored(kZone) + "/" + a.hidden;
  Start({{"LD_PRELOAD", kFsFaultPreload},
         {"TARNWICK_FAULT_OP", a.op},
         {"TARNWICK_FAULT_PATH", std::string(HN_Z "/") + a.hidden},
         {"TARNWICK_FAULT", "add"},
         {"TARNWICK_FAULT_ONTO", std::string(kStore) + kZone + "/" + a.hidden},
         {"TARNWICK_FAULT_BYTES", "the user's"}});
  Outcome r = Switch(kZone);
  ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
  EXPECT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.message.find(InTheWay(a.hidden)), std::string::npos) << r.message;
  EXPECT_EQ(ReadAll(path), "the user's");
  old_[a.hidden] = "the user's";
  EXPECT_EQ(Held(), "old");
  EXPECT_FALSE(Recorded());

  Start();
  EXPECT_TRUE(proxy_->WaitForOutput(Warning(a.hidden))) << proxy_->Output();
  EXPECT_EQ(Switch(kZone).message, InTheWay(a.hidden));
  EXPECT_EQ(ReadAll(path), "the user's");
  EXPECT_EQ(Held(), "old");
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchAppearing, ::testing::ValuesIn(kAppearing),
                         [](const auto& info) { return std::string(info.param.name); });

// An intent the store wrote, found by a start beside the new stream put in place over the old one
// kept aside, with the install's zone record: in the format of an earlier binary it is read and
// rolled back (the record removed, the old stream back); cut short (empty, or a prefix: nothing
// in place changed yet) it is cleared with the staged files. Either way the next switch installs.
// Cut short beside a folder holding a file of the user's, or in the current format, which is linked
// into place whole, it is not the store's: it stays with the folder, and refuses the install.
struct FoundIntent {
  const char* name;
  std::string text;
  bool in_place;        // the new stream was put in place, and the record saved
  Files users = {};     // the user's files in the folder at the staging name
  bool cleared = true;  // else kept
};

const FoundIntent kFoundIntents[] = {
    {"EarlierFormat", "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pbstream\nend\n", true},
    {"Empty", "", false},
    {"CutInItsHead", "tarnwick map ins", false},
    {"CutInALine", "tarnwick map install 1\nversion v2\nrecord zone\nnew map.pb", false},
    {"EmptyBesideAUsersFolder", "", false, {{"map.yaml", "image: mine.pgm\n"}, {"notes.txt", "the user's"}}, false},
    {"CutShortInTheCurrentFormat", "tarnwick map install 2\nversion v2\n", false, {}, false},
};

void PrintTo(const FoundIntent& f, std::ostream* os) { *os << f.name; }

class MapSwitchFoundIntent : public MapSwitchHiddenNames, public ::testing::WithParamInterface<FoundIntent> {};

TEST_P(MapSwitchFoundIntent, IsReadOrCleared) {
  const FoundIntent& f = GetParam();
  Prepare(false);
  const std::string zone = Stored(kZone), staging = zone + "/.tarnwick-install.staging",
                    previous = zone + "/.tarnwick-install.previous";
  // As an earlier binary left them: directories without a sign; previous made once the intent was whole.
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  WriteFile(staging + "/map.pbstream", "a new stream");
  if (f.in_place) {
    ASSERT_EQ(::mkdir(previous.c_str(), 0755), 0);
    fs::create_hard_link(zone + "/map.pbstream", previous + "/map.pbstream");
    fs::rename(staging + "/map.pbstream", zone + "/map.pbstream");
    Seed(Stored("zone"), {{kZone, "the install's record"}});
  }
  Seed(staging, f.users);
  WriteFile(zone + "/.tarnwick-install.intent", f.text);
  if (!f.cleared) {
    const std::string intent = DescribeEntry(zone + "/.tarnwick-install.intent"), folder = DescribeEntry(staging);
    Start();
    EXPECT_TRUE(proxy_->WaitForOutput(Warning(".tarnwick-install.intent"))) << proxy_->Output();
    EXPECT_EQ(Switch(kZone).message, InTheWay(".tarnwick-install.intent")) << proxy_->Output();
    EXPECT_EQ(DescribeEntry(zone + "/.tarnwick-install.intent"), intent);
    EXPECT_EQ(DescribeEntry(staging), folder);
    EXPECT_FALSE(Recorded());
    return;
  }
  Start();
  EXPECT_EQ(Held(), "old") << proxy_->Output();
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchFoundIntent, ::testing::ValuesIn(kFoundIntents),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's "map.yaml.tmp" in the zone (an editor saving "map.yaml" through it) is not the store's:
// kept through an install and a start.
TEST_F(MapSwitchHiddenNames, AUsersMapYamlTmpIsKept) {
  old_["map.yaml.tmp"] = "image: mine.pgm\n";
  Prepare(false);
  Start();
  ASSERT_EQ(Switch(kZone).code, 0) << proxy_->Output();
  EXPECT_EQ(Held(), "new");
  Start();
  EXPECT_EQ(Held(), "new");
  EXPECT_EQ(ReadAll(Stored(kZone) + "/map.yaml.tmp"), "image: mine.pgm\n");
}

#undef HN_Z

}  // namespace
}  // namespace tarn::testutil::map_switch_hidden_names
