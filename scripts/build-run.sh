#!/usr/bin/env bash
# Builds the programs the run command starts (the core, `quorin`, the Sorv
# dashboard) in the given folder, RelWithDebInfo without sanitizers. A warning
# fails the build only where CI runs it (CI set): a user's newer compiler may
# warn where ours does not, and must still get a program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="${1:?usage: build-run.sh <build folder>}"
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi
# QUORIN_RUN_WARNINGS_ONLY set: the build is made only for its warnings and
# removed at once (CI), so it writes no debug information, which is a large
# part of compiling at this level and changes no warning.
# Its libraries then compile in batches as the test tree's do, which about
# halves its cost and warns as the files alone do; the programs people run
# keep one unit a file.
flags=("-DQUORIN_UNITY=OFF")
if [ -n "${QUORIN_RUN_WARNINGS_ONLY:-}" ]; then
  flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DQUORIN_UNITY=ON")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_SANITIZE=OFF -DQUORIN_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" "${flags[@]}" >/dev/null
cmake --build "$build" --target sorv-core-bin quorin sorv-dashboard
