// The shipped binary installing a zone's map over an older version of it, killed or failed by a
// disk error at each step of the install that changes or flushes a file, and killed at the steps
// of the start that finishes or undoes what a kill left: the steps are the calls the fault
// preload sees (fs_fault_preload.c), in the order one install makes them. Whatever happens, the
// zone's directory stays where it is, holds one whole version of the map with a zone record only
// beside the new one, and keeps the user's files as they were.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/fs_fault_trace.h"
#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_steps {
namespace {

using Files = std::map<std::string, std::string>;

// The names the store owns at the top of a zone's directory.
constexpr const char* kMapFiles[] = {"thumbnail.pgm", "map.pbstream",    "usemap.pgm",
                                     "map.pgm",       "editlayout.yaml", "map.yaml"};
// "map.yaml.tmp" is written only inside staging: in the zone it is a user's.
constexpr const char* kTemporaries[] = {"usemapbak.pgm", "mapbak.pbstream", "map.pgmbak", "editlayout.yamlbak"};
constexpr char kHidden[] = ".tarnwick-install.";

bool IsMapFile(const std::string& name) {
  return std::find(std::begin(kMapFiles), std::end(kMapFiles), name) != std::end(kMapFiles);
}

bool IsStoreName(const std::string& name) {
  return IsMapFile(name) ||
         std::find(std::begin(kTemporaries), std::end(kTemporaries), name) != std::end(kTemporaries) ||
         name.starts_with(kHidden);
}

// A temporary file of an ended save, written once the start has removed those it found: the
// install takes it away with the previous version, and an install undone puts it back.
constexpr char kStale[] = "mapbak.pbstream";
// A file of the user's, written into the zone's directory as the install begins.
constexpr char kLate[] = "late.txt";
constexpr char kLateBytes[] = "written during the install";

#define Z "*/map/c4000000-0000-4000-8000-000000000001"
#define STAGING Z "/.tarnwick-install.staging"
#define PREVIOUS Z "/.tarnwick-install.previous"
#define INTENT Z "/.tarnwick-install.intent"
#define DONE Z "/.tarnwick-install.done"
#define RECORD "*/map/zone/c4000000-0000-4000-8000-000000000001"
#define RECORD_TEMP "*/map/zone/.c4000000-0000-4000-8000-000000000001.tmp*"

// One fault of the preload: the `at`-th call of `op` on a path `path` matches ("N+": that one and
// every later one), counted over the calls no fault before it failed; `kind` "exit" is a kill.
struct Fault {
  const char* op;
  const char* path;
  const char* at;
  const char* kind;
};

// The indices of `part` (from 0) of `n` steps split into `parts` rows, [first, second): a row of a
// few steps fits its time limit.
std::pair<size_t, size_t> PartOf(size_t n, int part, int parts) { return {n * part / parts, n * (part + 1) / parts}; }

// A row's name for an install and a part of its steps.
std::string PartName(bool copy, int part, int parts) {
  return std::string(copy ? "Copy" : "Download") + Sprintf("_Part%dOf%d", part + 1, parts);
}

// A zone whose older version, with a thumbnail, the user's files, a link of theirs and a hidden
// folder of theirs, is to be replaced by a download, or by a copy from the store's "shared"
// directory, which brings no thumbnail; a block is painted into the new image.
class MapSwitchSteps : public MapSwitchVersions {
 protected:
  void SetUp() override {
    old_["thumbnail.pgm"] = "old thumb";
    MapSwitchVersions::SetUp();
  }

  void Arrange(bool copy) {
    Prepare(copy, Block());
    ExpectBlockPainted();
    fs::create_symlink("sub/inner.txt", Stored(kZone) + "/latest");
    user_ = UserEntries();
    user_[kLate] = kLateBytes;
    inode_ = Inode();
    shared_ = TreeSnapshot(Stored("shared"));
  }

  // The preload, with the late file written as the install makes the zone's directory (it is
  // there already: the call fails, as every install's does), then `faults`.
  std::map<std::string, std::string> Preload(const std::vector<Fault>& faults) const {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                              {"TARNWICK_FAULT_OP", "mkdir"},
                                              {"TARNWICK_FAULT_PATH", Z},
                                              {"TARNWICK_FAULT", "add"},
                                              {"TARNWICK_FAULT_ONTO", std::string(kStore) + kZone + "/" + kLate},
                                              {"TARNWICK_FAULT_BYTES", kLateBytes}};
    for (size_t i = 0; i < faults.size(); ++i) {
      const std::string prefix = "TARNWICK_FAULT" + std::to_string(i + 2);
      env[prefix + "_OP"] = faults[i].op;
      env[prefix + "_PATH"] = faults[i].path;
      env[prefix + "_AT"] = faults[i].at;
      env[prefix] = faults[i].kind;
    }
    return no_links_ ? WithoutLinks(env) : env;
  }

  // `env` with every link refused (`refusal_`: EPERM, as vfat and exFAT answer), and every rename
  // that replaces nothing (EINVAL), as on a file system with neither.
  std::map<std::string, std::string> WithoutLinks(std::map<std::string, std::string> env) const {
    env.insert({{"LD_PRELOAD", kFsFaultPreload},
                {"TARNWICK_FAULT3_OP", "link"},
                {"TARNWICK_FAULT3_PATH", "*"},
                {"TARNWICK_FAULT3_AT", "1+"},
                {"TARNWICK_FAULT3", refusal_},
                {"TARNWICK_RENAME_NO_NOREPLACE", "1"}});
    // Nor modes: every chmod is refused, as vfat through FUSE refuses it.
    if (no_modes_) env.insert({"TARNWICK_CHMOD_REFUSED", "ENOSYS"});
    return env;
  }

  // A start after a kill, on the same file system.
  void Restart() { Start(no_links_ ? WithoutLinks({}) : std::map<std::string, std::string>{}); }

  // Starts the proxy with `faults`, and leaves the stale temporary in the zone once it has started.
  void StartWith(const std::vector<Fault>& faults) {
    Start(Preload(faults));
    WriteFile(Stored(kZone) + "/" + kStale, "stale");
  }

  // The fault reported, for `kind`, and the late file written.
  void ExpectFaultMade(const char* kind) {
    ASSERT_TRUE(proxy_->WaitForOutput(std::string(": ") + kind + "\n")) << "never reached the step" << proxy_->Output();
    ASSERT_TRUE(proxy_->WaitForOutput(": add\n")) << proxy_->Output();
    ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  }

  // "old" or "new" where the zone's map files are all of one version, else what they are.
  std::string Version() const {
    auto map_files = [](const Files& files) {
      Files out;
      for (const auto& [name, content] : files) {
        if (IsMapFile(name)) out[name] = content;
      }
      return out;
    };
    const Files held = MapFilesHeld();
    if (held == map_files(old_)) return "old";
    if (held == map_files(new_)) return "new";
    std::string out = "neither version:";
    for (const auto& [name, content] : held) {
      out += " " + name +
             (old_.count(name) && old_.at(name) == content   ? "(old)"
              : new_.count(name) && new_.at(name) == content ? "(new)"
                                                             : "(other)");
    }
    return out;
  }
  Files MapFilesHeld() const {
    Files out;
    for (const char* name : kMapFiles) {
      const std::string path = Stored(kZone) + "/" + name;
      if (fs::is_regular_file(fs::symlink_status(path))) out[name] = ReadAll(path);
    }
    return out;
  }

  // Each map name holds a whole file of one version or the other, and is missing only where a
  // version has no file there: a put-back never leaves a name empty.
  void ExpectNoNameEmpty() const {
    const Files held = MapFilesHeld();
    for (const char* name : kMapFiles) {
      const auto was = old_.find(name), now = new_.find(name), at = held.find(name);
      if (at == held.end()) {
        EXPECT_TRUE(was == old_.end() || now == new_.end()) << name << " left empty";
      } else {
        EXPECT_TRUE((was != old_.end() && at->second == was->second) ||
                    (now != new_.end() && at->second == now->second))
            << name << " holds neither version";
      }
    }
  }

