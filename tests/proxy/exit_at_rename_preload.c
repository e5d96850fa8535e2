/*
 * Preloaded into the proxy's binary by tests (LD_PRELOAD): ends the process with status 86,
 * before the rename is made, at the TARNWICK_EXIT_AT_RENAME-th rename (rename, renameat or
 * renameat2) whose old or new path holds TARNWICK_EXIT_RENAME_MATCH: a kill at that step. With
 * TARNWICK_RENAME_NO_EXCHANGE set, renameat2 refuses RENAME_EXCHANGE with EINVAL, as a file
 * system without it does. Without these variables every call goes to the real library.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

static int renames_seen = 0;

static void MaybeExit(const char* from, const char* to) {
  const char* at = getenv("TARNWICK_EXIT_AT_RENAME");
  const char* match = getenv("TARNWICK_EXIT_RENAME_MATCH");
  if (at == NULL || match == NULL || (strstr(from, match) == NULL && strstr(to, match) == NULL)) return;
  if (__atomic_add_fetch(&renames_seen, 1, __ATOMIC_SEQ_CST) == atoi(at)) {
    fprintf(stderr, "exit at rename %s of %s to %s\n", at, from, to);
    _exit(86);
  }
}

int rename(const char* from, const char* to) {
  MaybeExit(from, to);
  rename_fn real = (rename_fn)dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  MaybeExit(from, to);
  renameat_fn real = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("TARNWICK_RENAME_NO_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  MaybeExit(from, to);
  renameat2_fn real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
