#!/usr/bin/env bash
# The check that every file compiles alone (quorin-lone-compiles, see
# cmake/quorin.cmake), on a small project of its own: three files batched
# into one unit, one of which uses std::map without including <map>. The
# batch builds, since a neighbour before it includes <map>; the check fails
# and names that file, and passes once the file includes what it uses. The
# batch's first file is left to the batch build, which fails on it instead.
# Guards the check itself, which would otherwise pass the real tree just as
# well if it stopped compiling anything.
# Usage: lone_compiles_test.sh <cmake/quorin.cmake> <C++ compiler>
set -euo pipefail
rules=$(realpath "$1")
compiler=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/include" "$tree/src/src"
cat >"$tree/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(planted CXX)
set(CMAKE_CXX_STANDARD 20)
# One batch for the three files, whatever their names hash to.
set(QUORIN_UNITY ON CACHE BOOL "")
set(QUORIN_UNITY_BATCH 1000000 CACHE STRING "")
include("$rules")
add_library(planted STATIC src/counts.cpp src/names.cpp src/totals.cpp)
quorin_library_faces(planted)
CMAKE
printf '#include <map>\n#include <string>\nint counts() { std::map<std::string, int> m; return int(m.size()); }\n' \
  >"$tree/src/src/counts.cpp"
printf '#include <string>\nint names() { std::map<std::string, int> m; return int(m.size()); }\n' \
  >"$tree/src/src/names.cpp"
printf '#include <vector>\nint totals() { std::vector<int> v; return int(v.size()); }\n' \
  >"$tree/src/src/totals.cpp"
fail() { echo "FAIL: $*"; exit 1; }

cmake -S "$tree/src" -B "$tree/build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >"$tree/configure.log" 2>&1 ||
  { cat "$tree/configure.log"; fail "the small project did not configure"; }
grep -q '#include "../../src/src/names.cpp"' "$tree/build/planted.batches/counts.cpp" ||
  fail "the three files were not batched into one unit"
cmake --build "$tree/build" --target planted >"$tree/batch.log" 2>&1 ||
  { cat "$tree/batch.log"; fail "the batch did not build"; }

status=0
cmake --build "$tree/build" --target quorin-lone-compiles -- -k 0 >"$tree/alone.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || { cat "$tree/alone.log"; fail "the check passed a file that uses std::map without <map>"; }
grep -q '^FAILED: .*names\.cpp' "$tree/alone.log" || { cat "$tree/alone.log"; fail "the check did not name names.cpp"; }
grep -q "names.cpp:2:.*map" "$tree/alone.log" || { cat "$tree/alone.log"; fail "no compiler error at names.cpp's use of map"; }
if grep -q '^FAILED: .*\(counts\|totals\)\.cpp' "$tree/alone.log"; then
  cat "$tree/alone.log"; fail "the check failed a file that includes what it uses"
fi

sed -i '1i #include <map>' "$tree/src/src/names.cpp"
cmake --build "$tree/build" --target quorin-lone-compiles >"$tree/alone.log" 2>&1 ||
  { cat "$tree/alone.log"; fail "the check failed once every file includes what it uses"; }

# The batch's first file has nothing before it there, so the check leaves it
# to the batch build, which must then catch what it forgot.
sed -i '/#include <map>/d' "$tree/src/src/counts.cpp"
if cmake --build "$tree/build" --target planted >"$tree/batch.log" 2>&1; then
  cat "$tree/batch.log"; fail "the batch built a first file that uses std::map without <map>"
fi
grep -q "counts.cpp:2:.*map" "$tree/batch.log" || { cat "$tree/batch.log"; fail "no compiler error at counts.cpp's use of map"; }
echo "the check names the file that compiles only in its batch, and passes once it includes what it uses;" \
  "the batch itself catches its first file"
