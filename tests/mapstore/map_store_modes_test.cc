// Modes where the file system may keep none.
//
// vfat and exFAT (and FUSE file systems over them) refuse a chmod and show every entry the mount's
// mode. The store gives a kept copy its original's mode and a zone's folder 0755, whatever the
// umask: a refusal goes on only where the entry then shows what its original or its parent shows,
// as there; elsewhere an entry other programs could not read would stay, and the install fails.

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "map_store_fixture.h"
#include "mapstore/internal/store_dirs.h"

namespace tarn::mapstore::store_test {
namespace {

using internal::CopyFile;
using internal::CopyTo;

constexpr char kNoModes[] = "the file system keeps no modes";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct ModeCase {
  const char* name;
  const char* refusal;  // what every chmod answers
  mode_t umask;         // the process's: what an entry shows where the chmod did nothing
  bool goes_on;
  const char* reason;  // the refusal's text
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Under the umask 022 a copy of a 0644 file shows 0644, and a folder made beside others of 0755
// shows 0755, as every entry of a vfat mount shows one mode; under 077 they show 0600 and 0700,
// which a file system that keeps modes and refused one would leave.
const ModeCase kModeCases[] = {
    {"NoModesEnosys", "ENOSYS", 022, true, "function not implemented"},
    {"NoModesEperm", "EPERM", 022, true, "operation not permitted"},
    {"NoModesEopnotsupp", "EOPNOTSUPP", 022, true, "operation not supported"},
    {"RefusedAndUnlikeEnosys", "ENOSYS", 077, false, "function not implemented"},
    {"RefusedAndUnlikeEperm", "EPERM", 077, false, "operation not permitted"},
};

class MapStoreModesTest : public MapStoreTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // Runs `run` in a child whose every chmod is refused, under the case's umask; what it answered
  // and logged, in `said`.
  int Refused(const std::function<Error()>& run, std::string* said) {
    const ModeCase& c = GetParam();
    const std::string out = dir_ / "said";
    const int status = InChild({{"TARNWICK_CHMOD_REFUSED", c.refusal}}, [&] {
      ::umask(c.umask);
      testutil::LogCapture logs;
      const Error err = run();
      WriteFile(out, err.message() + "\n" + logs.text());
      return err.ok();
    });
    *said = ReadAll(out);
    return status;
  }
};

// Two kept copies: where each shows its original's mode, both are made, and the refusal is logged
// once; else the first fails with the refusal, and nothing stands at its name.
TEST_P(MapStoreModesTest, AKeptCopyGoesOnOnlyWhereItShowsItsOriginalsMode) {
  const ModeCase& c = GetParam();
  const std::string from = dir_ / "original", first = dir_ / "first", second = dir_ / "second";
  WriteFile(from, "kept bytes");
  ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
  std::string said;
  const int status = Refused(
      [&] {
        const CopyTo how{.existing = Existing::kRefuse, .keep_mode = true};
        Error err = CopyFile(from, first, how);
        return err.ok() ? CopyFile(from, second, how) : err;
      },
      &said);
  if (c.goes_on) {
    ASSERT_EQ(status, 0) << said;
    for (const std::string& copy : {first, second}) {
      EXPECT_EQ(ReadAll(copy), "kept bytes");
      EXPECT_EQ(ModeOf(copy), 0644u);
    }
    EXPECT_EQ(Count(said, kNoModes), 1u) << said;
    EXPECT_NE(said.find(std::string("chmod ") + first + ": " + c.reason), std::string::npos) << said;
  } else {
    ASSERT_EQ(status, 1) << said;
    EXPECT_TRUE(said.starts_with(std::string("chmod ") + first + ": " + c.reason)) << said;
    EXPECT_EQ(said.find(kNoModes), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  }
}

// A first install makes the zone's folder beside `map/`'s others, which show 0755: where it shows
// that too the install goes on; else it fails with the refusal and removes the folder it made, so
// that no later install takes it as it is.
TEST_P(MapStoreModesTest, AZonesFolderGoesOnOnlyWhereItShowsItsParentsMode) {
  const ModeCase& c = GetParam();
  ASSERT_EQ(::chmod(Map("").c_str(), 0755), 0);
  std::string said;
  const int status = Refused([&] { return store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, ""); }, &said);
  if (c.goes_on) {
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(ModeOf(Map(kZone)), 0755u);
    EXPECT_EQ(ReadAll(Map(kZone) + "/map.pbstream"), pbstream_);
    EXPECT_EQ(ReadAll(Map(kZone) + "/usemap.pgm"), usemap_);
    EXPECT_EQ(Count(said, kNoModes), 1u) << said;
  } else {
    ASSERT_EQ(status, 1) << said;
    EXPECT_NE(said.find(std::string(kZone) + ": " + c.reason), std::string::npos) << said;
    EXPECT_TRUE(said.starts_with("chmod ")) << said;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Map(kZone)))) << "an unreadable folder was left";
  }
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, MapStoreModesTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::mapstore::store_test
