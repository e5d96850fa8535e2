#!/usr/bin/env bash
# Runs each stage's tests again and again beside busy processes, as on a machine that other
# work keeps loaded: a test that waits a fixed time instead of for its own event fails here.
#
#   scripts/stress-tests.sh [STAGE...]      e.g. scripts/stress-tests.sh support_tests tunnel_tests
#   scripts/stress-tests.sh --twice         the whole suite twice at once (see below)
#
# A STAGE is a test binary, the prefix of its ctest names; none given: every stage. Each runs with
# `ctest --repeat until-fail:N` in the main build and, for the stages that scripts/test.sh runs
# under ThreadSanitizer, in that build too, with the same options. The builds are those of
# scripts/test.sh (made or brought up to date here); the main build's tests get a private MariaDB.
#
# Settings (environment):
#   STRESS_REPEAT   N, runs of each test until one fails (3)
#   STRESS_LOAD     busy processes per core beside the tests (2)
#   STRESS_BUILDS   which builds: "main tsan" (both), "main" or "tsan"
#   TARNWICK_JOBS   tests run at once (the number of cores)
#   TARNWICK_BUILD_DIR, TARNWICK_TSAN_BUILD_DIR as for scripts/test.sh
#
# --twice: scripts/test.sh twice at once, each run in a fresh clone of this checkout's HEAD (under
# a new directory of TMPDIR, with a TMPDIR of its own) and with half the cores (TARNWICK_JOBS
# sets each run's share), sanitizer and fuzz stages aside, beside STRESS_LOAD busy processes per
# core (1 here; STRESS_BUSY sets their number instead): a test
# that takes a port, path, domain or database as its own fails here. Reports both results; the
# clones are removed when both pass, kept with their logs otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --twice ]; then
  load=${STRESS_LOAD:-1}
  half=${TARNWICK_JOBS:-$(($(nproc) / 2))}
  [ "$half" -ge 1 ] || half=1
  head=$(git -C "$root" rev-parse HEAD)
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-twice.XXXXXX")
  # The servers the runs start run as mysql: the path to their directories is open to it.
  chmod 755 "$work"
  for run in 1 2; do
    git clone -q "$root" "$work/clone$run"
    git -C "$work/clone$run" checkout -q --detach "$head"
    mkdir -m 1777 "$work/tmp$run"
  done
  busy=()
  runs=()
  stop_all() {
    for pid in "${runs[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${runs[@]}" "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    runs=()
    busy=()
  }
  trap stop_all EXIT
  trap 'exit 130' INT TERM
  for _ in $(seq 1 "${STRESS_BUSY:-$(($(nproc) * load))}"); do
    (while :; do :; done) &
    busy+=($!)
  done
  echo "twice: two runs of scripts/test.sh at $head, $half jobs each, beside ${#busy[@]} busy processes; logs in $work"
  start=$SECONDS
  for run in 1 2; do
    # A process group of its own, so that an interrupt stops the whole run.
    TMPDIR=$work/tmp$run TARNWICK_JOBS=$half TARNWICK_SKIP_SANITIZERS=1 TARNWICK_SKIP_FUZZ=1 \
      setsid bash "$work/clone$run/scripts/test.sh" >"$work/run$run.log" 2>&1 &
    runs+=($!)
  done
  status=0
  outcome=()
  for run in 1 2; do
    rc=0
    wait "${runs[$((run - 1))]}" || rc=$?
    summary=$(grep -E "tests passed|tests failed" "$work/run$run.log" | tail -1 || true)
    if [ "$rc" -eq 0 ]; then
      outcome+=("run $run: passed${summary:+ ($summary)}")
    else
      status=1
      outcome+=("run $run: FAILED, status $rc${summary:+ ($summary)}; log $work/run$run.log")
      failed=$(sed -n '/The following tests FAILED/,/Errors while running CTest/p' "$work/run$run.log")
      [ -z "$failed" ] || outcome+=("$failed")
    fi
  done
  runs=()
  stop_all
  echo
  echo "twice results after $((SECONDS - start)) s:"
  printf '  %s\n' "${outcome[@]}"
  if [ "$status" -eq 0 ]; then rm -rf "$work"; fi
  exit "$status"
fi

build=${TARNWICK_BUILD_DIR:-$root/build}
tsan_build=${TARNWICK_TSAN_BUILD_DIR:-${build}-tsan}
jobs=${TARNWICK_JOBS:-$(nproc)}
repeat=${STRESS_REPEAT:-3}
load=${STRESS_LOAD:-2}
builds=${STRESS_BUILDS:-main tsan}
source "$root/scripts/tsan-env.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

# The stages of a configured build: the prefixes of its test names.
stages_of() {
  (cd "$1" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: \([^.]*\)\..*/\1/p' | sort -u
}

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
cleanup() {
  stop_load
  if [ -n "${mariadb_work:-}" ]; then
    mariadb_stop
    rm -rf "$mariadb_work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

main_stages=()
tsan_stages=()
if [[ " $builds " == *" main "* ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DTARNWICK_WERROR=ON \
    ${TARNWICK_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$jobs"
  bash "$root/scripts/install-peers.sh" "$build"
  if [ $# -gt 0 ]; then main_stages=("$@"); else mapfile -t main_stages < <(stages_of "$build"); fi
fi
if [[ " $builds " == *" tsan "* ]]; then
  for stage in "${tsan_targets[@]}"; do
    if [ $# -eq 0 ] || [[ " $* " == *" $stage "* ]]; then tsan_stages+=("$stage"); fi
  done
  if [ ${#tsan_stages[@]} -gt 0 ]; then
    cmake -S "$root" -B "$tsan_build" -G Ninja "${tsan_cmake_args[@]}" >/dev/null
    cmake --build "$tsan_build" -j "$jobs" --target "${tsan_stages[@]}"
  fi
fi

if [ ${#main_stages[@]} -gt 0 ]; then
  source "$root/scripts/mariadb.sh"
  mariadb_work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-stress.XXXXXX")
  chmod 755 "$mariadb_work"
  mariadb_start "$mariadb_work/db"
  mariadb_test_account tarnwick-stress
  export TARNWICK_TEST_DB_REQUIRED=1 TARNWICK_MARIADB_HELPER="$root/scripts/mariadb.sh"
fi

busy=$(($(nproc) * load))
echo "stress: $busy busy processes beside the tests, each test until it fails or $repeat runs, $jobs at once"
for _ in $(seq 1 "$busy"); do
  (while :; do :; done) &
  load_pids+=($!)
done

results=()
status=0
run_stage() {  # BUILD_NAME BUILD_DIR STAGE [ctest arguments...]
  local name=$1 dir=$2 stage=$3
  shift 3
  local start=$SECONDS rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 --repeat "until-fail:$repeat" -R "^$stage\\." "$@") ||
    rc=$?
  local outcome=passed
  [ "$rc" -eq 0 ] || { outcome="FAILED (ctest status $rc)"; status=1; }
  results+=("$name $stage: $outcome in $((SECONDS - start)) s")
}
for stage in "${main_stages[@]}"; do run_stage main "$build" "$stage"; done
for stage in "${tsan_stages[@]}"; do
  TSAN_OPTIONS="$tsan_options" run_stage tsan "$tsan_build" "$stage" -E "$tsan_exclude"
done
stop_load

echo
echo "stress results ($busy busy processes, until-fail:$repeat):"
printf '  %s\n' "${results[@]}"
exit "$status"
