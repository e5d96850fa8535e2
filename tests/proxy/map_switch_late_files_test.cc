// Files written into a zone's directory while the shipped binary installs it. The directory is
// shared and stays where it is: the store changes only its own names in it, so whatever another
// program writes there meanwhile, at any step, by any way in, stays where it was written, and a
// kill in between leaves it for the next start, which finishes or undoes only the store's own.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ostream>
#include <thread>

#include "map_switch_fixture.h"

// A namespace of its own: test files are compiled in batches.
namespace tarn::testutil::map_switch_late_files {
namespace {

using Files = std::map<std::string, std::string>;

#define LATE_Z "*/map/c4000000-0000-4000-8000-000000000001"
#define LATE_STAGING LATE_Z "/.tarnwick-install.staging"
#define LATE_PREVIOUS LATE_Z "/.tarnwick-install.previous"
#define LATE_INTENT LATE_Z "/.tarnwick-install.intent"
#define LATE_DONE LATE_Z "/.tarnwick-install.done"
#define LATE_RECORD "*/map/zone/c4000000-0000-4000-8000-000000000001"

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where two trees differ, a few paths of it; empty where they do not.
std::string Differences(const Files& want, const Files& got) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& path, const char* what) {
    if (shown++ < 10) out += "\n  " + path + ": " + what;
  };
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      note(path, "missing");
    } else if (it->second != bytes) {
      note(path, "other bytes");
    }
  }
  for (const auto& [path, bytes] : got) {
    if (want.count(path) == 0) note(path, "not expected");
  }
  if (shown > 10) out += "\n  and " + std::to_string(shown - 10) + " more";
  return out;
}

class MapSwitchLateFiles : public MapSwitchVersions {
 protected:
  // The preload, changing the zone as `kind` says ("add" or "save") just before the first call of
  // `op` on a path `path` matches; `which` is "" for the first fault, "2" or "3" for the others.
  static void Meanwhile(std::map<std::string, std::string>* env, const std::string& which, const char* kind,
                        const char* op, const char* path, const std::string& file, const std::string& bytes) {
    (*env)["LD_PRELOAD"] = kFsFaultPreload;
    const std::string f = "TARNWICK_FAULT" + which;
    (*env)[f + "_OP"] = op;
    (*env)[f + "_PATH"] = path;
    (*env)[f] = kind;
    (*env)[f + "_ONTO"] = std::string(kStore) + kZone + "/" + file;
    (*env)[f + "_BYTES"] = bytes;
  }
  // A new file and an edit of the user's notes saved by rename, both at the step.
  static std::map<std::string, std::string> AddAndSaveAt(const char* op, const char* path) {
    std::map<std::string, std::string> env;
    Meanwhile(&env, "", "add", op, path, "late.txt", "written meanwhile");
    Meanwhile(&env, "2", "save", op, path, "notes.txt", "edited meanwhile");
    return env;
  }
  void ExpectChangesMade() {
    ASSERT_TRUE(proxy_->WaitForOutput("fault at ")) << "never reached the step" << proxy_->Output();
    ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  }
  // Both versions hold what was written meanwhile.
  void WithTheChanges() {
    for (Files* v : {&old_, &new_}) {
      (*v)["late.txt"] = "written meanwhile";
      (*v)["notes.txt"] = "edited meanwhile";
    }
  }
};

// The steps of an install, each the first call of `op` on a path `path` matches: the changes are
// made just before it.
struct Step {
  const char* name;
  const char* op;
  const char* path;
};

