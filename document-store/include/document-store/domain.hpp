// Documents: CBOR maps with envelope fields, read through typed accessors.
//
// A Document is a CborValue that is always a map; every constructor keeps
// that invariant (decoding from bytes refuses anything else with
// DocumentError::NotAMap, see doc_cbor.hpp). Lookups take the first entry
// whose key is a text equal to the name, byte for byte; later duplicates are
// never consulted, and a value of the wrong kind reads as absent. Nothing
// here sorts a map: only the canonical encoder orders entries, in its output.
//
// Envelope and store fields:
//   _type  text            doc_type()    in hash input, not content
//   uid    bytes           uid()         in hash input, content
//   root, prev, parent     32 bytes      in hash input, not content
//   time   unsigned int    time()        in hash input, not content
//   signed array           (store)       not hashed, not content
//   share, write  map      share/permission   hashed, content
//   _id, hash, luid        (store)       not hashed, not content
//   createdAt, updatedAt   int           hashed, not content
//
// Thread safety: plain values; all functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/store_error.hpp"

namespace domain {

using base::ByteView;
using base::Bytes;
using base::Id32;
using cbor::CborValue;

class Document {
 public:
  // The empty map.
  Document() : v_(CborValue::map()) {}
  explicit Document(CborValue::Map entries) : v_(CborValue::map(std::move(entries))) {}
  // A document of a map value; DocumentError::NotAMap for any other kind.
  static base::Expected<Document, DocumentError> from_value(CborValue v);

  // The whole value (always a map).
  const CborValue& value() const { return v_; }
  CborValue into_value() && { return std::move(v_); }
  const CborValue::Map& entries() const { return *map(); }
  CborValue::Map& entries() { return *const_cast<CborValue::Map*>(map()); }

  // The value of the first entry named `name`; nullptr when there is none.
  const CborValue* get(std::string_view name) const { return v_.get(name); }
  CborValue* get_mut(std::string_view name) { return v_.get(name); }
  // Replaces the value of the first entry named `name` in place, or appends
  // a new entry at the end.
  void set(std::string_view name, CborValue value);

  // The first `uid` entry's bytes when it is a byte string (any length).
  std::optional<ByteView> uid() const;
  // The first `root`/`prev`/`parent` entry when it is exactly 32 bytes.
  std::optional<Id32> root() const { return id_field("root"); }
  std::optional<Id32> prev() const { return id_field("prev"); }
  std::optional<Id32> parent() const { return id_field("parent"); }
  // The first `time` entry when it is an integer from 0 to 2^64-1.
  std::optional<uint64_t> time() const;
  // The first `_type` entry when it is a text.
  std::optional<std::string_view> doc_type() const;
  // A copy of the bytes of the first entry named `name` when it is a byte string.
  std::optional<Bytes> bytes_field(std::string_view name) const;

  void set_uid(ByteView bytes) { set("uid", CborValue::bytes(bytes)); }
  void set_type(std::string_view type_name) { set("_type", CborValue::text(std::string(type_name))); }

  // The content view: deep copies of every entry except the system keys
  // (_id, hash, time, luid, root, prev, _type, parent, signed, createdAt,
  // updatedAt) and the caller's extra keys, in document order. Entries with
  // non-text keys stay; uid, share and write count as content.
  CborValue::Map content_fields(const std::vector<std::string>& extra_keys = {}) const;

  // The canonical encoding of the hash input: the document without its
  // top-level `_id`, `signed`, `hash` and `luid` entries. Fails only with
  // CodecError::TooLarge.
  base::Expected<Bytes, cbor::CodecError> hashable_bytes() const;

  // The document's own write rules: a copy of the first `write` entry when
  // it is a map, else the empty map. Never a non-map.
  CborValue write_rules() const;

  bool operator==(const Document& o) const { return v_ == o.v_; }

 private:
  explicit Document(CborValue v, int) : v_(std::move(v)) {}
  // The entries; stops the thread if the invariant is ever broken.
  const CborValue::Map* map() const;
  std::optional<Id32> id_field(std::string_view name) const;

  CborValue v_;
};

}  // namespace domain

namespace store {
using domain::Document;
}
