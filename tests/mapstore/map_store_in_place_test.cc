// A zone's directory is shared: an install changes the store's own names in it, in place, and
// nothing else. These tests look at the directory's inode, at what users keep there (inode, bytes
// and modification time), and at what a start makes of an install ended at any step.

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fs_fault_trace.h"
#include "common/set_up.h"
#include "common/test_util.h"
#include "mapstore/map_store_fixture.h"

namespace tarn::mapstore {
namespace {

using namespace store_test;
using testutil::EndBefore;
using testutil::FsCall;
using testutil::ReadTrace;

constexpr char kStaging[] = ".tarnwick-install.staging";
constexpr char kPrevious[] = ".tarnwick-install.previous";
constexpr char kIntent[] = ".tarnwick-install.intent";
constexpr char kDone[] = ".tarnwick-install.done";

// The map files in the order an install puts them in place, and the temporary names of ended
// downloads and saves: with the hidden names above, all that is the store's in a zone.
// "map.yaml.tmp" is written only inside staging: in the zone it is a user's.
const std::vector<std::string> kMapFiles = {"thumbnail.pgm", "map.pbstream",    "usemap.pgm",
                                            "map.pgm",       "editlayout.yaml", "map.yaml"};
const std::vector<std::string> kTemporaries = {"usemapbak.pgm", "mapbak.pbstream", "map.pgmbak", "editlayout.yamlbak"};

bool IsStoreName(const std::string& name) {
  return std::count(kMapFiles.begin(), kMapFiles.end(), name) > 0 ||
         std::count(kTemporaries.begin(), kTemporaries.end(), name) > 0 || name.starts_with(".tarnwick-install.");
}

bool IsTemporary(const std::string& name) { return std::count(kTemporaries.begin(), kTemporaries.end(), name) > 0; }

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How an entry of a user's looks: all the store must leave as it was.
struct Seen {
  ino_t ino = 0;
  mode_t mode = 0;
  std::string content;  // a file's bytes, a link's target
  int64_t mtime_ns = 0;
  bool operator==(const Seen&) const = default;
};

Seen Look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  Seen s{st.st_ino, st.st_mode, "", st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  if (S_ISREG(st.st_mode)) s.content = ReadAll(path);
  if (S_ISLNK(st.st_mode)) s.content = fs::read_symlink(path).string();
  return s;
}

// Every entry below `zone` but the store's own names at its top, links not followed.
std::map<std::string, Seen> UserEntries(const std::string& zone) {
  std::map<std::string, Seen> entries;
  for (auto it = fs::recursive_directory_iterator(zone); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(zone).string();
    if (it.depth() == 0 && IsStoreName(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    entries[rel] = Look(it->path());
  }
  return entries;
}

// The paths whose entries differ between two looks, or "" when none does.
std::string Changes(const std::map<std::string, Seen>& before, const std::map<std::string, Seen>& after) {
  std::set<std::string> paths;
  for (const auto& [path, seen] : before) paths.insert(path);
  for (const auto& [path, seen] : after) paths.insert(path);
  std::string changed;
  for (const std::string& path : paths) {
    auto a = before.find(path), b = after.find(path);
    if (a == before.end()) {
      changed += " made:" + path;
    } else if (b == after.end()) {
      changed += " gone:" + path;
    } else if (!(a->second == b->second)) {
      changed += " changed:" + path;
    }
  }
  return changed;
}

// The store's own entries at the top of `zone`, by name: a file's bytes, "/" for a folder.
std::map<std::string, std::string> OwnEntries(const std::string& zone) {
  std::map<std::string, std::string> own;
  for (const auto& e : fs::directory_iterator(zone)) {
    const std::string name = e.path().filename();
    if (IsStoreName(name)) own[name] = e.is_directory() ? "/" : ReadAll(e.path());
  }
  return own;
}

// Names the entries whose bytes differ, not the bytes (a map is large).
std::string Differ(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string differ;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      differ += " missing:" + name;
    } else if (it->second != bytes) {
      differ += " differs:" + name;
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.count(name)) differ += " extra:" + name;
  }
  return differ;
}

// An entry of the store's map directory, or of the zone's, that an install or a start must not
// leave: a hidden name of the store's.
std::string HiddenLeftovers(const std::string& map_dir, const std::string& zone) {
  std::string left;
  for (const std::string& dir : {map_dir, zone}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".tarnwick-install.") || (dir == map_dir && name[0] == '.')) left += " " + name;
    }
  }
  return left;
}

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}

// A user's tree in a zone: files, a folder tree, an empty folder, links (one dangling), a fifo,
// hidden files, and store names below the zone's top, which are a user's there. All get one old
// modification time, so that any write shows.
void SeedUserTree(const std::string& zone) {
  Put(zone + "/notes.txt", "the zone's own");
  Put(zone + "/.hidden", "mine");
  Put(zone + "/sub/inner.txt", "inner");
  Put(zone + "/sub/deeper/x.bin", std::string("a\0b", 3));
  Put(zone + "/sub/map.pgm", "not the store's");
  Put(zone + "/sub/.tarnwick-install.intent", "not the store's either");
  fs::create_directories(zone + "/empty");
  fs::create_symlink("notes.txt", zone + "/link");
  fs::create_symlink("nowhere", zone + "/dangling");
  ASSERT_EQ(::mkfifo((zone + "/pipe").c_str(), 0644), 0);
  const timespec old[2] = {{978307200, 0}, {978307200, 0}};
  for (const auto& e : fs::recursive_directory_iterator(zone)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << e.path();
  }
}

// Sets or clears FS_IMMUTABLE_FL / FS_APPEND_FL; false where the file system keeps no such flag.
bool SetFlag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Clears the flags of a directory and of everything below it, so that it can be removed.
void ClearFlags(const std::string& dir) {
  SetFlag(dir, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) SetFlag(it->path(), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
  }
}

// Clears them on every way out.
struct Unpin {
  std::string dir;
  ~Unpin() { ClearFlags(dir); }
};

// Runs `body` on a thread of a mount namespace of its own, with nothing propagated out of it: what
// it mounts is seen by it and the threads it starts only, and goes with it. False where this
// machine allows no such namespace.
bool WithOwnMounts(const std::function<void()>& body) {
  bool ok = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ok = true;
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }).join();
  return ok;
}

