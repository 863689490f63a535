// Reading a peer's envelope-list answer: the `data` of a `document.discover`
// or `document.pull` acknowledgement (and of the forum pull, which answers
// in the same form) turned into envelopes for the inbound path.
//
// The peer writes one array of maps {hash, data, time, receivedAt?,
// signed?}, each signature {uid, signerId?, algo, sign, claim?}. The reader
// does not rely on that order: keys may come in any order, keys it does not
// know are skipped whatever they hold, tags around arrays, maps, keys, byte
// strings and texts are stepped over, and times may come as positive
// bignums. A null is "absent" only as it stands: a tagged null is a value.
//
// The first fault ends the reading and nothing of the answer is used: the
// result is one text, "invalid type: <found>, expected <array|map|str|bytes|
// u64|(big)int>", "missing field `<key>`", "duplicate field `<key>`",
// "Hash must be 32 bytes, got <n>" or "bigint too large". <found> names the
// offending value's kind ("null", "map", "sequence", "byte string",
// "negative integer", "large integer", …).
//
// Thread safety: a pure function over its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/envelope.hpp"

namespace sorv_sync::protocol {

// One envelope of an answer. `envelope` is what the store's inbound path
// takes; its signed 64-bit times are the bits of the unsigned ones here,
// which are the values the peer sent and the ones cursors are made of.
struct ReceivedEnvelope {
  store::Envelope envelope;
  uint64_t time = 0;
  std::optional<uint64_t> received_at;

  // How far this envelope takes a sync cursor: receivedAt when the peer
  // gave one, else time.
  uint64_t cursor() const { return received_at.value_or(time); }
  bool operator==(const ReceivedEnvelope&) const = default;
};

// The envelopes of `data` in answer order, or the text of its first fault.
base::Expected<std::vector<ReceivedEnvelope>, std::string> decode_envelopes(const cbor::CborValue& data);

}  // namespace sorv_sync::protocol
