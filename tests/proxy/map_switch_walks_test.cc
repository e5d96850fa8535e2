// The walks of the map store through the shipped binary: carrying a zone's other entries over,
// flushing, removing old copies and sweeping cross no mount, hold no unbounded depth, follow no
// link, open no fifo, and leave what they cannot remove without stopping.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>

#include "map_switch_fixture.h"

namespace tarn::testutil {
namespace {

class MapSwitchWalkBase : public MapSwitchVersions {
 protected:
  std::string ZoneDir() const { return Stored(kZone); }
  std::string StagingDir() const { return Stored(std::string(".") + kZone + ".staging"); }

  // The switch is refused with `error`; the zone keeps its old version (`whole`: every file of
  // it, else its map files), unrecorded, with nothing left beside it, and the proxy goes on
  // answering.
  void ExpectRefused(const std::string& error, bool whole = true) {
    for (int i = 0; i < 2; ++i) {
      Outcome r = Switch(kZone);
      EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
      EXPECT_NE(r.message.find(error), std::string::npos) << r.message;
      if (whole) {
        EXPECT_EQ(Held(), "old");
      } else {
        for (const char* name : {"usemap.pgm", "map.pbstream", "map.yaml", "map.pgm", "editlayout.yaml"}) {
          EXPECT_EQ(ReadAll(ZoneDir() + "/" + name), old_.at(name));
        }
      }
      EXPECT_FALSE(Recorded());
      EXPECT_FALSE(fs::exists(StagingDir()));
    }
    ExpectRobotIdle();
  }
};

class MapSwitchWalks : public MapSwitchWalkBase, public ::testing::WithParamInterface<bool> {};

std::string InstallName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Copy" : "Download"; }

// A folder from outside the store bound inside the zone's directory: the install is refused
// before anything is linked or removed, and the folder keeps every file.
TEST_P(MapSwitchWalks, MountInsideTheZoneIsNeitherCrossedNorRemoved) {
  Prepare(GetParam(), Block());
  TempDir outside;
  Seed(outside.path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
  const auto before = TreeSnapshot(outside.path());
  binds_[std::string("/opt/korvelin/data/resource/map/") + kZone + "/ext"] = outside.path();
  Start();
  ExpectRefused("is a mount point");
  EXPECT_EQ(TreeSnapshot(outside.path()), before);
}

// A folder from outside the store bound at or below a name an install leaves beside the zone,
// which an earlier install could not remove.
struct LeftoverMount {
  const char* name;
  const char* at;             // below the store, after the zone's id
  bool no_exchange;           // the file system cannot exchange directories: the old one goes aside
  bool zone_missing = false;  // the zone's directory is missing: the old one is to be put back
  bool blind = false;         // no mount ids and no /proc: no mount can be told apart
};

void PrintTo(const LeftoverMount& c, std::ostream* os) { *os << c.name; }

class MapSwitchLeftoverMount : public MapSwitchWalkBase, public ::testing::WithParamInterface<LeftoverMount> {};

// The start-up sweep and the install leave the folder and what it holds, the install does not
// take it for its own, and the answer names the leftover and the mount point and says to unmount
// it (or, where mounts cannot be told apart, to mount /proc), never to remove what holds
// someone's files.
TEST_P(MapSwitchLeftoverMount, IsLeftAsItIsAndTheAnswerSaysToUnmountIt) {
  const LeftoverMount& c = GetParam();
  Prepare(false, Block());
  if (c.zone_missing) fs::remove_all(ZoneDir());
  TempDir outside;
  Seed(outside.path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
  const auto before = TreeSnapshot(outside.path());
  const std::string at = std::string(kStore) + "." + kZone + c.at;
  const std::string leftover = at.substr(0, at.find('/', std::string(kStore).size()));
  binds_[at] = outside.path();
  std::map<std::string, std::string> env;
  if (c.no_exchange) env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_RENAME_NO_EXCHANGE", "1"}};
  if (c.blind) env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_NO_MOUNT_ID", "1"}};
  no_proc_ = c.blind;
  Start(env);
  const std::string why = c.blind ? "mounts cannot be told apart in " + at + ": "
                                  : at + " is a mount point: unmount it to install the zone";
  EXPECT_TRUE(proxy_->WaitForOutput(c.blind ? why : std::string(kZone) + c.at + " is a mount point"))
      << proxy_->Output();
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(
      r.message.find(c.zone_missing ? leftover + " holds the old files of /opt/korvelin/data/resource/map/" + kZone
                                    : leftover + " is left from an earlier install and could not be removed: " + why),
      std::string::npos)
      << r.message;
  EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("to install the zone"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("remove it"), std::string::npos) << r.message;
  if (c.blind) {
    EXPECT_EQ(r.message.find("unmount it"), std::string::npos) << r.message;
  }
  EXPECT_EQ(Held(), c.zone_missing ? "missing" : "old");
  EXPECT_FALSE(Recorded());
  if (c.no_exchange) {
    EXPECT_FALSE(fs::exists(StagingDir()));
  }
  EXPECT_EQ(TreeSnapshot(outside.path()), before);
  ExpectRobotIdle();
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchLeftoverMount,
                         ::testing::Values(LeftoverMount{"AtTheStagingName", ".staging", false},
                                           LeftoverMount{"InsideTheStagingName", ".staging/sub", false},
                                           LeftoverMount{"AtTheAsideName", ".old", true},
                                           LeftoverMount{"InsideTheAsideName", ".old/sub", true},
                                           LeftoverMount{"AtTheAsideNameWithTheZoneMissing", ".old", false, true},
                                           LeftoverMount{"AtTheAsideNameWithTheZoneMissingAndNoMountTable", ".old",
                                                         false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder from outside the store bound at the zone's own name: the start-up sweep leaves what
// it holds, saves that did not end included, and the switch is refused with what to do.
TEST_F(MapSwitchWalkBase, FolderMountedAtTheZonesNameIsNeitherSweptNorInstalledOver) {
  Prepare(false, Block());
  TempDir outside;
  for (const char* name : {"map.pgmbak", "editlayout.yamlbak", "keep.txt"}) WriteFile(outside / name, name);
  const auto before = TreeSnapshot(outside.path());
  binds_[std::string(kStore) + kZone] = outside.path();
  Start();
  EXPECT_TRUE(proxy_->WaitForOutput(std::string(kZone) + " is a mount point: not walked")) << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(outside.path()), before);
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(std::string(kZone) + " is a mount point"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("unmount it to install the zone"), std::string::npos) << r.message;
  EXPECT_EQ(TreeSnapshot(outside.path()), before);
  EXPECT_FALSE(Recorded());
  EXPECT_FALSE(fs::exists(StagingDir()));
  ExpectRobotIdle();
}

// Without mount ids (kernels before 5.8) and without /proc, no mount can be told from the
// store's own directories: folders from outside bound into an old copy the start removes, and
// into the zone an install replaces, are neither walked into nor emptied. The install is
// refused, before anything is fetched, with what to do.
TEST_F(MapSwitchWalkBase, MountsThatCannotBeToldApartAreNeitherCrossedNorRemoved) {
  Prepare(false, Block());
  const std::string aside = std::string(".") + kZone + ".old";
  Seed(Stored(aside), {{"left.txt", "left"}});
  TempDir in_aside, in_zone;
  for (const TempDir* dir : {&in_aside, &in_zone}) {
    Seed(dir->path(), {{"mine.txt", "not the store's"}, {"deeper/more.txt", "nor this"}});
  }
  const auto before = TreeSnapshot(in_aside.path());
  binds_[std::string(kStore) + aside + "/ext"] = in_aside.path();
  binds_[std::string(kStore) + kZone + "/ext"] = in_zone.path();
  no_proc_ = true;
  Start({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_NO_MOUNT_ID", "1"}});
  view_ = true;  // the mounts are the proxy's own
  EXPECT_EQ(TreeSnapshot(in_aside.path()), before) << proxy_->Output();
  EXPECT_EQ(ReadAll(Stored(aside + "/left.txt")), "left");
  for (int i = 0; i < 2; ++i) {
    Outcome r = Switch(kZone);
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    EXPECT_NE(r.message.find("mounts cannot be told apart in "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("mount /proc to install the zone"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(records_->server().Calls().empty());
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(TreeSnapshot(in_zone.path()), before);
  EXPECT_EQ(TreeSnapshot(in_aside.path()), before);
  const std::string out = proxy_->Output();
  const std::string warning = "mounts cannot be told apart: ";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "warned more than once: " << out;
  // The start's sweep says why it leaves the zone's directory, not that it is a mount.
  EXPECT_NE(out.find("mounts cannot be told apart in " + std::string(kStore) + kZone + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kZone) + " is a mount point"), std::string::npos) << out;
  ExpectRobotIdle();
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

// Removes such a tree from the top, one level at a time, with no descriptor per level.
void RemoveDeep(const std::string& dir) {
  const std::string moved = dir + ".up";
  while (::rename((dir + "/d").c_str(), moved.c_str()) == 0) {
    fs::remove_all(dir);
    ::rename(moved.c_str(), dir.c_str());
  }
  fs::remove_all(dir);
}

// A tree thousands of levels deep in the zone's directory: refused with an answer, the proxy
// goes on serving, and once the tree is gone the zone installs.
TEST_P(MapSwitchWalks, DeepTreeIsRefusedWithoutEndingTheProxy) {
  Prepare(GetParam(), Block());
  const std::string deep = ZoneDir() + "/deep";
  fs::create_directories(deep);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveDeep(dir); }
  } cleanup{deep};
  MakeDeep(deep, 4000);
  Start();
  ExpectRefused("levels deep", false);
  EXPECT_TRUE(proxy_->Running());
  RemoveDeep(deep);
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  EXPECT_TRUE(Recorded());
}

// The depth the answer names is the one refused: a directory 127 levels below the zone's is
// carried over with the rest, one 128 levels below refuses the install and names the tree.
TEST_P(MapSwitchWalks, TheDepthRefusedIsTheOneTheAnswerNames) {
  const std::string shown = std::string("/opt/korvelin/data/resource/map/") + kZone;
  for (int deepest : {127, 128}) {
    SCOPED_TRACE(deepest);
    fs::remove_all(Stored(""));
    fs::create_directories(Stored(""));
    Prepare(GetParam(), Block());
    const std::string deep = ZoneDir() + "/deep";
    fs::create_directories(deep);
    MakeDeep(deep, deepest - 1);
    std::string bottom = "deep";
    for (int i = 1; i < deepest; ++i) bottom += "/d";
    Start();
    if (deepest == 128) {
      ExpectRefused(shown + " holds directories 128 or more levels deep, in " + shown +
                        "/deep: flatten or remove that tree to install the zone",
                    false);
      EXPECT_TRUE(fs::is_directory(ZoneDir() + "/" + bottom));
    } else {
      Outcome r = Switch(kZone);
      ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
      ExpectRobotCommanded(kZone);
      EXPECT_TRUE(fs::is_directory(ZoneDir() + "/" + bottom)) << "not carried over";
      EXPECT_TRUE(Recorded());
    }
  }
}

// A staging directory left holding a tree too deep to walk cannot be removed: the answer says
// why, and the zone keeps its files.
TEST_P(MapSwitchWalks, LeftoverTooDeepToRemoveSaysWhy) {
  Prepare(GetParam(), Block());
  fs::create_directories(StagingDir());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveDeep(dir); }
  } cleanup{StagingDir()};
  MakeDeep(StagingDir(), 200);
  Start();
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(".staging is left from an earlier install and could not be removed: "), std::string::npos)
      << r.message;
  EXPECT_NE(r.message.find(".staging holds directories 128 or more levels deep"), std::string::npos) << r.message;
  EXPECT_EQ(Held(), "old");
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(proxy_->Running());
}

// Fifos and sockets of the zone stay with it, the very same inodes, and are never opened.
TEST_P(MapSwitchWalks, FifosAndSocketsAreCarriedOver) {
  Prepare(GetParam(), Block());
  ExpectBlockPainted();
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
  auto inode = [&](const std::string& name) {
    struct stat st {};
    return ::lstat((ZoneDir() + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::map<std::string, ino_t> inodes;
  for (const char* name : {"pipe", "sub/pipe", "sock"}) inodes[name] = inode(name);
  Start();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  for (const auto& [name, ino] : inodes) {
    struct stat st {};
    ASSERT_EQ(::lstat((ZoneDir() + "/" + name).c_str(), &st), 0) << name << " not carried over";
    EXPECT_TRUE(name == "sock" ? S_ISSOCK(st.st_mode) : S_ISFIFO(st.st_mode)) << name;
    EXPECT_EQ(st.st_ino, ino) << name << " made anew";
  }
  EXPECT_EQ(Held(), "new");
  EXPECT_FALSE(fs::exists(StagingDir()));
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchWalks, ::testing::Values(false, true), InstallName);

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
  EXPECT_FALSE(fs::exists(StagingDir()));
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchOddMapFile,
                         ::testing::Values(OddMapFile{"LinkInTheZone", false, false},
                                           OddMapFile{"FifoInTheZone", false, true},
                                           OddMapFile{"LinkInTheSource", true, false},
                                           OddMapFile{"FifoInTheSource", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

bool SetImmutable(const std::string& path, bool on) { return SetFlags(path, FS_IMMUTABLE_FL, on); }

// Writes `path` and makes it immutable; false where the file system cannot.
bool Lock(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, "locked");
  return SetImmutable(path, true);
}

class MapSwitchImmutable : public MapSwitchWalks {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// An immutable file of the zone could not be removed with the old copy: the install is refused
// before anything is linked, and the zone keeps its files.
TEST_P(MapSwitchImmutable, FileInTheZoneRefusesTheInstall) {
  Prepare(GetParam(), Block());
  if (!Lock(ZoneDir() + "/sub/locked")) GTEST_SKIP() << "the test's file system keeps no immutable flag";
  old_["sub/locked"] = "locked";
  Start();
  ExpectRefused("is immutable or append-only");
}

// A staging directory left with an immutable file in it, and files the zone does not hold: it
// may be the zone's old directory, so the start-up sweep keeps it whole, logs that once and goes
// on with the other leftovers; an install does not reuse it.
TEST_P(MapSwitchImmutable, LeftoverTheSweepCannotRemoveIsLoggedOnceAndNotReused) {
  Prepare(GetParam(), Block());
  if (!Lock(StagingDir() + "/sub/locked")) GTEST_SKIP() << "the test's file system keeps no immutable flag";
  Seed(StagingDir(),
       {{"a.txt", "a.txt"}, {"sub/b.txt", "sub/b.txt"}, {"sub/inner/c.txt", "sub/inner/c.txt"}, {"z.txt", "z.txt"}});
  // Another zone's old copy, holding an older image only: a leftover the sweep removes.
  const std::string other = Stored(".c4000000-0000-4000-8000-000000000002.old");
  Seed(Stored("c4000000-0000-4000-8000-000000000002"),
       {{"usemap.pgm", "map"}, {"map.pbstream", "stream"}, {"map.yaml", "image: map.pgm\n"}});
  Seed(other, {{"usemap.pgm", "older map"}});
  Start();  // the sweep ends before the proxy serves
  const std::string swept = proxy_->Output();
  size_t lines = 0;
  for (size_t at = 0; (at = swept.find(".staging fail, err:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << swept;
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  const std::string staging = std::string(kStore) + "." + kZone + ".staging";
  EXPECT_NE(r.message.find(staging + " is left from an earlier install and could not be removed: " + staging +
                           "/sub/locked is immutable or append-only: clear its flag to install the zone"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(Held(), "old");
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(TreeSnapshot(StagingDir()), (std::map<std::string, std::string>{{"a.txt", "a.txt"},
                                                                            {"sub/b.txt", "sub/b.txt"},
                                                                            {"sub/inner/c.txt", "sub/inner/c.txt"},
                                                                            {"sub/locked", "locked"},
                                                                            {"z.txt", "z.txt"}}));
  EXPECT_FALSE(fs::exists(other)) << "the sweep stopped at the leftover it could not remove";
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchImmutable, ::testing::Values(false, true), InstallName);

// A leftover beside the zone that is itself immutable or append-only: it can be neither removed
// nor moved.
struct PinnedLeftover {
  const char* name;
  const char* suffix;  // of the hidden name beside the zone
  int flag;
  bool no_exchange;
  bool zone_missing;  // the zone's directory is missing: the old one is to be put back
};

void PrintTo(const PinnedLeftover& c, std::ostream* os) { *os << c.name; }

class MapSwitchPinnedLeftover : public MapSwitchWalkBase, public ::testing::WithParamInterface<PinnedLeftover> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// The answer names it and says to clear its flag, never to remove it or move it back; it keeps
// what it holds, and the zone what it held.
TEST_P(MapSwitchPinnedLeftover, TheAnswerSaysToClearItsFlag) {
  const PinnedLeftover& c = GetParam();
  Prepare(false, Block());
  if (c.zone_missing) fs::remove_all(ZoneDir());
  const std::string name = std::string(".") + kZone + c.suffix;
  Seed(Stored(name), {{"left.txt", "left"}});
  if (!SetFlags(Stored(name), c.flag, true)) GTEST_SKIP() << "the test's file system keeps no such flag";
  std::map<std::string, std::string> env;
  if (c.no_exchange) env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_RENAME_NO_EXCHANGE", "1"}};
  Start(env);
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(
      r.message.find(std::string(kStore) + name + " is immutable or append-only: clear its flag to install the zone"),
      std::string::npos)
      << r.message;
  EXPECT_EQ(r.message.find("remove it"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("move it back"), std::string::npos) << r.message;
  EXPECT_EQ(Held(), c.zone_missing ? "missing" : "old");
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(TreeSnapshot(Stored(name)), (std::map<std::string, std::string>{{"left.txt", "left"}}));
  ExpectRobotIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Each, MapSwitchPinnedLeftover,
    ::testing::Values(PinnedLeftover{"ImmutableStaging", ".staging", FS_IMMUTABLE_FL, false, false},
                      PinnedLeftover{"AppendOnlyStagingTwoRenames", ".staging", FS_APPEND_FL, true, false},
                      PinnedLeftover{"ImmutableAsideTwoRenames", ".old", FS_IMMUTABLE_FL, true, false},
                      PinnedLeftover{"ImmutableAsideWithTheZoneMissing", ".old", FS_IMMUTABLE_FL, false, true},
                      PinnedLeftover{"AppendOnlyAsideWithTheZoneMissing", ".old", FS_APPEND_FL, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The zone's directory itself immutable or append-only: from the start, or made so by another
// process as the new directory is completed, before it is put in place.
struct PinnedZone {
  const char* name;
  int flag;
  bool copy;
  bool no_exchange;
  bool meanwhile;
};

void PrintTo(const PinnedZone& c, std::ostream* os) { *os << c.name; }

class MapSwitchPinnedZone : public MapSwitchWalkBase, public ::testing::WithParamInterface<PinnedZone> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// The answer names the directory and says to clear its flag, whichever way the directory would
// have been put in place; a flag there from the start refuses the install before any record is
// read. The zone keeps its files, and installs once the flag is cleared.
TEST_P(MapSwitchPinnedZone, TheAnswerSaysToClearItsFlag) {
  const PinnedZone& c = GetParam();
  Prepare(c.copy, Block());
  std::map<std::string, std::string> env;
  if (c.no_exchange) env = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_RENAME_NO_EXCHANGE", "1"}};
  if (c.meanwhile) {
    env.insert({{"LD_PRELOAD", kFsFaultPreload},
                {"TARNWICK_FAULT_OP", "open"},
                {"TARNWICK_FAULT_PATH", std::string("*/map/.") + kZone + ".staging/editlayout.yaml"},
                {"TARNWICK_FAULT", "pin"},
                {"TARNWICK_FAULT_ONTO", std::string(kStore) + kZone}});
  } else if (!SetFlags(ZoneDir(), c.flag, true)) {
    GTEST_SKIP() << "the test's file system keeps no such flag";
  }
  Start(env);
  Outcome r = Switch(kZone);
  if (c.meanwhile) {
    ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
    if (proxy_->Output().find("fault not made") != std::string::npos) {
      GTEST_SKIP() << "the test's file system keeps no immutable flag";
    }
  } else {
    EXPECT_TRUE(records_->server().Calls().empty()) << "records were read for an install that could only fail";
  }
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(std::string("/opt/korvelin/data/resource/map/") + kZone +
                           " is immutable or append-only: clear its flag to install the zone"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(r.message.find("operation not permitted"), std::string::npos) << r.message;
  EXPECT_EQ(Held(), "old");
  EXPECT_FALSE(Recorded());
  EXPECT_FALSE(fs::exists(StagingDir()));
  ExpectRobotIdle();

  ASSERT_TRUE(SetFlags(ZoneDir(), FS_IMMUTABLE_FL | FS_APPEND_FL, false));
  r = Switch(kZone);
  EXPECT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectBlockPainted();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchPinnedZone,
                         ::testing::Values(PinnedZone{"ImmutableDownload", FS_IMMUTABLE_FL, false, false, false},
                                           PinnedZone{"AppendOnlyCopy", FS_APPEND_FL, true, false, false},
                                           PinnedZone{"ImmutableCopyTwoRenames", FS_IMMUTABLE_FL, true, true, false},
                                           PinnedZone{"AppendOnlyDownloadTwoRenames", FS_APPEND_FL, false, true, false},
                                           PinnedZone{"PinnedMeanwhileDownload", FS_IMMUTABLE_FL, false, false, true},
                                           PinnedZone{"PinnedMeanwhileCopyTwoRenames", FS_IMMUTABLE_FL, true, true,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry of the zone that could not go with its old copy, at a name the install skips or
// writes anew.
struct HeldName {
  const char* name;
  bool mount;  // a file from outside bound over it, else an immutable file
  bool copy;
};

void PrintTo(const HeldName& c, std::ostream* os) {
  *os << (c.mount ? "mount at " : "immutable ") << c.name << (c.copy ? ", copy" : ", download");
}

class MapSwitchHeldName : public MapSwitchWalkBase, public ::testing::WithParamInterface<HeldName> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// Refused before anything is staged, with the same answer as at any other name: the zone keeps
// every file, the mount stays where it is, and nothing is left beside the zone.
TEST_P(MapSwitchHeldName, RefusesTheInstall) {
  const HeldName& c = GetParam();
  Prepare(c.copy, Block());
  const std::string path = ZoneDir() + "/" + c.name;
  TempDir outside;
  if (c.mount) {
    WriteFile(outside / "file", "from outside");
    if (!fs::exists(path)) WriteFile(path, "under the mount");
    binds_[std::string(kStore) + kZone + "/" + c.name] = outside / "file";
    old_[c.name] = "from outside";
  } else {
    if (!Lock(path)) GTEST_SKIP() << "the test's file system keeps no immutable flag";
    old_[c.name] = "locked";
  }
  Start();
  view_ = true;  // the mount is the proxy's own
  ExpectRefused(c.mount ? "/" + std::string(c.name) + " is a mount point" : "is immutable or append-only");
  EXPECT_EQ(ReadAll(outside / "file"), c.mount ? "from outside" : "");
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchHeldName,
                         ::testing::Values(HeldName{"map.pgm", true, false}, HeldName{"usemap.pgm", true, true},
                                           HeldName{"editlayout.yaml", true, true},
                                           HeldName{"thumbnail.pgm", true, false},
                                           HeldName{"map.pbstream", true, false}, HeldName{"map.pgmbak", true, false},
                                           HeldName{"map.pgm", false, true}, HeldName{"usemapbak.pgm", false, false},
                                           HeldName{"map.yaml", false, false}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.mount ? "Mount_" : "Immutable_") +
                                              info.param.name + (info.param.copy ? "_Copy" : "_Download");
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// An entry of the zone held meanwhile by another process, a folder from outside bound over
// "sub", or "sub" made immutable: from the moment the new directory is completed, after the
// zone's entries were carried over and before the exchange, or as the carry-over enters "sub".
struct HeldMeanwhile {
  const char* name;
  bool mount;  // else immutable
  bool copy;
  bool no_exchange;
  bool carrying = false;  // as the carry-over enters "sub"
};

void PrintTo(const HeldMeanwhile& c, std::ostream* os) { *os << c.name; }

class MapSwitchHeldMeanwhile : public MapSwitchWalkBase, public ::testing::WithParamInterface<HeldMeanwhile> {
 protected:
  ImmutableCleanup cleanup_{res_.path()};
};

// The old copy is checked again once the new directory is in place: the old directory goes
// back, holding what was bound or pinned meanwhile, the new one goes, and the answer is the
// refusal an entry held from the start gets; so is the answer where the carry-over finds it.
TEST_P(MapSwitchHeldMeanwhile, PutsTheOldDirectoryBackAndRefuses) {
  const HeldMeanwhile& c = GetParam();
  Prepare(c.copy, Block());
  TempDir outside;
  Seed(outside.path(), {{"mine.txt", "not the store's"}});
  const auto before = TreeSnapshot(outside.path());
  if (!c.mount) {
    fs::create_directories(res_ / "probe");
    if (!SetImmutable(res_ / "probe", true)) GTEST_SKIP() << "the test's file system keeps no immutable flag";
    SetImmutable(res_ / "probe", false);
  }
  const std::string sub = std::string(kStore) + kZone + "/sub";
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", kFsFaultPreload},
      {"TARNWICK_FAULT_OP", c.carrying ? "mkdir" : "open"},
      {"TARNWICK_FAULT_PATH", std::string("*/map/.") + kZone + ".staging/" + (c.carrying ? "sub" : "editlayout.yaml")},
      {"TARNWICK_FAULT", c.mount ? "bind" : "pin"},
      {"TARNWICK_FAULT_FROM", outside.path()},
      {"TARNWICK_FAULT_ONTO", sub}};
  if (c.no_exchange) env["TARNWICK_RENAME_NO_EXCHANGE"] = "1";
  Start(env);
  Outcome r = Switch(kZone);
  ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
  ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_NE(r.message.find(sub + (c.mount ? " is a mount point: the zone's files are not carried over across it, "
                                            "unmount it to install the zone"
                                          : " is immutable or append-only and could not be removed with the old "
                                            "files: clear its flag to install the zone")),
            std::string::npos)
      << r.message;
  // The zone's own files, under what is bound over them, and nothing beside them.
  EXPECT_EQ(Held(), "old");
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  ExpectRobotIdle();
  // As the proxy sees them: the mount went back with the old directory.
  view_ = true;
  ExpectNothingLeftBeside();
  if (c.mount) {
    EXPECT_EQ(TreeSnapshot(ZoneDir() + "/sub"), before) << "the mount did not go back with the old directory";
  }
  EXPECT_EQ(TreeSnapshot(outside.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchHeldMeanwhile,
                         ::testing::Values(HeldMeanwhile{"MountedDownload", true, false, false},
                                           HeldMeanwhile{"MountedCopyTwoRenames", true, true, true},
                                           HeldMeanwhile{"PinnedDownloadTwoRenames", false, false, true},
                                           HeldMeanwhile{"PinnedCopy", false, true, false},
                                           HeldMeanwhile{"MountedAsCarriedOver", true, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::testutil
