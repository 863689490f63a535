// The readers of the values forum documents hold: numbers as the page and
// peers write them, and the 32-byte ids (keys, licences, hashes).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/cbor.hpp"

namespace forums {

// A signed 64-bit number: an integer within range, or a float truncated
// toward zero and saturated at the range's ends (NaN reads as 0); none for
// any other value, an integer beyond the range included.
std::optional<int64_t> int64_of(const cbor::CborValue& v);

// The 32 bytes of a byte string of exactly that length.
std::optional<base::Id32> id_of(const cbor::CborValue* v);

}  // namespace forums
