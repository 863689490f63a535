// The filter of a local edit and of a query: an ordered list of
// predicates over dotted field paths, all of which must hold. A plain value
// of its own, so the update programs and the persistence can take one
// without knowing the Store.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"

namespace store {

using base::Id32;
using cbor::CborValue;

// One predicate of a filter; it owns its texts and values.
struct FilterPredicate {
  enum class Kind { Eq, IsNull, HasKey, In };
  Kind kind = Kind::Eq;
  std::string path;               // dotted field path
  CborValue value;                // Eq
  std::string key;                // HasKey: the key the map at `path` must hold
  std::vector<CborValue> values;  // In

  static FilterPredicate eq(std::string path, CborValue value);
  static FilterPredicate is_null(std::string path);
  static FilterPredicate has_key(std::string path, std::string key);
  static FilterPredicate in(std::string path, std::vector<CborValue> values);

  // Kind name, then in parentheses the quoted path and, for Eq and In, the
  // diagnostic form of the value or list: Eq("title", Text("x")).
  std::string debug() const;
};

// An ordered list of predicates, all of which must hold.
struct Filter {
  std::vector<FilterPredicate> predicates;

  // Appends Eq(path, value) and gives the filter back.
  static Filter eq(Filter f, std::string_view path, CborValue value);
  // Appends Eq("hash", the 32 bytes as a byte string).
  static Filter hash_eq(Filter f, const Id32& hash);
  // Appends HasKey(path, key).
  static Filter has_key(Filter f, std::string_view path, std::string_view key);
};

}  // namespace store
