// Pins the built-in declarations as a whole: every member of every declared
// type (fields, rules, children, sharing and each text in each language) is
// written out in one fixed order and hashed. The digest only changes when a
// declaration does; a change to how declarations are put together in the
// code (shared builders, files per feature) must leave it as it is. When a
// type's declaration changes on purpose, the new digest goes here with it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "app/schemas.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace schema_declarations_test {
namespace {

using cbor::CborValue;

CborValue uint(uint64_t v) { return CborValue::uinteger(v); }
CborValue text(const std::string& s) { return CborValue::text(s); }
CborValue array(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

// An absent value dumps as null and a present one as whatever `f` makes of it, so an absent list
// and an empty list give different digests.
template <typename T, typename F>
CborValue optional(const std::optional<T>& v, F&& f) {
  return v ? f(*v) : CborValue::null();
}

// Entries are added in the map's own iteration order; nothing is sorted here.
CborValue labels(const schema::LabelMap& m) {
  CborValue::Map out;
  for (const auto& [lang, s] : m) out.emplace_back(text(lang), text(s));
  return CborValue::map(std::move(out));
}

// The order of the list is part of the dump, so swapping two allowed values or roles changes the
// digest.
CborValue texts(const std::vector<std::string>& v) {
  CborValue::Array out;
  for (const auto& s : v) out.push_back(text(s));
  return CborValue::array(std::move(out));
}

// A number by its bits, so that no two different doubles dump alike.
CborValue number(double d) { return uint(std::bit_cast<uint64_t>(d)); }

// Writes each listed member whatever the kind, and calls itself for the alternatives until a
// permission has none. The kind goes in as its enum number, so renumbering the enum changes the
// digest even where the declarations stay the same.
CborValue permission_value(const permission::Permission& p) {
  CborValue::Array ids, alternatives;
  for (const auto& id : p.ids) ids.push_back(CborValue::bytes(id));
  for (const auto& alt : p.alternatives) alternatives.push_back(permission_value(alt));
  return array({uint(static_cast<uint64_t>(p.kind)), CborValue::bytes(p.id), CborValue::array(std::move(ids)),
                text(p.text), CborValue::array(std::move(alternatives))});
}

// Declared ahead because the functions call each other: a field holds properties and items, and
// both of these hold fields again.
CborValue field_value(const schema::FieldDecl& f);

CborValue declared_fields_value(const schema::FieldMap& m) {
  CborValue::Map out;
  for (const auto& [name, f] : m) out.emplace_back(text(name), field_value(f));
  return CborValue::map(std::move(out));
}

// The nested item is a pointer that may be null; it is followed only when set, and the null is
// what ends the recursion.
CborValue items_value(const schema::ItemsDecl& items) {
  return array({uint(static_cast<uint64_t>(items.kind)), declared_fields_value(items.fields),
                items.item ? field_value(*items.item) : CborValue::null()});
}

// The array has no keys, so a member is known by its position alone, and nulls keep the places of
// absent ones. A member added to FieldDecl stays invisible to the digest until it is written here
// too, and reordering this list changes the digest.
CborValue field_value(const schema::FieldDecl& f) {
  const auto member_list = [](const schema::MemberListDecl& m) {
    return array({text(m.uid_key), optional(m.role_key, text), optional(m.roles, texts)});
  };
  const auto temporal = [](const schema::TemporalDecl& t) { return array({text(t.table), text(t.key)}); };
  return array({uint(static_cast<uint64_t>(f.kind)), CborValue::boolean(f.required), optional(f.label, labels),
                optional(f.description, labels), optional(f.placeholder, labels), optional(f.icon, text),
                optional(f.max_length, uint), optional(f.min_length, uint), optional(f.pattern, text),
                optional(f.minimum, number), optional(f.maximum, number), optional(f.values, texts),
                optional(f.properties, declared_fields_value), items_value(f.items), optional(f.ref_doc, text),
                optional(f.member_list, member_list), optional(f.temporal, temporal)});
}

CborValue category(schema::ActionCategory c) { return uint(static_cast<uint64_t>(c)); }

CborValue action_value(const schema::ActionDecl& a) {
  return array({permission_value(a.allow), optional(a.label, labels), optional(a.description, labels),
                optional(a.confirm, labels), optional(a.icon, text), optional(a.category, category)});
}

// `add` and `remove` are complete actions with their own permission and labels, so they go through
// action_value and not through the rule's own fields.
CborValue rule_value(const schema::FieldRuleDecl& r) {
  const auto unless = [](const CborValue::Map& m) { return CborValue::map(m); };
  return array({permission_value(r.allow), optional(r.label, labels), optional(r.description, labels),
                optional(r.confirm, labels), optional(r.icon, text), optional(r.category, category),
                optional(r.add, action_value), optional(r.remove, action_value), optional(r.unless, unless),
                CborValue::boolean(r.immutable)});
}

// std::map iterates by key, so the order in which the rules of a type are declared does not reach
// the digest; only the paths and their contents do.
CborValue rules_value(const std::map<std::string, schema::FieldRuleDecl>& m) {
  CborValue::Map out;
  for (const auto& [path, r] : m) out.emplace_back(text(path), rule_value(r));
  return CborValue::map(std::move(out));
}

// `ref` and `public_license` are written as enum numbers, under the same condition as the
// permission kind: renumbering them moves the digest.
CborValue share_value(const schema::SharePolicyDecl& s) {
  const auto ref = [](schema::ShareRef r) { return uint(static_cast<uint64_t>(r)); };
  const auto license = [](schema::ShareLicense l) { return uint(static_cast<uint64_t>(l)); };
  return array({optional(s.description, labels), CborValue::boolean(s.private_only), optional(s.ref, ref),
                optional(s.public_license, license)});
}

CborValue schema_value(const schema::SchemaDecl& d) {
  CborValue::Map children;
  // Each child type maps to three parts: who may create it, who may delete it, and the rules for
  // its fields. A child without a create action still keeps that place, as null.
  for (const auto& [type, c] : d.children) {
    children.emplace_back(text(type), array({optional(c.create, action_value), optional(c.delete_action, action_value),
                                             rules_value(c.rules)}));
  }
  return array({text(d.type), labels(d.label), optional(d.description, labels), optional(d.icon, text),
                declared_fields_value(d.fields), optional(d.delete_action, action_value), CborValue::map(std::move(children)),
                rules_value(d.rules), optional(d.share, share_value)});
}

TEST(BuiltinDeclarations, DigestOfEveryMemberIsPinned) {
  CborValue::Array all;
  // The declarations go into an array in the order builtin_schemas() gives them, so moving a type
  // within that list changes the digest as well.
  for (const auto& d : backend::builtin_schemas()) all.push_back(schema_value(d));
  const base::Bytes dump = cbor::encode_to_vec(CborValue::array(std::move(all)));
  // A mismatch shows only two digests, not which member differs; to find it, compare the dumps
  // from before and after the change.
  EXPECT_EQ(base::to_hex(base::sha256(dump)), "5ae39ea1f382546ec7f74ec786705353a8d3be02ab0fca6ec281f9495a69d588");
}

}  // namespace
}  // namespace schema_declarations_test
