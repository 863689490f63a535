#!/usr/bin/env bash
# The core's folders are layers, each built on those below it: platform <
# crypto < store < peer < app < the loop (src/core*, the instance and its one
# loop). The other files in src/ itself (the CBOR helpers, the wire codes)
# lie beneath every layer. A file may include its own layer's headers and
# those of layers below; this lists every quoted include of the sources and
# fails, naming file and line, on one that reaches up. Headers of other
# libraries (dht/dht.h, utp/utp.hpp) are not the core's and pass. A layer
# that needs something of one above it declares the call it needs and the
# layer above fills it in (the core's callback tables, platform/platform.h).
# Which header of a lower folder a file may include (its face, and only
# from outside the folder) is subsystem_includes.sh's to check.
# Usage: layer_includes.sh <the core's src folder>
set -euo pipefail
src=$(realpath "$1")
order=(platform crypto store peer app loop)
layer_of() {  # a path under src/ -> its rank; the floor is 0
  local rel=$1 i
  if [[ $rel != */* ]]; then
    [[ $rel == core* ]] && rel=loop/$rel || { echo 0; return; }
  fi
  for i in "${!order[@]}"; do
    [ "${rel%%/*}" = "${order[$i]}" ] && { echo $((i + 1)); return; }
  done
  echo 0
}
status=0
while IFS=: read -r file line quote target; do
  rel=${file#"$src"/}
  # A quoted include is looked up beside the file first, then in src/; one
  # in angle brackets on the include path only (src/ among it).
  path="${file%/*}/$target"
  [[ $quote == '"' && -e "$path" ]] || path="$src/$target"
  [ -e "$path" ] || continue
  path=$(realpath "$path")
  [[ $path == "$src"/* ]] || continue
  inner=${path#"$src"/}
  from=$(layer_of "$rel")
  to=$(layer_of "$inner")
  [ "$to" -le "$from" ] && continue
  echo "$rel:$line: includes \"$target\", a layer above its own"
  status=1
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"]+"|<[^>]+>)' --include='*.h' --include='*.cpp' "$src" |
         sed -E 's/^([^:]+):([0-9]+):[^"<]*(["<])([^">]+)[">].*/\1:\2:\3:\4/' | sort -t: -k1,1 -k2,2n)
if [ "$status" -eq 0 ]; then
  echo "every include points down"
fi
exit "$status"
