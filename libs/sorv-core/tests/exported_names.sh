#!/usr/bin/env bash
# Every function and object the core library exports carries the sorv_ prefix,
# so the core can link into any host beside other C libraries without a
# clash. Allowed besides: what the C++ runtime and the compilers emit
# (std:: instantiations, sanitizer and unwinding helpers) and tinycbor's own
# inline functions, which its header makes every includer emit.
# Usage: exported_names.sh <libsorv-core.a> <tinycbor cbor.h>
set -euo pipefail
lib=$1
header=$2
inline_names=$(grep -o 'CBOR_INLINE_API[^(]*(' "$header" | sed 's/($//; s/.*[ *]//' | sort -u)
bad=$(nm -gC --defined-only "$lib" |
  awk 'NF >= 3 && $2 ~ /^[A-Za-z]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -v -E '^(sorv_|std::|__gnu_cxx::|__odr_asan[._]|__clang_call_terminate$|DW\.ref\.|typeinfo |vtable |guard variable )' |
  sed 's/(.*//' | sort -u |
  grep -v -x -F -f <(printf '%s\n' $inline_names) || true)
if [ -n "$bad" ]; then
  echo "exported names without the sorv_ prefix:"
  echo "$bad"
  exit 1
fi
echo "every exported name starts with sorv_"
