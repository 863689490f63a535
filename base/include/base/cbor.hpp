// The CBOR value model shared by documents, edit records, RPC frames and key
// files, with its canonical encoder and a bounded decoder.
//
// A map keeps its entries in insertion/decoding order; two entries may have
// equal keys and lookups see the first one only. Copying a value copies the
// whole tree. Only the canonical encoder orders map entries, and only in its
// output.
//
// Thread safety: values are plain data; all functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace cbor {

using base::Bytes;
using base::ByteView;

class CborValue;

// Holds one owned CborValue with value semantics (deep copy), so tags can
// nest without sharing.
class Boxed {
 public:
  Boxed();
  explicit Boxed(CborValue v);
  Boxed(const Boxed& o);
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o);
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed();
  CborValue& operator*() { return *p_; }
  const CborValue& operator*() const { return *p_; }
  CborValue* operator->() { return p_.get(); }
  const CborValue* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<CborValue> p_;
};

class CborValue {
 public:
  enum class Kind : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

  // A whole number from -2^64 to 2^64-1, stored as CBOR stores it: for a
  // negative number, `arg` is -1 - value.
  struct Integer {
    bool negative = false;
    uint64_t arg = 0;
    bool operator==(const Integer&) const = default;
  };
  struct Tagged {
    uint64_t tag = 0;
    Boxed value;
  };
  using Array = std::vector<CborValue>;
  using Entry = std::pair<CborValue, CborValue>;
  using Map = std::vector<Entry>;

  CborValue() : v_(std::monostate{}) {}  // null

  static CborValue null() { return CborValue(); }
  static CborValue boolean(bool b) { return CborValue(b); }
  static CborValue integer(int64_t i);
  static CborValue uinteger(uint64_t u) { return CborValue(Integer{false, u}); }
  // The negative number -1 - arg (so arg = 2^64-1 gives -2^64).
  static CborValue negative(uint64_t arg) { return CborValue(Integer{true, arg}); }
  static CborValue floating(double d) { return CborValue(d); }
  static CborValue bytes(Bytes b) { return CborValue(std::move(b)); }
  static CborValue bytes(ByteView b) { return CborValue(Bytes(b.begin(), b.end())); }
  static CborValue text(std::string s) { return CborValue(std::move(s)); }
  static CborValue tag(uint64_t tag, CborValue v);
  static CborValue array(Array a = {}) { return CborValue(std::move(a)); }
  static CborValue map(Map m = {}) { return CborValue(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_tag() const { return kind() == Kind::Tag; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }

  // Typed views; nullptr when the value is of another kind.
  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  std::string* as_text() { return std::get_if<std::string>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Tagged* as_tag() const { return std::get_if<Tagged>(&v_); }
  Tagged* as_tag() { return std::get_if<Tagged>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }

  // Integer conversions; nullopt when not an integer or out of range.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;

  // First entry whose key is a text equal to `name` (byte for byte); nullptr
  // for non-maps and when there is none. Byte-string keys never match.
  const CborValue* get(std::string_view name) const;
  CborValue* get(std::string_view name);
  // Replaces the value of the first entry named `name`, or appends one.
  // Precondition: the value is a map.
  void set(std::string_view name, CborValue v);

  // Structural equality; floats compare as doubles (NaN never equals).
  bool operator==(const CborValue& o) const;

  // Diagnostic form: the kind name, then (except for Null) the contents in
  // parentheses, e.g. Integer(5), Text("a"), Bytes(h'0102'), Array([Integer(1)]).
  std::string debug() const;

 private:
  explicit CborValue(Integer i) : v_(i) {}
  explicit CborValue(Bytes b) : v_(std::move(b)) {}
  explicit CborValue(double d) : v_(d) {}
  explicit CborValue(std::string s) : v_(std::move(s)) {}
  explicit CborValue(bool b) : v_(b) {}
  explicit CborValue(Tagged t) : v_(std::move(t)) {}
  explicit CborValue(Array a) : v_(std::move(a)) {}
  explicit CborValue(Map m) : v_(std::move(m)) {}

  // Order matches Kind.
  std::variant<Integer, Bytes, double, std::string, bool, std::monostate, Tagged, Array, Map> v_;
};

// Largest canonical encoding the system writes or accepts for a document.
inline constexpr size_t kMaxEncodedSize = 16777216;
// Nesting depth (arrays, maps and tags) the decoder accepts.
inline constexpr size_t kMaxDepth = 256;

// Failure of a canonical encoding or of decoding.
struct CodecError {
  enum class Kind { Serialize, Encode, Decode, TooLarge };
  Kind kind;
  std::string cause;   // for Serialize, Encode, Decode
  size_t length = 0;   // for TooLarge
  // "serialize: …", "encode: …", "decode: …", or
  // "encoded payload exceeds 16777216 bytes (N bytes)".
  std::string text() const;
  base::Error error() const { return base::Error(text()); }
};

// Canonical encoding: shortest arguments, definite lengths, the bit-exact
// float narrowing rule, and map entries (at every depth) ordered by the bytes
// of their encoded keys, duplicates kept in their relative order. Fails only
// with CodecError::TooLarge when the result exceeds kMaxEncodedSize.
base::Result<Bytes> to_canonical_vec(const CborValue& v);
// Same bytes as to_canonical_vec, without the size limit.
Bytes to_canonical_vec_unbounded(const CborValue& v);
// The value with every map at every depth in canonical key order.
CborValue canonicalize(CborValue v);
// True when key a sorts strictly before key b in canonical order.
bool key_order(const CborValue& a, const CborValue& b);
// Encoding with map entries in the order they have; never fails.
Bytes encode_to_vec(const CborValue& v);
void encode_append(const CborValue& v, Bytes& out);

struct DecodeOptions {
  size_t max_depth = kMaxDepth;
  // When false (the default), bytes after the first item are ignored.
  bool require_end = false;
};

// Decodes the first CBOR item of `data`. Outside input is expected here:
// nesting beyond max_depth, lengths larger than the remaining input, invalid
// UTF-8 in text, reserved or unknown simple values (anything but false, true,
// null and floats) and truncated input fail with a short description (without
// the "decode: " prefix, which callers add). Indefinite-length items are read
// into their definite equivalents.
base::Result<CborValue> decode(ByteView data, DecodeOptions opts = {});
// Like decode, also reporting how many bytes the item used.
base::Result<CborValue> decode_prefix(ByteView data, size_t& consumed, DecodeOptions opts = {});

// Small builders used wherever a CBOR message is assembled.
CborValue::Map cbor_map_from_pairs(std::vector<std::pair<std::string, CborValue>> pairs);
CborValue cbor_text_array(const std::vector<std::string>& texts);
// First entry named `name` of a map value; nullptr for other kinds.
const CborValue* cbor_map_get_text(const CborValue& v, std::string_view name);
bool map_entries_find_key(const CborValue::Map& entries, std::string_view name);

}  // namespace cbor
