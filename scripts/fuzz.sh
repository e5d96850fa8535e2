#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang-16, a build directory of their own) and runs
# each on its committed corpus.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target...]   (default: every target)
#
# TARNWICK_FUZZ_PARALLEL targets run at once (default 1); TARNWICK_JOBS caps the build's jobs.
# New corpus entries and findings (crash-*, leak-*, timeout-*, oom-*) go to
# <build>/fuzz-work/<target>/; the script fails on a finding. Once the fault is fixed, copy its
# input into tests/fuzz/corpus/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-600}
shift || true
parallel=${TARNWICK_FUZZ_PARALLEL:-1}

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$root/tests/fuzz/corpus" && ls)
fi
cmake --build "$build" -j "${TARNWICK_JOBS:-$(nproc)}" --target "${targets[@]}"

# The leak suppressions match function names: clang-16's own symbolizer (see install-deps.sh).
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp"
run() {
  local t=$1 work=$build/fuzz-work/$1 leaks=1
  mkdir -p "$work/corpus"
  # The tunnel's threads and gRPC's outlive an input, and gRPC's server the run: leak checks
  # take their allocations in flight for leaks. The sanitizer run of the tunnel tests checks
  # the engine for leaks instead.
  if [ "$t" = fuzz_tunnel ]; then leaks=0; fi
  # The committed corpus is only read; what the run adds stays in the work directory.
  if ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=$leaks "$build/tests/fuzz/$t" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$root/tests/fuzz/corpus/$t" >"$work/log" 2>&1; then
    echo "$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs in ${seconds} s, no finding"
  else
    echo "$t: FINDING, see $work/log" >&2
    tail -n 40 "$work/log" >&2
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
