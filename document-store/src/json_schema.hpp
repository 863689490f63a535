// A focused JSON Schema validator over the bridge's JSON model, covering the
// keywords that document-type schemas are built from:
//   type, properties, required, additionalProperties, minLength, maxLength
//   (in code points), pattern (ECMAScript, unanchored), minimum, maximum
//   (inclusive), items (one schema for every element), enum,
// plus custom keywords registered by the caller (binaryLength and
// binaryType for documents). Boolean schemas are accepted.
//
// Compilation refuses anything it cannot check faithfully: an unknown
// keyword, a keyword value of the wrong kind (a null bound, for example), a
// pattern that is invalid or needs backtracking (see schema_pattern.hpp), or a custom
// keyword's value that its factory refuses. Validation reports every error
// of an instance as data: its kind, the instance location as a JSON pointer,
// the failing keyword's value and a sentence; nothing needs to be parsed out
// of the sentence.
//
// Patterns (ECMAScript grammar) run on RE2, in time linear in the string.
// A pattern is at most kMaxPatternLength bytes with no counted repetition
// above kMaxPatternRepeat; a string longer than kMaxPatternInput bytes is not
// run through a pattern and fails it instead, as it always has, so that every
// peer reaches the same verdict on the same document.
//
// Thread safety: a compiled schema is immutable; validate may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/json_bridge.hpp"
#include "schema_pattern.hpp"
#include "base/result.hpp"

namespace schema_validator {

inline constexpr std::size_t kMaxPatternInput = 4096;

enum class SchemaErrorKind {
  Required,              // limit: the missing property's name
  Type,                  // limit: the expected type's name
  MinLength,             // limit: the schema's minLength
  MaxLength,             // limit: the schema's maxLength
  Minimum,               // limit: the schema's minimum
  Maximum,               // limit: the schema's maximum
  Pattern,               // limit: the pattern text
  Enum,                  // limit: the array of allowed values
  AdditionalProperties,  // limit: the unexpected property's name
  FalseSchema,           // limit: false
  Custom,                // limit: the custom keyword's value in the schema
};

struct SchemaError {
  SchemaErrorKind kind;
  std::string keyword;            // the failing keyword's name
  std::string instance_location;  // JSON pointer, "" for the instance itself
  Json limit;
  std::string message;
};

// A custom keyword: the factory sees the keyword's value in the schema and
// either refuses it (its error text becomes the compile failure) or returns
// the check, which sees instances of every JSON type and answers nothing
// (passed) or its failure message.
using CustomCheck = std::function<std::optional<std::string>(const Json& instance)>;
struct CustomKeyword {
  std::string name;
  std::function<base::Result<CustomCheck>(const Json& value)> factory;
};

struct SchemaOptions {
  std::vector<CustomKeyword> keywords;
};

class JsonSchema {
 public:
  // Compiles a schema (an object or a boolean). The error text describes
  // the first refusal; a custom keyword's refusal is its own text unchanged.
  static base::Result<JsonSchema> compile(const Json& schema, const SchemaOptions& options = {});

  // Every error of the instance, in evaluation order: for each schema, its
  // type, enum, string, number and custom keywords, then required,
  // properties (in key order), additionalProperties and items.
  std::vector<SchemaError> validate(const Json& instance) const;
  bool is_valid(const Json& instance) const { return validate(instance).empty(); }

  struct Node;

 private:
  explicit JsonSchema(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace schema_validator
