/*
 * Turns the error values of the document, operator and store layers into one-line messages. Each
 * layer words its own failures, and StoreError::text puts a prefix naming the layer before the
 * text of the error it wraps, so prefixes add up from the outside in: a codec failure inside a
 * document error reads "document: cbor: ..." followed by the codec's message. The debug forms give
 * the kind's name instead, with any held text in quotes. Nothing here changes an error.
 */
#include "document-store/store_error.hpp"

#include "base/hex.hpp"

namespace domain {

std::string DocumentError::text() const {
  if (kind == Kind::NotAMap) return "document must be a CBOR map at the top level";
  return "cbor: " + cbor;
}

std::string DocumentError::debug() const {
  if (kind == Kind::NotAMap) return "NotAMap";
  return "Cbor(\"" + cbor + "\")";
}

}  // namespace domain

namespace operators {

// `held` is the field name for every kind but Invalid, where it is the whole explanation.
std::string OperatorError::text() const {
  switch (kind) {
    case Kind::IncNonNumeric: return "$inc on non-numeric field '" + held + "'";
    case Kind::PushNonArray: return "$push on non-array field '" + held + "'";
    case Kind::AddToSetNonArray: return "$addToSet on non-array field '" + held + "'";
    case Kind::Invalid: return "invalid update shape: " + held;
    case Kind::IncOverflow: return "$inc overflows signed 64-bit range at field '" + held + "'";
  }
  // Reached only when the kind is none of the enumerators; the switch has no default.
  return {};
}

std::string OperatorError::debug_fmt() const {
  const char* name = "Invalid";
  switch (kind) {
    case Kind::IncNonNumeric: name = "IncNonNumeric"; break;
    case Kind::PushNonArray: name = "PushNonArray"; break;
    case Kind::AddToSetNonArray: name = "AddToSetNonArray"; break;
    case Kind::Invalid: name = "Invalid"; break;
    case Kind::IncOverflow: name = "IncOverflow"; break;
  }
  return std::string(name) + "(\"" + held + "\")";
}

std::string FilterError::text() const {
  return (kind == Kind::Mismatch ? "filter mismatch: " : "invalid filter: ") + held;
}

}  // namespace operators

namespace store {

std::string PersistenceError::text() const {
  if (kind == Kind::NotFound) return "not found: " + base::to_hex(id);
  return "backend: " + message;
}

std::string HexParseError::text() const {
  if (kind == Kind::InvalidChar) return "invalid hex character";
  return "hex string must be 64 chars, got " + std::to_string(length);
}

namespace {

// Violations keep their order, joined by "; ", and the path prefix is dropped when empty: one at
// "title" saying "too long" and one without a path saying "bad" give "title: too long; bad".
std::string render_violations(const std::vector<WriteRuleViolation>& list) {
  if (list.empty()) return "0 error(s)";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += "; ";
    if (!list[i].path.empty()) out += list[i].path + ": ";
    out += list[i].message;
  }
  return out;
}

}  // namespace

std::string StoreError::text() const {
  // Dereferenced below only for kinds that carry a plain text. A new kind must read the accessor
  // that matches its payload.
  const std::string* t = text_arg();
  switch (kind_) {
    case Kind::MissingField: return "missing required field: " + *t;
    case Kind::InvalidField: return "invalid field shape: " + *t;
    case Kind::NotFound: return "document not found";
    case Kind::Deleted: return "cannot edit a deleted document";
    case Kind::WriteRule: return "write-rule validation failed: " + render_violations(*violations());
    // Gives only the number of issues, unlike WriteRule, which spells out each violation; a caller
    // wanting the details reads issues().
    case Kind::Schema: return "schema validation failed: " + std::to_string(issues()->size()) + " error(s)";
    case Kind::Signer: return "signer error: " + *t;
    case Kind::Cbor: return "cbor: " + codec()->text();
    case Kind::Document: return "document: " + document()->text();
    case Kind::Operator: return "operator: " + operator_error()->text();
    case Kind::Filter: return "filter: " + filter()->text();
    case Kind::Persistence: return "persistence: " + persistence()->text();
    case Kind::AlreadyRegistered: return "type '" + *t + "' is already registered";
    case Kind::RenderHandler: return "render handler: " + *t;
  }
  return {};
}

}  // namespace store