  // Every entry below the zone's directory that is not one of the store's names, links not
  // followed: a file's bytes, a link's target, "/" for a folder.
  Files UserEntries() const {
    Files out;
    const fs::path dir = Stored(kZone);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path rel = it->path().lexically_relative(dir);
      if (IsStoreName(rel.begin()->string())) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      out[rel.string()] = it->is_symlink()        ? "-> " + fs::read_symlink(it->path()).string()
                          : it->is_regular_file() ? ReadAll(it->path())
                                                  : "/";
    }
    return out;
  }

  ino_t Inode() const {
    struct stat st;
    return ::lstat(Stored(kZone).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // What every end of an install keeps: one whole version, recorded or not, the user's entries
  // as they were and the late one, in the same directory.
  void ExpectWhole(const std::string& version, bool recorded) {
    EXPECT_EQ(Version(), version);
    EXPECT_EQ(Recorded(), recorded);
    EXPECT_EQ(UserEntries(), user_);
    EXPECT_EQ(Inode(), inode_) << "the zone's directory was replaced";
    if (copy_) {
      EXPECT_EQ(TreeSnapshot(Stored("shared")), shared_) << "the directory copied from changed";
    }
  }

  // Nothing of an install is left: no hidden name of the store, no temporary file but the stale
  // one where it is to be back, no download marker.
  void ExpectNoLeftovers(bool stale_back) {
    ExpectNothingLeftBeside();
    for (const char* name : kTemporaries) {
      const bool kept = stale_back && std::string_view(name) == kStale;
      EXPECT_EQ(fs::exists(fs::symlink_status(Stored(kZone) + "/" + name)), kept) << name;
    }
    if (stale_back) {
      EXPECT_EQ(ReadAll(Stored(kZone) + "/" + kStale), "stale");
    }
    EXPECT_TRUE(!fs::exists(Stored("downloading")) || fs::is_empty(Stored("downloading")));
  }

  // A switch installs the new version whole, or keeps it where it is recorded.
  void ExpectSwitchInstalls() {
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectWhole("new", true);
    ExpectNoLeftovers(false);
  }

  // The intent at the zone's name given the head of the third format, as binaries before kept
  // copies were whole wrote it (with the same lines).
  void AsTheThirdFormat() {
    const std::string intent = Stored(kZone) + "/" + kHidden + "intent";
    std::string text = ReadAll(intent);
    ASSERT_TRUE(text.starts_with("tarnwick map install 4\n")) << text;
    text[std::string_view("tarnwick map install ").size()] = '3';
    WriteFile(intent, text);
  }

  // Ends the proxy and empties the store, for the next row of a table.
  void Reset() {
    if (proxy_) proxy_->Kill();
    for (const auto& e : fs::directory_iterator(res_ / "map")) fs::remove_all(e.path());
  }

  Files user_, shared_;
  ino_t inode_ = 0;
  bool no_links_ = false;          // the file system has neither second links nor renames that replace nothing
  bool no_modes_ = false;          // nor modes (with no_links_)
  const char* refusal_ = "EPERM";  // what a link is refused with there
};

// Where a step lies: its kill and its failure leave the old version (before the intent record is
// marked done), its kill the new one and its failure the old (the flush of that mark), or both
// the new one (the clean-up after it).
enum Phase { kBeforeCommit, kCommitFlush, kCleanUp };

struct Step {
  const char* name;
  const char* op;
  const char* path;
  // Which call of `op` on `path` in each install; none: not a step of it. A download is tried
  // three times: it fails only where every try does.
  const char* download_at;
  const char* copy_at;
  Phase phase = kBeforeCommit;
};

// In the order of the install: the steps in its staging directory, then those in place, from its
// intent record on.
const Step kStagingSteps[] = {
    {"make staging", "mkdir", STAGING, "1", "1"},
    {"sign staging", "open", STAGING "/.tarnwick-install.sign", "1", "1"},
    // Between the sign's create and its flush: a folder holding only a sign cut short.
    {"write the staging sign", "write", STAGING "/.tarnwick-install.sign", "1", "1"},
    {"fetch", "open", STAGING "/map.yaml", "1+", nullptr},
    {"fetch write", "write", STAGING "/mapbak.pbstream", "1+", nullptr},
    {"flush a fetched file", "fsync", STAGING "/mapbak.pbstream", "1+", nullptr},
    {"name a fetched file", "rename", STAGING "/mapbak.pbstream", "1", nullptr},
    {"write the patched map.yaml", "open", STAGING "/map.yaml.tmp", "1", nullptr},
    {"rename the patched map.yaml", "rename", STAGING "/map.yaml.tmp", "1", nullptr},
    {"copy", "open", STAGING "/map.pbstream", nullptr, "1"},
    {"copy write", "write", STAGING "/usemap.pgm", nullptr, "1"},
    {"flush a copied file", "fsync", STAGING "/usemap.pgm", nullptr, "1"},
    {"paint", "open", STAGING "/map.pgm", "2", "1"},
    {"layout file", "open", STAGING "/editlayout.yaml", "1", "1"},
    {"flush a staged file", "fsync", STAGING "/map.pbstream", "1", "2"},
    {"flush the last staged file", "fsync", STAGING "/map.yaml", "2", "2"},
    {"flush staging", "fsync", STAGING, "2", "1"},
};
const Step kInPlaceSteps[] = {
    {"write the intent", "open", STAGING "/.tarnwick-install.intent", "1", "1"},
    {"flush the intent", "fsync", STAGING "/.tarnwick-install.intent", "1", "1"},
    {"flush staging after the intent", "fsync", STAGING, "3", "2"},
    {"rename the intent into place", "rename", INTENT, "1", "1"},
    {"flush the zone after the intent", "fsync", Z, "1", "1"},
    {"make previous", "mkdir", PREVIOUS, "1", "1"},
    {"sign previous", "open", PREVIOUS "/.tarnwick-install.sign", "1", "1"},
    {"write the previous sign", "write", PREVIOUS "/.tarnwick-install.sign", "1", "1"},
    {"keep the first previous file", "link", Z "/thumbnail.pgm", "1", nullptr},
    {"keep the first previous file", "link", Z "/map.pbstream", nullptr, "1"},
    {"keep the last previous file", "link", Z "/map.yaml", "1", "1"},
    {"flush previous", "fsync", PREVIOUS, "1", "1"},
    {"flush the zone after the links", "fsync", Z, "2", "2"},
    {"drop a stale temporary", "rename", Z "/mapbak.pbstream", "1", "1"},
    {"drop the thumbnail", "rename", Z "/thumbnail.pgm", nullptr, "1"},
    {"first rename into place", "rename", Z "/thumbnail.pgm", "1", nullptr},
    {"first rename into place", "rename", Z "/map.pbstream", nullptr, "1"},
    {"second rename into place", "rename", Z "/map.pbstream", "1", nullptr},
    {"middle rename into place", "rename", Z "/usemap.pgm", "1", "1"},
    {"rename map.yaml into place last", "rename", Z "/map.yaml", "1", "1"},
    {"flush the zone after the renames", "fsync", Z, "3", "3"},
    {"flush staging after the renames", "fsync", STAGING, "4", "3"},
    {"write the zone record", "open", RECORD_TEMP, "1", "1"},
    {"flush the zone record", "fsync", RECORD_TEMP, "1", "1"},
    {"rename the zone record", "rename", RECORD_TEMP, "1", "1"},
    {"flush the zone records", "fsync", "*/map/zone", "1", "1"},
    {"mark the intent done", "rename", DONE, "1", "1"},
    {"flush the mark", "fsync", Z, "4", "4", kCommitFlush},
    {"remove a previous file", "unlink", PREVIOUS "/*", "1", "1", kCleanUp},
    {"remove previous", "rmdir", PREVIOUS, "1", "1", kCleanUp},
    {"remove staging", "rmdir", STAGING, "1", "1", kCleanUp},
    {"remove the done record", "unlink", DONE, "1", "1", kCleanUp},
    {"flush the zone after the clean-up", "fsync", Z, "5", "5", kCleanUp},
};

struct StepCase {
  bool copy;
  bool in_place;      // kInPlaceSteps, else kStagingSteps
  const char* fault;  // "exit", "EIO" or "ENOSPC"
  bool no_links = false;
  // The entries of the table this row runs, [from, to): a row of a few steps fits its time limit.
  size_t from = 0, to = 0;
};

std::span<const Step> StepsOf(const StepCase& c) {
  return c.in_place ? std::span<const Step>(kInPlaceSteps) : std::span<const Step>(kStagingSteps);
}

// Which call of its path `step` is in the case's install; none where the case does not make it.
const char* StepAt(const StepCase& c, const Step& step) {
  const char* at = c.copy ? step.copy_at : step.download_at;
  // A flush or a removal meets a full disk as it meets any other failure of it.
  const std::string_view op = step.op;
  if (at && std::string_view(c.fault) == "ENOSPC" && (op == "fsync" || op == "unlink" || op == "rmdir")) return nullptr;
  return at;
}

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << (c.copy ? "copy, " : "download, ") << (c.in_place ? "in place, " : "staging, ") << c.fault
      << (c.no_links ? ", no links" : "") << ", from " << StepsOf(c)[c.from].name;
}

// The words of `text` run together, each capitalized: a row's name.
std::string CamelCase(std::string_view text) {
  std::string name;
  bool word = true;
  for (const char ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      word = true;
      continue;
    }
    name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    word = false;
  }
  return name;
}

std::vector<StepCase> EachStep() {
  constexpr size_t kStepsPerRow = 5;
  std::vector<StepCase> cases;
  for (bool copy : {false, true}) {
    for (bool in_place : {false, true}) {
      for (const char* fault : {"exit", "EIO", "ENOSPC"}) cases.push_back({copy, in_place, fault});
    }
    // Where the file system has no second links, a kill in place: each refused link is a step too.
    cases.push_back({copy, true, "exit", true});
  }
  std::vector<StepCase> out;
  for (const StepCase& c : cases) {
    const std::span<const Step> steps = StepsOf(c);
    for (size_t from = 0; from < steps.size(); from += kStepsPerRow) {
      StepCase row = c;
      row.to = std::min(from + kStepsPerRow, steps.size());
      // Each row begins at a step the case makes.
      for (row.from = from; row.from < row.to && !StepAt(c, steps[row.from]); ++row.from) {
      }
      if (row.from < row.to) out.push_back(row);
    }
  }
  return out;
}

// Each step of a table a test of its own would cost a fixture each: a few steps of one table share
// one, each with a start of its own.
class MapSwitchInstallStep : public MapSwitchSteps, public ::testing::WithParamInterface<StepCase> {
 protected:
  void Run(const Step& step, const char* at) {
    const StepCase& c = GetParam();
    const Phase phase = step.phase;
    no_links_ = c.no_links;
    Arrange(c.copy);
    StartWith({{step.op, step.path, at, c.fault}});
    Outcome r = Switch(kZone);
    ASSERT_NO_FATAL_FAILURE(ExpectFaultMade(c.fault));

    if (std::string_view(c.fault) == "exit") {
      ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
      ASSERT_NO_FATAL_FAILURE(Restart());
      const bool committed = phase != kBeforeCommit;
      ExpectWhole(committed ? "new" : "old", committed);
      ExpectNoLeftovers(false);
      ExpectSwitchInstalls();
      return;
    }
    if (phase == kCleanUp) {
      EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
      ExpectWhole("new", true);
      ASSERT_NO_FATAL_FAILURE(Start());
      ExpectWhole("new", true);
      ExpectNoLeftovers(false);
      return;
    }
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    const char* text = std::string_view(c.fault) == "EIO" ? "input/output error" : "no space left on device";
    EXPECT_NE(r.message.find(text), std::string::npos) << r.message;
    ExpectWhole("old", false);
    ExpectNoLeftovers(true);
  }
};

// Killed at the step (before its call is made, so that the step before is complete): the next
// start leaves the old version without a record, or the new one with its record once the intent
// was marked done, and nothing of the install; a switch then installs the new version. Failed at
// the step: the answer is the error and the old version stays whole, without a record, with
// nothing of the install left; a failure of the clean-up after the mark answers success, and the
// next start finishes it.
TEST_P(MapSwitchInstallStep, LeavesOneWholeVersion) {
  const StepCase& c = GetParam();
  const std::span<const Step> steps = StepsOf(c);
  for (size_t i = c.from; i < c.to; ++i) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    const Step& step = steps[i];
    const char* at = StepAt(c, step);
    if (!at) continue;
    SCOPED_TRACE(Sprintf("%s: %s at %s #%s of %s", step.name, c.fault, step.op, at, step.path));
    Reset();
    Run(step, at);
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, MapSwitchInstallStep, ::testing::ValuesIn(EachStep()), [](const auto& info) {
  const StepCase& c = info.param;
  return std::string(c.copy ? "Copy_" : "Download_") + (c.in_place ? "InPlace_" : "Staging_") +
         (std::string_view(c.fault) == "exit" ? "Killed" : c.fault) + (c.no_links ? "_NoLinks" : "") + "_From" +
         CamelCase(StepsOf(c)[c.from].name);
});

// Where the file system has neither second links nor renames that replace nothing, a download over
// an older version, a copy over one, and a first install each answer success with the new version
// whole and recorded, and leave nothing of the install; so does a download where a writable FUSE
// file system refuses links as if it were read-only.
enum class Install { kDownload, kCopy, kFirst };

struct WithoutLinksCase {
  Install kind;
  const char* refusal = "EPERM";
};

void PrintTo(const WithoutLinksCase& c, std::ostream* os) {
  *os << (c.kind == Install::kDownload ? "download"
          : c.kind == Install::kCopy   ? "copy"
                                       : "first install")
      << ", " << c.refusal;
}

class MapSwitchWithoutLinks : public MapSwitchSteps, public ::testing::WithParamInterface<WithoutLinksCase> {};

TEST_P(MapSwitchWithoutLinks, InstallsTheNewVersionWhole) {
  const Install kind = GetParam().kind;
  no_links_ = true;
  refusal_ = GetParam().refusal;
  if (kind == Install::kFirst) old_.clear();
  Arrange(kind == Install::kCopy);
  if (kind == Install::kFirst) {
    fs::remove_all(Stored(kZone));
    user_.clear();  // the late file finds no directory to go to
    Start(Preload({}));
  } else {
    StartWith({});
  }
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_NE(proxy_->Output().find("fault at link"), std::string::npos) << "no link was tried";
  if (kind == Install::kFirst) inode_ = Inode();
  ExpectWhole("new", true);
  ExpectNoLeftovers(false);
  ExpectRobotCommanded(kZone);
}

INSTANTIATE_TEST_SUITE_P(EachInstall, MapSwitchWithoutLinks,
                         ::testing::Values(WithoutLinksCase{Install::kDownload}, WithoutLinksCase{Install::kCopy},
                                           WithoutLinksCase{Install::kFirst},
                                           WithoutLinksCase{Install::kDownload, "EROFS"}),
                         [](const auto& info) {
                           const WithoutLinksCase& c = info.param;
                           return std::string(c.kind == Install::kDownload ? "Download"
                                              : c.kind == Install::kCopy   ? "Copy"
                                                                           : "FirstInstall") +
                                  (std::string_view(c.refusal) == "EPERM" ? "" : std::string("_") + c.refusal);
                         });

