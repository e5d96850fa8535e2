// The shipped binary's map switch on resource roots other than a plain directory. An overlay, as
// on robots that boot a read-only image with a writable layer over it: in the proxy's own mount
// namespace, each layer on a tmpfs of its own, so that directories report the overlay's device and
// files their layer's, all on one mount, and a directory of the lower layer cannot be renamed. The
// store renames only its own files, which the overlay copies up, so a zone of the image installs in
// place: its directory stays where it is, and the user's files in the lower layer stay there as
// they were. And a tmpfs.

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_overlay {
namespace {

using Files = std::map<std::string, std::string>;

constexpr char kShownStore[] = "/opt/korvelin/data/resource/map/";

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MapSwitchOverlay : public MapSwitchVersions {
 protected:
  static constexpr char kFresh[] = "c4000000-0000-4000-8000-000000000011";
  static constexpr char kFreshInfo[] = "c4000000-0000-4000-8000-0000000000f2";

  // What the test puts in the store before the start is the image, the lower layer; the upper
  // one starts empty.
  void SetUp() override {
    MapSwitchVersions::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (const std::string why = OverlayRefused(); !why.empty()) GTEST_SKIP() << why;
    overlays_["/opt/korvelin/data/resource"] = {res_.path(), upper_.path()};
  }

  // Moves what the test put at a store path into the upper layer: made after the boot.
  void Lift(const std::string& rel) {
    const fs::path to = upper_ / ("map/" + rel);
    fs::create_directories(to.parent_path());
    fs::rename(Stored(rel), to);
  }

  // Starts the proxy, and from then on looks at the store as the proxy does.
  void StartOnOverlay(const std::map<std::string, std::string>& env = {}) {
    Start(env);
    view_ = true;
  }

  // The next start boots with what the running proxy wrote to its upper layer, as a robot's
  // writable layer keeps it.
  void KeepUpper() {
    for (const auto& e : fs::directory_iterator(upper_.path())) fs::remove_all(e.path());
    ASSERT_EQ(std::system(("cp -a '" + proxy_->UpperLayer(kResource) + "/.' '" + upper_.path() + "'").c_str()), 0);
  }

  // Every entry of the running proxy's upper layer: a file with its content, anything else with
  // its type.
  Files Upper() const {
    Files entries;
    const fs::path top = proxy_->UpperLayer(kResource);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const fs::file_type type = e.symlink_status().type();
      entries[e.path().lexically_relative(top)] =
          type == fs::file_type::regular ? ReadAll(e.path()) : "type " + std::to_string(static_cast<int>(type));
    }
    return entries;
  }

  // The user's own entries of the zone, by their paths in it.
  static constexpr const char* kUsers[] = {"notes.txt", "sub", "sub/inner.txt", ".git", ".git/HEAD"};

  static constexpr char kResource[] = "/opt/korvelin/data/resource";
  TempDir upper_;
};

class MapSwitchOverlayInstalls : public MapSwitchOverlay, public ::testing::WithParamInterface<bool> {};

std::string InstallName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Copy" : "Download"; }

// A zone of the image installs in place, copied from the image or downloaded: the new map files go
// into the upper layer, the user's files stay in the lower one, untouched (not even copied up), and
// after a restart that boots with what was written the zone holds the same.
TEST_P(MapSwitchOverlayInstalls, AZoneOfTheImageInstallsInPlace) {
  Prepare(GetParam(), Block());
  ExpectBlockPainted();
  StartOnOverlay();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  ExpectNothingLeftBeside();
  const Files upper = Upper();
  for (const char* own : kUsers) {
    EXPECT_EQ(upper.count(std::string("map/") + kZone + "/" + own), 0u) << own << " was copied up";
  }
  EXPECT_EQ(upper.at(std::string("map/") + kZone + "/usemap.pgm"), usemap_);

  KeepUpper();
  StartOnOverlay();
  EXPECT_EQ(Held(), "new") << proxy_->Output();
  EXPECT_TRUE(Recorded());
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchOverlayInstalls, ::testing::Bool(), InstallName);

// Copy, else download; mounts told by /proc/self/mountinfo, else by the mount id.
class MapSwitchOverlayMadeAfterTheBoot : public MapSwitchOverlay,
                                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// A zone new to the robot is installed, and one made after the boot installs in place beside the
// user's files; a copy reads its source from the image.
TEST_P(MapSwitchOverlayMadeAfterTheBoot, InstallsBesideTheUsersFiles) {
  const auto [copy, by_mountinfo] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  Lift(kZone);
  AddZone({.id = kFresh,
           .info = kFreshInfo,
           .source = copy ? std::optional(std::string(kStore) + "shared") : std::nullopt});
  if (by_mountinfo) {
    StartOnOverlay({{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_NO_MOUNT_ID", "1"}});
  } else {
    StartOnOverlay();
  }
  const ino_t inode = InodeOf(Stored(kZone));

  Outcome r = Switch(kFresh);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kFresh);
  EXPECT_EQ(ReadAll(Stored(std::string(kFresh) + "/usemap.pgm")), usemap_);
  EXPECT_TRUE(ReadAll(Stored(std::string(kFresh) + "/map.pbstream")) == pbstream_);
  EXPECT_TRUE(fs::exists(Stored(std::string("zone/") + kFresh)));

  r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(InodeOf(Stored(kZone)), inode) << "the zone's directory was replaced";
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchOverlayMadeAfterTheBoot,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
                                  (std::get<1>(info.param) ? "_ByMountinfo" : "_ByMountId");
                         });

class MapSwitchOverlayOldCopy : public MapSwitchOverlay, public ::testing::WithParamInterface<bool> {};

// The zone's old directory, put aside by an install of an earlier store that did not end, and no
// zone directory. Made after the boot, the start puts it back by its rename; shipped in the image,
// it cannot be moved out of the lower layer: the start says so and names what it holds, at every
// start, and keeps it as it is. Either way the zone installs, in place or anew.
TEST_P(MapSwitchOverlayOldCopy, IsPutBackOrKeptAndTheZoneInstalls) {
  const bool lifted = GetParam();
  Prepare(false, Block());
  ExpectBlockPainted();
  const std::string aside = std::string(".") + kZone + ".old";
  fs::rename(Stored(kZone), Stored(aside));
  if (lifted) Lift(aside);
  StartOnOverlay();
  const std::string shown_aside = kShownStore + aside, shown_zone = kShownStore + std::string(kZone);
  const std::string named = shown_aside + " holds .git and 4 more that " + shown_zone +
                            " does not: copy out any files of your own and remove it";
  if (lifted) {
    EXPECT_EQ(Held(), "old") << proxy_->Output();
    EXPECT_FALSE(fs::exists(Stored(aside)));
  } else {
    EXPECT_TRUE(proxy_->WaitForOutput(named)) << proxy_->Output();
    EXPECT_NE(
        proxy_->Output().find(shown_aside + " holds the old files of " + shown_zone + " and could not be put back"),
        std::string::npos)
        << proxy_->Output();
    EXPECT_FALSE(fs::exists(Stored(kZone)));
    EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);
  }

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_TRUE(Recorded());
  if (lifted) {
    EXPECT_EQ(Held(), "new");
    ExpectNothingLeftBeside();
    return;
  }
  // Made anew, with the map's files only; the old copy keeps the user's.
  for (const char* own : {"notes.txt", "sub/inner.txt", ".git/HEAD"}) new_.erase(own);
  EXPECT_EQ(Held(), "new");
  EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);

  // Named again at the next start, and the zone installs again beside it.
  KeepUpper();
  StartOnOverlay();
  EXPECT_TRUE(proxy_->WaitForOutput(named)) << proxy_->Output();
  fs::remove(Stored(std::string("zone/") + kZone));
  r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);
}

