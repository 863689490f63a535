#!/usr/bin/env bash
# Runs the application with one command: installs what is missing, builds the
# core, `quorin` and the Sorv dashboard (RelWithDebInfo, in build/run), starts
# the core in ~/.sorv on ~/.sorv/core.sock (plus $SORV_CORE_ARGS) unless a
# core already listens there, then runs the dashboard (on its first start:
# identity, approval, grant; then it stays) beside `quorin`, which opens the
# page in Chromium. Every line of the three programs reaches the terminal with
# a short prefix. Ctrl-C, `quorin` ending or the dashboard failing stops
# `quorin`, the dashboard, then the core this script started; a core that was
# already running is left running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Programs built elsewhere (the tests' tree names all three): nothing is
# installed or built, the run itself is the same.
if [ -n "${SORV_CORE_BINARY:-}" ] && [ -n "${QUORIN_BINARY:-}" ] && [ -n "${SORV_DASHBOARD_BINARY:-}" ]; then
  core_bin=$SORV_CORE_BINARY quorin_bin=$QUORIN_BINARY dashboard_bin=$SORV_DASHBOARD_BINARY
else
  bash scripts/install-deps.sh
  build="${QUORIN_RUN_BUILD_DIR:-$root/build/run}"
  bash scripts/build-run.sh "$build"
  core_bin="$build/libs/sorv-core/sorv-core"
  quorin_bin="$build/backend/quorin"
  dashboard_bin="$build/tools/sorv-dashboard/sorv-dashboard"
fi

core_dir="$HOME/.sorv"
sock="$core_dir/core.sock"
mkdir -p "$core_dir"
# Only this user may reach the core's socket and files.
chmod 700 "$core_dir"
export SORV_SOCKET="$sock"

# Each program's lines with its prefix. The prefixing readers ignore Ctrl-C,
# so the programs' last lines still reach the terminal while they stop.
prefixed() { trap '' INT; exec sed -u "s/^/[$1] /"; }

# Every program runs in a process group of its own (job control on): Ctrl-C
# reaches only this script, which then stops them in order.
set -m
core_pid="" quorin_pid="" dashboard_pid=""
stop() {
  local pid
  for pid in "$quorin_pid" "$dashboard_pid" "$core_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  quorin_pid="" dashboard_pid="" core_pid=""
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

listening() { ss -xlH 2>/dev/null | grep -qF " $sock "; }

if listening; then
  echo "run.sh: using the core that already listens on $sock"
else
  log="$core_dir/core.log"
  : >"$log"
  # shellcheck disable=SC2086  # SORV_CORE_ARGS is a list of options
  (cd "$core_dir" && exec "$core_bin" -t "unix:$sock" ${SORV_CORE_ARGS:-}) \
    > >(tee -a "$log" | prefixed core) 2>&1 </dev/null &
  core_pid=$!
  # The core says where it listens once the socket accepts logins.
  for _ in $(seq 1 600); do
    grep -qF "App transport: unix:$sock " "$log" && break
    if ! kill -0 "$core_pid" 2>/dev/null; then
      echo "run.sh: the core ended before it listened; see $log" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep -qF "App transport: unix:$sock " "$log" || { echo "run.sh: the core did not listen on $sock within 60 s" >&2; exit 1; }
fi

"$dashboard_bin" > >(prefixed dashboard) 2>&1 </dev/null &
dashboard_pid=$!
"$quorin_bin" > >(prefixed quorin) 2>&1 </dev/null &
quorin_pid=$!

# Whichever ends first ends the run: `quorin` (its window closed), or the
# dashboard, which ends only when it fails (its last line says why).
status=0
wait -n "$quorin_pid" "$dashboard_pid" || status=$?
if ! kill -0 "$dashboard_pid" 2>/dev/null; then
  dashboard_pid=""
  echo "run.sh: the dashboard ended (its last line says why)" >&2
  if [ "$status" -eq 0 ]; then status=1; fi
fi
exit "$status"
