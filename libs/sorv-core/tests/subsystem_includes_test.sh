#!/usr/bin/env bash
# The include check on a small tree of its own: every way a file can reach
# past another subsystem's header, or include its own folder's, is named
# with its file and line, and the ways that are allowed pass. Guards the check itself, which would otherwise
# pass the real tree just as well if it stopped seeing anything.
# Usage: subsystem_includes_test.sh <subsystem_includes.sh>
set -euo pipefail
check=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
src=$tree/src
mkdir -p "$src/app" "$src/peer" "$src/store" "$src/platform"
touch "$src/peer/peer.h" "$src/peer/peer_link.h" "$src/store/store.h" "$src/store/config.h" "$src/app/app.h" \
      "$src/app/rpc.h" "$src/core.h" "$src/platform/platform.h" "$src/platform/lookup.h"
# file | its lines
while IFS='|' read -r file lines; do
  printf '%b' "$lines" > "$src/$file"
done <<'CASES'
app/login.cpp|#include "login.h"\n#include "app/rpc.h"\n#include "peer/peer.h"\n#include "peer/peer_link.h"\n
app/api.cpp|#include "core.h"\n#include "../store/config.h"\n#include "./../store/./store.h"\n#include "dht/dht.h"\n
peer/relay.cpp|  #  include <store/config.h>\n#include <sys/socket.h>\n#include "utp/utp.hpp"\n
core.cpp|#include "app/app.h"\n#include "app/rpc.h"\n
peer/peer_link.cpp|#include "peer_link.h"\n#include "peer.h"\n#include "store/store.h"\n
store/config.cpp|#include "config.h"\n#include "../store/store.h"\n
app/rpc.cpp|#include "rpc.h"\n  #  include <app/app.h>\n
platform/lookup.cpp|#include "lookup.h"\n#include "platform.h"\n
CASES
expected='app/api.cpp:2: includes "../store/config.h"; other folders reach store/ only through "store/store.h"
app/login.cpp:4: includes "peer/peer_link.h"; other folders reach peer/ only through "peer/peer.h"
app/rpc.cpp:2: includes "app/app.h", its own folder'"'"'s face; include the sibling headers it uses
core.cpp:2: includes "app/rpc.h"; other folders reach app/ only through "app/app.h"
peer/peer_link.cpp:2: includes "peer.h", its own folder'"'"'s face; include the sibling headers it uses
peer/relay.cpp:1: includes "store/config.h"; other folders reach store/ only through "store/store.h"
store/config.cpp:2: includes "../store/store.h", its own folder'"'"'s face; include the sibling headers it uses'
status=0
got=$(bash "$check" "$src") || status=$?
if [ "$status" -ne 1 ] || [ "$got" != "$expected" ]; then
  echo "the check answered (status $status):"
  echo "$got"
  echo "expected (status 1):"
  echo "$expected"
  exit 1
fi
echo "the check names each stray include and passes the allowed ones"