// An object store that answers nothing: it takes connections and closes them, so that a fetch
// fails at once, and counts them.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("counting server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents) Take();
      }
    });
  }
  ~CountingServer() {
    Stop();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }

  // The connections made so far: each connect that returned is taken by now, or waits in the
  // backlog, taken here.
  int Connections() {
    Stop();
    pollfd fd{fd_, POLLIN, 0};
    while (::poll(&fd, 1, 0) == 1) Take();
    return count_;
  }

 private:
  void Take() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    ++count_;
    ::close(conn);
  }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }

  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// The map store's fixture with the zone's versions the tests install over.
class MapStoreInPlaceTest : public MapStoreTest {
 protected:
  enum class Path { kDownload, kCopy, kKept };

  void SetUp() override {
    MapStoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const std::string& name : kTemporaries) stale_[name] = "part of " + name;
    for (const auto& [name, bytes] : std::map<std::string, std::string>{{"thumbnail.pgm", "old thumb"},
                                                                        {"map.pbstream", "old pbstream"},
                                                                        {"usemap.pgm", "old usemap"},
                                                                        {"map.pgm", "old painted"},
                                                                        {"editlayout.yaml", "old layouts"},
                                                                        {"map.yaml", "image: map.pgm\nold: 1\n"}}) {
      stale_[name] = bytes;
    }
    verified_ = stale_;
    verified_["map.pbstream"] = pbstream_;
    verified_["usemap.pgm"] = usemap_;
    verified_["map.yaml"] = "image: map.pgm\n";
  }

  // The store's files of the zone before an install of `path`: a version that verifies for the
  // kept path, an older one else, with the temporaries of ended downloads and saves.
  const std::map<std::string, std::string>& Previous(Path path) const {
    return path == Path::kKept ? verified_ : stale_;
  }
  // What an install of `path` leaves as the store's files of the zone.
  std::map<std::string, std::string> Installed(Path path) const {
    const std::string painted = usemap_, layouts = "editlayout: []\n";
    switch (path) {
      case Path::kDownload:
        return {{"thumbnail.pgm", "thumb"}, {"map.pbstream", pbstream_},  {"usemap.pgm", usemap_},
                {"map.pgm", painted},       {"editlayout.yaml", layouts}, {"map.yaml", kDownloadedYaml}};
      case Path::kCopy:  // the copy has no thumbnail: the old one goes
        return {{"map.pbstream", pbstream_},
                {"usemap.pgm", usemap_},
                {"map.pgm", painted},
                {"editlayout.yaml", layouts},
                {"map.yaml", "image: map.pgm\nfrom: shared\n"}};
      case Path::kKept:  // the map files stay; the image and layout file are made anew
        return {{"thumbnail.pgm", "old thumb"}, {"map.pbstream", pbstream_},  {"usemap.pgm", usemap_},
                {"map.pgm", painted},           {"editlayout.yaml", layouts}, {"map.yaml", "image: map.pgm\n"}};
    }
    return {};
  }
  static const char* Name(Path path) {
    return path == Path::kDownload ? "download" : path == Path::kCopy ? "copy" : "kept";
  }

  // A fresh store whose zone holds the previous version of `path` and a user's tree, and a
  // verified source elsewhere for the copy.
  void SeedZoneFor(Path path) {
    fs::remove_all(Map(""));
    fs::create_directories(Map("downloading"));
    for (const auto& [name, bytes] : Previous(path)) Put(Map(kZone) + "/" + name, bytes);
    SeedUserTree(Map(kZone));
    Put(Map("shared/usemap.pgm"), usemap_);
    Put(Map("shared/map.pbstream"), pbstream_);
    Put(Map("shared/map.yaml"), "image: map.pgm\nfrom: shared\n");
  }
  std::string SourceFor(Path path) { return path == Path::kCopy ? Map("shared") : Zone(); }

  // Makes the image and layout file from the new files, as a switch does (no layouts stored),
  // after `meanwhile`, which runs while the zone is in use.
  std::function<Error(const std::string&)> Completion(const std::function<void()>& meanwhile) {
    return [this, meanwhile](const std::string& staging) {
      if (meanwhile) meanwhile();
      std::vector<paint::Layout> none;
      return store_->SaveEditLayouts(kZone, none, staging);
    };
  }

  static constexpr char kDownloadedYaml[] = "image: map.pgm\nresolution: 0.05\n";
  std::map<std::string, std::string> stale_, verified_;
};

