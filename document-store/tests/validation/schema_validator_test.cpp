/*
 * Follows a declared type through each stage: `object_schema` and `field_schema` turn declarations
 * into JSON schema text, `SchemaValidator::compile` stores the compiled schema under the type's
 * name, and `validate` checks a CBOR document against it and reports issues with a path and a
 * code. A type has to be compiled before `validate` can refuse anything, since a type without a
 * schema passes unchecked. The last tests bypass documents and feed schema errors straight to
 * `issue_from_error`, to pin how paths and codes are derived.
 */
#include "schema_validator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace schema_validator {
namespace schema_validator_test {
namespace {

using cbor::CborValue;
using schema::FieldDecl;
using schema::FieldKind;
using schema::FieldMap;
using schema::ItemsDecl;
using schema::SchemaDecl;

// Base of the other field builders. Attributes it does not set keep the defaults of `FieldDecl`,
// so a test adds only the one it is about.
FieldDecl kind(FieldKind k, bool required = false) {
  FieldDecl f;
  f.kind = k;
  f.required = required;
  return f;
}

// A bound passed as `nullopt` stays unset and leaves no key in the schema: a minimum of 1 with no
// maximum gives `minLength` and no `maxLength`.
FieldDecl string_field(std::optional<uint64_t> min_len, std::optional<uint64_t> max_len, bool required = false) {
  FieldDecl f = kind(FieldKind::String, required);
  f.min_length = min_len;
  f.max_length = max_len;
  return f;
}

// Bounds are doubles even when a test writes an integer, which is why a minimum of 0 appears as
// `0.0` in the schema and as `min:0.0` in an issue code.
FieldDecl number_field(std::optional<double> min, std::optional<double> max) {
  FieldDecl f = kind(FieldKind::Number);
  f.minimum = min;
  f.maximum = max;
  return f;
}

FieldDecl enum_field(std::vector<std::string> values) {
  FieldDecl f = kind(FieldKind::Enum);
  f.values = std::move(values);
  return f;
}

SchemaDecl decl(std::string type, FieldMap fields) {
  SchemaDecl d;
  d.type = std::move(type);
  d.fields = std::move(fields);
  return d;
}

CborValue text(const std::string& s) { return CborValue::text(s); }
CborValue doc(std::vector<std::pair<std::string, CborValue>> entries) {
  return CborValue::map(cbor::cbor_map_from_pairs(std::move(entries)));
}
// Makes a byte string of a chosen length. 32 bytes satisfy a Uid field; the tests use 31 and 1 to
// fall short of it.
CborValue id(std::size_t n) { return CborValue::bytes(base::Bytes(n, 0x11)); }

// Compares the whole serialized text, so key order counts. `title` is declared first, yet `parent`
// is printed first because keys come out sorted. `parent` was not marked required, so `required`
// lists only `title`.
TEST(SchemaBuildTest, WorkedExampleIsExact) {
  FieldDecl title = string_field(std::nullopt, 200, true);
  FieldDecl parent = kind(FieldKind::Uid);
  EXPECT_EQ(object_schema({{"title", title}, {"parent", parent}}).dump(),
            R"({"additionalProperties":true,"properties":{"parent":{"binaryLength":32},)"
            R"("title":{"maxLength":200,"type":"string"}},"required":["title"],"type":"object"})");
}

// `schema` is the exact compact dump, so a changed number format or an extra key fails the row
// just as a wrong value does.
struct FieldSchemaCase {
  const char* name;
  FieldDecl field;
  std::string schema;
};

// Beyond one row per kind, this pins which attributes a kind ignores and how an unset attribute
// differs from an empty one.
TEST(SchemaBuildTest, FieldSchemasByKind) {
  FieldDecl pattern = string_field(1, std::nullopt);
  pattern.pattern = "^a";
  // The minimum is set only to show that it is dropped: the expected schema of a Date is a plain
  // number.
  FieldDecl date_with_min = kind(FieldKind::Date);
  date_with_min.minimum = 5;
  FieldDecl enum_with_pattern = enum_field({"b", "a"});
  enum_with_pattern.pattern = "x";
  FieldDecl array_of_uid = kind(FieldKind::Array);
  array_of_uid.items = ItemsDecl::single(kind(FieldKind::Uid));
  FieldDecl array_of_objects = kind(FieldKind::Array);
  // Declared as `b`, then `a`, to show that `required` is listed in key order and not in
  // declaration order. Enum values differ here: `{"b","a"}` keeps its order.
  array_of_objects.items = ItemsDecl::object({{"b", kind(FieldKind::Boolean, true)}, {"a", kind(FieldKind::Boolean, true)}});
  FieldDecl object_with_fields = kind(FieldKind::Object);
  object_with_fields.properties = FieldMap{{"name", kind(FieldKind::String, true)}};
  FieldDecl object_empty_props = kind(FieldKind::Object);
  // An empty map is not the same as no map. With it the schema gains `additionalProperties` and an
  // empty `properties`; the row without fields expects just the object type.
  object_empty_props.properties = FieldMap{};

  std::vector<FieldSchemaCase> cases = {
      {"string bounds and pattern", pattern, R"({"minLength":1,"pattern":"^a","type":"string"})"},
      {"number without bounds", number_field(std::nullopt, std::nullopt), R"({"type":"number"})"},
      {"minimum zero is a double", number_field(0, std::nullopt), R"({"minimum":0.0,"type":"number"})"},
      {"infinite bound is null", number_field(std::nullopt, std::numeric_limits<double>::infinity()),
       R"({"maximum":null,"type":"number"})"},
      {"boolean", kind(FieldKind::Boolean), R"({"type":"boolean"})"},
      {"uid", kind(FieldKind::Uid), R"({"binaryLength":32})"},
      {"hash", kind(FieldKind::Hash), R"({"binaryLength":32})"},
      {"date ignores bounds", date_with_min, R"({"type":"number"})"},
      {"array without items", kind(FieldKind::Array), R"({"type":"array"})"},
      {"array of uid", array_of_uid, R"({"items":{"binaryLength":32},"type":"array"})"},
      {"array of objects", array_of_objects,
       R"({"items":{"additionalProperties":true,"properties":{"a":{"type":"boolean"},"b":{"type":"boolean"}},)"
       R"("required":["a","b"],"type":"object"},"type":"array"})"},
      {"object with fields", object_with_fields,
       R"({"additionalProperties":true,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})"},
      {"object without fields", kind(FieldKind::Object), R"({"type":"object"})"},
      {"object with empty fields", object_empty_props,
       R"({"additionalProperties":true,"properties":{},"type":"object"})"},
      {"enum keeps declared order and ignores pattern", enum_with_pattern, R"({"enum":["b","a"],"type":"string"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_schema(c.field).dump(), c.schema) << c.name;

  // With no required field the `required` key is left out altogether; it is not written as an
  // empty array.
  EXPECT_EQ(object_schema({}).dump(), R"({"additionalProperties":true,"properties":{},"type":"object"})");
  EXPECT_EQ(object_schema({{"x", kind(FieldKind::Boolean)}}).dump(),
            R"({"additionalProperties":true,"properties":{"x":{"type":"boolean"}},"type":"object"})");
}

TEST(SchemaBuildDeathTest, EnumWithoutValuesStopsTheDeclaringThread) {
  // The "threadsafe" style starts the test binary afresh for the child process, so the check does
  // not depend on which threads exist at the fork. The statement must end that child with the
  // given text on stderr; the process running the tests carries on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(field_schema(kind(FieldKind::Enum)), "enum field declared without `values` — invalid schema");
}

// A type exercising every issue code.
SchemaDecl issue_type() {
  // `author` is optional but its `name` is required. A document without `author` is therefore
  // valid, while an empty `author` object fails at `author.name`.
  FieldDecl author = kind(FieldKind::Object);
  author.properties = FieldMap{{"name", kind(FieldKind::String, true)}};
  FieldDecl tags = kind(FieldKind::Array);
  tags.items = ItemsDecl::single(string_field(3, std::nullopt));
  FieldDecl code = kind(FieldKind::String);
  code.pattern = "^[a-z]+$";
  return decl("item", {
                          {"title", string_field(3, 10, true)},
                          {"author", author},
                          {"tags", tags},
                          {"score", number_field(0, 10)},
                          {"state", enum_field({"open", "closed"})},
                          {"owner", kind(FieldKind::Uid)},
                          {"code", code},
                      });
}

// A row with no issues means the document must pass. An empty `message` in an expected issue still
// requires some message, only not a particular one.
struct IssueCase {
  const char* name;
  CborValue document;
  std::vector<ValidationIssue> issues;  // message checked only when not empty
};

// One compiled type serves the whole table, as validating does not need a fresh validator for each
// document.
TEST(SchemaValidateTest, IssueCodesAndPaths) {
  SchemaValidator validator;
  ASSERT_TRUE(validator.compile(issue_type()).ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Puts a valid title in front, since `title` is required and every row lacking it would report
  // that as well. "abcd" has 4 characters, inside the declared 3 to 10, so what remains to fail is
  // the field the row names.
  auto with_title = [](std::vector<std::pair<std::string, CborValue>> more) {
    more.insert(more.begin(), {"title", text("abcd")});
    return doc(std::move(more));
  };
  // Paths join keys and array positions with dots, so the third tag is `tags.2`. NaN and infinity
  // become null on conversion and so fail as `type:number`, not as a bound. A value that cannot be
  // converted at all yields a single issue at `root` with code `cbor_to_json`. In the last row the
  // issues come back as owner, score, title, although the document lists `title` first.
  std::vector<IssueCase> cases = {
      {"valid with undeclared field", with_title({{"extra", CborValue::integer(1)}, {"owner", id(32)}}), {}},
      {"missing required title", doc({}), {{"title", "required", "\"title\" is a required property"}}},
      {"missing nested name", with_title({{"author", doc({})}}), {{"author.name", "required", ""}}},
      {"short tag at position 2", with_title({{"tags", CborValue::array({text("abc"), text("abcd"), text("ab")})}}),
       {{"tags.2", "minLength:3", ""}}},
      {"long title", doc({{"title", text("abcdefghijk")}}), {{"title", "maxLength:10", ""}}},
      {"below minimum", with_title({{"score", CborValue::integer(-1)}}), {{"score", "min:0.0", ""}}},
      {"above maximum", with_title({{"score", CborValue::floating(10.5)}}), {{"score", "max:10.0", ""}}},
      {"not in enum", with_title({{"state", text("other")}}), {{"state", "enum:open,closed", ""}}},
      {"31-byte uid", with_title({{"owner", id(31)}}), {{"owner", "binaryLength:32", "must be a Buffer of 32 bytes"}}},
      {"text uid", with_title({{"owner", text("x")}}), {{"owner", "binaryLength:32", "must be a Buffer of 32 bytes"}}},
      {"number for string", doc({{"title", CborValue::integer(5)}}), {{"title", "type:string", ""}}},
      {"NaN is null", with_title({{"score", CborValue::floating(nan)}}), {{"score", "type:number", ""}}},
      {"infinity is null", with_title({{"score", CborValue::floating(std::numeric_limits<double>::infinity())}}),
       {{"score", "type:number", ""}}},
      {"pattern", with_title({{"code", text("ABC")}}), {{"code", "pattern", ""}}},
      {"tagged value", with_title({{"x", CborValue::array({CborValue::tag(0, text("2020"))})}}),
       {{"root", "cbor_to_json", "unsupported value: tag 0"}}},
      {"forged buffer map", with_title({{"owner", doc({{"__buf", text(std::string(64, 'a'))}})}}),
       {{"root", "cbor_to_json", "unsupported value: map whose only key is __buf"}}},
      {"not an object", CborValue::array({}), {{"root", "type:object", ""}}},
      {"several failures", doc({{"title", text("ab")}, {"score", CborValue::integer(11)}, {"owner", id(1)}}),
       {{"owner", "binaryLength:32", ""}, {"score", "max:10.0", ""}, {"title", "minLength:3", ""}}},
  };
  for (const auto& c : cases) {
    auto result = validate(&validator, "item", c.document);
    if (c.issues.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().text();
      continue;
    }
    // Fatal, because the lines below read the error of `result`.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind(), store::StoreError::Kind::Schema) << c.name;
    const auto* issues = result.error().issues();
    ASSERT_NE(issues, nullptr) << c.name;
    // The sizes must agree before the loop, which indexes both lists with the same `i`.
    ASSERT_EQ(issues->size(), c.issues.size()) << c.name << ": " << result.error().text();
    // The error's own text gives only the number of issues, for example "3 error(s)" for the last
    // row; paths and codes are available through `issues()`.
    EXPECT_EQ(result.error().text(), "schema validation failed: " + std::to_string(c.issues.size()) + " error(s)");
    // Issues are compared position by position, so the order in which they are reported is part of
    // the contract.
    for (std::size_t i = 0; i < issues->size(); ++i) {
      EXPECT_EQ((*issues)[i].path, c.issues[i].path) << c.name << " #" << i;
      EXPECT_EQ((*issues)[i].code, c.issues[i].code) << c.name << " #" << i;
      EXPECT_FALSE((*issues)[i].message.empty()) << c.name;
      if (!c.issues[i].message.empty()) {
        EXPECT_EQ((*issues)[i].message, c.issues[i].message) << c.name;
      }
    }
  }
}

// Having no schema means no checking, whether the validator exists but does not know the type or
// the validator pointer is null.
TEST(SchemaValidateTest, TypesWithoutSchemaPass) {
  SchemaValidator validator;
  EXPECT_FALSE(validator.has_schema("item"));
  EXPECT_TRUE(validate(&validator, "item", doc({})).ok());
  EXPECT_TRUE(validate(nullptr, "item", doc({})).ok());
  // Even a document that cannot be converted passes unchecked.
  EXPECT_TRUE(validate(&validator, "item", CborValue::tag(1, CborValue::null())).ok());
  // Asks the validator directly, with an already converted JSON value, to show that the pass does
  // not come from `validate` alone.
  auto none = validator.collect_issues("item", Json::object());
  EXPECT_TRUE(none.valid);
  EXPECT_TRUE(none.issues.empty());
}

// `prefix` is the fixed opening with the type's name; the reason that follows it is left open.
struct CompileFailCase {
  const char* name;
  SchemaDecl declaration;
  std::string prefix;
};

// An infinite or NaN bound has no JSON number to stand for it, and a pattern can be malformed.
// These surface when the type is compiled, before any document is checked.
TEST(SchemaValidateTest, CompileFailuresNameTheType) {
  FieldDecl bad_pattern = kind(FieldKind::String);
  bad_pattern.pattern = "([";
  std::vector<CompileFailCase> cases = {
      {"null bound", decl("n", {{"x", number_field(std::numeric_limits<double>::infinity(), std::nullopt)}}),
       "failed to compile schema for 'n': "},
      {"nan bound", decl("m", {{"x", number_field(std::nullopt, std::numeric_limits<double>::quiet_NaN())}}),
       "failed to compile schema for 'm': "},
      {"bad pattern", decl("p", {{"x", bad_pattern}}), "failed to compile schema for 'p': "},
  };
  for (auto& c : cases) {
    // A new validator for each row, so that `has_schema` below reflects this compile alone.
    SchemaValidator validator;
    auto status = validator.compile(c.declaration);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().text.rfind(c.prefix, 0), 0u) << c.name << ": " << status.error().text;
    // Longer than the prefix means that a reason was appended after the type's name.
    EXPECT_GT(status.error().text.size(), c.prefix.size()) << c.name;
    // A failed compile must not register the type, not even partly.
    EXPECT_FALSE(validator.has_schema(c.declaration.type)) << c.name;
  }
}

// `binaryLength` and `binaryType` are known to the schema compiler through
// `document_schema_options()`. Their values are checked strictly by JSON type: `32.0` is refused
// although it equals 32, and `1` does not pass for `true`.
TEST(SchemaValidateTest, CustomKeywordsRefuseBadValues) {
  struct Case {
    std::string schema;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"binaryLength":-1})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryLength":32.0})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryLength":"32"})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryType":false})", "`binaryType` must be `true`"},
      {R"({"binaryType":1})", "`binaryType` must be `true`"},
  };
  for (const auto& c : cases) {
    auto compiled = JsonSchema::compile(Json::parse(c.schema), document_schema_options());
    ASSERT_FALSE(compiled.ok()) << c.schema;
    EXPECT_EQ(compiled.error().text, c.text);
  }
  auto binary = JsonSchema::compile(Json::parse(R"({"items":{"binaryType":true}})"), document_schema_options());
  ASSERT_TRUE(binary.ok());
  // Of the four items only the first is accepted, so three errors are expected, from positions 1,
  // 2 and 3.
  auto errors = binary->validate(Json::parse(R"([{"__buf":""},{"__buf":"0"},"00",5])"));
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    auto issue = issue_from_error(e);
    EXPECT_EQ(issue.code, "binaryType");
    EXPECT_EQ(issue.message, "must be a Buffer");
  }
  // Errors arrive in item order, and a position directly under the root becomes a bare "1" without
  // any prefix.
  EXPECT_EQ(issue_from_error(errors[0]).path, "1");
}

