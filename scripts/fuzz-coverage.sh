#!/usr/bin/env bash
# How far the fuzz targets reach: builds them with clang's source coverage in
# a tree of their own, replays each target's committed corpus once (plus, when
# given, what a fuzzing run found), and reports lines and functions reached by
# source file, then function by function for the files asked about.
#   scripts/fuzz-coverage.sh [-f FILE-REGEX] [-k] [TARGET...]
# TARGET: fuzz target names (default: every one). -f: files to list function
# by function (a regex over their paths, e.g. 'dht/src|store_inbound').
# -k: keep the coverage tree (default: delete it when done, it is large).
# The tree is build/fuzz-coverage (QUORIN_COVERAGE_BUILD_DIR to change it);
# QUORIN_COVERAGE_EXTRA names a folder holding one more corpus folder per
# target (e.g. build/fuzz/fuzz-work, where scripts/fuzz.sh leaves new inputs
# in <target>/new). The report goes to stdout and to <tree>/report.txt.
#
# -p: functions only, from the fuzz tree itself (build/fuzz, or
# QUORIN_FUZZ_BUILD_DIR) instead of a coverage tree: each target replays its
# corpus with libFuzzer's -print_coverage=1, and a function counts as
# reached when one of the targets entered it. No second tree to build, so
# it answers in minutes where the coverage tree takes an hour on a busy
# machine; functions run only while a target builds its fixture may be
# missed, so its figures are a floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=""
keep=0
entries=0
while getopts "f:kp" opt; do
  case "$opt" in
    f) files="$OPTARG" ;;
    k) keep=1 ;;
    p) entries=1 ;;
    *) echo "usage: $0 [-f FILE-REGEX] [-k] [-p] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if [ "$entries" = 1 ]; then
  build="${QUORIN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "fuzz-coverage: no fuzz tree in $build (scripts/fuzz.sh makes one)" >&2
    exit 2
  fi
  [ $# -eq 0 ] && set -- $(ls "$build/fuzz-targets" | sed 's/\.env$//')
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake --build "$build" -j "${QUORIN_JOBS:-2}" --target $(printf 'fuzz_%s ' "$@")
  export PATH="/usr/lib/llvm-16/bin:$PATH"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0"
  out="$build/coverage-entries"
  rm -rf "$out"
  mkdir -p "$out"
  for target in "$@"; do
    binary=""; corpus=""; dict=""
    # shellcheck disable=SC1090
    . "$build/fuzz-targets/$target.env"
    dirs=("$corpus")
    extra="${QUORIN_COVERAGE_EXTRA:-}/$target/new"
    if [ -n "${QUORIN_COVERAGE_EXTRA:-}" ] && [ -d "$extra" ]; then dirs+=("$extra"); fi
    "$binary" -runs=0 -print_coverage=1 "${dirs[@]}" >"$out/$target.log" 2>&1 ||
      echo "fuzz-coverage: $target stopped with a failure while replaying (see $out/$target.log)" >&2
  done
  # One line a function: COVERED_FUNC or UNCOVERED_FUNC, its counts, its
  # name, then its file and line. Files are named below the tree's sources.
  {
    echo "# fuzz coverage (function entries) over: $*"
    cat "$out"/*.log | awk -v files="$files" '
      /^(UN)?COVERED_FUNC: / {
        where = $NF; sub(/:[0-9]+$/, "", where)
        n = split(where, parts, "/\\.\\./"); file = parts[n]; sub(/^(\.\.\/)+/, "", file)
        if (file ~ /(^\/usr\/|(^|\/)build\/|\/fuzz\/|\/tests?\/|_deps\/)/ || file ~ /^\//) next
        name = ""; for (i = 6; i < NF; ++i) name = name (i > 6 ? " " : "") $i
        gsub(/\(anonymous namespace\)::/, "", name); sub(/\(.*/, "", name)
        key = file SUBSEP name SUBSEP $NF
        if (!(key in seen)) { seen[key] = 0; total[file]++ }
        if ($1 == "COVERED_FUNC:" && !seen[key]) { seen[key] = 1; reached[file]++ }
      }
      END {
        printf "%-70s %s\n", "File", "Functions reached"
        for (f in total) printf "%-70s %d/%d\n", f, reached[f] + 0, total[f] | "sort"
        close("sort")
        if (files == "") exit
        for (key in seen) {
          split(key, k, SUBSEP)
          if (k[1] ~ files) detail[k[1]] = detail[k[1]] sprintf("  %-9s %s\n", seen[key] ? "reached" : "UNREACHED", k[2])
        }
        for (f in detail) { printf "\n## %s\n", f; printf "%s", detail[f] | "sort"; close("sort") }
      }'
  } | tee "$out/report.txt"
  exit 0