// An install over an existing version, by each path, keeps the zone's directory itself (its
// inode), and every entry of a user's in it as it was: inode, bytes, modification time, also of
// what a user puts there while the install runs. The copy drops the old thumbnail; the kept path
// keeps the map files themselves and makes the image and layout file anew; the temporaries of
// ended downloads and saves go. A failed install changes nothing of the zone.
TEST_F(MapStoreInPlaceTest, AnInstallChangesOnlyTheStoresOwnNames) {
  MapKeys missing = keys_;
  missing.original = "absent/orig.pgm";
  struct Case {
    const char* name;
    Path path;
    MapKeys keys;
    MapSums sums;
    std::string error;  // a part of it; empty: installs
  };
  const Case cases[] = {
      {"download over an older version", Path::kDownload, keys_, sums_, ""},
      {"copy from a source elsewhere", Path::kCopy, keys_, sums_, ""},
      {"kept: the zone's files verify", Path::kKept, missing, sums_, ""},
      {"a download that fails", Path::kDownload, missing, sums_, "NoSuchKey"},
      {"a download that does not verify",
       Path::kDownload,
       keys_,
       {std::string(32, '0'), sums_.map_pbstream},
       "usemap.pgm is different from source file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedZoneFor(c.path);
    const ino_t zone_ino = InodeOf(Map(kZone));
    std::map<std::string, Seen> user = UserEntries(Map(kZone));
    std::map<std::string, ino_t> map_inodes;
    for (const std::string& name : kMapFiles) map_inodes[name] = InodeOf(Map(kZone) + "/" + name);
    const auto shared = Tree(Map("shared"));
    Error err;
    {
      MapStore::Staged staged;
      err = store_->InstallZoneFiles(kZone, kInfo, c.keys, c.sums, SourceFor(c.path), staged);
      if (err.ok()) {
        auto meanwhile = [&] {
          Put(Map(kZone) + "/late.txt", "written during the install");
          Put(Map(kZone) + "/sub/late.txt", "and this");
          for (const char* path : {"late.txt", "sub", "sub/late.txt"}) user[path] = Look(Map(kZone) + "/" + path);
        };
        err = store_->FinishInstall(staged, Completion(meanwhile), nullptr);
      }
    }
    EXPECT_EQ(InodeOf(Map(kZone)), zone_ino) << "the zone's directory was replaced";
    EXPECT_EQ(Changes(user, UserEntries(Map(kZone))), "");
    EXPECT_EQ(HiddenLeftovers(Map(""), Map(kZone)), "");
    EXPECT_TRUE(Tree(Map("shared")) == shared) << "the source changed";
    if (!c.error.empty()) {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(Differ(Previous(c.path), OwnEntries(Map(kZone))), "");
      for (const std::string& name : kMapFiles) EXPECT_EQ(InodeOf(Map(kZone) + "/" + name), map_inodes[name]) << name;
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Differ(Installed(c.path), OwnEntries(Map(kZone))), "");
    if (c.path == Path::kKept) {
      for (const char* name : {"thumbnail.pgm", "map.pbstream", "usemap.pgm", "map.yaml"}) {
        EXPECT_EQ(InodeOf(Map(kZone) + "/" + name), map_inodes[name]) << name << " was written anew";
      }
    }
  }
}

// The record step runs with the new files in place. When it fails, or the completion before it,
// the previous version is back whole (the temporaries it had included), nothing of the store's is
// left, and the user's entries, those written during the install included, are as they were. A
// record that could not be removed keeps the new files with it, and the answer says so.
TEST_F(MapStoreInPlaceTest, ARecordStepThatFailsPutsThePreviousVersionBack) {
  enum Outcome { kRecorded, kRecordFails, kRecordLeft, kCompletionFails };
  const struct {
    const char* name;
    Outcome outcome;
    std::vector<std::string> error;  // parts of it; none: installs
  } outcomes[] = {
      {"recorded", kRecorded, {}},
      {"the record step fails", kRecordFails, {"no room for the record"}},
      {"the record step fails and leaves its record",
       kRecordLeft,
       {"no room for the record", "holds the new version, and its record could not be confirmed on disk"}},
      {"the completion fails", kCompletionFails, {"cannot paint"}},
  };
  const std::string record_path = Map(std::string("zone/") + kZone);
  for (Path path : {Path::kDownload, Path::kCopy, Path::kKept}) {
    for (const auto& o : outcomes) {
      SCOPED_TRACE(std::string(Name(path)) + ", " + o.name);
      SeedZoneFor(path);
      fs::create_directories(Map("zone"));
      const ino_t zone_ino = InodeOf(Map(kZone));
      std::map<std::string, Seen> user = UserEntries(Map(kZone));
      bool recorded = false;
      auto record = [&](bool* left) -> Error {
        recorded = true;
        // The new version is in place when it is recorded.
        auto in_place = OwnEntries(Map(kZone));
        std::erase_if(in_place, [](const auto& e) { return e.first.starts_with(".tarnwick-install."); });
        EXPECT_EQ(Differ(Installed(path), in_place), "") << "not in place at the record step";
        Put(Map(kZone) + "/during-record.txt", "while it was recorded");
        user["during-record.txt"] = Look(Map(kZone) + "/during-record.txt");
        WriteFile(record_path, "record");
        if (o.outcome == kRecorded) return Error();
        if (o.outcome == kRecordFails) fs::remove(record_path);
        *left = o.outcome == kRecordLeft;
        return Error("no room for the record");
      };
      Error err;
      {
        MapStore::Staged staged;
        ASSERT_TRUE(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, SourceFor(path), staged).ok());
        auto complete = [&](const std::string& staging) {
          Put(Map(kZone) + "/during-paint.txt", "while it was painted");
          user["during-paint.txt"] = Look(Map(kZone) + "/during-paint.txt");
          if (o.outcome == kCompletionFails) return Error("cannot paint");
          std::vector<paint::Layout> none;
          return store_->SaveEditLayouts(kZone, none, staging);
        };
        err = store_->FinishInstall(staged, complete, record);
      }
      EXPECT_EQ(recorded, o.outcome != kCompletionFails);
      EXPECT_EQ(InodeOf(Map(kZone)), zone_ino) << "the zone's directory was replaced";
      EXPECT_EQ(Changes(user, UserEntries(Map(kZone))), "");
      EXPECT_EQ(HiddenLeftovers(Map(""), Map(kZone)), "");
      for (const std::string& part : o.error) EXPECT_NE(err.message().find(part), std::string::npos) << err.message();
      if (o.outcome == kRecorded || o.outcome == kRecordLeft) {
        EXPECT_TRUE(o.outcome == kRecordLeft || err.ok()) << err.message();
        EXPECT_EQ(Differ(Installed(path), OwnEntries(Map(kZone))), "");
        EXPECT_EQ(ReadAll(record_path), "record");
      } else {
        EXPECT_FALSE(err.ok());
        EXPECT_EQ(Differ(Previous(path), OwnEntries(Map(kZone))), "");
        EXPECT_FALSE(fs::exists(record_path));
      }
    }
  }
}

// A first install makes the zone's directory, mode 0755 whatever the umask; one that fails removes
// it again only while it is empty: what a user put there meanwhile stays, with the directory.
TEST_F(MapStoreInPlaceTest, AFirstInstallMakesTheDirectoryOnce) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "installs");
    fs::remove_all(Map(""));
    const mode_t mask = ::umask(077);
    Error err;
    {
      MapStore::Staged staged;
      err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone(), staged);
      auto complete = [&](const std::string& staging) {
        Put(Map(kZone) + "/mine.txt", "mine");
        if (fails) return Error("cannot paint");
        std::vector<paint::Layout> none;
        return store_->SaveEditLayouts(kZone, none, staging);
      };
      if (err.ok()) err = store_->FinishInstall(staged, complete, nullptr);
    }
    ::umask(mask);
    EXPECT_EQ(err.ok(), !fails) << err.message();
    struct stat st {};
    ASSERT_EQ(::lstat(Map(kZone).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadAll(Map(kZone) + "/mine.txt"), "mine");
    EXPECT_EQ(HiddenLeftovers(Map(""), Map(kZone)), "");
    EXPECT_EQ(OwnEntries(Map(kZone)).size(), fails ? 0u : 6u);
  }
}

