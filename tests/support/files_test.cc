/*
 * Exercises the path, checksum, record and temporary-file helpers against a real file system;
 * tests that need files work in a TempDir of their own. Records go out through SaveAsPb and come
 * back through ReadRecord, while ReadAll and Listing look at the raw bytes and names, so a save is
 * judged by what it leaves on disk. Links, fifos, folders and hard links are planted at the names
 * under test, and the resulting error texts are compared word for word. The umask, file size
 * limit, SIGXFSZ action and logger output belong to the whole process, so code that changes them
 * here either sets them again afterwards or does it in a forked child.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/test_util.h"
#include "support/fd.h"
#include "support/format.h"
#include "support/log.h"
#include "support/mutex.h"
#include "utils/uuid.pb.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the result
// compares directly with a value such as 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// umask() has no read-only form: the mask is learned by setting another one, then put back. In
// between the process mask is 0, so nothing else in the process should be creating files at that
// moment.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Directory iteration has no defined order, hence the sort. Names that start with a dot are
// included, which is what lets a leftover temporary show up in a comparison.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects the error lines of the process logger while alive.
class LogCapture {
 public:
  // The logger keeps a callback that points at this object, so the object must stay where it is
  // until the destructor installs another output.
  LogCapture() {
    log::GetLogger().SetOutput([this](std::string_view line) {
      // A line may be logged on another thread while Text() is reading, so both sides take the
      // lock.
      MutexLock lock(&mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  // Installs a plain stderr writer instead of whatever output was there before. Captures therefore
  // do not nest: once an inner one ends, an outer one receives no more lines.
  ~LogCapture() {
    log::GetLogger().SetOutput(
        [](std::string_view line) { return std::fwrite(line.data(), 1, line.size(), stderr) == line.size(); });
  }
  // Joins the lines as they came, adding no separator, and returns a copy that stays valid after
  // the lock is released.
  std::string Text() {
    MutexLock lock(&mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// Fails after handing out `good` bytes.
class BrokenReader : public Reader {
 public:
  explicit BrokenReader(std::string good) : good_(std::move(good)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (good_.empty()) return Error("unexpected EOF");
    size_t n = std::min(buf.size(), good_.size());
    std::copy_n(good_.data(), n, buf.data());
    good_.erase(0, n);
    return n;
  }

 private:
  std::string good_;
};

TEST(PathElement, RefusesEscapes) {
  struct Case {
    std::string id;
    bool ok;
  };
  // A single dot inside a name is fine, as in `map.pgm`, yet `x..` is refused although it would
  // not climb to a parent. The last entry is built with an explicit length of 3, because a plain
  // literal would end at the zero byte and test only `a`.
  const Case cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"map.pgm", true},
      {"..", false},
      {".", false},
      {"", false},
      {"a/b", false},
      {"/etc", false},
      {"../x", false},
      {"x..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    Error err = CheckPathElement(c.id);
    EXPECT_EQ(err.ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_NE(err.message().find("invalid path element"), std::string::npos);
    }
  }
}

// The paths need not exist, since only the text is worked on. In `../a/../..` the middle `..`
// cancels `a`, and the other two have nothing left to cancel, which gives `../..`. Under the root
// there is nothing above, so `/..` is just `/`.
TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/opt/res/../res/map/z", "/opt/res/map/z"},
      {"/..", "/"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"./map/zone", "map/zone"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathExists, ReportsExistenceAndFailures) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // The link itself exists but its target does not; PathExists follows it and has to answer false,
  // not an error.
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  fs::create_symlink(tmp / "file", tmp / "link");

  struct Case {
    std::string path;
    bool exists;
    std::string error;
  };
  // Absence is a plain false, but a path that runs through a regular file is an error. In the
  // expected text `/` binds tighter than `+`, so the path is joined first and then placed between
  // the words.
  const Case cases[] = {
      {tmp.path(), true, ""},        {tmp / "file", true, ""},
      {tmp / "link", true, ""},      {tmp / "missing", false, ""},
      {tmp / "dangling", false, ""}, {tmp / "file/below", false, "stat " + tmp / "file/below" + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = PathExists(c.path);
    // An empty `error` means that the call itself must succeed, whichever answer it gives.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.exists);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CalculateFileMD5, DigestsWholeFileFromStart) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    WriteFile(tmp / "f", c.content);
    int fd = ::open((tmp / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Leaves the descriptor in the middle of the file, at byte 1 of 3 for `abc`. The digest can
    // match only if the function goes back to the start by itself.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.content.size() / 2), SEEK_SET),
              static_cast<off_t>(c.content.size() / 2));
    EXPECT_EQ(*CalculateFileMD5(fd), c.md5);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.content.size())) << "position left at the end";
    EXPECT_EQ(*CalculateFileMD5(fd), c.md5) << "a second call reads from the start again";
    ::close(fd);
  }
  // A negative descriptor gets this text and not the "bad file descriptor" that a system call on
  // it would report.
  EXPECT_EQ(CalculateFileMD5(-1).error().message(), "invalid argument");
  // A folder opens read-only without trouble, so the failure must come from the checksum call.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(CalculateFileMD5(dir).ok()) << "a directory cannot be read";
  ::close(dir);
}

// A sum of a file of a known size: none where it holds fewer or more bytes, and a file larger than
// that is read no further than one byte past it.
TEST(CalculateFileMD5, OfASizeReadsNoFurtherThanOneBytePastIt) {
  TempDir tmp;
  const std::string big(200000, 'a');
  struct Case {
    std::string content;
    off_t size;
    std::optional<std::string> md5;
  };
  // nullopt stands for a call that succeeds but gives no sum, because the size differs; the test
  // keeps this apart from an error. Both directions are covered: `abc` is asked for as 4 bytes and
  // as 2.
  const Case cases[] = {
      {"", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", 3, "900150983cd24fb0d6963f7d28e17f72"},
      {big, 200000, "561b1994f6baacd6e5eaf4baaa12849f"},
      {"abc", 4, std::nullopt},
      {"abc", 2, std::nullopt},
      {big, 0, std::nullopt},
      {big, 70000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d bytes, %d asked", c.content.size(), c.size));
    WriteFile(tmp / "f", c.content);
    int fd = ::open((tmp / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto sum = CalculateFileMD5(fd, c.size);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    EXPECT_EQ(*sum, c.md5);
    // One byte beyond the size is enough to learn that a file is too large. For the 200000-byte
    // file asked for as 70000, the offset may reach 70001 at most; asked for as 0, it may reach 1.
    EXPECT_LE(::lseek(fd, 0, SEEK_CUR), c.size + 1) << "read further than one byte past the size";
    ::close(fd);
  }
  EXPECT_EQ(CalculateFileMD5(-1, 0).error().message(), "invalid argument");
}

::utils::UUID Record(const std::string& bytes) {
  ::utils::UUID r;
  // Takes any bytes, from `old` to 100000 letters: the tests need contents they can recognise, not
  // a real identifier.
  r.set_uuid(bytes);
  return r;
}

TEST(RecordFiles, SaveAndReadBack) {
  TempDir tmp;
  const std::string dir = tmp / "store/zone";  // missing parents are created
  ASSERT_TRUE(SaveAsPb(dir, "rec", Record("0123456789abcdef")).ok());
  // Folders are expected at 0755 and files at 0666, both less the umask: with a umask of 022 that
  // is 0755 and 0644. A file created with a fixed private mode and then renamed into place would
  // fail here.
  EXPECT_EQ(ModeOf(dir), 0755 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(dir + "/rec"), 0666 & ~CurrentUmask());
  // Exactly the wire encoding, nothing around it.
  EXPECT_EQ(ReadAll(dir + "/rec"), Record("0123456789abcdef").SerializeAsString());

  ::utils::UUID back = Record("stale content");
  // `back` starts out with other contents, so a read that merged into the message or left it alone
  // would be noticed.
  ASSERT_TRUE(ReadRecord(dir, "rec", &back).ok());
  EXPECT_EQ(back.uuid(), "0123456789abcdef");

  // Overwriting replaces; an empty record is an empty file and reads back empty.
  ASSERT_TRUE(SaveAsPb(dir, "rec", ::utils::UUID()).ok());
  // A message with no field set serializes to zero bytes, so an empty file is a valid record and
  // not a sign of damage.
  EXPECT_EQ(fs::file_size(dir + "/rec"), 0u);
  ASSERT_TRUE(ReadRecord(dir, "rec", &back).ok());
  EXPECT_EQ(back.uuid(), "");
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"rec"}) << "no temporary file left behind";
}

TEST(RecordFiles, Failures) {
  TempDir tmp;
  WriteFile(tmp / "plain", "x");
  // Each 0xff byte has the varint continuation bit set, so the first field tag is still unfinished
  // when the file ends and parsing fails.
  WriteFile(tmp / "garbage", "\xff\xff\xff");
  ::utils::UUID r = Record("x");

  // A regular file stands where the folder should be, so the save stops at making the folder.
  EXPECT_EQ(SaveAsPb(tmp / "plain", "rec", r).message(), "mkdir " + tmp / "plain" + ": not a directory");
  EXPECT_EQ(SaveAsPb(tmp.path(), "../escape", r).message(), "invalid path element \"../escape\"");
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_EQ(ReadRecord(tmp.path(), "missing", &r).message(), "open " + tmp / "missing" + ": no such file or directory");
  EXPECT_EQ(ReadRecord(tmp.path(), "garbage", &r).message(), "proto: cannot parse invalid wire-format data");
}

// Records are read only from a regular file at their name: a link there is not followed and a
// fifo not waited on, each an error that names the path. ReadFile still reads what it is given.
TEST(RecordFiles, ReadOnlyFromARegularFile) {
  TempDir tmp;
  ASSERT_TRUE(SaveAsPb(tmp.path(), "rec", Record("0123456789abcdef")).ok());
  fs::create_symlink(tmp / "rec", tmp / "link");
  // Opening a fifo for reading normally blocks until a writer appears. No writer comes here, so a
  // reader that waited would show up as a test that hangs.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {tmp / "link", tmp / "link" + " is a link: not followed"},
      {tmp / "fifo", tmp / "fifo" + " is not a regular file: not read"},
      {tmp.path(), tmp.path() + " is not a regular file: not read"},
  };
  for (const auto& c : cases) {
    ::utils::UUID r;
    const fs::path at(c.path);
    // Splits the path into folder and name so that ReadRecord and ReadRegularFile are asked about
    // the same place and must give the same text. In the last case the record's name is that of
    // the temporary folder itself.
    EXPECT_EQ(ReadRecord(at.parent_path(), at.filename(), &r).message(), c.error);
    EXPECT_EQ(ReadRegularFile(c.path).error().message(), c.error);
  }
  EXPECT_EQ(*ReadRegularFile(tmp / "rec"), Record("0123456789abcdef").SerializeAsString());
  // ReadFile has no such restriction: the same link that is refused above is followed here.
  EXPECT_EQ(*ReadFile(tmp / "link"), Record("0123456789abcdef").SerializeAsString());
}

// A record is read, and looked at, at its folder's descriptor: the folder's last name is not
// followed, its parents are. A link or anything but a folder at the folder's name holds no
// record, and a warning names it; a missing folder is a missing record.
TEST(RecordFiles, ReadAtTheirFoldersDescriptor) {
  TempDir tmp;
  const std::string rec = Record("0123456789abcdef").SerializeAsString();
  fs::create_directories(tmp / "real/map/zone");
  fs::create_directories(tmp / "elsewhere");
  WriteFile(tmp / "real/map/zone/rec", rec);
  // Holds another identifier than the record under `real`, so the two files cannot be mistaken for
  // each other.
  WriteFile(tmp / "elsewhere/rec", Record("fedcba9876543210").SerializeAsString());
  fs::create_directory_symlink("real/map", tmp / "map");                  // a parent: followed
  fs::create_directory_symlink("../elsewhere", tmp / "real/map/linked");  // the folder: not
  WriteFile(tmp / "real/map/file", rec);
  fs::create_symlink("../zone/rec", tmp / "real/map/zone/link");
  ASSERT_EQ(::mkfifo((tmp / "real/map/zone/fifo").c_str(), 0600), 0);
  // Every folder in the table is reached through this link, which makes each passing read also a
  // check that a link among the parents is followed.
  const std::string map = tmp / "map";
  // `warned` is the text expected in the log straight after the folder's path; nullptr means that
  // no warning of this kind may appear. `present` can be 1 although reading fails: a link or a
  // fifo does occupy the record's name, it is just not read. Trouble with the folder or the name
  // itself gives -1.
  const struct {
    std::string dir, name;
    std::string error;  // none: `rec` is read
    const char* warned;
    int present;  // what StatRecord says: 1 present, 0 absent, -1 an error
  } cases[] = {
      {map + "/zone", "rec", "", nullptr, 1},
      {map + "/zone", "link", map + "/zone/link is a link: not followed", nullptr, 1},
      {map + "/zone", "fifo", map + "/zone/fifo is not a regular file: not read", nullptr, 1},
      {map + "/zone", "missing", "open " + map + "/zone/missing: no such file or directory", nullptr, 0},
      {map + "/gone", "rec", "open " + map + "/gone/rec: no such file or directory", nullptr, 0},
      {map + "/linked", "rec", map + "/linked is a link: not followed",
       " is a link: not followed, no record is read through it", -1},
      {map + "/file", "rec", map + "/file is not a folder", " is not a folder: no record is read in it", -1},
      {map + "/zone", "../file", "invalid path element \"../file\"", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    // A fresh capture for each case, so a warning from an earlier one cannot satisfy a later
    // check.
    LogCapture logs;
    ::utils::UUID r;
    Error err = ReadRecord(c.dir, c.name, &r);
    // The raw-bytes reader must agree with the parsing one, both in the contents and in the error
    // text.
    auto bytes = ReadRecordFile(c.dir, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(r.uuid(), "0123456789abcdef");
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      EXPECT_EQ(*bytes, rec);
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(bytes.error().message(), c.error);
    }
    if (c.warned) {
      EXPECT_NE(logs.Text().find(c.dir + c.warned), std::string::npos) << logs.Text();
    } else {
      // These words are common to both warnings in the table, so their absence rules out either
      // one.
      EXPECT_EQ(logs.Text().find("no record is read"), std::string::npos) << logs.Text();
    }
    struct stat st {};
    auto present = StatRecord(c.dir, c.name, &st);
    // Folds the result into one number: -1 for an error, otherwise 1 or 0 for present or absent.
    EXPECT_EQ(present.ok() ? int(*present) : -1, c.present);
    if (present.ok() && *present) {
      // `link` leads to a regular file, so it would look regular here if StatRecord followed it.
      // Only `rec` may.
      EXPECT_EQ(S_ISREG(st.st_mode), c.name == "rec");
    }
  }
  EXPECT_EQ(ReadAll(tmp / "elsewhere/rec"), Record("fedcba9876543210").SerializeAsString()) << "left as it is";
}

// A write that fails half-way (file size limit) leaves the old record whole.
TEST(RecordFiles, FailedWriteKeepsOldRecord) {
  TempDir tmp;
  ASSERT_TRUE(SaveAsPb(tmp.path(), "rec", Record("old")).ok());
  const std::string old_bytes = ReadAll(tmp / "rec");

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default the signal for exceeding the limit kills the process. Ignored, it lets the write
  // fail with an error that SaveAsPb can return.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The record of over 100000 bytes cannot fit in 4096, so the write breaks off part of the way.
  Error err = SaveAsPb(tmp.path(), "rec", Record(std::string(100000, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal action are back in place before the first assertion, because a
  // failing ASSERT leaves the function at once and the tests after it would inherit them.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write " + tmp / "rec" + ": file too large");
  EXPECT_EQ(ReadAll(tmp / "rec"), old_bytes);
  // The partly written temporary must be gone too, not just kept apart from the record.
  EXPECT_EQ(Listing(tmp.path()), std::vector<std::string>{"rec"});
}

// Under the resource root nothing is written through a link at a file's or a folder's last name,
// nor waited on at a fifo: each is an error that names the path, and what it points to stays.
// Links among the parents are followed: `map/` itself may be one.
TEST(RecordFiles, WrittenOnlyAtTheirOwnNames) {
  TempDir tmp;
  WriteFile(tmp / "outside", "keep me");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "root/map");
  fs::create_symlink(tmp / "elsewhere", tmp / "root/map/zone");
  fs::create_directories(tmp / "root/map/poi");
  fs::create_symlink(tmp / "outside", tmp / "root/map/poi/linked");
  ASSERT_EQ(::mkfifo((tmp / "root/map/poi/fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "root/map/poi/folder");
  // Gives `outside` a second name. Unlike a symbolic link this looks like an ordinary file, and
  // only its link count tells.
  fs::create_hard_link(tmp / "outside", tmp / "root/map/poi/hardlink");
  const ::utils::UUID r = Record("new");
  // The second case adds a trailing slash, with which the system would normally resolve the link
  // and reach the folder behind it. The refusal must still come, and it names the path without the
  // slash.
  const struct {
    std::string dir, name, error;
  } cases[] = {
      {tmp / "root/map/zone", "rec", tmp / "root/map/zone" + " is a link: not followed"},
      {tmp / "root/map/zone/", "rec", tmp / "root/map/zone" + " is a link: not followed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaveAsPb(c.dir, c.name, r).message(), c.error) << c.dir;
    // Making the folder and syncing it must refuse the link with the same text as the save, so
    // that each of these steps holds the rule when used alone.
    Error made;
    EXPECT_LT(Fd(OpenMadeDirectory(c.dir, 0755, &made)).get(), 0) << c.dir;
    EXPECT_EQ(made.message(), c.error) << c.dir;
    EXPECT_EQ(SyncPath(tmp / "root/map/zone").message(), c.error);
  }
  // Nothing was created behind the link by any of the calls above.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  const std::string poi = tmp / "root/map/poi";
  // With kRefuse the fifo is turned down because its name is taken, and its type does not come
  // into it. With kTruncate the name may exist, so the type and the link count decide.
  const struct {
    std::string name;
    Existing existing;
    std::string error;
  } opens[] = {
      {"linked", Existing::kTruncate, poi + "/linked is a link: not followed"},
      {"fifo", Existing::kTruncate, poi + "/fifo is not a regular file: not written"},
      {"folder", Existing::kTruncate, poi + "/folder is not a regular file: not written"},
      {"fifo", Existing::kRefuse, "open " + poi + "/fifo: file exists"},
      // Its other name may lie anywhere: emptying it would empty that file too.
      {"hardlink", Existing::kTruncate, poi + "/hardlink has more than one link: not the store's, not written"},
  };
  Error dir_err;
  Fd at(OpenDirectory(AT_FDCWD, poi, poi, &dir_err));
  ASSERT_GE(at.get(), 0) << dir_err.message();
  for (const auto& c : opens) {
    Error err;
    // The file is opened by its short name relative to `at`; the full path is passed as well and
    // is what the error texts show.
    EXPECT_EQ(OpenForWrite(at.get(), c.name, poi + "/" + c.name, 0644, c.existing, &err), -1) << c.name;
    EXPECT_EQ(err.message(), c.error);
  }
  // `outside` is reachable both through the symbolic link and through the hard link, so this one
  // check covers both.
  EXPECT_EQ(ReadAll(tmp / "outside"), "keep me");
  // A record saved over such a name replaces the name itself, never what it points to.
  ASSERT_TRUE(SaveAsPb(poi, "linked", r).ok());
  EXPECT_EQ(ReadAll(tmp / "outside"), "keep me");
  EXPECT_EQ(ReadAll(poi + "/linked"), r.SerializeAsString());

  // A link among the parents is followed.
  fs::create_symlink(tmp / "root/map", tmp / "map-link");
  // The folder `seg` does not exist yet: it is created on the far side of the link, as the next
  // check shows.
  ASSERT_TRUE(SaveAsPb(tmp / "map-link/seg", "rec", r).ok());
  EXPECT_EQ(ReadAll(tmp / "root/map/seg/rec"), r.SerializeAsString());

  // A regular file is emptied where asked, refused where the name must be new.
  WriteFile(poi + "/plain", "old bytes");
  Error err;
  // A refused open must leave the old bytes alone, which is why the contents are read back before
  // the same file is opened for truncation.
  Fd refused(OpenForWrite(at.get(), "plain", poi + "/plain", 0644, Existing::kRefuse, &err));
  EXPECT_EQ(refused.get(), -1);
  EXPECT_EQ(ReadAll(poi + "/plain"), "old bytes");
  Fd emptied(OpenForWrite(at.get(), "plain", poi + "/plain", 0644, Existing::kTruncate, &err));
  ASSERT_GE(emptied.get(), 0) << err.message();
  // The file is already empty once the open returns, before anything is written to it.
  EXPECT_EQ(fs::file_size(poi + "/plain"), 0u);
}

// The temporaries WriteFileAtomic makes are told by their exact form, and nothing else is.
TEST(TempFiles, ToldByTheirExactName) {
  // The form is a dot, the name, `.tmp`, a number, a dash and a number. Neither number may have a
  // leading zero; the first may not be 0, while the second may, as in `.zone.tmp4242-0`. The last
  // `.tmp` counts, so `.a.tmp1-2.tmp3-4` belongs to `a.tmp1-2`. An empty name is refused, as in
  // `..tmp1-1`.
  const struct {
    const char* file;
    const char* of;  // "": not a temporary
  } cases[] = {
      {".zone.tmp4242-0", "zone"},
      {".1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp7-15", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {".heartbeat_status.json.tmp1-2", "heartbeat_status.json"},
      {".a.tmp1-2.tmp3-4", "a.tmp1-2"},
      {".notes.tmpl", ""},
      {".tmp-readme", ""},
      {".zone.tmp-backup", ""},
      {".tmp1-1", ""},
      {"..tmp1-1", ""},
      {"zone.tmp1-1", ""},
      {".zone.tmp1-", ""},
      {".zone.tmp-1", ""},
      {".zone.tmp1-1a", ""},
      {".zone.tmp01-1", ""},
      {".zone.tmp0-1", ""},
      {".zone.tmp1-01", ""},
      {".zone.tmp1_1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TempFileOf(c.file), c.of) << c.file;

  // What a save killed at its write leaves has that form.
  TempDir tmp;
  // The save has to die in the middle, so it runs in a child; the limit set there does not touch
  // this process.
  const pid_t pid = ::fork();
  // The child inherits signal actions, so the deadly default is set explicitly. It leaves through
  // _exit, since returning would run the rest of the test a second time.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The record holds 64 letters, so the file cannot be completed within 16 bytes and the signal
    // ends the child during the write.
    const struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)SaveAsPb(tmp.path(), "r", Record(std::string(64, 'x')));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child whose save returned would exit with 0 and fail this check, so the listing below is
  // known to come from a save that was cut off.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::vector<std::string> left = Listing(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(TempFileOf(left[0]), "r") << left[0];
}

// A start removes, at the folder's descriptor, only regular files of one link at the exact names a
// save of the names asked for leaves; what a link at the folder names is not looked at.
TEST(TempFiles, RemovedOnlyWhereTheyAreTheSaves) {
  TempDir tmp;
  const std::string dir = tmp / "device";
  fs::create_directories(dir);
  fs::create_directories(tmp / "elsewhere");
  WriteFile(tmp / "outside", "a user's file");
  WriteFile(dir + "/.status.tmp12-3", "cut short");
  WriteFile(dir + "/status", "whole");
  WriteFile(dir + "/.status.tmpl", "a user's template");
  WriteFile(dir + "/.status.tmp-backup", "a user's backup");
  WriteFile(dir + "/.other.tmp12-3", "another save's");
  // This name has the exact form of a temporary, but the file has two links and must stay. The
  // next two entries do the same with a symbolic link and a folder.
  fs::create_hard_link(tmp / "outside", dir + "/.status.tmp12-4");
  fs::create_symlink(tmp / "outside", dir + "/.status.tmp12-5");
  fs::create_directories(dir + "/.status.tmp12-6");
  WriteFile(tmp / "elsewhere/.status.tmp12-3", "behind a link");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");

  LogCapture logs;
  // The predicate is asked about the name the temporary belongs to, here `status`, and not about
  // the temporary's own name. That is why `.other.tmp12-3` is kept.
  const auto status = [](std::string_view name) { return name == "status"; };
  RemoveTempFiles(dir, status);
  RemoveTempFiles(tmp / "linked", status);
  RemoveTempFiles(tmp / "absent", status);
  // Only `.status.tmp12-3` has gone. The expected list is in byte order, where `-` sorts before
  // digits and digits before letters, to match what Listing returns.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{".other.tmp12-3", ".status.tmp-backup", ".status.tmp12-4",
                                                    ".status.tmp12-5", ".status.tmp12-6", ".status.tmpl", "status"}));
  for (const char* name : {".status.tmpl", ".status.tmp-backup", ".other.tmp12-3"}) {
    EXPECT_NE(ReadAll(dir + "/" + name), "") << name;
  }
  EXPECT_EQ(ReadAll(tmp / "outside"), "a user's file");
  EXPECT_EQ(ReadAll(tmp / "elsewhere/.status.tmp12-3"), "behind a link");
  EXPECT_NE(logs.Text().find("removing " + dir + "/.status.tmp12-3, left by a save that did not end"),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find(tmp / "linked" + " is a link: not followed"), std::string::npos) << logs.Text();
}

TEST(BinName, FromExecutablePath) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The two leading underscores of `__debug` are dropped, but a later `__debug` is kept, so
  // `__debug__debug` becomes `debug__debug`. Otherwise the last path element is taken, with a
  // trailing slash ignored; an empty path gives `.` and the root stays `/`.
  const Case cases[] = {
      {"/usr/bin/tarnwick", "tarnwick"},
      {"/tmp/__debug_bin42", "debug_bin42"},
      {"__debug__debug", "debug__debug"},
      {"/opt/my__debug", "my__debug"},
      {"", "."},
      {"/", "/"},
      {"/a/b/", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BinNameFromPath(c.path), c.want) << c.path;
  // Depends on the name of the running test binary, so renaming that build target means changing
  // this line too.
  EXPECT_EQ(GetBinName(), "support_tests");
}

}  // namespace
}  // namespace tarn
