// What the types registry records about one document type: how its
// rendered rows name their times, its temporal side tables and, for a
// membership type, its share declaration. Plain values, kept apart from the
// Store so the rendering and the share rules can read them without it.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/schema_decl.hpp"

namespace store {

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

  // The record of a declaration: one temporal field per field declaring a
  // temporal table (name order), and the share declaration of the first
  // array field (name order) that declares a member list; roles default to
  // "owner", "admin", "member".
  static TypeDef from_decl(const schema::SchemaDecl& decl, TimestampColumns columns);
};

// One member read out of a membership document.
struct ShareMember {
  std::string id;  // lowercase hexadecimal identity
  std::optional<std::string> role;
  bool operator==(const ShareMember&) const = default;
};

}  // namespace store
