/*
 * Exercises a JSON Schema checker that works in two steps: JsonSchema::compile turns a schema into
 * a checker or refuses it with a text, and validate then returns a list of errors for an instance.
 * The first test covers refusals at compile time, the second a keyword supplied by the caller, and
 * the big table the errors as data: kind, location as a JSON pointer, and the limit that was
 * broken. The last test pins how long a string a pattern may be run against.
 */
#include "json_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schema_validator {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

struct CompileFailCase {
  const char* name;
  std::string schema;
  std::string text_fragment;
};

// A keyword the checker does not support, or one with a value it cannot use, fails the compile
// instead of being ignored, so a schema never looks stricter than it is. This includes forms that
// JSON Schema itself permits, such as a list of types or a schema under additionalProperties.
// Patterns are also limited in length and repetition count, and backreferences are refused.
TEST(JsonSchemaTest, CompileRefusesWhatItCannotCheck) {
  std::vector<CompileFailCase> cases = {
      {"null minimum", R"({"properties":{"n":{"type":"number","minimum":null}}})",
       "`minimum` must be a finite number, got null (at /properties/n/minimum)"},
      {"null maximum", R"({"maximum":null})", "`maximum` must be a finite number, got null"},
      {"string maxLength", R"({"maxLength":"5"})", "`maxLength` must be a non-negative integer"},
      {"negative minLength", R"({"minLength":-1})", "`minLength` must be a non-negative integer"},
      {"float minLength", R"({"minLength":1.5})", "`minLength` must be a non-negative integer"},
      {"unknown keyword", R"({"maxItems":3})", "unsupported keyword `maxItems`"},
      {"type set", R"({"type":["string","null"]})", "`type` must name one JSON type"},
      {"unknown type", R"({"type":"text"})", "`type` must name one JSON type"},
      {"bad pattern", R"({"pattern":"("})", "`pattern` \"(\" is not a valid regular expression: unterminated group"},
      {"backreference", R"({"pattern":"(a)\\1"})", "`pattern` \"(a)\\1\" is refused: backreferences are not supported"},
      {"huge repeat", R"({"pattern":"a{5000}"})", "`pattern` \"a{5000}\" is refused: repetition count above 1000"},
      {"long pattern", "{\"pattern\":\"" + std::string(600, 'a') + "\"}", "is refused: longer than 512 bytes"},
      {"properties array", R"({"properties":[]})", "`properties` must be an object"},
      {"required numbers", R"({"required":[1]})", "`required` must be an array of strings"},
      {"additionalProperties schema", R"({"additionalProperties":{}})", "`additionalProperties` must be a boolean"},
      {"items tuple", R"({"items":[{}]})", "`items` must be one schema"},
      {"enum object", R"({"enum":{}})", "`enum` must be an array"},
      {"schema number", R"({"properties":{"a":5}})", "a schema must be an object or a boolean"},
  };
  for (const auto& c : cases) {
    auto compiled = JsonSchema::compile(parse(c.schema));
    ASSERT_FALSE(compiled.ok()) << c.name;
    // A substring is enough, so a case can leave out the variable part, such as the 600 characters
    // of the long pattern.
    EXPECT_NE(compiled.error().text.find(c.text_fragment), std::string::npos) << c.name << ": " << compiled.error().text;
  }
}


TEST(JsonSchemaTest, CustomKeywordFactoryRefusalIsTheCompileText) {
  SchemaOptions options;
  // The outer function runs during compile and gets the keyword's value from the schema; it
  // returns either a check or the refusal text. The inner function runs during validate for each
  // instance value, where nullopt means the value passes.
  options.keywords.push_back({"even", [](const Json& v) -> base::Result<CustomCheck> {
                                if (!v.is_boolean()) return base::err("`even` must be a boolean");
                                return CustomCheck([](const Json& i) -> std::optional<std::string> {
                                  // The kind is tested first so that get is not called on a
                                  // string. Strings and odd numbers both end in the same message.
                                  if (i.is_number_unsigned() && i.get<uint64_t>() % 2 == 0) return std::nullopt;
                                  return std::string("must be even");
                                });
                              }});
  // The keyword sits under items, so this also shows that factories are applied in nested schemas
  // and that their refusal text arrives unchanged.
  auto refused = JsonSchema::compile(parse(R"({"items":{"even":1}})"), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "`even` must be a boolean");

  auto schema = JsonSchema::compile(parse(R"({"items":{"even":true}})"), options);
  ASSERT_TRUE(schema.ok()) << schema.error().text;
  // 2 passes, while 3 and "x" fail at /1 and /2, in array order.
  auto errors = schema->validate(parse(R"([2,3,"x"])"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::Custom);
  EXPECT_EQ(errors[0].keyword, "even");
  EXPECT_EQ(errors[0].instance_location, "/1");
  // For a custom keyword the limit is its value in the schema, here true.
  EXPECT_EQ(errors[0].limit, Json(true));
  EXPECT_EQ(errors[0].message, "must be even");
  EXPECT_EQ(errors[1].instance_location, "/2");
}

struct ErrorSummary {
  SchemaErrorKind kind;
  std::string location;
  std::string limit;  // compact JSON of the limit
};

struct ValidateCase {
  const char* name;
  std::string schema;
  std::string instance;
  std::vector<ErrorSummary> errors;
};

// Validation goes on after the first error, and errors in members come in name order: author,
// name, tags, whatever the order in the instance. A value of the wrong type gives a single Type
// error, so name: 5 does not also break minLength and [1] is not also reported for lacking a name.
// A keyword that does not fit the value's type is skipped: minimum ignores the string "0".
TEST(JsonSchemaTest, ReportsEveryErrorAsData) {
  using K = SchemaErrorKind;
  const std::string person =
      R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","minLength":3},)"
      R"("tags":{"type":"array","items":{"type":"string","minLength":3}},"author":{"type":"object",)"
      R"("required":["name"],"properties":{"name":{"type":"string"}}}},"additionalProperties":true})";
  std::vector<ValidateCase> cases = {
      {"valid with extra member", person, R"({"name":"abc","extra":1})", {}},
      {"missing required", person, R"({})", {{K::Required, "", R"("name")"}}},
      {"nested required", person, R"({"name":"abc","author":{}})", {{K::Required, "/author", R"("name")"}}},
      {"short string in array", person, R"({"name":"abc","tags":["abc","abcd","ab"]})",
       {{K::MinLength, "/tags/2", "3"}}},
      {"several errors in order", person, R"({"name":5,"tags":"x","author":[]})",
       {{K::Type, "/author", R"("object")"}, {K::Type, "/name", R"("string")"}, {K::Type, "/tags", R"("array")"}}},
      {"not an object", person, R"([1])", {{K::Type, "", R"("object")"}}},
      {"code points not bytes", R"({"maxLength":5,"minLength":5})", R"("h\u00e9llo")", {}},
      {"too long", R"({"maxLength":2})", R"("abc")", {{K::MaxLength, "", "2"}}},
      {"minimum inclusive", R"({"minimum":0.0})", "0", {}},
      {"below minimum", R"({"minimum":0.0})", "-1", {{K::Minimum, "", "0.0"}}},
      {"maximum inclusive", R"({"maximum":10})", "10.0", {}},
      {"above maximum", R"({"maximum":10})", "10.5", {{K::Maximum, "", "10"}}},
      {"exact big unsigned vs double", R"({"maximum":18446744073709551615})", "18446744073709551615", {}},
      {"bounds ignore strings", R"({"minimum":1})", R"("0")", {}},
      {"string limits ignore numbers", R"({"minLength":3})", "1", {}},
      {"number accepts integer", R"({"type":"number"})", "3", {}},
      {"null is not a number", R"({"type":"number"})", "null", {{K::Type, "", R"("number")"}}},
      {"integer accepts 2.0", R"({"type":"integer"})", "2.0", {}},
      {"integer refuses 2.5", R"({"type":"integer"})", "2.5", {{K::Type, "", R"("integer")"}}},
      {"enum", R"({"type":"string","enum":["open","closed"]})", R"("other")",
       {{K::Enum, "", R"(["open","closed"])"}}},
      {"enum member", R"({"enum":["open","closed"]})", R"("closed")", {}},
      {"pattern unanchored", R"({"pattern":"b+"})", R"("abbbc")", {}},
      {"pattern anchored", R"({"pattern":"^b"})", R"("ab")", {{K::Pattern, "", R"("^b")"}}},
      {"pointer escapes", R"({"properties":{"a/b":{"type":"string"},"c~d":{"type":"string"}}})",
       R"({"a/b":1,"c~d":2})", {{K::Type, "/a~1b", R"("string")"}, {K::Type, "/c~0d", R"("string")"}}},
      {"additionalProperties false", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})",
       {{K::AdditionalProperties, "", R"("b")"}}},
      {"false schema", R"({"items":false})", "[1]", {{K::FalseSchema, "/0", "false"}}},
      {"true schema", "true", "[1]", {}},
  };
  for (const auto& c : cases) {
    auto schema = JsonSchema::compile(parse(c.schema));
    ASSERT_TRUE(schema.ok()) << c.name << ": " << schema.error().text;
    auto errors = schema->validate(parse(c.instance));
    // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].kind, c.errors[i].kind) << c.name << " #" << i << ": " << errors[i].message;
      EXPECT_EQ(errors[i].instance_location, c.errors[i].location) << c.name << " #" << i;
      // Comparing the dumped text also pins the spelling of numbers: a minimum given as 0.0 must
      // be reported as 0.0, not as 0.
      EXPECT_EQ(errors[i].limit.dump(), c.errors[i].limit) << c.name << " #" << i;
      EXPECT_FALSE(errors[i].message.empty()) << c.name;
    }
  }
}

// The limit is inclusive. One byte more gives a Pattern error that says the input is too long,
// even though every character would match, so an oversized string counts as invalid and does not
// slip through.
TEST(JsonSchemaTest, PatternInputIsBounded) {
  auto schema = JsonSchema::compile(parse(R"({"pattern":"^[a-z]+$"})"));
  ASSERT_TRUE(schema.ok());
  EXPECT_TRUE(schema->is_valid(Json(std::string(kMaxPatternInput, 'a'))));
  auto errors = schema->validate(Json(std::string(kMaxPatternInput + 1, 'a')));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::Pattern);
  EXPECT_NE(errors[0].message.find("too long"), std::string::npos);

  // A repeated group is tried at full length as well, where the matcher has to get through
  // thousands of characters as pairs without giving up.
  auto grouped = JsonSchema::compile(parse(R"({"pattern":"^(ab)+$"})"));
  ASSERT_TRUE(grouped.ok());
  // Grows two bytes at a time, so the limit has to be even; an odd one would be overshot by a byte
  // and the string refused.
  std::string repeated;
  while (repeated.size() < kMaxPatternInput) repeated += "ab";
  EXPECT_TRUE(grouped->is_valid(Json(repeated)));
}

}  // namespace
}  // namespace schema_validator
