/*
 * Turns CBOR write rules into Permission, ConditionedPermission and FieldRule values. The lookup
 * functions at the end each fetch an entry by name through rule_entry; all but child_rules then
 * pass it to the parsers, which share parse_permission as their base. Nothing is evaluated here:
 * an `unless` condition is carried along as raw CBOR. A missing entry and an unreadable one both
 * come back as nullopt.
 */
#include "document-store/permission.hpp"

#include <cstdio>
#include <cstdlib>

namespace permission {

namespace {

// The first entry keyed by the text `name` of a rule map. Rule maps are
// always maps; anything else is a broken invariant of the caller.
const CborValue* rule_entry(const CborValue& rules, std::string_view name) {
  // Checked before the lookup so that a wrong value ends the process instead of passing for a map
  // that has no such entry.
  if (!rules.is_map()) {
    std::fputs("internal error: write rules must be a CBOR map\n", stderr);
    std::abort();
  }
  return rules.get(name);
}

// A single one of these keys makes parse_field_rule read a map as a rule map; a key added here
// also needs a branch in its loop.
bool is_rule_key(const std::string& k) {
  return k == "allow" || k == "add" || k == "remove" || k == "unless" || k == "immutable";
}

}  // namespace

std::optional<Permission> parse_permission(const CborValue& value) {
  switch (value.kind()) {
    case CborValue::Kind::Bytes:
      return Permission::identity(*value.as_bytes());
    case CborValue::Kind::Text: {
      const std::string& t = *value.as_text();
      if (t == "any") return Permission::any();
      if (t == "none") return Permission::none();
      // `^owner` becomes parent_field with `owner`, while `owner` alone becomes field with the
      // same name.
      if (!t.empty() && t[0] == '^') return Permission::parent_field(t.substr(1));
      return Permission::field(t);
    }
    case CborValue::Kind::Array: {
      const auto& a = *value.as_array();
      // Starts false for an empty list, which the loop would otherwise leave true; such a list
      // ends as any_of with no alternatives.
      bool all_bytes = !a.empty();
      for (const auto& e : a) {
        if (!e.is_bytes()) {
          all_bytes = false;
          break;
        }
      }
      if (all_bytes) {
        std::vector<Bytes> ids;
        ids.reserve(a.size());
        for (const auto& e : a) ids.push_back(*e.as_bytes());
        return Permission::id_list(std::move(ids));
      }
      std::vector<Permission> alts;
      // Alternatives that cannot be parsed are dropped and the rest still stand. Nested lists
      // recurse.
      for (const auto& e : a) {
        if (auto p = parse_permission(e)) alts.push_back(std::move(*p));
      }
      return Permission::any_of(std::move(alts));
    }
    case CborValue::Kind::Map: {
      // A text `role` wins over `require`; a `role` of another kind lets `require` be tried.
      const CborValue* role = value.get("role");
      if (role && role->is_text()) return Permission::role(*role->as_text());
      const CborValue* req = value.get("require");
      if (req && req->is_text()) return Permission::require(*req->as_text());
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<ConditionedPermission> parse_conditioned_permission(const CborValue& value) {
  if (value.is_map()) {
    if (const CborValue* allow = value.get("allow")) {
      auto p = parse_permission(*allow);
      // Stops here rather than reading the whole map as a plain permission, which could pick up a
      // `role` beside the unreadable `allow`.
      if (!p) return std::nullopt;
      ConditionedPermission c{std::move(*p), std::nullopt};
      if (const CborValue* unless = value.get("unless")) c.unless = *unless;
      return c;
    }
  }
  auto p = parse_permission(value);
  if (!p) return std::nullopt;
  return ConditionedPermission{std::move(*p), std::nullopt};
}

std::optional<FieldRule> parse_field_rule(const CborValue& value) {
  if (const auto* m = value.as_map()) {
    bool rule_map = false;
    for (const auto& [k, v] : *m) {
      const std::string* t = k.as_text();
      if (t && is_rule_key(*t)) {
        rule_map = true;
        break;
      }
    }
    if (rule_map) {
      // A rule map gives a FieldRule even when its parts fail to parse; those parts stay empty.
      // For duplicate keys the last one counts, except that an `unless` which is not a map leaves
      // the earlier one in place.
      FieldRule r;
      for (const auto& [k, v] : *m) {
        const std::string* t = k.as_text();
        if (!t) continue;
        if (*t == "allow") {
          r.allow = parse_permission(v);
        } else if (*t == "add") {
          r.add = parse_conditioned_permission(v);
        } else if (*t == "remove") {
          r.remove = parse_conditioned_permission(v);
        } else if (*t == "unless") {
          if (v.is_map()) r.unless = v;
        } else if (*t == "immutable") {
          const bool* b = v.as_bool();
          r.immutable = b && *b;
        }
      }
      return r;
    }
  }
  // Shorthand: a bare permission stands for a rule with only `allow` set, so the text `any` means
  // the same as a map whose `allow` is `any`.
  auto p = parse_permission(value);
  if (!p) return std::nullopt;
  FieldRule r;
  r.allow = std::move(*p);
  return r;
}

std::optional<Permission> create_permission(const CborValue& rules) {
  const CborValue* v = rule_entry(rules, "$create");
  if (!v) return std::nullopt;
  return parse_permission(*v);
}

std::optional<Permission> delete_permission(const CborValue& rules) {
  const CborValue* v = rule_entry(rules, "$delete");
  if (!v) return std::nullopt;
  return parse_permission(*v);
}

std::optional<FieldRule> field_rule(const CborValue& rules, std::string_view path) {
  const CborValue* v = rule_entry(rules, path);
  if (!v) return std::nullopt;
  return parse_field_rule(*v);
}

std::optional<CborValue> child_rules(const CborValue& rules, std::string_view type_name) {
  const CborValue* child = rule_entry(rules, "$child");
  if (!child || !child->is_map()) return std::nullopt;
  const CborValue* inner = child->get(type_name);
  if (!inner || !inner->is_map()) return std::nullopt;
  // Returned by value, not as a pointer into `rules` like the lookups above it.
  return *inner;
}

}  // namespace permission
