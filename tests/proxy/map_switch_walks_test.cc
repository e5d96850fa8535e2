// What the shipped binary's map store leaves alone in a zone's shared directory, and what it
// refuses. An install changes only the store's own names there and never walks the rest: a mount,
// a pinned file, a fifo or a tree thousands of levels deep elsewhere in the zone is neither looked
// into nor touched, and the install goes on. One of the store's own names held by someone (a
// folder, a mount, a flag), or the zone's directory itself, refuses the install before anything is
// fetched, with an answer that says what to do. Directories an earlier store left beside the zone
// that it cannot remove are named at every start, and refuse nothing.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_walks {
namespace {

using Files = std::map<std::string, std::string>;

constexpr char kShownStore[] = "/opt/korvelin/data/resource/map/";

// The store's own names at the top of a zone's directory.
constexpr const char* kOwnNames[] = {"thumbnail.pgm",
                                     "map.pbstream",
                                     "usemap.pgm",
                                     "map.pgm",
                                     "editlayout.yaml",
                                     "map.yaml",
                                     "usemapbak.pgm",
                                     "mapbak.pbstream",
                                     "map.pgmbak",
                                     "editlayout.yamlbak",
                                     ".tarnwick-install.staging",
                                     ".tarnwick-install.previous",
                                     ".tarnwick-install.intent",
                                     ".tarnwick-install.done"};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The flags FS_IMMUTABLE_FL and FS_APPEND_FL of a file or directory; -1 where they cannot be read.
int FlagsOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? flags & (FS_IMMUTABLE_FL | FS_APPEND_FL) : -1;
}

// Every entry below a directory, hidden ones too: a file with its bytes, anything else with its
// type. Links are not followed.
Files Entries(const std::string& dir) {
  Files entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_type type = it->symlink_status().type();
    entries[it->path().lexically_relative(dir)] =
        type == fs::file_type::regular ? ReadAll(it->path()) : "type " + std::to_string(static_cast<int>(type));
  }
  return entries;
}

// Makes `levels` nested directories "d" below `dir`, through descriptors: the path grows past
// what one path name may hold.
void MakeDeep(const std::string& dir, int levels) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// How many levels of "d" such a tree has.
int DeepLevels(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int levels = 0;
  for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++levels) {
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  return levels;
}

// Removes such a tree from the top, one level at a time, with no descriptor per level.
void RemoveDeep(const std::string& dir) {
  const std::string moved = dir + ".up";
  while (::rename((dir + "/d").c_str(), moved.c_str()) == 0) {
    fs::remove_all(dir);
    ::rename(moved.c_str(), dir.c_str());
  }
  fs::remove_all(dir);
}

struct DeepCleanup {
  std::string dir;
  ~DeepCleanup() { RemoveDeep(dir); }
};

bool SetImmutable(const std::string& path, bool on) { return SetFlags(path, FS_IMMUTABLE_FL, on); }

// Writes `path` and sets `flag` on it; false where the file system cannot.
bool Lock(const std::string& path, int flag = FS_IMMUTABLE_FL) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, "locked");
  return SetFlags(path, flag, true);
}

class MapSwitchWalkBase : public MapSwitchVersions {
 protected:
  std::string ZoneDir() const { return Stored(kZone); }
  static std::string Shown(const std::string& rel) { return kShownStore + rel; }

  // The switch is refused with `error`, twice, before any record is read: the zone holds what it
  // held (as the proxy sees it), unrecorded, with nothing of the store's left in it, and the robot
  // is not commanded.
  void ExpectRefused(const std::string& error) {
    const Files before = Entries(ZoneDir());
    for (int i = 0; i < 2; ++i) {
      Outcome r = Switch(kZone);
      EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
      EXPECT_EQ(r.message, error);
      EXPECT_TRUE(records_->server().Calls().empty()) << "records were read for an install that could only be refused";
      EXPECT_EQ(Entries(ZoneDir()), before);
      EXPECT_FALSE(Recorded());
    }
    ExpectRobotIdle();
  }

  // The zone holds `files` at their paths, and none of the store's hidden or temporary names.
  void ExpectHolds(const Files& files) {
    for (const auto& [name, bytes] : files) EXPECT_EQ(ReadAll(ZoneDir() + "/" + name), bytes) << name;
    for (const char* name : kOwnNames) {
      if (files.count(name) == 0) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(ZoneDir() + "/" + name))) << name;
      }
    }
  }

  // Every call the proxy traced into the zone's directory was on the directory itself or on one of
  // the store's own names in it: nothing else there was written, renamed, linked, flushed or
  // removed.
  void ExpectOnlyOwnNamesChanged(const std::string& trace) {
    const std::string zone = Shown(kZone);
    std::ifstream in(trace);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      std::istringstream words(line);
      std::string op, path;
      words >> op;
      while (words >> path) {
        if (!path.starts_with(zone)) continue;
        const std::string rel = path.substr(zone.size());
        bool own = rel.empty() || rel.starts_with("/.tarnwick-install.staging/") ||
                   rel.starts_with("/.tarnwick-install.previous/");
        for (const char* name : kOwnNames) own = own || rel == std::string("/") + name;
        EXPECT_TRUE(own) << line;
      }
    }
    EXPECT_GT(lines, 0u) << "nothing traced";
  }
};

