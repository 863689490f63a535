#!/usr/bin/env bash
# The Node.js 18 check on a small tree of its own: each planted use of what
# Node.js 18 lacks is named with its file and line, each locked package whose
# engines leave 18.20 out is named, and what 18 has passes. Guards the check
# itself, which would otherwise pass the real tree just as well if it stopped
# seeing anything.
# Usage: check_node_features_test.sh <node> <check-node-features.mjs>
set -euo pipefail
node=$1
check=$(realpath "$2")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/tests" "$tree/page/src" "$tree/page/node_modules/late" "$tree/build"
# file | its lines
while IFS='|' read -r file lines; do
  printf '%b' "$lines" > "$tree/$file"
done <<'CASES'
tests/start.test.mjs|import { join } from 'node:path';\nconst here = import.meta.dirname;\nconst self = import.meta.filename;\n// import.meta.dirname in a comment is no use of it\n
tests/lists.mjs|const a = [3, 1].toSorted();\nconst b = Object.groupBy(a, (n) => n % 2);\nconst { promise } = Promise.withResolvers();\nconst both = new Set([1]).union(new Set([2]));\nconst firsts = new Map().values().map((v) => v[0]);\n
page/vite.config.ts|import { globSync } from 'node:fs';\nimport { styleText } from 'node:util';\n
page/src/module.tsx|export const last = [1, 2].findLast((n) => n > 1);\nexport const copy = structuredClone({ at: [1].at(-1) });\n
page/node_modules/late/index.js|export const here = import.meta.dirname;\n
build/generated.mjs|export const here = import.meta.dirname;\n
tests/fine.mjs|import { dirname } from 'node:path';\nimport { fileURLToPath } from 'node:url';\nexport const here = dirname(fileURLToPath(import.meta.url));\nexport const sorted = [...[3, 1]].sort();\nexport const rect = { union() {} };\nrect.union();\n
CASES
# Each locked package's engines: the ranges that admit 18.20.4 and those
# that do not, in the forms package locks carry.
cat > "$tree/page/package-lock.json" <<'LOCK'
{
  "name": "page",
  "lockfileVersion": 3,
  "packages": {
    "": { "name": "page", "engines": { "node": ">=18" } },
    "node_modules/a": { "version": "1.0.0", "engines": { "node": ">= 14" } },
    "node_modules/b": { "version": "1.0.0", "engines": { "node": "^18.0.0 || ^20.0.0 || >=22.0.0" } },
    "node_modules/c": { "version": "1.0.0", "engines": { "node": "18 - 20" } },
    "node_modules/d": { "version": "1.0.0", "engines": { "node": "~18.20.0" } },
    "node_modules/e": { "version": "1.0.0", "engines": { "node": ">=v12.22.7" } },
    "node_modules/f": { "version": "1.0.0", "engines": { "node": "^14.18.0 || >=16.0.0" } },
    "node_modules/g": { "version": "1.0.0", "engines": { "node": "18.x" } },
    "node_modules/late": { "version": "7.0.0", "engines": { "node": "^20.19.0 || >=22.12.0" } },
    "node_modules/x/node_modules/newer": { "version": "2.0.0", "engines": { "node": ">=20" } },
    "node_modules/patch": { "version": "1.0.0", "engines": { "node": ">=18.20.5" } },
    "node_modules/older": { "version": "1.0.0", "engines": { "node": "^16" } },
    "node_modules/below": { "version": "1.0.0", "engines": { "node": "<18.20" } }
  }
}
LOCK
expected="page/package-lock.json: late 7.0.0 needs Node.js ^20.19.0 || >=22.12.0, which leaves out 18.20.4
page/package-lock.json: newer 2.0.0 needs Node.js >=20, which leaves out 18.20.4
page/package-lock.json: patch 1.0.0 needs Node.js >=18.20.5, which leaves out 18.20.4
page/package-lock.json: older 1.0.0 needs Node.js ^16, which leaves out 18.20.4
page/package-lock.json: below 1.0.0 needs Node.js <18.20, which leaves out 18.20.4"
expected_scripts="page/vite.config.ts:1: Node.js 18.20.4 lacks fs.glob; use readdirSync(folder, { recursive: true }) and a filter
page/vite.config.ts:2: Node.js 18.20.4 lacks util.styleText; use plain text (no colours), or parsing the lines
tests/lists.mjs:1: Node.js 18.20.4 lacks Array.prototype.toSorted; use a copy first ([...list].sort(), .reverse(), .splice())
tests/lists.mjs:2: Node.js 18.20.4 lacks Object.groupBy; use a loop that fills the object or map
tests/lists.mjs:3: Node.js 18.20.4 lacks Promise.withResolvers; use new Promise((resolve, reject) => ...)
tests/lists.mjs:4: Node.js 18.20.4 lacks Set.prototype.union; use a loop over one set testing has() on the other
tests/lists.mjs:5: Node.js 18.20.4 lacks Iterator.prototype.map; use Array.from(iterator) first, then the array method
tests/start.test.mjs:2: Node.js 18.20.4 lacks import.meta.dirname; use dirname(fileURLToPath(import.meta.url)) ('node:path', 'node:url')
tests/start.test.mjs:3: Node.js 18.20.4 lacks import.meta.filename; use fileURLToPath(import.meta.url) ('node:url')"
expected="$expected_scripts
$expected"
status=0
got=$("$node" "$check" "$tree") || status=$?
if [ "$status" -ne 1 ] || [ "$got" != "$expected" ]; then
  echo "the check answered (status $status):"
  echo "$got"
  echo "expected (status 1):"
  echo "$expected"
  exit 1
fi
# What Node.js 18 has passes.
rm "$tree/tests/start.test.mjs" "$tree/tests/lists.mjs" "$tree/page/vite.config.ts" "$tree/page/package-lock.json"
status=0
got=$("$node" "$check" "$tree") || status=$?
if [ "$status" -ne 0 ]; then
  echo "the check failed a tree that keeps to Node.js 18 (status $status):"
  echo "$got"
  exit 1
fi
echo "the check names each planted use and locked package that Node.js 18.20 lacks, and passes the rest"
