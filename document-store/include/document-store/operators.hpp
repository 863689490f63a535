// Update programs and edit filters.
//
// An update document is a CBOR map of the operators $set, $unset, $inc,
// $push, $pull, $pullAll, $addToSet (with $each), $delete and $restore, each
// with a map from dotted path to argument ("@" stands for "$" and ":" for
// "." in every map key). parse_update turns it into an Update, which
// apply_update applies to a copy of a document. Every peer replays the same
// programs and must reach the same bytes, so application is fully
// deterministic: operators run in a fixed order, paths in byte order, and
// an $inc that would leave the signed 64-bit range is refused.
//
// An edit filter is a store::Filter of Eq predicates matched against the
// current document; a predicate that searches an array binds the positional
// segment "$" of update paths to the index of the element it found.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "document-store/domain.hpp"
#include "base/expected.hpp"
#include "document-store/filter.hpp"
#include "document-store/operator_error.hpp"

namespace operators {

using cbor::CborValue;
using domain::Document;

// The argument of one $addToSet path.
struct AddToSetArg {
  enum class Kind { Single, Multiple };
  Kind kind = Kind::Single;
  CborValue single;               // Single
  std::vector<CborValue> values;  // Multiple: the $each elements, in order

  static AddToSetArg one(CborValue v) { return {Kind::Single, std::move(v), {}}; }
  static AddToSetArg each(std::vector<CborValue> vs) { return {Kind::Multiple, {}, std::move(vs)}; }
  bool operator==(const AddToSetArg&) const = default;
};

// Paths ordered by their bytes, a prefix before the texts it begins.
template <typename V>
using PathMap = std::map<std::string, V>;

// A parsed update program.
struct Update {
  PathMap<CborValue> set;
  std::vector<std::string> unset;  // in document order, duplicates kept
  PathMap<int64_t> inc;
  PathMap<CborValue> push;
  PathMap<CborValue> pull;
  PathMap<std::vector<CborValue>> pull_all;
  PathMap<AddToSetArg> add_to_set;
  bool del = false;      // $delete
  bool restore = false;  // $restore
  bool operator==(const Update&) const = default;
};

// ---- Parsing ------------------------------------------------------------------

// Parses an update document; the first malformed entry fails with
// OperatorError::Invalid. The caller's value is not changed.
base::Expected<Update, OperatorError> parse_update(const CborValue& update_doc);

// Rewrites "@" to "$" and then ":" to "." in every text map key at every
// depth (not inside tags).
CborValue normalize_update_keys(CborValue v);

// The entries of one operator's argument as (text, value) pairs, copied in
// map order. "{op} must be a CBOR map" / "{op} key must be text, got {key}".
base::Expected<std::vector<std::pair<std::string, CborValue>>, OperatorError> text_keyed_entries(
    const CborValue& argument, std::string_view op);

// ---- Application --------------------------------------------------------------

// The document with the program applied (nothing when it carries $delete).
// Operators run in the order $inc, $set, $unset, $pull, $pullAll, $push,
// $addToSet; a path leading nowhere is skipped without error.
base::Expected<std::optional<Document>, OperatorError> apply_update(const Document& doc, const Update& update);

// Cuts a path at every "."; empty segments are kept; never empty.
std::vector<std::string> split_path(std::string_view path);

// The map reached by walking `segments` (map keys, or array indices),
// inserting empty maps for missing keys; nullptr when the walk meets a
// scalar, a bad index or ends at a non-map. Nothing is inserted then.
CborValue* walk_path_create(CborValue& value, const std::vector<std::string>& segments);
// The same walk without inserting.
CborValue* lookup_path_mut(CborValue& value, const std::vector<std::string>& segments);

// Replaces the value of the first entry keyed `key`, keeping its place, or
// appends (key, value).
void map_set(CborValue::Map& map, std::string_view key, CborValue value);

// The equality of $pull, $pullAll, $addToSet and filter ends: arrays in
// order, maps in any entry order, everything else exactly (1 != 1.0,
// 0.0 == -0.0, NaN equals nothing).
bool values_match(const CborValue& a, const CborValue& b);

// ---- Edit filters and positional paths -------------------------------------------

// One element found by an element search.
struct PositionalBinding {
  std::string array_path;  // the segments leading to the array, joined with "."
  uint64_t index = 0;
  bool operator==(const PositionalBinding&) const = default;
};

// Checks an edit filter against the current document: the bindings of the
// predicates that searched an array, in predicate order, or the first
// failure. Eq on "hash" is passed over (the store checks it itself).
base::Expected<std::vector<PositionalBinding>, FilterError> match_edit_filter(const Document& doc,
                                                                              const store::Filter& filter);

// The path with its one positional segment replaced by the bound index, or
// unchanged when it has none.
base::Expected<std::string, FilterError> resolve_positional(std::string_view path,
                                                            const std::vector<PositionalBinding>& bindings);
base::Expected<std::vector<std::string>, FilterError> resolve_positional_paths(
    const std::vector<std::string>& paths, const std::vector<PositionalBinding>& bindings);

// Rebuilds one ordered map of an Update with every path resolved (so the
// result is ordered by the new paths).
template <typename V>
base::Expected<PathMap<V>, FilterError> rebind_update_entry(const PathMap<V>& entries,
                                                            const std::vector<PositionalBinding>& bindings) {
  PathMap<V> out;
  for (const auto& [path, arg] : entries) {
    auto resolved = resolve_positional(path, bindings);
    if (!resolved.ok()) return std::move(resolved).error();
    out.insert_or_assign(std::move(resolved).value(), arg);
  }
  return out;
}

}  // namespace operators