// Something elsewhere in the zone that an install does not walk.
struct Elsewhere {
  const char* name;
  enum Kind { kMount, kImmutable, kAppendOnly, kFifoAndSocket, kDeep } kind;
};

void PrintTo(const Elsewhere& c, std::ostream* os) { *os << c.name; }

const Elsewhere kElsewhere[] = {
    {"Mount", Elsewhere::kMount},
    {"ImmutableFile", Elsewhere::kImmutable},
    {"AppendOnlyFile", Elsewhere::kAppendOnly},
    {"FifoAndSocket", Elsewhere::kFifoAndSocket},
    {"TreeFourThousandLevelsDeep", Elsewhere::kDeep},
};

class MapSwitchElsewhere : public MapSwitchWalkBase, public ::testing::WithParamInterface<std::tuple<Elsewhere, bool>> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// The install answers OK, in the same directory, and what is there is as it was: the mount's
// files, the pinned file with its flag, the fifo and socket the same inodes, the deep tree whole.
TEST_P(MapSwitchElsewhere, IsNeitherWalkedNorTouched) {
  const auto& [c, copy] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  TempDir outside;
  Files outside_before;
  std::map<std::string, ino_t> inodes;
  std::unique_ptr<DeepCleanup> deep;
  switch (c.kind) {
    case Elsewhere::kMount:
      Seed(outside.path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
      outside_before = Entries(outside.path());
      fs::create_directories(ZoneDir() + "/ext");
      binds_[std::string(kStore) + kZone + "/ext"] = outside.path();
      break;
    case Elsewhere::kImmutable:
    case Elsewhere::kAppendOnly: {
      const int flag = c.kind == Elsewhere::kImmutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
      if (!Lock(ZoneDir() + "/sub/locked", flag)) GTEST_SKIP() << "the test's file system keeps no such flag";
      new_["sub/locked"] = "locked";
      break;
    }
    case Elsewhere::kFifoAndSocket: {
      ASSERT_EQ(::mkfifo((ZoneDir() + "/pipe").c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo((ZoneDir() + "/sub/pipe").c_str(), 0600), 0);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string sock = ZoneDir() + "/sock";
      ASSERT_LT(sock.size(), sizeof addr.sun_path);
      std::copy(sock.begin(), sock.end(), addr.sun_path);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      for (const char* name : {"pipe", "sub/pipe", "sock"}) inodes[name] = InodeOf(ZoneDir() + "/" + name);
      break;
    }
    case Elsewhere::kDeep:
      fs::create_directories(ZoneDir() + "/deep");
      deep.reset(new DeepCleanup{ZoneDir() + "/deep"});
      MakeDeep(ZoneDir() + "/deep", 4000);
      break;
  }
  const ino_t inode = InodeOf(ZoneDir());
  TempDir trace;
  Start({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_FS_TRACE", trace / "trace"}});
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(Recorded());
  ExpectHolds(new_);
  EXPECT_EQ(InodeOf(ZoneDir()), inode) << "the zone's directory was replaced";
  ExpectOnlyOwnNamesChanged(trace / "trace");
  switch (c.kind) {
    case Elsewhere::kMount:
      EXPECT_EQ(Entries(outside.path()), outside_before);
      EXPECT_EQ(Entries(proxy_->Root() + kStore + kZone + "/ext"), outside_before) << "the mount is gone";
      break;
    case Elsewhere::kImmutable:
    case Elsewhere::kAppendOnly:
      EXPECT_EQ(FlagsOf(ZoneDir() + "/sub/locked"), c.kind == Elsewhere::kImmutable ? FS_IMMUTABLE_FL : FS_APPEND_FL);
      break;
    case Elsewhere::kFifoAndSocket:
      for (const auto& [name, ino] : inodes) {
        struct stat st {};
        ASSERT_EQ(::lstat((ZoneDir() + "/" + name).c_str(), &st), 0) << name << " is gone";
        EXPECT_TRUE(name == "sock" ? S_ISSOCK(st.st_mode) : S_ISFIFO(st.st_mode)) << name;
        EXPECT_EQ(st.st_ino, ino) << name << " made anew";
      }
      break;
    case Elsewhere::kDeep:
      EXPECT_EQ(DeepLevels(ZoneDir() + "/deep"), 4000);
      EXPECT_TRUE(proxy_->Running());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchElsewhere,
                         ::testing::Combine(::testing::ValuesIn(kElsewhere), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Copy" : "_Download");
                         });

// One of the store's own names in the zone held by someone.
struct HeldName {
  const char* name;
  enum How { kFolder, kFile, kMount, kImmutable, kAppendOnly } how;
  bool copy;
};

void PrintTo(const HeldName& c, std::ostream* os) { *os << c.name << " " << c.how << (c.copy ? " copy" : " download"); }

const char* const kHowNames[] = {"Folder", "File", "Mount", "Immutable", "AppendOnly"};

const HeldName kHeldNames[] = {
    {"map.pgm", HeldName::kMount, false},
    {"usemap.pgm", HeldName::kMount, true},
    {"editlayout.yaml", HeldName::kMount, true},
    {"thumbnail.pgm", HeldName::kMount, false},
    {"map.pbstream", HeldName::kMount, false},
    {"map.pgmbak", HeldName::kMount, false},
    {".tarnwick-install.staging", HeldName::kMount, false},
    {"map.pgm", HeldName::kImmutable, true},
    {"usemapbak.pgm", HeldName::kImmutable, false},
    {"map.yaml", HeldName::kImmutable, false},
    {"mapbak.pbstream", HeldName::kAppendOnly, true},
    {"editlayout.yamlbak", HeldName::kAppendOnly, false},
    {".tarnwick-install.intent", HeldName::kImmutable, false},
    {".tarnwick-install.staging", HeldName::kImmutable, true},
    {".tarnwick-install.previous", HeldName::kAppendOnly, false},
    {"map.yaml", HeldName::kFolder, false},
    {"thumbnail.pgm", HeldName::kFolder, true},
    {"usemapbak.pgm", HeldName::kFolder, false},
    {".tarnwick-install.done", HeldName::kFolder, false},
    {".tarnwick-install.staging", HeldName::kFile, true},
    {".tarnwick-install.previous", HeldName::kFile, false},
};

class MapSwitchHeldName : public MapSwitchWalkBase, public ::testing::WithParamInterface<HeldName> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// Refused before anything is fetched, with an answer that names it and says what to do; once that
// is done (but for a mount, which is the proxy's own here), the zone installs.
TEST_P(MapSwitchHeldName, RefusesTheInstallWithWhatToDo) {
  const HeldName& c = GetParam();
  Prepare(c.copy, Block());
  const std::string path = ZoneDir() + "/" + c.name;
  const bool dir = std::string_view(c.name).starts_with(".tarnwick-install.staging") ||
                   std::string_view(c.name).starts_with(".tarnwick-install.previous");
  const bool hidden = std::string_view(c.name).starts_with(".tarnwick-install.");
  TempDir outside;
  std::string what;
  switch (c.how) {
    case HeldName::kFolder:
      fs::remove(path);
      Seed(path, {{"mine.txt", "the user's"}});
      what = hidden ? "is in the way of the install: move it out" : "is a folder: move it out";
      break;
    case HeldName::kFile:
      WriteFile(path, "the user's");
      what = "is in the way of the install: move it out";
      break;
    case HeldName::kMount:
      if (dir) {
        Seed(outside.path(), {{"mine.txt", "from outside"}});
        fs::create_directories(path);
      } else {
        WriteFile(outside / "file", "from outside");
        if (!fs::exists(path)) WriteFile(path, "under the mount");
      }
      binds_[std::string(kStore) + kZone + "/" + c.name] = dir ? outside.path() : outside / "file";
      what = "is a mount point: unmount it";
      break;
    case HeldName::kImmutable:
    case HeldName::kAppendOnly: {
      const int flag = c.how == HeldName::kImmutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
      if (dir) fs::create_directories(path);
      if (dir ? !SetFlags(path, flag, true) : !Lock(path, flag)) {
        GTEST_SKIP() << "the test's file system keeps no such flag";
      }
      what = "is immutable or append-only: clear its flag";
      break;
    }
  }
  Start();
  view_ = true;  // a mount is the proxy's own
  ExpectRefused(Shown(kZone) + "/" + c.name + " " + what + " to install the zone");
  if (c.how == HeldName::kMount) {
    EXPECT_EQ(dir ? ReadAll(outside / "mine.txt") : ReadAll(outside / "file"), "from outside");
    return;
  }
  view_ = false;
  if (c.how != HeldName::kFolder && c.how != HeldName::kFile) {
    ASSERT_TRUE(SetFlags(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false));
  }
  // What a user made at a hidden name is not the store's, flag cleared or not: theirs to move out.
  if (c.how == HeldName::kFolder || c.how == HeldName::kFile || hidden) fs::remove_all(path);
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(Recorded());
  ExpectBlockPainted();
  ExpectHolds(new_);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchHeldName, ::testing::ValuesIn(kHeldNames), [](const auto& info) {
  std::string name =
      std::string(kHowNames[info.param.how]) + "_" + info.param.name + (info.param.copy ? "_Copy" : "_Download");
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The zone's directory itself immutable or append-only: from the start, or made so by another
// process once the new files are staged.
struct PinnedZone {
  const char* name;
  int flag;
  bool copy;
  bool meanwhile;
};

void PrintTo(const PinnedZone& c, std::ostream* os) { *os << c.name; }

class MapSwitchPinnedZone : public MapSwitchWalkBase, public ::testing::WithParamInterface<PinnedZone> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// The answer names the directory and says to clear its flag; a flag there from the start refuses
// the install before any record is read. The zone keeps its files, and installs once the flag is
// cleared.
TEST_P(MapSwitchPinnedZone, TheAnswerSaysToClearItsFlag) {
  const PinnedZone& c = GetParam();
  Prepare(c.copy, Block());
  std::map<std::string, std::string> env;
  if (c.meanwhile) {
    env = {{"LD_PRELOAD", kFsFaultPreload},
           {"TARNWICK_FAULT_OP", "rename"},
           {"TARNWICK_FAULT_PATH", std::string("*/map/") + kZone + "/.tarnwick-install.intent"},
           {"TARNWICK_FAULT", "pin"},
           {"TARNWICK_FAULT_ONTO", std::string(kStore) + kZone}};
  } else if (!SetFlags(ZoneDir(), c.flag, true)) {
    GTEST_SKIP() << "the test's file system keeps no such flag";
  }
  Start(env);
  const std::string answer = Shown(kZone) + " is immutable or append-only: clear its flag to install the zone";
  if (c.meanwhile) {
    Outcome r = Switch(kZone);
    ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
    if (proxy_->Output().find("fault not made") != std::string::npos) {
      GTEST_SKIP() << "the test's file system keeps no immutable flag";
    }
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    EXPECT_NE(r.message.find(answer), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("operation not permitted"), std::string::npos) << r.message;
    EXPECT_EQ(Held(), "old");
    EXPECT_FALSE(Recorded());
    ExpectRobotIdle();
  } else {
    ExpectRefused(answer);
  }

  ASSERT_TRUE(SetFlags(ZoneDir(), FS_IMMUTABLE_FL | FS_APPEND_FL, false));
  if (c.meanwhile) {
    // What the failed install could not remove from the pinned directory goes with the next look.
    Start();
    EXPECT_EQ(Held(), "old") << proxy_->Output();
    ExpectNothingLeftBeside();
  }
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectBlockPainted();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchPinnedZone,
                         ::testing::Values(PinnedZone{"ImmutableDownload", FS_IMMUTABLE_FL, false, false},
                                           PinnedZone{"AppendOnlyCopy", FS_APPEND_FL, true, false},
                                           PinnedZone{"ImmutableCopy", FS_IMMUTABLE_FL, true, false},
                                           PinnedZone{"AppendOnlyDownload", FS_APPEND_FL, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });
// Pinned after the check: the answer still says what to do, not the bare error of the intent record.
INSTANTIATE_TEST_SUITE_P(AnswerOfTheIntentRecord, MapSwitchPinnedZone,
                         ::testing::Values(PinnedZone{"PinnedMeanwhileDownload", FS_IMMUTABLE_FL, false, true},
                                           PinnedZone{"PinnedMeanwhileCopy", FS_IMMUTABLE_FL, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder from outside the store bound at the zone's own name is someone else's: neither the
// start nor a switch writes or removes anything in it, not even what looks like the store's own
// (temporaries, a staging directory, an intent record), nor beside it; the switch is refused before
// any record is read, with what to do.
TEST_F(MapSwitchWalkBase, FolderMountedAtTheZonesNameIsNeitherRecoveredNorInstalledInto) {
  Prepare(false, Block());
  TempDir outside;
  Seed(outside.path(),
       {{"map.pgmbak", "a save of theirs"},
        {"usemapbak.pgm", "a download of theirs"},
        {"editlayout.yamlbak", "theirs"},
        {"keep.txt", "kept"},
        {".tarnwick-install.staging/map.pgm", "staged"},
        {".tarnwick-install.previous/map.yaml", "image: map.pgm\n"},
        {".tarnwick-install.intent", "tarnwick map install 1\nversion x\nrecord zone\nnew map.yaml\nend\n"}});
  const Files before = Entries(outside.path());
  const std::string beside = Stored(std::string(".") + kZone + ".staging");
  Seed(beside, {{"usemap.pgm", "a store file only"}});
  binds_[std::string(kStore) + kZone] = outside.path();
  Start();
  EXPECT_TRUE(proxy_->WaitForOutput(
      Shown(kZone) + " is a mount point: it is someone else's, and nothing in it or beside it is touched"))
      << proxy_->Output();
  EXPECT_EQ(Entries(outside.path()), before);
  EXPECT_EQ(ReadAll(beside + "/usemap.pgm"), "a store file only");
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_EQ(r.message, Shown(kZone) + " is a mount point: nothing is written into it, unmount it to install the zone");
  EXPECT_TRUE(records_->server().Calls().empty());
  EXPECT_EQ(Entries(outside.path()), before);
  EXPECT_EQ(ReadAll(beside + "/usemap.pgm"), "a store file only");
  EXPECT_FALSE(Recorded());
  ExpectRobotIdle();
}

// Without mount ids (kernels before 5.8) and without /proc, no mount can be told from the store's
// own directories: a folder bound into the zone and one bound into an old copy an earlier store
// left beside it are neither walked into nor emptied. The start says why it leaves them, and the
// install is refused, before anything is fetched, with what to do.
TEST_F(MapSwitchWalkBase, MountsThatCannotBeToldApartAreNeitherCrossedNorRemoved) {
  Prepare(false, Block());
  const std::string aside = std::string(".") + kZone + ".old";
  Seed(Stored(aside), {{"left.txt", "left"}});
  TempDir in_aside, in_zone;
  for (const TempDir* dir : {&in_aside, &in_zone}) {
    Seed(dir->path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
  }
  const Files before = Entries(in_aside.path());
  binds_[std::string(kStore) + aside + "/ext"] = in_aside.path();
  binds_[std::string(kStore) + kZone + "/ext"] = in_zone.path();
  no_proc_ = true;
  Start({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_NO_MOUNT_ID", "1"}});
  view_ = true;  // the mounts are the proxy's own
  EXPECT_EQ(Entries(in_aside.path()), before) << proxy_->Output();
  EXPECT_EQ(ReadAll(Stored(aside + "/left.txt")), "left");
  for (int i = 0; i < 2; ++i) {
    Outcome r = Switch(kZone);
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    EXPECT_NE(r.message.find("mounts cannot be told apart in " + Shown(kZone) + ": "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("mount /proc to install the zone"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(records_->server().Calls().empty());
  EXPECT_FALSE(Recorded());
  for (const auto& [name, bytes] : old_) EXPECT_EQ(ReadAll(ZoneDir() + "/" + name), bytes) << name;
  EXPECT_EQ(Entries(ZoneDir() + "/ext"), before) << "the mount is gone";
  EXPECT_EQ(Entries(in_zone.path()), before);
  EXPECT_EQ(Entries(in_aside.path()), before);
  EXPECT_EQ(ReadAll(Stored(aside + "/left.txt")), "left");
  const std::string out = proxy_->Output();
  const std::string warning = "mounts cannot be told apart: ";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "warned more than once: " << out;
  // The start says why it leaves the zone's directory, not that it is a mount.
  EXPECT_NE(out.find("mounts cannot be told apart in " + Shown(kZone) + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find(Shown(kZone) + " is a mount point"), std::string::npos) << out;
  ExpectRobotIdle();
}

// Where a map file of the directory an install reads is a link or a fifo.
struct OddMapFile {
  const char* name;
  bool copy;  // in the shared source, else in the zone's own directory
  bool fifo;  // else a link to a file outside the store with the right content
};

void PrintTo(const OddMapFile& c, std::ostream* os) { *os << c.name; }

class MapSwitchOddMapFile : public MapSwitchWalkBase, public ::testing::WithParamInterface<OddMapFile> {};

// The file is never read: neither followed nor opened. The zone's own directory is downloaded
// anew; a shared source does not verify, and with the object store gone the switch fails.
TEST_P(MapSwitchOddMapFile, IsNotRead) {
  const OddMapFile& c = GetParam();
  Prepare(c.copy, Block());
  const std::string dir = c.copy ? Stored("shared") : ZoneDir();
  // Verifies through the link, when followed.
  WriteFile(dir + "/usemap.pgm", usemap_);
  WriteFile(sentinel_ / "stream", pbstream_);
  fs::remove(dir + "/map.pbstream");
  if (c.fifo) {
    ASSERT_EQ(::mkfifo((dir + "/map.pbstream").c_str(), 0600), 0);
  } else {
    fs::create_symlink("/opt/korvelin/sentinel/stream", dir + "/map.pbstream");
  }
  if (c.copy) UseObjectStore("http://127.0.0.1:1");
  Start();
  Outcome r = Switch(kZone);
  EXPECT_TRUE(proxy_->WaitForOutput(c.fifo ? "is not a regular file: not read" : "is a link: not followed"))
      << proxy_->Output();
  if (c.copy) {
    EXPECT_EQ(r.code, 2) << r.message;
    EXPECT_FALSE(Recorded());
    EXPECT_EQ(Held(), "old");
  } else {
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ZoneDir() + "/map.pbstream")));
    EXPECT_TRUE(ReadAll(ZoneDir() + "/map.pbstream") == pbstream_);
  }
  EXPECT_TRUE(ReadAll(sentinel_ / "stream") == pbstream_);
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchOddMapFile,
                         ::testing::Values(OddMapFile{"LinkInTheZone", false, false},
                                           OddMapFile{"FifoInTheZone", false, true},
                                           OddMapFile{"LinkInTheSource", true, false},
                                           OddMapFile{"FifoInTheSource", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mount or a flag that appears in the zone while it installs, after the install was checked:
// at one of the store's own names, or elsewhere.
struct HeldMeanwhile {
  const char* name;
  const char* at;  // in the zone
  bool mount;      // a file (or folder) from outside bound over it, else made immutable
  bool copy;
  bool own;  // one of the store's own names: the install fails
};

void PrintTo(const HeldMeanwhile& c, std::ostream* os) { *os << c.name; }

class MapSwitchHeldMeanwhile : public MapSwitchWalkBase, public ::testing::WithParamInterface<HeldMeanwhile> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// At an own name, the install fails with the old version whole and no record, and nothing of the
// store's is left in the zone; once it is let go, the next start finds the zone's files as they
// were, and the zone installs. Elsewhere it does not matter: the install goes on, and the mount or
// the flag stays where it appeared.
TEST_P(MapSwitchHeldMeanwhile, FailsTheInstallOnlyAtAnOwnName) {
  const HeldMeanwhile& c = GetParam();
  Prepare(c.copy, Block());
  ExpectBlockPainted();
  TempDir outside;
  const bool dir = fs::is_directory(ZoneDir() + "/" + c.at);
  if (dir) {
    Seed(outside.path(), {{"mine.txt", "not the store's"}});
  } else {
    WriteFile(outside / "file", "from outside");
  }
  if (!c.mount) {
    fs::create_directories(res_ / "probe");
    if (!SetImmutable(res_ / "probe", true)) GTEST_SKIP() << "the test's file system keeps no immutable flag";
    SetImmutable(res_ / "probe", false);
  }
  const std::string at = std::string(kStore) + kZone + "/" + c.at;
  Start({{"LD_PRELOAD", kFsFaultPreload},
         {"TARNWICK_FAULT_OP", "rename"},
         {"TARNWICK_FAULT_PATH", std::string("*/map/") + kZone + "/.tarnwick-install.intent"},
         {"TARNWICK_FAULT", c.mount ? "bind" : "pin"},
         {"TARNWICK_FAULT_FROM", dir ? outside.path() : outside / "file"},
         {"TARNWICK_FAULT_ONTO", at}});
  Outcome r = Switch(kZone);
  ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
  ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  const Files old_files = old_, new_files = new_;
  view_ = true;  // as the proxy sees the zone, with what was bound
  if (c.mount) {
    // What is bound shows instead of what it covers.
    for (Files* v : {&old_, &new_}) {
      std::erase_if(*v, [&](const auto& e) { return e.first == c.at || e.first.starts_with(c.at + std::string("/")); });
      if (!dir) (*v)[c.at] = "from outside";
      for (const auto& [path, bytes] : TreeSnapshot(outside.path())) {
        if (dir) (*v)[c.at + std::string("/") + path] = bytes;
      }
    }
  }
  if (!c.own) {
    EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectRobotCommanded(kZone);
    EXPECT_EQ(Held(), "new");
    EXPECT_TRUE(Recorded());
    if (c.mount) {
      EXPECT_EQ(Entries(ZoneDir() + "/" + c.at), Entries(outside.path()));
    } else {
      EXPECT_EQ(FlagsOf(ZoneDir() + "/" + c.at), FS_IMMUTABLE_FL);
    }
    ExpectNothingLeftBeside();
    return;
  }
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "old") << r.message;
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  ExpectRobotIdle();

  // Let go (the mount went with the proxy's namespace): the next start finds the zone's own files
  // as they were, and the zone installs.
  view_ = false;
  old_ = old_files;
  new_ = new_files;
  ASSERT_TRUE(c.mount || SetFlags(ZoneDir() + "/" + c.at, FS_IMMUTABLE_FL, false));
  Start();
  EXPECT_EQ(Held(), "old") << proxy_->Output();
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchHeldMeanwhile,
                         ::testing::Values(HeldMeanwhile{"MountElsewhere_Download", "sub", true, false, false},
                                           HeldMeanwhile{"PinElsewhere_Copy", "sub", false, true, false},
                                           HeldMeanwhile{"PinnedFileElsewhere_Download", "notes.txt", false, false,
                                                         false}),
                         [](const auto& info) { return std::string(info.param.name); });
// Where the new file could not take the held name, the previous file it kept (a copy, as the held
// file refused a link) is not put back over that name: the old version stays whole, nothing of the
// store's is left, and a later start puts no copy of what was mounted over the zone's own file.
INSTANTIATE_TEST_SUITE_P(PutBackOverAHeldName, MapSwitchHeldMeanwhile,
                         ::testing::Values(HeldMeanwhile{"MountAtTheImage_Download", "map.pgm", true, false, true},
                                           HeldMeanwhile{"MountAtTheYaml_Copy", "map.yaml", true, true, true},
                                           HeldMeanwhile{"PinAtTheStream_Download", "map.pbstream", false, false, true},
                                           HeldMeanwhile{"PinAtTheLayoutFile_Copy", "editlayout.yaml", false, true,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory an earlier store left beside the zone (".<zone>.staging", ".<zone>.old") that cannot
// be removed or put back: held by a mount at it or inside it, a flag, or a tree too deep to walk.
struct HeldLeftover {
  const char* name;
  const char* suffix;
  enum Hold { kMountAt, kMountInside, kImmutable, kAppendOnly, kDeep, kBlind } hold;
  bool zone_missing = false;  // the zone's own directory is not there: the old one would be put back
};

void PrintTo(const HeldLeftover& c, std::ostream* os) { *os << c.name; }

class MapSwitchHeldLeftover : public MapSwitchWalkBase, public ::testing::WithParamInterface<HeldLeftover> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// Every start keeps it as it is and names it with why; installs are not refused: the zone installs
// in its own directory, made anew where it was missing.
TEST_P(MapSwitchHeldLeftover, IsKeptWithAWarningAndTheZoneInstalls) {
  const HeldLeftover& c = GetParam();
  Prepare(false, Block());
  ExpectBlockPainted();
  const std::string name = std::string(".") + kZone + c.suffix, copy = Stored(name), shown = Shown(name);
  Seed(copy, {{"left.txt", "left"}, {"sub/inner.txt", "kept inside"}});
  if (c.zone_missing) fs::remove_all(ZoneDir());
  TempDir outside;
  Seed(outside.path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
  const Files outside_before = Entries(outside.path());
  std::unique_ptr<DeepCleanup> deep;
  std::map<std::string, std::string> env;
  std::string why;
  switch (c.hold) {
    case HeldLeftover::kMountAt:
      binds_[std::string(kStore) + name] = outside.path();
      why = shown + " is a mount point: unmount it";
      break;
    case HeldLeftover::kMountInside:
      binds_[std::string(kStore) + name + "/sub"] = outside.path();
      why = shown + "/sub is a mount point: unmount it";
      break;
    case HeldLeftover::kImmutable:
    case HeldLeftover::kAppendOnly:
      if (!SetFlags(copy, c.hold == HeldLeftover::kImmutable ? FS_IMMUTABLE_FL : FS_APPEND_FL, true)) {
        GTEST_SKIP() << "the test's file system keeps no such flag";
      }
      why = shown + " is immutable or append-only: clear its flag";
      break;
    case HeldLeftover::kDeep:
      deep.reset(new DeepCleanup{copy + "/deep"});
      fs::create_directories(copy + "/deep");
      MakeDeep(copy + "/deep", 200);
      why = shown + " holds directories 128 or more levels deep, in " + shown + "/deep";
      break;
    case HeldLeftover::kBlind:
      binds_[std::string(kStore) + name] = outside.path();
      env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_NO_MOUNT_ID", "1"}};
      no_proc_ = true;
      why = "mounts cannot be told apart in " + shown + ": ";
      break;
  }
  const Files left = Entries(copy);
  const bool mounted = c.hold == HeldLeftover::kMountAt || c.hold == HeldLeftover::kBlind;
  auto expect_kept = [&](bool first) {
    // Once the zone's directory is there, mounts that cannot be told apart keep the start from
    // everything in it and beside it, and that is what it says.
    const bool blind_zone = c.hold == HeldLeftover::kBlind && !first;
    EXPECT_TRUE(proxy_->WaitForOutput(blind_zone ? "mounts cannot be told apart in " + Shown(kZone) + ": "
                                                 : shown + " is left from an earlier install and is kept: " + why))
        << proxy_->Output();
    if (c.zone_missing && first) {
      EXPECT_NE(
          proxy_->Output().find(shown + " holds the old files of " + Shown(kZone) + " and could not be put back ("),
          std::string::npos)
          << proxy_->Output();
    }
    EXPECT_EQ(Entries(copy), left);
    EXPECT_EQ(Entries(outside.path()), outside_before);
    if (mounted) {
      EXPECT_EQ(Entries(proxy_->Root() + kStore + name), outside_before) << "the mount is gone";
    }
    if (c.hold == HeldLeftover::kDeep) {
      EXPECT_EQ(DeepLevels(copy + "/deep"), 200);
    }
  };
  Start(env);
  expect_kept(true);

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(Recorded());
  if (c.zone_missing) {
    for (const char* own : {"notes.txt", "sub/inner.txt", ".git/HEAD"}) new_.erase(own);
    EXPECT_EQ(Entries(ZoneDir()), new_);
  } else {
    EXPECT_EQ(Held(), "new");
  }
  // Named again at the next start, and kept.
  Start(env);
  expect_kept(false);
}

INSTANTIATE_TEST_SUITE_P(
    Each, MapSwitchHeldLeftover,
    ::testing::Values(HeldLeftover{"MountAtTheStagingName", ".staging", HeldLeftover::kMountAt},
                      HeldLeftover{"MountInsideTheStagingName", ".staging", HeldLeftover::kMountInside},
                      HeldLeftover{"MountInsideTheAsideName", ".old", HeldLeftover::kMountInside},
                      HeldLeftover{"MountAtTheAsideNameWithTheZoneMissing", ".old", HeldLeftover::kMountAt, true},
                      HeldLeftover{"ImmutableStaging", ".staging", HeldLeftover::kImmutable},
                      HeldLeftover{"AppendOnlyStaging", ".staging", HeldLeftover::kAppendOnly},
                      HeldLeftover{"ImmutableAside", ".old", HeldLeftover::kImmutable},
                      HeldLeftover{"ImmutableAsideWithTheZoneMissing", ".old", HeldLeftover::kImmutable, true},
                      HeldLeftover{"AppendOnlyAsideWithTheZoneMissing", ".old", HeldLeftover::kAppendOnly, true},
                      HeldLeftover{"StagingTooDeepToWalk", ".staging", HeldLeftover::kDeep}),
    [](const auto& info) { return std::string(info.param.name); });
// An install into a zone's directory it made, where mounts cannot be told apart, removes its own
// staging and previous directories: they are not taken for mounts.
INSTANTIATE_TEST_SUITE_P(OwnDirectoriesLeftWhereMountsCannotBeToldApart, MapSwitchHeldLeftover,
                         ::testing::Values(HeldLeftover{"MountAtTheAsideNameWithTheZoneMissingAndNoMountTable", ".old",
                                                        HeldLeftover::kBlind, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class MapSwitchImmutable : public MapSwitchWalkBase, public ::testing::WithParamInterface<bool> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// A staging directory an earlier store left, with an immutable file in it and files the zone does
// not hold: the start keeps it whole, names it once, and goes on with the other leftovers (another
// zone's old copy holding an older image only goes); the install neither uses it nor is refused.
TEST_P(MapSwitchImmutable, LeftoverTheSweepCannotRemoveIsLoggedOnceAndNotUsed) {
  Prepare(GetParam(), Block());
  ExpectBlockPainted();
  const std::string staging = Stored(std::string(".") + kZone + ".staging");
  if (!Lock(staging + "/sub/locked")) GTEST_SKIP() << "the test's file system keeps no immutable flag";
  Seed(staging,
       {{"a.txt", "a.txt"}, {"sub/b.txt", "sub/b.txt"}, {"sub/inner/c.txt", "sub/inner/c.txt"}, {"z.txt", "z.txt"}});
  const Files left = Entries(staging);
  const std::string other = Stored(".c4000000-0000-4000-8000-000000000002.old");
  Seed(Stored("c4000000-0000-4000-8000-000000000002"),
       {{"usemap.pgm", "map"}, {"map.pbstream", "stream"}, {"map.yaml", "image: map.pgm\n"}});
  Seed(other, {{"usemap.pgm", "older map"}});
  Start();  // the sweep ends before the proxy serves
  const std::string shown = Shown(std::string(".") + kZone + ".staging");
  const std::string kept = shown + " is left from an earlier install and is kept: " + shown +
                           "/sub/locked is immutable or append-only: clear its flag";
  const std::string swept = proxy_->Output();
  size_t lines = 0;
  for (size_t at = 0; (at = swept.find(shown + " is left from", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << swept;
  EXPECT_NE(swept.find(kept), std::string::npos) << swept;
  EXPECT_FALSE(fs::exists(other)) << "the sweep stopped at the leftover it could not remove";
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(Entries(staging), left);
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchImmutable, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

}  // namespace
}  // namespace tarn::testutil::map_switch_walks
