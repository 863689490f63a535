#!/usr/bin/env bash
# The layer check on a small tree of its own: every include that reaches a
# layer above its file's is named with file and line, whichever way it is
# written; includes of the own layer, of layers below, of the floor and of
# other libraries pass. Guards the check itself, which would otherwise pass
# the real tree just as well if it stopped seeing anything.
# Usage: layer_includes_test.sh <layer_includes.sh>
set -euo pipefail
check=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
src=$tree/src
mkdir -p "$src/platform" "$src/crypto" "$src/store" "$src/peer" "$src/app" "$src/dht"
touch "$src/platform/platform.h" "$src/crypto/crypto.h" "$src/store/store.h" "$src/peer/peer.h" "$src/peer/peer_link.h" \
      "$src/app/app.h" "$src/core.h" "$src/cbor_helpers.h" "$src/dht/dht.h"
# file | its lines
while IFS='|' read -r file lines; do
  printf '%b' "$lines" > "$src/$file"
done <<'CASES'
platform/platform.cpp|#include "platform.h"\n#include "cbor_helpers.h"\n#include "core.h"\n#include "crypto/crypto.h"\n
crypto/host_key.cpp|#include "platform/platform.h"\n  #  include "../store/store.h"\n#include <store/store.h>\n
store/config.cpp|#include "crypto/crypto.h"\n#include "peer/peer.h"\n#include "dht/dht.h"\n
peer/peer_link.cpp|#include "peer_link.h"\n#include "store/store.h"\n#include "app/app.h"\n
app/api.cpp|#include "peer/peer.h"\n#include "core.h"\n
cbor_helpers.cpp|#include "cbor_helpers.h"\n#include "platform/platform.h"\n
core.cpp|#include "core.h"\n#include "app/app.h"\n#include "platform/platform.h"\n
CASES
expected='app/api.cpp:2: includes "core.h", a layer above its own
cbor_helpers.cpp:2: includes "platform/platform.h", a layer above its own
crypto/host_key.cpp:2: includes "../store/store.h", a layer above its own
crypto/host_key.cpp:3: includes "store/store.h", a layer above its own
peer/peer_link.cpp:3: includes "app/app.h", a layer above its own
platform/platform.cpp:3: includes "core.h", a layer above its own
platform/platform.cpp:4: includes "crypto/crypto.h", a layer above its own
store/config.cpp:2: includes "peer/peer.h", a layer above its own'
status=0
got=$(bash "$check" "$src") || status=$?
if [ "$status" -ne 1 ] || [ "$got" != "$expected" ]; then
  echo "the check answered (status $status):"
  echo "$got"
  echo "expected (status 1):"
  echo "$expected"
  exit 1
fi
echo "the check names each upward include and passes the rest"
