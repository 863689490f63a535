#!/usr/bin/env bash
# Runs the application with one command: installs what is missing, builds the
# core, `quorin` and the setup tool (RelWithDebInfo, in build/run), starts the
# core in ~/.sorv on ~/.sorv/core.sock (plus $SORV_CORE_ARGS) unless a core
# already listens there, then runs the setup tool (identity, approval, grant)
# beside `quorin`, which opens the page in Chromium. Every line of the three
# programs reaches the terminal with a short prefix. Ctrl-C, or `quorin`
# ending, stops `quorin`, the tool, then the core this script started; a
# core that was already running is left running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build="${QUORIN_RUN_BUILD_DIR:-$root/build/run}"
# A warning fails the build only where CI runs it (CI set): a user's newer
# compiler may warn where ours does not, and must still get a program.
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_SANITIZE=OFF -DQUORIN_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$build" --target sorv-core-bin quorin quorin-setup

core_bin="$build/libs/sorv-core/sorv-core"
quorin_bin="$build/backend/quorin"
setup_bin="$build/tools/quorin-setup/quorin-setup"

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
core_pid="" quorin_pid="" setup_pid=""
stop() {
  local pid
  for pid in "$quorin_pid" "$setup_pid" "$core_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  quorin_pid="" setup_pid="" core_pid=""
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

"$setup_bin" > >(prefixed setup) 2>&1 </dev/null &
setup_pid=$!
"$quorin_bin" > >(prefixed quorin) 2>&1 </dev/null &
quorin_pid=$!

# The tool ends first; a failing tool ends the run with its text.
if ! wait "$setup_pid"; then
  setup_pid=""
  echo "run.sh: the setup tool failed (its last line says why)" >&2
  exit 1
fi
setup_pid=""
status=0
wait "$quorin_pid" || status=$?
quorin_pid=""
exit "$status"