std::string Describe(const FsCall& c) { return c.op + " " + c.a + (c.b.empty() ? "" : " " + c.b); }

// The store's own installs and starts, ended at each call they make in the zone's directory or
// its record's, as the fault preload sees them: no step is written here by hand.
class MapStoreRecoveryTest : public MapStoreInPlaceTest {
 public:
  struct Variant {
    const char* name;
    Path path;
    // The install saves the zone's record; else the zone keeps the one it had, but for a roll-back,
    // which removes it all the same.
    bool record;
    // The file system refuses second links, as some do: each previous file is kept as a copy, and
    // every rename that replaces nothing is made by that rename alone.
    bool no_links;
    // Nor has it renames that replace nothing: the name is looked at, then renamed to.
    bool no_noreplace;
    // The previous version holds the new image and layout file, byte for byte, as a zone switched
    // to again with its layouts unchanged does: at those names the new file and the previous one
    // cannot be told apart.
    bool alike;
    friend void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
  };
  static constexpr Variant kVariants[] = {
      {"a download over a previous version, recorded", Path::kDownload, true, false, false, false},
      {"a copy over a previous version, not recorded", Path::kCopy, false, false, false, false},
      {"a download over a previous version kept as copies, recorded", Path::kDownload, true, true, false, false},
      {"a copy over a previous version kept as copies, without renames that replace nothing", Path::kCopy, true, true,
       true, false},
      {"a download over a previous version with the same image and layouts, recorded", Path::kDownload, true, false,
       false, true},
      {"a copy over a previous version with the same image and layouts, kept as copies", Path::kCopy, true, true, false,
       true},
  };

  // What a start leaves: the previous version as it was, record included (the install ended
  // before its intent), the previous version rolled back from the intent, without a record, or the
  // new one.
  enum class Left { kPrevious, kRolledBack, kNew };

 protected:
  void SetUp() override {
    MapStoreInPlaceTest::SetUp();
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::string_view(preload).find("fs_fault_preload") != std::string_view::npos)
        << "needs the fault preload: run it through ctest";
  }

  // A fresh zone with the previous version of `v` and a user's tree, and, for an install that
  // saves no record, the record the zone had.
  void Seed(const Variant& v) {
    if (plain_.empty()) plain_ = stale_;
    stale_ = plain_;
    if (v.alike) {
      for (const char* name : {"map.pgm", "editlayout.yaml"}) stale_[name] = Installed(v.path).at(name);
    }
    SeedZoneFor(v.path);
    fs::create_directories(Map("zone"));
    if (!v.record) WriteFile(RecordPath(), "old record");
    zone_ino_ = InodeOf(Map(kZone));
    user_ = UserEntries(Map(kZone));
  }
  std::string RecordPath() { return Map(std::string("zone/") + kZone); }

  bool Install(const Variant& v) {
    MapStore::Staged staged;
    Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, SourceFor(v.path), staged);
    MapStore::RecordStep record;
    if (v.record) {
      record = [&](bool*) { return WriteFileAtomic(Map("zone"), kZone, "new record", 0644); };
    }
    if (err.ok()) err = store_->FinishInstall(staged, Completion(nullptr), record);
    return err.ok();
  }
  bool Start() {
    store_->Recover();
    return true;
  }

  // The preload's settings for a run of `v`, with `more`: every link refused, and renames that
  // replace nothing, where `v` says so.
  std::map<std::string, std::string> Env(const Variant& v, std::map<std::string, std::string> more) {
    if (v.no_links) {
      more.insert({{"TARNWICK_FAULT2_OP", "link"},
                   {"TARNWICK_FAULT2_PATH", "*"},
                   {"TARNWICK_FAULT2_AT", "1+"},
                   {"TARNWICK_FAULT2", "EPERM"}});
    }
    if (v.no_noreplace) more.insert({"TARNWICK_RENAME_NO_NOREPLACE", "1"});
    return more;
  }

  // The calls `run` makes in a child, traced, and what the zone's own names hold after it.
  std::vector<FsCall> Trace(const Variant& v, const std::function<bool()>& run) {
    const std::string trace = dir_ / "trace";
    fs::remove(trace);
    EXPECT_EQ(InChild(Env(v, {{"TARNWICK_FS_TRACE", trace}}), run), 0);
    std::vector<FsCall> calls;
    for (const FsCall& c : ReadTrace(trace)) {
      const bool own = c.a.starts_with(Map(kZone)) || c.a.starts_with(Map("zone"));
      if (own) calls.push_back(c);
    }
    return calls;
  }

  // As a kill leaves them, before any start: each map name holds the previous file or the new one,
  // whole, and is missing only where one of the versions has no file there.
  void ExpectNoNameEmpty(const Variant& v, const std::map<std::string, std::string>& installed) {
    const auto& previous = Previous(v.path);
    for (const std::string& name : kMapFiles) {
      const std::string path = Map(kZone) + "/" + name;
      const auto was = previous.find(name), now = installed.find(name);
      if (!fs::exists(fs::symlink_status(path))) {
        EXPECT_TRUE(was == previous.end() || now == installed.end()) << name << " left empty";
        continue;
      }
      const std::string bytes = ReadAll(path);
      EXPECT_TRUE((was != previous.end() && bytes == was->second) || (now != installed.end() && bytes == now->second))
          << name << " holds neither version";
    }
  }

  // After a start: the version `left` says in place, whole (`installed` being the new one), its
  // record as it should be, nothing of the store's left, the user's entries as they were. The same
  // after a second start.
  void ExpectOneVersion(const Variant& v, Left left, const std::map<std::string, std::string>& installed) {
    std::map<std::string, std::string> want = left == Left::kNew ? installed : Previous(v.path);
    std::erase_if(want, [](const auto& e) { return IsTemporary(e.first); });  // a start removes those
    std::map<std::string, ino_t> inodes;
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "first start" : "second start");
      store_->Recover();
      EXPECT_EQ(InodeOf(Map(kZone)), zone_ino_) << "the zone's directory was replaced";
      EXPECT_EQ(Differ(want, OwnEntries(Map(kZone))), "");
      EXPECT_EQ(HiddenLeftovers(Map(""), Map(kZone)), "");
      EXPECT_EQ(Changes(user_, UserEntries(Map(kZone))), "");
      const char* record = left == Left::kRolledBack ? nullptr
                           : left == Left::kNew      ? (v.record ? "new record" : "old record")
                                                     : (v.record ? nullptr : "old record");
      if (record) {
        EXPECT_EQ(ReadAll(RecordPath()), record);
      } else {
        EXPECT_FALSE(fs::exists(RecordPath())) << "a record beside the previous version";
      }
      EXPECT_TRUE(store_->CheckInstall(kZone).ok()) << store_->CheckInstall(kZone).message();
      std::map<std::string, ino_t> now;
      for (const auto& [name, bytes] : want) now[name] = InodeOf(Map(kZone) + "/" + name);
      if (start == 2) {
        EXPECT_TRUE(now == inodes) << "the second start changed the files in place";
      }
      inodes = now;
    }
  }

  // Whether an install's calls kept the previous files as copies, as `v` says: written under the
  // store's temporary name, then renamed to their own.
  bool KeptAsWanted(const Variant& v, const std::vector<FsCall>& calls) {
    const std::string previous = Map(kZone) + "/" + kPrevious + "/", copy = previous + ".tarnwick-install.copy";
    const bool copied =
        std::any_of(calls.begin(), calls.end(), [&](const FsCall& c) { return c.op == "open" && c.a == copy; }) &&
        std::any_of(calls.begin(), calls.end(),
                    [&](const FsCall& c) { return c.op == "rename" && c.a == copy && c.b == previous + "map.yaml"; });
    return copied == v.no_links;
  }

  // Whether `c` puts the intent into place, or marks it done.
  bool Places(const FsCall& c) { return c.op == "rename" && c.b == Map(kZone) + "/" + kIntent; }
  bool Marks(const FsCall& c) {
    const std::string zone = Map(kZone) + "/";
    return c.op == "rename" && c.a == zone + kIntent && c.b == zone + kDone;
  }

  ino_t zone_ino_ = 0;
  std::map<std::string, Seen> user_;
  std::map<std::string, std::string> plain_;  // the previous version of no variant in particular
};

