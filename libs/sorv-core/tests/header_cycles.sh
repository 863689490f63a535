#!/usr/bin/env bash
# No header of the core includes itself again through others. In such a
# loop `#pragma once` cuts one header off halfway, so what it declares
# depends on which header of the loop a source happened to include first.
# This lists every header's includes of the core's own headers and fails,
# naming the headers of each loop, on one.
# Usage: header_cycles.sh <the core's src folder>
set -euo pipefail
src=$(realpath "$1")
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS=: read -r file target; do
  # Looked up beside the header first, then in src/, as the compiler does.
  path="${file%/*}/$target"
  [ -e "$path" ] || path="$src/$target"
  [ -e "$path" ] || continue
  path=$(realpath "$path")
  echo "${file#"$src"/} ${path#"$src"/}" >> "$edges"
done < <(grep -r -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' --include='*.h' "$src" |
         sed -E 's/^([^:]+):[^"]*"([^"]+)".*/\1:\2/')
if ! loops=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
  echo "headers that include each other in a loop:"
  sed -n 's/^tsort: \([^:]*\)$/  \1/p' <<< "$loops"
  exit 1
fi
echo "no header includes itself again through others"
