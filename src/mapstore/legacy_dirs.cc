#include "mapstore/internal/legacy_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "mapstore/internal/own_files.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

namespace fs = std::filesystem;

Result<std::string> LinkTarget(int dir, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return PathError("readlink", shown, errno);
  target.resize(static_cast<size_t>(n));
  return target;
}

// Whether the entry `name` of the directory open at `at` has a twin at `twin` in the directory
// open at `in`: the very same inode; or the same type, mode and owner and the same bytes (a
// directory's are what it holds); or, for a link, the same target. A regular file is judged
// through a descriptor of its own.
bool HasTwin(int at, const std::string& name, int in, const std::string& twin) {
  struct stat a, b;
  if (in < 0 || ::fstatat(in, twin.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(at, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  Error err;
  Fd file(S_ISREG(a.st_mode) ? OpenRegular(at, name, name, &err) : -1);
  if (S_ISREG(a.st_mode) && (file.get() < 0 || ::fstat(file.get(), &a) != 0)) return false;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode)) {
    auto x = LinkTarget(at, name, name), y = LinkTarget(in, twin, twin);
    return x.ok() && y.ok() && *x == *y;
  }
  if (a.st_mode != b.st_mode || a.st_uid != b.st_uid || a.st_gid != b.st_gid) return false;
  if (S_ISDIR(a.st_mode)) return true;
  if (!S_ISREG(a.st_mode) || a.st_size != b.st_size) return false;
  Fd other(OpenRegular(in, twin, twin, &err));
  return other.get() >= 0 && SameBytes(file.get(), other.get());
}

// One of the store's files at the top of a copy: never a user's.
bool IsStoreFile(const TreeEntry& e) {
  return e.depth == 1 && !S_ISDIR(e.mode) && (IsMapFileName(e.name) || IsTemporaryName(e.name));
}

// The name an entry of an old copy is judged under, beside it, before it goes.
constexpr std::string_view kJudgedPrefix = ".tarnwick-judged.";

Error MountHeld(const std::string& path) { return Errorf("%s is a mount point: unmount it", path); }

Error PinHeld(const std::string& path) { return Errorf("%s is immutable or append-only: clear its flag", path); }

// Removes the file `e` of an old copy, judged a twin (or one of the store's files) as it was seen,
// only where it still is one: it is moved to a name of the store's inside the copy first, so that
// what goes is what is judged, and put back where it is no more, never over what took its name
// meanwhile (it then stays under that name), and put back too where it cannot be removed. Whether
// it was kept.
Result<bool> RemoveIfStillTwin(const TreeEntry& e, int in) {
  const std::string judged = std::string(kJudgedPrefix) + e.name;
  const std::string shown = ParentOf(e.path) + "/" + judged;
  if (judged.size() > NAME_MAX) return true;  // no name to judge it under: kept
  if (int moved = RenameNoReplace(e.dir_fd, e.name, judged, true)) {
    if (moved == ENOENT) return false;  // gone meanwhile
    if (moved == EEXIST) return true;
    return PathError("rename " + e.path, shown, moved);
  }
  struct stat st;
  const bool twin = ::fstatat(e.dir_fd, judged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                    (IsStoreFile(e) || HasTwin(e.dir_fd, judged, in, e.name));
  Error removal;
  if (twin && (::unlinkat(e.dir_fd, judged.c_str(), 0) == 0 || errno == ENOENT)) return false;
  if (twin) removal = PathError("remove", shown, errno);
  if (int back = RenameNoReplace(e.dir_fd, judged, e.name)) {
    const Error err = PathError("rename " + shown, e.path, back);
    log::Warnln(e.path, twin ? "could not be removed" : "changed while it was judged", "and is kept as", shown + ":",
                err.message());
  }
  if (!removal.ok()) return removal;
  return true;
}

// The entries of `copy` that have no twin at their path in `dir` (missing: none has one), by their
// paths in the copy. With `remove`, every other entry is removed as it is seen, and each directory
// once empty. The error says what holds the copy.
Result<std::vector<std::string>> LoneEntries(const std::string& dir, const std::string& copy, bool remove) {
  std::vector<std::unique_ptr<Fd>> in;  // the directory of `dir` at the same path; -1 below a lone one
  Error err;
  in.push_back(std::make_unique<Fd>(OpenDirectory(AT_FDCWD, dir, dir, &err)));
  if (in.back()->get() < 0 && errno != ENOENT) return err;
  std::vector<std::string> lone;
  TreeVisitor v;
  v.visit = [&](const TreeEntry& e) -> Result<bool> {
    if (e.mount) return MountHeld(e.path);
    if (e.pinned) return PinHeld(e.path);
    const int twin_dir = in.back()->get();
    bool kept = !IsStoreFile(e) && !HasTwin(e.dir_fd, e.name, twin_dir, e.name);
    if (S_ISDIR(e.mode)) {
      in.push_back(std::make_unique<Fd>(kept ? -1 : OpenDirectory(twin_dir, e.name, e.path, &err)));
    } else if (!kept && remove) {
      auto still = RemoveIfStillTwin(e, twin_dir);
      if (!still.ok()) return still.error();
      kept = *still;
    }
    if (kept) lone.push_back(e.path.substr(copy.size() + 1));
    return S_ISDIR(e.mode);
  };
  v.leave = [&](const TreeEntry& e, int) {
    if (e.depth == 0) return Error();
    in.pop_back();
    if (remove && ::unlinkat(e.dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
      return PathError("remove", e.path, errno);
    }
    return Error();
  };
  if (Error err = WalkTree(copy, v); !err.ok()) return err;
  if (remove && ::rmdir(copy.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
    return PathError("remove", copy, errno);
  }
  std::sort(lone.begin(), lone.end());
  return lone;
}

// "notes.txt", or "notes.txt and 3 more".
std::string Named(const std::vector<std::string>& entries) {
  return entries.size() == 1 ? entries[0] : Sprintf("%s and %d more", entries[0], entries.size() - 1);
}

// OK where the old copy `copy` of `dir` can be removed with nothing lost (see SweepLeftovers), else
// why it is kept and what to do.
Error WhyOldCopyKept(const std::string& dir, const std::string& copy) {
  auto kept = [&](const Error& why) { return Errorf("%s is left from an earlier install and is kept: %v", copy, why); };
  if (Error err = CanTellMounts(copy); !err.ok()) return kept(err);
  if (IsMountPoint(copy)) return kept(MountHeld(copy));
  if (IsPinned(copy)) return kept(PinHeld(copy));
  auto lone = LoneEntries(dir, copy, false);
  if (!lone.ok()) return kept(lone.error());
  if (lone->empty()) return {};
  return Errorf("%s holds %s that %s does not: copy out any files of your own and remove it", copy, Named(*lone), dir);
}

struct Beside {
  std::string staging, aside;
};

Beside BesideOf(const std::string& dir) {
  const fs::path target(dir);
  const std::string hidden = (target.parent_path() / ("." + target.filename().string())).string();
  return {hidden + ".staging", hidden + ".old"};
}

}  // namespace

void PutBackJudged(const std::string& dir) {
  const Beside b = BesideOf(dir);
  for (const std::string& copy : {b.staging, b.aside}) {
    // One held by a mount, or where mounts cannot be told apart, is named by the sweep.
    if (!IsRealDirectory(copy) || !CanTellMounts(copy).ok() || IsMountPoint(copy)) continue;
    TreeVisitor v;
    v.visit = [&](const TreeEntry& e) -> Result<bool> {
      if (e.mount) return false;
      // The sweep judges only what is not a directory: a directory at such a name is a user's.
      if (S_ISDIR(e.mode)) return true;
      const std::string name = e.name.substr(std::min(e.name.size(), kJudgedPrefix.size()));
      if (!e.name.starts_with(kJudgedPrefix) || name.empty() || name == "." || name == "..") return false;
      const std::string to = ParentOf(e.path) + "/" + name;
      const int moved = RenameNoReplace(e.dir_fd, e.name, name);
      if (moved == 0) {
        log::Infof("put %s back to %s, where a start that did not end had judged it", e.path, to);
      } else if (moved == EEXIST) {
        log::Warnln(e.path, "could not go back to", to + ", which is taken: kept under that name");
      } else if (moved != ENOENT) {
        log::Warnln(e.path, "could not go back to", to + ":", PathError("rename " + e.path, to, moved).message());
      }
      return false;
    };
    // A tree that cannot be walked whole is named by the sweep.
    WalkTree(copy, v);
  }
}

Error RecoverDir(const std::string& dir) {
  const Beside b = BesideOf(dir);
  if (Present(dir) || !IsRealDirectory(b.aside)) return {};
  if (::rename(b.aside.c_str(), dir.c_str()) != 0) {
    const Error err = Errorf("%s holds the old files of %s and could not be put back (%v): move it back yourself",
                             b.aside, dir, PathError("rename " + b.aside, dir, errno));
    log::Errorf("restore dir %s fail, err: %v", dir, err);
    return err;
  }
  if (Error err = SyncPath(ParentOf(dir)); !err.ok()) log::Errorf("restore dir %s fail, err: %v", dir, err);
  log::Warnln("map files of", dir, "restored from", b.aside, "after an install that did not end");
  return {};
}

void SweepLeftovers(const std::string& dir) {
  const Beside b = BesideOf(dir);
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
    auto lone = LoneEntries(dir, copy, true);
    if (!lone.ok()) {
      log::Errorf("remove dir %s fail, err: %v", copy, lone.error());
    } else if (!lone->empty()) {
      log::Warnln(copy, "holds", Named(*lone), "that", dir, "does not: copy out any files of your own and remove it");
    }
    if (Error err = SyncPath(ParentOf(dir)); !err.ok()) log::Errorf("remove dir %s fail, err: %v", copy, err);
  }
}

}  // namespace tarn::mapstore::internal