fi

llvm_bin=/usr/lib/llvm-16/bin
for tool in llvm-cov llvm-profdata; do
  if [ ! -x "$llvm_bin/$tool" ]; then
    echo "fuzz-coverage: $llvm_bin/$tool is missing (scripts/install-deps.sh installs llvm-16)" >&2
    exit 2
  fi
done

build="${QUORIN_COVERAGE_BUILD_DIR:-$root/build/fuzz-coverage}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cov_flags="-O1 -fprofile-instr-generate -fcoverage-mapping"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$cov_flags" -DCMAKE_C_FLAGS="$cov_flags" \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=mold -fprofile-instr-generate" >/dev/null
fi

if [ $# -eq 0 ]; then
  # Every target the tree knows (configuring wrote one .env file each).
  set -- $(ls "$build/fuzz-targets" | sed 's/\.env$//')
fi
cmake --build "$build" -j "${QUORIN_JOBS:-2}" --target $(printf 'fuzz_%s ' "$@")

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0"
for target in "$@"; do
  binary=""; corpus=""; dict=""
  # shellcheck disable=SC1090
  . "$build/fuzz-targets/$target.env"
  dirs=("$corpus")
  extra="${QUORIN_COVERAGE_EXTRA:-}/$target/new"
  if [ -n "${QUORIN_COVERAGE_EXTRA:-}" ] && [ -d "$extra" ]; then dirs+=("$extra"); fi
  # -runs=0: each input of the folders once, then stop.
  LLVM_PROFILE_FILE="$profiles/$target.profraw" "$binary" -runs=0 "${dirs[@]}" >"$profiles/$target.log" 2>&1 ||
    echo "fuzz-coverage: $target stopped with a failure while replaying (see $profiles/$target.log)" >&2
  objects+=(-object "$binary")
done
"$llvm_bin/llvm-profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"

# Only the project's own sources: not the system's, not generated files.
ignore='(^/usr/|/build/|/fuzz/|/tests?/|_deps/)'
report="$build/report.txt"
{
  echo "# fuzz coverage over: $*"
  "$llvm_bin/llvm-cov" report "${objects[@]:1}" -instr-profile="$profiles/merged.profdata" \
    -ignore-filename-regex="$ignore" -show-region-summary=false -show-branch-summary=false
  if [ -n "$files" ]; then
    # The report names files below the sources' common folder: each is
    # matched to the tracked file it means before FILE-REGEX is applied.
    tracked=$(git -C "$root" ls-files)
    mapfile -t sources < <("$llvm_bin/llvm-cov" report "${objects[@]:1}" -instr-profile="$profiles/merged.profdata" \
      -ignore-filename-regex="$ignore" 2>/dev/null | awk 'NF > 3 && $1 ~ /\./ {print $1}')
    for src in "${sources[@]}"; do
      rel=$(grep -E "(^|/)${src//./\\.}\$" <<<"$tracked" | head -1 || true)
      [ -n "$rel" ] && grep -qE "$files" <<<"$rel" || continue
      echo
      echo "## $rel"
      # One line a function: whether any of its lines ran, and its name
      # without its parameters. After the name come the counts: regions,
      # missed regions and their share, then the same three for lines.
      "$llvm_bin/llvm-cov" report "${objects[@]:1}" -instr-profile="$profiles/merged.profdata" -show-functions \
        -Xdemangler=c++filt "$root/$rel" |
        awk '/^File |^Name |^-+$|^TOTAL / { next }
             match($0, /[ \t]+[0-9]+[ \t]+[0-9]+[ \t]+[0-9.]+%/) {
               name = substr($0, 1, RSTART - 1); split(substr($0, RSTART), n, /[ \t]+/)
               gsub(/\(anonymous namespace\)::/, "", name); sub(/\(.*/, "", name)
               printf "  %-9s %s\n", (n[5] > n[6] ? "reached" : "UNREACHED"), name }'
    done
  fi
} | tee "$report.tmp"
mv "$report.tmp" "$report"
if [ "$keep" = 0 ]; then
  cp "$report" "$root/build/fuzz-coverage-report.txt" 2>/dev/null || true
  rm -rf "$build"
  echo "fuzz-coverage: report kept as build/fuzz-coverage-report.txt; tree removed" >&2
fi
