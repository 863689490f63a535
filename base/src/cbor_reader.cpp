/*
 * Decodes a CBOR map into variables the caller owns. Calls such as bytes(), text() and u64() first
 * register a name, a need and a closure that writes one output; read() then walks the map, finds
 * the field for a key and runs its closure. The first failure ends the read with a ReadError, and
 * outputs written before it keep their new values. The closures refer to the Reader and the
 * outputs, so both must outlive the last read().
 */
#include "base/cbor_reader.hpp"

#include <cstring>

namespace cbor {

// Switches just the wording for the value that was found; the texts for what was expected keep
// their defaults.
KindNames KindNames::long_names() {
  KindNames n;
  n.found = Found::Long;
  return n;
}

std::string_view kind_name(const CborValue& v, KindNames::Found names) {
  const bool long_names = names == KindNames::Found::Long;
  switch (v.kind()) {
    // The sign is part of the name, so a negative number given to an unsigned field produces a
    // message that explains the mismatch.
    case CborValue::Kind::Integer: return v.as_integer()->negative ? "negative integer" : "integer";
    case CborValue::Kind::Bytes: return "byte string";
    case CborValue::Kind::Float: return long_names ? "floating point" : "float";
    case CborValue::Kind::Text: return long_names ? "string" : "text";
    case CborValue::Kind::Bool: return "boolean";
    case CborValue::Kind::Null: return "null";
    case CborValue::Kind::Tag: return "tag";
    case CborValue::Kind::Array: return long_names ? "sequence" : "array";
    case CborValue::Kind::Map: return "map";
  }
  return "value";
}

// With a text value and "map" expected this gives "invalid type: text, expected map", or "invalid
// type: string, expected map" with long names.
std::string invalid_type(const CborValue& found, std::string_view expected, KindNames::Found names) {
  std::string out = "invalid type: ";
  out += kind_name(found, names);
  out += ", expected ";
  out += expected;
  return out;
}

ReadError ReadError::invalid_type(const CborValue& found, std::string_view expected, KindNames::Found names) {
  return ReadError{Kind::InvalidType, {}, cbor::invalid_type(found, expected, names)};
}

// Builds the path from the inside out as an error travels up: "b" within "a" becomes "a.b", while
// "[0]" within "a" becomes "a[0]" because an index takes no dot. An empty path becomes just "a".
// The error is moved out, so the object it was called on is spent.
ReadError ReadError::within(std::string_view outer) && {
  if (!path.empty() && path.front() != '[') path.insert(0, 1, '.');
  path.insert(0, outer);
  return std::move(*this);
}

// Tags may be nested, so the loop runs until it meets an untagged value. The result refers into
// `v` and is valid no longer than `v` is.
const CborValue& Reader::look_through(const CborValue& v) const {
  if (!options_.untag) return v;
  const CborValue* p = &v;
  while (const auto* t = p->as_tag()) p = &*t->value;
  return *p;
}

// Names should be unique: read() stops at the first match, so a second required field of the same
// name would be reported as missing.
Reader& Reader::field(std::string name, FieldReader read, Need need) {
  fields_.push_back(Field{std::move(name), need, std::move(read)});
  return *this;
}

namespace {

// A field of one kind: `get` finds the value in what the reader sees (a
// pointer or an optional, empty for any other kind) and it goes to `out`.
template <typename Out, typename Get>
Reader::FieldReader typed(const Reader& r, Out& out, const std::string& expected, Get get) {
  // `expected` refers to a string inside the Reader's own options, and `r` to the Reader itself. A
  // Reader that is copied or moved after registration would carry closures still bound to the old
  // object.
  return [&r, &out, &expected, get](const CborValue& raw) -> ReadResult<void> {
    const CborValue& v = r.look_through(raw);
    auto found = get(v);
    if (!found) return ReadError::invalid_type(v, expected, r.options().names.found);
    // Reached only after a match, so a value of the wrong kind leaves `out` as it was.
    out = *found;
    return {};
  };
}

const base::Bytes* bytes_of(const CborValue& v) { return v.as_bytes(); }
const std::string* text_of(const CborValue& v) { return v.as_text(); }

}  // namespace

Reader& Reader::bytes(std::string name, base::Bytes& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.bytes, bytes_of), need);
}

Reader& Reader::bytes(std::string name, std::optional<base::Bytes>& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.bytes, bytes_of), need);
}

