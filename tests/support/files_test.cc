#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "support/log.h"
#include "support/mutex.h"
#include "support/test_util.h"
#include "utils/uuid.pb.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects the error lines of the process logger while alive.
class LogCapture {
 public:
  LogCapture() {
    log::GetLogger().SetOutput([this](std::string_view line) {
      MutexLock lock(&mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  ~LogCapture() {
    log::GetLogger().SetOutput(
        [](std::string_view line) { return std::fwrite(line.data(), 1, line.size(), stderr) == line.size(); });
  }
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
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  fs::create_symlink(tmp / "file", tmp / "link");

  struct Case {
    std::string path;
    bool exists;
    std::string error;
  };
  const Case cases[] = {
      {tmp.path(), true, ""},        {tmp / "file", true, ""},
      {tmp / "link", true, ""},      {tmp / "missing", false, ""},
      {tmp / "dangling", false, ""}, {tmp / "file/below", false, "stat " + tmp / "file/below" + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = PathExists(c.path);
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
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.content.size() / 2), SEEK_SET),
              static_cast<off_t>(c.content.size() / 2));
    EXPECT_EQ(*CalculateFileMD5(fd), c.md5);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.content.size())) << "position left at the end";
    EXPECT_EQ(*CalculateFileMD5(fd), c.md5) << "a second call reads from the start again";
    ::close(fd);
  }
  EXPECT_EQ(CalculateFileMD5(-1).error().message(), "invalid argument");
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(CalculateFileMD5(dir).ok()) << "a directory cannot be read";
  ::close(dir);
}

::utils::UUID Record(const std::string& bytes) {
  ::utils::UUID r;
  r.set_uuid(bytes);
  return r;
}

TEST(RecordFiles, SaveAndReadBack) {
  TempDir tmp;
  const std::string dir = tmp / "store/zone";  // missing parents are created
  ASSERT_TRUE(SaveAsPb(dir, "rec", Record("0123456789abcdef")).ok());
  EXPECT_EQ(ModeOf(dir), 0755 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(dir + "/rec"), 0666 & ~CurrentUmask());
  // Exactly the wire encoding, nothing around it.
  EXPECT_EQ(ReadAll(dir + "/rec"), Record("0123456789abcdef").SerializeAsString());

  ::utils::UUID back = Record("stale content");
  ASSERT_TRUE(ReadAsPb(dir + "/rec", &back).ok());
  EXPECT_EQ(back.uuid(), "0123456789abcdef");

  // Overwriting replaces; an empty record is an empty file and reads back empty.
  ASSERT_TRUE(SaveAsPb(dir, "rec", ::utils::UUID()).ok());
  EXPECT_EQ(fs::file_size(dir + "/rec"), 0u);
  ASSERT_TRUE(ReadAsPb(dir + "/rec", &back).ok());
  EXPECT_EQ(back.uuid(), "");
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"rec"}) << "no temporary file left behind";
}

TEST(RecordFiles, Failures) {
  TempDir tmp;
  WriteFile(tmp / "plain", "x");
  WriteFile(tmp / "garbage", "\xff\xff\xff");
  ::utils::UUID r = Record("x");

  EXPECT_EQ(SaveAsPb(tmp / "plain", "rec", r).message(), "mkdir " + tmp / "plain" + ": not a directory");
  EXPECT_EQ(SaveAsPb(tmp.path(), "../escape", r).message(), "invalid path element \"../escape\"");
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_EQ(ReadAsPb(tmp / "missing", &r).message(), "open " + tmp / "missing" + ": no such file or directory");
  EXPECT_EQ(ReadAsPb(tmp / "garbage", &r).message(), "proto: cannot parse invalid wire-format data");
}

// Records are read only from a regular file at their name: a link there is not followed and a
// fifo not waited on, each an error that names the path. ReadFile still reads what it is given.
TEST(RecordFiles, ReadOnlyFromARegularFile) {
  TempDir tmp;
  ASSERT_TRUE(SaveAsPb(tmp.path(), "rec", Record("0123456789abcdef")).ok());
  fs::create_symlink(tmp / "rec", tmp / "link");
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
    EXPECT_EQ(ReadAsPb(c.path, &r).message(), c.error);
    EXPECT_EQ(ReadRegularFile(c.path).error().message(), c.error);
  }
  EXPECT_EQ(*ReadRegularFile(tmp / "rec"), Record("0123456789abcdef").SerializeAsString());
  EXPECT_EQ(*ReadFile(tmp / "link"), Record("0123456789abcdef").SerializeAsString());
}

