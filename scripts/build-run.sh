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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_SANITIZE=OFF -DQUORIN_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$build" --target sorv-core-bin quorin sorv-dashboard
