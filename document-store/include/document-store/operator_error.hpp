// The errors of the update programs and of the edit filters. Their text()
// is exactly what a user or a peer sees; the store shows them behind
// "operator: " and "filter: ".
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <utility>

namespace operators {

// Failure of an update program: parsing (Invalid) or application.
struct OperatorError {
  enum class Kind {
    IncNonNumeric,     // holds the path
    PushNonArray,      // holds the path
    AddToSetNonArray,  // holds the path
    Invalid,           // holds the message
    // $inc whose sum leaves the signed 64-bit range; holds the path. Every
    // peer replays edits and must reach the same bytes, so the sum is
    // refused rather than wrapped or widened.
    IncOverflow,
  };
  Kind kind = Kind::Invalid;
  std::string held;

  static OperatorError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static OperatorError inc_non_numeric(std::string path) { return {Kind::IncNonNumeric, std::move(path)}; }
  static OperatorError push_non_array(std::string path) { return {Kind::PushNonArray, std::move(path)}; }
  static OperatorError add_to_set_non_array(std::string path) { return {Kind::AddToSetNonArray, std::move(path)}; }
  static OperatorError inc_overflow(std::string path) { return {Kind::IncOverflow, std::move(path)}; }

  std::string text() const;
  // Variant name and the held text in quotes: Invalid("...").
  std::string debug_fmt() const;
  bool operator==(const OperatorError&) const = default;
};

// Failure of an edit filter or of positional binding.
struct FilterError {
  enum class Kind { Mismatch, Invalid };
  Kind kind = Kind::Invalid;
  std::string held;

  static FilterError mismatch(std::string t) { return {Kind::Mismatch, std::move(t)}; }
  static FilterError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }

  // "filter mismatch: {}" or "invalid filter: {}".
  std::string text() const;
  bool operator==(const FilterError&) const = default;
};

}  // namespace operators