// Where the file system keeps no modes either, as vfat through FUSE, which answers every chmod with
// ENOSYS and shows every entry the mount's mode: a download over an older version, a copy over one
// and a first install each answer success with the new version whole and recorded, say once that
// modes are not kept, and a start then leaves nothing of the install.
void PrintTo(Install kind, std::ostream* os) {
  *os << (kind == Install::kDownload ? "download" : kind == Install::kCopy ? "copy" : "first install");
}

class MapSwitchWithoutModes : public MapSwitchSteps, public ::testing::WithParamInterface<Install> {};

TEST_P(MapSwitchWithoutModes, InstallsTheNewVersionWhole) {
  const Install kind = GetParam();
  no_links_ = no_modes_ = true;
  if (kind == Install::kFirst) old_.clear();
  Arrange(kind == Install::kCopy);
  // The folders of the mount all show one mode.
  fs::permissions(Stored(""), fs::perms(0755));
  if (kind == Install::kFirst) {
    fs::remove_all(Stored(kZone));
    user_.clear();  // the late file finds no directory to go to
    Start(Preload({}));
  } else {
    StartWith({});
  }
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  const std::string said = proxy_->Output();
  size_t told = 0;
  for (size_t at = said.find("the file system keeps no modes"); at != std::string::npos;
       at = said.find("the file system keeps no modes", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << said;
  if (kind == Install::kFirst) inode_ = Inode();
  ExpectWhole("new", true);
  ExpectNoLeftovers(false);
  ExpectRobotCommanded(kZone);

  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectWhole("new", true);
  ExpectNoLeftovers(false);
}

INSTANTIATE_TEST_SUITE_P(EachInstall, MapSwitchWithoutModes,
                         ::testing::Values(Install::kDownload, Install::kCopy, Install::kFirst), [](const auto& info) {
                           return std::string(info.param == Install::kDownload ? "Download"
                                              : info.param == Install::kCopy   ? "Copy"
                                                                               : "FirstInstall");
                         });

// There too, killed before map.yaml, the last name, goes in place, once every previous file was
// kept as a copy without a mode: a start puts the older version back whole and leaves nothing of
// the install, and a switch then installs the new one.
class MapSwitchWithoutModesKilled : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(MapSwitchWithoutModesKilled, AStartPutsTheOldVersionBack) {
  no_links_ = no_modes_ = true;
  Arrange(GetParam());
  fs::permissions(Stored(""), fs::perms(0755));
  StartWith({{"rename", Z "/map.yaml", "1", "exit"}});
  Outcome r = Switch(kZone);
  ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
  ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
  ASSERT_NE(proxy_->Output().find("the file system keeps no modes"), std::string::npos) << proxy_->Output();
  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectWhole("old", false);
  ExpectNoLeftovers(false);
  ExpectSwitchInstalls();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchWithoutModesKilled, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

// Where links are refused, each previous file is copied aside before any new file goes in place.
// Killed at the first write of each such copy; or found by a start as an earlier binary, which
// copied straight to the kept name, left it after such a kill: that copy empty, or holding only
// the first bytes of the file in place. The start leaves the old version whole, without a record
// and with nothing of the install, and a switch then installs the new version.
enum class KeptCopy { kKilled, kEmpty, kPrefix };

void PrintTo(KeptCopy k, std::ostream* os) {
  *os << (k == KeptCopy::kKilled  ? "killed"
          : k == KeptCopy::kEmpty ? "empty, as left before"
                                  : "a prefix, as left before");
}

class MapSwitchKeptCopyCutShort : public MapSwitchSteps,
                                  public ::testing::WithParamInterface<std::tuple<bool, KeptCopy>> {};

TEST_P(MapSwitchKeptCopyCutShort, AStartPutsTheOldVersionBack) {
  const auto [copy, left] = GetParam();
  no_links_ = true;
  Arrange(copy);
  // The files kept, in the order the install keeps them: those of the old version the new replaces.
  std::vector<std::string> kept;
  for (const char* name : kMapFiles) {
    if (old_.count(name) && new_.count(name)) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), copy ? 5u : 6u);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    const std::string& name = kept[i];
    SCOPED_TRACE("killed at the first write of the copy of " + name);
    Reset();
    Arrange(copy);
    // The first write into the previous folder is its sign's; each small file is copied by one.
    const std::string at = std::to_string(i + 2);
    StartWith({{"write", PREVIOUS "/*", at.c_str(), "exit"}});
    Outcome r = Switch(kZone);
    ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
    ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
    const std::string previous = Stored(kZone) + "/" + kHidden + "previous";
    if (left != KeptCopy::kKilled) {
      fs::remove(previous + "/" + kHidden + "copy");
      const std::string bytes = ReadAll(Stored(kZone) + "/" + name);
      WriteFile(previous + "/" + name, left == KeptCopy::kEmpty ? "" : bytes.substr(0, bytes.size() / 2));
      ASSERT_NO_FATAL_FAILURE(AsTheThirdFormat());
    }

    ASSERT_NO_FATAL_FAILURE(Restart());
    if (left != KeptCopy::kKilled) {
      const std::string shown = std::string(kStore) + kZone + "/" + kHidden + "previous/" + name;
      EXPECT_TRUE(proxy_->WaitForOutput(shown + " is a copy of")) << proxy_->Output();
    }
    ExpectWhole("old", false);
    ExpectNoLeftovers(false);
    ExpectSwitchInstalls();
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchKeptCopyCutShort,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(KeptCopy::kKilled, KeptCopy::kEmpty, KeptCopy::kPrefix)),
                         [](const auto& info) {
                           const KeptCopy left = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param) ? "Copy_" : "Download_") +
                                  (left == KeptCopy::kKilled  ? "Killed"
                                   : left == KeptCopy::kEmpty ? "EmptyAsLeftBefore"
                                                              : "PrefixAsLeftBefore");
                         });

// Both versions hold the same map.yaml, as where a version changes only layouts; links are
// refused, and an earlier binary, which copied each previous file straight to its kept name, was
// killed while it copied map.yaml: that copy holds its first bytes. The new version's map.yaml is
// still staged: the name was never renamed over, and its bytes, which are the new ones too, are the
// previous file. The start removes the copy, naming it, leaves the old version whole without a
// record, and a switch installs the new one.
class MapSwitchSharedBytesCutShort : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(MapSwitchSharedBytesCutShort, TheWholeFileStaysAndASwitchInstalls) {
  const bool copy = GetParam();
  no_links_ = true;
  old_["map.yaml"] = "image: map.pgm\nresolution: 0.05\n";
  Arrange(copy);
  ASSERT_EQ(new_["map.yaml"], old_["map.yaml"]);
  // map.yaml is kept last; the first write into the previous folder is its sign's, then one a file.
  size_t kept = 0;
  for (const char* name : kMapFiles) kept += old_.count(name) && new_.count(name);
  const std::string at = std::to_string(kept + 1);
  StartWith({{"write", PREVIOUS "/*", at.c_str(), "exit"}});
  Outcome r = Switch(kZone);
  ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
  ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
  const std::string previous = Stored(kZone) + "/" + kHidden + "previous";
  ASSERT_TRUE(fs::exists(previous + "/" + kHidden + "copy")) << "killed elsewhere than in the copy of map.yaml";
  fs::remove(previous + "/" + kHidden + "copy");
  WriteFile(previous + "/map.yaml", old_["map.yaml"].substr(0, 9));
  ASSERT_NO_FATAL_FAILURE(AsTheThirdFormat());

