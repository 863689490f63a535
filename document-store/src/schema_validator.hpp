// Type schemas: each registered document type's field declarations become
// one JSON Schema, compiled once and run against every document of the
// type before it is written or accepted.
//
// A failing document yields ValidationIssues with short machine-readable
// codes ("required", "type:string", "minLength:3", "min:0.0",
// "enum:open,closed", "binaryLength:32", …) built from the validator's
// structured errors, and the validator's own sentence as the message.
//
// Thread safety: a SchemaValidator may be shared by any number of threads.
// Its one lock, the "validator mutex", is held for an insertion, a look-up,
// or one whole validation, so documents are validated one at a time.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cbor.hpp"
#include "document-store/json_bridge.hpp"
#include "json_schema.hpp"
#include "base/result.hpp"
#include "document-store/schema_decl.hpp"
#include "document-store/store_error.hpp"

namespace schema_validator {

using store::ValidationIssue;

// ---- Declaration to JSON Schema ---------------------------------------------

// The schema of one field. An "enum" field without `values` is a defect of
// the declaring code: it stops the process with
// "enum field declared without `values` — invalid schema".
Json field_schema(const schema::FieldDecl& field);
// The schema of an object holding the given fields: properties, required
// (only when a field is required, names in ascending order), type "object",
// additionalProperties true.
Json object_schema(const schema::FieldMap& fields);

// The options every type schema is compiled with: the custom keywords
// binaryLength (a buffer object of exactly n bytes) and binaryType (any
// buffer object), both checked on instances of every JSON type.
const SchemaOptions& document_schema_options();

// ---- Registry ---------------------------------------------------------------

// The issues of one document and whether there were none.
struct IssueList {
  std::vector<ValidationIssue> issues;
  bool valid = true;
};

// The store's compiled schemas, by type name.
class SchemaValidator {
 public:
  SchemaValidator() = default;
  SchemaValidator(const SchemaValidator&) = delete;
  SchemaValidator& operator=(const SchemaValidator&) = delete;

  // Builds the type's schema and compiles it; on success it replaces any
  // earlier entry of the type. A failure leaves the table as it was and is
  // "failed to compile schema for '<type>': <description>".
  base::Status compile(schema::SchemaDecl decl);
  bool has_schema(std::string_view type_name) const;
  // The issues of a JSON document under the type's schema; a type without
  // a compiled schema gives none.
  IssueList collect_issues(std::string_view type_name, const Json& document) const;

 private:
  mutable std::mutex mu_;  // "validator mutex"
  std::map<std::string, JsonSchema, std::less<>> compiled_;
};

// Free-function forms of the registry's operations.
inline base::Status compile(SchemaValidator& validator, schema::SchemaDecl decl) {
  return validator.compile(std::move(decl));
}
inline bool has_schema(const SchemaValidator& validator, std::string_view type_name) {
  return validator.has_schema(type_name);
}
inline IssueList collect_issues(const SchemaValidator& validator, std::string_view type_name, const Json& document) {
  return validator.collect_issues(type_name, document);
}

// Checks one document before it is written or accepted. Succeeds when there
// is no validator (nullptr), when the type has no compiled schema, or when
// the document satisfies it; otherwise the store's schema error with every
// issue. A document that cannot be converted to JSON is one issue at "root"
// with the code "cbor_to_json".
store::StoreResult<void> validate(const SchemaValidator* validator, std::string_view type_name,
                                  const cbor::CborValue& document);

// The issue a structured schema error becomes (exposed for tests).
ValidationIssue issue_from_error(const SchemaError& error);

}  // namespace schema_validator
