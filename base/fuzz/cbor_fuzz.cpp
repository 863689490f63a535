// The CBOR decoder on arbitrary bytes. Whatever it accepts must re-encode
// canonically into bytes that decode back (to the end, nothing left over) to
// a value with those same canonical bytes; ordering the maps and encoding
// them as they stand must give those bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "base/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  size_t used = 0;
  auto v = cbor::decode_prefix(in, used);
  if (!v) return 0;
  if (used == 0 || used > size) {
    std::fprintf(stderr, "decode_prefix reported %zu bytes used of %zu\n", used, size);
    std::abort();
  }
  base::Bytes canon = cbor::to_canonical_vec_unbounded(*v);
  auto again = cbor::decode(canon, {.require_end = true});
  if (!again) {
    std::fprintf(stderr, "canonical bytes do not decode: %s\n", again.error().text.c_str());
    std::abort();
  }
  if (cbor::to_canonical_vec_unbounded(*again) != canon) {
    std::fprintf(stderr, "canonical form is not stable\n");
    std::abort();
  }
  if (cbor::encode_to_vec(cbor::canonicalize(*v)) != canon) {
    std::fprintf(stderr, "canonicalize and the canonical encoder disagree\n");
    std::abort();
  }
  return 0;
}
