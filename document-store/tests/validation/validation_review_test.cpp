// A write judged end to end into the store's refusal text, and the
// capability map of a type shaped like the ones the page draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document-store/store_error.hpp"
#include "validator.hpp"

namespace validator {
namespace {

using V = CborValue;
using Entries = std::vector<std::pair<std::string, V>>;

V M(Entries e) { return V::map(cbor::cbor_map_from_pairs(std::move(e))); }
// Calls `value()` at once, so the entries passed in must form a valid document.
Document doc(Entries e) { return Document::from_value(M(std::move(e))).value(); }

// `uid` is equal in both versions, so it is not a change and needs no rule. `body` would be open
// to any writer, but `immutable` decides first. The two refusals are joined with "; " in the order
// title, body.
TEST(WriteRulesReview, RefusedEditReadsAsTheStoreText) {
  const Bytes author(32, 0xa1);
  const Document stored = doc({{"uid", V::bytes(author)}, {"title", V::text("a")}, {"body", V::text("b")}});
  const Document edited = doc({{"uid", V::bytes(author)}, {"title", V::text("z")}, {"body", V::text("c")}});
  const V rules = M({{"title", V::text("none")}, {"body", M({{"immutable", V::boolean(true)}, {"allow", V::text("any")}})}});
  auto violations = validate_write(&stored, &edited, rules, author, RuleContext{});
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(store::StoreError::write_rule(std::move(violations)).text(),
            "write-rule validation failed: title: Not allowed to modify this field; body: Field is immutable");
}

// Declares one of each source of keys: a delete action on the type, a child with create, delete
// and a field rule, and a field rule with add and remove.
TEST(CapabilityMapReview, KeysOfATypeWithChildAndFieldRules) {
  schema::ActionDecl plain;
  plain.allow = permission::Permission::any();
  schema::SchemaDecl d;
  d.type = "discussion";
  d.delete_action = plain;
  schema::ChildDecl comment;
  comment.create = plain;
  comment.delete_action = plain;
  schema::FieldRuleDecl body;
  body.allow = permission::Permission::field("uid");
  // Has `allow` only, so it yields the single key `$child.comment.body`, while `title` below also
  // yields `title.add` and `title.remove`.
  comment.rules["body"] = body;
  d.children["comment"] = comment;
  schema::FieldRuleDecl title;
  title.allow = permission::Permission::field("uid");
  title.add = plain;
  title.remove = plain;
  d.rules["title"] = title;

  const TypeCapabilities caps = capability_map(d);
  std::vector<std::string> keys;
  for (const auto& a : caps.actions) {
    keys.push_back(a.key);
    // Nothing declares a label here, so each falls back to its own key.
    EXPECT_EQ(a.label, (schema::LabelMap{{"en", a.key}})) << a.key;
  }
  // Order matters as well as content: the type's own delete, then the child's keys, then the
  // type's field rules, each followed by its add and remove.
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.comment.$create", "$child.comment.$delete",
                                            "$child.comment.body", "title", "title.add", "title.remove"}));
}

}  // namespace
}  // namespace validator
