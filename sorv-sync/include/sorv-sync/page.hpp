// The page rule of every envelope-list answer a peer method gives (the
// document sync's and the forum sync's): one exact encoding of the list
// (envelopes_to_value), and how much of a selection sorted by receivedAt one
// answer carries (page_length). A page ends at the end of a receivedAt
// group, because a peer's cursor is exclusive: the peer asks again from the
// newest receivedAt it got, and a group cut in two would lose its rest.
//
// The list is a definite-length array of maps, keys in the order hash,
// data, time, receivedAt, signed (signature maps: uid, signerId, algo,
// sign, claim), shortest heads throughout.
//
// Thread safety: pure functions over their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/envelope.hpp"
#include "sorv-sync/runner.hpp"

namespace sorv_sync::protocol {

using cbor::CborValue;

// What one page's encoded list may take, unless the first receivedAt group
// alone is larger.
inline constexpr size_t kPageBudget = size_t(2) << 20;
// The largest reply frame a peer can be sent (the runner's limit, which
// leaves room for `peer.send` and the core's frame around it).
inline constexpr size_t kMaxReplyFrame = sorv_sync::runner::kMaxPeerFrame;
// What {ack: id, data: list} adds to the list at most.
inline constexpr size_t kAckWrapper = 19;
// The error code of an answer whose first group fits no frame.
inline constexpr int64_t kPageTooLargeCode = 413;

// The envelope-list answer of `envelopes`, in their order.
CborValue envelopes_to_value(std::span<const store::Envelope> envelopes);
// The bytes one envelope takes in that answer.
size_t encoded_size(const store::Envelope& envelope);

// A first receivedAt group too large for any reply frame.
struct PageTooLarge {
  int64_t received_at = 0;
  // "answer too large for one frame (receivedAt <t>)", the 413 text.
  std::string message() const;
};

// How many of `sorted` (ascending receivedAt) one answer carries: whole
// receivedAt groups from the front, as many as keep the count within
// `limit` (when given) and the encoded list within `budget`. The first
// group always goes in, so every request gets further, unless `limit` is 0
// (nothing) or its reply frame would exceed kMaxReplyFrame (PageTooLarge).
base::Expected<size_t, PageTooLarge> page_length(std::span<const store::Envelope> sorted,
                                                 std::optional<uint64_t> limit, size_t budget);

// Applies one options entry "limit" of a request: an integer sets it (a
// negative one to no limit); anything else leaves it as it was.
void read_limit(const CborValue& value, std::optional<uint64_t>& limit);

}  // namespace sorv_sync::protocol