// Each part of the steps below is split into this many rows, so that each fits its time limit.
constexpr int kHalves = 2;

// The indices of `half` of `n` steps, [first, second).
std::pair<size_t, size_t> HalfOf(size_t n, int half) { return {n * half / kHalves, n * (half + 1) / kHalves}; }

// A row for each variant and half of the undo's steps, so that a failing one is named and each
// fits its time limit.
class MapStoreRecoveryStepTest : public MapStoreRecoveryTest,
                                 public ::testing::WithParamInterface<std::tuple<MapStoreRecoveryTest::Variant, int>> {
};

// A row for each variant and each half of a part of an install's steps, the part named by where
// its steps lie: a start after one of them leaves the previous version, rolls it back, or keeps
// the new one.
class MapStoreInstallStepTest
    : public MapStoreRecoveryTest,
      public ::testing::WithParamInterface<std::tuple<MapStoreRecoveryTest::Variant, MapStoreRecoveryTest::Left, int>> {
};

// An install ended before each call it makes in the zone's directory or its record's: no name of
// the zone is left empty. Then a start: one whole version in place, the previous one up to the
// mark (without a zone record once the intent was in place: the roll-back removes it), the new one
// from it on. Nothing of the store's is left, and a user's entries are as they were. A second start
// finds nothing more to do.
TEST_P(MapStoreInstallStepTest, AnInstallEndedAtAnyStepLeavesOneWholeVersion) {
  const Variant& v = std::get<0>(GetParam());
  const Left part = std::get<1>(GetParam());
  Seed(v);
  const std::vector<FsCall> calls = Trace(v, [&] { return Install(v); });
  const auto installed = OwnEntries(Map(kZone));
  ASSERT_GT(calls.size(), 10u) << "no install traced";
  ASSERT_TRUE(KeptAsWanted(v, calls));
  // The steps of the part, and those of this row's half of them.
  size_t in_part = 0;
  for (Left left = Left::kPrevious; const FsCall& c : calls) {
    in_part += left == part;
    if (Places(c)) left = Left::kRolledBack;
    if (Marks(c)) left = Left::kNew;
  }
  const auto [first, end] = HalfOf(in_part, std::get<2>(GetParam()));
  Left left = Left::kPrevious;
  size_t seen = 0, ended = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    if (left == part && seen++ >= first && seen <= end) {
      SCOPED_TRACE("ended before " + Describe(calls[i]));
      Seed(v);
      ASSERT_EQ(InChild(Env(v, EndBefore(calls, i)), [&] { return Install(v); }), 86) << "never reached the call";
      ExpectNoNameEmpty(v, installed);
      ExpectOneVersion(v, left, installed);
      ++ended;
    }
    if (Places(calls[i])) left = Left::kRolledBack;
    if (Marks(calls[i])) left = Left::kNew;
  }
  EXPECT_EQ(left, Left::kNew) << "the install never marked its intent done";
  EXPECT_EQ(ended, end - first) << "steps of this part missed";
  EXPECT_GT(ended, 0u) << "no step of this part";
}

// An install ended just before its mark, with every new file in place and its record saved; then
// a start that undoes it, itself ended before each call it makes: no name of the zone is left
// empty, on a file system with second links or without. Then another start: the previous version
// whole, the zone's record removed, nothing of the store's left.
TEST_P(MapStoreRecoveryStepTest, AnUndoEndedAtAnyStepIsFinishedByTheNextStart) {
  const Variant& v = std::get<0>(GetParam());
  Seed(v);
  const std::vector<FsCall> install = Trace(v, [&] { return Install(v); });
  const auto installed = OwnEntries(Map(kZone));
  ASSERT_TRUE(KeptAsWanted(v, install));
  size_t mark = 0;
  while (mark < install.size() && !Marks(install[mark])) ++mark;
  ASSERT_LT(mark, install.size()) << "the install never marked its intent done";
  Seed(v);
  ASSERT_EQ(InChild(Env(v, EndBefore(install, mark)), [&] { return Install(v); }), 86);
  const std::vector<FsCall> undo = Trace(v, [&] { return Start(); });
  ASSERT_GT(undo.size(), 5u) << "no undo traced";
  const auto [first, end] = HalfOf(undo.size(), std::get<1>(GetParam()));
  for (size_t j = first; j < end; ++j) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE("undo ended before " + Describe(undo[j]));
    Seed(v);
    ASSERT_EQ(InChild(Env(v, EndBefore(install, mark)), [&] { return Install(v); }), 86);
    ASSERT_EQ(InChild(Env(v, EndBefore(undo, j)), [&] { return Start(); }), 86) << "never reached the call";
    ExpectNoNameEmpty(v, installed);
    ExpectOneVersion(v, Left::kRolledBack, installed);
  }
}

