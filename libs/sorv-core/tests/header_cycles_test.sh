#!/usr/bin/env bash
# The loop check on a small tree of its own: a loop through three headers in
# two folders is named, and shared includes that meet without a loop pass.
# Usage: header_cycles_test.sh <header_cycles.sh>
set -euo pipefail
check=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
run() {  # folder, then file|lines pairs
  local src=$tree/$1
  shift
  mkdir -p "$src/app" "$src/store"
  for entry in "$@"; do printf '%b' "${entry#*|}" > "$src/${entry%%|*}"; done
  bash "$check" "$src"
}
status=0
got=$(run loop 'core.h|#include "app/app.h"\n' 'app/app.h|#include "util.h"\n#include <cstdint>\n' \
          'app/util.h|  #  include "core.h"\n' 'store/store.h|#include "app/app.h"\n') || status=$?
if [ "$status" -ne 1 ] || ! grep -q '^  core.h$' <<< "$got" || ! grep -q '^  app/app.h$' <<< "$got" ||
   ! grep -q '^  app/util.h$' <<< "$got" || grep -q 'store' <<< "$got"; then
  echo "a loop of core.h, app/app.h and app/util.h was answered (status $status):"
  echo "$got"
  exit 1
fi
got=$(run diamond 'core.h|#include "app/app.h"\n#include "store/store.h"\n' 'app/app.h|#include "store/store.h"\n' \
          'store/store.h|#include "base.h"\n#include "missing.h"\n' 'base.h|') || {
  echo "headers that meet without a loop were refused:"
  echo "$got"
  exit 1
}
echo "the check names the headers of a loop and passes shared includes"
