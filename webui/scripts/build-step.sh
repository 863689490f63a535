#!/usr/bin/env bash
# The page project's steps inside the CMake build. Every build folder shares
# webui/node_modules, so the steps take a lock on it: installing holds it
# alone, building and testing share it (several build folders may build at
# once, but none installs while another reads the packages).
#
#   build-step.sh build <out-dir> [<vite config>]
#                                   install if the lock changed, type-check,
#                                   build a page (the application's, or the
#                                   one the config names) into <out-dir>
#   build-step.sh run <command...>  run a command (the tests) beside the packages
#
# NODE and NPM name the node and npm commands (default: those on the PATH).
# QUORIN_PAGE_TYPES_CHECKED=1 leaves out the type check, for a build whose
# sources were checked moments before: both pages are one TypeScript project,
# and the type check costs more than building a page.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
node=${NODE:-node}
npm=${NPM:-npm}
lockfile="$here/node_modules.lock"

# npm ci only when package-lock.json differs from what was installed last
# (see scripts/npm-ci.sh: without a network it fails in one line).
ensure_installed() {
  exec 9>"$lockfile"
  flock 9
  NPM="$npm" bash "$here/../scripts/npm-ci.sh" "$here" webui
  flock -u 9
}

step=${1:-}
shift || true
case "$step" in
  build)
    out=${1:?build-step.sh build <out-dir> [<vite config>]}
    config=${2:-vite.config.ts}
    ensure_installed
    exec 9>"$lockfile"
    flock -s 9
    # Build beside the folder and swap it in, so a failed build never leaves
    # a partial or empty page for the embedding to take.
    tmp="$out.partial"
    rm -rf "$tmp"
    if [ "${QUORIN_PAGE_TYPES_CHECKED:-}" != 1 ]; then
      "$node" node_modules/typescript/bin/tsc --noEmit -p .
    fi
    "$node" node_modules/vite/bin/vite.js build --config "$config" --outDir "$tmp" --emptyOutDir --logLevel warn
    rm -rf "$out"
    mv "$tmp" "$out"
    ;;
  run)
    exec 9>"$lockfile"
    flock -s 9
    "$@"
    ;;
  *)
    echo "usage: build-step.sh build <out-dir> [<vite config>] | run <command...>" >&2
    exit 2
    ;;
esac
