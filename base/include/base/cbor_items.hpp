// Decoding outside input with a bound on the items it makes. A decoded item
// takes some 40 bytes however few bytes of input it came from (one, for a
// small integer), so a frame's size alone lets its sender choose tens of
// times that much memory; the number of items bounds it.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>

#include "base/cbor.hpp"

namespace cbor {

// As decode, and fails with "more than <max_items> items at offset N" once
// the input holds more items than that: of any kind, at any depth, a map's
// keys and values each one, a tag and what it tags each one.
base::Result<CborValue> decode_bounded(ByteView data, DecodeOptions opts, size_t max_items);

}  // namespace cbor