  ASSERT_NO_FATAL_FAILURE(Restart());
  const std::string shown = std::string(kStore) + kZone + "/" + kHidden + "previous/map.yaml";
  EXPECT_TRUE(proxy_->WaitForOutput(shown + " is a copy of")) << proxy_->Output();
  ExpectWhole("old", false);
  ExpectNoLeftovers(false);
  ExpectSwitchInstalls();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchSharedBytesCutShort, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

// The older map.pbstream is the first bytes of the newer one, as where a version grows by
// appending. A kill after the new map.pbstream went in place; then, at its name, a line appended
// to it by another program, or a user's file saved there that begins with the older bytes. What
// stands there is neither version, and the kept file is the only whole older one: the start leaves
// both, puts the other names back, and names the file with what to do, as a switch then answers.
// Once the file is moved out, a start leaves the old version whole and a switch installs.
struct GrownCase {
  const char* name;
  bool copy;
  bool appended;  // else a user's file beginning with the older bytes
  bool no_links;
};

void PrintTo(const GrownCase& c, std::ostream* os) { *os << c.name; }

const GrownCase kGrownCases[] = {
    {"Download_Appended", false, true, false},
    {"Copy_UsersFile", true, false, false},
    {"Download_UsersFile_NoLinks", false, false, true},
    {"Copy_Appended_NoLinks", true, true, true},
};

class MapSwitchGrownStream : public MapSwitchSteps, public ::testing::WithParamInterface<GrownCase> {};

TEST_P(MapSwitchGrownStream, TheKeptFileStaysAndTheAnswerNamesTheFile) {
  const GrownCase& c = GetParam();
  no_links_ = c.no_links;
  old_["map.pbstream"] = pbstream_.substr(0, pbstream_.size() / 2);
  Arrange(c.copy);
  StartWith({{"rename", Z "/usemap.pgm", "1", "exit"}});
  Outcome r = Switch(kZone);
  ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
  ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
  const std::string zone = Stored(kZone), at = zone + "/map.pbstream",
                    kept = zone + "/" + kHidden + "previous/map.pbstream";
  ASSERT_EQ(ReadAll(at), new_["map.pbstream"]) << "the new file is not in place";
  const std::string held = c.appended ? new_["map.pbstream"] + "\nappended" : old_["map.pbstream"] + "the user's own";
  if (!c.appended) fs::remove(at);  // saved as a new file; a line is appended in place
  WriteFile(at, held);

  ASSERT_NO_FATAL_FAILURE(Restart());
  const std::string shown = std::string(kStore) + kZone + "/map.pbstream";
  const std::string told = shown + " is neither the file the install put there nor the previous one kept as " +
                           std::string(kStore) + kZone + "/" + kHidden + "previous/map.pbstream: both are left as " +
                           "they are; move " + shown + " out of the zone's folder";
  EXPECT_TRUE(proxy_->WaitForOutput(told)) << proxy_->Output();
  EXPECT_EQ(ReadAll(kept), old_["map.pbstream"]) << "the only whole older stream went";
  EXPECT_EQ(ReadAll(at), held);
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(UserEntries(), user_);
  r = Switch(kZone);
  EXPECT_NE(r.code, 0) << "success beside " << Version();
  EXPECT_NE(r.message.find(told), std::string::npos) << r.message;
  EXPECT_EQ(ReadAll(kept), old_["map.pbstream"]);

  // As told: the file goes out of the zone's folder.
  fs::rename(at, res_ / "moved");
  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectWhole("old", false);
  ExpectNoLeftovers(false);
  ExpectSwitchInstalls();
  EXPECT_EQ(ReadAll(res_ / "moved"), held);
}

INSTANTIATE_TEST_SUITE_P(Rows, MapSwitchGrownStream, ::testing::ValuesIn(kGrownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program wrote at the name the previous map.yaml was to be kept under before the install
// kept it there, and the install was killed as it undid itself, with second links or without.
// Every later start and switch names that file as the other program's, to be moved out, never as
// the previous one kept, and leaves it and the previous map.yaml as they are; once it is moved
// out, a start leaves the old version whole and a switch installs the new one.
// Another program wrote "another program's" at previous/map.yaml before the install kept the
// previous file there, and the install was killed.
class MapSwitchTakenName : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {
 protected:
  const std::string previous_ = std::string(kStore) + kZone + "/" + kHidden + "previous",
                    taken_ = Stored(kZone) + "/" + kHidden + "previous/map.yaml";

  // The switch, with links refused where the parameter says, killed at the first `op` of a path
  // matching `path` once the other program wrote its file.
  void SwitchKilledAt(const char* op, const char* path) {
    no_links_ = GetParam();
    Arrange(false);
    user_.erase(kLate);
    const std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                                    {"TARNWICK_FAULT_OP", "open"},
                                                    {"TARNWICK_FAULT_PATH", PREVIOUS "/.tarnwick-install.sign"},
                                                    {"TARNWICK_FAULT", "add"},
                                                    {"TARNWICK_FAULT_ONTO", previous_ + "/map.yaml"},
                                                    {"TARNWICK_FAULT_BYTES", "another program's"},
                                                    {"TARNWICK_FAULT2_OP", op},
                                                    {"TARNWICK_FAULT2_PATH", path},
                                                    {"TARNWICK_FAULT2", "exit"}};
    Start(no_links_ ? WithoutLinks(env) : env);
    const Outcome r = Switch(kZone);
    ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
    ASSERT_EQ(ReadAll(taken_), "another program's");
  }

  // A start and a switch answer `told`, leaving the old version in place, unrecorded, beside the
  // other program's file at `taken` (and, `only_told`, saying nothing of a file that is neither);
  // once that file is moved out, a start leaves the old version whole and a switch installs.
  void ExpectToldUntilTheTakenFileIsMovedOut(const std::string& told, const std::string& taken, bool only_told) {
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_TRUE(proxy_->WaitForOutput(told)) << proxy_->Output();
    const Outcome again = Switch(kZone);
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.message.find(told), std::string::npos) << again.message;
    if (only_told) {
      EXPECT_EQ(proxy_->Output().find("neither the file"), std::string::npos) << proxy_->Output();
    }
    EXPECT_EQ(ReadAll(taken), "another program's");
    EXPECT_EQ(Version(), "old");
    EXPECT_FALSE(Recorded());
    EXPECT_EQ(UserEntries(), user_);

    fs::rename(taken, res_ / "moved");
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectWhole("old", false);
    ExpectNoLeftovers(false);
    ExpectSwitchInstalls();
    EXPECT_EQ(ReadAll(res_ / "moved"), "another program's");
  }
};

using MapSwitchTakenPrevious = MapSwitchTakenName;

TEST_P(MapSwitchTakenPrevious, IsNamedAsAnotherProgramsAtEveryLaterStartAndSwitch) {
  // The undo removes what it kept of the names before (not the copy a keep without links removes
  // when its name is taken).
  ASSERT_NO_FATAL_FAILURE(SwitchKilledAt("unlink", PREVIOUS "/[!.]*"));
  const std::string &previous = previous_, &taken = taken_;
  const std::string told = previous + "/map.yaml was written by another program before the install could keep " +
                           kStore + kZone + "/map.yaml there: both are left as they are; move " + previous +
                           "/map.yaml out";
  ExpectToldUntilTheTakenFileIsMovedOut(told, taken, true);
}

INSTANTIATE_TEST_SUITE_P(LinksOrNot, MapSwitchTakenPrevious, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithoutLinks" : "WithLinks"); });

// Another program wrote at the name the previous map.yaml was to be kept under before the install
// kept it there, and the install was killed before the file that remembers such names was made.
// The new map.yaml is still staged: what stands at the name is the previous file or a file saved
// there since, and the disk cannot tell which of the two files is the zone's previous one. The
// start and a switch leave both, and name both ways out, never only the zone's file; once the other
// program's file is moved out, a start leaves the old version whole and a switch installs.
using MapSwitchTakenUnremembered = MapSwitchTakenName;

TEST_P(MapSwitchTakenUnremembered, TheAnswerNamesBothWaysOut) {
  ASSERT_NO_FATAL_FAILURE(SwitchKilledAt("open", PREVIOUS "/.tarnwick-install.taken"));
  const std::string &previous = previous_, &taken = taken_;
  ASSERT_FALSE(fs::exists(Stored(kZone) + "/" + kHidden + "previous/" + kHidden + "taken"));

  const std::string at = std::string(kStore) + kZone + "/map.yaml", kept = previous + "/map.yaml";
  const std::string told = at + " is neither the file the install put there nor the previous one kept as " + kept +
                           ", and which of the two is the zone's previous file cannot be told: both are left as they "
                           "are; move the other one out to keep it, or remove it: " +
                           at +
                           " out of the zone's folder (the map names are the store's: the next install replaces what "
                           "stands there), and the next start or switch puts " +
                           kept + " back; or " + kept +
                           " out of the previous folder, and the next start or switch leaves " + at +
                           " as the previous file";
  // The other program's file is the one that is not the zone's: it goes out of the previous folder.
  ExpectToldUntilTheTakenFileIsMovedOut(told, taken, false);
}

INSTANTIATE_TEST_SUITE_P(LinksOrNot, MapSwitchTakenUnremembered, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithoutLinks" : "WithLinks"); });

// Both versions hold the same usemap.pgm. A kill once the zone record was saved; then the new
// map.pbstream edited in place and usemap.pgm removed. The first start puts usemap.pgm's previous
// file back at its empty name and leaves the edit with what to do. Once the edit is moved out, the
// next start takes what stands at usemap.pgm for the previous file, not for a new one that had
// none: the old version is whole, and a switch installs.
class MapSwitchPutBackAtAnEmptyName : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(MapSwitchPutBackAtAnEmptyName, StaysThroughASecondPutBack) {
  const bool copy = GetParam();
  no_links_ = copy;
  old_["usemap.pgm"] = usemap_;
  Arrange(copy);
  ASSERT_EQ(new_["usemap.pgm"], old_["usemap.pgm"]);
  StartWith({{"rename", DONE, "1", "exit"}});
  Outcome r = Switch(kZone);
  ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
  ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
  const std::string zone = Stored(kZone), stream = zone + "/map.pbstream";
  ASSERT_EQ(ReadAll(stream), new_["map.pbstream"]) << "the new file is not in place";
  WriteFile(stream, std::string(new_["map.pbstream"].size(), 'e'));
  fs::remove(zone + "/usemap.pgm");

  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_TRUE(proxy_->WaitForOutput(std::string(kStore) + kZone + "/map.pbstream is neither")) << proxy_->Output();
  EXPECT_EQ(ReadAll(zone + "/usemap.pgm"), old_["usemap.pgm"]);
  EXPECT_TRUE(fs::exists(zone + "/" + kHidden + "intent"));

  fs::remove(stream);  // as told
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(proxy_->Output().find("took out"), std::string::npos) << proxy_->Output();
  ExpectWhole("old", false);
  ExpectNoLeftovers(false);
  ExpectSwitchInstalls();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchPutBackAtAnEmptyName, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy_NoLinks" : "Download"); });

// A kill during an install, then a kill at a step of the start that finishes or undoes it.
struct RecoveryStep {
  const char* name;
  Fault install;  // its kind is "exit"
  Fault start;
  bool committed;  // the install's intent was marked done: the new version stays
};

const RecoveryStep kRecoverySteps[] = {
    // Killed mid-rename: the new files in place go back to staging, the previous ones back in place,
    // the intent goes, then what is left of the install.
    {"MoveANewFileBack", {"rename", Z "/usemap.pgm", "1", "exit"}, {"rename", Z "/map.pbstream", "1", "exit"}, false},
    {"PutAPreviousFileBack",
     {"rename", Z "/usemap.pgm", "1", "exit"},
     {"rename", PREVIOUS "/map.pbstream", "1", "exit"},
     false},
    {"RemoveTheIntent", {"rename", Z "/usemap.pgm", "1", "exit"}, {"unlink", INTENT, "1", "exit"}, false},
    {"RemovePrevious", {"rename", Z "/usemap.pgm", "1", "exit"}, {"rmdir", PREVIOUS, "1", "exit"}, false},
    {"RemoveAStagedFile", {"rename", Z "/usemap.pgm", "1", "exit"}, {"unlink", STAGING "/*", "1", "exit"}, false},
    {"RemoveASecondStagedFile", {"rename", Z "/usemap.pgm", "1", "exit"}, {"unlink", STAGING "/*", "2", "exit"}, false},
    {"RemoveStaging", {"rename", Z "/usemap.pgm", "1", "exit"}, {"rmdir", STAGING, "1", "exit"}, false},
    // Killed once the zone record was saved: the start removes it too.
    {"RemoveTheRecord", {"rename", DONE, "1", "exit"}, {"unlink", RECORD, "1", "exit"}, false},
    {"RemoveTheRecordFlushed", {"rename", DONE, "1", "exit"}, {"fsync", "*/map/zone", "1", "exit"}, false},
    // Killed in the clean-up after the mark: the start finishes it.
    {"FinishRemovingPrevious", {"unlink", PREVIOUS "/*", "1", "exit"}, {"unlink", PREVIOUS "/*", "1", "exit"}, true},
    {"FinishRemovingTheDoneRecord", {"unlink", PREVIOUS "/*", "1", "exit"}, {"unlink", DONE, "1", "exit"}, true},
};

constexpr int kRecoveryStepParts = 2;

class MapSwitchRecoveryStep : public MapSwitchSteps, public ::testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  void Run(const RecoveryStep& s) {
    Arrange(std::get<0>(GetParam()));
    StartWith({s.install});
    Outcome r = Switch(kZone);
    ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
    ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();

    Launch(Preload({s.start}));
    ASSERT_EQ(proxy_->WaitExit(), 86) << "the start never reached the step" << proxy_->Output();
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectWhole(s.committed ? "new" : "old", s.committed);
    ExpectNoLeftovers(false);
    ExpectSwitchInstalls();
  }
};

// The start after the second kill leaves what the first start was to leave, nothing of the
// install, and a switch then installs the new version.
TEST_P(MapSwitchRecoveryStep, AnotherStartFinishesIt) {
  const auto [first, end] = PartOf(std::size(kRecoverySteps), std::get<1>(GetParam()), kRecoveryStepParts);
  for (size_t i = first; i < end; ++i) {
    const RecoveryStep& s = kRecoverySteps[i];
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(Sprintf("%s: killed at %s of %s, then at %s #%s of %s", s.name, s.install.op, s.install.path,
                         s.start.op, s.start.at, s.start.path));
    Reset();
    Run(s);
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchRecoveryStep,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kRecoveryStepParts)),
                         [](const auto& info) {
                           return PartName(std::get<0>(info.param), std::get<1>(info.param), kRecoveryStepParts);
                         });

// An install marked done whose clean-up did not end when the next switch comes: killed after the
// mark, then a start that could not remove the mark; or its clean-up failed in the same run. The
// switch finishes the clean-up and answers from the zone's record: nothing is fetched again.
TEST_F(MapSwitchSteps, AnInstallMarkedDoneSwitchesWithoutFetching) {
  constexpr char kReadZone[] = "/manage_task_map.OperateZoneServer/ReadZoneDataById";
  const Fault mark_kept = {"unlink", DONE, "1", "EIO"};
  const struct {
    const char* name;
    std::optional<Fault> kill;  // the install's; the start after it fails as `mark_kept`
  } cases[] = {
      {"KilledAfterTheMark", Fault{"unlink", PREVIOUS "/*", "1", "exit"}},
      {"CleanUpFailedInTheSameRun", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    UseObjectStore(s3_.Endpoint());
    Arrange(false);
    if (c.kill) {
      StartWith({*c.kill});
      Outcome r = Switch(kZone);
      ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
      ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
      ASSERT_NO_FATAL_FAILURE(Start(Preload({mark_kept})));
    } else {
      StartWith({mark_kept});
      Outcome r = Switch(kZone);
      ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    }
    ASSERT_TRUE(proxy_->WaitForOutput(": EIO\n")) << "the mark was never to be removed" << proxy_->Output();
    ASSERT_TRUE(fs::exists(Stored(kZone) + "/.tarnwick-install.done")) << proxy_->Output();
    ExpectWhole("new", true);

    records_->server().ClearCalls();
    UseObjectStore("http://127.0.0.1:1");
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_TRUE(records_->server().Calls(kReadZone).empty()) << "fetched again" << proxy_->Output();
    ExpectWhole("new", true);
    ExpectNoLeftovers(false);
  }
}

// Two faults in one install: what the answer says, what the zone holds then, and after a start.
struct TwoFaults {
  const char* name;
  Fault first, second;
  const char* says;  // none: the second fault is a kill
  // What the zone holds after the answer ("old", "new", or null where the next start is to put the
  // previous files back), and whether it is recorded; then after the next start.
  const char* holds;
  bool recorded;
  const char* after;
  bool recorded_after;
  // The intent stays beside what the zone holds after the answer, for the next start or switch.
  bool keeps_intent = false;
  // A switch right after the answer, in the same run, finishes or undoes what is left first, then
  // installs the new version.
  bool again_installs = false;
};

#define Z_SHOWN "/opt/korvelin/data/resource/map/c4000000-0000-4000-8000-000000000001"
#define PUT_BACK_NEXT_START "): the intent stays in " Z_SHOWN ", and the next start or switch puts back the rest"
#define UNCONFIRMED                                                                                             \
  "/opt/korvelin/data/resource/map/c4000000-0000-4000-8000-000000000001 holds the new version, and its record " \
  "could not be confirmed on disk"

const TwoFaults kTwoFaults[] = {
    // The record cannot be saved, nor one previous file put back: the answer names it, the new one
    // stays at its name, and the next start puts it back.
    {"RecordAndAPutBackFail",
     {"open", RECORD_TEMP, "1", "EIO"},
     {"rename", PREVIOUS "/map.yaml", "1", "EIO"},
     "not put back map.yaml (rename " Z_SHOWN "/.tarnwick-install.previous/map.yaml " Z_SHOWN
     "/map.yaml: input/output error" PUT_BACK_NEXT_START,
     nullptr,
     false,
     "old",
     false,
     false,
     true},
    // The mark fails once the record is saved, and so does putting a previous file back over the
    // new one: the record goes all the same, so that the next switch installs again instead of
    // taking the mix for a version.
    {"MarkAndAPutBackFail",
     {"rename", DONE, "1", "EIO"},
     {"rename", Z "/usemap.pgm", "2", "EIO"},
     PUT_BACK_NEXT_START,
     nullptr,
     false,
     "old",
     false,
     false,
     true},
    // The mark fails, and so does the removal of the record it leaves: no previous file goes back
    // under that record, the new files stay with the intent, and the next start or switch undoes
    // the install. The answer's words are not fixed.
    {"MarkAndRecordRemovalFail",
     {"rename", DONE, "1", "EIO"},
     {"unlink", RECORD, "1", "EIO"},
     "",
     "new",
     true,
     "old",
     false,
     true,
     true},
    {"DiskFailsFromTheRenamesOn",
     {"fsync", Z, "3+", "EIO"},
     {"rename", PREVIOUS "/*", "1+", "EIO"},
     PUT_BACK_NEXT_START,
     nullptr,
     false,
     "old",
     false},
    // The record is in place but not flushed, and cannot be removed: the new version stays with it.
    {"RecordFlushAndRemovalFail",
     {"fsync", "*/map/zone", "1", "EIO"},
     {"unlink", RECORD, "1", "EIO"},
     UNCONFIRMED,
     "new",
     true,
     "new",
     true},
    // The record is removed again, but its removal cannot be flushed: a power cut could bring it
    // back, so the new version stays, without it.
    {"RecordFlushAndRemovalFlushFail",
     {"fsync", "*/map/zone", "1", "EIO"},
     {"fsync", "*/map/zone", "1", "EIO"},
     UNCONFIRMED,
     "new",
     false,
     "new",
     false},
    // Killed in the undo's clean-up, where only the undo goes, once it has removed from staging
    // the new files it moved back there.
    {"RecordFailsThenKilledClearing",
     {"open", RECORD_TEMP, "1", "EIO"},
     {"rmdir", STAGING, "1", "exit"},
     nullptr,
     nullptr,
     false,
     "old",
     false},
    {"RenameFailsThenKilledPuttingBack",
     {"rename", Z "/usemap.pgm", "1", "EIO"},
     {"rename", PREVIOUS "/map.pbstream", "1", "exit"},
     nullptr,
     nullptr,
     false,
     "old",
     false},
};

constexpr int kTwoFaultsParts = 2;

class MapSwitchTwoFaults : public MapSwitchSteps, public ::testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  void Run(const TwoFaults& c) {
    Arrange(std::get<0>(GetParam()));
    StartWith({c.first, c.second});
    Outcome r = Switch(kZone);
    if (!c.says) {
      ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step: " << r.code << " " << r.message << proxy_->Output();
      // The kill counts only where the first fault came before it.
      const std::string out = proxy_->Output();
      const size_t first = out.find(Sprintf("fault at %s ", c.first.op)), killed = out.find(": exit\n");
      ASSERT_NE(first, std::string::npos) << "the first fault never happened" << out;
      ASSERT_LT(out.find(std::string(": ") + c.first.kind + "\n", first), killed) << out;
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectFaultMade(c.second.kind));
      ASSERT_EQ(r.code, 2) << r.message << proxy_->Output();
      EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
      if (c.holds) {
        EXPECT_EQ(Version(), c.holds) << r.message;
      }
      ExpectNoNameEmpty();
      EXPECT_EQ(fs::exists(Stored(kZone) + "/" + kHidden + "intent"), !c.holds || c.keeps_intent)
          << "the intent left for the next start to undo, or gone: " << r.message;
      EXPECT_EQ(Recorded(), c.recorded) << r.message;
      EXPECT_EQ(UserEntries(), user_);
    }

    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectWhole(c.after, c.recorded_after);
    ExpectNoLeftovers(false);
    ExpectSwitchInstalls();
  }

  // The same faults, and a switch right after the answer, in the same run.
  void RunAgain(const TwoFaults& c) {
    Arrange(std::get<0>(GetParam()));
    StartWith({c.first, c.second});
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 2) << r.message << proxy_->Output();
    r = Switch(kZone);
    if (c.again_installs) {
      EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    }
    if (r.code == 0) {
      ExpectWhole("new", true);
    } else {
      EXPECT_FALSE(Recorded() && Version() != "new") << Version();
      EXPECT_EQ(UserEntries(), user_);
    }
  }
};

