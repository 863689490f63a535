// A peer's envelope-list answer on arbitrary bytes: decoded as the RPC
// layer does, then read into envelopes. Nothing may crash or leak, and an
// answer either gives envelopes that hold what it said or one error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sorv-sync/protocol_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t(1) << 20)) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  auto envelopes = sorv_sync::protocol::decode_envelopes(*value);
  if (!envelopes.ok()) {
    if (envelopes.error().empty()) std::abort();
    return 0;
  }
  const auto* items = value->is_tag() ? nullptr : value->as_array();
  if (items && items->size() != envelopes->size()) std::abort();
  for (const auto& e : *envelopes) {
    if (static_cast<uint64_t>(e.envelope.time) != e.time) std::abort();
  }
  return 0;
}
