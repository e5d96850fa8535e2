#include "maps/internal/store_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "cloud/operate_edit_layout.pb.h"
#include "cloud/operate_zone.pb.h"
#include "maps/editlayout_yaml.h"
#include "maps/internal/tree_walk.h"
#include "maps/pnm.h"
#include "maps/raster.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/io.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn::maps::internal {

namespace fs = std::filesystem;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& dir, const char* what) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) {
      log::Errorf("%s %s fail, err: %v", what, dir, PathError("remove", dir, errno));
    }
    return;
  }
  // Whatever cannot be removed (an immutable file, a mount) is left with the directories that
  // lead to it; the rest goes, and the failure is logged once for the whole tree.
  int kept = 0;
  Error first;
  auto keep = [&](const Error& err) {
    if (first.ok()) first = err;
    ++kept;
    return Error();
  };
  TreeVisitor v;
  v.fail = keep;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) {
      keep(Errorf("%s is a mount point: left as it is", e.path));
      return false;
    }
    if (S_ISDIR(e.mode)) return true;
    if (::unlinkat(e.dir_fd, e.name.c_str(), 0) != 0 && errno != ENOENT) keep(PathError("remove", e.path, errno));
    return false;
  };
  v.leave = [&](const TreeEntry& e, int) {
    if (e.dir_fd >= 0 && ::unlinkat(e.dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        (kept == 0 || errno != ENOTEMPTY)) {
      keep(PathError("remove", e.path, errno));
    }
    return Error();
  };
  if (Error err = WalkTree(dir, v); !err.ok()) keep(err);
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && (kept == 0 || errno != ENOTEMPTY)) {
    keep(PathError("remove", dir, errno));
  }
  if (kept > 0) log::Errorf("%s %s fail, err: %v (%d left in it)", what, dir, first, kept);
}

namespace {

// The remedies never delete: what is bound there is someone's own.
Error MountHeld(const std::string& path) { return Errorf("%s is a mount point: unmount it to install the zone", path); }

Error PinHeld(const std::string& path) {
  return Errorf("%s is immutable or append-only: clear its flag to install the zone", path);
}

}  // namespace

Error WhyHeld(const std::string& path) {
  if (Error err = CanTellMounts(path); !err.ok()) return err;
  if (IsMountPoint(path)) return MountHeld(path);
  if (IsPinned(path)) return PinHeld(path);
  return {};
}

namespace {

// Why a leftover that RemoveTree kept could not be removed, where a walk of it shows that: its
// root held, a mount point or a pinned entry below it, or a tree too deep to walk. OK when it
// does not.
Error WhyKept(const std::string& dir) {
  if (!IsRealDirectory(dir)) return {};
  if (Error why = WhyHeld(dir); !why.ok()) return why;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return MountHeld(e.path);
    if (e.pinned) return PinHeld(e.path);
    return S_ISDIR(e.mode);
  };
  return WalkTree(dir, v);
}

// A leftover of an earlier install in the way of this one, kept for `why`.
Error LeftoverKept(const std::string& path, const Error& why) {
  if (!why.ok()) return Errorf("%s is left from an earlier install and could not be removed: %v", path, why);
  return Errorf(
      "%s is left from an earlier install and could not be removed: copy out any files of your own and remove it to "
      "install the zone",
      path);
}

Error LeftoverKept(const std::string& path) { return LeftoverKept(path, WhyKept(path)); }

// The names at the top of a map directory that an install writes anew, or leaves out of the new
// directory as the temporary files of ended downloads and saves.
constexpr const char* kReplacedNames[] = {"usemap.pgm",      "map.pbstream",  "map.yaml",          "map.pgm",
                                          "editlayout.yaml", "thumbnail.pgm", "usemapbak.pgm",     "mapbak.pbstream",
                                          "map.yaml.tmp",    "map.pgmbak",    "editlayout.yamlbak"};

bool IsReplaced(const TreeEntry& e) {
  return e.depth == 1 && !S_ISDIR(e.mode) &&
         std::find(std::begin(kReplacedNames), std::end(kReplacedNames), e.name) != std::end(kReplacedNames);
}

}  // namespace

