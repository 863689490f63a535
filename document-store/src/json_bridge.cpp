/*
 * Converts document values between CBOR, a JSON model and JSON text, carrying a byte string as an
 * object whose single key holds its hex. Writing goes from CBOR through the model to text; reading
 * feeds the parser's events to a builder and then converts the finished model to CBOR. Both text
 * directions apply the same nesting limit, and both conversions keep the first value of a repeated
 * key. Failures come back as a JsonConversionError, and exceptions from writing or parsing the
 * text are turned into one. Some values do not survive a round trip: a non-finite float becomes
 * null.
 */
#include "document-store/json_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"

namespace schema_validator {

namespace {

// A one-key object with this key and a string value stands for bytes, so {"__buf": "0aff"} is the
// two bytes 10 and 255.
constexpr std::string_view kBufKey = "__buf";

JsonConversionError make_error(JsonConversionError::Kind kind, std::string detail) {
  return JsonConversionError{kind, std::move(detail)};
}

// The double nearest to -1 - arg, rounded once.
double negative_beyond_i64(uint64_t arg) {
  // Widened before adding, because arg may be the largest 64-bit value and the sum would wrap to
  // 0.
  unsigned __int128 magnitude = static_cast<unsigned __int128>(arg) + 1;
  return -static_cast<double>(magnitude);
}

// True when a converted object would read back as a byte string.
bool looks_like_buffer(const Json& object) {
  if (object.size() != 1) return false;
  auto it = object.find(kBufKey);
  return it != object.end() && it->is_string();
}

// Recursive; the first value that cannot be converted ends the walk, and `out` may then be half
// filled.
std::optional<JsonConversionError> to_json_into(const cbor::CborValue& v, Json& out) {
  using Kind = cbor::CborValue::Kind;
  switch (v.kind()) {
    case Kind::Integer: {
      const auto* i = v.as_integer();
      if (!i->negative) {
        out = i->arg;  // unsigned
      } else if (i->arg <= static_cast<uint64_t>(INT64_MAX)) {
        // CBOR stores a negative n as arg = -1 - n, so arg 0 is -1 and arg 9 is -10. An arg of
        // INT64_MAX gives INT64_MIN without overflow, since the subtraction starts at -1.
        out = static_cast<int64_t>(-1 - static_cast<int64_t>(i->arg));
      } else {
        // Too low for int64_t, so it becomes a float: large values lose precision and read back as
        // a float, not an integer.
        out = negative_beyond_i64(i->arg);
      }
      return std::nullopt;
    }
    case Kind::Bytes:
      out = Json::object();
      out[std::string(kBufKey)] = base::to_hex(*v.as_bytes());
      return std::nullopt;
    case Kind::Float: {
      double d = *v.as_float();
      if (std::isfinite(d)) {
        out = d;
      } else {
        // JSON has no spelling for NaN or the infinities.
        out = nullptr;
      }
      return std::nullopt;
    }
    case Kind::Text:
      out = *v.as_text();
      return std::nullopt;
    case Kind::Bool:
      out = *v.as_bool();
      return std::nullopt;
    case Kind::Null:
      out = nullptr;
      return std::nullopt;
    case Kind::Tag:
      return make_error(JsonConversionError::Kind::Unsupported, "tag " + std::to_string(v.as_tag()->tag));
    case Kind::Array: {
      out = Json::array();
      const auto& items = *v.as_array();
      out.get_ref<Json::array_t&>().reserve(items.size());
      for (const auto& item : items) {
        Json converted;
        if (auto e = to_json_into(item, converted)) return e;
        out.push_back(std::move(converted));
      }
      return std::nullopt;
    }
    case Kind::Map: {
      out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      for (const auto& [key, value] : *v.as_map()) {
        const std::string* name = key.as_text();
        if (!name) return make_error(JsonConversionError::Kind::NonTextKey, key.debug());
        Json converted;
        // A repeated key's later value is converted before it is dropped, so an error inside it
        // still fails the whole map.
        if (auto e = to_json_into(value, converted)) return e;
        // A repeated key keeps its first value, as every reader of documents does.
        object.emplace(*name, std::move(converted));
      }
      // Tested after repeated keys have merged, since two `__buf` entries can leave one. Only a
      // text value clashes: a byte string under `__buf` becomes a nested object and passes.
      if (looks_like_buffer(out)) {
        return make_error(JsonConversionError::Kind::Unsupported, "map whose only key is __buf");
      }
      return std::nullopt;
    }
  }
  return make_error(JsonConversionError::Kind::Unsupported, "unknown value kind");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The even length checked first keeps text[i + 1] in range below. Either letter case is accepted,
// and an empty string gives an empty byte string.
Converted<cbor::CborValue> decode_buf(const std::string& text) {
  if (text.size() % 2 != 0) {
    return make_error(JsonConversionError::Kind::InvalidHex, "odd length: " + std::to_string(text.size()));
  }
  base::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    if (hi < 0) return make_error(JsonConversionError::Kind::InvalidHex, std::string("invalid char '") + text[i] + "'");
    int lo = hex_digit(text[i + 1]);
    if (lo < 0) {
      return make_error(JsonConversionError::Kind::InvalidHex, std::string("invalid char '") + text[i + 1] + "'");
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return cbor::CborValue::bytes(std::move(out));
}

// Builds the JSON model from the reader's events, keeping the first value of
// a repeated key and refusing nesting beyond kMaxJsonTextDepth.
class TextBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string failure;

  bool null() override { return insert(Json(nullptr)) != nullptr; }
  bool boolean(bool b) override { return insert(Json(b)) != nullptr; }
  bool number_integer(number_integer_t n) override { return insert(Json(n)) != nullptr; }
  bool number_unsigned(number_unsigned_t n) override { return insert(Json(n)) != nullptr; }
  bool number_float(number_float_t d, const string_t&) override { return insert(Json(d)) != nullptr; }
  bool string(string_t& s) override { return insert(Json(std::move(s))) != nullptr; }
  bool binary(binary_t&) override {
    failure = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // The parser reports a key only inside an open object, so the top of the stack is that object.
    Json* object = stack_.back();
    auto it = object->find(k);
    if (it != object->end()) {
      // Read and drop the later value.
      discarded_.emplace_back();
      pending_ = &discarded_.back();
    } else {
      // Creates a null member that insert() overwrites when the key's value arrives.
      pending_ = &(*object)[k];
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = describe(ex.what());
    return false;
  }

 private:
  // The open containers, innermost last. The pointers stay valid because a parent gains no element
  // while a child is open; the child is popped first.
  std::vector<Json*> stack_;
  // Where the next value of the innermost object goes; set by key() before each member's value.
  Json* pending_ = nullptr;
  // A deque, because growing it at the end leaves earlier elements in place. A dropped object may
  // itself repeat a key, adding an element here while the stack still points at the first.
  std::deque<Json> discarded_;

  // Stores a value at the root, at the end of the open array or in the pending member, and returns
  // its address so that open() can fill a container in place.
  Json* insert(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(Json container) {
    // Checked before the push, so exactly kMaxJsonTextDepth open containers are allowed and the
    // next is refused. The outermost container counts as one.
    if (stack_.size() >= kMaxJsonTextDepth) {
      failure = "nesting deeper than " + std::to_string(kMaxJsonTextDepth) + " levels";
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 4: reason"
  // becomes "reason at line 1, column 4".
  static std::string describe(const std::string& what) {
    std::string s = what;
    if (!s.empty() && s[0] == '[') {
      auto close = s.find("] ");
      if (close != std::string::npos) s = s.substr(close + 2);
    }
    auto at = s.find(" at line ");
    // Searched from the position onwards, so a colon earlier in the message is not taken for the
    // one before the reason.
    auto colon = s.find(": ", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && colon != std::string::npos) {
      std::string where = s.substr(at + 1, colon - at - 1);
      std::string head = s.substr(0, at);
      return head + ": " + s.substr(colon + 2) + " " + where;
    }
    // Messages without a position, such as a number overflow, lose only their bracketed prefix.
    return s;
  }
};

// Deepest nesting of arrays and objects in a JSON text.
std::size_t json_depth(std::string_view text) {
  // Expects balanced brackets, as dump() writes them; an extra closing one would wrap the unsigned
  // depth.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count, and an escaped quote does not end one: [{"a":"[["}]
    // has depth 2.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

std::string JsonConversionError::text() const {
  switch (kind) {
    case Kind::NonTextKey:
      return "non-text map key encountered (path: " + detail + ")";
    case Kind::Unsupported:
      return "unsupported value: " + detail;
    case Kind::InvalidHex:
      return "invalid __buf hex: " + detail;
    case Kind::Json:
      return "json: " + detail;
  }
  return detail;
}

Converted<Json> cbor_to_json(const cbor::CborValue& value) {
  Json out;
  if (auto e = to_json_into(value, out)) return std::move(*e);
  return out;
}

Converted<cbor::CborValue> json_to_cbor(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return cbor::CborValue::null();
    case Json::value_t::boolean:
      return cbor::CborValue::boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
      return cbor::CborValue::uinteger(value.get<uint64_t>());
    case Json::value_t::number_integer:
      return cbor::CborValue::integer(value.get<int64_t>());
    case Json::value_t::number_float:
      return cbor::CborValue::floating(value.get<double>());
    case Json::value_t::string:
      return cbor::CborValue::text(value.get<std::string>());
    case Json::value_t::binary:
      return make_error(JsonConversionError::Kind::Json, "binary values are not JSON");
    case Json::value_t::array: {
      cbor::CborValue::Array items;
      items.reserve(value.size());
      for (const auto& item : value) {
        auto converted = json_to_cbor(item);
        if (!converted.ok()) return converted.error();
        items.push_back(std::move(converted).value());
      }
      return cbor::CborValue::array(std::move(items));
    }
    case Json::value_t::object: {
      // Text that is not hex is an error here, not a plain map. With a second key or a non-string
      // value the object stays a map.
      if (value.size() == 1) {
        auto it = value.find(kBufKey);
        if (it != value.end() && it->is_string()) return decode_buf(it->get_ref<const std::string&>());
      }
      cbor::CborValue::Map entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto converted = json_to_cbor(it.value());
        if (!converted.ok()) return converted.error();
        entries.emplace_back(cbor::CborValue::text(it.key()), std::move(converted).value());
      }
      return cbor::CborValue::map(std::move(entries));
    }
  }
  return make_error(JsonConversionError::Kind::Json, "unknown JSON value");
}

Converted<std::string> value_to_json_text(const cbor::CborValue& value) {
  auto json = cbor_to_json(value);
  if (!json.ok()) return json.error();
  try {
    // Depth is measured on the text because a byte string adds a level of its own: an array
    // holding one is two deep.
    std::string text = json.value().dump();
    // Text the reader would refuse is refused here, so what is written
    // always reads back.
    if (json_depth(text) > kMaxJsonTextDepth) {
      return make_error(JsonConversionError::Kind::Json,
                        "nesting deeper than " + std::to_string(kMaxJsonTextDepth) + " levels");
    }
    return text;
  } catch (const std::exception& e) {
    // Text that is not valid UTF-8 cannot be written as JSON.
    std::string what = e.what();
    auto close = what.find("] ");
    if (!what.empty() && what[0] == '[' && close != std::string::npos) what = what.substr(close + 2);
    return make_error(JsonConversionError::Kind::Json, what);
  }
}

Converted<Json> parse_json_text(std::string_view text) {
  // The reader would skip a byte-order mark; the text form never has one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error(JsonConversionError::Kind::Json, "byte-order mark before the value at line 1, column 1");
  }
  TextBuilder builder;
  bool ok = false;
  try {
    // The last argument makes parsing strict: anything but whitespace after the value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return make_error(JsonConversionError::Kind::Json, e.what());
  }
  if (!ok) {
    // The builder's message covers both its own refusals and the parser's errors; the fixed text
    // is for a stop that left none.
    return make_error(JsonConversionError::Kind::Json, builder.failure.empty() ? "invalid JSON text" : builder.failure);
  }
  return std::move(builder.root);
}

Converted<cbor::CborValue> json_text_to_value(std::string_view text) {
  auto json = parse_json_text(text);
  if (!json.ok()) return json.error();
  return json_to_cbor(json.value());
}

// Gives the byte count without decoding, and nothing wherever decode_buf would fail: "00ff10"
// gives 3, "0" nothing. An empty string gives 0, which differs from nothing.
std::optional<std::size_t> buffer_len(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kBufKey);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() % 2 != 0) return std::nullopt;
  for (char c : text) {
    if (hex_digit(c) < 0) return std::nullopt;
  }
  return text.size() / 2;
}

}  // namespace schema_validator
