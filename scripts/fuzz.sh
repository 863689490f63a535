#!/usr/bin/env bash
# Runs one fuzz target: replays its committed corpus, then fuzzes for SECONDS
# (default 60). New inputs go to a scratch folder in the build tree, never into
# the committed corpus; a crash input is written beside them and named on exit.
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer flags...]
# The fuzz tree is build/fuzz (QUORIN_FUZZ_BUILD_DIR to change it); it is
# configured with clang-16 and the target built when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 TARGET [SECONDS] [libFuzzer flags...]" >&2
  exit 2
fi
target="$1"; shift
seconds="${1:-60}"; [ $# -gt 0 ] && shift
build="${QUORIN_FUZZ_BUILD_DIR:-$root/build/fuzz}"

if [ -z "${QUORIN_FUZZ_NO_BUILD:-}" ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CC="${CC:-clang-16}" CXX="${CXX:-clang++-16}" \
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_FUZZ=ON \
        -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1" >/dev/null
  fi
  cmake --build "$build" --target "fuzz_$target" -j "${QUORIN_JOBS:-$(nproc)}"
fi

env_file="$build/fuzz-targets/$target.env"
if [ ! -f "$env_file" ]; then
  echo "fuzz: no target '$target' in $build; known: $(ls "$build/fuzz-targets" 2>/dev/null | sed 's/\.env$//' | tr '\n' ' ')" >&2
  exit 2
fi
binary=""; corpus=""; dict=""; rss_limit_mb=2048
# shellcheck disable=SC1090
. "$env_file"

work="$build/fuzz-work/$target"
rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts"
# The target's memory limit (its RSS_LIMIT_MB); a later -rss_limit_mb among
# the extra flags wins.
args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb="$rss_limit_mb" -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
[ -n "$dict" ] && args+=(-dict="$dict")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
"$binary" "${args[@]}" "$@" "$work/new" "$corpus" || status=$?
if [ "$status" != 0 ]; then
  echo "fuzz: $target failed (exit $status); inputs: $(ls "$work/artifacts" | sed "s|^|$work/artifacts/|" | tr '\n' ' ')" >&2
fi
exit "$status"
