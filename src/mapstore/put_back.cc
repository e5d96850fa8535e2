#include "mapstore/internal/put_back.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "mapstore/internal/install_intent.h"
#include "mapstore/internal/own_dirs.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

// How the regular file `kept` stands to the one at `path`, byte for byte: the same (a previous file
// kept as a copy, where the file system has no second links, or a zone copied to another file
// system, which changes every inode); fewer bytes, all of them its first (a copy a kill or a power
// cut cut short, as a binary that copied straight to the kept name left it: empty at both names is
// the same, not that); or neither, or not to be read.
enum class Kept { kSame, kPrefix, kOther };

Kept CompareKept(const std::string& path, const std::string& kept) {
  Error err;
  Fd a(OpenRegular(AT_FDCWD, path, path, &err)), b(OpenRegular(AT_FDCWD, kept, kept, &err));
  struct stat sa, sb;
  if (a.get() < 0 || b.get() < 0 || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return Kept::kOther;
  if (sb.st_size == sa.st_size) return SameBytes(a.get(), b.get()) ? Kept::kSame : Kept::kOther;
  return sb.st_size < sa.st_size && SameBytes(a.get(), b.get(), sb.st_size) ? Kept::kPrefix : Kept::kOther;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameInode(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::lstat(path.c_str(), &b) == 0 && SameFile(a, b);
}

// Puts the previous file kept as `kept` over the new file at `at`, by one rename: the name never
// stands empty. An intent of the format before inodes tells the new file by its staged name
// (`staged`) missing, so the new file is linked back there first; without second links it is
// moved there, and the previous one in.
Error PutOver(const std::string& at, const std::string& kept, const std::string& staged, const Intent& in) {
  if (in.format < 2 && !Present(staged)) {
    if (::link(at.c_str(), staged.c_str()) != 0) {
      if (!LinksRefused(errno)) return PathError("link " + at, staged, errno);
      if (Error err = Rename(at, staged); !err.ok()) return err;
      if (Error err = Rename(kept, at); !err.ok()) {
        ::rename(staged.c_str(), at.c_str());  // the new file back, rather than no file
        return err;
      }
      return {};
    }
  }
  return Rename(kept, at);
}

// When the entry at `path` was made, where the file system says so.
std::optional<statx_timestamp> BirthOf(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME))
    return std::nullopt;
  return stx.stx_btime;
}

bool Later(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether what stands at `at` (`now`) is the `i`-th new file of `in`, or that cannot be told.
enum class Identity { kNew, kOther, kUnknown };

// From format 3 on by its size and MD5 alone, read from a descriptor of a regular file: vfat and
// exFAT give a file a new number at each mount, and ext4 gives a freed one to the next file, so
// the number takes no part. A file with the new one's exact bytes is taken for it: nothing the
// install did not write is lost. Format 2 recorded the number alone, which decides but for a file
// born after the intent (`intent_born`), never the new one. Before inodes, by its staged name
// missing, or linked to it. `*why` says why it cannot be told.
Identity Judge(const std::string& at, const struct stat& now, const std::string& staged, const Intent& in, size_t i,
               const std::optional<statx_timestamp>& intent_born, Error* why) {
  if (in.format < 2) return !Present(staged) || SameInode(now, staged) ? Identity::kNew : Identity::kOther;
  if (!S_ISREG(now.st_mode)) return Identity::kOther;
  if (in.format < 3) {
    if (now.st_ino != in.inodes[i]) return Identity::kOther;
    const auto born = BirthOf(at);
    return born && intent_born && Later(*born, *intent_born) ? Identity::kOther : Identity::kNew;
  }
  if (now.st_size != in.sizes[i]) return Identity::kOther;
  Fd fd(OpenRegular(AT_FDCWD, at, at, why));
  struct stat st;
  if (fd.get() < 0) return Identity::kUnknown;
  if (::fstat(fd.get(), &st) != 0) {
    *why = PathError("stat", at, errno);
    return Identity::kUnknown;
  }
  // Read no further than the size the intent records: a file grown meanwhile is not read whole.
  Result<std::optional<std::string>> sum = std::optional<std::string>();
  if (S_ISREG(st.st_mode) && st.st_size == in.sizes[i]) sum = CalculateFileMD5(fd.get(), in.sizes[i]);
  if (!sum.ok()) *why = sum.error();
  if (sum.ok() && !*sum) *why = Errorf("%s changed while it was read", at);
  return !sum.ok() || !*sum ? Identity::kUnknown : **sum == in.sums[i] ? Identity::kNew : Identity::kOther;
}

// Whether staging still holds the `i`-th new file of `in` at its name (`staged`) as another file
// than the one at that name (`now`): the install never renamed it over the name. Two links of one
// file are the rename done, its source left by a power cut. Told by the number the intent recorded,
// else (vfat and exFAT number every file anew at each mount) by the new size and MD5.
bool StagedApart(const struct stat& now, const std::string& staged, const Intent& in, size_t i) {
  struct stat st;
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || SameFile(now, st)) return false;
  if (st.st_ino == in.inodes[i] && st.st_size == in.sizes[i]) return true;
  if (st.st_size != in.sizes[i]) return false;
  Error err;
  Fd fd(OpenRegular(AT_FDCWD, staged, staged, &err));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || SameFile(now, st)) return false;
  auto sum = CalculateFileMD5(fd.get(), in.sizes[i]);
  return sum.ok() && *sum && **sum == in.sums[i];
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What a put-back did: the previous files it put back, the new files it took out of names that
// held none before, and those it left, with why.
struct PutBackOutcome {
  std::vector<std::string> back, out, left, notes;
};

