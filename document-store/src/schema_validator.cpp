/*
 * Turns field declarations into JSON Schema, compiles one schema per document type and reports
 * failures as issues with short codes. field_schema and object_schema call each other to cover
 * nested fields, and SchemaValidator::compile keeps the compiled result under the type name. Until
 * that has succeeded for a type, its documents pass unchecked. The free validate converts a CBOR
 * document to JSON, then collect_issues runs the schema and sends its errors through
 * issue_from_error. The map of compiled schemas is shared between threads and guarded by mu_.
 */
#include "schema_validator.hpp"

#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace schema {

std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::Number: return "number";
    case FieldKind::Boolean: return "boolean";
    case FieldKind::Uid: return "uid";
    case FieldKind::Hash: return "hash";
    case FieldKind::Date: return "date";
    case FieldKind::Array: return "array";
    case FieldKind::Object: return "object";
    case FieldKind::Enum: return "enum";
  }
  return "string";
}

std::string_view action_category_name(ActionCategory category) {
  switch (category) {
    case ActionCategory::Content: return "content";
    case ActionCategory::Settings: return "settings";
    case ActionCategory::Access: return "access";
    case ActionCategory::Danger: return "danger";
  }
  return "content";
}

// A language given twice keeps its last text, because insert_or_assign overwrites.
LabelMap localized(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  LabelMap out;
  for (const auto& [language, text] : pairs) out.insert_or_assign(language, text);
  return out;
}

FieldDecl enum_field(std::vector<std::string> values) {
  FieldDecl f;
  f.kind = FieldKind::Enum;
  f.values = std::move(values);
  return f;
}

ItemsDecl ItemsDecl::object(FieldMap fields) {
  ItemsDecl d;
  d.kind = Kind::Object;
  d.fields = std::move(fields);
  return d;
}

ItemsDecl ItemsDecl::single(FieldDecl item) {
  ItemsDecl d;
  d.kind = Kind::Single;
  // The element is held by pointer because a FieldDecl itself contains an ItemsDecl; copies of the
  // declaration share this one immutable element.
  d.item = std::make_shared<const FieldDecl>(std::move(item));
  return d;
}

}  // namespace schema

namespace schema_validator {

namespace {

constexpr uint64_t kIdLength = 32;

// JSON has no infinity or NaN, so such a limit is written as null.
Json bound(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

// Never returns, which lets field_schema dereference `values` straight after its check.
[[noreturn]] void declaration_defect(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

base::Result<CustomCheck> binary_length_keyword(const Json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one of 2^63 or more would read as negative through int64_t.
  const bool integer = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (!integer) return base::err("`binaryLength` must be a non-negative integer");
  const uint64_t n = value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
  return CustomCheck([n](const Json& instance) -> std::optional<std::string> {
    auto len = buffer_len(instance);
    // An instance without a buffer length fails with the same message as a buffer of the wrong
    // length.
    if (len && *len == n) return std::nullopt;
    return "must be a Buffer of " + std::to_string(n) + " bytes";
  });
}

base::Result<CustomCheck> binary_type_keyword(const Json& value) {
  // `false` is refused as a schema error; it does not switch the keyword off.
  if (!value.is_boolean() || !value.get<bool>()) return base::err("`binaryType` must be `true`");
  return CustomCheck([](const Json& instance) -> std::optional<std::string> {
    if (buffer_len(instance)) return std::nullopt;
    return std::string("must be a Buffer");
  });
}

// "/tags/0" -> "tags.0"; pointer escapes stay as they are.
std::string dotted_path(const std::string& pointer) {
  std::string path = pointer;
  // Drops one leading slash. The empty pointer of the document itself stays empty, and
  // issue_from_error later names it "root".
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  for (char& c : path) {
    if (c == '/') c = '.';
  }
  return path;
}

std::string enum_code(const Json& allowed) {
  std::string code = "enum:";
  bool first = true;
  if (allowed.is_array()) {
    for (const auto& v : allowed) {
      // Entries that are not strings are skipped, and `first` changes only after a string is
      // added, so ["open", 3, "closed"] gives "enum:open,closed" without a stray comma.
      if (!v.is_string()) continue;
      if (!first) code += ",";
      code += v.get_ref<const std::string&>();
      first = false;
    }
  }
  return code;
}

std::string limit_text(const Json& limit) {
  // dump() would put quotes around a string, turning "type:string" into "type:\"string\"".
  if (limit.is_string()) return limit.get<std::string>();
  return limit.dump();
}

}  // namespace

// Recurses through arrays and objects. Whether the field is required is not expressed here, since
// JSON Schema lists that on the enclosing object; object_schema does it.
Json field_schema(const schema::FieldDecl& field) {
  using schema::FieldKind;
  Json s = Json::object();
  switch (field.kind) {
    case FieldKind::String:
      s["type"] = "string";
      if (field.max_length) s["maxLength"] = *field.max_length;
      if (field.min_length) s["minLength"] = *field.min_length;
      if (field.pattern) s["pattern"] = *field.pattern;
      break;
    case FieldKind::Number:
      s["type"] = "number";
      if (field.minimum) s["minimum"] = bound(*field.minimum);
      if (field.maximum) s["maximum"] = bound(*field.maximum);
      break;
    case FieldKind::Boolean:
      s["type"] = "boolean";
      break;
    case FieldKind::Uid:
    case FieldKind::Hash:
      // No "type" is emitted: binaryLength alone already rejects whatever is not a buffer of
      // exactly 32 bytes.
      s["binaryLength"] = kIdLength;
      break;
    case FieldKind::Date:
      s["type"] = "number";
      break;
    case FieldKind::Array:
      s["type"] = "array";
      // Without a usable element declaration "items" is left out, and the array may then hold
      // elements of any kind.
      if (field.items.kind == schema::ItemsDecl::Kind::Object) {
        s["items"] = object_schema(field.items.fields);
      } else if (field.items.kind == schema::ItemsDecl::Kind::Single && field.items.item) {
        s["items"] = field_schema(*field.items.item);
      }
      break;
    case FieldKind::Object:
      // object_schema returns a complete schema, "type" included, so nothing is added to `s` on
      // this path.
      if (field.properties) return object_schema(*field.properties);
      s["type"] = "object";
      break;
    case FieldKind::Enum: {
      if (!field.values) declaration_defect("enum field declared without `values` — invalid schema");
      s["type"] = "string";
      Json values = Json::array();
      for (const auto& v : *field.values) values.push_back(v);
      s["enum"] = std::move(values);
      break;
    }
  }
  return s;
}

Json object_schema(const schema::FieldMap& fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, decl] : fields) {
    properties[name] = field_schema(decl);
    if (decl.required) required.push_back(name);
  }
  Json s = Json::object();
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
  s["type"] = "object";
  s["additionalProperties"] = true;
  return s;
}

const SchemaOptions& document_schema_options() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const SchemaOptions options{{
      {"binaryLength", binary_length_keyword},
      {"binaryType", binary_type_keyword},
  }};
  return options;
}