INSTANTIATE_TEST_SUITE_P(Each, MapSwitchOverlayOldCopy, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "MadeAfterTheBoot" : "InTheImage"); });

// What installs ended part way left: an earlier store's old directory made after the boot is put
// back, the new one it was building goes, and of a zone of the image the start removes the save
// that did not end and the staging directory of an install that did not begin to put anything in
// place; the zone then installs.
TEST_F(MapSwitchOverlay, StartUpRecovers) {
  Prepare(false, Block());
  ExpectBlockPainted();
  const std::string aside = std::string(".") + kZone + ".old", staging = std::string(".") + kZone + ".staging";
  fs::rename(Stored(kZone), Stored(aside));
  Lift(aside);
  // What the new directory was built in: new map files, and the zone's own entries carried over.
  Seed(Stored(staging), {{"usemap.pgm", "half"}, {"sub/inner.txt", old_.at("sub/inner.txt")}});
  Lift(staging);
  const std::string image_zone = "c4000000-0000-4000-8000-000000000021";
  Seed(Stored(image_zone),
       {{"map.pgmbak", "unfinished"},
        {"keep.txt", "kept"},
        {".tarnwick-install.staging/.tarnwick-install.sign", "tarnwick install of " + image_zone + " 0123abcd\n"},
        {".tarnwick-install.staging/usemap.pgm", "half"}});
  StartOnOverlay();

  EXPECT_EQ(Held(), "old") << proxy_->Output();
  EXPECT_FALSE(fs::exists(Stored(aside)));
  EXPECT_FALSE(fs::exists(Stored(staging))) << proxy_->Output();
  EXPECT_EQ(TreeSnapshot(Stored(image_zone)), (Files{{"keep.txt", "kept"}})) << proxy_->Output();
  EXPECT_FALSE(fs::exists(Stored(image_zone + "/.tarnwick-install.staging")));

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  ExpectNothingLeftBeside();
}

// Makes the test's directories, the store among them, on the tmpfs at /dev/shm: the fixture's are
// made as it is constructed, after this base.
struct OnTmpfs {
  OnTmpfs() {
    if (const char* dir = std::getenv("TMPDIR")) saved = dir;
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  void Restore() const {
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved;
};

class MapSwitchTmpfs : private OnTmpfs, public MapSwitchVersions, public ::testing::WithParamInterface<bool> {
 protected:
  MapSwitchTmpfs() { Restore(); }
  void SetUp() override {
    struct statfs st {};
    if (::statfs(res_.path().c_str(), &st) != 0 || st.f_type != TMPFS_MAGIC) {
      GTEST_SKIP() << "no tmpfs at /dev/shm";
    }
    MapSwitchVersions::SetUp();
  }
};

// On a tmpfs the zone installs in place too, and a kill amid the renames is undone by the next
// start: the zone's directory is the same throughout.
TEST_P(MapSwitchTmpfs, InstallsInPlaceAndAKillIsUndone) {
  Prepare(GetParam(), Block());
  ExpectBlockPainted();
  const ino_t inode = InodeOf(Stored(kZone));
  Start({{"LD_PRELOAD", kFsFaultPreload},
         {"TARNWICK_FAULT_OP", "rename"},
         {"TARNWICK_FAULT_PATH", std::string("*/map/") + kZone + "/map.pgm"},
         {"TARNWICK_FAULT", "exit"}});
  Switch(kZone);
  ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step" << proxy_->Output();

  Start();
  EXPECT_EQ(Held(), "old") << proxy_->Output();
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(InodeOf(Stored(kZone)), inode) << "the zone's directory was replaced";
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchTmpfs, ::testing::Bool(), InstallName);

}  // namespace
}  // namespace tarn::testutil::map_switch_overlay
