#include "mapstore/internal/evidence_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "mapstore/internal/put_back.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

bool Regular(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// What the disk holds and how a person goes back to the version the install replaced: by hand,
// since nothing the store can read says what the install did.
std::string ByHand(const std::string& dir, const std::vector<std::string>& kept, const std::string& also) {
  return Sprintf(
      "%s keeps %s of the version the install replaced, and the map files in %s may be of either version. To go "
      "back to the version it replaced, move each of those files over its name in %s, then delete %s%s; the next "
      "switch then installs the zone",
      At(dir, kPreviousName), Names(kept), dir, dir, At(dir, kPreviousName), also);
}

}  // namespace

std::vector<std::string> KeptNames(const std::string& previous) {
  std::vector<std::string> names;
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, previous, previous, &err));
  if (fd.get() < 0) return names;
  auto all = ReadNames(fd.get(), previous);
  for (const std::string& name : all.ok() ? *all : std::vector<std::string>{}) {
    struct stat st;
    if ((IsMapFileName(name) || IsTemporaryName(name)) &&
        ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error RollBackFromEvidence(const std::string& dir, const Found& f, bool zone) {
  const std::string previous = At(dir, kPreviousName), staging = StagingOf(dir), intent = At(dir, kIntentName);
  const std::vector<std::string> kept = KeptNames(previous);
  auto left = [&](const std::string& what) {
    Error err = Errorf("the install of %s that did not end is left as it is: %s", dir, what);
    log::Error(err.message());
    return err;
  };
  if (f.unread == Unread::kUnknownHead) {
    // A later binary's format, or another program's file: what the install did is for that
    // binary to tell.
    return left(
        Sprintf("%s is no intent this version of the proxy can read (a later version's, or not the store's). "
                "Starting the version that wrote it finishes or undoes that install; or: %s",
                intent, ByHand(dir, kept, ", " + staging + " and " + intent)));
  }
  const std::string token = StagingToken(dir);
  if (token.empty() || !Signed(previous, dir, token)) {
    return left(Sprintf("%s, and no staging folder of the same install shows what it put in place. %s",
                        f.unread == Unread::kDamaged ? intent + " cannot be read" : "no intent stands",
                        ByHand(dir, kept, f.unread == Unread::kDamaged ? " and " + intent : "")));
  }

  // As a roll-back from the intent: no record stays beside what is put back.
  bool removed = false;
  if (zone) {
    const std::string records = ParentOf(dir) + "/zone";
    if (Error err = RemoveZoneRecord(records, std::filesystem::path(dir).filename().string(), &removed); !err.ok()) {
      return left(Sprintf("the zone record could not be removed (%v): no previous file was put back", err));
    }
  }
  const std::vector<std::string> taken = ReadTaken(previous);
  std::vector<std::string> back, in_place, notes, not_back;
  for (const std::string& n : kept) {
    const std::string at = At(dir, n), from = At(previous, n);
    struct stat now, staged, was;
    if (std::find(taken.begin(), taken.end(), n) != taken.end()) {
      not_back.push_back(n);
      notes.push_back(
          Sprintf("%s was written by another program before the install could keep %s there: both are "
                  "left as they are; move %s out",
                  from, at, from));
      continue;
    }
    if (!Regular(from, &was)) continue;  // gone meanwhile
    const bool at_present = ::lstat(at.c_str(), &now) == 0;
    if (!at_present && errno != ENOENT) {
      not_back.push_back(n);
      notes.push_back(PathError("stat", at, errno).message());
      continue;
    }
    if (at_present && IsMountAt(dir, n)) {
      not_back.push_back(n);
      notes.push_back(Sprintf("%s is a mount point: unmount it to put the previous file back", at));
      continue;
    }
    // What staging still holds, as another file than the name's, was never renamed over it: the
    // name holds the previous file.
    if (at_present && IsMapFileName(n) && Regular(At(staging, n), &staged) &&
        (staged.st_dev != now.st_dev || staged.st_ino != now.st_ino)) {
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
        not_back.push_back(n);
        notes.push_back(PathError("remove", from, errno).message());
      } else {
        in_place.push_back(n);
      }
      continue;
    }
    // The map names are the store's: what stands there is the install's. A name the install
    // dropped, or one left empty, is never taken from what took it meanwhile.
    const int e = at_present && IsMapFileName(n) ? (::rename(from.c_str(), at.c_str()) == 0 ? 0 : errno)
                                                 : RenameNoReplace(AT_FDCWD, from, at);
    if (e == 0) {
      back.push_back(n);
    } else {
      not_back.push_back(n);
      notes.push_back(e == EEXIST
                          ? Sprintf("%s took the name of %s meanwhile: move it out of the zone's folder", at, from)
                          : PathError("rename " + from, at, e).message());
    }
  }
  if (Error err = SyncPath(dir); !err.ok()) notes.push_back(err.message());

  std::string done = removed ? "the zone record was removed" : "no zone record stood";
  if (!back.empty()) done += "; put back " + Names(back);
  if (!in_place.empty()) done += "; " + Names(in_place) + " had not been replaced";
  if (!notes.empty()) {
    std::string why;
    for (const auto& n : notes) why += (why.empty() ? "" : "; ") + n;
    return left(
        Sprintf("%s; not put back %s (%s): the install's folders stay, and the next start or switch puts back "
                "the rest",
                done, Names(not_back), why));
  }
  log::Warnln("undid the install of", dir, "that did not end, from its kept files",
              f.unread == Unread::kDamaged ? "(its intent could not be read):" : "(no intent stood):", done);
  // The intent first: without it, what is left holds nothing of either version and goes.
  if (f.unread == Unread::kDamaged) {
    if (::unlink(intent.c_str()) != 0 && errno != ENOENT) return PathError("remove", intent, errno);
    if (Error err = SyncPath(dir); !err.ok()) return err;
  }
  Found rest = f;
  rest.intent = Own::kAbsent;
  rest.done = Own::kAbsent;  // a mark of someone else's is not the store's to remove
  if (Error clear = Clear(dir, rest); !clear.ok()) log::Errorf("remove dir %s fail, err: %v", dir, clear);
  return {};
}

}  // namespace tarn::mapstore::internal