// A row's name: the words of `text` run together, each capitalized.
std::string RowName(const char* text) {
  std::string name;
  bool word = true;
  for (const char* p = text; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      word = true;
      continue;
    }
    name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    word = false;
  }
  return name;
}

const char* PartName(MapStoreRecoveryTest::Left part) {
  return part == MapStoreRecoveryTest::Left::kPrevious     ? "ended before the intent"
         : part == MapStoreRecoveryTest::Left::kRolledBack ? "ended from the intent to the mark"
                                                           : "ended after the mark";
}
void PrintTo(MapStoreRecoveryTest::Left part, std::ostream* os) { *os << PartName(part); }

INSTANTIATE_TEST_SUITE_P(EachVariant, MapStoreInstallStepTest,
                         ::testing::Combine(::testing::ValuesIn(MapStoreRecoveryTest::kVariants),
                                            ::testing::Values(MapStoreRecoveryTest::Left::kPrevious,
                                                              MapStoreRecoveryTest::Left::kRolledBack,
                                                              MapStoreRecoveryTest::Left::kNew),
                                            ::testing::Range(0, kHalves)),
                         [](const auto& info) {
                           return RowName(std::get<0>(info.param).name) + "_" +
                                  RowName(PartName(std::get<1>(info.param))) + "_Half" +
                                  std::to_string(std::get<2>(info.param) + 1);
                         });

INSTANTIATE_TEST_SUITE_P(EachVariant, MapStoreRecoveryStepTest,
                         ::testing::Combine(::testing::ValuesIn(MapStoreRecoveryTest::kVariants),
                                            ::testing::Range(0, kHalves)),
                         [](const auto& info) {
                           return RowName(std::get<0>(info.param).name) + "_Half" +
                                  std::to_string(std::get<1>(info.param) + 1);
                         });

// An install ended right after a new file went in place; then the user removed it and wrote a
// file of their own at its name, which got the number the intent records for the new file, as
// ext4 gives a freed number to the next file made. The start tells the two apart: the user's file
// stays as it is (with the previous file kept beside it, and the intent, where one was kept), and
// every other name is put back. An intent of the format before sizes and sums (written here from
// the one the install wrote) tells it by its birth after the intent.
TEST_F(MapStoreRecoveryTest, AUsersFileGivenTheNewFilesNumberIsNotTakenForIt) {
  struct Row {
    const char* name;
    const char* file;  // the name the user's file takes
    bool kept;         // the previous version had a file there
    bool no_links;
    int format;
  };
  const Row rows[] = {
      {"over a kept file", "map.pbstream", true, false, 3},
      {"at a name that held nothing", "thumbnail.pgm", false, false, 3},
      {"over a kept file, an intent of format 2", "map.pbstream", true, false, 2},
      {"at a name that held nothing, an intent of format 2", "thumbnail.pgm", false, false, 2},
      {"over a file kept as a copy", "map.pbstream", true, true, 3},
      {"at a name that held nothing, without links", "thumbnail.pgm", false, true, 3},
      {"over a file kept as a copy, an intent of format 2", "map.pbstream", true, true, 2},
  };
  for (const Row& row : rows) {
    if (HasFailure()) return;  // the first failing step is the one reported: the next starts from what it left
    SCOPED_TRACE(row.name);
    const Variant v{row.name, Path::kDownload, true, row.no_links, false, false};
    const std::string at = Map(kZone) + "/" + row.file, intent = Map(kZone) + "/" + kIntent;
    auto seed = [&] {
      Seed(v);
      if (!row.kept) fs::remove(at);
    };
    seed();
    const std::vector<FsCall> calls = Trace(v, [&] { return Install(v); });
    size_t placed = 0;
    while (placed < calls.size() && !(calls[placed].op == "rename" && calls[placed].b == at)) ++placed;
    ASSERT_LT(placed + 1, calls.size()) << row.file << " never went in place";
    seed();
    ASSERT_EQ(InChild(Env(v, EndBefore(calls, placed + 1)), [&] { return Install(v); }), 86);

    fs::remove(at);
    WriteFile(at, "the user's own");
    std::string text = ReadAll(intent);
    ASSERT_NE(text, "");
    if (row.format == 2) {
      text = std::regex_replace(text, std::regex("^tarnwick map install [0-9]+\n"), "tarnwick map install 2\n");
      text = std::regex_replace(text, std::regex("\n(new [^ \n]+ [0-9]+) [^\n]*"), "\n$1");
      struct statx born;
      if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) != 0 ||
          !(born.stx_mask & STATX_BTIME)) {
        GTEST_SKIP() << "the file system gives no birth time";
      }
    }
    text = std::regex_replace(text,
                              std::regex("\nnew " + std::regex_replace(row.file, std::regex("\\."), "\\.") + " [0-9]+"),
                              "\nnew " + std::string(row.file) + " " + std::to_string(InodeOf(at)));
    WriteFile(intent, text);  // in place: the intent keeps its birth time

    store_->Recover();
    EXPECT_EQ(ReadAll(at), "the user's own") << "the user's file was taken for the new one";
    std::map<std::string, std::string> want = Previous(v.path);
    std::erase_if(want, [](const auto& e) { return IsTemporary(e.first); });
    want.erase(row.file);
    std::map<std::string, std::string> got = OwnEntries(Map(kZone));
    EXPECT_EQ(got.erase(row.file), 1u);
    if (row.kept) {
      // Both stay, with the intent, until the user says which to keep.
      EXPECT_EQ(ReadAll(Map(kZone) + "/" + kPrevious + "/" + row.file), Previous(v.path).at(row.file));
      EXPECT_TRUE(fs::exists(intent));
      std::erase_if(got, [](const auto& e) { return e.first.starts_with(".tarnwick-install."); });
    } else {
      EXPECT_EQ(HiddenLeftovers(Map(""), Map(kZone)), "");
    }
    EXPECT_EQ(Differ(want, got), "");
    EXPECT_FALSE(fs::exists(RecordPath())) << "a record beside the previous version";
    EXPECT_EQ(Changes(user_, UserEntries(Map(kZone))), "");
  }
}

