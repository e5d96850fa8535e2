#include "mapstore/internal/own_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "mapstore/internal/evidence_rollback.h"
#include "mapstore/internal/install_intent.h"
#include "mapstore/internal/own_dirs.h"
#include "mapstore/internal/put_back.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

std::string NewToken() {
  std::random_device random;
  return Sprintf("%08x%08x", random(), random());
}

// Writes the intent whole in staging, flushed, and renames it into place where nothing stands:
// the intent never stands at its name cut short, and works where links are refused. `*placed`
// says whether it stands there.
Error WriteIntent(const std::string& dir, const Intent& in, bool* placed) {
  const std::string staged = At(StagingOf(dir), kIntentName), path = At(dir, kIntentName);
  if (Error err = WriteNewFile(AT_FDCWD, staged, staged, IntentText(in), 0644); !err.ok()) return err;
  if (Error err = SyncPath(StagingOf(dir)); !err.ok()) return err;
  if (const int e = RenameNoReplace(AT_FDCWD, staged, path); e != 0)
    return e == EEXIST ? InTheWay(path) : PathError("rename " + staged, path, e);
  *placed = true;
  return SyncPath(dir);
}

// Keeps the file at `name` aside in `previous`: a second link where the file system has them,
// else a copy, written and flushed under the store's temporary name there and renamed to the kept
// name, so that a kill or a power cut leaves it whole or absent. `*taken`: another program wrote at
// the kept name first.
Error KeepPrevious(const std::string& dir, const std::string& previous, const std::string& name, bool* taken) {
  const std::string at = At(dir, name), kept = At(previous, name), copy = At(previous, kKeptCopyName);
  int e = ::link(at.c_str(), kept.c_str()) == 0 ? 0 : errno;
  if (LinksRefused(e)) {
    if (Error err = CopyFile(at, copy, {.existing = Existing::kRefuse, .keep_mode = true}); !err.ok()) return err;
    e = RenameNoReplace(AT_FDCWD, copy, kept);
    if (e != 0) ::unlink(copy.c_str());  // made above: the store's
    *taken = e == EEXIST;
    return e == 0 ? Error() : PathError("rename " + copy, kept, e);
  }
  *taken = e == EEXIST;
  return e == 0 ? Error() : PathError("link " + at, kept, e);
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

}  // namespace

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
    if (S_ISDIR(e.mode) && !e.name.starts_with(".tarnwick-install.")) {
      return Errorf("%s is a folder: move it out to install the zone", e.path);
    }
  }
  const Found f = Look(dir);
  if (!f.err.ok()) return f.err;
  const auto foreign = f.Foreign(dir);
  return foreign.empty() ? Error() : InTheWay(foreign.front());
}

