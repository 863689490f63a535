#!/usr/bin/env bash
# Runs ctest over an existing build; called by test.sh inside a session bus.
#   scripts/run-tests.sh BUILD_DIR JOBS [ctest arguments...]
# The fuzz targets' entries (label fuzz) are test.sh's fuzz stage of their
# own and are left out here.
# Prints the ten slowest tests after the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$1"; jobs="$2"; shift 2
if command -v gnome-keyring-daemon >/dev/null && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # An unlocked, throw-away keyring for the credential-store tests.
  echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
fi
cd "$build"
# A fresh tree has no record of how long each test takes, so ctest would
# start them in the order they were declared and leave the longest (the
# end-to-end and browser suites) for last; the committed costs let it start
# those first, beside the short ones.
costs="Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -f "$root/scripts/test-costs.txt" ]; then
  mkdir -p Testing/Temporary
  cp "$root/scripts/test-costs.txt" "$costs"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --output-on-failure -j "$jobs" --timeout 1500 -LE fuzz "$@" 2>&1 | tee "$log" || status=$?
echo "[run-tests] the ten slowest tests:"
# awk, not head, takes the first ten: head leaves as soon as it has them, and
# sort, still writing into the closed pipe, would end the script by SIGPIPE
# (pipefail) before the counts below are written.
sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log" |
  sort -rn | awk 'NR <= 10 { printf "[run-tests]   %8.1f s  %s\n", $1, $2 }'
# For test.sh's closing line: "<failed> <total>" from ctest's summary.
if [ -n "${QUORIN_TEST_COUNTS:-}" ]; then
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1 >"$QUORIN_TEST_COUNTS"
fi
exit "$status"