// Where the file system has no renames that replace nothing, the mark is a second link and an
// unlink; where the unlink fails, the install is undone, and the link it left at the mark's name
// goes with the intent: no start then finishes forward what was undone. Where another program
// wrote at the name a previous file is to be kept under before the install kept it, the install
// fails, leaves that file and the previous one in place, and the answer names the one remedy; so
// does every later start, from the names the install remembered whole in the previous folder.
TEST_F(MapStoreRecoveryTest, AnUndoLeavesNoMarkAndNamesWhatHelps) {
  const Variant v{"a download", Path::kDownload, true, false, false, false};
  const std::string zone = Map(kZone), answer = dir_ / "answer";
  auto install = [&] {
    MapStore::Staged staged;
    Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, SourceFor(v.path), staged);
    if (err.ok()) {
      err = store_->FinishInstall(staged, Completion(nullptr),
                                  [&](bool*) { return WriteFileAtomic(Map("zone"), kZone, "new record", 0644); });
    }
    WriteFile(answer, err.message());
    return err.ok();
  };
  auto previous = [&] {
    std::map<std::string, std::string> want = Previous(v.path);
    std::erase_if(want, [](const auto& e) { return e.first.starts_with(".tarnwick-install."); });
    return want;
  };
  {
    SCOPED_TRACE("the mark's unlink fails");
    Seed(v);
    ASSERT_EQ(InChild({{"TARNWICK_RENAME_NO_NOREPLACE", "1"},
                       {"TARNWICK_FAULT_OP", "unlink"},
                       {"TARNWICK_FAULT_PATH", zone + "/" + kIntent},
                       {"TARNWICK_FAULT", "EIO"}},
                      install),
              1);
    EXPECT_NE(ReadAll(answer).find("input/output error"), std::string::npos) << ReadAll(answer);
    EXPECT_EQ(Differ(previous(), OwnEntries(zone)), "");
    EXPECT_EQ(HiddenLeftovers(Map(""), zone), "");
    EXPECT_FALSE(fs::exists(RecordPath()));
    store_->Recover();
    std::map<std::string, std::string> want = previous();
    std::erase_if(want, [](const auto& e) { return IsTemporary(e.first); });  // a start removes those
    EXPECT_EQ(Differ(want, OwnEntries(zone)), "");
    EXPECT_FALSE(fs::exists(RecordPath()));
  }
  for (bool no_links : {false, true}) {
    SCOPED_TRACE(no_links ? "taken before its copy" : "taken before its link");
    const Variant w{"a download", Path::kDownload, true, no_links, false, false};
    Seed(w);
    const std::string taken = zone + "/" + kPrevious + "/map.yaml";
    ASSERT_EQ(InChild(Env(w, {{"TARNWICK_FAULT_OP", "open"},
                              {"TARNWICK_FAULT_PATH", zone + "/" + kPrevious + "/.tarnwick-install.sign"},
                              {"TARNWICK_FAULT", "add"},
                              {"TARNWICK_FAULT_ONTO", taken},
                              {"TARNWICK_FAULT_BYTES", "another program's"}}),
                      install),
              1);
    EXPECT_NE(ReadAll(answer).find("move " + taken + " out"), std::string::npos) << ReadAll(answer);
    EXPECT_EQ(ReadAll(answer).find("is neither the file"), std::string::npos) << ReadAll(answer);
    EXPECT_EQ(ReadAll(taken), "another program's");
    std::map<std::string, std::string> got = OwnEntries(zone);
    std::erase_if(got, [](const auto& e) { return e.first.starts_with(".tarnwick-install."); });
    EXPECT_EQ(Differ(previous(), got), "");
    EXPECT_FALSE(fs::exists(RecordPath()));

    const std::string remembered = zone + "/" + kPrevious + "/.tarnwick-install.taken";
    EXPECT_EQ(ReadAll(remembered), "map.yaml\n");
    // Cut short by a kill, or holding no whole line of a map name, it names none: the file there is
    // then told as neither the new one nor the previous one, as before it was written.
    for (const char* text : {"map.yaml\n", "map.yaml", "notes.txt\n../map.yaml\nmap.yaml \n"}) {
      SCOPED_TRACE(text);
      WriteFile(remembered, text);
      testutil::LogCapture logs;
      store_->Recover();
      const bool named = std::string_view(text) == "map.yaml\n";
      EXPECT_EQ(logs.text().find(taken + " was written by another program") != std::string::npos, named) << logs.text();
      EXPECT_EQ(logs.text().find("previous one kept as " + taken) != std::string::npos, !named) << logs.text();
      EXPECT_EQ(ReadAll(taken), "another program's");
      EXPECT_FALSE(fs::exists(RecordPath()));
    }
  }
}

