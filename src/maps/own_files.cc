#include "maps/internal/own_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "maps/internal/store_dirs.h"
#include "maps/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::maps::internal {
namespace {

std::string At(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

template <size_t N>
bool In(const char* const (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// What an install is about to do, as its intent record says it.
struct Intent {
  std::string version;
  bool zone_record = false;
  std::vector<std::string> renamed;  // new files, in the order they are put in place
  std::vector<std::string> drop;     // own names that leave with the previous version
};

constexpr std::string_view kIntentHead = "tarnwick map install 1";

std::string IntentText(const Intent& in) {
  std::string version = in.version;
  std::replace(version.begin(), version.end(), '\n', ' ');
  std::string text = std::string(kIntentHead) + "\nversion " + version + "\n";
  text += in.zone_record ? "record zone\n" : "record none\n";
  for (const auto& n : in.renamed) text += "new " + n + "\n";
  for (const auto& n : in.drop) text += "drop " + n + "\n";
  return text + "end\n";
}

// A record cut short by a power cut, or naming anything but the store's own names, reads as none.
std::optional<Intent> ParseIntent(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // no line is ever written without its end
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 4 || lines.front() != kIntentHead || lines.back() != "end") return std::nullopt;
  Intent in;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, blank);
    const std::string value(line.substr(blank + 1));
    if (key == "version") {
      in.version = value;
    } else if (key == "record") {
      in.zone_record = value == "zone";
    } else if (key == "new" && IsMapFileName(value)) {
      in.renamed.push_back(value);
    } else if (key == "drop" && (IsMapFileName(value) || IsTemporaryName(value))) {
      in.drop.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  return in;
}

Error WriteIntent(const std::string& dir, const Intent& in) {
  const std::string path = At(dir, kIntentName);
  const std::string text = IntentText(in);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return PathError("open", path, errno);
  for (std::string_view left = text; !left.empty();) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) return PathError("write", path, errno);
  return SyncPath(dir);
}

Error SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  return {};
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the file at `name` aside in `previous`: a second link where the file system has them,
// else a flushed copy.
Error KeepPrevious(const std::string& dir, const std::string& previous, const std::string& name) {
  if (::link(At(dir, name).c_str(), At(previous, name).c_str()) == 0) return {};
  const int e = errno;
  if (e != EPERM && e != EMLINK && e != EXDEV && e != ENOTSUP && e != EOPNOTSUPP) {
    return PathError("link " + At(dir, name), At(previous, name), e);
  }
  return CopyFile(At(dir, name), At(previous, name));
}

// Removes the store's own files of a directory of its own, then the directory. Anything else in it
// stays, and so does the directory, with a warning; a link or a mount there is not the store's.
Error RemoveOwnDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (IsLink(path)) {
      log::Warnln(path, "is a link: not followed, left as it is");
      return {};
    }
    return PathError("open", path, errno);
  }
  // Where mounts cannot be told apart, the device tells those of another file system at least:
  // the store's own directories, just made, are never taken for mounts.
  struct stat self, parent;
  const bool mounted = CanTellMounts(path).ok()
                           ? IsMountPoint(path)
                           : ::fstat(fd.get(), &self) != 0 || ::stat(ParentOf(path).c_str(), &parent) != 0 ||
                                 self.st_dev != parent.st_dev;
  if (mounted) {
    log::Warnln(path, "is a mount point: left as it is");
    return {};
  }
  auto names = ReadNames(fd.get(), path);
  if (!names.ok()) return names.error();
  std::vector<std::string> kept;
  for (const std::string& name : *names) {
    struct stat st;
    const bool own = (IsMapFileName(name) || IsTemporaryName(name)) &&
                     ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
    if (!own) {
      kept.push_back(name);
    } else if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return PathError("remove", At(path, name), errno);
    }
  }
  if (!kept.empty()) {
    std::sort(kept.begin(), kept.end());
    return Errorf("%s holds %s%s, not the store's: left as it is, move it out to install the zone", path, kept.front(),
                  kept.size() > 1 ? Sprintf(" and %d more", kept.size() - 1) : "");
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

// Removes what an install keeps while it runs: the previous files, the staging directory, and
// last the intent record, marked done or not. Once an install is undone, its intent goes first
// instead (UndoneClear): what is left then holds nothing of either version.
Error Clear(const std::string& dir) {
  if (Error err = RemoveOwnDir(At(dir, kPreviousName)); !err.ok()) return err;
  if (Error err = RemoveOwnDir(StagingOf(dir)); !err.ok()) return err;
  for (const char* name : {kIntentName, kDoneName}) {
    if (::unlink(At(dir, name).c_str()) != 0 && errno != ENOENT) return PathError("remove", At(dir, name), errno);
  }
  return SyncPath(dir);
}

// Puts every previous file of `in` back: a new file in place goes back to the staging directory
// first. Done again after a kill, it finds each name where the last run left it.
Error PutBack(const std::string& dir, const Intent& in) {
  const std::string previous = At(dir, kPreviousName), staging = StagingOf(dir);
  Error first;
  auto note = [&](const Error& err) {
    if (first.ok()) first = err;
  };
  auto present = [](const std::string& path) { return Present(path); };
  for (auto it = in.renamed.rbegin(); it != in.renamed.rend(); ++it) {
    const std::string& n = *it;
    if (!present(At(staging, n)) && present(At(dir, n)) && ::rename(At(dir, n).c_str(), At(staging, n).c_str()) != 0) {
      note(PathError("rename " + At(dir, n), At(staging, n), errno));
      continue;
    }
    if (!present(At(previous, n))) continue;
    if (present(At(dir, n))) {
      // The new file never took the name: the previous one is still there, and what was kept of
      // it is a second link or a copy.
      if (::unlink(At(previous, n).c_str()) != 0) note(PathError("remove", At(previous, n), errno));
    } else if (::rename(At(previous, n).c_str(), At(dir, n).c_str()) != 0) {
      note(PathError("rename " + At(previous, n), At(dir, n), errno));
    }
  }
  for (const auto& n : in.drop) {
    if (!present(At(previous, n))) continue;
    // Never over a file that took its name since.
    if (::renameat2(AT_FDCWD, At(previous, n).c_str(), AT_FDCWD, At(dir, n).c_str(), RENAME_NOREPLACE) == 0) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      if (present(At(dir, n)) || ::rename(At(previous, n).c_str(), At(dir, n).c_str()) == 0) continue;
    }
    if (errno != EEXIST) note(PathError("rename " + At(previous, n), At(dir, n), errno));
  }
  if (first.ok()) first = SyncPath(dir);
  return first;
}

