// The named arguments of a shell command (a JSON object), read into a
// record of the command's own. A reader declares each field once, with its
// key and whether it must be there; a read takes the fields in the order
// declared and the first refusal ends it, in the shell's words, so the page
// sees what it sees of the shell's own commands:
//   - a required field absent (or arguments that are no object):
//     "missing required key <key>";
//   - a value of another kind: "invalid args `<key>`: expected <kind>",
//     the kind being "a string", "a boolean" or "a list of strings".
// An optional field absent or null stays none. Keys no field declares are
// passed over.
//
// Thread safety: a declared reader is not changed by reading; any number of
// threads may read through one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace files {

// The kinds of value a field holds, with the words of their refusal.
template <typename V>
struct ArgKind;

template <>
struct ArgKind<std::string> {
  static constexpr const char* kExpected = "a string";
  static std::optional<std::string> from(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};

template <>
struct ArgKind<bool> {
  static constexpr const char* kExpected = "a boolean";
  static std::optional<bool> from(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct ArgKind<std::vector<std::string>> {
  static constexpr const char* kExpected = "a list of strings";
  static std::optional<std::vector<std::string>> from(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

template <typename T>
class CommandArgs {
 public:
  // A field that must be there.
  template <typename V>
  CommandArgs& required(std::string key, V T::*member) {
    fields_.push_back(Field{std::move(key), true, ArgKind<V>::kExpected,
                            [member](const nlohmann::json& v, T& record) {
                              auto value = ArgKind<V>::from(v);
                              if (!value) return false;
                              record.*member = std::move(*value);
                              return true;
                            }});
    return *this;
  }

  // A field that may be absent or null.
  template <typename V>
  CommandArgs& optional(std::string key, std::optional<V> T::*member) {
    fields_.push_back(Field{std::move(key), false, ArgKind<V>::kExpected,
                            [member](const nlohmann::json& v, T& record) {
                              auto value = ArgKind<V>::from(v);
                              if (!value) return false;
                              record.*member = std::move(value);
                              return true;
                            }});
    return *this;
  }

  // Every declared field, or the first refusal.
  base::Result<T> read(const nlohmann::json& args) const {
    T record{};
    for (const auto& field : fields_) {
      const nlohmann::json* v = nullptr;
      if (args.is_object())
        if (auto it = args.find(field.key); it != args.end()) v = &*it;
      if (!field.required && (!v || v->is_null())) continue;
      if (!v) return base::err("missing required key " + field.key);
      if (!field.take(*v, record)) return base::err("invalid args `" + field.key + "`: expected " + field.expected);
    }
    return record;
  }

 private:
  struct Field {
    std::string key;
    bool required;
    const char* expected;
    // Sets the record's field from `v`; false when `v` is of another kind.
    std::function<bool(const nlohmann::json& v, T& record)> take;
  };
  std::vector<Field> fields_;
};

}  // namespace files
