// What one peer's frames may make the sync runner hold (the runner applies
// these as it routes them; runner.hpp has its queue's limits):
// - any frame decodes to at most kMaxPeerFrameItems CBOR items, some 40
//   bytes each and twice that while containers grow, so about 80 MiB for
//   the one frame being decoded; a frame past it is dropped as unreadable
//   (a page of envelopes holds tens of thousands);
// - a request holds at most kMaxPeerRequestItems items (its arguments are a
//   few ids, numbers and options, or one piece of bytes), else it is
//   answered 413 kRequestTooLarge and never runs;
// - at most kMaxOpenPeerRequests requests of the peer are open at once on
//   the peer-facing server (a pull, its subscriptions, a few downloads and
//   lent-storage transfers use a handful); one more is answered 503
//   kTooManyOpenRequests and never runs. An open request keeps its
//   arguments until it is answered, so together they hold at most that many
//   frames of bytes.
#pragma once

#include <cstddef>

namespace sorv_sync::runner {

inline constexpr size_t kMaxPeerFrameItems = size_t{1} << 20;
inline constexpr size_t kMaxPeerRequestItems = 4096;
inline constexpr size_t kMaxOpenPeerRequests = 64;
inline constexpr const char* kRequestTooLarge = "request too large";
inline constexpr const char* kTooManyOpenRequests = "too many open requests";

}  // namespace sorv_sync::runner
