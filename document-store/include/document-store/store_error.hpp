// The errors of the document store itself.
//
// Each error is a small value whose text() is exactly what a user or a peer
// sees. The store's one error, StoreError, wraps those of the layers under
// it (document_error.hpp, operator_error.hpp, base's CBOR codec) and prints
// them behind its own prefixes ("document: ", "cbor: ", "operator: ", "filter: ",
// "persistence: "), so a nested text is never reworded.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "document-store/document_error.hpp"
#include "document-store/operator_error.hpp"

namespace store {

using cbor::CodecError;

// Failure of a persistence operation.
struct PersistenceError {
  enum class Kind { NotFound, Backend };
  Kind kind = Kind::Backend;
  base::Id32 id{};      // for NotFound
  std::string message;  // for Backend

  static PersistenceError backend(std::string message) { return {Kind::Backend, {}, std::move(message)}; }
  static PersistenceError not_found(const base::Id32& id) { return {Kind::NotFound, id, {}}; }

  // "backend: {}" or "not found: " + 64 lowercase hex digits.
  std::string text() const;
  bool operator==(const PersistenceError&) const = default;
};

// One refusal of the write-rule validation; `path` is empty when the
// refusal concerns the whole document.
struct WriteRuleViolation {
  std::string path;
  std::string message;
  bool operator==(const WriteRuleViolation&) const = default;
};

// One failure of schema validation or compilation.
struct ValidationIssue {
  std::string path;
  std::string code;
  std::string message;
  bool operator==(const ValidationIssue&) const = default;
};
using SchemaIssue = ValidationIssue;

// Failure of reading a hash from its text form.
struct HexParseError {
  enum class Kind { InvalidChar, WrongLength };
  Kind kind = Kind::InvalidChar;
  size_t length = 0;  // for WrongLength
  // "invalid hex character" or "hex string must be 64 chars, got {}".
  std::string text() const;
};

// The store's one error type. Failures of storage, decoding, encoding,
// signing, update programs and rendering; refusals by write rules and
// schemas also travel here. text() is the message users and peers see.
class StoreError {
 public:
  enum class Kind {
    MissingField,       // "missing required field: {}"
    InvalidField,       // "invalid field shape: {}"
    NotFound,           // "document not found"
    Deleted,            // "cannot edit a deleted document"
    WriteRule,          // "write-rule validation failed: {}"
    Schema,             // "schema validation failed: {} error(s)"
    Signer,             // "signer error: {}"
    Cbor,               // "cbor: {}"
    Document,           // "document: {}"
    Operator,           // "operator: {}"
    Filter,             // "filter: {}"
    Persistence,        // "persistence: {}"
    AlreadyRegistered,  // "type '{}' is already registered"
    RenderHandler,      // "render handler: {}"
  };

  static StoreError missing_field(std::string name) { return StoreError(Kind::MissingField, std::move(name)); }
  static StoreError invalid_field(std::string text) { return StoreError(Kind::InvalidField, std::move(text)); }
  static StoreError not_found() { return StoreError(Kind::NotFound, std::monostate{}); }
  static StoreError deleted() { return StoreError(Kind::Deleted, std::monostate{}); }
  static StoreError write_rule(std::vector<WriteRuleViolation> v) { return StoreError(Kind::WriteRule, std::move(v)); }
  static StoreError schema(std::vector<ValidationIssue> issues) { return StoreError(Kind::Schema, std::move(issues)); }
  static StoreError signer(std::string text) { return StoreError(Kind::Signer, std::move(text)); }
  static StoreError already_registered(std::string type) {
    return StoreError(Kind::AlreadyRegistered, std::move(type));
  }
  static StoreError render_handler(std::string text) { return StoreError(Kind::RenderHandler, std::move(text)); }

  // Wrapping a nested error keeps its text behind the kind's prefix.
  StoreError(CodecError e) : kind_(Kind::Cbor), payload_(std::move(e)) {}
  StoreError(domain::DocumentError e) : kind_(Kind::Document), payload_(std::move(e)) {}
  StoreError(operators::OperatorError e) : kind_(Kind::Operator), payload_(std::move(e)) {}
  StoreError(operators::FilterError e) : kind_(Kind::Filter), payload_(std::move(e)) {}
  StoreError(PersistenceError e) : kind_(Kind::Persistence), payload_(std::move(e)) {}

  Kind kind() const { return kind_; }
  std::string text() const;
  base::Error error() const { return base::Error(text()); }

  // The carried parts; nullptr when the kind carries another.
  const std::string* text_arg() const { return std::get_if<std::string>(&payload_); }
  const std::vector<WriteRuleViolation>* violations() const {
    return std::get_if<std::vector<WriteRuleViolation>>(&payload_);
  }
  const std::vector<ValidationIssue>* issues() const { return std::get_if<std::vector<ValidationIssue>>(&payload_); }
  const CodecError* codec() const { return std::get_if<CodecError>(&payload_); }
  const domain::DocumentError* document() const { return std::get_if<domain::DocumentError>(&payload_); }
  const operators::OperatorError* operator_error() const { return std::get_if<operators::OperatorError>(&payload_); }
  const operators::FilterError* filter() const { return std::get_if<operators::FilterError>(&payload_); }
  const PersistenceError* persistence() const { return std::get_if<PersistenceError>(&payload_); }

 private:
  using Payload = std::variant<std::monostate, std::string, std::vector<WriteRuleViolation>,
                               std::vector<ValidationIssue>, CodecError, domain::DocumentError,
                               operators::OperatorError, operators::FilterError, PersistenceError>;
  StoreError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

template <typename T>
using StoreResult = base::Expected<T, StoreError>;

}  // namespace store
