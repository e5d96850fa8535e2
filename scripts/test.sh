#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need (a private MariaDB
# server on a temporary data directory and a free loopback port) and runs every test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BUILD_DIR:-$root/build}
# TARNWICK_JOBS caps build and test parallelism on a shared machine.
jobs=${TARNWICK_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/check-format.sh"
bash "$root/scripts/check-boundaries.sh"
bash "$root/scripts/check-opens.sh"

# The compiler cache is shared by every clone on this machine: hash paths relative to the tree.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DTARNWICK_WERROR=ON ${TARNWICK_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
# npm test peers (s3rver) from their lockfiles: a test that uses one fails where it is missing.
bash "$root/scripts/install-peers.sh" "$build"

# Private MariaDB on loopback, stopped on every way out.
source "$root/scripts/mariadb.sh"
mariadb_private tarnwick-test
mariadb_test_account tarnwick-test
# Tests that need the server, or mount namespaces of their own, fail rather than skip without
# them (tests/common/set_up.h); each makes a database of its own named tarnwick_<test>_<pid>.
export TARNWICK_TEST_DB_REQUIRED=1
# Tests that start their own server use this helper too.
export TARNWICK_MARIADB_HELPER="$root/scripts/mariadb.sh"

# Parsers of peer input (tunnel frames, CDR payloads, robot maps and clouds) and the
# concurrency helpers also run under AddressSanitizer and UndefinedBehaviorSanitizer. They are
# built in the fuzz targets' clang build, whose libraries carry both sanitizers already: one
# sanitizer build of the tree instead of two.
export TARNWICK_FUZZ_BUILD_DIR=${TARNWICK_FUZZ_BUILD_DIR:-${build}-fuzz}
# The leak suppressions match function names: the sanitizers need clang-16's own symbolizer,
# which clang-16 does not install.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
asan_status=0
# Lock discipline: clang-16's thread-safety analysis over the build's translation units, but for
# those the clang build compiled with it as errors.
analysed_build=()
if [ "${TARNWICK_SKIP_SANITIZERS:-0}" != 1 ]; then
  asan_targets=(tunnel_tests support_tests rcl_cdr_tests rcl_service_tests ros_conversions_tests
    ros_topics_tests)
  asan_build=$TARNWICK_FUZZ_BUILD_DIR
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_FUZZ=ON >/dev/null
  cmake --build "$asan_build" -j "$jobs" --target "${asan_targets[@]}"
  analysed_build=("$asan_build")
  pattern=$(IFS='|'; echo "${asan_targets[*]}")
  # Full stacks on every allocation: OpenSSL has no frame pointers, and the leak
  # suppressions match the gRPC frames that call into it.
  (cd "$asan_build" && ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    ctest --output-on-failure -j "$jobs" --timeout 300 \
    -R "^($pattern)\\.") || asan_status=$?
fi
bash "$root/scripts/check-thread-safety.sh" "$build" "${analysed_build[@]}"

# The tests of the concurrent code under ThreadSanitizer, in a gcc build of their own.
tsan_status=0
if [ "${TARNWICK_SKIP_SANITIZERS:-0}" != 1 ] && [ "${TARNWICK_SKIP_TSAN:-0}" != 1 ]; then
  source "$root/scripts/tsan-env.sh"
  tsan_build=${TARNWICK_TSAN_BUILD_DIR:-${build}-tsan}
  cmake -S "$root" -B "$tsan_build" -G Ninja "${tsan_cmake_args[@]}" >/dev/null
  cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}"
  pattern=$(IFS='|'; echo "${tsan_targets[*]}")
  (cd "$tsan_build" && TSAN_OPTIONS="$tsan_options" \
    ctest --output-on-failure -j "$jobs" --timeout 300 -R "^($pattern)\\." -E "$tsan_exclude") || tsan_status=$?
fi

cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 300 || status=$?

# Every fuzz target for a short while on its committed corpus (clang build of its own), one
# per job at a time: each target still gets its seconds, the stage a fraction of the wall time.
fuzz_status=0
if [ "${TARNWICK_SKIP_FUZZ:-0}" != 1 ]; then
  TARNWICK_JOBS=$jobs TARNWICK_FUZZ_PARALLEL=${TARNWICK_FUZZ_PARALLEL:-$jobs} \
    bash "$root/scripts/fuzz.sh" "${TARNWICK_FUZZ_SECONDS:-20}" || fuzz_status=$?
fi
if [ "$fuzz_status" -ne 0 ]; then
  echo "fuzzing found a fault" >&2
  exit "$fuzz_status"
fi
if [ "$tsan_status" -ne 0 ]; then
  echo "thread sanitizer tests failed" >&2
  exit "$tsan_status"
fi
if [ "$asan_status" -ne 0 ]; then
  echo "sanitizer tests failed" >&2
  exit "$asan_status"
fi
exit "$status"