Error UndoneClear(const std::string& dir) {
  if (::unlink(At(dir, kIntentName).c_str()) != 0 && errno != ENOENT) {
    return PathError("remove", At(dir, kIntentName), errno);
  }
  if (Error err = SyncPath(dir); !err.ok()) return err;
  return Clear(dir);
}

Error Pinned(const std::string& path) {
  return Errorf("%s is immutable or append-only: clear its flag to install the zone", path);
}

// `err`, or where a mount or a flag took the name `name` of `dir` since the install was checked,
// what to do about that.
Error HeldAnswer(const std::string& dir, const std::string& name, const Error& err) {
  if (err.ok()) return err;
  auto entries = StatEntries(dir, {name});
  if (!entries.ok() || entries->empty()) return err;
  if (entries->front().mount) return Errorf("%s is a mount point: unmount it to install the zone", At(dir, name));
  if (entries->front().pinned) return Pinned(At(dir, name));
  return err;
}

Error RemoveZoneRecord(const std::string& dir) {
  const std::string path = ZoneRecordOf(dir);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return PathError("remove", path, errno);
  }
  return SyncPath(ParentOf(path));
}

}  // namespace

bool IsMapFileName(std::string_view name) { return In(kMapFileNames, name); }

bool IsTemporaryName(std::string_view name) { return In(kTemporaryNames, name); }

