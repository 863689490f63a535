#!/usr/bin/env bash
# Installs what is missing, builds everything in one clang tree (tests with
# AddressSanitizer and UndefinedBehaviorSanitizer, benchmarks, fuzz targets),
# fuzzes briefly and runs every test. Prints one "[test.sh] stage ..." line
# with its seconds per stage and the ten slowest tests, so the run's budget is
# visible in its output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$SECONDS
stage_start=$SECONDS
stage() {
  echo "[test.sh] stage $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

bash scripts/install-deps.sh
# The browser tests' pinned packages, exactly as locked (no network needed
# once installed; without one, a failure in one line).
bash scripts/npm-ci.sh webshell/tests/browser "browser tests"
stage install

# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
build="${QUORIN_BUILD_DIR:-$root/build/test}"
flags="-O1"
# Linking the sanitized test programs is most of a warm build; mold does it
# several times faster than the default linker.
# Debug sections are most of each sanitized program; compressed, the whole
# tree takes about half the disk, which a shared build machine may not spare.
link="-Wl,--compress-debug-sections=zlib"
if command -v mold >/dev/null; then
  link="-fuse-ld=mold $link"
fi
linker=("-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link")

# One tree for the tests and the fuzz targets, with clang (libFuzzer is
# clang's): each library is compiled once, sanitized and with the fuzzer's
# coverage feedback, and linked into both (see cmake/fuzz.cmake). Each fuzz
# target replays its committed corpus, then fuzzes briefly. Each one holds a
# core for its whole time, so the time per target shrinks with the cores (20 s
# on eight or more, never under 5 s): the stage then costs about the same
# minutes on a two-core machine as on a large one.
fuzz_seconds="${QUORIN_FUZZ_SECONDS:-$(( jobs >= 8 ? 20 : (jobs * 20 / 8 < 5 ? 5 : jobs * 20 / 8) ))}"
# A tree configured before with another compiler keeps it (the cache holds
# it): it is made again from scratch.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$build/CMakeCache.txt"; then
  echo "[test.sh] $build was configured with another compiler; making it again with clang-16"
  rm -rf "$build"
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORIN_SANITIZE=ON -DQUORIN_FUZZ=ON -DQUORIN_FUZZ_SECONDS="$fuzz_seconds" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  "${linker[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
stage "configure and build"

# Each file compiled in a batch above also compiles alone, for its syntax
# (quorin-lone-compiles, cmake/quorin.cmake): a file that compiles only
# because a neighbour in its batch includes what it uses fails here. The
# compiler cache answers for every file it has seen; a failure lists every
# such file at once.
lone_log=$(mktemp)
if ! cmake --build "$build" --target quorin-lone-compiles -j "$jobs" -- -k 0 >"$lone_log" 2>&1; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$lone_log" || true
  rm -f "$lone_log"
  echo "[test.sh] the files named above compile only beside others in their batch: include what each uses"
  exit 1
fi
rm -f "$lone_log"
stage "lone compiles"

# The run command's own optimised build with g++, where warnings appear that
# the clang -O1 tree never sees: in CI a new one fails the run, as it would
# fail that build there (see build-run.sh). Only its warnings are wanted, so the
# tree goes again at once: the disk keeps the test tree alone.
if [ -n "${CI:-}" ]; then
  run_build="${QUORIN_CI_RUN_BUILD_DIR:-$root/build/ci-run}"
  # The page's types were checked by the test tree's build of these sources.
  QUORIN_PAGE_TYPES_CHECKED=1 QUORIN_RUN_WARNINGS_ONLY=1 bash scripts/build-run.sh "$run_build"
  rm -rf "$run_build"
  stage "run command's build"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

(cd "$build" && ctest --output-on-failure -L fuzz -j "$jobs")
fuzz_total=$(cd "$build" && ctest -N -L fuzz | sed -n 's/^Total Tests: //p')
stage fuzz

status=0
counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
export QUORIN_TEST_COUNTS="$counts"
# Some tests talk to the desktop keyring; give them a private session bus.
if command -v dbus-run-session >/dev/null; then
  QUORIN_IN_DBUS=1 dbus-run-session -- bash "$root/scripts/run-tests.sh" "$build" "$jobs" || status=$?
else
  bash "$root/scripts/run-tests.sh" "$build" "$jobs" || status=$?
fi
stage tests
echo "[test.sh] total: $((SECONDS - started)) s"
read -r failed total <"$counts" || { failed=1; total=0; }
# Fuzz targets all passed to get here.
echo "tests: $((total - failed + fuzz_total)) passed, $failed failed"
exit "$status"