// The size of `out` is the required length. For a 32-byte span and a 31-byte value under "key",
// the default message is "`key` must be 32 bytes, got 31"; `wrong_length`, if set, receives 31 and
// supplies the text instead.
Reader& Reader::exact_bytes(std::string name, std::span<uint8_t> out, Need need,
                            std::function<std::string(size_t)> wrong_length) {
  // Copied before `name` is moved into field(), since the closure needs it for its message.
  std::string label = name;
  return field(std::move(name), [this, out, label, wrong_length = std::move(wrong_length)](
                                    const CborValue& raw) -> ReadResult<void> {
    const CborValue& v = look_through(raw);
    const auto* b = v.as_bytes();
    if (!b) return ReadError::invalid_type(v, options_.names.bytes, options_.names.found);
    if (b->size() != out.size()) {
      return ReadError::invalid(wrong_length ? wrong_length(b->size())
                                             : "`" + label + "` must be " + std::to_string(out.size()) +
                                                   " bytes, got " + std::to_string(b->size()));
    }
    // Copying nothing is skipped because memcpy must not be given null pointers, even for a size
    // of 0.
    if (!b->empty()) std::memcpy(out.data(), b->data(), b->size());
    return {};
  }, need);
}

Reader& Reader::text(std::string name, std::string& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.text, text_of), need);
}

Reader& Reader::text(std::string name, std::optional<std::string>& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.text, text_of), need);
}

Reader& Reader::u64(std::string name, uint64_t& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.u64, [](const CborValue& v) {
    // An empty result turns into an invalid type error, both for other kinds and for an integer
    // that as_u64() yields nothing for.
    return v.is_integer() ? v.as_u64() : std::nullopt;
  }), need);
}

Reader& Reader::boolean(std::string name, bool& out, Need need) {
  return field(std::move(name), typed(*this, out, options_.names.boolean, [](const CborValue& v) {
    return v.as_bool();
  }), need);
}

// Changes no member, as the record of seen fields is local, so one Reader can read several values
// in turn.
ReadResult<void> Reader::read(const CborValue& value, std::string_view expected_map) const {
  const CborValue& v = look_through(value);
  const auto* map = v.as_map();
  if (!map) return ReadError::invalid_type(v, expected_map, options_.names.found);
  // Small records: a linear look-up beats any index, and `seen` stays on
  // the stack for the usual handful of fields.
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [raw_key, field_value] : *map) {
    const CborValue& key = look_through(raw_key);
    std::string_view name;
    if (const auto* t = key.as_text()) {
      name = *t;
    } else if (const auto* b = key.as_bytes(); b && options_.byte_keys) {
      // A view of the key's own bytes, without a copy. A byte key and a text key with equal
      // content therefore select the same field and count as duplicates of each other.
      name = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    } else {
      if (options_.other_keys == OtherKeys::Skip) continue;
      return ReadError::invalid_type(key, options_.names.key, options_.names.found);
    }
    size_t i = 0;
    while (i < fields_.size() && fields_[i].name != name) ++i;
    if (i == fields_.size()) {
      // Ignored names are not recorded, so a repeated unknown key passes unnoticed.
      if (options_.unknown == UnknownKeys::Ignore) continue;
      return ReadError{ReadError::Kind::UnknownField, std::string(name), "unknown field `" + std::string(name) + "`"};
    }
    const Field& f = fields_[i];
    // Checked before the closure runs, so a second value cannot overwrite the first.
    if (seen[i]) return ReadError{ReadError::Kind::DuplicateField, f.name, "duplicate field `" + f.name + "`"};
    seen[i] = true;
    // The field counts as seen but its closure is not run: the output keeps its earlier value, and
    // a later entry of the same name is still a duplicate.
    if (f.need == Need::OptionalOrNull && look_through(field_value).is_null()) continue;
    if (auto r = f.read(field_value); !r.ok()) return std::move(r).error().within(f.name);
  }
  // Runs after the whole map, so a bad entry is reported ahead of a missing field. Among missing
  // fields the first one registered is named.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].need == Need::Required) {
      return ReadError{ReadError::Kind::MissingField, fields_[i].name, "missing field `" + fields_[i].name + "`"};
    }
  }
  return {};
}

// Appends in call order, with no sorting and no check for a repeated key.
MapBuilder& MapBuilder::add(std::string key, CborValue value) {
  map_.emplace_back(CborValue::text(std::move(key)), std::move(value));
  return *this;
}

}  // namespace cbor
