// The runner's cheap test of a peer frame, made on the core link's reader
// thread before anything is decoded: does it look like a reply (a map whose
// first key is "ack", "err", "sig" or "fin"), which goes to the waiting
// caller at once, rather than a request for the sync events thread?
//
// Thread safety: a pure function.
#pragma once

#include "base/bytes.hpp"

namespace sorv_sync::runner {

// True when `frame` starts with a CBOR map head (any length form, the
// indefinite one included) followed by a three-byte text key among "ack",
// "err", "sig" and "fin". Reads nothing past the end of `frame`; a true
// answer is a guess the caller confirms by decoding.
bool looks_like_reply(const base::Bytes& frame);

}  // namespace sorv_sync::runner
