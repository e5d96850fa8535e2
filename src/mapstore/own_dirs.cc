#include "mapstore/internal/own_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "mapstore/internal/evidence_rollback.h"
#include "mapstore/internal/install_intent.h"
#include "mapstore/internal/store_dirs.h"
#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {
namespace {

// Written first into each directory the store makes beside a zone's files, naming the zone and
// the install's token, which its intent records: what tells the directory is the store's.
constexpr char kSignName[] = ".tarnwick-install.sign";
// The mode such a directory is made with: only the proxy's user enters it. What tells it is its
// sign: vfat and exFAT give every folder the mount's mode.
constexpr mode_t kOwnDirMode = 01700;
constexpr char kHex[] = "0123456789abcdef";

// Names the store writes into its own directories: the map's, the downloads' temporaries, the
// "map.yaml" patch's, its sign, the intent before it is renamed into place, a kept copy before it
// is, the names another program took in the previous folder, and those a put-back filled (the
// list, and the next one before it is renamed over it).
bool IsStagingName(std::string_view name) {
  return In(kMapFileNames, name) || In(kTemporaryNames, name) || name == "map.yaml.tmp" || name == kSignName ||
         name == kIntentName || name == kKeptCopyName || name == kTakenName || name == kBackName ||
         name == kBackNextName;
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

}  // namespace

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
  // Nothing else in it: what a kill or a power cut between its mkdir and its sign's flush leaves.
  auto names = ReadNames(fd.get(), path);
  const bool alone = names.ok() && names->size() == (cut_short ? 1 : 0);
  return alone ? Own::kWhole : Own::kForeign;
}

bool Signed(const std::string& path, const std::string& dir, const std::string& token) {
  if (token.empty()) return false;
  Error err;
  Fd fd(OpenDirectory(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) return false;
  std::string text;
  auto sign = ReadRegular(fd.get(), kSignName, path, 512, &text);
  return sign.ok() && *sign == Own::kWhole && text == SignText(dir, token);
}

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
  // Beside a previous folder of the store's, its kept files may be the only previous ones: what
  // the intent said is for the disk to tell.
  struct stat st;
  if (f.intent == Own::kForeign && intent.ok() && f.previous == Own::kWhole &&
      ::lstat(At(dir, kIntentName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    f.unread = KnownHead(intent_text) ? Unread::kDamaged : Unread::kUnknownHead;
  }
  return f;
}

Error InTheWay(const std::string& path) {
  return Errorf("%s is in the way of the install: move it out to install the zone", path);
}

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

Error Clear(const std::string& dir, const Found& f) {
  Error first;
  if (f.previous == Own::kWhole) first = RemoveOwnDir(At(dir, kPreviousName));
  // Kept files left behind stay named by what named them, beside the staging folder of their
  // install: the next start finishes the clean-up.
  if (!first.ok() && !KeptNames(At(dir, kPreviousName)).empty()) return first;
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

std::string StagingToken(const std::string& dir) {
  if (JudgeDir(StagingOf(dir), dir, "", false) != Own::kWhole) return "";
  std::string text;
  auto own = ReadRegular(AT_FDCWD, At(StagingOf(dir), kSignName).c_str(), "", 512, &text);
  return own.ok() && *own == Own::kWhole ? SignToken(text, dir) : "";
}

Error WriteTaken(const std::string& previous, const std::vector<std::string>& taken) {
  std::string text;
  for (const auto& name : taken) text += name + "\n";
  const std::string path = At(previous, kTakenName);
  if (Error err = WriteNewFile(AT_FDCWD, path, path, text, 0644); !err.ok()) return err;
  return SyncPath(previous);
}

std::vector<std::string> ReadTaken(const std::string& previous) { return ReadNameList(previous, kTakenName); }

Error WriteBack(const std::string& previous, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + "\n";
  // Written aside and renamed over the list, so that a kill leaves the names it held, or all.
  const std::string next = At(previous, kBackNextName);
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return PathError("remove", next, errno);
  if (Error err = WriteNewFile(AT_FDCWD, next, next, text, 0644); !err.ok()) return err;
  if (Error err = Rename(next, At(previous, kBackName)); !err.ok()) return err;
  return SyncPath(previous);
}

std::vector<std::string> ReadBack(const std::string& previous) { return ReadNameList(previous, kBackName); }

std::vector<std::string> ReadNameList(const std::string& previous, const char* file) {
  const std::string path = At(previous, file);
  std::string text;
  auto own = ReadRegular(AT_FDCWD, path.c_str(), path, 512, &text);
  std::vector<std::string> names;
  if (!own.ok() || *own != Own::kWhole) return names;
  // A line cut short by a kill names nothing.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (In(kMapFileNames, line)) names.emplace_back(line);
  }
  return names;
}

}  // namespace tarn::mapstore::internal