const Step kSteps[] = {
    {"Staging", "mkdir", LATE_STAGING},
    {"Painting", "unlink", LATE_STAGING "/map.pgm"},
    {"Flush", "fsync", LATE_STAGING "/editlayout.yaml"},
    {"Intent", "rename", LATE_INTENT},
    {"KeepingThePrevious", "mkdir", LATE_PREVIOUS},
    {"FirstRenames", "rename", LATE_Z "/usemap.pgm"},
    {"LastRename", "rename", LATE_Z "/map.yaml"},
    {"Record", "rename", LATE_RECORD},
    {"Done", "rename", LATE_DONE},
    {"ClearingUp", "rmdir", LATE_PREVIOUS},
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class MapSwitchLateFile : public MapSwitchLateFiles, public ::testing::WithParamInterface<std::tuple<Step, bool>> {};

// Downloaded or copied: the new file and the edit end up in the zone with their bytes, beside the
// new version, in the same directory, and nothing of the store's is left in it.
TEST_P(MapSwitchLateFile, EndsUpInTheZone) {
  const auto& [step, copy] = GetParam();
  Prepare(copy, Block());
  ExpectBlockPainted();
  const ino_t inode = InodeOf(Stored(kZone));
  Start(AddAndSaveAt(step.op, step.path));
  Outcome r = Switch(kZone);
  ExpectChangesMade();
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  WithTheChanges();
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(InodeOf(Stored(kZone)), inode) << "the zone's directory was replaced";
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(EachStep, MapSwitchLateFile,
                         ::testing::Combine(::testing::ValuesIn(kSteps), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Copy" : "_Download");
                         });

// A kill at a later step than the changes: the next start undoes the install, or finishes it once
// it was marked done, and either way keeps the new file and the edit where they were written.
struct Killed {
  const char* name;
  Step change, kill;
  bool finished;  // the start finishes the install, else undoes it
  bool copy;
};

void PrintTo(const Killed& c, std::ostream* os) { *os << c.name; }

class MapSwitchLateFileKilled : public MapSwitchLateFiles, public ::testing::WithParamInterface<Killed> {};

TEST_P(MapSwitchLateFileKilled, TheNextStartKeepsIt) {
  const Killed& c = GetParam();
  Prepare(c.copy, Block());
  ExpectBlockPainted();
  const ino_t inode = InodeOf(Stored(kZone));
  auto env = AddAndSaveAt(c.change.op, c.change.path);
  env.insert({{"TARNWICK_FAULT3_OP", c.kill.op}, {"TARNWICK_FAULT3_PATH", c.kill.path}, {"TARNWICK_FAULT3", "exit"}});
  Start(env);
  Switch(kZone);
  ASSERT_EQ(proxy_->WaitExit(), 86) << "never reached the step" << proxy_->Output();
  ASSERT_EQ(proxy_->Output().find("fault not made"), std::string::npos) << proxy_->Output();
  WithTheChanges();

  Start();
  EXPECT_EQ(Held(), c.finished ? "new" : "old") << proxy_->Output();
  EXPECT_EQ(Recorded(), c.finished);
  EXPECT_EQ(InodeOf(Stored(kZone)), inode) << "the zone's directory was replaced";
  ExpectNothingLeftBeside();
  Outcome r = Switch(kZone);
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);
  EXPECT_EQ(Held(), "new");
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(InodeOf(Stored(kZone)), inode);
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(
    Each, MapSwitchLateFileKilled,
    ::testing::Values(Killed{"AmidTheRenames_Download", kSteps[3], {"", "rename", LATE_Z "/map.pgm"}, false, false},
                      Killed{"OnceRecorded_Copy", kSteps[4], {"", "rename", LATE_DONE}, false, true},
                      Killed{"OnceDone_Download", kSteps[6], {"", "rmdir", LATE_PREVIOUS}, true, false},
                      Killed{"OnceDone_Copy", kSteps[0], {"", "unlink", LATE_Z "/.tarnwick-install.done"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder at the image's name is someone's: the switch is refused before any record is read or
// anything fetched, and the folder keeps its file.
TEST_F(MapSwitchLateFiles, AFolderAtTheImagesNameIsRefusedBeforeAnyFetch) {
  Prepare(false, Block());
  fs::remove(Stored(kZone) + "/map.pgm");
  Seed(Stored(kZone) + "/map.pgm", {{"mine.txt", "the user's"}});
  Start();
  Outcome r = Switch(kZone);
  EXPECT_EQ(r.code, 2) << r.message << proxy_->Output();
  EXPECT_EQ(r.message, std::string(kStore) + kZone + "/map.pgm is a folder: move it out to install the zone");
  EXPECT_TRUE(records_->server().Calls().empty()) << "records were read for an install that could only be refused";
  EXPECT_EQ(ReadAll(Stored(kZone) + "/map.pgm/mine.txt"), "the user's");
  EXPECT_FALSE(Recorded());
  ExpectNothingLeftBeside();
  ExpectRobotIdle();
}

// How a writer beside the install reaches the zone's directory.
enum class Via {
  kPath,        // a new file by its full path
  kWorkingDir,  // a new file by a relative path, from a process working in the zone's "sub"
  kDescriptor,  // a new file through a descriptor of the zone's directory opened before the switch
  kAppend,      // a record appended to a file of the zone held open since before the switch
};

struct WriterCase {
  const char* name;
  Via via;
};

const WriterCase kWriters[] = {{"ByPath", Via::kPath},
                               {"FromItsWorkingDirectory", Via::kWorkingDir},
                               {"ThroughADescriptor", Via::kDescriptor},
                               {"AppendingToAnOpenFile", Via::kAppend}};

// Makes a new file (or appends a record) every 3 ms until stopped: in a thread of the test, or in
// a child process of its own where it needs its own working directory.
class LateWriter {
 public:
  LateWriter(const WriterCase& c, const std::string& zone) : case_(c), zone_(zone) {}
  ~LateWriter() {
    Stop();
    for (int fd : {dir_fd_, file_fd_, report_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Begin() {
    if (case_.via == Via::kWorkingDir) return Fork();
    if (case_.via == Via::kDescriptor) dir_fd_ = ::open(zone_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (case_.via == Via::kAppend) {
      file_fd_ = ::open((zone_ + "/journal.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        if (Write(i)) {
          ++written_;
        } else {
          ++failed_;
        }
        std::this_thread::sleep_for(3ms);
      }
    });
  }

  // Waits until it wrote `n` in all; false where it did not by `deadline`.
  bool WaitFor(int n, std::chrono::steady_clock::time_point deadline) {
    while (Written() < n) {
      if (std::chrono::steady_clock::now() > deadline || Ended()) return Written() >= n;
      if (case_.via == Via::kWorkingDir) {
        pollfd p{report_, POLLIN, 0};
        ::poll(&p, 1, 100);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  int Written() {
    if (case_.via == Via::kWorkingDir) Drain();
    return written_;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stop_write_ >= 0) {
      ::close(stop_write_);
      stop_write_ = -1;
    }
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
      child_ = -1;
      Drain();
    }
  }

  int failed() const { return failed_; }
  // The directory or file it held open is still the one at its path.
  bool HeldIsInPlace() const {
    const int fd = case_.via == Via::kDescriptor ? dir_fd_ : file_fd_;
    const std::string path = case_.via == Via::kDescriptor ? zone_ : zone_ + "/journal.log";
    struct stat held {
    }, now{};
    return fd < 0 || (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino);
  }

  // What it wrote, by path in the zone.
  Files Expected() const {
    Files files;
    for (int i = 0; i < written_; ++i) {
      switch (case_.via) {
        case Via::kPath:
          files["late-path-" + std::to_string(i)] = "path " + std::to_string(i);
          break;
        case Via::kWorkingDir:
          files["sub/late-cwd-" + std::to_string(i)] = "cwd " + std::to_string(i);
          break;
        case Via::kDescriptor:
          files["late-fd-" + std::to_string(i)] = "fd " + std::to_string(i);
          break;
        case Via::kAppend:
          files["journal.log"] += "record " + std::to_string(i) + "\n";
          break;
      }
    }
    return files;
  }

 private:
  // The child ended before it was stopped.
  bool Ended() {
    int status = 0;
    if (child_ <= 0 || ::waitpid(child_, &status, WNOHANG) != child_) return false;
    child_ = -1;
    Drain();
    return true;
  }

  bool Write(int i) {
    const std::string n = std::to_string(i);
    if (case_.via == Via::kAppend) {
      const std::string record = "record " + n + "\n";
      return ::write(file_fd_, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    }
    const bool by_fd = case_.via == Via::kDescriptor;
    const std::string name = by_fd ? "late-fd-" + n : zone_ + "/late-path-" + n;
    const std::string bytes = (by_fd ? "fd " : "path ") + n;
    const int fd = ::openat(by_fd ? dir_fd_ : AT_FDCWD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
  }

  // The child reports each file on a pipe: '.' written, 'x' failed.
  void Drain() {
    char buf[256];
    for (ssize_t n; report_ >= 0 && (n = ::read(report_, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) (buf[i] == '.' ? written_ : failed_)++;
    }
  }

  // Its own process, so that its working directory is its own: only system calls after the fork.
  void Fork() {
    int stop[2], report[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string dir = zone_ + "/sub";
    const pid_t parent = ::getpid();
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(stop[1]);
      ::close(report[0]);
      if (::getppid() != parent || ::chdir(dir.c_str()) != 0) ::_exit(1);
      for (int i = 0;; ++i) {
        char name[32] = "late-cwd-", bytes[32] = "cwd ";
        char digits[16];
        int d = 0;
        for (int v = i; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
        size_t at = 9, len = 4;
        while (d > 0) {
          name[at++] = digits[d - 1];
          bytes[len++] = digits[--d];
        }
        name[at] = '\0';
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::write(fd, bytes, len) == static_cast<ssize_t>(len);
        if (fd >= 0) ::close(fd);
        if (::write(report[1], ok ? "." : "x", 1) != 1) ::_exit(1);
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 3) != 0) ::_exit(0);  // the test closed its end
      }
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_write_ = stop[1];
    report_ = report[0];
  }

  const WriterCase case_;
  const std::string zone_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0}, failed_{0};
  int dir_fd_ = -1, file_fd_ = -1;
  pid_t child_ = -1;
  int stop_write_ = -1, report_ = -1;
};

class MapSwitchLateWriters : public MapSwitchLateFiles, public ::testing::WithParamInterface<bool> {};

// A zone of 20,000 files of the user's in 200 folders, and four writers beside its install, each
// making a new file every 3 ms, by its own way in, from before the switch until after its answer:
// nothing is lost, every file is where it was written, and the zone's directory is the same.
TEST_P(MapSwitchLateWriters, LoseNothing) {
  Prepare(GetParam(), Block());
  ExpectBlockPainted();
  Files users;
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 100; ++f) {
      users["d" + std::to_string(d) + "/f" + std::to_string(f)] = "user file " + std::to_string(d * 100 + f);
    }
  }
  Seed(Stored(kZone), users);
  const std::string zone = Stored(kZone);
  const ino_t inode = InodeOf(zone);
  Start();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<std::unique_ptr<LateWriter>> writers;
  for (const WriterCase& c : kWriters) {
    writers.push_back(std::make_unique<LateWriter>(c, zone));
    writers.back()->Begin();
    ASSERT_TRUE(writers.back()->WaitFor(1, deadline)) << c.name << " wrote nothing before the switch";
  }

  Outcome r = Switch(kZone);
  std::vector<int> at_answer;
  for (auto& w : writers) at_answer.push_back(w->Written());
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_TRUE(writers[i]->WaitFor(at_answer[i] + 1, deadline)) << kWriters[i].name << " stopped writing";
  }
  for (auto& w : writers) w->Stop();
  ASSERT_EQ(r.code, 0) << r.message << proxy_->Output();
  ExpectRobotCommanded(kZone);

  Files want = new_;
  want.insert(users.begin(), users.end());
  for (size_t i = 0; i < writers.size(); ++i) {
    SCOPED_TRACE(kWriters[i].name);
    EXPECT_EQ(writers[i]->failed(), 0) << "writes failed";
    EXPECT_TRUE(writers[i]->HeldIsInPlace()) << "what it held open is no longer at its path";
    const Files files = writers[i]->Expected();
    EXPECT_FALSE(files.empty());
    want.insert(files.begin(), files.end());
  }
  EXPECT_EQ(Differences(want, TreeSnapshot(zone)), "");
  EXPECT_EQ(InodeOf(zone), inode) << "the zone's directory was replaced";
  EXPECT_TRUE(Recorded());
  ExpectNothingLeftBeside();
}

INSTANTIATE_TEST_SUITE_P(BothInstalls, MapSwitchLateWriters, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Copy" : "Download"); });

#undef LATE_Z
#undef LATE_STAGING
#undef LATE_PREVIOUS
#undef LATE_INTENT
#undef LATE_DONE
#undef LATE_RECORD

}  // namespace
}  // namespace tarn::testutil::map_switch_late_files