// Puts every previous file of `in` back, acting only on what it can tell, name by name in the
// intent's order; done again after a kill, it finds each name where the last run left it. A missing
// name gets its kept file, once the previous folder remembers it (a later run takes what stands
// there for the previous file). A name holding the kept file's inode, or where it is a copy its
// bytes, has its previous file in place: what was kept goes (where the name holds the new file's
// bytes too, it stays until the intent goes, so that a put-back done again does not take them for
// a new file that had no previous). From format 3 on, by what the disk tells for sure first: where
// staging still holds the new file as another file, the name was never renamed over, and a kept
// file holding the first bytes of what stands there, in a signed previous folder of an intent of
// format 3, is a copy an earlier binary cut short: it goes, with a log line. Then a name holding the
// new file (see Judge), the rename done, gets the kept file renamed over it; with none kept, the
// new file goes back to staging, unless staging still holds a file at its name. With nothing kept,
// there is nothing more to do. Anything else, or a file that cannot be told, leaves both, with a
// note that says what to do. At a name in `taken`, or in the previous folder's taken file, another
// program wrote the kept name before the install could keep the previous file there, which is
// still in place: while that file stands, both stay. A copy not yet renamed to its kept name goes
// first: its file is still in place.
PutBackOutcome PutBack(const std::string& dir, const Intent& in, std::vector<std::string> taken) {
  const std::string previous = At(dir, kPreviousName), staging = StagingOf(dir);
  for (std::string& n : ReadTaken(previous)) taken.push_back(std::move(n));
  PutBackOutcome o;
  struct stat copy;
  if (::lstat(At(previous, kKeptCopyName).c_str(), &copy) == 0 && S_ISREG(copy.st_mode) &&
      ::unlink(At(previous, kKeptCopyName).c_str()) != 0 && errno != ENOENT) {
    o.notes.push_back(PathError("remove", At(previous, kKeptCopyName), errno).message());
  }
  const bool signed_previous = Signed(previous, dir, in.token);
  auto note = [&](const std::string& name, const Error& err) {
    o.left.push_back(name);
    o.notes.push_back(err.message());
  };
  auto names = [&](size_t i) -> const std::string& {
    return i < in.renamed.size() ? in.renamed[i] : in.drop[i - in.renamed.size()];
  };
  const size_t count = in.renamed.size() + in.drop.size();

  // The new files' names found empty beside a kept file, remembered before any is filled (a name
  // an install drops is never taken for a new file).
  std::vector<std::string> back = ReadBack(previous);
  std::vector<std::string> filling = back;
  for (size_t i = 0; i < in.renamed.size(); ++i) {
    const std::string& n = names(i);
    struct stat st;
    if (!Listed(filling, n) && !Listed(taken, n) && ::lstat(At(previous, n).c_str(), &st) == 0 &&
        ::lstat(At(dir, n).c_str(), &st) != 0 && errno == ENOENT) {
      filling.push_back(n);
    }
  }
  Error unremembered;
  if (filling.size() > back.size()) unremembered = WriteBack(previous, filling);
  if (unremembered.ok()) back = filling;

  // What to do where a name holds neither version: the kept file is the previous one where the
  // disk tells it (staging no longer holds the new file, renamed over the name after every keep),
  // else either may be.
  auto neither = [&](const std::string& at, const std::string& kept, bool renamed, const std::string& staged) {
    struct stat st;
    if (!renamed || (Present(staging) && ::lstat(staged.c_str(), &st) != 0 && errno == ENOENT)) {
      return Errorf(
          "%s is neither the file the install put there nor the previous one kept as %s: both are left as "
          "they are; move %s out of the zone's folder to keep it, or remove it (the map names are the store's: the "
          "next install replaces what stands there), and the next start or switch puts the previous one back",
          at, kept, at);
    }
    return Errorf(
        "%s is neither the file the install put there nor the previous one kept as %s, and which of the two is the "
        "zone's previous file cannot be told: both are left as they are; move the other one out to keep it, or "
        "remove it: %s out of the zone's folder (the map names are the store's: the next install replaces what "
        "stands there), and the next start or switch puts %s back; or %s out of the previous folder, and the next "
        "start or switch leaves %s as the previous file",
        at, kept, at, kept, kept, at);
  };
  const auto intent_born = BirthOf(At(dir, kIntentName));
  for (size_t i = 0; i < count; ++i) {
    const bool renamed = i < in.renamed.size();
    const std::string& n = names(i);
    const std::string at = At(dir, n), kept = At(previous, n), staged = At(staging, n);
    struct stat now, was;
    const bool has_kept = ::lstat(kept.c_str(), &was) == 0;
    if (has_kept && Listed(taken, n)) {
      note(n, Errorf("%s was written by another program before the install could keep %s there: both are left as "
                     "they are; move %s out",
                     kept, at, kept));
      continue;
    }
    if (::lstat(at.c_str(), &now) != 0) {
      if (errno != ENOENT) {
        note(n, PathError("stat", at, errno));
      } else if (has_kept && renamed && !Listed(back, n)) {
        note(n, Errorf("the previous folder could not remember that %s gets %s back (%v)", at, kept, unremembered));
      } else if (has_kept) {
        // Never over what took the name meanwhile.
        const int e = RenameNoReplace(AT_FDCWD, kept, at);
        if (e == 0) o.back.push_back(n);
        if (e != 0) note(n, e == EEXIST ? neither(at, kept, renamed, staged) : PathError("rename " + kept, at, e));
      }
      continue;
    }
    if (IsMountAt(dir, n)) {
      // What stands there is another file system's, not the previous file: the kept one stays.
      if (has_kept) note(n, Errorf("%s is a mount point: unmount it to put the previous file back", at));
      continue;
    }
    // Put back here by an earlier run: what stands there is the previous file.
    if (!has_kept && Listed(back, n)) continue;
    Error why;
    const Identity is = renamed ? Judge(at, now, staged, in, i, intent_born, &why) : Identity::kOther;
    if (is == Identity::kUnknown) {
      note(n, Errorf("cannot tell whether %s is the file the install put there (%v): it is left as it is%s", at, why,
                     has_kept ? ", and so is the previous one kept as " + kept : ""));
      continue;
    }
    if (!has_kept) {
      // Put back already, or the name had no file before: the new one leaves it, unless staging
      // holds it already. Where staging holds another file at its name, the new one never left it:
      // what stands here stays.
      if (is != Identity::kNew) continue;
      struct stat in_staging;
      const bool staged_here = ::lstat(staged.c_str(), &in_staging) == 0;
      if (staged_here && !SameFile(now, in_staging)) continue;
      const int e = staged_here ? (::unlink(at.c_str()) == 0 ? 0 : errno) : RenameNoReplace(AT_FDCWD, at, staged);
      if (e != 0) note(n, PathError("rename " + at, staged, e));
      if (e == 0) o.out.push_back(n);
      continue;
    }
    auto put_over = [&] {
      if (Error err = PutOver(at, kept, staged, in); !err.ok()) {
        note(n, err);
      } else {
        o.back.push_back(n);
      }
    };
    auto drop_kept = [&] {
      if (::unlink(kept.c_str()) != 0 && errno != ENOENT) note(n, PathError("remove", kept, errno));
    };
    auto cut_short = [&] {
      // Copied before the new file went in, which never did: the previous file is in place whole.
      log::Warnln(kept, "is a copy of", at, "cut short: removed; the previous file is in place");
      drop_kept();
    };
    auto compare = [&] { return SameFile(now, was) ? Kept::kSame : CompareKept(at, kept); };
    if (renamed && in.format >= 3) {
      const Kept bytes = compare();
      if (bytes == Kept::kSame && is == Identity::kNew) {
        o.back.push_back(n);  // both versions hold these bytes: see above
      } else if (bytes == Kept::kSame) {
        drop_kept();  // the previous file is in place: the new one never took the name
      } else if (bytes == Kept::kPrefix && in.format == 3 && signed_previous && StagedApart(now, staged, in, i)) {
        cut_short();
      } else if (is == Identity::kNew && !StagedApart(now, staged, in, i)) {
        put_over();
      } else {
        note(n, neither(at, kept, renamed, staged));
      }
      continue;
    }
    // Earlier formats, and the names an install drops, as they always were.
    const Kept bytes = is == Identity::kNew ? Kept::kOther : compare();
    if (is == Identity::kNew) {
      put_over();
    } else if (bytes == Kept::kSame) {
      drop_kept();
    } else if (renamed && signed_previous && bytes == Kept::kPrefix) {
      cut_short();
    } else {
      note(n, neither(at, kept, renamed, staged));
    }
  }
  if (Error err = SyncPath(dir); !err.ok()) o.notes.push_back(err.message());
  return o;
}

}  // namespace