std::string StagingOf(const std::string& dir) { return At(dir, kStagingName); }

std::string ZoneRecordOf(const std::string& dir) {
  return ParentOf(dir) + "/zone/" + std::filesystem::path(dir).filename().string();
}

Error CheckOwnNames(const std::string& dir) {
  if (!Present(dir)) return {};
  if (IsLink(dir)) {
    log::Warnln("zone directory", dir, "is a link: not followed, left as it is");
    return Errorf("zone directory %s is a link, not a directory: remove it to install the zone", dir);
  }
  if (!IsRealDirectory(dir)) {
    log::Warnln("zone directory", dir, "is not a directory: left as it is");
    return Errorf("zone directory %s is not a directory: remove it to install the zone", dir);
  }
  if (Error err = CanTellMounts(dir); !err.ok()) return err;
  if (IsMountPoint(dir)) {
    return Errorf("%s is a mount point: nothing is written into it, unmount it to install the zone", dir);
  }
  if (IsPinned(dir)) return Pinned(dir);
  std::vector<std::string> names(std::begin(kMapFileNames), std::end(kMapFileNames));
  names.insert(names.end(), std::begin(kTemporaryNames), std::end(kTemporaryNames));
  names.insert(names.end(), {kStagingName, kPreviousName, kIntentName, kDoneName});
  auto entries = StatEntries(dir, names);
  if (!entries.ok()) return entries.error();
  for (const TreeEntry& e : *entries) {
    if (e.mount) return Errorf("%s is a mount point: unmount it to install the zone", e.path);
    if (e.pinned) return Pinned(e.path);
    const bool own_dir = e.name == kStagingName || e.name == kPreviousName;
    if (S_ISDIR(e.mode) && !own_dir) return Errorf("%s is a folder: move it out to install the zone", e.path);
    if (!S_ISDIR(e.mode) && own_dir) return Errorf("%s is not a folder: move it out to install the zone", e.path);
  }
  return {};
}

