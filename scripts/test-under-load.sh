#!/usr/bin/env bash
# Runs the whole test stage over an existing build while every core is kept
# busy, to show that no test fails because the machine is slow. Use it before
# a change to the test harness lands; it is not part of CI.
#   scripts/test-under-load.sh [RUNS] [ctest arguments...]
#   scripts/test-under-load.sh --help
# RUNS (default 2) whole test stages in a row, each under the same load; the
# build is build/test (QUORIN_BUILD_DIR to change it), made by scripts/test.sh.
# The load is stress-ng's CPU workers (busy shell loops where it is missing),
# one a core the script may use, at the tests' own priority: a lower one
# would hand the tests a core whenever they wanted one. The load stops with
# the script, however it ends.
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  # The comment block at the top is the help text.
  sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
if [ $# -gt 0 ] && ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "test-under-load: RUNS must be a whole number from 1 (see --help), not '$1'" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
runs="${1:-2}"; [ $# -gt 0 ] && shift
build="${QUORIN_BUILD_DIR:-$root/build/test}"
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "test-under-load: no build in $build; run scripts/test.sh first" >&2
  exit 2
fi
jobs=$(nproc)

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT

if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$jobs" --cpu-method matrixprod --quiet &
  load_pids+=($!)
else
  for _ in $(seq "$jobs"); do
    (while :; do :; done) &
    load_pids+=($!)
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for run in $(seq "$runs"); do
  echo "[test-under-load] run $run of $runs, $jobs busy workers beside the tests"
  started=$SECONDS
  status=0
  if command -v dbus-run-session >/dev/null; then
    QUORIN_IN_DBUS=1 dbus-run-session -- bash "$root/scripts/run-tests.sh" "$build" "$jobs" "$@" || status=$?
  else
    bash "$root/scripts/run-tests.sh" "$build" "$jobs" "$@" || status=$?
  fi
  echo "[test-under-load] run $run: status $status in $((SECONDS - started)) s"
  if [ "$status" != 0 ]; then exit "$status"; fi
done