// The answer says what the zone holds, or that the next start puts the previous files back; that
// start then leaves one whole version, recorded only where it is the new one, and a switch
// installs the new version. A switch right after the answer, in the same run, finishes or undoes
// what the failed install left first: it installs the new version whole, with its record, or
// fails; it never answers success over files of two versions.
TEST_P(MapSwitchTwoFaults, TheAnswerSaysWhatTheZoneHolds) {
  const auto [first, end] = PartOf(std::size(kTwoFaults), std::get<1>(GetParam()), kTwoFaultsParts);
  for (size_t i = first; i < end; ++i) {
    const TwoFaults& c = kTwoFaults[i];
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    std::string faults = c.name;
    for (const Fault& f : {c.first, c.second}) faults += Sprintf(": %s at %s #%s of %s", f.kind, f.op, f.at, f.path);
    SCOPED_TRACE(faults);
    Reset();
    Run(c);
    if (!c.says || HasFailure()) continue;
    SCOPED_TRACE("a switch right after the answer");
    Reset();
    RunAgain(c);
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchTwoFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kTwoFaultsParts)),
                         [](const auto& info) {
                           return PartName(std::get<0>(info.param), std::get<1>(info.param), kTwoFaultsParts);
                         });

// What is put at the mark's name after a kill, beside the whole intent: the store never leaves a
// mark cut short, but a kill between the link and the unlink that mark an intent done where a file
// system cannot rename without replacing leaves a whole copy of it there.
struct AtTheMark {
  const char* name;
  std::string (*text)(const std::string& intent);
  bool copy;  // of the intent, whole
};

void PrintTo(const AtTheMark& m, std::ostream* os) { *os << m.name; }

const AtTheMark kAtTheMark[] = {
    {"EmptyFile", [](const std::string&) { return std::string(); }, false},
    {"PrefixOfTheIntent", [](const std::string& in) { return in.substr(0, in.size() - 5); }, false},
    {"CopyOfTheIntent", [](const std::string& in) { return in; }, true},
};

constexpr int kMarkParts = 2;

class MapSwitchMarkBesideTheIntent : public MapSwitchSteps,
                                     public ::testing::WithParamInterface<std::tuple<bool, AtTheMark, int>> {};

// Killed right after any rename of an install before its mark, with a file then at the mark's
// name: the next start rolls the install back from its intent whatever stands there, and removes
// that file only where it is a whole copy of the intent, so that the zone installs. Anything else
// there is someone's: it stays, is named at the start, and refuses the zone's install with the
// remedy until it is moved out.
TEST_P(MapSwitchMarkBesideTheIntent, RollsBackAndClearsOnlyACopyOfTheIntent) {
  const auto& [copy, m, part] = GetParam();
  const std::string zone = std::string(kStore) + kZone, intent = zone + "/" + kHidden + "intent",
                    done = zone + "/" + kHidden + "done";
  // The call right after each rename from the intent's placing to its mark, from the trace of a whole
  // install.
  std::vector<CallFault> after;
  {
    Arrange(copy);
    auto env = Preload({});
    env["TARNWICK_FS_TRACE"] = "/opt/korvelin/envs_config/fs-trace";
    Start(env);
    WriteFile(Stored(kZone) + "/" + kStale, "stale");
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    const std::vector<FsCall> calls = ReadTrace(envs_ / "fs-trace");
    bool placed = false;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      const FsCall& c = calls[i];
      if (c.op == "rename" && c.a == intent) break;  // the mark
      placed = placed || (c.op == "rename" && c.b == intent);
      if (placed && c.op == "rename") after.push_back(FaultAt(calls, i + 1));
    }
    ASSERT_GE(after.size(), 6u) << "the install's renames were not traced";
  }
  const auto [first, end] = PartOf(after.size(), part, kMarkParts);
  for (size_t i = first; i < end; ++i) {
    const CallFault& f = after[i];
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(Sprintf("killed before %s #%d of %s", f.op, f.at, f.path));
    Reset();
    Arrange(copy);
    const std::string at = std::to_string(f.at);
    StartWith({{f.op.c_str(), f.path.c_str(), at.c_str(), "exit"}});
    Outcome r = Switch(kZone);
    ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step: " << r.code << " " << r.message << proxy_->Output();
    const std::string text = m.text(ReadAll(Stored(kZone) + "/" + kHidden + "intent"));
    WriteFile(Stored(kZone) + "/" + kHidden + "done", text);

    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectWhole("old", false);
    if (m.copy) {
      ExpectNoLeftovers(false);
      ExpectSwitchInstalls();
      continue;
    }
    EXPECT_TRUE(
        proxy_->WaitForOutput(done + " is in the way of the install: left as it is, move it out to install the zone"))
        << proxy_->Output();
    EXPECT_FALSE(fs::exists(Stored(kZone) + "/" + kHidden + "intent")) << "not rolled back";
    r = Switch(kZone);
    EXPECT_EQ(r.message, done + " is in the way of the install: move it out to install the zone");
    ExpectWhole("old", false);
    EXPECT_EQ(ReadAll(Stored(kZone) + "/" + kHidden + "done"), text);
    fs::remove(Stored(kZone) + "/" + kHidden + "done");
    ExpectSwitchInstalls();
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchMarkBesideTheIntent,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kAtTheMark),
                                            ::testing::Range(0, kMarkParts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy_" : "Download_") +
                                  std::get<1>(info.param).name +
                                  Sprintf("_Part%dOf%d", std::get<2>(info.param) + 1, kMarkParts);
                         });

