/*
 * Judges, restores and removes the hidden directories left beside a map directory. One tree
 * comparison, LoneEntries, serves both the dry check in WhyOldCopyKept and the removal in
 * SweepLeftovers, so both apply the same test, and removal repeats it entry by entry. RecoverDir
 * has to come before a sweep of the same directory: while that is missing, an old copy holding
 * nothing but the store's own files counts as removable.
 */
#include "maps/internal/legacy_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "maps/internal/own_files.h"
#include "maps/internal/store_dirs.h"
#include "maps/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::maps::internal {
namespace {

namespace fs = std::filesystem;

// Whether the regular files `name` of two directories, of the same size, hold the same bytes;
// unreadable counts as different.
bool SameBytes(int a_dir, int b_dir, const std::string& name) {
  // O_NOFOLLOW refuses a link put at the name since it was examined, and O_NONBLOCK keeps the open
  // from hanging on a fifo put there.
  Fd a(::openat(a_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Fd b(::openat(b_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  // One read may return less than asked, so each buffer is filled up to its size or the end of the
  // file; otherwise the two counts could differ for equal files. A 100 KiB file gives 65536,
  // 36864, then 0.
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
    // A failed read of the second file gives -1, which differs from any valid count of the first.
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

// Whether an entry of an old copy has a twin at its name in the directory open at `in`: the very
// same inode, or the same type and bytes (a directory's are what it holds).
bool HasTwin(const TreeEntry& e, int in) {
  struct stat twin;
  // A negative `in` means the parent has no twin, so nothing below it has one. A failed stat also
  // counts as no twin, which keeps the entry.
  if (in < 0 || ::fstatat(in, e.name.c_str(), &twin, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (e.dev == twin.st_dev && e.ino == twin.st_ino) return true;
  if ((e.mode & S_IFMT) != (twin.st_mode & S_IFMT)) return false;
  // Type alone decides here: the walk compares what the directory holds, entry by entry.
  if (S_ISDIR(e.mode)) return true;
  if (S_ISREG(e.mode)) return e.size == twin.st_size && SameBytes(e.dir_fd, in, e.name);
  if (S_ISLNK(e.mode)) {
    auto a = LinkTarget(e.dir_fd, e.name, e.path), b = LinkTarget(in, e.name, e.path);
    return a.ok() && b.ok() && *a == *b;
  }
  // Fifos, sockets and devices have no bytes to compare, so only the same inode makes them twins.
  return false;
}

// One of the store's files at the top of a copy: never a user's.
bool IsStoreFile(const TreeEntry& e) {
  // Depth 1 is directly inside the copy, whose root is 0. The same name further down needs a twin
  // like any other entry.
  return e.depth == 1 && !S_ISDIR(e.mode) && (IsMapFileName(e.name) || IsTemporaryName(e.name));
}

Error MountHeld(const std::string& path) { return Errorf("%s is a mount point: unmount it", path); }

Error PinHeld(const std::string& path) { return Errorf("%s is immutable or append-only: clear its flag", path); }

// The entries of `copy` that have no twin at their path in `dir` (missing: none has one), by their
// paths in the copy. With `remove`, every other entry is removed as it is seen, and each directory
// once empty. The error says what holds the copy.
Result<std::vector<std::string>> LoneEntries(const std::string& dir, const std::string& copy, bool remove) {
  // A stack along the walk's path: visit pushes for each directory, leave pops, so the back
  // belongs to the parent of the entry at hand.
  std::vector<std::unique_ptr<Fd>> in;  // the directory of `dir` at the same path; -1 below a lone one
  in.push_back(std::make_unique<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  // Only a missing `dir` may go on with -1; after another failure every user entry would wrongly
  // look lone.
  if (in.back()->get() < 0 && errno != ENOENT) return PathError("open", dir, errno);
  std::vector<std::string> lone;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return MountHeld(e.path);
    if (e.pinned) return PinHeld(e.path);
    const int twin_dir = in.back()->get();
    if (S_ISDIR(e.mode)) {
      const bool twin = HasTwin(e, twin_dir);
      // Pushed even without a twin, so that the pop in leave stays matched.
      in.push_back(std::make_unique<Fd>(
          twin ? ::openat(twin_dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1));
      // Cuts the copy's path and the slash: with copy "/m/.z.old", "/m/.z.old/a/b" becomes "a/b".
      if (!twin) lone.push_back(e.path.substr(copy.size() + 1));
      return true;
    }
    if (!IsStoreFile(e) && !HasTwin(e, twin_dir)) {
      lone.push_back(e.path.substr(copy.size() + 1));
    } else if (remove && ::unlinkat(e.dir_fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return PathError("remove", e.path, errno);
    }
    return false;
  };
  v.leave = [&](const TreeEntry& e, int) {
    // The root's descriptor was pushed before the walk, so it is not popped here; the root itself
    // is removed after the walk.
    if (e.depth == 0) return Error();
    in.pop_back();
    // ENOTEMPTY is expected where a lone entry was kept inside, and is no failure.
    if (remove && ::unlinkat(e.dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
      return PathError("remove", e.path, errno);
    }
    return Error();
  };
  if (Error err = WalkTree(copy, v); !err.ok()) return err;
  if (remove && ::rmdir(copy.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
    return PathError("remove", copy, errno);
  }
  // Named shows the first entry, so sorting keeps the message the same whatever order the walk
  // took.
  std::sort(lone.begin(), lone.end());
  return lone;
}

// "notes.txt", or "notes.txt and 3 more".
std::string Named(const std::vector<std::string>& entries) {
  // The list must not be empty; both callers check that first.
  return entries.size() == 1 ? entries[0] : Sprintf("%s and %d more", entries[0], entries.size() - 1);
}

}  // namespace

// For "/m/z" the names are "/m/.z.staging" and "/m/.z.old". `dir` must not end in a slash: its
// file name would be empty and the names would fall inside it.
Beside BesideOf(const std::string& dir) {
  const fs::path target(dir);
  const std::string hidden = (target.parent_path() / ("." + target.filename().string())).string();
  return {hidden + ".staging", hidden + ".old"};
}

Error RecoverDir(const std::string& dir) {
  const Beside b = BesideOf(dir);
  // OK also means there was nothing to do, so it does not promise that `dir` exists.
  if (Present(dir) || !IsRealDirectory(b.aside)) return {};
  if (::rename(b.aside.c_str(), dir.c_str()) != 0) {
    const Error err = Errorf("%s holds the old files of %s and could not be put back (%v): move it back yourself",
                             b.aside, dir, PathError("rename " + b.aside, dir, errno));
    log::Errorf("restore dir %s fail, err: %v", dir, err);
    return err;
  }
  // The rename has already taken effect, so a failed flush is logged and not returned.
  if (Error err = SyncPath(ParentOf(dir)); !err.ok()) log::Errorf("restore dir %s fail, err: %v", dir, err);
  log::Warnln("map files of", dir, "restored from", b.aside, "after an install that did not end");
  return {};
}

Error WhyOldCopyKept(const std::string& dir, const std::string& copy) {
  auto kept = [&](const Error& why) { return Errorf("%s is left from an earlier install and is kept: %v", copy, why); };
  // Asked before anything else, since the mount checks below mean nothing where mounts cannot be
  // told apart.
  if (Error err = CanTellMounts(copy); !err.ok()) return kept(err);
  if (IsMountPoint(copy)) return kept(MountHeld(copy));
  if (IsPinned(copy)) return kept(PinHeld(copy));
  auto lone = LoneEntries(dir, copy, false);
  if (!lone.ok()) return kept(lone.error());
  if (lone->empty()) return {};
  return Errorf("%s holds %s that %s does not: copy out any files of your own and remove it", copy, Named(*lone), dir);
}

void SweepLeftovers(const std::string& dir) {
  const Beside b = BesideOf(dir);
  // The two copies are judged separately: one that is kept does not stop the removal of the other.
  for (const std::string& copy : {b.staging, b.aside}) {
    if (!Present(copy)) continue;
    if (!IsRealDirectory(copy)) {
      log::Warnln(copy, "is not a directory the store made: left as it is");
      continue;
    }
    if (Error kept = WhyOldCopyKept(dir, copy); !kept.ok()) {
      log::Warnln(kept.message());
      continue;
    }
    log::Infof("removing %s, left by an install that did not end", copy);
    // Walks again with removal on. An entry that lost its twin or was added since the check above
    // stays, and is named in the warning below.
    auto lone = LoneEntries(dir, copy, true);
    if (!lone.ok()) {
      log::Errorf("remove dir %s fail, err: %v", copy, lone.error());
    } else if (!lone->empty()) {
      log::Warnln(copy, "holds", Named(*lone), "that", dir, "does not: copy out any files of your own and remove it");
    }
    // Runs after a partial removal too; a failure is only logged, and the loop goes on.
    if (Error err = SyncPath(ParentOf(dir)); !err.ok()) log::Errorf("remove dir %s fail, err: %v", copy, err);
  }
}

}  // namespace tarn::maps::internal