Error ReplaceOwnFiles(const Replacement& r, const RecordStep& record) {
  const std::string& dir = r.dir;
  const std::string staging = StagingOf(dir), previous = At(dir, kPreviousName);
  Intent in;
  in.version = r.version;
  in.token = StagingToken(dir);
  // Before the intent record nothing in place has changed.
  Error err = in.token.empty() ? Errorf("%s bears no sign of the store's", staging) : Error();
  for (const char* name : kMapFileNames) {
    struct stat st;
    if (!err.ok() || ::lstat(At(staging, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Its sum tells it at a put-back: the one its check just read while it is still that file,
    // else read here.
    Fd fd(OpenRegular(AT_FDCWD, At(staging, name), At(staging, name), &err));
    if (fd.get() < 0) break;
    if (::fstat(fd.get(), &st) != 0) {
      err = PathError("stat", At(staging, name), errno);
      break;
    }
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    auto checked =
        std::find_if(r.checked.begin(), r.checked.end(), [&](const CheckedSum& c) { return c.name == name; });
    const bool carried = checked != r.checked.end() && checked->dev == st.st_dev && checked->ino == st.st_ino &&
                         checked->size == st.st_size && same(checked->mtime, st.st_mtim) &&
                         same(checked->ctime, st.st_ctim);
    auto sum = carried ? Result<std::string>(checked->sum) : CalculateFileMD5(fd.get());
    if (!sum.ok()) {
      err = sum.error();
      break;
    }
    // Changed since its check: not the bytes the sum was given for.
    if (checked != r.checked.end() && *sum != checked->sum) {
      err = Errorf("%s changed since its sum was checked: not installed", At(staging, name));
      break;
    }
    in.renamed.push_back(name);
    in.inodes.push_back(st.st_ino);
    in.sizes.push_back(st.st_size);
    in.sums.push_back(*sum);
  }
  for (const auto& name : r.drop) {
    struct stat st;
    // A folder that took such a name since the install was checked is someone's: it stays.
    if (std::find(in.renamed.begin(), in.renamed.end(), name) == in.renamed.end() &&
        ::lstat(At(dir, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      in.drop.push_back(name);
    }
  }
  for (const auto& n : in.renamed) {
    if (err.ok()) err = SyncPath(At(staging, n));
  }
  if (err.ok()) err = SyncPath(staging);
  bool placed = false;
  if (err.ok()) err = WriteIntent(dir, in, &placed);
  if (err.ok()) err = MakeOwnDir(previous, dir, in.token);
  if (!err.ok()) {
    // Pinned since it was checked: the answer says what to do, as the check does.
    if (IsPinned(dir)) err = Pinned(dir);
    if (placed) ::unlink(At(dir, kIntentName).c_str());  // only this install's own
    if (Error sync = SyncPath(dir); !sync.ok()) log::Errorf("remove file err: %v", sync);
    if (Present(previous) && JudgeDir(previous, dir, in.token, false) == Own::kWhole) RemoveOwnDir(previous);
    RemoveStaging(dir);
    return err;
  }

  std::vector<std::string> taken_names;
  auto undo = [&](const Error& failure) -> Error {
    // Not done: no record stays beside these files, whatever else fails, or the next switch would
    // take them for a whole version.
    std::string said;
    if (Error left = RollBack(dir, in, r.zone, &said, taken_names); !left.ok()) {
      log::Errorf("restore dir %s fail, err: %v", dir, left);
      return Errorf("%v; %v", failure, left);
    }
    return Errorf("%v; %s in %s", failure, said, dir);
  };

  for (const auto& n : in.renamed) {
    if (!err.ok() || !Present(At(dir, n))) continue;
    // What a mount shows at the name is not the zone's file: nothing of it is kept, nor ever put back.
    bool was_taken = false;
    err = IsMountAt(dir, n) ? Errorf("%s is a mount point: unmount it to install the zone", At(dir, n))
                            : KeepPrevious(dir, previous, n, &was_taken);
    if (was_taken) taken_names.push_back(n);
  }
  if (!taken_names.empty()) {
    // Remembered before the undo: a kill in it leaves the next start to name it as another's too.
    if (Error e = WriteTaken(previous, taken_names); !e.ok()) log::Errorf("remember taken names err: %v", e);
  }
  if (err.ok()) err = SyncPath(previous);
  if (err.ok()) err = SyncPath(dir);
  for (const auto& n : in.drop) {
    if (err.ok()) err = Rename(At(dir, n), At(previous, n));
  }
  // Before the zone's flush makes the names that leave go: else a power cut could lose them.
  if (err.ok() && !in.drop.empty()) err = SyncPath(previous);
  for (const auto& n : in.renamed) {
    if (err.ok()) err = HeldAnswer(dir, n, Rename(At(staging, n), At(dir, n)));
  }
  if (err.ok()) err = SyncPath(dir);
  // The renames out of staging, flushed too: after a power cut no staged name comes back.
  if (err.ok()) err = SyncPath(staging);
  if (!err.ok()) return undo(err);

  bool left = false;
  if (record) err = record(&left);
  if (!err.ok() && !left) return undo(err);
  // The install is done once its intent says so: a start then finishes the clean-up.
  const Error record_failure = err;
  const int taken = RenameNoReplace(AT_FDCWD, At(dir, kIntentName), At(dir, kDoneName));
  err = taken == EEXIST ? InTheWay(At(dir, kDoneName))
        : taken         ? PathError("rename " + At(dir, kIntentName), At(dir, kDoneName), taken)
                        : Error();
  const bool marked = err.ok();
  if (err.ok()) err = SyncPath(dir);
  if (!err.ok()) {
    if (marked) ::rename(At(dir, kDoneName).c_str(), At(dir, kIntentName).c_str());
    return undo(err);
  }
  Found f = Look(dir);
  if (Error clear = Clear(dir, f); !clear.ok()) log::Errorf("remove dir %s fail, err: %v", dir, clear);
  if (!record_failure.ok()) {
    return Errorf("%v: %s holds the new version, and its record could not be confirmed on disk", record_failure, dir);
  }
  return {};
}

Error RecoverOwnFiles(const std::string& dir, bool zone) {
  const Found f = Look(dir);
  for (const std::string& path : f.Foreign(dir)) {
    log::Warnln(path, "is in the way of the install: left as it is, move it out to install the zone");
  }
  if (!f.err.ok()) return f.err;
  if (f.intent == Own::kWhole) {
    if (f.staging == Own::kForeign || f.previous == Own::kForeign) {
      Error err = Errorf("%s is not the store's: the install of %s that did not end is left as it is, with its intent",
                         f.staging == Own::kForeign ? StagingOf(dir) : At(dir, kPreviousName), dir);
      log::Error(err.message());
      return err;
    }
    // Marked done by a link the kill left without its unlink: undone from the intent all the same,
    // the copy first, while the intent still says what to undo.
    if (f.done == Own::kWhole) {
      if (::unlink(At(dir, kDoneName).c_str()) != 0 && errno != ENOENT) {
        Error err = PathError("remove", At(dir, kDoneName), errno);
        log::Errorf("left the install of %s that did not end as it is: %v", dir, err);
        return err;
      }
      if (Error err = SyncPath(dir); !err.ok()) return err;
    }
    std::string said;
    if (Error err = RollBack(dir, f.in, zone, &said); !err.ok()) {
      log::Errorf("left the install of %s that did not end as it is: %v", dir, err);
      return err;
    }
    log::Warnln("undid the install of", dir, "that did not end, not marked done:", said);
    return {};
  }
  if (f.done == Own::kWhole) {
    log::Infof("finished forward the install of %s that did not end: its intent was marked done", dir);
    return Clear(dir, f);
  }
  if (f.intent == Own::kCutShort) {
    // Cut short, by an install of the first format: it ended before it changed anything in place.
    log::Infof("removing an intent cut short and the staged files in %s: the install that left them changed nothing",
               dir);
    return Clear(dir, f);
  }
  if (f.staging != Own::kWhole && f.previous != Own::kWhole) return {};
  // Kept files no readable intent or mark names may be the only previous ones: never cleared as
  // they are, but put back where the disk tells what the install did.
  if (f.unread != Unread::kNo ||
      (f.intent == Own::kAbsent && f.previous == Own::kWhole && !KeptNames(At(dir, kPreviousName)).empty())) {
    return RollBackFromEvidence(dir, f, zone);
  }
  if (f.intent == Own::kForeign) {
    // What the install did cannot be told: its kept files may be the only previous ones.
    Error err = Errorf("the install of %s that did not end is left as it is: its intent cannot be read", dir);
    log::Error(err.message());
    return err;
  }
  // Before its intent an install changed nothing in place; once undone, its intent went first.
  log::Infof("removing the staged files in %s, left by an install that did not end", dir);
  return Clear(dir, f);
}

bool IsMapFileName(std::string_view name) { return In(kMapFileNames, name); }

bool IsTemporaryName(std::string_view name) { return In(kTemporaryNames, name); }

std::string StagingOf(const std::string& dir) { return At(dir, kStagingName); }

Error MakeStaging(const std::string& dir) { return MakeOwnDir(StagingOf(dir), dir, NewToken()); }

void RemoveStaging(const std::string& dir) {
  if (JudgeDir(StagingOf(dir), dir, "", false) != Own::kWhole) return;
  if (Error err = RemoveOwnDir(StagingOf(dir)); !err.ok()) log::Errorf("remove dir %s fail, err: %v", dir, err);
}

bool Unfinished(const std::string& dir) { return Look(dir).Unfinished(); }

}  // namespace tarn::mapstore::internal