// Rolls an install back from its intent: in a zone's own directory (`zone`), the zone record goes
// first, flushed, whatever the install saved; then every previous file it can tell (see PutBack
// for `taken`), then a copy of the intent at the mark's name, then the intent and what it kept. On
// success `said` says what the disk holds; an error says that and what to do.
Error RollBack(const std::string& dir, const Intent& in, bool zone, std::string* said,
               const std::vector<std::string>& taken) {
  bool removed = false;
  if (zone) {
    const std::string records = ParentOf(dir) + "/zone";
    if (Error err = RemoveZoneRecord(records, std::filesystem::path(dir).filename().string(), &removed); !err.ok()) {
      return Errorf(
          "the zone record could not be removed (%v): no previous file was put back, the new files stay in %s with the "
          "intent, and the next start or switch tries again",
          err, dir);
    }
  }
  const PutBackOutcome o = PutBack(dir, in, taken);
  // Only what went back is named so.
  std::string done = removed ? "the zone record was removed" : "no zone record stood";
  if (!o.back.empty()) done += "; put back " + Names(o.back);
  if (!o.out.empty()) done += "; took out " + Names(o.out) + ", which had no previous file";
  if (o.back.empty() && o.out.empty() && o.notes.empty()) done += "; no file in place had changed";
  if (!o.notes.empty()) {
    std::string why;
    for (const auto& n : o.notes) why += (why.empty() ? "" : "; ") + n;
    return Errorf("%s; %s(%s): the intent stays in %s, and the next start or switch puts back the rest", done,
                  o.left.empty() ? "" : "not put back " + Names(o.left) + " ", why, dir);
  }
  *said = done;
  // Judged while the intent vouches for what it kept, which goes once the intent went first: what
  // is left then holds nothing of either version.
  Found f = Look(dir);
  // A copy of the intent at the mark's name (a mark whose link was made and whose unlink was not)
  // goes first: alone, it would finish forward what was undone.
  if (f.intent == Own::kWhole && f.done == Own::kWhole) {
    Error err = ::unlink(At(dir, kDoneName).c_str()) != 0 && errno != ENOENT
                    ? PathError("remove", At(dir, kDoneName), errno)
                    : SyncPath(dir);
    if (!err.ok()) {
      return Errorf(
          "%s; a copy of the intent could not be removed (%v): the intent stays in %s, and the next start "
          "or switch finishes the undo",
          done, err, dir);
    }
  }
  f.intent = f.done = Own::kAbsent;  // a mark of the user's is not the store's to remove
  if (::unlink(At(dir, kIntentName).c_str()) != 0 && errno != ENOENT) {
    log::Errorf("remove file err: %v", PathError("remove", At(dir, kIntentName), errno));
  } else if (Error err = SyncPath(dir); err.ok()) {
    if (Error clear = Clear(dir, f); !clear.ok()) log::Errorf("remove dir %s fail, err: %v", dir, clear);
  }
  return {};
}

Error RemoveZoneRecord(const std::string& records, const std::string& name, bool* removed) {
  const std::string path = records + "/" + name;
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, records, records, &err));
  if (fd.get() < 0 && errno == ELOOP) {
    // Records are never written through a link there: none of the store's stands behind it.
    log::Warnln(records, "is a link, not the zone records' folder: left as it is");
    return {};
  }
  if (fd.get() < 0) return errno == ENOENT ? Error() : err;
  struct stat st;
  if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : PathError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    log::Warnln(path, "is a folder, not a zone record: left as it is");
    return {};
  }
  if (::unlinkat(fd.get(), name.c_str(), 0) != 0) return errno == ENOENT ? Error() : PathError("remove", path, errno);
  *removed = true;
  if (::fsync(fd.get()) != 0) return PathError("sync", records, errno);
  return {};
}

}  // namespace tarn::mapstore::internal
