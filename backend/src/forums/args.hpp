// The readers of a forum method's arguments: an array whose first element
// is a map (the argument map). When the arguments are not such an array,
// every reader answers none. Each looks up the first entry whose key is the
// given text; a value of another kind counts as missing.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"

namespace forums {

// The argument map, or nullptr.
const cbor::CborValue::Map* arg_map(const cbor::CborValue& args);
// The value of the first entry named `name` of the argument map, or nullptr.
const cbor::CborValue* arg_value(const cbor::CborValue& args, std::string_view name);

// The bytes of a byte string (any length).
std::optional<base::Bytes> arg_bytes(const cbor::CborValue& args, std::string_view name);
// The bytes of a byte string of exactly 32 bytes.
std::optional<base::Id32> arg_id(const cbor::CborValue& args, std::string_view name);
// A text.
std::optional<std::string> arg_text(const cbor::CborValue& args, std::string_view name);
// A number read by int64_of.
std::optional<int64_t> arg_int(const cbor::CborValue& args, std::string_view name);

// A signed 64-bit number: an integer within range, or a float truncated
// toward zero and saturated at the range's ends (NaN reads as 0); none for
// any other value, an integer beyond the range included.
std::optional<int64_t> int64_of(const cbor::CborValue& v);

// The 32 bytes of a byte string of exactly that length.
std::optional<base::Id32> id_of(const cbor::CborValue* v);

}  // namespace forums
