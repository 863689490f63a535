// Write-permission grammar, field rules and rule-map look-ups.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "document-store/permission.hpp"

using namespace sorv_test;
using cbor::CborValue;
using permission::ConditionedPermission;
using permission::FieldRule;
using permission::Permission;

namespace {

// Compares the whole optional, so std::nullopt in a case means the value is no permission at all.
// Text never ends up there: only the exact words "any" and "none" are keywords, one leading caret
// marks a parent field, and other text is taken verbatim as a field path. "^^uid" loses just its
// first caret and becomes parent_field("^uid").
TEST(ParsePermission, Grammar) {
  struct Case {
    const char* name;
    CborValue value;
    std::optional<Permission> expected;
  };
  // For arrays, two 32-byte strings collapse into one id_list, while a mix becomes any_of. An
  // alternative that does not parse is dropped without failing the array, and an empty array still
  // parses, to an any_of with no alternatives. For maps, a text "role" is taken first and
  // "require" counts only when role is unusable.
  const std::vector<Case> cases = {
      {"any", T("any"), Permission::any()},
      {"none", T("none"), Permission::none()},
      {"Any is a field path", T("Any"), Permission::field("Any")},
      {"None is a field path", T("None"), Permission::field("None")},
      {"none with a trailing blank", T("none "), Permission::field("none ")},
      {"empty text", T(""), Permission::field("")},
      {"caret alone", T("^"), Permission::parent_field("")},
      {"two carets", T("^^uid"), Permission::parent_field("^uid")},
      {"parent uid", T("^uid"), Permission::parent_field("uid")},
      {"3-byte identity", B({1, 2, 3}), Permission::identity({1, 2, 3})},
      {"identity list", A({B(32, 1), B(32, 2)}), Permission::id_list({base::Bytes(32, 1), base::Bytes(32, 2)})},
      {"identity and field", A({B(32, 1), T("uid")}),
       Permission::any_of({Permission::identity(base::Bytes(32, 1)), Permission::field("uid")})},
      {"unparsable alternatives dropped", A({I(1), T("any")}), Permission::any_of({Permission::any()})},
      {"empty array", A(), Permission::any_of({})},
      {"nested alternatives", A({A({T("uid")})}), Permission::any_of({Permission::any_of({Permission::field("uid")})})},
      {"role", M({{"role", T("admin")}}), Permission::role("admin")},
      {"require when role is not text", M({{"role", I(1)}, {"require", T("invite")}}), Permission::require("invite")},
      {"role before require", M({{"role", T("owner")}, {"require", T("invite")}}), Permission::role("owner")},
      {"empty map", M(), std::nullopt},
      {"require not text", M({{"require", Bool(true)}}), std::nullopt},
      {"integer", I(1), std::nullopt},
      {"boolean", Bool(true), std::nullopt},
      {"null", Null(), std::nullopt},
      {"tag", CborValue::tag(1, T("any")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permission::parse_permission(c.value), c.expected);
  }
}

TEST(ParseFieldRule, MapsAndBarePermissions) {
  struct Case {
    const char* name;
    CborValue value;
    std::optional<FieldRule> expected;
  };
  // The expected rules start from a default FieldRule, so each member left unset here must also
  // keep its default after parsing.
  FieldRule allow_uid;
  allow_uid.allow = Permission::field("uid");
  FieldRule full;
  full.allow = Permission::any();
  full.immutable = true;
  full.unless = M({{"locked", Bool(true)}});
  // The add value in the input is {"role": "member"}, with no "allow" key, so the map itself is
  // read as the permission and no condition is attached.
  full.add = ConditionedPermission{Permission::role("member"), std::nullopt};
  // Inside add and remove, an "unless" is kept even when it is text. At the top level of a rule,
  // the "parts that do not count" case shows a text "unless" being dropped.
  full.remove = ConditionedPermission{Permission::field("uid"), T("not a map")};
  // With two "allow" entries, any and then none, the rule ends up with none. The look-ups tested
  // below work the other way round and take the first entry.
  FieldRule later_wins;
  later_wins.allow = Permission::none();
  FieldRule ignored_parts;  // unless not a map, immutable not true, add not parsable
  // The rule still exists although none of its values count, because its map has known rule keys.
  // A map with only the unknown key "x" gives std::nullopt instead.
  ignored_parts.allow = std::nullopt;
  const std::vector<Case> cases = {
      {"bare permission", T("uid"), allow_uid},
      {"not a permission", I(3), std::nullopt},
      {"map without rule keys", M({{"x", I(1)}}), std::nullopt},
      {"full rule map",
       M({{"allow", T("any")},
          {"immutable", Bool(true)},
          {"unless", M({{"locked", Bool(true)}})},
          {"add", M({{"role", T("member")}})},
          {"remove", M({{"allow", T("uid")}, {"unless", T("not a map")}})}}),
       full},
      {"later duplicate replaces", M({{"allow", T("any")}, {"allow", T("none")}}), later_wins},
      {"parts that do not count",
       M({{"allow", I(1)}, {"unless", T("x")}, {"immutable", I(1)}, {"add", M({{"allow", I(1)}})}}), ignored_parts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permission::parse_field_rule(c.value), c.expected);
  }
}

TEST(RuleLookups, FirstEntryDecides) {
  // Relies on M keeping duplicate keys. The first "$create" is the integer 5, which is no
  // permission; the look-up stops there and gives std::nullopt rather than moving on to the valid
  // "any" after it.
  const CborValue rules = M({{"$create", I(5)},
                             {"$create", T("any")},
                             {"$delete", T("uid")},
                             {"title", T("uid")},
                             {"$child", M({{"post", M({{"$create", T("uid")}})}, {"note", T("any")}})}});
  EXPECT_EQ(permission::create_permission(rules), std::nullopt);
  EXPECT_EQ(permission::delete_permission(rules), Permission::field("uid"));
  auto title = permission::field_rule(rules, "title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->allow, Permission::field("uid"));
  // Keys must match in full: "titl" is a prefix of "title" and finds nothing.
  EXPECT_EQ(permission::field_rule(rules, "titl"), std::nullopt);

  // The result for a child type is itself a rule map, so the same look-ups work on it one level
  // down.
  auto post = permission::child_rules(rules, "post");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(permission::create_permission(*post), Permission::field("uid"));
  // "note" is present, but its value is text and not a map, so it counts as having no rules. The
  // next check does the same for a "$child" that is an array.
  EXPECT_EQ(permission::child_rules(rules, "note"), std::nullopt);
  EXPECT_EQ(permission::child_rules(M({{"$child", A()}}), "post"), std::nullopt);
}

TEST(RuleLookups, EmptyRulesFromADocumentWithoutWriteMap) {
  // The second document has a "write" entry holding the text "any". That is not read as a grant
  // for everything: the look-ups find nothing, just as with no entry.
  for (const auto& doc : {D(), D({{"write", T("any")}})}) {
    const CborValue rules = doc.write_rules();
    EXPECT_EQ(permission::create_permission(rules), std::nullopt);
    EXPECT_EQ(permission::delete_permission(rules), std::nullopt);
    EXPECT_EQ(permission::field_rule(rules, "title"), std::nullopt);
    EXPECT_EQ(permission::child_rules(rules, "post"), std::nullopt);
  }
}

}  // namespace
