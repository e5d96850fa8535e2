// The shipped binary's map switch on a resource root that is an overlay, as on robots that boot
// a read-only image with a writable layer over it: in the proxy's own mount namespace, each
// layer on a tmpfs of its own. There directories report the overlay's device and files their
// layer's, all on one mount, and a directory of the lower layer cannot be renamed.

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_overlay {
namespace {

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
  std::map<std::string, std::string> Upper() const {
    std::map<std::string, std::string> entries;
    const fs::path top = proxy_->UpperLayer(kResource);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const fs::file_type type = e.symlink_status().type();
      entries[e.path().lexically_relative(top)] =
          type == fs::file_type::regular ? ReadAll(e.path()) : "type " + std::to_string(static_cast<int>(type));
    }
    return entries;
  }

  // The user did as the answer said, and removed the store path `rel` with their files: the zone
  // then installs, without them.
  void ExpectInstallsOnceRemoved(const std::string& rel) {
    fs::remove_all(Stored(rel));
    Outcome r = Switch(kZone);
    ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
    ExpectRobotCommanded(kZone);
    for (const char* own : {"notes.txt", "sub/inner.txt", ".git/HEAD"}) new_.erase(own);
    EXPECT_EQ(Held(), "new");
    EXPECT_TRUE(Recorded());
    ExpectNothingLeftBeside();
  }

  static constexpr char kResource[] = "/opt/korvelin/data/resource";
  TempDir upper_;
};

// Copy, else download; directories replaced by two renames where exchanges are refused, else by
// one exchange.
class MapSwitchOverlayInstalls : public MapSwitchOverlay, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    MapSwitchOverlay::SetUp();
    if (std::get<1>(GetParam())) env_ = {{"LD_PRELOAD", kFsFaultPreload}, {"TARNWICK_RENAME_NO_EXCHANGE", "1"}};
  }

  std::map<std::string, std::string> env_;
};

std::string InstallName(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
         (std::get<1>(info.param) ? "_TwoRenames" : "_Exchange");
}

// Copy, else download; mounts told by /proc/self/mountinfo, else by the mount id.
class MapSwitchOverlayCarries : public MapSwitchOverlay,
                                public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// A zone new to the robot is installed, and one made after the boot is replaced with the user's
// files carried over; a copy reads its source from the image.
TEST_P(MapSwitchOverlayCarries, InstallsAndCarriesTheUsersFilesOver) {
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
  ExpectNothingLeftBeside();
}

// A zone directory of the image itself cannot be replaced: the answer says so and what to do,
// and the zone and the store stay as they were. Once it is removed, the zone installs.
TEST_P(MapSwitchOverlayInstalls, AZoneOfTheImageIsRefusedWithWhatToDo) {
  Prepare(std::get<0>(GetParam()), Block());
  ExpectBlockPainted();
  StartOnOverlay(env_);
  // Found at the first attempt's exchange; from then on refused before anything is fetched,
  // staged or copied up.
  std::map<std::string, std::string> upper;
  size_t calls = 0;
  for (int i = 0; i < 2; ++i) {
    Outcome r = Switch(kZone);
    EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
    EXPECT_NE(
        r.message.find(std::string(kZone) + " lies in the read-only lower layer of an overlay and cannot be replaced"),
        std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("remove it to install the zone"), std::string::npos) << r.message;
    EXPECT_EQ(Held(), "old");
    EXPECT_FALSE(Recorded());
    ExpectNothingLeftBeside();
    if (i > 0) {
      EXPECT_EQ(records_->server().Calls().size(), calls) << "fetched again";
      EXPECT_EQ(Upper(), upper) << "written again";
    }
    calls = records_->server().Calls().size();
    upper = Upper();
  }
  ExpectRobotIdle();

  ExpectInstallsOnceRemoved(kZone);
}

// The image ships the zone's old directory put aside by an install that did not end, and no
// zone directory: it cannot be moved back out of the lower layer. Whatever the user then makes
// at the zone's name (an empty directory, then one holding a file copied out), every switch is
// refused with what to do before anything is fetched, and neither an install nor a start removes
// the old copy with the user's files; once the user removed it, the zone installs.
TEST_P(MapSwitchOverlayInstalls, AnOldCopyThatCannotBePutBackIsKept) {
  Prepare(std::get<0>(GetParam()), Block());
  ExpectBlockPainted();
  const std::string aside = std::string(".") + kZone + ".old";
  fs::rename(Stored(kZone), Stored(aside));
  // With the running proxy, then after a restart that boots with what it wrote.
  auto expect_kept = [&](const std::optional<std::map<std::string, std::string>>& zone) {
    for (int start = 0; start < 2; ++start) {
      if (start > 0) {
        KeepUpper();
        StartOnOverlay(env_);
      }
      for (int i = 0; i < 2; ++i) {
        const size_t calls = records_->server().Calls().size();
        Outcome r = Switch(kZone);
        EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
        EXPECT_NE(r.message.find(std::string(kStore) + aside +
                                 " lies in the read-only lower layer of an overlay and could not be put back: copy "
                                 "out any files of your own and remove it to install the zone"),
                  std::string::npos)
            << r.message;
        EXPECT_EQ(records_->server().Calls().size(), calls) << "fetched for an install refused";
        EXPECT_EQ(fs::exists(Stored(kZone)), zone.has_value());
        if (zone) {
          EXPECT_EQ(TreeSnapshot(Stored(kZone)), *zone);
        }
        EXPECT_FALSE(Recorded());
        EXPECT_EQ(TreeSnapshot(Stored(aside)), old_);
      }
    }
  };
  StartOnOverlay(env_);
  expect_kept(std::nullopt);
  fs::create_directory(Stored(kZone));
  expect_kept(std::map<std::string, std::string>{});
  WriteFile(Stored(std::string(kZone) + "/copied.txt"), "copied out");
  expect_kept(std::map<std::string, std::string>{{"copied.txt", "copied out"}});
  ExpectRobotIdle();

  new_["copied.txt"] = "copied out";
  ExpectInstallsOnceRemoved(aside);
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchOverlayInstalls,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), InstallName);
INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchOverlayCarries,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Copy" : "Download") +
                                  (std::get<1>(info.param) ? "_ByMountinfo" : "_ByMountId");
                         });

// An install ended part way: the start gives the zone its old directory back and removes what
// the new one was built in, and an image's zone loses the save that did not end; the zone then
// installs.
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
  Seed(Stored(image_zone), {{"map.pgmbak", "unfinished"}, {"keep.txt", "kept"}});
  StartOnOverlay();

  EXPECT_EQ(Held(), "old") << proxy_->Output();
  EXPECT_FALSE(fs::exists(Stored(aside)));
  EXPECT_FALSE(fs::exists(Stored(staging))) << proxy_->Output();
  EXPECT_FALSE(fs::exists(Stored(image_zone + "/map.pgmbak")));
  EXPECT_EQ(ReadAll(Stored(image_zone + "/keep.txt")), "kept");

  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  ExpectNothingLeftBeside();
}

}  // namespace
}  // namespace tarn::testutil::map_switch_overlay