std::string ParentPath(const std::string& path) { return fs::path(path).parent_path().string(); }

class MapSwitchFlushOrder : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {};

// Through the calls the proxy makes, in order: each staged file is flushed after its last change
// and the staging directory after its last entry, before the intent record is written; the intent
// is flushed, and the zone's directory after it, before any previous file is kept or any file
// renamed; the kept files and the directory are flushed before the first rename into place;
// "map.yaml" goes in place last; the zone's directory is flushed after the renames and before the
// zone record is saved, the record before the intent is marked done, and the mark before anything
// of the previous version is removed. Every other save by rename flushes its file before the
// rename and its directory after it.
TEST_P(MapSwitchFlushOrder, EachFileAndDirectoryIsFlushedBeforeTheStepThatNeedsIt) {
  Arrange(GetParam());
  Start({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_FS_TRACE", "/opt/korvelin/envs_config/fs-trace"}});
  WriteFile(Stored(kZone) + "/" + kStale, "stale");
  user_.erase(kLate);
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  ExpectWhole("new", true);

  const std::string store = "/opt/korvelin/data/resource/map";
  const std::string zone = store + "/" + kZone, staging = zone + "/" + kHidden + "staging",
                    previous = zone + "/" + kHidden + "previous", intent = zone + "/" + kHidden + "intent",
                    done = zone + "/" + kHidden + "done";
  const std::vector<FsCall> calls = ReadTrace(envs_ / "fs-trace");
  auto find = [&](size_t from, auto&& match) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (match(calls[i])) return i;
    }
    return calls.size();
  };
  auto flushed = [&](const std::string& path, size_t after, size_t before) {
    const size_t at = find(after, [&](const FsCall& c) { return c.op == "fsync" && c.a == path; });
    return at < before;
  };
  auto in = [](const std::string& path, const std::string& dir) { return ParentPath(path) == dir; };

  // The intent appears at its name whole: written and flushed in staging, then renamed into place.
  const std::string staged_intent = staging + "/" + kHidden + "intent";
  const size_t written =
      find(0, [&](const FsCall& c) { return c.op == "rename" && c.a == staged_intent && c.b == intent; });
  ASSERT_LT(written, calls.size()) << "no intent record renamed into place";
  EXPECT_TRUE(flushed(staged_intent, 0, written)) << "the intent renamed into place before it was flushed";
  // The first change of the previous version: a file kept aside, dropped or replaced.
  const size_t first_kept = find(written + 1, [&](const FsCall& c) {
    return (c.op == "link" || c.op == "rename") && (in(c.b, previous) || in(c.b, zone));
  });
  const size_t first_in_place =
      find(written + 1, [&](const FsCall& c) { return c.op == "rename" && in(c.a, staging) && in(c.b, zone); });
  ASSERT_LT(first_in_place, calls.size()) << "no new file went in place";
  const size_t commit =
      find(written, [&](const FsCall& c) { return c.op == "rename" && c.a == intent && c.b == done; });
  ASSERT_LT(commit, calls.size()) << "the intent was never marked done";
  const std::string record = store + "/zone/" + kZone;
  const size_t recorded = find(written, [&](const FsCall& c) { return c.op == "rename" && c.b == record; });
  ASSERT_LT(recorded, commit) << "no zone record saved before the mark";

  // Each staged file by its last change before the intent, and the staging directory's entries.
  std::map<std::string, size_t> changed;
  for (size_t i = 0; i < written; ++i) {
    const FsCall& c = calls[i];
    if (c.op == "fsync") continue;
    const std::string& made = c.op == "rename" || c.op == "link" ? c.b : c.a;
    if (in(made, staging)) changed[made] = changed[staging] = i;
    if (c.op == "rename" && in(c.a, staging)) changed[staging] = i;
  }
  std::vector<std::string> staged;
  for (const char* name : kMapFiles) {
    if (new_.count(name) == 0) continue;
    const std::string path = staging + "/" + name;
    staged.push_back(path);
    ASSERT_TRUE(changed.count(path)) << name << " never written in the staging directory";
    EXPECT_TRUE(flushed(path, changed[path] + 1, written)) << name << " not flushed before the intent";
  }
  EXPECT_TRUE(flushed(staging, changed[staging] + 1, written)) << "staging not flushed before the intent";
  EXPECT_TRUE(flushed(zone, written + 1, first_kept)) << "the zone not flushed after the intent";
  const size_t last_link = [&] {
    size_t last = written;
    for (size_t i = written; i < first_in_place; ++i) {
      if (calls[i].op == "link") last = i;
    }
    return last;
  }();
  EXPECT_TRUE(flushed(previous, last_link + 1, first_in_place)) << "previous not flushed before the renames";
  EXPECT_TRUE(flushed(zone, last_link + 1, first_in_place)) << "the zone not flushed after the links";

  // The renames into place, "map.yaml" last, then the zone's directory, then the record.
  std::vector<std::string> renamed;
  size_t last_in_place = first_in_place;
  for (size_t i = first_in_place; i < recorded; ++i) {
    if (calls[i].op == "rename" && in(calls[i].a, staging) && in(calls[i].b, zone)) {
      renamed.push_back(calls[i].a);
      last_in_place = i;
    }
  }
  EXPECT_EQ(renamed, staged) << "not every staged file put in place, in order";
  const size_t record_open =
      find(last_in_place, [&](const FsCall& c) { return c.op == "open" && in(c.a, ParentPath(record)); });
  EXPECT_TRUE(flushed(zone, last_in_place + 1, record_open)) << "the zone not flushed before the zone record";
  // A power cut keeps the renames out of staging only once staging is flushed.
  EXPECT_TRUE(flushed(staging, last_in_place + 1, record_open)) << "staging not flushed before the zone record";
  EXPECT_TRUE(flushed(store + "/zone", recorded + 1, commit)) << "the zone record not flushed before the mark";

  // Nothing of the previous version goes before the mark is flushed.
  const size_t removed = find(0, [&](const FsCall& c) {
    return (c.op == "unlink" || c.op == "rmdir") && (in(c.a, previous) || c.a == previous);
  });
  ASSERT_LT(removed, calls.size()) << "the previous files were never removed";
  EXPECT_GT(removed, commit) << "a previous file removed before the mark";
  EXPECT_TRUE(flushed(zone, commit + 1, removed)) << "the mark not flushed before the clean-up";

  // Every save by rename of a hidden temporary file: its file before, its directory after.
  size_t saves = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const FsCall& c = calls[i];
    const std::string name = fs::path(c.a).filename();
    if (c.op != "rename" || !c.b.starts_with(store + "/") || name[0] != '.' || name.find(".tmp") == std::string::npos) {
      continue;
    }
    ++saves;
    EXPECT_TRUE(flushed(c.a, 0, i)) << c.b << " renamed before its file was flushed";
    EXPECT_TRUE(flushed(ParentPath(c.b), i + 1, calls.size())) << c.b << ": its directory never flushed after";
  }
  EXPECT_GE(saves, 4u) << "zone info, verification, layout and zone records";
  if (!GetParam()) {
    // The patched map.yaml in the staging directory, before its rename.
    const size_t patched = find(0, [&](const FsCall& c) { return c.op == "rename" && c.b == staging + "/map.yaml"; });
    ASSERT_LT(patched, written);
    EXPECT_TRUE(flushed(calls[patched].a, 0, patched)) << "map.yaml renamed before it was flushed";
  }
  if (HasFailure()) {
    for (const FsCall& c : calls) {
      if (c.a.starts_with(store)) std::cerr << c.op << " " << c.a << " " << c.b << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchFlushOrder, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

// An install killed once the zone record was saved and before the mark, then a start whose
// put-back cannot finish: one of its renames fails with a disk error, or a name of the zone is
// held by a bind mount. The start leaves the previous version whole without a record, or keeps
// the intent; a record never stands beside a mix, and a switch never answers success on one.
class MapSwitchPutBackFails : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {
 protected:
  void KilledAfterTheRecord() {
    Arrange(GetParam());
    Start(Preload({{"rename", DONE, "1", "exit"}}));
    Outcome r = Switch(kZone);
    ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
    ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
    ASSERT_TRUE(Recorded()) << "killed before the record was saved";
  }

  void ExpectOneVersionOrTheIntent() {
    ExpectNoNameEmpty();
    const bool intent = fs::exists(Stored(kZone) + "/" + kHidden + "intent");
    EXPECT_TRUE((Version() == "old" && !Recorded()) || intent) << Version() << proxy_->Output();
    EXPECT_FALSE(Recorded() && Version() != "new") << "a record beside " << Version();
    EXPECT_EQ(UserEntries(), user_);
    EXPECT_EQ(Inode(), inode_) << "the zone's directory was replaced";
  }

  void ExpectSwitchInstallsWhole() {
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectWhole("new", true);
    ExpectNothingLeftBeside();
  }
};

// Each rename the start makes to put the previous version back, as its trace shows it, fails in
// turn; a switch in the same run then installs the new version whole, with its record.
TEST_P(MapSwitchPutBackFails, ADiskErrorAtEachRenameThenASwitchInstalls) {
  const std::string zone = std::string(kStore) + kZone;
  std::vector<std::pair<std::string, int>> renames;  // a path of the rename, and which one of it
  {
    SCOPED_TRACE("the start without a fault");
    ASSERT_NO_FATAL_FAILURE(KilledAfterTheRecord());
    Start({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_FS_TRACE", "/opt/korvelin/envs_config/start-trace"}});
    ExpectWhole("old", false);
    std::map<std::string, int> seen;
    for (const FsCall& c : ReadTrace(envs_ / "start-trace")) {
      if (c.op != "rename") continue;
      ++seen[c.a];
      if (c.b != c.a) ++seen[c.b];
      if (c.a.starts_with(zone + "/") || c.b.starts_with(zone + "/")) renames.emplace_back(c.a, seen[c.a]);
    }
    ASSERT_FALSE(renames.empty()) << "the start put nothing back";
  }
  for (const auto& [path, at] : renames) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(Sprintf("EIO at rename #%d of %s", at, path));
    Reset();
    ASSERT_NO_FATAL_FAILURE(KilledAfterTheRecord());
    Start({{"LD_PRELOAD", kFsFaultPreload},
           {"TARNWICK_FAULT_OP", "rename"},
           {"TARNWICK_FAULT_PATH", path},
           {"TARNWICK_FAULT_AT", std::to_string(at)},
           {"TARNWICK_FAULT", "EIO"}});
    ASSERT_TRUE(proxy_->WaitForOutput("fault at rename " + path)) << proxy_->Output();
    ExpectOneVersionOrTheIntent();
    if (fs::exists(Stored(kZone) + "/" + kHidden + "intent")) {
      // The log names what is not put back.
      const std::string name = fs::path(path).filename();
      EXPECT_TRUE(proxy_->WaitForOutput("not put back " + name + " (")) << proxy_->Output();
    }
    ExpectSwitchInstallsWhole();
  }
}

// The inode numbers the intent records changed after the kill, as a copy of the zone to another
// file system or a remount of vfat or exFAT changes them. An intent of the third format or later tells the
// new files by their size and bytes: the start puts the previous version back whole, without a
// record, and a switch installs. One of the second format, which recorded the numbers alone,
// cannot tell them: the start puts back none of them over what stands at their names, loses no
// previous file, removes the record, keeps the intent, and names each file with what to do, at the
// start and in the answer of a switch. Once the user did as told, the next start leaves the
// previous version whole and a switch installs.
TEST_P(MapSwitchPutBackFails, ChangedInodeNumbersUndoneByBytesOrLeftWithWhatToDo) {
  for (const int format : {4, 3, 2}) {
    SCOPED_TRACE(Sprintf("an intent of format %d", format));
    Reset();
    ASSERT_NO_FATAL_FAILURE(KilledAfterTheRecord());
    const std::string zone = Stored(kZone), intent = zone + "/" + kHidden + "intent",
                      previous = zone + "/" + kHidden + "previous";
    const std::string text = ReadAll(intent);
    std::string changed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.starts_with("tarnwick map install ")) line = "tarnwick map install " + std::to_string(format);
      // The second format recorded a new file's number alone, without its size and MD5.
      if (std::regex_match(line, m, std::regex("new (\\S+) ([0-9]+)(.*)"))) {
        line = "new " + m[1].str() + " " + std::to_string(std::stoull(m[2].str()) + 1000) +
               (format >= 3 ? m[3].str() : "");
      }
      changed += line + "\n";
    }
    ASSERT_NE(changed, text) << text;
    WriteFile(intent, changed);

    Start();
    if (format >= 3) {
      ExpectWhole("old", false);
      ExpectNothingLeftBeside();
      ExpectSwitchInstallsWhole();
      continue;
    }
    ExpectNoNameEmpty();
    EXPECT_FALSE(Recorded()) << "a record beside " << Version();
    EXPECT_EQ(ReadAll(intent), changed);
    EXPECT_EQ(UserEntries(), user_);
    std::vector<std::string> told;
    for (const char* name : kMapFiles) {
      if (old_.count(name) == 0) continue;
      const std::string at = zone + "/" + name, kept = previous + "/" + name;
      // The previous file stands at its name, or is kept.
      EXPECT_TRUE(ReadAll(at) == old_[name] || (fs::exists(kept) && ReadAll(kept) == old_[name])) << name << " lost";
      if (new_.count(name) == 0 || fs::exists(kept) == false) continue;
      const std::string shown = std::string(kStore) + kZone + "/" + name,
                        shown_kept = std::string(kStore) + kZone + "/" + kHidden + "previous/" + name;
      told.push_back(shown + " is neither the file the install put there nor the previous one kept as " + shown_kept +
                     ": both are left as they are; move " + shown +
                     " out of the zone's folder to keep it, or remove it (the map names are the store's: the next "
                     "install replaces what stands there), and the next start or switch puts the previous one back");
    }
    ASSERT_FALSE(told.empty()) << "nothing left to tell: " << Version();
    for (const std::string& words : told) EXPECT_TRUE(proxy_->WaitForOutput(words)) << words << proxy_->Output();
    Outcome r = Switch(kZone);
    EXPECT_NE(r.code, 0) << "success beside a changed intent: " << Version();
    for (const std::string& words : told) EXPECT_NE(r.message.find(words), std::string::npos) << r.message;
    EXPECT_FALSE(Recorded());

    // The user keeps the previous files.
    for (const auto& e : fs::directory_iterator(previous)) {
      if (IsMapFile(e.path().filename())) fs::rename(e.path(), zone + "/" + e.path().filename().string());
    }
    Start();
    ExpectWhole("old", false);
    ExpectSwitchInstallsWhole();
  }
}

// A new file edited in place after a kill during the renames, as an editor saving over it does:
// the same size, other bytes. Whatever its inode, it is not the file the install put there: the
// start leaves it, and the previous file kept beside it, puts every other name back, keeps the
// intent and says what to do, as a switch then answers. Once the user moved the edit out, the next
// start puts the previous file back and drops the intent, and a switch installs.
TEST_P(MapSwitchPutBackFails, ANewFileEditedInPlaceIsNotTakenForIt) {
  Arrange(GetParam());
  StartWith({{"rename", Z "/map.yaml", "1", "exit"}});
  Outcome r = Switch(kZone);
  ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
  ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
  const std::string zone = Stored(kZone), at = zone + "/map.pbstream",
                    kept = zone + "/" + kHidden + "previous/map.pbstream";
  ASSERT_EQ(ReadAll(at), new_["map.pbstream"]) << "the new file is not in place";
  const std::string edited(new_["map.pbstream"].size(), 'e');
  WriteFile(at, edited);

  Start();
  const std::string shown = std::string(kStore) + kZone + "/map.pbstream",
                    shown_kept = std::string(kStore) + kZone + "/" + kHidden + "previous/map.pbstream";
  const std::string told = shown + " is neither the file the install put there nor the previous one kept as " +
                           shown_kept + ": both are left as they are; move " + shown +
                           " out of the zone's folder to keep it, or remove it (the map names are the store's: the "
                           "next install replaces what stands there), and the next start or switch puts the previous "
                           "one back";
  EXPECT_TRUE(proxy_->WaitForOutput(told)) << proxy_->Output();
  Files want;
  for (const char* name : kMapFiles) {
    if (old_.count(name)) want[name] = old_[name];
  }
  want["map.pbstream"] = edited;
  EXPECT_EQ(MapFilesHeld(), want);
  EXPECT_EQ(ReadAll(kept), old_["map.pbstream"]);
  EXPECT_TRUE(fs::exists(zone + "/" + kHidden + "intent"));
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(UserEntries(), user_);
  r = Switch(kZone);
  EXPECT_NE(r.code, 0) << "success beside an edited new file: " << Version();
  EXPECT_NE(r.message.find(told), std::string::npos) << r.message;
  EXPECT_EQ(ReadAll(at), edited);

  // The user does as told: the edit goes out of the zone's folder.
  fs::remove(at);
  Start();
  EXPECT_FALSE(fs::exists(zone + "/" + kHidden + "intent")) << proxy_->Output();
  EXPECT_EQ(ReadAll(at), old_["map.pbstream"]);
  ExpectSwitchInstallsWhole();
}

// Each of the zone's map names in turn is held by a bind mount over the new file when the start
// runs: no switch answers success while it is held; once it is released, a start puts the
// previous version back and a switch installs the new one.
TEST_P(MapSwitchPutBackFails, ANameHeldByAMountThenASwitch) {
  TempDir outside;
  WriteFile(outside / "file", "someone else's");
  for (const char* name : kMapFiles) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    if (GetParam() && std::string_view(name) == "thumbnail.pgm") continue;  // a copy brings none
    SCOPED_TRACE(Sprintf("%s held by a mount", name));
    Reset();
    ASSERT_NO_FATAL_FAILURE(KilledAfterTheRecord());
    binds_ = {{std::string(kStore) + kZone + "/" + name, outside / "file"}};
    Start();
    ExpectOneVersionOrTheIntent();
    Outcome r = Switch(kZone);
    EXPECT_NE(r.code, 0) << "success while " << name << " is held: " << Version();
    ExpectOneVersionOrTheIntent();
    binds_.clear();
    Start();
    ExpectWhole("old", false);
    ExpectSwitchInstallsWhole();
    EXPECT_EQ(ReadAll(outside / "file"), "someone else's");
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchPutBackFails, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

// Gives every regular file below `dir` a new inode with the same bytes, as vfat and exFAT give at
// each mount: each is copied to a new file, renamed over it.
void Renumber(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  for (const fs::path& file : files) {
    struct stat was, now;
    const fs::path copy = file.parent_path() / ".renumbered";
    ASSERT_EQ(::lstat(file.c_str(), &was), 0) << file;
    fs::copy_file(file, copy);
    fs::rename(copy, file);
    ASSERT_EQ(::lstat(file.c_str(), &now), 0) << file;
    ASSERT_NE(now.st_ino, was.st_ino) << file;
  }
}

// A kill during the renames into place, or once the zone record is saved; then every regular file
// of the zone's directory, its staging and previous folders among them, gets a new inode number.
struct Renumbered {
  const char* name;
  const char* download_at;  // the rename killed at
  const char* copy_at;
  bool no_links = false;
  bool old_thumbnail = true;  // the older version has one, else the new one takes a name that held none
};

const Renumbered kRenumbered[] = {
    {"the first rename into place", Z "/thumbnail.pgm", Z "/map.pbstream"},
    {"the middle rename into place", Z "/usemap.pgm", Z "/usemap.pgm"},
    {"the middle rename into place, no thumbnail before", Z "/usemap.pgm", Z "/usemap.pgm", false, false},
    {"the last rename into place, no links", Z "/map.yaml", Z "/map.yaml", true},
    {"the mark, after the record", DONE, DONE},
    {"the mark, after the record, no links", DONE, DONE, true},
};

class MapSwitchRenumbered : public MapSwitchSteps, public ::testing::WithParamInterface<bool> {};

// The start tells the new files by their bytes, whatever their numbers: it leaves the previous
// version whole without a record, and nothing of the install, and a switch then installs the new
// version whole; no person is needed.
TEST_P(MapSwitchRenumbered, AStartAndASwitchFinishWithNoPersonNeeded) {
  const bool copy = GetParam();
  const Files older = old_;
  for (const Renumbered& c : kRenumbered) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(Sprintf("killed at %s", c.name));
    Reset();
    no_links_ = c.no_links;
    old_ = older;
    if (!c.old_thumbnail) old_.erase("thumbnail.pgm");
    Arrange(copy);
    StartWith({{"rename", copy ? c.copy_at : c.download_at, "1", "exit"}});
    Outcome r = Switch(kZone);
    ASSERT_NO_FATAL_FAILURE(ExpectFaultMade("exit"));
    ASSERT_EQ(proxy_->WaitExit(), 86) << r.code << " " << r.message << proxy_->Output();
    ASSERT_NO_FATAL_FAILURE(Renumber(Stored(kZone)));
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectWhole("old", false);
    ExpectNoLeftovers(false);
    EXPECT_EQ(proxy_->Output().find("neither the file the install put there"), std::string::npos) << proxy_->Output();
    ExpectSwitchInstalls();
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchRenumbered, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

// The disk as a power cut leaves it under a strict model: a change to a directory's entries
// survives only once that directory was flushed after it, a creation as a rename or a removal
// (a rename out of an unflushed directory leaves its source entry there, one into it does not
// arrive). Files keep their bytes. Followed from the preload's trace, the removed entries kept
// aside by it, so that what comes back is the same inode.
class StrictDisk {
 public:
  // `host` is the directory the proxy sees at `root`, as it is before the proxy starts.
  StrictDisk(const fs::path& host, const std::string& root) : host_(host), root_(root) { root_obj_ = Load(host); }

  // Follows the calls of the trace, in order.
  void Apply(const FsCall& c) {
    if (c.op == "fsync") {
      if (auto o = Find(c.a); o && objs_[*o].dir) objs_[*o].durable = objs_[*o].entries;
      return;
    }
    if (c.op == "kept") {
      if (Under(c.b)) Put(c.b, removed_ ? *removed_ : New(false));
      removed_.reset();
      return;
    }
    if (!Under(c.a)) return;
    auto [parent, name] = Split(c.a);
    if (!parent) return;
    auto& in = objs_[*parent].entries;
    auto at = in.find(name);
    if (c.op == "open" || c.op == "mkdir") {
      if (at == in.end()) {
        const int o = New(c.op == "mkdir");  // may move `in`
        objs_[*parent].entries[name] = o;
      }
    } else if (c.op == "rename" && at != in.end() && Under(c.b)) {
      const int o = at->second;
      in.erase(at);
      Put(c.b, o);
    } else if (c.op == "link" && Under(c.b) && !Find(c.b)) {
      Put(c.b, at != in.end() ? at->second : New(false));  // a file made unnamed, then linked
    } else if ((c.op == "unlink" || c.op == "rmdir") && at != in.end()) {
      if (c.op == "rmdir" && !objs_[at->second].entries.empty()) return;
      removed_ = at->second;
      in.erase(at);
    }
  }

  // Every path below the root as the calls left it, or as a power cut would: relative path, "/"
  // ending a directory's.
  std::set<std::string> Paths(bool durable) const {
    std::set<std::string> out;
    Walk(root_obj_, "", durable, [&](const std::string& rel, int o) { out.insert(rel + (objs_[o].dir ? "/" : "")); });
    return out;
  }
  static std::set<std::string> PathsOnDisk(const fs::path& host) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(host); it != fs::recursive_directory_iterator(); ++it) {
      const bool dir = it->is_directory() && !it->is_symlink();
      out.insert(it->path().lexically_relative(host).string() + (dir ? "/" : ""));
    }
    return out;
  }

  // Makes the disk what a power cut would leave: every entry as its directory was last flushed,
  // each file and directory the same inode as before.
  ::testing::AssertionResult Cut() {
    std::map<int, std::string> where;  // each object at one of its paths now
    Walk(root_obj_, "", false, [&](const std::string& rel, int o) { where.emplace(o, rel); });
    std::map<int, ino_t> inode;
    const fs::path hold = host_ / ".cut-hold";
    fs::create_directory(hold);
    std::string missing;
    Walk(root_obj_, "", true, [&](const std::string& rel, int o) {
      if (inode.count(o)) return;
      auto it = where.find(o);
      if (it == where.end()) {
        missing += " " + rel;
        return;
      }
      const fs::path now = host_ / it->second;
      struct stat st;
      if (::lstat(now.c_str(), &st) != 0) return;
      inode[o] = st.st_ino;
      // Held aside while the tree is made over: a file by a link, a directory that moves by itself.
      if (!objs_[o].dir) {
        fs::create_hard_link(now, hold / std::to_string(o));
      } else if (it->second != rel) {
        fs::rename(now, hold / std::to_string(o));
      }
    });
    if (!missing.empty()) return ::testing::AssertionFailure() << "nothing kept of" << missing;
    Restore(host_, objs_[root_obj_].durable, hold, inode, true);
    fs::remove_all(hold);
    return ::testing::AssertionSuccess();
  }

 private:
  struct Obj {
    bool dir = false;
    std::map<std::string, int> entries, durable;
  };

  int New(bool dir) {
    objs_.push_back({dir, {}, {}});
    return static_cast<int>(objs_.size() - 1);
  }
  int Load(const fs::path& dir) {
    const int o = New(true);
    for (const auto& e : fs::directory_iterator(dir)) {
      const int child = e.is_directory() && !e.is_symlink() ? Load(e.path()) : New(false);
      objs_[o].entries[e.path().filename()] = child;
    }
    objs_[o].durable = objs_[o].entries;
    return o;
  }
  bool Under(const std::string& path) const { return path.starts_with(root_ + "/"); }
  std::pair<std::optional<int>, std::string> Split(const std::string& path) const {
    const fs::path rel = fs::path(path).lexically_relative(root_);
    int o = root_obj_;
    for (const auto& part : rel.parent_path()) {
      auto it = objs_[o].entries.find(part);
      if (it == objs_[o].entries.end() || !objs_[it->second].dir) return {std::nullopt, ""};
      o = it->second;
    }
    return {o, rel.filename()};
  }
  std::optional<int> Find(const std::string& path) const {
    if (path == root_) return root_obj_;
    if (!Under(path)) return std::nullopt;
    auto [parent, name] = Split(path);
    if (!parent) return std::nullopt;
    auto it = objs_[*parent].entries.find(name);
    return it == objs_[*parent].entries.end() ? std::nullopt : std::optional(it->second);
  }
  void Put(const std::string& path, int o) {
    auto [parent, name] = Split(path);
    if (parent) objs_[*parent].entries[name] = o;
  }
  template <class F>
  void Walk(int o, const std::string& rel, bool durable, F&& f) const {
    for (const auto& [name, child] : durable ? objs_[o].durable : objs_[o].entries) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      f(path, child);
      if (objs_[child].dir) Walk(child, path, durable, f);
    }
  }
  // Makes `dir` hold `want`, and each directory in it what it held when last flushed.
  void Restore(const fs::path& dir, const std::map<std::string, int>& want, const fs::path& hold,
               const std::map<int, ino_t>& inode, bool top) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (top && name == hold.filename()) continue;
      struct stat st;
      auto it = want.find(name);
      if (it == want.end() || ::lstat(e.path().c_str(), &st) != 0 || st.st_ino != inode.at(it->second)) {
        fs::remove_all(e.path());
      }
    }
    for (const auto& [name, o] : want) {
      const fs::path path = dir / name;
      if (!fs::exists(fs::symlink_status(path))) {
        const fs::path held = hold / std::to_string(o);
        if (objs_[o].dir) {
          fs::rename(held, path);
        } else {
          fs::create_hard_link(held, path);
        }
      }
      if (objs_[o].dir) Restore(path, objs_[o].durable, hold, inode, false);
    }
  }

  fs::path host_;
  std::string root_;
  std::vector<Obj> objs_;
  int root_obj_ = 0;
  std::optional<int> removed_;  // the last entry removed, until the trace says where it is kept
};

