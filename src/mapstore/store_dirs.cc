/*
 * Supplies the path, copy, compare and rename primitives under the store's install and put-back
 * code. Most calls take plain paths, keep no state between them, and report failure as an Error,
 * an errno value, or plain false. Checks on what stands at a name mostly use lstat or its
 * no-follow form, so a link is seen as a link and not as its target. Content checks read through a
 * descriptor opened once, so the size, times and bytes they compare belong to one file even if the
 * name is replaced meanwhile.
 */
#include "mapstore/internal/store_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "mapstore/internal/tree_walk.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/format.h"
#include "support/log.h"

namespace tarn::mapstore::internal {

namespace fs = std::filesystem;

// Resolves links in the longest leading part of the path that exists and keeps the rest as text,
// so a path not yet created still gets a stable form. With /a/link pointing to /b and nothing at
// new, /a/link/new/x fails twice, moving /x and then /new into the tail, until /a/link resolves
// and the result is /b/new/x.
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

bool IsRecordDir(std::string_view name) {
  return std::find(std::begin(kRecordDirs), std::end(kRecordDirs), name) != std::end(kRecordDirs);
}

// Follows links, unlike the lstat checks below: two spellings that reach one folder through links
// compare equal. If either path cannot be read the answer is false.
bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error CopyFile(const std::string& from, const std::string& to, const CopyTo& how) {
  Error err;
  Fd in(OpenRegular(AT_FDCWD, from, from, &err));
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return in.get() < 0 ? err : PathError("stat", from, errno);
  // Without keep_mode the umask trims 0666 in the create; with it, the source's bits, set-id and
  // sticky ones included, are set again after the data is written.
  const mode_t mode = how.keep_mode ? st.st_mode & 07777 : 0666;
  Fd out(OpenForWrite(AT_FDCWD, to, to, mode, how.existing, &err));
  if (out.get() < 0) return err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError("read", from, errno);
    if (n > 0) err = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), to);
    if (n <= 0 || !err.ok()) break;
  }
  // The umask left out of the create.
  if (err.ok() && how.keep_mode) err = SetMode(out.get(), mode, mode, to);
  // The sync comes before the close, and a failure of either fails the copy, since a write error
  // may only surface there.
  if (err.ok() && (::fsync(out.get()) != 0 || out.Close() != 0)) err = PathError("write", to, errno);
  if (!err.ok() && how.existing == Existing::kRefuse) ::unlink(to.c_str());  // made above: the store's
  return err;
}

namespace {

// Compares a file's MD5 with a known sum; an unreadable file counts as different, and so does a
// link or anything else that is not a regular file. `*read` gets the file that matched.
bool SumMatches(const std::string& path, const char* name, const std::string& want, std::optional<struct stat>* read) {
  Error err;
  Fd fd(OpenRegular(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) {
    log::Errorf("open %s err: %v", name, err);
    return false;
  }
  // Before the read: a write during it shows in the times.
  struct stat st;
  const bool stated = ::fstat(fd.get(), &st) == 0;
  auto sum = CalculateFileMD5(fd.get());
  if (!sum.ok()) {
    log::Errorf("caculate md5sum err: %v", sum.error());
    return false;
  }
  // The sum is the lower-case hexadecimal text; any other spelling does not verify.
  if (*sum != want) return false;
  // The match stands even where fstat failed; the caller then gets no file details, and VerifySums
  // records no entry for it.
  if (stated) *read = st;
  return true;
}

}  // namespace

// Compares from each descriptor's current offset and moves both. A negative limit reads to the
// end, where a different length counts as different; otherwise only the first limit bytes matter.
// A limit of 100000 compares 65536 bytes, then 34464, then stops at zero with true.
bool SameBytes(int a, int b, off_t limit) {
  // A read may return less than asked before the end of the file, so each buffer is filled first;
  // otherwise unequal short reads would look like unequal files.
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
    const size_t want = limit < 0 ? x.size() : std::min(x.size(), static_cast<size_t>(limit));
    if (want == 0) return true;
    const ssize_t n = fill(a, x.data(), want), m = fill(b, y.data(), want);
    if (n < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    if (limit >= 0) limit -= n;
  }
}

// An empty sum means that file is not checked. The first mismatch ends the check, so on failure
// the checked list may already hold an entry for the earlier file.
Error VerifySums(const std::string& dir, const MapSums& sums, const std::string& prefix,
                 std::vector<CheckedSum>* checked) {
  const struct {
    const char* name;
    const std::string& sum;
  } files[] = {{"usemap.pgm", sums.usemap_pgm}, {"map.pbstream", sums.map_pbstream}};
  if (checked) checked->clear();
  for (const auto& f : files) {
    if (f.sum.empty()) continue;
    std::optional<struct stat> st;
    if (!SumMatches(dir + "/" + prefix + f.name, f.name, f.sum, &st)) return Error(f.name + std::string(kMismatch));
    if (checked && st) {
      checked->push_back({prefix + f.name, st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim, f.sum});
    }
  }
  return {};
}

// Recognises VerifySums' failure by the end of its message, so that text must stay last and any
// wrapping must not add words after it.
bool IsMismatch(const Error& err) { return err.message().ends_with(kMismatch); }

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename " + from, to, errno);
  return {};
}

