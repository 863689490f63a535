// The document store: the one object through which the application reaches
// its documents, with its types registry, its hooks and its error type.
//
// This is the store's first layer: filters, the types registry (TypeDef
// with its temporal fields, share declaration and time-column settings),
// the share-groups hook and the temporal item comparison. Storage, the edit
// engine and the schema registry build on it.
//
// A Store is a record of shared handles, cheap to copy: a copy shares the
// registry and the hooks with the store it was made from. The registry is
// guarded by its own read-write lock ("types lock"), held only for one
// lookup, copy or insertion. Every member may be called from any thread.
// Registered types are kept and walked in ascending name order, so every
// walk over them gives the same answer on every run and every device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "cbor.hpp"
#include "doc_cbor.hpp"
#include "domain.hpp"
#include "records.hpp"
#include "store_error.hpp"

namespace store {

// ---- Filters ----------------------------------------------------------------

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

// ---- Types registry ---------------------------------------------------------

// How the flat rendering names one of its time entries.
struct TimeFieldSetting {
  enum class Kind { Default, Named, Omitted };
  Kind kind = Kind::Default;
  std::string name;  // for Named

  static TimeFieldSetting default_name() { return {Kind::Default, {}}; }
  static TimeFieldSetting named(std::string n) { return {Kind::Named, std::move(n)}; }
  static TimeFieldSetting omitted() { return {Kind::Omitted, {}}; }
  bool operator==(const TimeFieldSetting&) const = default;
};
using TimestampColumn = TimeFieldSetting;

// The creation and update time settings of a type's rendered rows.
struct TimestampColumns {
  TimeFieldSetting created_at;
  TimeFieldSetting updated_at;
  bool operator==(const TimestampColumns&) const = default;
};

// A field whose array items are kept in a temporal side table.
struct TemporalField {
  std::string field;  // the document field holding the items
  std::string table;  // the temporal side table
  std::string key;    // the key inside each item that identifies it
  bool operator==(const TemporalField&) const = default;
};

// A membership type's share declaration.
struct ShareDecl {
  std::string members_field;            // the field listing the members
  std::string id_key;                   // the identity key inside a member map
  std::vector<std::string> roles;       // role names in order
  std::optional<std::string> role_key;  // the role key inside a member map
  bool operator==(const ShareDecl&) const = default;
};

// The registry's record of one type.
struct TypeDef {
  TimestampColumns timestamp_columns;
  std::vector<TemporalField> temporal_fields;  // ascending field-name order
  std::optional<ShareDecl> share;
  bool operator==(const TypeDef&) const = default;
};

// One member read out of a membership document.
struct ShareMember {
  std::string id;  // lowercase hexadecimal identity
  std::optional<std::string> role;
  bool operator==(const ShareMember&) const = default;
};

// Optional application hook over membership documents.
class ShareGroupsHook {
 public:
  virtual ~ShareGroupsHook() = default;
  // The members of a document of the given type, or nothing to let the
  // built-in reading decide.
  virtual std::optional<std::vector<ShareMember>> members(const Document& doc, std::string_view type_name) = 0;
  // The group keys of a document; an empty answer lets the built-in steps
  // decide.
  virtual std::vector<std::string> group_keys(const Document& doc, const Id32& hash,
                                              std::optional<std::string_view> type_name,
                                              const std::vector<std::string>& roles) = 0;
};

// ---- Store ------------------------------------------------------------------

class Store {
 public:
  // Empty registry, no hooks.
  Store();

  // Enters a type in the registry. AlreadyRegistered when the name is
  // taken; the first registration then stays untouched.
  StoreResult<void> register_type(std::string name, TypeDef def);
  // A copy of the registered TypeDef, or nothing.
  std::optional<TypeDef> type_def(std::string_view name) const;
  // A copy of the type's temporal fields; empty when not registered.
  std::vector<TemporalField> temporal_fields(std::string_view name) const;
  // Calls `f` for every registered type in ascending name order, under the
  // registry's read lock; `f` returns true to stop. `f` must not call back
  // into the registry.
  void for_each_type(const std::function<bool(const std::string&, const TypeDef&)>& f) const;

  // The share-groups hook; installed before the store is shared.
  void set_share_groups_hook(std::shared_ptr<ShareGroupsHook> hook) { share_groups_ = std::move(hook); }
  const std::shared_ptr<ShareGroupsHook>& share_groups_hook() const { return share_groups_; }

 private:
  struct Types {
    mutable std::shared_mutex mu;  // "types lock"
    std::map<std::string, TypeDef, std::less<>> by_name;
  };
  std::shared_ptr<Types> types_;
  std::shared_ptr<ShareGroupsHook> share_groups_;
};

// ---- Temporal item comparison ------------------------------------------------

// The items of a value: (key value, item map) for each array element that is
// a map holding `key_field`; nothing for a missing or non-array value.
std::vector<std::pair<CborValue, CborValue>> keyed_items(const CborValue* value, std::string_view key_field);

// The value with every map at every depth in canonical key order.
CborValue canonical_copy(const CborValue& value);

// The archive rows (in previous-item order) then the insert rows (in
// new-item order) that turn the previous items of one temporal field into
// the new ones. An item unchanged under the same key, in canonical form,
// gives no row. Fails with a backend PersistenceError "temporal key
// encode: ", "temporal item encode: " or "temporal time encode: " + the
// encoding failure.
base::Expected<std::vector<RenderRow>, PersistenceError> temporal_item_changes(
    const TemporalField& field, const Id32& doc_hash, const CborValue* previous, const CborValue* next,
    int64_t time, std::optional<ByteView> author);

}  // namespace store
