// Typed reading of CBOR maps, and a builder for the maps we answer with.
//
// A Reader is told which fields a record has (their kind, whether they are
// required, where each one goes), then walks the map once in its own order:
// a field of the wrong kind, a declared field given twice or, when the
// caller asks for it, an undeclared one ends the walk with its error; the
// required fields are checked afterwards, in the order they were declared.
// Every error carries the path of the field it is about ("signed[1].uid")
// apart from its text, which is the one users and peers see:
// "invalid type: X, expected Y", "missing field `x`", "duplicate field `x`".
//
// Thread safety: a Reader is used by one thread; the targets it writes are
// the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"

namespace cbor {

// How a reader names the kinds it finds and expects. The two vocabularies
// are both on the wire already (envelopes use Long), so neither may change.
struct KindNames {
  enum class Found { Short, Long };  // Short: "text", "array", "float"; Long: "string", "sequence", "floating point"
  Found found = Found::Short;
  std::string bytes = "byte string";
  std::string text = "text";
  std::string u64 = "unsigned integer";
  std::string boolean = "boolean";
  std::string array = "array";
  std::string key = "text key";  // what a key of another kind was expected to be

  static KindNames long_names();
};

// The name of `v`'s kind: "integer" or "negative integer", "byte string",
// "text"/"string", "float"/"floating point", "boolean", "null", "tag",
// "array"/"sequence", "map".
std::string_view kind_name(const CborValue& v, KindNames::Found names = KindNames::Found::Short);
// "invalid type: {kind of found}, expected {expected}".
std::string invalid_type(const CborValue& found, std::string_view expected,
                         KindNames::Found names = KindNames::Found::Short);

struct ReadError {
  enum class Kind { InvalidType, MissingField, DuplicateField, UnknownField, Invalid };
  Kind kind = Kind::Invalid;
  std::string path;     // the field it is about, "" for the value read itself
  std::string message;  // what users and peers see

  static ReadError invalid_type(const CborValue& found, std::string_view expected, KindNames::Found names);
  static ReadError invalid(std::string message) { return ReadError{Kind::Invalid, {}, std::move(message)}; }

  const std::string& text() const { return message; }
  // The text after the path, for logs: "signed[1].uid: invalid type: ...".
  std::string display() const { return path.empty() ? message : path + ": " + message; }
  // The same error one level further out: `outer` joins the path's front.
  ReadError within(std::string_view outer) &&;
  bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = base::Expected<T, ReadError>;

class Reader {
 public:
  enum class Need {
    Required,        // "missing field `x`" when absent
    Optional,        // absent is fine; the target keeps its value
    OptionalOrNull,  // absent or null is fine; the target keeps its value
  };
  enum class UnknownKeys { Ignore, Refuse };  // Refuse: "unknown field `x`"
  enum class OtherKeys { Skip, Refuse };      // keys that are no name (Refuse: invalid type, expected names.key)

  struct Options {
    KindNames names;
    UnknownKeys unknown = UnknownKeys::Ignore;
    OtherKeys other_keys = OtherKeys::Refuse;
    bool byte_keys = false;  // a byte-string key names the field its bytes spell
    bool untag = false;      // look through tags around the map, its keys and the typed fields
  };

  // Reads one field's value into the caller's target; a failure's path is
  // relative to the field.
  using FieldReader = std::function<ReadResult<void>(const CborValue&)>;

  Reader() = default;
  explicit Reader(Options options) : options_(std::move(options)) {}
  // The declared fields point back at the reader: it stays where it was made.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Any kind: `read` takes the value.
  Reader& field(std::string name, FieldReader read, Need need = Need::Required);
  Reader& bytes(std::string name, base::Bytes& out, Need need = Need::Required);
  Reader& bytes(std::string name, std::optional<base::Bytes>& out, Need need = Need::OptionalOrNull);
  // A byte string of exactly out.size() bytes; `wrong_length(got)` is the
  // text for any other length (default: "`name` must be N bytes, got M").
  Reader& exact_bytes(std::string name, std::span<uint8_t> out, Need need = Need::Required,
                      std::function<std::string(size_t)> wrong_length = {});
  Reader& text(std::string name, std::string& out, Need need = Need::Required);
  Reader& text(std::string name, std::optional<std::string>& out, Need need = Need::OptionalOrNull);
  Reader& u64(std::string name, uint64_t& out, Need need = Need::Required);
  Reader& boolean(std::string name, bool& out, Need need = Need::Required);
  // An array whose every item `item` reads; item errors carry "name[i]".
  template <typename T>
  Reader& list(std::string name, std::vector<T>& out, std::function<ReadResult<T>(const CborValue&)> item,
               Need need = Need::Required) {
    return field(std::move(name), list_into(out, std::move(item)), need);
  }
  template <typename T>
  Reader& list(std::string name, std::optional<std::vector<T>>& out,
               std::function<ReadResult<T>(const CborValue&)> item, Need need = Need::OptionalOrNull) {
    return field(std::move(name), list_into(out, std::move(item)), need);
  }

  // Reads `value` as an array of items `item` reads ("invalid type: X,
  // expected {names.array}" for any other kind); item errors carry "[i]".
  template <typename T>
  ReadResult<std::vector<T>> read_list(const CborValue& value,
                                       const std::function<ReadResult<T>(const CborValue&)>& item) const {
    const CborValue& v = look_through(value);
    const auto* items = v.as_array();
    if (!items) return ReadError::invalid_type(v, options_.names.array, options_.names.found);
    std::vector<T> values;
    values.reserve(items->size());
    for (size_t i = 0; i < items->size(); ++i) {
      auto r = item((*items)[i]);
      if (!r.ok()) {
        std::string index = "[";
        index += std::to_string(i);
        index += ']';
        return std::move(r).error().within(index);
      }
      values.push_back(std::move(r).value());
    }
    return values;
  }

  // Walks `value`, which must be a map ("invalid type: X, expected
  // {expected_map}" otherwise), into the declared targets.
  ReadResult<void> read(const CborValue& value, std::string_view expected_map) const;

  // The value under any tags when the options say so, else `v` itself.
  const CborValue& look_through(const CborValue& v) const;
  const Options& options() const { return options_; }

 private:
  struct Field {
    std::string name;
    Need need;
    FieldReader read;
  };

  template <typename Out, typename T>
  FieldReader list_into(Out& out, std::function<ReadResult<T>(const CborValue&)> item) {
    return [this, &out, item = std::move(item)](const CborValue& v) -> ReadResult<void> {
      auto r = read_list<T>(v, item);
      if (!r.ok()) return std::move(r).error();
      out = std::move(r).value();
      return {};
    };
  }

  Options options_;
  std::vector<Field> fields_;
};

// Builds an answer map, keys in the order they are added.
class MapBuilder {
 public:
  MapBuilder& add(std::string key, CborValue value);
  MapBuilder& text(std::string key, std::string value) { return add(std::move(key), CborValue::text(std::move(value))); }
  MapBuilder& bytes(std::string key, base::ByteView value) { return add(std::move(key), CborValue::bytes(value)); }
  MapBuilder& u64(std::string key, uint64_t value) { return add(std::move(key), CborValue::uinteger(value)); }
  MapBuilder& i64(std::string key, int64_t value) { return add(std::move(key), CborValue::integer(value)); }
  MapBuilder& boolean(std::string key, bool value) { return add(std::move(key), CborValue::boolean(value)); }
  // The map; the builder is left empty.
  CborValue build() { return CborValue::map(std::move(map_)); }

 private:
  CborValue::Map map_;
};

}  // namespace cbor
