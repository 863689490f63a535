#!/usr/bin/env bash
# Builds and runs the application: installs what is missing, builds the core
# and `quorin` (Release, in build/run), starts the core on the user's socket
# ($SORV_SOCKET, else ~/.sorv/core.sock) unless one already answers there,
# then runs `quorin`, which opens the page in Chromium. Closing the window
# ends `quorin`; a core this script started is stopped with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build="${QUORIN_RUN_BUILD_DIR:-$root/build/run}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_SANITIZE=OFF -DQUORIN_BENCH=OFF >/dev/null
cmake --build "$build" --target quorin sorv-core-bin

sock="${SORV_SOCKET:-$HOME/.sorv/core.sock}"
core_dir="$(dirname "$sock")"
mkdir -p "$core_dir"
# Only this user may reach the core's socket.
chmod 700 "$core_dir"

core_pid=""
stop_core() {
  if [ -n "$core_pid" ]; then
    kill "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
  fi
}
trap stop_core EXIT

if ss -xl 2>/dev/null | grep -qF " $sock "; then
  echo "run.sh: a core already listens on $sock"
else
  rm -f "$sock"
  # No dashboard exists yet in which to approve the app's login, so this
  # core lets every app of this user in (-Q); nearby broadcast and
  # listening stay off.
  (cd "$core_dir" && exec "$build/libs/sorv-core/sorv-core" -b -l -t "unix:$sock" -Q) \
    >"$core_dir/core.log" 2>&1 &
  core_pid=$!
  listening() { ss -xl 2>/dev/null | grep -qF " $sock "; }
  for _ in $(seq 1 100); do
    listening && break
    if ! kill -0 "$core_pid" 2>/dev/null; then
      echo "run.sh: the core did not start; see $core_dir/core.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  listening || { echo "run.sh: the core did not open $sock; see $core_dir/core.log" >&2; exit 1; }
  echo "run.sh: core started (log: $core_dir/core.log)"
fi

SORV_SOCKET="$sock" "$build/backend/quorin"
