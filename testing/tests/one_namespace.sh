#!/bin/bash
# The test-support library declares one namespace, sorv_test: helpers that
# every test reaches the same way, and no nested `X::testing` that would
# hide GoogleTest's ::testing inside namespace X.
# Usage: one_namespace.sh <testing folder>
set -u
dir=${1:?testing folder}
bad=$(grep -rnE '^[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]+[A-Za-z_][A-Za-z_0-9:]*[[:space:]]*\{' \
        "$dir/include" "$dir/src" |
      grep -vE 'namespace[[:space:]]+sorv_test(::[A-Za-z_0-9]+)*[[:space:]]*\{')
if [ -n "$bad" ]; then
  echo "namespaces other than sorv_test in the test-support library:" >&2
  echo "$bad" >&2
  exit 1
fi
