// Modes where the file system may keep none, and sums of staged files changed after their check.
//
// vfat and exFAT (and FUSE file systems over them) refuse a chmod and show every entry the mount's
// mode. The store gives a kept copy its original's mode and a zone's folder 0755, whatever the
// umask: a refusal goes on only where the entry then shows what its original or its parent shows,
// as there; elsewhere an entry other programs could not read would stay, and the install fails.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ostream>

#include "map_store_fixture.h"
#include "mapstore/internal/store_dirs.h"
#include "support/fd.h"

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

// A staged file written in place after its sum was checked, before the install's intent: the same
// file and size, other bytes. The sum the check read no longer stands for it: a summed file fails
// the install, which leaves the previous version whole, without a record; a file the cloud gives
// no sum for goes in as it stands.
class MapStoreChangedSinceCheckTest : public MapStoreTest {
 protected:
  // Writes `bytes` over the start of `path` in place, once the clock has left the tick of its last
  // change: a write within that tick shows no new time (a coarse clock, as vfat's and exFAT's
  // are, cannot tell it).
  static void WriteInPlace(const std::string& path, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    for (timespec now{};;) {
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
      if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
        break;
      ::sched_yield();
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << path;
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    struct stat after {};
    ASSERT_EQ(::fstat(fd.get(), &after), 0);
    ASSERT_EQ(after.st_ino, st.st_ino);
    ASSERT_EQ(after.st_size, st.st_size) << "not a write in place";
  }
};

TEST_F(MapStoreChangedSinceCheckTest, ASummedFileFailsTheInstallWithThePreviousVersionWhole) {
  const struct {
    const char* name;
    bool summed;
  } cases[] = {{"map.pbstream", true}, {"usemap.pgm", true}, {"map.yaml", false}};
  const std::string record = Map(std::string("zone/") + kZone);
  fs::create_directories(Map("zone"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Map(kZone));
    fs::create_directories(Map(kZone));
    const std::map<std::string, std::string> previous = {{"map.pbstream", "old pbstream"},
                                                         {"usemap.pgm", "old usemap"},
                                                         {"map.yaml", "image: map.pgm\n"},
                                                         {"map.pgm", "old map"}};
    for (const auto& [name, bytes] : previous) WriteFile(Map(kZone) + "/" + name, bytes);
    std::string changed;
    Error err;
    {
      MapStore::Staged staged;
      err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, "", staged);
      ASSERT_TRUE(err.ok()) << err.message();
      auto complete = [&](const std::string& staging) {
        const std::string path = staging + "/" + c.name;
        changed = ReadAll(path);
        changed.replace(0, 1, changed[0] == 'x' ? "y" : "x");
        WriteInPlace(path, changed.substr(0, 1));
        return Error();
      };
      auto save = [&](bool*) {
        WriteFile(record, "record");
        return Error();
      };
      err = store_->FinishInstall(staged, complete, save);
    }
    if (c.summed) {
      ASSERT_FALSE(err.ok()) << "installed bytes the cloud never sent";
      EXPECT_NE(err.message().find(std::string(c.name) + " changed since its sum was checked"), std::string::npos)
          << err.message();
      EXPECT_EQ(Snapshot(Map(kZone)), previous);
      EXPECT_FALSE(fs::exists(record));
    } else {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(Map(kZone) + "/" + c.name), changed);
      EXPECT_EQ(ReadAll(Map(kZone) + "/map.pbstream"), pbstream_);
      EXPECT_EQ(ReadAll(record), "record");
      fs::remove(record);
    }
  }
}

}  // namespace
}  // namespace tarn::mapstore::store_test
