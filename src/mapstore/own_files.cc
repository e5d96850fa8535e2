#include "mapstore/internal/own_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

#include "mapstore/internal/install_intent.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

std::string At(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

template <size_t N>
bool In(const char* const (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Written first into each directory the store makes beside a zone's files, naming the zone and
// the install's token, which its intent records: what tells the directory is the store's.
constexpr char kSignName[] = ".tarnwick-install.sign";
// The mode such a directory is made with, which alone tells it until its sign is whole.
constexpr mode_t kOwnDirMode = 01700;
constexpr char kHex[] = "0123456789abcdef";

// Names the store writes into its own directories: the map's, the downloads' temporaries, the
// "map.yaml" patch's, its sign and the intent before it is renamed into place.
bool IsStagingName(std::string_view name) {
  return In(kMapFileNames, name) || In(kTemporaryNames, name) || name == "map.yaml.tmp" || name == kSignName ||
         name == kIntentName;
}

// What every sign of a directory beside the files of `dir` begins with; the install's token and a
// line end follow.
std::string SignHead(const std::string& dir) {
  return "tarnwick install of " + std::filesystem::path(dir).filename().string() + " ";
}

std::string SignText(const std::string& dir, const std::string& token) { return SignHead(dir) + token + "\n"; }

// The token of `text` where it is a whole sign of `dir`, else "".
std::string SignToken(std::string_view text, const std::string& dir) {
  const std::string head = SignHead(dir);
  if (text.size() < head.size() + 2 || !text.starts_with(head) || !text.ends_with('\n')) return "";
  const std::string_view token = text.substr(head.size(), text.size() - head.size() - 1);
  return AllOf(token, kHex) ? std::string(token) : "";
}

// Whether `text` is the start of a sign of `dir` (of `token`, when given), empty included: what a
// kill or a power cut between the sign's create and its flush leaves.
bool SignCutShort(std::string_view text, const std::string& dir, const std::string& token) {
  if (text.find('\n') != std::string_view::npos) return false;
  if (!token.empty()) return SignText(dir, token).starts_with(text);
  const std::string head = SignHead(dir);
  return head.starts_with(text) || (text.starts_with(head) && AllOf(text.substr(head.size()), kHex));
}

// Whose the directory at `path`, in the map directory `dir`, is: the store's where it bears the
// sign of `dir` (with `token`, when given), or has the mode it is made with and holds nothing but
// its sign cut short (or nothing at all); or where `vouched` (an intent of a format before signs
// names it). A link, a mount or anything else is not.
Own JudgeDir(const std::string& path, const std::string& dir, const std::string& token, bool vouched) {
  struct stat st, parent;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Own::kAbsent : Own::kForeign;
  if (!S_ISDIR(st.st_mode)) return Own::kForeign;
  // Where mounts cannot be told apart, the device tells those of another file system at least.
  const bool mounted =
      CanTellMounts(path).ok() ? IsMountPoint(path) : ::stat(dir.c_str(), &parent) != 0 || st.st_dev != parent.st_dev;
  if (mounted) return Own::kForeign;
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) return Own::kForeign;
  std::string text;
  auto sign = ReadRegular(fd.get(), kSignName, path, 512, &text);
  const bool has_sign = sign.ok() && *sign == Own::kWhole;
  if (has_sign && (token.empty() ? !SignToken(text, dir).empty() : text == SignText(dir, token))) return Own::kWhole;
  const bool cut_short = has_sign && SignCutShort(text, dir, token);
  if (has_sign && !cut_short) return Own::kForeign;  // another's, or another install's
  if (vouched) return Own::kWhole;
  auto names = ReadNames(fd.get(), path);
  const bool alone = names.ok() && names->size() == (cut_short ? 1 : 0);
  return (st.st_mode & 07777) == kOwnDirMode && alone ? Own::kWhole : Own::kForeign;
}

// Whether the folder at `path` holds only what an install of the first format, which signed
// nothing, staged there: regular files at the names it staged, and no sign.
bool FirstFormatStaging(const std::string& path) {
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) return false;
  auto names = ReadNames(fd.get(), path);
  return names.ok() && std::all_of(names->begin(), names->end(), [&](const std::string& name) {
           struct stat st;
           return (In(kMapFileNames, name) || In(kTemporaryNames, name) || name == "map.yaml.tmp") &&
                  ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
         });
}

// What an install that did not end left at the hidden names of `dir`.
struct Found {
  Own intent = Own::kAbsent, done = Own::kAbsent, staging = Own::kAbsent, previous = Own::kAbsent;
  Intent in;  // the intent's, else the mark's
  Error err;  // one of them could not be read

  bool Unfinished() const {
    return intent == Own::kWhole || intent == Own::kCutShort || done == Own::kWhole || staging == Own::kWhole ||
           previous == Own::kWhole;
  }
  std::vector<std::string> Foreign(const std::string& dir) const {
    std::vector<std::string> paths;
    const std::pair<Own, const char*> all[] = {
        {intent, kIntentName}, {done, kDoneName}, {staging, kStagingName}, {previous, kPreviousName}};
    for (const auto& [own, name] : all) {
      if (own == Own::kForeign) paths.push_back(At(dir, name));
    }
    return paths;
  }
};

// The store never leaves a mark cut short: in every format it is an intent, whole and flushed,
// renamed or linked to the mark's name. Beside a whole intent, `done` is kWhole only for a copy of
// it (a kill between the link and the unlink that stand for that rename where a file system cannot
// refuse to replace), which a start removes before it undoes the install.
Found Look(const std::string& dir) {
  Found f;
  Intent mark;
  std::string intent_text, done_text;
  auto intent = ReadIntent(At(dir, kIntentName), &f.in, &intent_text);
  auto done = ReadIntent(At(dir, kDoneName), &mark, &done_text);
  if (!intent.ok()) f.err = intent.error();
  if (!done.ok()) f.err = done.error();
  f.intent = intent.ok() ? *intent : Own::kForeign;
  f.done = done.ok() ? *done : Own::kForeign;
  if (f.done == Own::kWhole && f.intent == Own::kWhole && done_text != intent_text) f.done = Own::kForeign;
  if (f.done == Own::kCutShort) f.done = Own::kForeign;
  if (f.intent != Own::kWhole && f.done == Own::kWhole) f.in = mark;
  const bool known = f.intent == Own::kWhole || f.done == Own::kWhole;
  const std::string token = known ? f.in.token : "";
  const bool vouched = known && f.in.format < 2;
  f.previous = JudgeDir(At(dir, kPreviousName), dir, token, vouched);
  // An intent is cut short only where the first format, which wrote it in place, left it: that
  // install had made its staging directory, unsigned, and nothing else yet.
  const bool first_format =
      f.intent == Own::kCutShort && !known && f.previous == Own::kAbsent && FirstFormatStaging(StagingOf(dir));
  f.staging = JudgeDir(StagingOf(dir), dir, token, vouched || first_format);
  if (f.intent == Own::kCutShort && (!first_format || f.staging != Own::kWhole)) f.intent = Own::kForeign;
  return f;
}

Error InTheWay(const std::string& path) {
  return Errorf("%s is in the way of the install: move it out to install the zone", path);
}

// Makes a directory of the store's beside the zone's files: its mode, then its sign.
Error MakeOwnDir(const std::string& path, const std::string& dir, const std::string& token) {
  if (::mkdir(path.c_str(), kOwnDirMode) != 0) {
    return errno == EEXIST ? InTheWay(path) : PathError("mkdir", path, errno);
  }
  Error err = WriteNewFile(AT_FDCWD, At(path, kSignName), At(path, kSignName), SignText(dir, token), 0644);
  if (!err.ok()) {
    // Just made, and nothing else in it yet.
    ::unlink(At(path, kSignName).c_str());
    ::rmdir(path.c_str());
  }
  return err;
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

// Copies the regular file `from` to `to`, with its mode, flushed, where nothing stands at `to`:
// what does is not the store's, and stays as it is (EEXIST in `*e`). A copy cut short goes.
Error CopyToNew(const std::string& from, const std::string& to, int* e) {
  *e = 0;
  Error err;
  Fd in(OpenRegular(AT_FDCWD, from, from, &err));
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return in.get() < 0 ? err : PathError("stat", from, errno);
  Fd out(OpenForWrite(AT_FDCWD, to, to, st.st_mode & 07777, Existing::kRefuse, &err));
  if (out.get() < 0) {
    *e = errno;
    return err;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError("read", from, errno);
    if (n > 0) err = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), to);
    if (n <= 0 || !err.ok()) break;
  }
  if (err.ok() && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = PathError("chmod", to, errno);
  if (err.ok() && (::fsync(out.get()) != 0 || out.Close() != 0)) err = PathError("write", to, errno);
  if (!err.ok()) ::unlink(to.c_str());  // made above: the store's
  return err;
}

// Keeps the file at `name` aside in `previous`: a second link where the file system has them,
// else a flushed copy. `*taken`: another program wrote at the kept name first.
Error KeepPrevious(const std::string& dir, const std::string& previous, const std::string& name, bool* taken) {
  const std::string at = At(dir, name), kept = At(previous, name);
  int e = ::link(at.c_str(), kept.c_str()) == 0 ? 0 : errno;
  Error err = e == 0 ? Error() : PathError("link " + at, kept, e);
  if (LinksRefused(e)) err = CopyToNew(at, kept, &e);
  *taken = e == EEXIST;
  return err;
}

// Removes the store's own files of a directory of its own, then the directory. Anything else in it
// stays, and so does the directory, without its sign, with a warning.
Error RemoveOwnDir(const std::string& path) {
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) return errno == ENOENT ? Error() : err;
  auto names = ReadNames(fd.get(), path);
  if (!names.ok()) return names.error();
  std::vector<std::string> kept;
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    return (a == kSignName) < (b == kSignName);  // the sign last
  });
  for (const std::string& name : *names) {
    struct stat st;
    const bool own =
        IsStagingName(name) && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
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

// Removes what an install keeps while it runs, of what `f` found the store's: the previous files,
// the staging directory, and last the intent record, marked done or not. A directory holding
// something else stays, and the rest goes all the same.
Error Clear(const std::string& dir, const Found& f) {
  Error first;
  if (f.previous == Own::kWhole) first = RemoveOwnDir(At(dir, kPreviousName));
  if (f.staging == Own::kWhole) {
    if (Error err = RemoveOwnDir(StagingOf(dir)); first.ok()) first = err;
  }
  for (auto [own, name] : {std::pair{f.intent, kIntentName}, std::pair{f.done, kDoneName}}) {
    if (own != Own::kWhole && own != Own::kCutShort) continue;
    if (::unlink(At(dir, name).c_str()) != 0 && errno != ENOENT && first.ok())
      first = PathError("remove", At(dir, name), errno);
  }
  if (Error err = SyncPath(dir); first.ok()) first = err;
  return first;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "nothing" : out;
}

bool IsMountAt(const std::string& dir, const std::string& name) {
  auto entries = StatEntries(dir, {name});
  return entries.ok() && !entries->empty() && entries->front().mount;
}

// Whether the file at `path` holds what the regular file `kept` holds, byte for byte: a previous
// file kept as a copy, where the file system has no second links, or a zone copied to another
// file system, which changes every inode.
bool SameContent(const std::string& path, const std::string& kept) {
  Error err;
  Fd a(OpenRegular(AT_FDCWD, path, path, &err)), b(OpenRegular(AT_FDCWD, kept, kept, &err));
  struct stat sa, sb;
  return a.get() >= 0 && b.get() >= 0 && ::fstat(a.get(), &sa) == 0 && ::fstat(b.get(), &sb) == 0 &&
         sa.st_size == sb.st_size && SameBytes(a.get(), b.get());
}

bool SameInode(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// From format 3 on by its inode, size and MD5 together: a file given the inode number once the new
// one's was freed does not share them. Format 2 recorded the number alone, which decides but for a
// file born after the intent (`intent_born`), never the new one. Before inodes, by its staged name
// missing, or linked to it. `*why` says why it cannot be told.
Identity Judge(const std::string& at, const struct stat& now, const std::string& staged, const Intent& in, size_t i,
               const std::optional<statx_timestamp>& intent_born, Error* why) {
  if (in.format < 2) return !Present(staged) || SameInode(now, staged) ? Identity::kNew : Identity::kOther;
  if (now.st_ino != in.inodes[i] || !S_ISREG(now.st_mode)) return Identity::kOther;
  if (in.format < 3) {
    const auto born = BirthOf(at);
    return born && intent_born && Later(*born, *intent_born) ? Identity::kOther : Identity::kNew;
  }
  if (now.st_size != in.sizes[i]) return Identity::kOther;
  Fd fd(OpenRegular(AT_FDCWD, at, at, why));
  struct stat st;
  if (fd.get() < 0) return Identity::kUnknown;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != now.st_dev || st.st_ino != now.st_ino) {
    *why = Errorf("%s changed while it was read", at);
    return Identity::kUnknown;
  }
  auto sum = CalculateFileMD5(fd.get());
  if (!sum.ok()) *why = sum.error();
  return !sum.ok() ? Identity::kUnknown : *sum == in.sums[i] ? Identity::kNew : Identity::kOther;
}

// What a put-back did: the previous files it put back, the new files it took out of names that
// held none before, and those it left, with why.
struct PutBackOutcome {
  std::vector<std::string> back, out, left, notes;
};

// Puts every previous file of `in` back, acting only on what it can tell, name by name in the
// intent's order; done again after a kill, it finds each name where the last run left it. At a
// name holding the new file (see Judge), the kept file is renamed over it, or, with none kept, the
// new file goes back to staging. A missing name gets its kept file. A name holding the kept file's
// inode, or where it is a copy its bytes, has its previous file in place: what was kept goes. With
// nothing kept, there is nothing more to do. Anything else, or a file that cannot be told, leaves
// both, with a note that says what to do. At a name in `taken`, another program wrote the kept
// name before the install could keep the previous file there, which is still in place: both stay.
PutBackOutcome PutBack(const std::string& dir, const Intent& in, const std::vector<std::string>& taken) {
  const std::string previous = At(dir, kPreviousName), staging = StagingOf(dir);
  PutBackOutcome o;
  auto note = [&](const std::string& name, const Error& err) {
    o.left.push_back(name);
    o.notes.push_back(err.message());
  };
  auto neither = [&](const std::string& at, const std::string& kept) {
    return Errorf(
        "%s is neither the file the install put there nor the previous one kept as %s: both are left as "
        "they are; move the one to keep to %s, or remove %s",
        at, kept, at, kept);
  };
  const auto intent_born = BirthOf(At(dir, kIntentName));
  for (size_t i = 0; i < in.renamed.size() + in.drop.size(); ++i) {
    const bool renamed = i < in.renamed.size();
    const std::string& n = renamed ? in.renamed[i] : in.drop[i - in.renamed.size()];
    const std::string at = At(dir, n), kept = At(previous, n), staged = At(staging, n);
    if (std::find(taken.begin(), taken.end(), n) != taken.end()) {
      note(n, Errorf("%s was written by another program before the install could keep %s there: both are left as "
                     "they are; move %s out",
                     kept, at, kept));
      continue;
    }
    struct stat now, was;
    const bool has_kept = ::lstat(kept.c_str(), &was) == 0;
    if (::lstat(at.c_str(), &now) != 0) {
      if (errno != ENOENT) {
        note(n, PathError("stat", at, errno));
      } else if (has_kept) {
        // Never over what took the name meanwhile.
        const int e = RenameNoReplace(AT_FDCWD, kept, at);
        if (e == 0) o.back.push_back(n);
        if (e != 0) note(n, e == EEXIST ? neither(at, kept) : PathError("rename " + kept, at, e));
      }
      continue;
    }
    if (IsMountAt(dir, n)) {
      // What stands there is another file system's, not the previous file: the kept one stays.
      if (has_kept) note(n, Errorf("%s is a mount point: unmount it to put the previous file back", at));
      continue;
    }
    Error why;
    const Identity is = renamed ? Judge(at, now, staged, in, i, intent_born, &why) : Identity::kOther;
    if (is == Identity::kUnknown) {
      note(n, Errorf("cannot tell whether %s is the file the install put there (%v): it is left as it is%s", at, why,
                     has_kept ? ", and so is the previous one kept as " + kept : ""));
    } else if (is == Identity::kNew && has_kept) {
      if (Error err = PutOver(at, kept, staged, in); !err.ok()) {
        note(n, err);
      } else {
        o.back.push_back(n);
      }
    } else if (is == Identity::kNew) {
      // The name had no file before: the new one leaves it, unless staging holds it already.
      const int e =
          SameInode(now, staged) ? (::unlink(at.c_str()) == 0 ? 0 : errno) : RenameNoReplace(AT_FDCWD, at, staged);
      if (e != 0) note(n, PathError("rename " + at, staged, e));
      if (e == 0) o.out.push_back(n);
    } else if (!has_kept) {
      // Put back already, or the name had no file before and holds another's now: nothing to do.
    } else if ((now.st_dev == was.st_dev && now.st_ino == was.st_ino) || SameContent(at, kept)) {
      // The previous file is in place: the new one never took the name.
      if (::unlink(kept.c_str()) != 0 && errno != ENOENT) note(n, PathError("remove", kept, errno));
    } else {
      note(n, neither(at, kept));
    }
  }
  if (Error err = SyncPath(dir); !err.ok()) o.notes.push_back(err.message());
  return o;
}

// Rolls an install back from its intent: in a zone's own directory (`zone`), the zone record goes
// first, flushed, whatever the install saved; then every previous file it can tell (see PutBack
// for `taken`), then a copy of the intent at the mark's name, then the intent and what it kept. On
// success `said` says what the disk holds; an error says that and what to do.
Error RollBack(const std::string& dir, const Intent& in, bool zone, std::string* said,
               const std::vector<std::string>& taken = {}) {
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

std::string NewToken() {
  std::random_device random;
  return Sprintf("%08x%08x", random(), random());
}

// The token the sign of the staging directory of `dir` holds.
std::string StagingToken(const std::string& dir) {
  if (JudgeDir(StagingOf(dir), dir, "", false) != Own::kWhole) return "";
  std::string text;
  auto own = ReadRegular(AT_FDCWD, At(StagingOf(dir), kSignName).c_str(), "", 512, &text);
  return own.ok() && *own == Own::kWhole ? SignToken(text, dir) : "";
}

}  // namespace

bool IsMapFileName(std::string_view name) { return In(kMapFileNames, name); }

bool IsTemporaryName(std::string_view name) { return In(kTemporaryNames, name); }

std::string StagingOf(const std::string& dir) { return At(dir, kStagingName); }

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

Error MakeStaging(const std::string& dir) { return MakeOwnDir(StagingOf(dir), dir, NewToken()); }

void RemoveStaging(const std::string& dir) {
  if (JudgeDir(StagingOf(dir), dir, "", false) != Own::kWhole) return;
  if (Error err = RemoveOwnDir(StagingOf(dir)); !err.ok()) log::Errorf("remove dir %s fail, err: %v", dir, err);
}

bool Unfinished(const std::string& dir) { return Look(dir).Unfinished(); }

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
    // Read once more for its sum, which tells it at a put-back; the fetch or copy just read it.
    Fd fd(OpenRegular(AT_FDCWD, At(staging, name), At(staging, name), &err));
    if (fd.get() < 0) break;
    auto sum = CalculateFileMD5(fd.get());
    if (!sum.ok()) err = sum.error();
    if (err.ok() && ::fstat(fd.get(), &st) != 0) err = PathError("stat", At(staging, name), errno);
    if (!err.ok()) break;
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