Error MakeStaging(const std::string& dir) {
  const std::string staging = StagingOf(dir);
  if (::mkdir(staging.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return PathError("mkdir", staging, errno);
  return Errorf(
      "%s is left from an earlier install and holds files that are not the store's: move them out to install "
      "the zone",
      staging);
}

void RemoveStaging(const std::string& dir) {
  if (Error err = RemoveOwnDir(StagingOf(dir)); !err.ok()) log::Errorf("remove dir %s fail, err: %v", dir, err);
}

Error ReplaceOwnFiles(const Replacement& r, const MapStore::RecordStep& record) {
  const std::string& dir = r.dir;
  const std::string staging = StagingOf(dir), previous = At(dir, kPreviousName);
  Intent in{r.version, r.zone_record, {}, {}};
  for (const char* name : kMapFileNames) {
    if (IsRegular(At(staging, name))) in.renamed.push_back(name);
  }
  for (const auto& name : r.drop) {
    struct stat st;
    // A folder that took such a name since the install was checked is someone's: it stays.
    if (std::find(in.renamed.begin(), in.renamed.end(), name) == in.renamed.end() &&
        ::lstat(At(dir, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      in.drop.push_back(name);
    }
  }
  // Before the intent record nothing in place has changed.
  Error err;
  for (const auto& n : in.renamed) {
    if (err.ok()) err = SyncFile(At(staging, n));
  }
  if (err.ok()) err = SyncPath(staging);
  if (err.ok()) {
    err = WriteIntent(dir, in);
    if (!err.ok()) ::unlink(At(dir, kIntentName).c_str());
    // Pinned since it was checked: the answer says what to do, as the check does.
    if (!err.ok() && IsPinned(dir)) err = Pinned(dir);
  }
  if (!err.ok()) {
    RemoveStaging(dir);
    return err;
  }

  auto undo = [&](const Error& failure, bool record_saved) -> Error {
    // Not done: no record stays beside these files, whatever else fails, or the next switch would
    // take them for a whole version.
    const Error unrecorded = record_saved ? RemoveZoneRecord(dir) : Error();
    Error back = PutBack(dir, in);
    if (back.ok()) back = unrecorded;
    if (!back.ok()) {
      // The intent record stays: the next start puts the previous files back.
      log::Errorf("restore dir %s fail, err: %v", dir, back);
      return Errorf("%v; the previous files could not all be put back (%v): the next start puts them back in %s",
                    failure, back, dir);
    }
    if (Error clear = UndoneClear(dir); !clear.ok()) log::Errorf("remove dir %s fail, err: %v", dir, clear);
    return failure;
  };

  if (::mkdir(previous.c_str(), 0700) != 0) {
    // Nothing is in place yet, and what holds the name is not this install's.
    err = errno == EEXIST ? Errorf("%s is in the way of the install: move it out to install the zone", previous)
                          : PathError("mkdir", previous, errno);
    ::unlink(At(dir, kIntentName).c_str());
    if (Error sync = SyncPath(dir); !sync.ok()) log::Errorf("remove file err: %v", sync);
    RemoveStaging(dir);
    return err;
  }
  for (const auto& n : in.renamed) {
    if (err.ok() && Present(At(dir, n))) err = KeepPrevious(dir, previous, n);
  }
  if (err.ok()) err = SyncPath(previous);
  if (err.ok()) err = SyncPath(dir);
  for (const auto& n : in.drop) {
    if (err.ok()) err = Rename(At(dir, n), At(previous, n));
  }
  for (const auto& n : in.renamed) {
    if (err.ok()) err = HeldAnswer(dir, n, Rename(At(staging, n), At(dir, n)));
  }
  if (err.ok()) err = SyncPath(dir);
  if (!err.ok()) return undo(err, false);

  bool left = false;
  if (record) err = record(&left);
  if (!err.ok() && !left) return undo(err, false);
  // The install is done once its intent says so: a start then finishes the clean-up.
  const Error record_failure = err;
  err = Rename(At(dir, kIntentName), At(dir, kDoneName));
  if (err.ok()) err = SyncPath(dir);
  if (!err.ok()) {
    if (Present(At(dir, kDoneName))) ::rename(At(dir, kDoneName).c_str(), At(dir, kIntentName).c_str());
    return undo(err, r.zone_record && record_failure.ok());
  }
  if (Error clear = Clear(dir); !clear.ok()) log::Errorf("remove dir %s fail, err: %v", dir, clear);
  if (!record_failure.ok()) {
    return Errorf("%v: %s holds the new version, and its record could not be confirmed on disk", record_failure, dir);
  }
  return {};
}

Error RecoverOwnFiles(const std::string& dir) {
  const std::string intent = At(dir, kIntentName);
  if (Present(At(dir, kDoneName))) {
    log::Infof("finishing the install of %s that did not end", dir);
    return Clear(dir);
  }
  if (!Present(intent)) {
    // Before its intent an install changed nothing in place; once undone, its intent went first.
    if (!Present(StagingOf(dir)) && !Present(At(dir, kPreviousName))) return {};
    log::Infof("removing the staged files in %s, left by an install that did not end", dir);
    return Clear(dir);
  }
  auto text = ReadFile(intent);
  if (!text.ok()) return text.error();
  std::optional<Intent> in = ParseIntent(*text);
  // Cut short: the install ended before it changed anything in place.
  if (!in) {
    log::Infof("removing the staged files in %s, left by an install that did not end", dir);
    return UndoneClear(dir);
  }
  if (Error err = PutBack(dir, *in); !err.ok()) {
    log::Errorf("restore dir %s fail, err: %v", dir, err);
    return err;
  }
  if (in->zone_record) {
    if (Error err = RemoveZoneRecord(dir); !err.ok()) return err;
  }
  log::Warnln("map files of", dir, "put back to the previous version after an install that did not end");
  return UndoneClear(dir);
}

}  // namespace tarn::maps::internal