// An empty document serves as the probe for which schema is in force: it fails while `a` is
// required and passes once `a` is optional. It still fails after the refused compile, so the first
// schema was neither removed nor overwritten.
TEST(SchemaValidateTest, CompileReplacesAndFailureKeepsTheEarlierSchema) {
  SchemaValidator validator;
  ASSERT_TRUE(validator.compile(decl("t", {{"a", kind(FieldKind::String, true)}})).ok());
  EXPECT_FALSE(validate(&validator, "t", doc({})).ok());
  // A failing compile leaves the earlier schema in place.
  ASSERT_FALSE(validator.compile(decl("t", {{"a", number_field(std::numeric_limits<double>::infinity(), 1)}})).ok());
  EXPECT_FALSE(validate(&validator, "t", doc({})).ok());
  // The same type name compiled again successfully takes the place of the first schema; the two
  // are not combined.
  ASSERT_TRUE(validator.compile(decl("t", {{"a", kind(FieldKind::String)}})).ok());
  EXPECT_TRUE(validate(&validator, "t", doc({})).ok());
}

// The errors are built by hand, and each has "m" as its message, so the expected paths and codes
// can come only from the structured members.
TEST(SchemaValidateTest, IssueCodesComeFromData) {
  // Required at the root, a composite limit and an enum with non-text values.
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Required, "required", "", Json("title"), "m"}).path, "title");
  // A missing property has no location of its own, so the path is the location of the enclosing
  // object plus the missing name: `/a/0` and `b` give `a.0.b`.
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Required, "required", "/a/0", Json("b"), "m"}).path, "a.0.b");
  // Only text values enter the code: the number 1 is skipped, with no gap left between the commas.
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Enum, "enum", "", Json::parse(R"(["a",1,"b"])"), "m"}).code, "enum:a,b");
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Enum, "enum", "", Json::array(), "m"}).code, "enum:");
  // Only the slashes that separate segments are turned into dots; the pointer escape `~1` stays as
  // written.
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Type, "type", "/x~1y", Json("array"), "m"}).path, "x~1y");
  // The limit is printed as its JSON value: integer 0 gives `min:0`, where a declared bound, being
  // a double, gives `min:0.0`.
  EXPECT_EQ(issue_from_error({SchemaErrorKind::Minimum, "minimum", "", Json(0), "m"}).code, "min:0");
}

}  // namespace
}  // namespace schema_validator_test
}  // namespace schema_validator