Error FolderAtWrittenName(const std::string& dir) {
  for (const char* name : kReplacedNames) {
    if (IsRealDirectory(dir + "/" + name)) {
      return Errorf("%s/%s is a folder: move it out to install the zone", dir, name);
    }
  }
  return {};
}

namespace {

// Whether the regular files `name` of two directories, of the same size, hold the same bytes;
// unreadable counts as different.
bool SameBytes(int a_dir, int b_dir, const std::string& name) {
  Fd a(::openat(a_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Fd b(::openat(b_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  auto fill = [](int fd, char* buf, size_t size) -> ssize_t {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::vector<char> x(64 * 1024), y(64 * 1024);
  for (;;) {
    const ssize_t n = fill(a.get(), x.data(), x.size()), m = fill(b.get(), y.data(), y.size());
    if (n < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

Result<std::string> LinkTarget(int dir, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return PathError("readlink", shown, errno);
  target.resize(static_cast<size_t>(n));
  return target;
}

// Whether the entry of an old copy has a twin at its name in the directory open at `in`: the very
// same inode, or, for a copy, the same type and bytes (a directory's are what it holds).
bool HasTwin(const TreeEntry& e, int in) {
  struct stat twin;
  if (::fstatat(in, e.name.c_str(), &twin, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (e.dev == twin.st_dev && e.ino == twin.st_ino) return true;
  if ((e.mode & S_IFMT) != (twin.st_mode & S_IFMT)) return false;
  if (S_ISDIR(e.mode)) return true;
  if (S_ISREG(e.mode)) return e.size == twin.st_size && SameBytes(e.dir_fd, in, e.name);
  if (S_ISLNK(e.mode)) {
    auto a = LinkTarget(e.dir_fd, e.name, e.path), b = LinkTarget(in, e.name, e.path);
    return a.ok() && b.ok() && *a == *b;
  }
  return false;  // a fifo or socket is carried over as itself
}

// Moves an entry of an old copy into the directory open at `in`, never over what is there.
bool MoveInto(const TreeEntry& e, int in) {
  if (::renameat2(e.dir_fd, e.name.c_str(), in, e.name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // Without RENAME_NOREPLACE: a file gets its new name by a link, which replaces nothing, and a
  // directory renamed replaces at most an empty one.
  if (S_ISDIR(e.mode)) {
    struct stat st;
    if (::fstatat(in, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    return ::renameat(e.dir_fd, e.name.c_str(), in, e.name.c_str()) == 0;
  }
  if (::linkat(e.dir_fd, e.name.c_str(), in, e.name.c_str(), 0) != 0) return false;
  ::unlinkat(e.dir_fd, e.name.c_str(), 0);  // where it stays, the copy holds a twin
  return true;
}

// The entries of the old copy `copy` of `dir` that have no twin at their path in `dir`, by their
// paths in the copy, the user's before the map files'; the map files an install replaces count
// only where `map_dir` is false. The error says what holds the copy: a mount, a pinned entry, a
// tree too deep to walk. With `bring`, each such entry whose name `dir` does not hold is moved
// there first, and both directories flushed: it is no longer the copy's.
Result<std::vector<std::string>> LoneEntries(const std::string& dir, const std::string& copy, bool map_dir,
                                             bool bring) {
  struct Level {
    std::unique_ptr<Fd> in;  // the directory of `dir` at the same path; -1 below a lone entry
    bool moved = false;      // an entry went from the copy's directory into it
  };
  std::vector<Level> levels;
  levels.push_back({std::make_unique<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))});
  if (levels.back().in->get() < 0) return PathError("open", dir, errno);
  std::vector<std::string> own, maps;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return MountHeld(e.path);
    if (e.pinned) return PinHeld(e.path);
    const int in = levels.back().in->get();
    // Below a lone directory, only what holds the copy is looked for.
    if (in >= 0) {
      const bool replaced = IsReplaced(e);
      if (map_dir && replaced) return false;
      if (HasTwin(e, in)) {
        if (!S_ISDIR(e.mode)) return false;
        auto fd = std::make_unique<Fd>(::openat(in, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd->get() >= 0) {
          levels.push_back({std::move(fd)});
          return true;
        }
      }
      if (bring && MoveInto(e, in)) {
        levels.back().moved = true;
        return false;
      }
      (replaced ? maps : own).push_back(e.path.substr(copy.size() + 1));
    }
    if (!S_ISDIR(e.mode)) return false;
    levels.push_back({std::make_unique<Fd>(-1)});
    return true;
  };
  v.leave = [&](const TreeEntry& e, int fd) {
    if (levels.back().moved && (::fsync(levels.back().in->get()) != 0 || ::fsync(fd) != 0)) {
      return PathError("sync", e.path, errno);
    }
    if (e.depth > 0) levels.pop_back();
    return Error();
  };
  if (Error err = WalkTree(copy, v); !err.ok()) return err;
  std::sort(own.begin(), own.end());
  std::sort(maps.begin(), maps.end());
  own.insert(own.end(), maps.begin(), maps.end());
  return own;
}

// "notes.txt", or "notes.txt and 3 more".
std::string Named(const std::vector<std::string>& entries) {
  return entries.size() == 1 ? entries[0] : Sprintf("%s and %d more", entries[0], entries.size() - 1);
}

// Whether `aside` lies in an overlay's read-only lower layer, which moves none of its directories:
// told by renaming it over a staging directory made for that and not empty, which no file system
// replaces. Nothing is tried where the staging name is taken.
bool AsideInLowerLayer(const std::string& dir, const std::string& aside) {
  const std::string probe = BesideOf(dir).staging;
  if (::mkdir(probe.c_str(), 0700) != 0) return false;
  bool lower = false;
  if (WriteNewFile(probe + "/probe", "probe").ok()) {
    if (::rename(aside.c_str(), probe.c_str()) != 0) {
      lower = errno == EXDEV;
    } else if (Error back = Rename(probe, aside); !back.ok()) {
      log::Errorf("restore dir %s fail, err: %v", aside, back);
      return false;  // the old copy is at the staging name: not removed here
    }
  }
  RemoveTree(probe, "remove dir");
  return lower;
}

}  // namespace

namespace {

// WhyOldCopyKept; `held`, when kept: for what holds the copy, not for what it holds.
Error JudgeOldCopy(const std::string& dir, const std::string& copy, const std::string& shown, bool bring, bool* held) {
  *held = true;
  if (Error why = WhyHeld(copy); !why.ok()) return LeftoverKept(shown, why);
  // Only a directory the store made holds the map's files: they replace those of its old copy.
  const bool map_dir = HasMapFiles(dir);
  auto lone = LoneEntries(dir, copy, map_dir, bring && map_dir);
  if (!lone.ok()) return LeftoverKept(shown, lone.error());
  if (lone->empty()) return {};
  if (AsideInLowerLayer(dir, copy)) return AsideInReadOnlyLayer(shown);
  *held = false;
  return Errorf("%s holds %s that %s does not: copy out any files of your own and remove it to install the zone", shown,
                Named(*lone), dir);
}

}  // namespace

Error WhyOldCopyKept(const std::string& dir, const std::string& aside, const std::string& shown, bool bring) {
  bool held = false;
  return JudgeOldCopy(dir, aside, shown.empty() ? aside : shown, bring, &held);
}

void SettleOldCopy(const std::string& dir, const std::string& old_at) {
  const Beside b = BesideOf(dir);
  Error kept = WhyOldCopyKept(dir, old_at, b.aside, true);
  if (kept.ok()) {
    RemoveTree(old_at, "remove dir");
    return;
  }
  // Kept where the next install of the zone finds it, never at the staging name.
  if (old_at != b.aside) {
    if (Present(b.aside) || ::rename(old_at.c_str(), b.aside.c_str()) != 0) {
      log::Errorf("keep old copy %s as %s fail: %s", old_at, b.aside,
                  Present(b.aside) ? "taken" : std::strerror(errno));
      kept = WhyOldCopyKept(dir, old_at);
    } else if (Error err = SyncPath(ParentOf(dir)); !err.ok()) {
      log::Errorf("keep old copy %s fail, err: %v", b.aside, err);
    }
  }
  log::Warnln(dir, "is installed, and its old copy kept:", kept.message());
}

Error MakeStaging(const std::string& path) {
  std::error_code ec;
  fs::create_directories(ParentOf(path), ec);
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (errno != EEXIST) return PathError("mkdir", path, errno);
    return LeftoverKept(path);
  }
  ::chmod(path.c_str(), 0755);
  return {};
}

std::string ResolvePath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    abs = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + abs;
  }
  abs = CleanPath(abs);
  std::string head = abs, tail;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(head.c_str(), real)) return CleanPath(std::string(real) + tail);
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return abs;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// A regular file opened for reading, never through a link at its last step and never waiting
// on a fifo; -1 with `err` set otherwise.
int OpenRegular(int dir_fd, const std::string& name, const std::string& shown, Error* err) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno == ELOOP ? Errorf("%s is a link: not followed", shown) : PathError("open", shown, errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = Errorf("%s is not a regular file: not read", shown);
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the old copy of a zone holds is removed with it once the new directory is in place.
Error MountInZone(const std::string& path) {
  return Errorf("%s is a mount point: the zone's files are not carried over across it, unmount it to install the zone",
                path);
}

Error PinnedInZone(const std::string& path) {
  return Errorf(
      "%s is immutable or append-only and could not be removed with the old files: clear its flag to install the zone",
      path);
}

}  // namespace

Error InReadOnlyLayer(const std::string& dir) {
  return Errorf(
      "%s lies in the read-only lower layer of an overlay and cannot be replaced: copy out any files of your own and "
      "remove it to install the zone",
      dir);
}

bool IsInReadOnlyLayer(const Error& err, const std::string& dir) {
  return err.message() == InReadOnlyLayer(dir).message();
}

Error AsideInReadOnlyLayer(const std::string& aside) {
  return Errorf(
      "%s lies in the read-only lower layer of an overlay and could not be put back: copy out any files of your own "
      "and remove it to install the zone",
      aside);
}

namespace {

Error CopyFileAt(int from_dir, const std::string& from_name, const std::string& from, int to_dir,
                 const std::string& to_name, const std::string& to) {
  Error err;
  Fd in(OpenRegular(from_dir, from_name, from, &err));
  if (in.get() < 0) return err;
  Fd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return PathError("open", to, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", from, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathError("write", to, errno);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0 || out.Close() != 0) return PathError("write", to, errno);
  return {};
}

}  // namespace

bool SumMatches(const std::string& path, const char* name, const std::string& want) {
  Error err;
  Fd fd(OpenRegular(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) {
    log::Errorf("open %s err: %v", name, err);
    return false;
  }
  auto sum = CalculateFileMD5(fd.get());
  if (!sum.ok()) {
    log::Errorf("caculate md5sum err: %v", sum.error());
    return false;
  }
  // The sum is the lower-case hexadecimal text; any other spelling does not verify.
  return *sum == want;
}

Error VerifySums(const std::string& dir, const MapSums& sums, const std::string& prefix) {
  const struct {
    const char* name;
    const std::string& sum;
  } files[] = {{"usemap.pgm", sums.usemap_pgm}, {"map.pbstream", sums.map_pbstream}};
  for (const auto& f : files) {
    if (f.sum.empty() || SumMatches(dir + "/" + prefix + f.name, f.name, f.sum)) continue;
    return Error(f.name + std::string(kMismatch));
  }
  return {};
}

bool IsMismatch(const Error& err) { return err.message().ends_with(kMismatch); }

Error CopyFile(const std::string& from, const std::string& to) {
  return CopyFileAt(AT_FDCWD, from, from, AT_FDCWD, to, to);
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename " + from, to, errno);
  return {};
}

Error MoveBack(const Error& err, const std::string& from, const std::string& dir, const std::string& aside,
               const char* aside_holds) {
  Error undo = Rename(from, dir);
  if (undo.ok()) return err;
  return Errorf("%v, and moving it back failed (%v): %s is missing until the next start, which puts back %s from %s",
                err, undo, dir, aside_holds, aside);
}

Error Swap(const std::string& fresh, const std::string& dir, const std::string& aside, std::string* old_at,
           const char* dir_holds) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    *old_at = fresh;
    return {};
  }
  const int exchange_errno = errno;
  // An overlay without redirect_dir moves no directory of its lower layer, either way.
  if (exchange_errno == EXDEV) return InReadOnlyLayer(dir);
  if (exchange_errno == EPERM && IsPinned(dir)) return PinHeld(dir);
  if (exchange_errno != EINVAL && exchange_errno != ENOSYS && exchange_errno != EOPNOTSUPP) {
    return PathError("exchange " + fresh, dir, exchange_errno);
  }
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    if (e == EXDEV) return InReadOnlyLayer(dir);
    if (e == EPERM && IsPinned(dir)) return PinHeld(dir);
    // The aside name is held only by what an earlier install left and could not remove.
    if ((e == EBUSY || e == ENOTEMPTY || e == EEXIST || (e == EPERM && IsPinned(aside))) && Present(aside)) {
      Error kept = WhyOldCopyKept(dir, aside);
      return kept.ok() ? LeftoverKept(aside) : kept;
    }
    return PathError("rename " + dir, aside, e);
  }
  if (auto err = Rename(fresh, dir); !err.ok()) return MoveBack(err, aside, dir, aside, dir_holds);
  // The old directory is kept until the caller is done with it: where it cannot take the
  // staging name, it stays aside.
  *old_at = ::rename(aside.c_str(), fresh.c_str()) == 0 ? fresh : aside;
  return {};
}

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& dir) { return fs::path(dir).parent_path().string(); }

Error CheckZoneDir(const std::string& dir, const std::string& shown) {
  if (Error err = CanTellMounts(dir); !err.ok()) return err;
  if (IsMountPoint(dir)) {
    return Errorf("%s is a mount point: the zone's files are not moved from it, unmount it to install the zone",
                  shown.empty() ? dir : shown);
  }
  // Neither exchanged nor renamed aside: nothing is fetched for it.
  if (IsPinned(dir)) return PinHeld(shown.empty() ? dir : shown);
  return {};
}

Error CheckZoneEntries(const std::string& dir, const std::string& shown) {
  if (Error err = CheckZoneDir(dir, shown); !err.ok()) return err;
  auto seen = [&](const std::string& path) { return shown.empty() ? path : shown + path.substr(dir.size()); };
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return MountInZone(seen(e.path));
    if (e.pinned) return PinnedInZone(seen(e.path));
    return S_ISDIR(e.mode);
  };
  v.mounted = [&](const std::string& path) { return MountInZone(seen(path)); };
  return WalkTree(dir, v);
}

Error CarryOver(const std::string& from, const std::string& to, const std::vector<std::string>& skip,
                std::set<std::string>* carried) {
  // Whatever its name, skipped or made anew, every entry goes with the old copy.
  if (Error err = CheckZoneEntries(from); !err.ok()) return err;
  // The directory of `to` that matches each one of `from` being walked.
  std::vector<std::unique_ptr<Fd>> into;
  into.push_back(std::make_unique<Fd>(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (into.back()->get() < 0) return PathError("open", to, errno);
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    const int dir = into.back()->get();
    const std::string dst = to + e.path.substr(from.size());
    struct stat st;
    if ((e.depth == 1 && std::find(skip.begin(), skip.end(), e.name) != skip.end()) ||
        ::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return false;
    }
    // Checked again: it may have come since.
    if (e.mount) return MountInZone(e.path);
    if (e.pinned) return PinnedInZone(e.path);
    if (S_ISDIR(e.mode)) {
      if (::mkdirat(dir, e.name.c_str(), e.mode & 07777) != 0) return PathError("mkdir", dst, errno);
      into.push_back(
          std::make_unique<Fd>(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
      if (into.back()->get() < 0) return PathError("open", dst, errno);
      return true;
    }
    if (S_ISLNK(e.mode)) {
      auto target = LinkTarget(e.dir_fd, e.name, e.path);
      if (!target.ok()) return target.error();
      if (::symlinkat(target->c_str(), dir, e.name.c_str()) != 0) return PathError("symlink", dst, errno);
      return false;
    }
    // Files, fifos and sockets keep their inode: a fifo or socket is never opened.
    if (::linkat(e.dir_fd, e.name.c_str(), dir, e.name.c_str(), 0) == 0) {
      if (carried) carried->insert(e.path.substr(from.size() + 1));
      return false;
    }
    if (!S_ISREG(e.mode) || (errno != EXDEV && errno != EPERM && errno != EMLINK)) {
      return PathError("link " + e.path, dst, errno);
    }
    if (Error err = CopyFileAt(e.dir_fd, e.name, e.path, dir, e.name, dst); !err.ok()) return err;
    return false;
  };
  v.leave = [&](const TreeEntry& e, int) {
    if (e.depth > 0) into.pop_back();
    return Error();
  };
  v.mounted = MountInZone;
  return WalkTree(from, v);
}

Error SyncTree(const std::string& dir, const std::set<std::string>& carried) {
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return Errorf("%s is a mount point: not flushed", e.path);
    if (S_ISDIR(e.mode)) return true;
    if (!S_ISREG(e.mode) || carried.count(e.path.substr(dir.size() + 1)) > 0) return false;
    Fd fd(::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return PathError("open", e.path, errno);
    if (::fsync(fd.get()) != 0) return PathError("sync", e.path, errno);
    return false;
  };
  // Each directory after what it holds: all of them are new.
  v.leave = [&](const TreeEntry& e, int fd) {
    if (::fsync(fd) != 0) return PathError("sync", e.path, errno);
    return Error();
  };
  return WalkTree(dir, v);
}

Error WriteNewFile(const std::string& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return PathError("open", path, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return PathError("close", path, errno);
  return {};
}

bool HasMapFiles(const std::string& dir, bool with_image) {
  if (!IsRealDirectory(dir)) return false;
  for (const char* name : {"usemap.pgm", "map.pbstream", "map.yaml", "map.pgm"}) {
    struct stat st;
    if (!with_image && std::string_view(name) == "map.pgm") continue;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  }
  return true;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool HasHiddenComponent(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.starts_with('.') && elem != "." && elem != "..") return true;
    i = j + 1;
  }
  return false;
}

Beside BesideOf(const std::string& dir) {
  const fs::path target(dir);
  const std::string hidden = (target.parent_path() / ("." + target.filename().string())).string();
  return {hidden + ".staging", hidden + ".old"};
}

bool IsUnfinishedSave(const std::string& name, bool in_record_dir) {
  if (in_record_dir) return name.size() > 1 && name[0] == '.' && name.find(".tmp") != std::string::npos;
  return name == "map.pgmbak" || name == "editlayout.yamlbak";
}

void RemoveUnfinishedSave(int dir_fd, const std::string& name, const std::string& path) {
  log::Infof("removing %s, left by a save that did not end", path);
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    log::Errorf("remove file err: %v", PathError("remove", path, errno));
  }
}

void RemoveUnfinishedSaves(const std::string& dir) {
  if (Error err = CanTellMounts(dir); !err.ok()) {
    log::Warnln(err.message());
    return;
  }
  if (IsMountPoint(dir)) {
    log::Warnln(dir, "is a mount point: not walked, its unfinished saves are left as they are");
    return;
  }
  TreeVisitor v;
  v.visit = [](const TreeEntry& e) -> Result<bool> {
    if (!e.mount && S_ISREG(e.mode) && IsUnfinishedSave(e.name, false)) RemoveUnfinishedSave(e.dir_fd, e.name, e.path);
    return false;
  };
  if (Error err = WalkTree(dir, v); !err.ok()) log::Errorf("sweep: cannot read %s: %v", dir, err);
}

std::vector<std::pair<std::string, mode_t>> ListDir(const std::string& dir) {
  std::vector<std::pair<std::string, mode_t>> entries;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return entries;
    if (IsLink(dir)) {
      log::Warnln(dir, "is a link: not followed, left as it is");
    } else if (errno != ENOTDIR) {
      log::Errorf("sweep: cannot read %s: %v", dir, PathError("open", dir, errno));
    }
    return entries;
  }
  auto names = ReadNames(fd.get(), dir);
  if (!names.ok()) {
    log::Errorf("sweep: cannot read %s: %v", dir, names.error());
    return entries;
  }
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(name, st.st_mode);
  }
  return entries;
}

std::optional<std::string> SourceInStore(const std::string& store, const std::string& source) {
  const std::string dir = CleanPath(source);
  if (dir.size() <= store.size() + 1 || dir.compare(0, store.size() + 1, store + "/") != 0) return std::nullopt;
  for (size_t at = store.size() + 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    if (IsLink(dir.substr(0, at))) return std::nullopt;
  }
  return dir;
}

Error Busy(const std::string& zone_id) {
  log::Infof("downloading files, zone id is %s", zone_id);
  return Error("downloading map files, please wait seconds");
}

namespace {

// A staging directory beside `dir` in place is what an install that did not end built, or, once
// that put its new directory in place, the old one: judged as an old copy. One kept for what it
// holds goes whole to the aside name, where the sweep of the old copy below refuses the install;
// one held (a mount, a flag, a tree too deep) stays as it is.
Error SweepStaging(const std::string& dir, const Beside& b) {
  bool held = false;
  const Error kept = IsRealDirectory(dir) && IsRealDirectory(b.staging)
                         ? JudgeOldCopy(dir, b.staging, b.staging, false, &held)
                         : Error();
  if (kept.ok()) {
    log::Infof("removing %s, left by an install that did not end", b.staging);
    RemoveTree(b.staging, "remove dir");
    return {};
  }
  if (held || Present(b.aside) || ::rename(b.staging.c_str(), b.aside.c_str()) != 0) {
    log::Errorf("remove dir %s fail, err: %v", b.staging, kept);
    return kept;
  }
  if (Error err = SyncPath(ParentOf(dir)); !err.ok()) log::Errorf("keep old copy %s fail, err: %v", b.aside, err);
  log::Warnln(b.staging, "is left by an install that did not end, and holds what", dir, "does not: kept as", b.aside);
  return {};
}

}  // namespace

Error RemoveLeftovers(const std::string& dir) {
  const Beside b = BesideOf(dir);
  if (IsLink(dir)) return {};
  if (IsLink(b.staging)) {
    log::Warnln(b.staging, "is a link: not followed, left as it is");
  } else if (Present(b.staging)) {
    if (Error err = SweepStaging(dir, b); !err.ok()) return err;
  }
  // While `dir` is missing the old copy holds its files, and recovery puts it back.
  if (!Present(b.aside) || !IsRealDirectory(dir)) return {};
  if (IsLink(b.aside)) {
    log::Warnln(b.aside, "is a link: not followed, left as it is");
    return {};
  }
  if (Error kept = WhyOldCopyKept(dir, b.aside); !kept.ok()) {
    log::Warnln(kept.message());
    return kept;
  }
  if (Present(b.staging)) {
    log::Warnln(b.aside, "is left as it is:", b.staging, "is in the way of its removal");
    return {};
  }
  // Removed only from the staging name, moved there whole: what cannot be moved stays as it is.
  if (::rename(b.aside.c_str(), b.staging.c_str()) != 0) {
    const int e = errno;
    const Error err = e == EXDEV ? AsideInReadOnlyLayer(b.aside)
                                 : Errorf(
                                       "%s is left from an earlier install and could not be removed (%v): copy out "
                                       "any files of your own and remove it to install the zone",
                                       b.aside, PathError("rename " + b.aside, b.staging, e));
    log::Errorf("remove dir %s fail, err: %v", b.aside, err);
    return err;
  }
  log::Infof("removing %s, left by an install that did not end", b.aside);
  RemoveTree(b.staging, "remove dir");
  return {};
}

}  // namespace tarn::maps::internal
