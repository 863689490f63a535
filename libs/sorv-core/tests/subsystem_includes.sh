#!/usr/bin/env bash
# The core's sources sit in one folder per subsystem under src/; the loop,
# its host and the CBOR helpers sit in src/ itself. A subsystem offers the
# others what they may use through one header named after its folder
# (peer/peer.h); everything else in the folder is its own. This lists every
# include of the sources and fails, naming file and line, on one that
# reaches into another subsystem past that header. Headers of other
# libraries (dht/dht.h, utp/utp.hpp) are not the core's folders and pass.
# Inside a folder it is the other way round: a file includes the sibling
# headers it uses and never its own folder's face, which gathers what the
# layers above call and would tie every module of the folder to every other.
# The platform's face is the exception: it is also where the core instance
# every platform module works on is declared.
# Usage: subsystem_includes.sh <the core's src folder>
set -euo pipefail
src=$(realpath "$1")
status=0
while IFS=: read -r file line quote target; do
  rel=${file#"$src"/}
  own=""
  [[ $rel == */* ]] && own=${rel%%/*}
  # A quoted include is looked up beside the file first, then in src/; one
  # in angle brackets on the include path only (src/ among it).
  path="${file%/*}/$target"
  [[ $quote == '"' && -e "$path" ]] || path="$src/$target"
  [[ $path == */../* || $path == */./* ]] && path=$(realpath -m "$path")
  [[ $path == "$src"/*/* ]] || continue
  inner=${path#"$src"/}
  folder=${inner%%/*}
  if [ "$folder" = "$own" ]; then
    if [ "$inner" = "$own/$own.h" ] && [ "$own" != platform ]; then
      echo "$rel:$line: includes \"$target\", its own folder's face; include the sibling headers it uses"
      status=1
    fi
    continue
  fi
  [ -d "$src/$folder" ] || continue
  [ "$inner" = "$folder/$folder.h" ] && continue
  echo "$rel:$line: includes \"$target\"; other folders reach $folder/ only through \"$folder/$folder.h\""
  status=1
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"]+"|<[^>]+>)' \
           --include='*.h' --include='*.cpp' "$src" |
         sed -E 's/^([^:]+):([0-9]+):[^"<]*(["<])([^">]+)[">].*/\1:\2:\3:\4/' | sort -t: -k1,1 -k2,2n)
if [ "$status" -eq 0 ]; then
  echo "every subsystem is reached through its own header, and none from inside"
fi
exit "$status"
