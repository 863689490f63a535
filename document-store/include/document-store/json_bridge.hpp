// The one bridge between the CBOR value model of documents and the JSON model
// that the schema validator and the SQL engine's JSON functions read.
//
// JSON text form of a value: compact JSON, object members in ascending byte
// order of their keys, byte strings as an object whose only member `__buf`
// holds lowercase hexadecimal. The document columns of the database, the
// rendered `content` column and the schema validator's input all use it.
//
// Two rules keep one document meaning the same thing everywhere:
// - a map key that occurs twice resolves to its first entry, as every other
//   reader of documents does;
// - a CBOR map that would come back as a byte string (its only member is
//   `__buf` holding text) is refused on the way into JSON, so a map can never
//   turn into a byte string such as a forged `parent`.
//
// Thread safety: pure functions, no state, no locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The declarations below only name the JSON type; the files that make or
// read its values include the whole library, which the rest are spared.
#include <nlohmann/json_fwd.hpp>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"

namespace schema_validator {

// Objects keep their members sorted by key bytes (std::map ordering).
using Json = nlohmann::json;

// The bridge's one error type; text() is the message callers pass on.
struct JsonConversionError {
  enum class Kind { NonTextKey, Unsupported, InvalidHex, Json };
  Kind kind;
  // NonTextKey: a rendering of the key; Unsupported: "tag N" or the refused
  // shape; InvalidHex: "odd length: N" or "invalid char 'c'"; Json: the
  // reader's or writer's description.
  std::string detail;

  // "non-text map key encountered (path: …)", "unsupported value: …",
  // "invalid __buf hex: …" or "json: …".
  std::string text() const;
  base::Error error() const { return base::Error(text()); }
};

// A converted value or the conversion's error (to_result() gives the
// plain text form).
template <typename T>
using Converted = base::Expected<T, JsonConversionError>;

// Nesting levels the JSON text reader accepts (the 128th level is refused).
inline constexpr std::size_t kMaxJsonTextDepth = 127;

// CBOR to JSON, depth first, stopping at the first error (NonTextKey or
// Unsupported). Non-finite floats become null; integers beyond 64 bits
// become the nearest double.
Converted<Json> cbor_to_json(const cbor::CborValue& value);

// JSON to CBOR. An object whose only member is `__buf` holding text becomes
// a byte string (InvalidHex when the text is not hexadecimal); a double stays
// a float even when integral.
Converted<cbor::CborValue> json_to_cbor(const Json& value);

// cbor_to_json, then the compact writer (doubles always with a fraction or
// an exponent); text nested deeper than the reader takes (kMaxJsonTextDepth)
// is refused as the reader refuses it.
Converted<std::string> value_to_json_text(const cbor::CborValue& value);

// The JSON reader (exactly one value, trailing JSON whitespace only, at most
// kMaxJsonTextDepth levels of nesting), then json_to_cbor.
Converted<cbor::CborValue> json_text_to_value(std::string_view text);

// The reader alone: JSON text to the JSON model, with the same rules
// (a duplicated key keeps its first value).
Converted<Json> parse_json_text(std::string_view text);

// The byte count a buffer object stands for: an object with exactly one
// member `__buf` whose value is an even-length text of hexadecimal digits.
std::optional<std::size_t> buffer_len(const Json& value);

}  // namespace schema_validator
