#!/usr/bin/env bash
# scripts/npm-ci.sh against registries on loopback, each with an npm cache of
# its own in a temporary folder:
#   - a registry that refuses, and one that never answers: one line names
#     the package and the registry, and nothing is installed;
#   - a registry that serves the lock's package: it is installed;
#   - no registry at all: node_modules that matches the lock is left as it
#     is without a word or a fetch, and a removed node_modules comes back
#     from npm's cache.
# Usage: npm_ci_test.sh <npm-ci.sh> <fake_registry.mjs>
set -euo pipefail
script=$(realpath "$1")
registry=$(realpath "$2")
work=$(mktemp -d)
server=""
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
# The script keeps npm's output of a failed install in TMPDIR.
export TMPDIR=$work
fail() { echo "FAIL: $*"; exit 1; }

# One package, and a project whose lock pins it (by name, version and
# integrity, with no address, as the project's locks are).
mkdir -p "$work/tiny/package" "$work/project"
echo '{"name":"tiny","version":"1.0.0"}' >"$work/tiny/package/package.json"
tar -C "$work/tiny" -czf "$work/tiny.tgz" package
integrity=$(node -e 'const c = require("node:crypto"), fs = require("node:fs");
  console.log("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"))' "$work/tiny.tgz")
echo '{"name":"project","private":true,"devDependencies":{"tiny":"1.0.0"}}' >"$work/project/package.json"
cat >"$work/project/package-lock.json" <<LOCK
{"name":"project","lockfileVersion":3,"requires":true,"packages":{
 "":{"name":"project","devDependencies":{"tiny":"1.0.0"}},
 "node_modules/tiny":{"version":"1.0.0","integrity":"$integrity","dev":true}}}
LOCK

# start_server [--silent]: a registry on a free loopback port ($port).
start_server() {
  rm -f "$work/port"
  node "$registry" "$work/tiny.tgz" "$integrity" "$work/port" "$@" 2>>"$work/served" &
  server=$!
  until [ -s "$work/port" ]; do
    kill -0 "$server" 2>/dev/null || fail "the registry did not start"
    sleep 0.1
  done
  port=$(cat "$work/port")
}

# install <cache>: runs the script on the project; $status, $out, $err.
install() {
  status=0
  npm_config_registry="http://127.0.0.1:$port/" npm_config_cache="$work/$1" \
    bash "$script" "$work/project" project >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# check_one_line <npm's error code, a pattern>
check_one_line() {
  [ "$status" -eq 1 ] || fail "npm-ci.sh answered $status, not 1 (stderr: $err)"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "more than one line on stderr: $err"
  case "$err" in
    "project: npm ci could not fetch tiny from http://127.0.0.1:$port ("$1"; npm's output: "*"); once that registry answers, or with npm_config_registry naming one that does, run this again") ;;
    *) fail "unexpected failure line: $err" ;;
  esac
  [ ! -e "$work/project/node_modules/tiny" ] || fail "a package was installed from nowhere"
}

# A registry that refuses: the port of one that has stopped.
start_server
stop_server
install refused-cache
check_one_line ECONNREFUSED

# A registry that takes the connection and never answers, given a short
# time-out so that the test does not wait out the script's own.
start_server --silent
npm_config_fetch_timeout=1000 npm_config_fetch_retries=0 install silent-cache
stop_server
check_one_line "*"

# A registry that serves the package.
: >"$work/served"
start_server
install cache
[ "$status" -eq 0 ] || fail "the install from a registry that serves failed: $err"
[ -f "$work/project/node_modules/tiny/package.json" ] || fail "tiny was not installed"
grep -q '^served /tiny/-/tiny-1.0.0.tgz$' "$work/served" || fail "the tarball was not fetched"
stop_server

# No registry: node_modules matches the lock, so nothing runs, not even npm
# (its cache folder is never made).
install untouched-cache
[ "$status" -eq 0 ] && [ -z "$out$err" ] || fail "an installed folder was installed again: $out $err"
[ ! -e "$work/untouched-cache" ] || fail "npm ran for a folder that matches its lock"

# No registry, node_modules gone: npm's cache holds the package.
rm -rf "$work/project/node_modules"
install cache
[ "$status" -eq 0 ] || fail "the install from npm's cache failed: $err"
[ -f "$work/project/node_modules/tiny/package.json" ] || fail "tiny did not come back from the cache"
echo "npm-ci.sh fails in one line without a registry, and needs none for an installed folder or a full cache"