// The errors that mean a second link cannot be had here, so callers fall back to a plain rename.
// Others, such as EEXIST or ENOSPC, are passed on as they are.
bool LinksRefused(int e) {
  return e == EPERM || e == EMLINK || e == EXDEV || e == ENOTSUP || e == EOPNOTSUPP || e == EROFS || e == ENOSYS;
}

// Returns 0 or an errno value; EEXIST tells the caller the name was taken, which PutBack reports
// differently from other failures.
int RenameNoReplace(int dir_fd, const std::string& from, const std::string& to, bool users_name) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that say the flag is unsupported reach the fallbacks below.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (!users_name) {
    // A link fails on an existing name, so nothing is replaced. If the unlink then fails, the file
    // stands at both names and the error is returned.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0)
      return ::unlinkat(dir_fd, from.c_str(), 0) == 0 ? 0 : errno;
    if (!LinksRefused(errno)) return errno;
  }
  // One rename, the name taken looked at first, at the folder's descriptor: a user's entry moves
  // so (an edit saved at it between a link and an unlink would go), and so does any entry where
  // the file system has no second links. What takes `to` between the look and the rename is
  // replaced: the one race left.
  const fs::path to_path(to), from_path(from);
  // Holding both parent folders open makes the look and the rename act on the same folder, even if
  // its path changes between them. Names without a parent are already relative to dir_fd and are
  // used as they stand.
  const bool split = to_path.has_parent_path() && from_path.has_parent_path();
  Error err;
  Fd to_dir(split ? OpenDirectory(dir_fd, to_path.parent_path().string(), to_path.parent_path().string(), &err) : -1);
  if (split && to_dir.get() < 0) return errno;
  Fd from_dir(split ? OpenDirectory(dir_fd, from_path.parent_path().string(), from_path.parent_path().string(), &err)
                    : -1);
  if (split && from_dir.get() < 0) return errno;
  const int at_to = split ? to_dir.get() : dir_fd, at_from = split ? from_dir.get() : dir_fd;
  const std::string to_name = split ? to_path.filename().string() : to;
  const std::string from_name = split ? from_path.filename().string() : from;
  struct stat st;
  if (::fstatat(at_to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(at_from, from_name.c_str(), at_to, to_name.c_str()) == 0 ? 0 : errno;
}

// A link whose target is missing still counts as present.
bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Works on the text alone: /maps/z1 gives /maps, but /maps/z1/ gives /maps/z1, so callers pass no
// trailing slash.
std::string ParentOf(const std::string& dir) { return fs::path(dir).parent_path().string(); }

// A link or an empty file at one of the names counts as missing; map.pgm is required only with
// with_image.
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

// Any component starting with a dot counts except . and .. themselves: a/.b/c and a/..b are
// hidden, ../a is not.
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

// Gives each entry's own mode, links not followed. An entry gone before its stat is skipped, and a
// folder that cannot be opened or read gives an empty list, the same as an empty folder.
std::vector<std::pair<std::string, mode_t>> ListDir(const std::string& dir) {
  std::vector<std::pair<std::string, mode_t>> entries;
  Fd fd(OpenSweptFolder(dir));
  if (fd.get() < 0) return entries;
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

Error Busy(const std::string& zone_id) {
  log::Infof("downloading files, zone id is %s", zone_id);
  return Error("downloading map files, please wait seconds");
}

}  // namespace tarn::mapstore::internal
