/*
 * Compiles a JSON schema into a tree of nodes and checks instances against that tree, gathering
 * failures rather than stopping at the first. Compiler walks the schema recursively, turns each
 * keyword it supports into a field of a Node and gives up at the first one it refuses. Run then
 * walks the tree and the instance side by side, extending its current location before it enters a
 * property or element and cutting it back afterwards. That mutable state belongs to a single
 * validate call, while the tree is only read once it has been built.
 */
#include "json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace schema_validator {

// One compiled schema. An unset optional, an empty vector or a null `items` makes the matching
// check a no-op, so a present `minLength` of 0 and an absent one are stored differently but accept
// the same strings.
struct JsonSchema::Node {
  std::optional<bool> boolean;  // a boolean schema: true passes all, false nothing
  std::optional<std::string> type;
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::optional<SchemaPattern> pattern;
  // The bounds stay Json so that a large integer is not rounded through a double and errors can
  // report the schema's own value.
  std::optional<Json> minimum;
  std::optional<Json> maximum;
  std::optional<Json> enum_values;
  // Keyword name, then its value in the schema with the check built from it; the value is kept
  // because errors carry it as their limit.
  std::vector<std::pair<std::string, std::pair<Json, CustomCheck>>> custom;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;  // key order
  // Unset and true act alike; only an explicit false makes check_object look for undeclared names.
  std::optional<bool> additional_properties;
  std::unique_ptr<Node> items;
};

namespace {

using Node = JsonSchema::Node;

// Compiler accepts only these names. A name added here also needs a branch in has_type, which
// answers false for names it does not know and would so fail every instance.
const char* const kTypeNames[] = {"string", "number", "integer", "boolean", "array", "object", "null"};

// Works one character at a time, so the '~' of a written escape is never escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string escape_pointer_token(const std::string& token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// A compact rendering of an instance for messages, cut short when long.
std::string show(const Json& v) {
  constexpr std::size_t kMax = 60;
  // Escaping everything outside ASCII means the cut below cannot split a UTF-8 sequence, and the
  // replace handler keeps invalid UTF-8 from throwing while a message is being built.
  std::string s = v.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (s.size() > kMax) s = s.substr(0, kMax) + "...";
  return s;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character
    // such as C3 A9 counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Exact comparison of two JSON numbers (integers of 64 bits and doubles are
// all exact in long double on this platform). Returns <0, 0, >0.
int compare_numbers(const Json& a, const Json& b) {
  auto as_long_double = [](const Json& v) -> long double {
    // Unsigned must be tested first: is_number_integer is true for unsigned values too, and
    // reading 2^63 or more as int64_t would change the number.
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
    return static_cast<long double>(v.get<double>());
  };
  long double x = as_long_double(a);
  long double y = as_long_double(b);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

bool has_type(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    // A float with no fraction counts as an integer: 3.0 passes, 3.5 does not. Infinity equals its
    // own floor, hence the separate finite test.
    return std::isfinite(d) && std::floor(d) == d;
  }
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return false;
}

std::optional<uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A Json built in code can hold a non-negative number in the signed type. Floats are refused
  // even when whole, so a `minLength` of 3.0 does not compile.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

class Compiler {
 public:
  explicit Compiler(const SchemaOptions& options) : options_(options) {}

  // `at` is the JSON pointer of this schema, "" at the root. Errors from nested calls are passed
  // up unchanged, because refuse has already put the full location into them.
  base::Result<std::unique_ptr<Node>> compile(const Json& schema, const std::string& at) {
    auto node = std::make_unique<Node>();
    if (schema.is_boolean()) {
      node->boolean = schema.get<bool>();
      return node;
    }
    if (!schema.is_object()) return refuse(at, "a schema must be an object or a boolean, got " + show(schema));
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      const std::string here = at + "/" + escape_pointer_token(key);
      // Custom keywords are looked up first, so one registered under a built-in name takes that
      // keyword's place.
      if (const CustomKeyword* custom = find_custom(key)) {
        auto check = custom->factory(value);
        if (!check.ok()) return check.error();
        node->custom.emplace_back(key, std::make_pair(value, std::move(check.value())));
      } else if (key == "type") {
        // The string test has to come first, since get<std::string> throws on any other type.
        if (!value.is_string() ||
            std::find(std::begin(kTypeNames), std::end(kTypeNames), value.get<std::string>()) == std::end(kTypeNames)) {
          return refuse(here, "`type` must name one JSON type, got " + show(value));
        }
        node->type = value.get<std::string>();
      } else if (key == "minLength" || key == "maxLength") {
        auto n = non_negative_integer(value);
        if (!n) return refuse(here, "`" + key + "` must be a non-negative integer, got " + show(value));
        (key == "minLength" ? node->min_length : node->max_length) = *n;
      } else if (key == "pattern") {
        if (!value.is_string()) return refuse(here, "`pattern` must be a string, got " + show(value));
        const std::string& source = value.get_ref<const std::string&>();
        auto pattern = SchemaPattern::compile(source);
        if (!pattern.ok()) return refuse(here, "`pattern` " + pattern.error().text);
        node->pattern.emplace(std::move(pattern.value()));
      } else if (key == "minimum" || key == "maximum") {
        // A NaN bound would compare as equal to every number in compare_numbers and so never fail
        // anything.
        if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
          return refuse(here, "`" + key + "` must be a finite number, got " + show(value));
        }
        (key == "minimum" ? node->minimum : node->maximum) = value;
      } else if (key == "enum") {
        // An empty array compiles and then rejects every instance.
        if (!value.is_array()) return refuse(here, "`enum` must be an array, got " + show(value));
        node->enum_values = value;
      } else if (key == "required") {
        if (!value.is_array()) return refuse(here, "`required` must be an array of strings, got " + show(value));
        for (const auto& name : value) {
          if (!name.is_string()) return refuse(here, "`required` must be an array of strings, got " + show(value));
          node->required.push_back(name.get<std::string>());
        }
      } else if (key == "properties") {
        if (!value.is_object()) return refuse(here, "`properties` must be an object, got " + show(value));
        for (auto p = value.begin(); p != value.end(); ++p) {
          // The location grows with each level: a property named "a/b" at the root is compiled at
          // "/properties/a~1b".
          auto sub = compile(p.value(), here + "/" + escape_pointer_token(p.key()));
          if (!sub.ok()) return sub.error();
          node->properties.emplace_back(p.key(), std::move(sub.value()));
        }
      } else if (key == "additionalProperties") {
        if (!value.is_boolean()) return refuse(here, "`additionalProperties` must be a boolean, got " + show(value));
        node->additional_properties = value.get<bool>();
      } else if (key == "items") {
        if (!value.is_object() && !value.is_boolean()) {
          return refuse(here, "`items` must be one schema, got " + show(value));
        }
        auto sub = compile(value, here);
        if (!sub.ok()) return sub.error();
        node->items = std::move(sub.value());
      } else {
        // Annotations such as "title" are refused as well, unless the caller registers them as
        // custom keywords.
        return refuse(here, "unsupported keyword `" + key + "`");
      }
    }
    return node;
  }

