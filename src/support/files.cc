/*
 * Opens, reads, writes, hashes and sweeps files, largely through directory descriptors, so that
 * successive steps look a name up in the same folder. A save passes through CheckPathElement,
 * OpenMadeDirectory, OpenForWrite on a temporary name, WriteAll, fsync, rename and a directory
 * fsync; a start's sweep recognises what an interrupted save left through TempFileOf. Record reads
 * go from OpenFolderOf to OpenRegular and ReadOpen. The open helpers return a raw descriptor that
 * the caller must own, or -1 with a message; callers branch on errno straight afterwards, so
 * OpenDirectory and OpenForWrite set it again after their cleanup.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <google/protobuf/message_lite.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fd.h"
#include "support/format.h"
#include "support/log.h"
#include "support/uuid.h"

namespace tarn {
namespace {

// Gives ".zone1.tmp4711-0" for the name "zone1" in process 4711, then "-1", "-2" and so on. The
// atomic counter keeps threads of one process apart, the process id keeps running processes apart.
// TempFileOf parses this exact form, so the two must change together.
std::string TempNameFor(const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  return Sprintf(".%s.tmp%d-%d", name, static_cast<int64_t>(::getpid()), counter.fetch_add(1));
}

// Reads from the descriptor's current position until read returns 0, so it does not depend on a
// size that could change meanwhile. `path` serves the error text alone; `fd` stays open and
// remains the caller's.
Result<std::string> ReadOpen(const Fd& fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read: nothing is lost by asking again.
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// Copies the smaller of the room and the remainder, then drops it from the front of data_. With
// "abcde" and a buffer of 3 the calls give 3, 2, then 0, which marks the end.
Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> StreamReader::Read(std::span<char> buf) {
  // A short read has already set eof, and reading again would only set the fail state: later calls
  // answer 0 here instead.
  if (buf.empty() || in_.eof()) return size_t{0};
  in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // Reaching the end in mid-buffer sets the fail bit as well as eof, so only bad() is taken as an
  // error; gcount() then gives the short count.
  if (in_.bad()) return Error("read error");
  return static_cast<size_t>(in_.gcount());
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  // The description is null for a number the C library does not know, which then shows as "errno
  // 9999".
  std::string reason = desc ? desc : Sprintf("errno %d", errnum);
  // Reasons read in lower case inside a sentence, as "no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Errorf("%s %s: %s", op, path, reason);
}

Error CheckPathElement(std::string_view id) {
  // ".." is refused anywhere in the name, so "a..b" fails too, while a leading dot as in ".zone"
  // passes. A NUL must be refused because c_str() would end the name there, and the system would
  // open a shorter one than was checked.
  if (id.empty() || id == "." || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Errorf("invalid path element %q", id);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  return ReadOpen(fd, path);
}

int OpenRegular(int dir_fd, const std::string& name, const std::string& shown, Error* err) {
  // O_NONBLOCK lets the open of a fifo return without waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one. Both matter because the type of the file
  // is known only after the open.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno == ELOOP ? Errorf("%s is a link: not followed", shown) : PathError("open", shown, errno);
    return -1;
  }
  struct stat st;
  // The check is made on the open descriptor, not on the name, so the file cannot be swapped
  // between check and read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = Errorf("%s is not a regular file: not read", shown);
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  Error err;
  Fd fd(OpenRegular(AT_FDCWD, path, path, &err));
  if (fd.get() < 0) return err;
  return ReadOpen(fd, path);
}

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other causes, such as a parent that may not be searched (EACCES), leave the answer unknown and
  // are passed on as errors.
  if (errno == ENOENT) return false;
  return PathError("stat", path, errno);
}

namespace {

// The MD5 of `fd` from its start, read up to `limit` bytes; `*got` gets how many were read.
Result<std::string> DigestFrom(int fd, uint64_t limit, uint64_t* got) {
  if (fd < 0) return Error("invalid argument");
  // The position is shared with whoever used the descriptor before, so it is put back to the
  // start. A pipe cannot seek and fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return PathError("seek", Sprintf("fd %d", fd), errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return Error("md5: digest unavailable");
  char buf[64 * 1024];
  *got = 0;
  while (*got < limit) {
    // The last request shrinks to what the limit leaves: with a limit of 65537 the reads ask for
    // 65536 bytes and then 1.
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - *got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", Sprintf("fd %d", fd), errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    *got += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// UINT64_MAX serves as no limit: the loop ends at the end of the file.
Result<std::string> CalculateFileMD5(int fd) {
  uint64_t got = 0;
  return DigestFrom(fd, UINT64_MAX, &got);
}

Result<std::optional<std::string>> CalculateFileMD5(int fd, off_t size) {
  if (size < 0) return Error("invalid argument");
  uint64_t got = 0;
  // The extra byte tells a file of the right size from a longer one. For size 100 the limit is
  // 101: a file of 100 bytes gives got == 100 and its sum, one of 5000 stops at 101 and one of 60
  // at 60, both giving no sum.
  auto sum = DigestFrom(fd, static_cast<uint64_t>(size) + 1, &got);
  if (!sum.ok()) return sum.error();
  if (got != static_cast<uint64_t>(size)) return std::optional<std::string>();
  return std::optional<std::string>(*sum);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", shown, errno);
    }
    // A write may take fewer bytes than offered; the rest goes out in the next round. Empty input
    // makes no call and succeeds.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SetMode(int fd, mode_t mode, mode_t alike, const std::string& shown) {
  if (::fchmod(fd, mode) == 0) return {};
  // Kept because the fstat below may overwrite errno, while the error must name the cause of the
  // refused fchmod.
  const int e = errno;
  struct stat st;
  // A file system that keeps modes and refused one would leave the entry unreadable to others.
  if ((e != ENOSYS && e != ENOTSUP && e != EOPNOTSUPP && e != EPERM) || ::fstat(fd, &st) != 0 ||
      (st.st_mode & 07777) != (alike & 07777)) {
    return PathError("chmod", shown, e);
  }
  static std::atomic<bool> said{false};
  // exchange returns the earlier value, so among threads arriving together just one logs.
  if (!said.exchange(true)) {
    log::Warnln(PathError("chmod", shown, e).message() + ": the file system keeps no modes, going on without them");
  }
  return {};
}

// Refuses a name that is taken, through O_EXCL. The flush comes before the close, and the close is
// explicit because ~Fd would drop its result; Close also sets the descriptor to -1, so the
// destructor does not close it twice.
Error WriteNewFile(int dir_fd, const std::string& name, const std::string& shown, std::string_view bytes, mode_t mode) {
  Error err;
  Fd fd(OpenForWrite(dir_fd, name, shown, mode, Existing::kRefuse, &err));
  if (fd.get() < 0) return err;
  if (err = WriteAll(fd.get(), bytes, shown); !err.ok()) return err;
  if (::fsync(fd.get()) != 0) return PathError("sync", shown, errno);
  if (fd.Close() != 0) return PathError("close", shown, errno);
  return {};
}

int OpenDirectory(int dir_fd, const std::string& name, const std::string& shown, Error* err) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // fstatat below may change errno, so the cause of the failed open is held in `e` and put back
    // for callers such as OpenSweptFolder, which choose by it.
    int e = errno;
    struct stat st;
    // O_DIRECTORY answers a link with ENOTDIR.
    if (e == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      e = ELOOP;
    *err = e == ELOOP ? Errorf("%s is a link: not followed", shown) : PathError("open", shown, e);
    errno = e;
  }
  return fd;
}

int OpenForWrite(int dir_fd, const std::string& name, const std::string& shown, mode_t mode, Existing existing,
                 Error* err) {
  // O_TRUNC is left out on purpose of order: the file is emptied further down, once it is known to
  // be regular and to have a single link. With O_EXCL a link at the name answers EEXIST rather
  // than ELOOP.
  const int flags =
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (existing == Existing::kRefuse ? O_EXCL : 0);
  const int fd = ::openat(dir_fd, name.c_str(), flags, mode);
  if (fd < 0) {
    const int e = errno;
    *err = e == ELOOP    ? Errorf("%s is a link: not followed", shown)
           : e == EISDIR ? Errorf("%s is not a regular file: not written", shown)
                         : PathError("open", shown, e);
    errno = e;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = Errorf("%s is not a regular file: not written", shown);
    ::close(fd);
    // Set after close, which may change errno. The value must differ from EEXIST, which
    // WriteFileAtomic takes as a reason to try another name.
    errno = EINVAL;
    return -1;
  }
  // Another name of the file may lie anywhere on the file system: emptying it would empty that too.
  if (existing == Existing::kTruncate && st.st_nlink > 1) {
    *err = Errorf("%s has more than one link: not the store's, not written", shown);
    ::close(fd);
    errno = EMLINK;
    return -1;
  }
  // An empty or newly made file skips the truncation.
  if (existing == Existing::kTruncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    *err = PathError("truncate", shown, e);
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

namespace {

// Makes `path` and its missing parents as a path, links followed; an existing directory is fine.
Error MakePath(const std::string& path, mode_t mode) {
  // For "a/b/c" with only "a" present, the calls go down to "a", find it, then make "a/b" and
  // "a/b/c" on the way back. A parent that exists but is no directory stops the chain with
  // ENOTDIR.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", path, ENOTDIR);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakePath(path.substr(0, slash), mode); !err.ok()) return err;
  }
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

}  // namespace

int OpenMadeDirectory(const std::string& path, mode_t mode, Error* err) {
  // With a trailing slash the last name would come out empty, and the system would follow a link
  // there despite O_NOFOLLOW. "/opt/x//" becomes "/opt/x", split into "/opt" and "x"; a bare "x"
  // has the parent ".".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::string clean = path.substr(0, end);
  // The root has no last name to split off. An empty path counts as the root too, which agrees
  // with WriteFileAtomic's target of dir + "/" + name.
  if (clean == "/" || clean.empty()) return OpenDirectory(AT_FDCWD, "/", "/", err);
  const size_t slash = clean.rfind('/');
  // The parents as a path, links followed; the last name at the parent's descriptor.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (Error made = MakePath(parent, mode); !made.ok()) {
    *err = made;
    errno = ENOENT;
    return -1;
  }
  Fd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    const int e = errno;
    *err = PathError("open", parent, e);
    errno = e;
    return -1;
  }
  // EEXIST says only that something holds the name: the OpenDirectory that follows decides whether
  // it is a directory, a link or another file.
  if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    const int e = errno;
    *err = PathError("mkdir", clean, e);
    errno = e;
    return -1;
  }
  const int fd = OpenDirectory(at.get(), name, clean, err);
  if (fd < 0 && errno == ENOTDIR) *err = PathError("mkdir", clean, ENOTDIR);
  return fd;
}

Error SyncPath(const std::string& path) {
  // A descriptor open for reading is enough for fsync, and a directory cannot be opened for
  // writing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? Errorf("%s is a link: not followed", path) : PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  return {};
}

// Success means the new content and its name are both flushed. An error from the last directory
// sync is different from the earlier ones: the new content already stands at the name, but may not
// outlast a power cut.
Error WriteFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes, mode_t mode) {
  if (auto err = CheckPathElement(name); !err.ok()) return err;
  Error err;
  Fd at(OpenMadeDirectory(dir, 0755, &err));
  if (at.get() < 0) return err;
  const std::string target = dir + "/" + name;
  std::string temp;
  int raw = -1;
  // A leftover from an earlier process with the same id can hold the name, so EEXIST moves on to
  // the next counter value. Other failures would repeat and end the loop at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = TempNameFor(name);
    raw = OpenForWrite(at.get(), temp, target, mode, Existing::kRefuse, &err);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return err;
  Fd fd(raw);
  // The assignment also clears an EEXIST error left by an earlier attempt. From here each step
  // runs only if those before it succeeded, so that a partly written file is not renamed over the
  // old one; a failure falls through to the removal of the temporary.
  err = WriteAll(fd.get(), bytes, target);
  // The content must be on the disk before the rename; otherwise a power cut could leave the new
  // name with missing data.
  if (err.ok() && ::fsync(fd.get()) != 0) err = PathError("sync", target, errno);
  if (err.ok() && fd.Close() != 0) err = PathError("close", target, errno);
  if (err.ok() && ::renameat(at.get(), temp.c_str(), at.get(), name.c_str()) != 0) {
    err = PathError("rename " + dir + "/" + temp, target, errno);
  }
  if (!err.ok()) {
    ::unlinkat(at.get(), temp.c_str(), 0);
    return err;
  }
  // The rename itself reaches the disk only with the directory.
  if (::fsync(at.get()) != 0) return PathError("sync", dir, errno);
  return {};
}

// ".a.tmp12-3" gives "a": the marker is at 2, the name is the text between it and the leading dot,
// and "12-3" splits at the dash. The result is a view into `file` and lives no longer than it.
std::string_view TempFileOf(std::string_view file) {
  // A decimal number as Sprintf writes it: no sign, no leading zero.
  auto number = [](std::string_view digits) {
    return !digits.empty() && (digits == "0" || digits[0] != '0') &&
           digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The last marker counts, since a saved name may contain ".tmp" itself: ".x.tmp1-2.tmp9-0"
  // belongs to "x.tmp1-2". A marker before position 2 leaves no name.
  const size_t tmp = file.rfind(".tmp");
  if (!file.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return {};
  const std::string_view name = file.substr(1, tmp - 1), rest = file.substr(tmp + 4);
  const size_t dash = rest.find('-');
  // The counter may be 0 but a process id may not. rest[0] exists by then, because number() has
  // refused an empty first part.
  if (dash == std::string_view::npos || !number(rest.substr(0, dash)) || rest[0] == '0' ||
      !number(rest.substr(dash + 1)) || !CheckPathElement(name).ok()) {
    return {};
  }
  return name;
}

int OpenSweptFolder(const std::string& dir) {
  Error err;
  const int fd = OpenDirectory(AT_FDCWD, dir, dir, &err);
  // A missing folder, or another kind of file at its name, means nothing to sweep and passes
  // without a log line.
  if (fd < 0 && errno == ELOOP) {
    log::Warnln(dir, "is a link: not followed, left as it is");
  } else if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    log::Errorf("sweep: cannot read %s: %v", dir, err);
  }
  return fd;
}

void RemoveTemporaries(const std::string& dir, const std::function<bool(std::string_view file)>& temporary) {
  Fd at(OpenSweptFolder(dir));
  if (at.get() < 0) return;
  // A descriptor of its own: closedir closes it.
  const int own = ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    log::Errorf("sweep: cannot read %s: %v", dir, PathError("open", dir, errno));
    if (own >= 0) ::close(own);
    return;
  }
  // Names are gathered first and removed after the listing, because deleting entries during
  // readdir can affect what it returns.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, with errno as the difference. It is
  // cleared before each call since `temporary` or the vector may have changed it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (temporary(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(d);
  // A broken listing is logged, but the names gathered so far are still handled.
  if (read_error != 0) log::Errorf("sweep: cannot read %s: %v", dir, PathError("read", dir, read_error));
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // Checked without following links, so a link with a matching name is kept; a second link means
    // that the file is also in use under another name.
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      continue;
    }
    log::Infof("removing %s, left by a save that did not end", path);
    // ENOENT means the file is gone already, which is the wanted result.
    if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      log::Errorf("remove file err: %v", PathError("remove", path, errno));
    }
  }
}

void RemoveTempFiles(const std::string& dir, const std::function<bool(std::string_view name)>& saved) {
  // `saved` gets a view into the directory entry's name, valid just for that call.
  RemoveTemporaries(dir, [&](std::string_view file) {
    const std::string_view name = TempFileOf(file);
    return !name.empty() && saved(name);
  });
}

Error SaveAsPb(const std::string& dir, const std::string& name, const google::protobuf::MessageLite& record) {
  // A bad name is refused before the record is encoded; WriteFileAtomic checks again for its
  // direct callers.
  if (auto err = CheckPathElement(name); !err.ok()) return err;
  std::string bytes;
  if (!record.SerializeToString(&bytes)) return Errorf("proto: failed to marshal %s", record.GetTypeName());
  return WriteFileAtomic(dir, name, bytes, 0666);
}

namespace {

// Opens the record folder `dir`; -1 otherwise, with `err` naming it and errno the cause: ENOENT
// where nothing stands at its name, ELOOP at a link, ENOTDIR at anything else but a folder.
int OpenRecordFolder(const std::string& dir, Error* err) {
  const int fd = OpenDirectory(AT_FDCWD, dir, dir, err);
  if (fd >= 0) return fd;
  const int e = errno;
  if (e == ELOOP) {
    log::Warnln(dir, "is a link: not followed, no record is read through it");
  } else if (e == ENOTDIR) {
    *err = Errorf("%s is not a folder", dir);
    log::Warnln(dir, "is not a folder: no record is read in it");
  }
  // The log calls may change errno, and OpenFolderOf and StatRecord choose by it.
  errno = e;
  return -1;
}

// The record folder, or the error for the record `name` in it: a missing folder is a missing
// record.
int OpenFolderOf(const std::string& dir, const std::string& name, Error* err) {
  if (*err = CheckPathElement(name); !err->ok()) {
    // Any value but ENOENT: StatRecord would otherwise report an invalid name as a missing record.
    errno = EINVAL;
    return -1;
  }
  const int fd = OpenRecordFolder(dir, err);
  // The error names the record's path, so a missing folder reads the same as a missing file in it.
  if (fd < 0 && errno == ENOENT) *err = PathError("open", dir + "/" + name, ENOENT);
  return fd;
}

}  // namespace

Result<bool> StatRecord(const std::string& dir, const std::string& name, struct stat* st) {
  Error err;
  Fd at(OpenFolderOf(dir, name, &err));
  if (at.get() < 0) {
    if (errno == ENOENT) return false;
    return err;
  }
  struct stat own;
  // fstatat needs somewhere to write, so `own` stands in when the caller wants no status.
  if (::fstatat(at.get(), name.c_str(), st ? st : &own, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return PathError("stat", dir + "/" + name, errno);
}

Result<std::string> ReadRecordFile(const std::string& dir, const std::string& name) {
  Error err;
  Fd at(OpenFolderOf(dir, name, &err));
  if (at.get() < 0) return err;
  const std::string path = dir + "/" + name;
  Fd fd(OpenRegular(at.get(), name, path, &err));
  if (fd.get() < 0) return err;
  return ReadOpen(fd, path);
}

Error ReadRecord(const std::string& dir, const std::string& name, google::protobuf::MessageLite* record) {
  auto bytes = ReadRecordFile(dir, name);
  if (!bytes.ok()) return bytes.error();
  // Parsing clears the record first, so old fields do not mix with new ones; after a failure its
  // content must not be used.
  if (!record->ParseFromString(*bytes)) return Error("proto: cannot parse invalid wire-format data");
  return {};
}

// "/opt/bin/__debug_bin7/" gives "debug_bin7". The size test in the loop keeps one slash, so "/"
// and "///" both give "/".
std::string BinNameFromPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string base;
  if (path.empty()) {
    base = ".";
  } else if (path == "/") {
    base = "/";
  } else {
    size_t slash = path.rfind('/');
    base = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  constexpr std::string_view kDebug = "__debug";
  if (base.starts_with(kDebug)) base = "debug" + base.substr(kDebug.size());
  return base;
}

std::string GetBinName() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating NUL, so the length comes from `n`. A failure leaves the path
  // empty, which BinNameFromPath turns into ".".
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // Linux appends this to the link's text once the running executable has been unlinked, as when
  // an update replaces it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return BinNameFromPath(path);
}

// Keeps a stack of elements, where ".." takes the last one off: "a/b/../c//" gives "a/c". The file
// system is not asked, so where an element is a link the result can name another place than the
// original path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // An earlier ".." cannot be cancelled, so "a/../../b" gives "../b". At the root there is
      // nothing above, and "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached for a relative path that cancels out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

}  // namespace tarn