// What the store cannot change, or what is not its own at its names, refuses an install before
// anything is fetched for it: the check and the install answer what to do, and the zone is left
// exactly as it was.
TEST_F(MapStoreInPlaceTest, WhatTheStoreCannotChangeRefusesBeforeAnyFetch) {
  const std::string zone = Map(kZone);
  const Unpin unpin{dir_.path()};
  auto folder = [&](const std::string& name) {
    return [&, name] {
      fs::remove(zone + "/" + name);
      return fs::create_directories(zone + "/" + name + "/mine");
    };
  };
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this machine cannot make it
    std::string error;
    // Where it is mounted, in a mount namespace of the test's own, where the install runs too.
    std::string mount = "";
  };
  const Case cases[] = {
      {"a folder at the image's name", folder("map.pgm"),
       zone + "/map.pgm is a folder: move it out to install the zone"},
      {"a folder at a temporary name", folder("usemapbak.pgm"),
       zone + "/usemapbak.pgm is a folder: move it out to install the zone"},
      {"a folder at the intent's name", folder(kIntent),
       zone + "/" + kIntent + " is in the way of the install: move it out to install the zone"},
      {"a file at the staging directory's name",
       [&] {
         WriteFile(zone + "/" + kStaging, "mine");
         return true;
       },
       zone + "/" + kStaging + " is in the way of the install: move it out to install the zone"},
      {"a link at the previous files' name",
       [&] {
         fs::create_directories(Map("elsewhere"));
         fs::create_directory_symlink(Map("elsewhere"), zone + "/" + kPrevious);
         return true;
       },
       zone + "/" + kPrevious + " is in the way of the install: move it out to install the zone"},
      {"an immutable image", [&] { return SetFlag(zone + "/map.pgm", FS_IMMUTABLE_FL, true); },
       zone + "/map.pgm is immutable or append-only: clear its flag to install the zone"},
      {"an append-only map file", [&] { return SetFlag(zone + "/usemap.pgm", FS_APPEND_FL, true); },
       zone + "/usemap.pgm is immutable or append-only: clear its flag to install the zone"},
      {"an immutable zone directory", [&] { return SetFlag(zone, FS_IMMUTABLE_FL, true); },
       zone + " is immutable or append-only: clear its flag to install the zone"},
      {"a staging directory that holds a user's file",
       [&] {
         Put(zone + "/" + kStaging + "/mine.txt", "mine");
         return true;
       },
       zone + "/" + kStaging + " is in the way of the install: move it out to install the zone"},
      {"a file bound over the image",
       [&] {
         Put(Map("elsewhere.pgm"), "someone else's");
         return ::mount(Map("elsewhere.pgm").c_str(), (zone + "/map.pgm").c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       zone + "/map.pgm is a mount point: unmount it to install the zone", zone + "/map.pgm"},
      {"a file system mounted at the zone's name",
       [&] {
         if (::mount("tmpfs", zone.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
         Put(zone + "/usemap.pgm", "someone else's");
         return true;
       },
       zone + " is a mount point: nothing is written into it, unmount it to install the zone", zone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFlags(Map(""));
    SeedZoneFor(Path::kDownload);
    for (const std::string& name : kTemporaries) fs::remove(zone + "/" + name);  // a start removes them
    CountingServer server;
    WriteFile(
        dir_ / "settings.json",
        Sprintf(R"({"AccessKey":"S3RVER","SecretKey":"S3RVER","Endpoint":"http://127.0.0.1:%d"})", server.port()));
    auto attempt = [&] {
      if (!c.make()) {
        ADD_FAILURE() << "cannot be made here";
        return;
      }
      const auto before = Tree(zone);
      const ino_t zone_ino = InodeOf(zone);
      EXPECT_EQ(store_->CheckInstall(kZone).message(), c.error);
      EXPECT_EQ(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Zone()).message(), c.error);
      EXPECT_EQ(store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, Map("shared")).message(), c.error);
      store_->Recover();
      EXPECT_TRUE(Tree(zone) == before) << "the zone changed";
      EXPECT_EQ(InodeOf(zone), zone_ino);
      if (!c.mount.empty()) ::umount2(c.mount.c_str(), MNT_DETACH);
    };
    if (c.mount.empty()) {
      attempt();
    } else {
      const bool own_mounts = WithOwnMounts(attempt);
      TARNWICK_NEEDS(own_mounts, "needs a mount namespace of its own");
    }
    EXPECT_EQ(server.Connections(), 0) << "fetched before it was refused";
  }
}

// What lies elsewhere in the zone is not the store's and is not looked at: a file system mounted
// in it, immutable or append-only files and folders, a tree deeper than any walk goes, a fifo.
// None refuses an install, by any path, nor a start, and each stays as it was.
TEST_F(MapStoreInPlaceTest, WhatLiesElsewhereInTheZoneRefusesNothing) {
  const std::string zone = Map(kZone);
  const Unpin unpin{dir_.path()};
  struct Case {
    const char* name;
    std::function<bool()> make;
    bool in_own_mounts = false;  // made and installed in a mount namespace of the test's own
  };
  const Case cases[] = {
      {"an immutable file and folder",
       [&] {
         Put(zone + "/pinned/file", "pinned");
         return SetFlag(zone + "/pinned/file", FS_IMMUTABLE_FL, true) &&
                SetFlag(zone + "/pinned", FS_IMMUTABLE_FL, true) && SetFlag(zone + "/notes.txt", FS_IMMUTABLE_FL, true);
       }},
      {"an append-only log",
       [&] {
         Put(zone + "/robot.log", "line\n");
         return SetFlag(zone + "/robot.log", FS_APPEND_FL, true);
       }},
      {"a tree deeper than a walk goes",
       [&] {
         std::string path = zone + "/deep";
         for (int i = 0; i < 140; ++i) path += "/d";
         fs::create_directories(path);
         WriteFile(path + "/bottom.txt", "bottom");
         return true;
       }},
      {"a file system mounted in it",
       [&] {
         fs::create_directories(zone + "/mnt");
         if (::mount("tmpfs", (zone + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return false;
         Put(zone + "/mnt/usemap.pgm", "someone else's");
         return true;
       },
       true},
  };
  for (const Case& c : cases) {
    for (Path path : {Path::kDownload, Path::kCopy, Path::kKept}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(path));
      ClearFlags(Map(""));
      SeedZoneFor(path);
      auto attempt = [&] {
        if (!c.make()) {
          ADD_FAILURE() << "cannot be made here";
          return;
        }
        const ino_t zone_ino = InodeOf(zone);
        const auto user = UserEntries(zone);
        EXPECT_TRUE(store_->CheckInstall(kZone).ok());
        Error err = store_->InstallZoneFiles(kZone, kInfo, keys_, sums_, SourceFor(path));
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(Differ(Installed(path), OwnEntries(zone)), "");
        store_->Recover();
        EXPECT_EQ(Changes(user, UserEntries(zone)), "");
        EXPECT_EQ(InodeOf(zone), zone_ino);
        EXPECT_EQ(HiddenLeftovers(Map(""), zone), "");
        if (c.in_own_mounts) ::umount2((zone + "/mnt").c_str(), MNT_DETACH);
      };
      if (c.in_own_mounts) {
        const bool own_mounts = WithOwnMounts(attempt);
        TARNWICK_NEEDS(own_mounts, "needs a mount namespace of its own");
      } else {
        attempt();
      }
    }
  }
}

}  // namespace
}  // namespace tarn::mapstore