ValidationIssue issue_from_error(const SchemaError& error) {
  ValidationIssue issue;
  issue.path = dotted_path(error.instance_location);
  issue.message = error.message;
  switch (error.kind) {
    case SchemaErrorKind::Required: {
      const std::string name = limit_text(error.limit);
      // The error is located at the object that lacks the field, so the field name is appended:
      // "/author" lacking "name" becomes "author.name", and at the top level just "name".
      issue.path = issue.path.empty() ? name : issue.path + "." + name;
      issue.code = "required";
      break;
    }
    case SchemaErrorKind::Type:
      issue.code = "type:" + limit_text(error.limit);
      break;
    case SchemaErrorKind::MinLength:
      issue.code = "minLength:" + limit_text(error.limit);
      break;
    case SchemaErrorKind::MaxLength:
      issue.code = "maxLength:" + limit_text(error.limit);
      break;
    case SchemaErrorKind::Minimum:
      // Bounds are stored as doubles and dumped as such, so a minimum of 0 gives "min:0.0".
      issue.code = "min:" + error.limit.dump();
      break;
    case SchemaErrorKind::Maximum:
      issue.code = "max:" + error.limit.dump();
      break;
    case SchemaErrorKind::Pattern:
      issue.code = "pattern";
      break;
    case SchemaErrorKind::Enum:
      issue.code = enum_code(error.limit);
      break;
    case SchemaErrorKind::Custom:
      if (error.keyword == "binaryLength" && (error.limit.is_number_unsigned() || error.limit.is_number_integer())) {
        issue.code = "binaryLength:" + error.limit.dump();
      } else {
        issue.code = error.keyword;
      }
      break;
    case SchemaErrorKind::AdditionalProperties:
      issue.code = "additionalproperties";
      break;
    case SchemaErrorKind::FalseSchema:
      issue.code = "falseschema";
      break;
  }
  // Has to follow the switch: set earlier, "root" would be prefixed to a missing top-level field,
  // giving "root.name".
  if (issue.path.empty()) issue.path = "root";
  return issue;
}

// Building and compiling happen before the lock is taken, so a slow or failing schema neither
// blocks readers nor touches the table.
base::Status SchemaValidator::compile(schema::SchemaDecl decl) {
  const Json schema = object_schema(decl.fields);
  auto compiled = JsonSchema::compile(schema, document_schema_options());
  if (!compiled.ok()) {
    return base::err("failed to compile schema for '" + decl.type + "': " + compiled.error().text);
  }
  std::lock_guard<std::mutex> lock(mu_);
  compiled_.insert_or_assign(std::move(decl.type), std::move(compiled.value()));
  return {};
}

bool SchemaValidator::has_schema(std::string_view type_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  return compiled_.find(type_name) != compiled_.end();
}

IssueList SchemaValidator::collect_issues(std::string_view type_name, const Json& document) const {
  IssueList out;
  std::optional<JsonSchema> schema;
  {
    // A compiled schema is immutable and shares its tree: validation runs
    // outside the lock, so one slow document never stalls the others.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = compiled_.find(type_name);
    if (it == compiled_.end()) return out;
    // Copied while locked, so a compile that replaces the entry meanwhile does not affect this
    // validation.
    schema = it->second;
  }
  for (const auto& error : schema->validate(document)) out.issues.push_back(issue_from_error(error));
  out.valid = out.issues.empty();
  return out;
}

store::StoreResult<void> validate(const SchemaValidator* validator, std::string_view type_name,
                                  const cbor::CborValue& document) {
  // Asking first spares the CBOR conversion for types without a schema. The lock is released
  // before collect_issues takes it again, but entries are never removed, so the type is still
  // present then.
  if (!validator || !validator->has_schema(type_name)) return {};
  auto json = cbor_to_json(document);
  if (!json.ok()) {
    return store::StoreError::schema({ValidationIssue{"root", "cbor_to_json", json.error().text()}});
  }
  IssueList result = validator->collect_issues(type_name, json.value());
  if (result.valid) return {};
  return store::StoreError::schema(std::move(result.issues));
}

}  // namespace schema_validator
