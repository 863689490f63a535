// The error of the document value layer: a value that cannot be used as a
// document. Its text() is exactly what a user or a peer sees; the store
// shows it behind "document: ".
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <utility>

namespace domain {

// Failure to use a value as a document.
struct DocumentError {
  enum class Kind { NotAMap, Cbor };
  Kind kind = Kind::NotAMap;
  std::string cbor;  // the held CBOR failure text, for Kind::Cbor

  static DocumentError not_a_map() { return DocumentError{Kind::NotAMap, {}}; }
  static DocumentError cbor_failure(std::string text) { return DocumentError{Kind::Cbor, std::move(text)}; }

  // "document must be a CBOR map at the top level" or "cbor: " + held text.
  std::string text() const;
  // NotAMap, or Cbor("held text").
  std::string debug() const;
  bool operator==(const DocumentError&) const = default;
};

}  // namespace domain
