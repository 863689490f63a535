// The text-keyed view of a CBOR map: its entries whose keys are text
// strings, ordered by key bytes (a shorter equal prefix first). Entries with
// other keys are left out; a value that is not a map, or none, gives an
// empty view. State documents and other synced content are read through it,
// so malformed content reads as less content, never as a failure.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>

#include "base/cbor.hpp"

namespace frame {

using TextKeyed = std::map<std::string, cbor::CborValue, std::less<>>;

// The view of `value` (null or not a map: empty). A repeated key keeps its
// first entry, as a map lookup would.
TextKeyed cbor_map_to_btree(const cbor::CborValue* value);
inline TextKeyed cbor_map_to_btree(const cbor::CborValue& value) { return cbor_map_to_btree(&value); }

// The view back as a map, its keys in ascending order.
cbor::CborValue text_keyed_to_map(const TextKeyed& view);

}  // namespace frame
