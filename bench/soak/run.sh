#!/usr/bin/env bash
# The proxy's throughput (MB/s), CPU per MB and page faults per record at full speed, its
# resident memory before, during and after a burst of the largest streamed records, and the
# worst small call through the tunnel while the burst's heap goes back, each as built beside
# glibc's own allocator behaviour, in interleaved runs (bench/soak/soak_driver.cc says what it
# does). Needs root: the proxy runs in a private mount namespace, as in the whole-binary tests.
# Takes about three minutes a run, two runs a round; not run by scripts/test.sh.
#
#   bash bench/soak/run.sh [soak_driver options, e.g. --rounds 3 --idle 30]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARNWICK_BUILD_DIR:-$root/build}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "${TARNWICK_JOBS:-4}" --target soak_driver tarnwick tarnwick_robot_peer \
  korvelin_hardware_standin >/dev/null

# Private MariaDB on loopback, stopped on every way out.
source "$root/scripts/mariadb.sh"
mariadb_private tarnwick-soak
mariadb_test_account tarnwick-soak

"$build/bench/soak/soak_driver" "$@"