 private:
  // Held by reference, so the options must outlive the compiler; find_custom returns pointers into
  // them.
  const SchemaOptions& options_;

  const CustomKeyword* find_custom(const std::string& key) const {
    for (const auto& k : options_.keywords) {
      if (k.name == key) return &k;
    }
    return nullptr;
  }

  static base::Error refuse(const std::string& at, const std::string& reason) {
    return base::Error(reason + " (at " + (at.empty() ? std::string("/") : at) + ")");
  }
};

class Run {
 public:
  std::vector<SchemaError> errors;

  // Keywords are judged independently, so one value can yield several errors: the number 3 under
  // type "string" and minimum 5 fails both. Keywords meant for another JSON type are passed over.
  void check(const Node& node, const Json& v) {
    if (node.boolean) {
      if (!*node.boolean) add(SchemaErrorKind::FalseSchema, "false", Json(false), "False schema does not allow " + show(v));
      return;
    }
    if (node.type && !has_type(v, *node.type)) {
      add(SchemaErrorKind::Type, "type", Json(*node.type), show(v) + " is not of type \"" + *node.type + "\"");
    }
    if (node.enum_values) {
      const auto& allowed = *node.enum_values;
      // Json equality compares numbers by value across integer and float, so 1.0 is found in [1].
      if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
        add(SchemaErrorKind::Enum, "enum", allowed, show(v) + " is not one of " + show(allowed));
      }
    }
    if (v.is_string()) check_string(node, v.get_ref<const std::string&>(), v);
    if (v.is_number()) check_number(node, v);
    for (const auto& [name, keyword] : node.custom) {
      if (auto failure = keyword.second(v)) add(SchemaErrorKind::Custom, name, keyword.first, *failure);
    }
    if (v.is_object()) check_object(node, v);
    if (v.is_array() && node.items) {
      std::size_t index = 0;
      for (const auto& element : v) {
        enter(std::to_string(index++));
        check(*node.items, element);
        leave();
      }
    }
  }

 private:
  std::string location_;
  // The length of location_ before each open enter. With "/a" current, entering "b" records 2 and
  // gives "/a/b"; leave cuts back to 2. Every enter needs its leave, or later errors carry a wrong
  // location.
  std::vector<std::size_t> marks_;

  void enter(const std::string& token) {
    marks_.push_back(location_.size());
    location_ += '/';
    location_ += escape_pointer_token(token);
  }
  void leave() {
    location_.resize(marks_.back());
    marks_.pop_back();
  }

  void add(SchemaErrorKind kind, const std::string& keyword, Json limit, std::string message) {
    errors.push_back(SchemaError{kind, keyword, location_, std::move(limit), std::move(message)});
  }

  void check_string(const Node& node, const std::string& s, const Json& v) {
    if (node.min_length || node.max_length) {
      const std::size_t n = code_points(s);
      if (node.min_length && n < *node.min_length) {
        add(SchemaErrorKind::MinLength, "minLength", Json(*node.min_length),
            show(v) + " is shorter than " + std::to_string(*node.min_length) + " character" +
                (*node.min_length == 1 ? "" : "s"));
      }
      if (node.max_length && n > *node.max_length) {
        add(SchemaErrorKind::MaxLength, "maxLength", Json(*node.max_length),
            show(v) + " is longer than " + std::to_string(*node.max_length) + " character" +
                (*node.max_length == 1 ? "" : "s"));
      }
    }
    if (node.pattern) {
      const std::string& source = node.pattern->source();
      const Json limit(source);
      // Counted in bytes, unlike the length bounds: 4096 bytes are still searched, 4097 are not.
      if (s.size() > kMaxPatternInput) {
        add(SchemaErrorKind::Pattern, "pattern", limit,
            "a string of " + std::to_string(s.size()) + " bytes is too long to match \"" + source +
                "\" (at most " + std::to_string(kMaxPatternInput) + ")");
        return;
      }
      if (!node.pattern->search(s)) add(SchemaErrorKind::Pattern, "pattern", limit, show(v) + " does not match \"" + source + "\"");
    }
  }

  void check_number(const Node& node, const Json& v) {
    if (node.minimum && compare_numbers(v, *node.minimum) < 0) {
      add(SchemaErrorKind::Minimum, "minimum", *node.minimum, show(v) + " is less than the minimum of " + node.minimum->dump());
    }
    if (node.maximum && compare_numbers(v, *node.maximum) > 0) {
      add(SchemaErrorKind::Maximum, "maximum", *node.maximum,
          show(v) + " is greater than the maximum of " + node.maximum->dump());
    }
  }

  void check_object(const Node& node, const Json& v) {
    for (const auto& name : node.required) {
      // Only presence counts here; a property whose value is null is present.
      if (!v.contains(name)) add(SchemaErrorKind::Required, "required", Json(name), "\"" + name + "\" is a required property");
    }
    for (const auto& [name, sub] : node.properties) {
      auto it = v.find(name);
      // An absent property is no error at this point, even when its schema is false; `required`
      // reports absence.
      if (it == v.end()) continue;
      enter(name);
      check(*sub, *it);
      leave();
    }
    if (node.additional_properties && !*node.additional_properties) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool declared = std::any_of(node.properties.begin(), node.properties.end(),
                                    [&](const auto& p) { return p.first == it.key(); });
        if (!declared) {
          // The error is located at the object itself, and the limit names the offending property.
          add(SchemaErrorKind::AdditionalProperties, "additionalProperties", Json(it.key()),
              "Additional properties are not allowed ('" + it.key() + "' was unexpected)");
        }
      }
    }
  }
};

}  // namespace

base::Result<JsonSchema> JsonSchema::compile(const Json& schema, const SchemaOptions& options) {
  Compiler compiler(options);
  auto root = compiler.compile(schema, "");
  if (!root.ok()) return root.error();
  // Copies of a JsonSchema share this one tree instead of cloning it.
  return JsonSchema(std::shared_ptr<const Node>(std::move(root.value())));
}

std::vector<SchemaError> JsonSchema::validate(const Json& instance) const {
  Run run;
  run.check(*root_, instance);
  // A member of a local is not moved implicitly on return, so without the move the whole list
  // would be copied.
  return std::move(run.errors);
}

}  // namespace schema_validator
