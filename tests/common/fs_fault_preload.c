/*
 * Preloaded into the proxy's binary by tests (LD_PRELOAD): sees the calls that change or flush
 * files (open for writing, write, fsync, fdatasync, rename, exchange, link, symlink, mkdir,
 * unlink, rmdir, remove).
 *
 * TARNWICK_FS_TRACE names a file that gets one line per such call but write, in call order:
 * "<op> <path>[ <second path>]", paths as the process names them (a descriptor's from
 * /proc/self/fd, a path relative to a directory descriptor joined to that directory's).
 *
 * TARNWICK_FAULT_OP (an op name as in the trace, or "write") with TARNWICK_FAULT_PATH (an
 * fnmatch pattern that either path matches) picks calls; the TARNWICK_FAULT_AT-th of them (1 if
 * unset; "N+": the Nth and every later one) fails as TARNWICK_FAULT says: "exit" ends the process
 * with status 86 before the call is made (a kill at that step), "EIO", "ENOSPC", "EACCES",
 * "EPERM" (a link on a file system without second links) or "EROFS" (the same on some writable
 * FUSE file systems) fails it with that error. Either is
 * reported on standard error as "fault at <op> <path>". A second and a third fault, each counted
 * on its own over the calls no fault before it failed, take the same variables named
 * TARNWICK_FAULT2* and TARNWICK_FAULT3*. Five kinds change the tree under the
 * process instead, as another process could at any moment, and then make the call: "bind"
 * bind-mounts TARNWICK_FAULT_FROM over TARNWICK_FAULT_ONTO, "pin" makes TARNWICK_FAULT_ONTO
 * immutable, "add" writes a new file TARNWICK_FAULT_ONTO holding TARNWICK_FAULT_BYTES, "folder"
 * makes a folder there, and "save" writes those bytes beside it and renames them over it, as
 * editors save. With TARNWICK_RENAME_NO_EXCHANGE set,
 * exchanges are refused with EINVAL, as a file system without them does, and with TARNWICK_RENAME_NO_NOREPLACE set, so
 * are renames that replace nothing. With TARNWICK_NO_MOUNT_ID set, statx reports
 * no mount id, as kernels before 5.8 do. With TARNWICK_CHMOD_REFUSED set to "ENOSYS" (as vfat through
 * FUSE answers), "EPERM" (kernel vfat and exFAT) or "EOPNOTSUPP", chmod, fchmod and fchmodat fail
 * with that error and change nothing, as on a file system that keeps no modes.
 *
 * TARNWICK_FS_KEEP names a directory on the file system of the files the process removes: each
 * file it unlinks is linked there first, and each empty directory it removes is moved there
 * instead, so that a test can bring back, inode and all, what a power cut would have kept. Such a
 * call is followed in the trace by "kept <path> <where it is kept>".
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int trace_fd = -2;  // -2: not opened yet
#define FAULTS 3
static int faults_seen[FAULTS] = {0, 0, 0};

static void WriteRaw(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    long n = syscall(SYS_write, fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

// `path` relative to `dir_fd` as an absolute path, into `out`.
static const char* Absolute(int dir_fd, const char* path, char* out, size_t size) {
  if (path == NULL) return "";
  if (path[0] == '/') return path;
  char dir[PATH_MAX];
  ssize_t n = -1;
  if (dir_fd == AT_FDCWD) {
    if (getcwd(dir, sizeof dir) != NULL) n = (ssize_t)strlen(dir);
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    n = readlink(link, dir, sizeof dir - 1);
  }
  if (n < 0) return path;
  dir[n] = '\0';
  snprintf(out, size, "%s/%s", dir, path);
  return out;
}

static const char* FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return "";
  out[n] = '\0';
  return out;
}

static int trace_pid = 0;  // the process that opened the trace: a child forked opens its own

static void Trace(const char* op, const char* a, const char* b) {
  const int pid = (int)syscall(SYS_getpid);
  if (__atomic_load_n(&trace_pid, __ATOMIC_ACQUIRE) != pid) {
    const int fd = __atomic_exchange_n(&trace_fd, -2, __ATOMIC_ACQ_REL);
    if (fd >= 0) syscall(SYS_close, fd);
    __atomic_store_n(&trace_pid, pid, __ATOMIC_RELEASE);
  }
  if (__atomic_load_n(&trace_fd, __ATOMIC_ACQUIRE) == -2) {
    const char* path = getenv("TARNWICK_FS_TRACE");
    int fd = path ? (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    int expected = -2;
    if (!__atomic_compare_exchange_n(&trace_fd, &expected, fd, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) && fd >= 0) {
      syscall(SYS_close, fd);
    }
  }
  int fd = __atomic_load_n(&trace_fd, __ATOMIC_ACQUIRE);
  if (fd < 0) return;
  char line[3 * PATH_MAX];
  snprintf(line, sizeof line, "%s %s%s%s\n", op, a, b ? " " : "", b ? b : "");
  WriteRaw(fd, line);  // one write in append mode: lines of threads do not mix
}

static const char* FaultVar(int which, const char* suffix, char* out, size_t size) {
  static const char* const numbers[FAULTS] = {"", "2", "3"};
  snprintf(out, size, "TARNWICK_FAULT%s%s", numbers[which], suffix);
  return getenv(out);
}

// Writes `bytes` into a file made at `path`, that must not exist; whether it did.
static int WriteNew(const char* path, const char* bytes) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t left = strlen(bytes);
  int ok = 1;
  while (ok && left > 0) {
    const long n = syscall(SYS_write, fd, bytes, left);
    ok = n > 0;
    if (ok) {
      bytes += n;
      left -= (size_t)n;
    }
  }
  return (int)syscall(SYS_close, fd) == 0 && ok;
}

// The kinds that change the tree; a failure is reported, and the call made all the same.
static void ChangeTree(int which, const char* kind) {
  char name[64], from[PATH_MAX] = "", onto[PATH_MAX] = "", bytes[4096] = "";
  const char* v = FaultVar(which, "_FROM", name, sizeof name);
  if (v != NULL) snprintf(from, sizeof from, "%s", v);
  v = FaultVar(which, "_ONTO", name, sizeof name);
  if (v != NULL) snprintf(onto, sizeof onto, "%s", v);
  v = FaultVar(which, "_BYTES", name, sizeof name);
  if (v != NULL) snprintf(bytes, sizeof bytes, "%s", v);
  int ok = 0;
  if (strcmp(kind, "add") == 0) {
    ok = WriteNew(onto, bytes);
  } else if (strcmp(kind, "save") == 0) {
    char aside[PATH_MAX + 8];
    snprintf(aside, sizeof aside, "%s.swp", onto);
    ok = WriteNew(aside, bytes) && syscall(SYS_renameat2, AT_FDCWD, aside, AT_FDCWD, onto, 0) == 0;
  } else if (strcmp(kind, "folder") == 0) {
    ok = syscall(SYS_mkdirat, AT_FDCWD, onto, 0755) == 0;
  } else if (strcmp(kind, "bind") == 0) {
    ok = mount(from, onto, NULL, MS_BIND, NULL) == 0;
  } else {
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, onto, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) syscall(SYS_close, fd);
  }
  if (!ok) WriteRaw(2, "fault not made\n");
}

// Whether the call is one fault `which` fails; ends the process for "exit". Otherwise the error
// to give.
static int FaultOf(int which, const char* op, const char* a, const char* b) {
  char name[64];
  const char* want_op = FaultVar(which, "_OP", name, sizeof name);
  const char* pattern = FaultVar(which, "_PATH", name, sizeof name);
  if (want_op == NULL || pattern == NULL || strcmp(op, want_op) != 0) return 0;
  if (fnmatch(pattern, a, 0) != 0 && (b == NULL || fnmatch(pattern, b, 0) != 0)) return 0;
  const char* at = FaultVar(which, "_AT", name, sizeof name);
  const int from = at ? atoi(at) : 1, onward = at != NULL && strchr(at, '+') != NULL;
  const int seen = __atomic_add_fetch(&faults_seen[which], 1, __ATOMIC_SEQ_CST);
  if (onward ? seen < from : seen != from) return 0;
  const char* kind = FaultVar(which, "", name, sizeof name);
  char msg[3 * PATH_MAX];
  snprintf(msg, sizeof msg, "fault at %s %s%s%s: %s\n", op, a, b ? " " : "", b ? b : "", kind ? kind : "exit");
  WriteRaw(2, msg);
  if (kind == NULL || strcmp(kind, "exit") == 0) _exit(86);
  if (strcmp(kind, "bind") == 0 || strcmp(kind, "pin") == 0 || strcmp(kind, "add") == 0 || strcmp(kind, "save") == 0 ||
      strcmp(kind, "folder") == 0) {
    ChangeTree(which, kind);
    return 0;
  }
  if (strcmp(kind, "EACCES") == 0) return EACCES;
  if (strcmp(kind, "EPERM") == 0) return EPERM;
  if (strcmp(kind, "EROFS") == 0) return EROFS;
  return strcmp(kind, "ENOSPC") == 0 ? ENOSPC : EIO;
}

static int Fault(const char* op, const char* a, const char* b) {
  for (int which = 0; which < FAULTS; ++which) {
    const int e = FaultOf(which, op, a, b);
    if (e) return e;
  }
  return 0;
}

// Traces the call and returns the error it is to fail with, 0 to make it.
static int See(const char* op, const char* a, const char* b) {
  Trace(op, a, b);
  return Fault(op, a, b);
}

// With TARNWICK_FS_KEEP set, keeps what `path` (relative to `dir_fd`) names before it is
// removed: a file by a second link, an empty directory by moving it (then the removal is done: 1).
static int Keep(int dir_fd, const char* path, int is_dir) {
  const char* keep = getenv("TARNWICK_FS_KEEP");
  if (keep == NULL) return 0;
  static int kept = 0;
  char where[PATH_MAX], abs[2 * PATH_MAX];
  snprintf(where, sizeof where, "%s/%d-%d", keep, (int)getpid(), __atomic_add_fetch(&kept, 1, __ATOMIC_SEQ_CST));
  const char* from = Absolute(dir_fd, path, abs, sizeof abs);
  if (!is_dir) {
    if (syscall(SYS_linkat, dir_fd, path, AT_FDCWD, where, 0) == 0) Trace("kept", from, where);
    return 0;
  }
  // A directory that is not empty is not removed: the call fails as it would.
  const int fd = (int)syscall(SYS_openat, dir_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  int others = 0;
  for (long n; !others && (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
    for (long off = 0; off < n;) {
      const char* name = buf + off + 19;  // struct linux_dirent64: d_name after 19 bytes
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) others = 1;
      off += *(unsigned short*)(buf + off + 16);
    }
  }
  syscall(SYS_close, fd);
  if (others || syscall(SYS_renameat2, dir_fd, path, AT_FDCWD, where, 0) != 0) return 0;
  Trace("kept", from, where);
  return 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))
#define FAIL_WITH(e) \
  do {               \
    errno = (e);     \
    return -1;       \
  } while (0)

static int Writes(int flags) { return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0; }

static int OpenAt(const char* name, int dir_fd, const char* path, int flags, mode_t mode) {
  if (Writes(flags)) {
    char abs[2 * PATH_MAX];
    int e = See("open", Absolute(dir_fd, path, abs, sizeof abs), NULL);
    if (e) FAIL_WITH(e);
  }
  if (strcmp(name, "openat") == 0 || strcmp(name, "openat64") == 0) {
    return REAL(name, int (*)(int, const char*, int, ...))(dir_fd, path, flags, mode);
  }
  return REAL(name, int (*)(const char*, int, ...))(path, flags, mode);
}

static mode_t ModeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("openat", dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("openat64", dir_fd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  int picked = 0;
  for (int which = 0; which < FAULTS && !picked; ++which) {
    char name[64];
    const char* op = FaultVar(which, "_OP", name, sizeof name);
    picked = op != NULL && strcmp(op, "write") == 0;
  }
  if (picked) {
    char path[PATH_MAX];
    int e = Fault("write", FdPath(fd, path, sizeof path), NULL);
    if (e) FAIL_WITH(e);
  }
  return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buf, n);
}

static int Sync(const char* name, int fd) {
  char path[PATH_MAX];
  int e = See("fsync", FdPath(fd, path, sizeof path), NULL);
  if (e) FAIL_WITH(e);
  return REAL(name, int (*)(int))(fd);
}

int fsync(int fd) { return Sync("fsync", fd); }
int fdatasync(int fd) { return Sync("fdatasync", fd); }

static int Rename(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  char a[2 * PATH_MAX], b[2 * PATH_MAX];
  const int exchange = (flags & RENAME_EXCHANGE) != 0;
  if (exchange && getenv("TARNWICK_RENAME_NO_EXCHANGE") != NULL) FAIL_WITH(EINVAL);
  if ((flags & RENAME_NOREPLACE) != 0 && getenv("TARNWICK_RENAME_NO_NOREPLACE") != NULL) FAIL_WITH(EINVAL);
  int e =
      See(exchange ? "exchange" : "rename", Absolute(from_dir, from, a, sizeof a), Absolute(to_dir, to, b, sizeof b));
  if (e) FAIL_WITH(e);
  return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(from_dir, from, to_dir, to,
                                                                                      flags);
}

int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  const int r =
      REAL("statx", int (*)(int, const char*, int, unsigned int, struct statx*))(dir_fd, path, flags, mask, out);
  if (r == 0 && getenv("TARNWICK_NO_MOUNT_ID") != NULL) out->stx_mask &= ~0x1000U;  // STATX_MNT_ID
  return r;
}

int rename(const char* from, const char* to) { return Rename(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return Rename(from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  return Rename(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  char b[2 * PATH_MAX];
  int e = See("link", from, Absolute(AT_FDCWD, to, b, sizeof b));
  if (e) FAIL_WITH(e);
  return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  char a[2 * PATH_MAX], b[2 * PATH_MAX];
  int e = See("link", Absolute(from_dir, from, a, sizeof a), Absolute(to_dir, to, b, sizeof b));
  if (e) FAIL_WITH(e);
  return REAL("linkat", int (*)(int, const char*, int, const char*, int))(from_dir, from, to_dir, to, flags);
}

int symlink(const char* target, const char* path) {
  char b[2 * PATH_MAX];
  int e = See("symlink", Absolute(AT_FDCWD, path, b, sizeof b), NULL);
  if (e) FAIL_WITH(e);
  return REAL("symlink", int (*)(const char*, const char*))(target, path);
}

int mkdir(const char* path, mode_t mode) {
  char a[2 * PATH_MAX];
  int e = See("mkdir", Absolute(AT_FDCWD, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
  char a[2 * PATH_MAX];
  int e = See("mkdir", Absolute(dir_fd, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  return REAL("mkdirat", int (*)(int, const char*, mode_t))(dir_fd, path, mode);
}

int unlink(const char* path) {
  char a[2 * PATH_MAX];
  int e = See("unlink", Absolute(AT_FDCWD, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  Keep(AT_FDCWD, path, 0);
  return REAL("unlink", int (*)(const char*))(path);
}

int unlinkat(int dir_fd, const char* path, int flags) {
  char a[2 * PATH_MAX];
  int e = See((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", Absolute(dir_fd, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  if (Keep(dir_fd, path, (flags & AT_REMOVEDIR) != 0)) return 0;
  return REAL("unlinkat", int (*)(int, const char*, int))(dir_fd, path, flags);
}

int rmdir(const char* path) {
  char a[2 * PATH_MAX];
  int e = See("rmdir", Absolute(AT_FDCWD, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  if (Keep(AT_FDCWD, path, 1)) return 0;
  return REAL("rmdir", int (*)(const char*))(path);
}

int remove(const char* path) {
  struct stat st;
  char a[2 * PATH_MAX];
  const int dir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  int e = See(dir ? "rmdir" : "unlink", Absolute(AT_FDCWD, path, a, sizeof a), NULL);
  if (e) FAIL_WITH(e);
  if (Keep(AT_FDCWD, path, dir)) return 0;
  return REAL("remove", int (*)(const char*))(path);
}

// The error TARNWICK_CHMOD_REFUSED names, 0 where unset.
static int ChmodRefused(void) {
  const char* e = getenv("TARNWICK_CHMOD_REFUSED");
  if (e == NULL) return 0;
  if (strcmp(e, "EPERM") == 0) return EPERM;
  return strcmp(e, "EOPNOTSUPP") == 0 ? EOPNOTSUPP : ENOSYS;
}

int chmod(const char* path, mode_t mode) {
  const int e = ChmodRefused();
  if (e) FAIL_WITH(e);
  return REAL("chmod", int (*)(const char*, mode_t))(path, mode);
}

int fchmod(int fd, mode_t mode) {
  const int e = ChmodRefused();
  if (e) FAIL_WITH(e);
  return REAL("fchmod", int (*)(int, mode_t))(fd, mode);
}

int fchmodat(int dir_fd, const char* path, mode_t mode, int flags) {
  const int e = ChmodRefused();
  if (e) FAIL_WITH(e);
  return REAL("fchmodat", int (*)(int, const char*, mode_t, int))(dir_fd, path, mode, flags);
}
