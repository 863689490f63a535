#!/usr/bin/env bash
# Runs ctest over an existing build; called by test.sh inside a session bus.
set -euo pipefail
build="$1"; jobs="$2"
if command -v gnome-keyring-daemon >/dev/null && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # An unlocked, throw-away keyring for the credential-store tests.
  echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
fi
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
