// Document-level codec helpers: decoding documents from outside bytes,
// canonical bytes with a typed error, hashing, and the hash field.
//
// Bytes handed to decode_cbor_value come from peers, backups and the
// database; the decoder refuses nesting deeper than 256 levels, declared
// lengths beyond the remaining input and unknown simple values, and never
// recurses deeper than the limit.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "document-store/store_error.hpp"

namespace store {

using base::ByteView;
using base::Bytes;
using base::Id32;
using cbor::CborValue;

// Nesting depth accepted when decoding a document.
inline constexpr size_t kDecodeDepthLimit = 256;

// Decodes the first CBOR item of `data` (later bytes are not examined) into
// a Document. DocumentError::Cbor holding "decode: " + the reader's
// description, or DocumentError::NotAMap when the item is not a map.
base::Expected<Document, domain::DocumentError> decode_cbor_value(ByteView data);

// The canonical encoding with its typed error (CodecError::TooLarge beyond
// 16,777,216 bytes).
base::Expected<Bytes, CodecError> canonical_bytes(const CborValue& v);

// SHA-256 of the bytes; never fails.
Id32 sha256(ByteView data);

// SHA-256 of Document::hashable_bytes.
base::Expected<Id32, CodecError> document_hash(const Document& doc);

// A deep copy of `doc` whose `hash` entry holds the 32 bytes (set in place
// when present, appended otherwise).
Document with_hash_field(const Document& doc, const Id32& hash);

// Two lowercase hexadecimal characters per byte.
std::string to_hex(ByteView bytes);

// The 32 bytes written by a 64-character hexadecimal text (either case).
base::Expected<Id32, HexParseError> hash_from_hex(std::string_view text);

// SHA-256 of "sorv-license-placeholder:cc-by-4.0:irrevocable:v1", the
// identifier of the licence forum content is published under; computed
// once, on first use, safely against concurrent first callers.
const Id32& license_v1();

// The value of a JSON text as the database columns hold documents (the
// rendered `content` column among them): byte strings written as an object
// whose one member `__buf` holds hexadecimal. The error is the reader's or
// the conversion's text.
base::Result<CborValue> value_from_json_text(std::string_view text);

}  // namespace store