// The steps are split into this many rows of each install, so that each fits its time limit.
constexpr int kPowerCutParts = 4;

class MapSwitchPowerCutStep : public MapSwitchSteps, public ::testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  static constexpr char kResource[] = "/opt/korvelin/data/resource";

  // Starts the proxy tracing its calls, keeping what it removes, and with `faults`.
  void StartTracing(const std::vector<Fault>& faults) {
    fs::remove(envs_ / "fs-trace");
    std::map<std::string, std::string> env = {{"LD_PRELOAD", kFsFaultPreload},
                                              {"TARNWICK_FS_TRACE", "/opt/korvelin/envs_config/fs-trace"},
                                              {"TARNWICK_FS_KEEP", std::string(kResource) + "/.kept"}};
    for (size_t i = 0; i < faults.size(); ++i) {
      const std::string prefix = i == 0 ? "TARNWICK_FAULT" : "TARNWICK_FAULT" + std::to_string(i + 1);
      env[prefix + "_OP"] = faults[i].op;
      env[prefix + "_PATH"] = faults[i].path;
      env[prefix + "_AT"] = faults[i].at;
      env[prefix] = faults[i].kind;
    }
    Start(env);
  }
};

// After each step an install makes in place, from its intent on, the power is cut: the disk is
// made what the strict model leaves, and the proxy starts on it. One whole version remains, its
// record only beside it, in the same directory beside the user's entries, with nothing of the
// install left: the new one once the mark had reached the disk, else the previous one, whatever
// else of the new one had. A switch then installs the new version.
TEST_P(MapSwitchPowerCutStep, LeavesOneWholeVersion) {
  const std::string zone = std::string(kResource) + "/map/" + kZone;
  const std::string intent = zone + "/" + kHidden + "intent";
  const std::string done = zone + "/" + kHidden + "done";
  const auto [copy, part] = GetParam();
  // The steps, from the trace of a whole install: each call, which one of its path it is, and
  // whether the mark was made and flushed before it.
  std::vector<std::tuple<std::string, std::string, int, bool>> steps;
  {
    fs::create_directory(res_ / ".kept");
    Arrange(copy);
    user_.erase(kLate);
    StartTracing({});
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    const std::vector<FsCall> calls = ReadTrace(envs_ / "fs-trace");
    bool in_place = false, marked = false, mark_flushed = false;
    for (size_t i = 0; i < calls.size(); ++i) {
      const FsCall& c = calls[i];
      in_place = in_place || c.a == intent || c.b == intent;  // written there, or renamed there whole
      const bool was_flushed = mark_flushed;
      mark_flushed = mark_flushed || (marked && c.op == "fsync" && c.a == zone);
      marked = marked || (c.op == "rename" && c.a == intent && c.b == done);
      const bool store = c.a.starts_with(zone) || c.a.starts_with(std::string(kResource) + "/map/zone");
      if (!in_place || !store || c.op == "kept") continue;
      const CallFault f = FaultAt(calls, i);
      steps.emplace_back(f.op, f.path, f.at, was_flushed);
    }
    ASSERT_GT(steps.size(), 10u) << "no install in place traced";
  }
  const auto [first, end] = PartOf(steps.size(), part, kPowerCutParts);
  for (size_t i = first; i < end; ++i) {
    const auto& [op, path, at, committed] = steps[i];
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(Sprintf("power cut before %s #%d of %s", op, at, path));
    Reset();
    fs::remove_all(res_ / ".kept");
    fs::create_directory(res_ / ".kept");
    Arrange(copy);
    user_.erase(kLate);
    StrictDisk disk(res_.path(), kResource);
    const std::string at_text = std::to_string(at);
    StartTracing({{op.c_str(), path.c_str(), at_text.c_str(), "exit"}});
    Outcome r = Switch(kZone);
    ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step: " << r.code << " " << r.message << proxy_->Output();
    std::vector<FsCall> calls = ReadTrace(envs_ / "fs-trace");
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().op, op) << "the last call traced is not the one killed";
    calls.pop_back();  // killed before it was made
    for (const FsCall& c : calls) disk.Apply(c);
    {
      const std::set<std::string> model = disk.Paths(false), real = StrictDisk::PathsOnDisk(res_.path());
      std::string odd;
      for (const auto& p : model) odd += real.count(p) ? "" : " only in the model: " + p;
      for (const auto& p : real) odd += model.count(p) ? "" : " only on disk: " + p;
      ASSERT_EQ(odd, "") << "the model lost track of the disk";
    }
    ASSERT_TRUE(disk.Cut());
    fs::remove_all(res_ / ".kept");

    ASSERT_NO_FATAL_FAILURE(Start());
    // Forward only from a mark that reached the disk, else back.
    EXPECT_EQ(Version(), committed ? "new" : "old") << proxy_->Output();
    // A record made in a directory whose own entry never reached the disk may be gone.
    EXPECT_FALSE(Recorded() && !committed) << "a record beside the previous version";
    EXPECT_EQ(UserEntries(), user_);
    EXPECT_EQ(Inode(), inode_) << "the zone's directory was replaced";
    ExpectNothingLeftBeside();
    r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectWhole("new", true);
  }
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchPowerCutStep,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kPowerCutParts)),
                         [](const auto& info) {
                           return PartName(std::get<0>(info.param), std::get<1>(info.param), kPowerCutParts);
                         });

#undef Z
#undef STAGING
#undef PREVIOUS
#undef INTENT
#undef DONE
#undef RECORD
#undef RECORD_TEMP
#undef Z_SHOWN
#undef PUT_BACK_NEXT_START
#undef UNCONFIRMED

}  // namespace
}  // namespace tarn::testutil::map_switch_steps
