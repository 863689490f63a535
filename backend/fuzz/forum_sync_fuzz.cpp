// What a peer sends the forum sync: a CBOR value from the input is read as
// the arguments of a forum.sync request and as a forum.sync answer. A
// request is either refused with one of its two texts or read with the key
// it carries, the `since` it carries when that is an unsigned integer (0
// otherwise); an answer is either refused with a text or read as records
// with 32-byte hashes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/cbor.hpp"
#include "forums/sync.hpp"
#include "sorv-sync/protocol_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  const cbor::CborValue& v = *value;

  auto args = forums::read_sync_args(v);
  if (args.ok()) {
    const auto& items = *v.as_array();
    const base::Bytes& key = *items[0].as_bytes();
    if (key.size() != 32 || !std::equal(key.begin(), key.end(), args->key.begin())) __builtin_trap();
    const cbor::CborValue* since = items.size() > 1 ? &items[1] : nullptr;
    const bool unsigned_since = since && since->is_integer() && !since->as_integer()->negative;
    if (args->since != (unsigned_since ? since->as_integer()->arg : 0)) __builtin_trap();
  } else {
    const std::string& m = args.error().message;
    if (args.error().code != 400) __builtin_trap();
    if (m != "expected [forumKey, since]" && m != "expected [forumKey: 32 bytes, since]") __builtin_trap();
    if ((m == "expected [forumKey, since]") != !v.is_array()) __builtin_trap();
  }

  auto records = sorv_sync::protocol::decode_envelopes(v);
  if (records.ok()) {
    for (const auto& r : *records)
      if (r.cursor() != r.received_at.value_or(r.time)) __builtin_trap();
  } else if (records.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
