#!/usr/bin/env bash
# Installs what is missing, builds everything (tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, benchmarks too) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# The browser tests' pinned packages, exactly as locked.
(cd webshell/tests/browser && npm ci --no-audit --no-fund --loglevel=error)

# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
build="${QUORIN_BUILD_DIR:-$root/build/test}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1"
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The fuzz targets, in a clang tree of their own holding only them and what
# they link: each replays its committed corpus, then fuzzes briefly.
fuzz_build="${QUORIN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1"
cmake --build "$fuzz_build" --target quorin-fuzz -j "$jobs"
(cd "$fuzz_build" && ctest --output-on-failure -L fuzz -j "$jobs")
# Some tests talk to the desktop keyring; give them a private session bus.
if [ -z "${QUORIN_IN_DBUS:-}" ] && command -v dbus-run-session >/dev/null; then
  export QUORIN_IN_DBUS=1
  exec dbus-run-session -- bash "$root/scripts/run-tests.sh" "$build" "$jobs"
fi
exec bash "$root/scripts/run-tests.sh" "$build" "$jobs"