// A write that fails half-way (file size limit) leaves the old record whole.
TEST(RecordFiles, FailedWriteKeepsOldRecord) {
  TempDir tmp;
  ASSERT_TRUE(SaveAsPb(tmp.path(), "rec", Record("old")).ok());
  const std::string old_bytes = ReadAll(tmp / "rec");

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = SaveAsPb(tmp.path(), "rec", Record(std::string(100000, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write " + tmp / "rec" + ": file too large");
  EXPECT_EQ(ReadAll(tmp / "rec"), old_bytes);
  EXPECT_EQ(Listing(tmp.path()), std::vector<std::string>{"rec"});
}

TEST(MapFiles, SavesBelowZoneDirectory) {
  TempDir tmp;
  const std::string base = tmp.path() + "/res/./";  // cleaned
  StringReader image("P5 2 2 255 ....");
  auto path = SaveMapFile(image, "zone-1", base, "map.pgm");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, tmp / "res/map/zone-1/map.pgm");
  EXPECT_EQ(ReadAll(*path), "P5 2 2 255 ....");
  EXPECT_EQ(ModeOf(tmp / "res/map/zone-1"), 0777 & ~CurrentUmask());
  EXPECT_EQ(Listing(tmp / "res/map/zone-1"), std::vector<std::string>{"map.pgm"});

  // An existing zone directory keeps its mode; the file is replaced.
  ASSERT_EQ(::chmod((tmp / "res/map/zone-1").c_str(), 0700), 0);
  StringReader second("new");
  ASSERT_TRUE(SaveMapFile(second, "zone-1", base, "map.pgm").ok());
  EXPECT_EQ(ModeOf(tmp / "res/map/zone-1"), 0700u);
  EXPECT_EQ(ReadAll(*path), "new");

  for (const std::string zone : {"..", "../../etc", "a/b", ""}) {
    StringReader any("x");
    auto bad = SaveMapFile(any, zone, base, "map.pgm");
    EXPECT_FALSE(bad.ok()) << zone;
  }
  StringReader any("x");
  EXPECT_FALSE(SaveMapFile(any, "zone-1", base, "../map.pgm").ok());
  EXPECT_EQ(Listing(tmp / "res/map"), std::vector<std::string>{"zone-1"});

  // No base: below the working directory, never at the root.
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  StringReader relative("r");
  auto in_cwd = SaveMapFile(relative, "zone-2", "", "map.pgm");
  fs::current_path(cwd);
  ASSERT_TRUE(in_cwd.ok()) << in_cwd.error().message();
  EXPECT_EQ(*in_cwd, "map/zone-2/map.pgm");
  EXPECT_EQ(ReadAll(tmp / "map/zone-2/map.pgm"), "r");
}

TEST(MapFiles, FailedCopyKeepsOldFileAndLeavesTemporary) {
  TempDir tmp;
  StringReader first("old image");
  auto path = SaveMapFile(first, "z", tmp.path(), "map.pgm");
  ASSERT_TRUE(path.ok());

  LogCapture logs;
  BrokenReader broken("partial");
  auto failed = SaveMapFile(broken, "z", tmp.path(), "map.pgm");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unexpected EOF");
  EXPECT_EQ(ReadAll(*path), "old image");
  EXPECT_EQ(ReadAll(*path + "bak"), "partial");
  EXPECT_NE(logs.Text().find("unexpected EOF"), std::string::npos) << logs.Text();

  // The file name taken by a directory: the rename fails and is reported.
  fs::create_directories(tmp / "map/z/taken/inner");
  StringReader data("x");
  auto renamed = SaveMapFile(data, "z", tmp.path(), "taken");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().message(),
            "rename " + tmp / "map/z/takenbak" + " " + tmp / "map/z/taken" + ": is a directory");
  EXPECT_NE(logs.Text().find(renamed.error().message()), std::string::npos);
}

TEST(BinName, FromExecutablePath) {
  struct Case {
    const char* path;
    const char* want;
  };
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
  EXPECT_EQ(GetBinName(), "support_tests");
}

}  // namespace
}  // namespace tarn
