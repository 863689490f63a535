/*
 * Decodes CBOR into documents, encodes values canonically under a size limit, and converts hashes
 * to and from hexadecimal text. Failures come back as error values that carry their kind. A
 * decoded value becomes a document only after Document::from_value has confirmed that it is a map.
 */
#include "document-store/doc_cbor.hpp"

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "document-store/json_bridge.hpp"

namespace store {

base::Expected<Document, domain::DocumentError> decode_cbor_value(ByteView data) {
  cbor::DecodeOptions opts;
  opts.max_depth = kDecodeDepthLimit;
  opts.require_end = false;
  auto v = cbor::decode(data, opts);
  if (!v.ok()) return domain::DocumentError::cbor_failure("decode: " + v.error().text);
  return Document::from_value(std::move(v).value());
}

base::Expected<Bytes, CodecError> canonical_bytes(const CborValue& v) {
  Bytes out = cbor::to_canonical_vec_unbounded(v);
  // The size is known only once the encoding exists. It is saved before the swap empties the
  // buffer, so the error can still report it.
  if (out.size() > cbor::kMaxEncodedSize) {
    size_t n = out.size();
    Bytes().swap(out);
    return CodecError{CodecError::Kind::TooLarge, {}, n};
  }
  return out;
}

Id32 sha256(ByteView data) { return base::sha256(data); }

// document_hash lives beside Document::hashable_bytes (domain.cpp).

Document with_hash_field(const Document& doc, const Id32& hash) {
  // document_hash leaves the hash entry out of its input, so the copy hashes the same as the
  // original.
  Document copy = doc;
  copy.set("hash", CborValue::bytes(ByteView(hash)));
  return copy;
}

std::string to_hex(ByteView bytes) { return base::to_hex(bytes); }

base::Expected<Id32, HexParseError> hash_from_hex(std::string_view text) {
  if (text.size() != 64) return HexParseError{HexParseError::Kind::WrongLength, text.size()};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Id32 out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return HexParseError{HexParseError::Kind::InvalidChar, 0};
    // Two digits make one byte: "a7" gives 10 and 7, and 10 * 16 + 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

base::Result<CborValue> value_from_json_text(std::string_view text) {
  auto v = schema_validator::json_text_to_value(text);
  if (!v.ok()) return v.error().error();
  return std::move(v).value();
}

}  // namespace store
