// Write-permission expressions: the grammar of the rules that say who may
// change a document, their parsed form, and the look-ups that pick one
// rule out of a rule map (a document's `write` field or a type's rules).
//
// A permission value is "any", "none", an identity (byte string), a list of
// identities, a dotted field path ("uid" is the author), "^" and a path of
// the parent, a map with a text `role` or `require`, or an array of
// alternatives. Parsing never fails: a value outside the grammar gives no
// permission, which the write validator treats as a refusal. Look-ups take
// the first entry whose key is the text wanted; a later duplicate is never
// consulted, even when the first does not parse.
//
// Evaluation against a writer is the write validator's.
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"

namespace permission {

using base::Bytes;
using cbor::CborValue;

struct Permission {
  enum class Kind { Any, None, Id, IdList, Field, ParentField, Role, Require, Or };
  Kind kind = Kind::None;
  Bytes id;                              // Id
  std::vector<Bytes> ids;                // IdList
  std::string text;                      // Field, ParentField (path), Role, Require
  std::vector<Permission> alternatives;  // Or

  static Permission any() { return {Kind::Any, {}, {}, {}, {}}; }
  static Permission none() { return {Kind::None, {}, {}, {}, {}}; }
  static Permission identity(Bytes b) { return {Kind::Id, std::move(b), {}, {}, {}}; }
  static Permission id_list(std::vector<Bytes> l) { return {Kind::IdList, {}, std::move(l), {}, {}}; }
  static Permission field(std::string p) { return {Kind::Field, {}, {}, std::move(p), {}}; }
  static Permission parent_field(std::string p) { return {Kind::ParentField, {}, {}, std::move(p), {}}; }
  static Permission role(std::string r) { return {Kind::Role, {}, {}, std::move(r), {}}; }
  static Permission require(std::string r) { return {Kind::Require, {}, {}, std::move(r), {}}; }
  static Permission any_of(std::vector<Permission> alts) { return {Kind::Or, {}, {}, {}, std::move(alts)}; }

  bool operator==(const Permission&) const = default;
};

// A permission for adding or removing array elements, with its own
// optional `unless` condition (any value).
struct ConditionedPermission {
  Permission permission;
  std::optional<CborValue> unless;
  bool operator==(const ConditionedPermission&) const = default;
};

// The rule of one field path.
struct FieldRule {
  std::optional<Permission> allow;
  std::optional<ConditionedPermission> add;
  std::optional<ConditionedPermission> remove;
  std::optional<CborValue> unless;  // a map from dotted path to expected value
  bool immutable = false;
  bool operator==(const FieldRule&) const = default;
};

// One value to a permission; nothing when the value is outside the grammar.
std::optional<Permission> parse_permission(const CborValue& value);

// A rule map ({allow, add, remove, unless, immutable}) or a bare permission
// to a FieldRule; nothing when the value is neither.
std::optional<FieldRule> parse_field_rule(const CborValue& value);
// {allow, unless} or a bare permission; nothing when the permission does
// not parse.
std::optional<ConditionedPermission> parse_conditioned_permission(const CborValue& value);

// Look-ups in a rule map (`rules` must be a map).
std::optional<Permission> create_permission(const CborValue& rules);
std::optional<Permission> delete_permission(const CborValue& rules);
std::optional<FieldRule> field_rule(const CborValue& rules, std::string_view path);
// A copy of the map under `$child` → type name, when both are maps.
std::optional<CborValue> child_rules(const CborValue& rules, std::string_view type_name);

}  // namespace permission
