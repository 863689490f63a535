#!/usr/bin/env bash
# Installs the packages a folder's package-lock.json pins into its
# node_modules, unless they are there already: a folder installed from the
# same lock before (node_modules/.quorin-lock-sha256 holds the lock's hash)
# needs no network at all. Otherwise npm ci runs within bounds, taking from
# npm's cache whatever it holds without asking the registry, so a machine
# that cannot reach the registry fails within a couple of minutes, with one
# line naming what could not be fetched and how to try again, instead of
# waiting out npm's default time-outs without a word.
#
# The caller holds whatever lock keeps other builds out of the folder.
#
#   npm-ci.sh <folder> [<name for messages>]
#
# NPM names the npm command (default: the one on the PATH). npm's own
# settings still apply (npm_config_registry, a .npmrc); so do its time-outs
# where one is set in the environment (npm_config_fetch_timeout and the
# others below), for a slow link that needs longer.
set -euo pipefail
if [ "${1:-}" = --help ] || [ $# -lt 1 ]; then
  sed -n '2,/^set -euo/{/^set/d;s/^# \{0,1\}//;p}' "$0"
  [ "${1:-}" = --help ]; exit
fi
folder=$1
name=${2:-$(basename "$folder")}
npm=${NPM:-npm}
cd "$folder"
marker=node_modules/.quorin-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat "$marker" 2>/dev/null)" = "$want" ]; then
  exit 0
fi

# Each request gets 30 s to answer and 30 s for its body (a tarball of the
# largest locked package at 200 kB/s), and is tried three times, one and
# then ten seconds apart: a registry that cannot be reached fails in about
# ten seconds, one that never answers in under two minutes.
export npm_config_fetch_timeout=${npm_config_fetch_timeout:-30000}
export npm_config_fetch_retries=${npm_config_fetch_retries:-2}
export npm_config_fetch_retry_mintimeout=${npm_config_fetch_retry_mintimeout:-1000}
export npm_config_fetch_retry_maxtimeout=${npm_config_fetch_retry_maxtimeout:-10000}

echo "$name: installing the packages pinned in package-lock.json (npm ci)"
log=$(mktemp "${TMPDIR:-/tmp}/npm-ci.XXXXXX")
if "$npm" ci --prefer-offline --no-audit --no-fund --loglevel=error >"$log" 2>&1; then
  rm -f "$log"
  echo "$want" >"$marker"
  exit 0
fi

# npm's error lines: "code X", and a line naming the request that failed.
code=$(sed -n 's/^npm \(error\|ERR!\) code \([A-Za-z0-9_]*\).*/\2/p' "$log" | head -n 1)
url=$(grep -o 'https\?://[^ ,]*' "$log" | head -n 1 || true)
if [ -z "$url" ]; then
  echo "$name: npm ci failed (${code:-no error code}; npm's output: $log)" >&2
  exit 1
fi
# A package's metadata is fetched from <registry>/<name>, its tarball from
# <registry>/<name>/-/<file>.tgz.
package=$(printf '%s\n' "$url" | sed -e 's|/-/.*||' -e 's|^https\?://[^/]*/||' -e 's|%2[fF]|/|g')
host=$(printf '%s\n' "$url" | sed 's|^\(https\?://[^/]*\).*|\1|')
echo "$name: npm ci could not fetch $package from $host (${code:-no error code}; npm's output: $log); once that registry answers, or with npm_config_registry naming one that does, run this again" >&2
exit 1
