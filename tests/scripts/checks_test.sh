#!/usr/bin/env bash
# Runs scripts/check-opens.sh and scripts/check-boundaries.sh on scratch trees of one file each:
# every form they are to catch fails its check, and what is fine passes.
# Usage: checks_test.sh SOURCE_DIR [opens|boundaries [K/N]]: the cases of that check only (the
# K-th of every N of them), else all.
set -euo pipefail

src=$1 only=${2:-} part=${3:-1/1}
k=${part%/*} parts=${part#*/} seen=0
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-checks-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0 n=0

# expect CHECK fail|pass PATH TEXT [PATH TEXT...]: a tree holding those files, checked.
expect() {
  local check=$1 want=$2 tree first=$3
  n=$((n + 1))
  [ -z "$only" ] || [ "$check" = "$only" ] || return 0
  seen=$((seen + 1))
  [ $(((seen - 1) % parts + 1)) = "$k" ] || return 0
  tree=$work/$n
  mkdir -p "$tree"
  git -C "$tree" init -q
  shift 2
  while [ $# -gt 0 ]; do
    mkdir -p "$tree/$(dirname "$1")"
    printf '%s\n' "$2" >"$tree/$1"
    git -C "$tree" add "$1"
    shift 2
  done
  # A fail counts where the check names the first file.
  local got=pass
  bash "$src/scripts/check-$check.sh" "$tree" >"$tree.out" 2>&1 || got=fail
  [ $got = pass ] || grep -q "^$first:" "$tree.out" || got="an error naming nothing"
  if [ "$got" != "$want" ]; then
    echo "check-$check on case $n: wanted $want, got $got:" >&2
    (cd "$tree" && git ls-files -z | xargs -0 head) >&2
    cat "$tree.out" >&2
    failed=1
  fi
}

o=src/mapstore/sample.cc
# Opens that go around src/support/files.
expect opens fail $o '#define OPEN_IT(p) ::open(p, O_RDONLY)'
expect opens fail $o $'#define OPEN_IT(p) \\\n  fopen(p, "r")'
expect opens fail $o $'  #  define OPEN_IT(p) openat(AT_FDCWD, p, O_RDONLY)'
expect opens fail $o $'void F(const char* p) {\n  std::filebuf buf;\n  buf.open(p, std::ios::in);\n}'
expect opens fail $o 'auto open_it = &std::filebuf::open;'
expect opens fail $o 'std::basic_filebuf<char>* b = nullptr;'
expect opens fail $o 'std::ifstream in(path);'
expect opens fail $o 'void F() { std::filesystem::copy_file(a, b); }'
expect opens fail $o 'void F() { fs::copy(a, b); }'
expect opens fail $o 'void F() { std::filesystem::copy(a, b, std::filesystem::copy_options::recursive); }'
expect opens fail $o $'namespace stdfs = std::filesystem;\nvoid F() { stdfs::copy(a, b); }'
expect opens fail $o $'using std::filesystem::copy_file;\nvoid F() { copy_file(a, b); }'
expect opens fail $o 'long fd = syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);'
expect opens fail $o 'long fd = syscall(SYS_open, p, O_RDONLY);'
expect opens fail $o 'long fd = syscall(__NR_openat2, AT_FDCWD, p, &how, sizeof how);'
expect opens fail $o $'int fd = ::open\n    (p, O_RDONLY);'
expect opens fail $o $'FILE* f = fopen /* read */\n    (p, "r");'
expect opens fail $o $'int n = 1\x27000; int fd = open(p, O_RDONLY);'
expect opens fail $o $'const char* s = "a // b"; int fd = open(p, O_RDONLY);'
expect opens fail $o 'std::wifstream in(path);'
expect opens fail $o 'std::wofstream out(path);'
expect opens fail $o 'std::wfilebuf* b = nullptr;'
expect opens fail $o $'using namespace std::filesystem;\nvoid F() { copy(a, b); }'
expect opens fail $o 'int fd = mkstemp(name);'
expect opens fail $o 'int fd = ::mkostemp(name, O_CLOEXEC);'
expect opens fail $o 'int fd = mkstemps(name, 4);'
expect opens fail $o 'int fd = mkostemps(name, 4, O_CLOEXEC);'
expect opens fail $o 'int rc = ::truncate(p, 0);'
expect opens fail $o 'int rc = truncate(p, 0);'
expect opens fail $o 'void F() { std::filesystem::resize_file(p, 0); }'
expect opens fail $o $'using namespace std;\nvoid F() { filesystem::copy(a, b); }'
expect opens fail $o 'FILE* f = std::tmpfile();'
expect opens fail $o 'int n = scandir(dir, &names, nullptr, alphasort);'
expect opens fail $o 'for (const auto& e : fs::directory_iterator(dir)) F(e);'
expect opens fail $o 'for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) F(e);'
# An exception is told by the call itself, not by a comment or another literal on its line.
m=src/support/memory.cc
expect opens fail $m 'const int fd = ::open(p, O_RDONLY);  // ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)'
expect opens fail $m 'const int fd = ::open(p, O_RDONLY);  /* ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC) */'
expect opens fail $m 'const int fd = ::open(p, O_RDONLY); const char* s = "/proc/";'
expect opens fail $m 'const int a = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC), b = ::open(p, O_RDONLY);'
expect opens fail src/mapstore/tree_walk.cc 'std::ifstream in(path);  // "/proc/self/mountinfo"'
# What is fine.
expect opens pass $m 'const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);'
expect opens pass src/mapstore/tree_walk.cc 'std::ifstream in("/proc/self/mountinfo");'
expect opens pass src/rcl/loopback.cc 'const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);'
expect opens pass src/support/files.cc 'int fd = ::openat(dir, name, O_RDONLY);'
expect opens pass $o $'#include <fstream>\n#pragma once\n#include "support/files.h"\n#include_next <fstream>'
expect opens pass $o $'void F() {\n  writer.open(p);\n  stream->open(p);\n  log\n      .open(p);\n}'
expect opens pass $o $'// open(p), std::ifstream, fs::copy(a, b)\n/* fopen(p, "r")\n   SYS_open */'
expect opens pass $o $'const char* a = "open(p) std::ofstream";\nconst char* b = R"x(fopen(p, ")")\n std::filebuf)x";'
expect opens pass $o $'void F() {\n  std::copy(a, b, c);\n  auto o = fs::copy_options::none;\n  OpenRegular(dir, name);\n}'
expect opens pass $o $'int n = 1\x27000; char c = \x27(\x27;'
expect opens pass $o $'void F() {\n  ::ftruncate(fd, 0);\n  text.truncate(4);\n  using namespace std::chrono;\n}'

b=src/mapstore/sample.cc
# Includes across a boundary, in every spelling.
expect boundaries fail $b '#include "proxy/config.h"'
expect boundaries fail $b '#include <proxy/config.h>'
expect boundaries fail $b '#  include "proxy/config.h"'
expect boundaries fail $b '  #include "proxy/config.h"'
expect boundaries fail $b '#include"proxy/config.h"'
expect boundaries fail $b $'#\tinclude <proxy/config.h>'
expect boundaries fail $b '#include "../proxy/config.h"'
expect boundaries fail tests/mapstore/sample_test.cc '#include "../../src/proxy/config.h"'
expect boundaries fail $b '#include_next <proxy/config.h>'
expect boundaries fail tests/mapstore/sample_test.cc '#include "proxy/test_util.h"'
expect boundaries fail bench/mapstore/sample_bench.cc '#include <proxy/config.h>'
expect boundaries fail tests/common/sample.h '#include "mapstore/map_store.h"'
expect boundaries fail tests/paint/sample_test.cc '#include "mapstore/map_store.h"'
expect boundaries fail src/paint/sample.cc '#include <cloud/layout.pb.h>' schema/cloud/layout.proto 'syntax = "proto3";'
expect boundaries fail src/proxy/sample.cc '#include <mapstore/internal/own_files.h>'
expect boundaries fail src/ros/sample.cc '#  include <grpcpp/server.h>'
expect boundaries fail src/rcl/sample.cc '#include <cloud/x.grpc.pb.h>'
expect boundaries fail src/newmodule/sample.cc '#include "support/log.h"'
# As the compiler reads them: a directive over lines, a comment inside one, the branch after #if 0,
# and a literal that holds what would open a comment.
expect boundaries fail $b $'#include \\\n  "proxy/config.h"'
expect boundaries fail $b '#include /* x */ "proxy/config.h"'
expect boundaries fail $b $'#if 0\n#include "support/log.h"\n#else\n#include "proxy/config.h"\n#endif'
expect boundaries fail $b $'const char* s = "/*";\n#include "proxy/config.h"'
expect boundaries fail $b $'const char* s = R"x("/*)x";\n#include "proxy/config.h"'
# What is fine.
expect boundaries pass $b $'#include <sys/stat.h>\n#include <curl/curl.h>\n#include <gtest/gtest.h>\n#include "support/log.h"\n#include <paint/raster.h>'
expect boundaries pass $b '#include "mapstore/internal/own_files.h"'
expect boundaries pass $b $'#include "../mapstore/map_store.h"\n#include "../support/log.h"'
expect boundaries pass tests/mapstore/sample_test.cc '#include "../common/test_util.h"'
expect boundaries pass tests/mapstore/sample_test.cc $'#include "mapstore/internal/own_files.h"\n#include "common/test_util.h"'
expect boundaries pass tests/objstore/sample_test.cc '#include "common/test_util.h"'
expect boundaries pass tests/fuzz/fuzz_sample.cc $'#include "proxy/config.h"\n#include "tunnel/internal/frame.h"'
expect boundaries pass src/paint/sample.cc '#include <google/protobuf/message.h>' schema/google/api/http.proto 'syntax = "proto3";'
expect boundaries pass src/proxy/sample.cc $'#include <grpcpp/server.h>\n#include "mapstore/map_store.h"'
expect boundaries pass $b $'// #include "proxy/config.h"\nconst char* s = "#include <proxy/config.h>";'
expect boundaries pass $b $'/* Once:\n#include "proxy/config.h"\n*/'
expect boundaries pass $b $'// A note, carried on \\\n#include "proxy/config.h"'
expect boundaries pass $b $'#if 0\n#ifdef X\n#else\n#include "proxy/config.h"\n#endif\n#include <proxy/config.h>\n#endif'

echo "$n cases"
exit $failed
