/*
 * Builds schema declarations by hand, passes them to capability_map and compares the resulting
 * TypeCapabilities with expected values. The key tests pin the exact order of the action list, so
 * a change in traversal order fails even when the set of entries stays the same. The other tests
 * follow labels, icons, categories, field texts and the share policy from the declaration into the
 * map. The tests share no state; each one starts from an empty SchemaDecl.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validator.hpp"

namespace validator {
namespace {

using schema::ActionCategory;
using schema::ActionDecl;
using schema::ChildDecl;
using schema::FieldDecl;
using schema::FieldRuleDecl;
using schema::LabelMap;
using schema::SchemaDecl;

// A null label leaves the action unlabelled, which makes its entry show its own key as the label.
// The permission is only filler, since no expectation here looks at it.
ActionDecl action(std::optional<LabelMap> label = std::nullopt) {
  ActionDecl a;
  a.allow = permission::Permission::any();
  a.label = std::move(label);
  return a;
}

FieldRuleDecl rule() {
  FieldRuleDecl r;
  r.allow = permission::Permission::field("uid");
  return r;
}

// Keeps the list order and does not sort, because the order itself is under test.
std::vector<std::string> keys(const TypeCapabilities& caps) {
  std::vector<std::string> out;
  for (const auto& a : caps.actions) out.push_back(a.key);
  return out;
}

// The children are added as comment then attachment and the rules as title, a, z, yet the expected
// keys are sorted by name within each group. The type's own delete comes first, then the children,
// then the field rules. Each rule is directly followed by its add and remove entries, so
// title.remove stands before z.
TEST(CapabilityMapTest, ActionOrder) {
  SchemaDecl d;
  d.type = "discussion";
  d.label = {{"en", "Discussion"}};
  d.delete_action = action();
  ChildDecl comment;
  comment.create = action();
  comment.delete_action = action();
  comment.rules["body"] = rule();
  comment.rules["body"].add = action();  // a child's path rules give no add entries
  ChildDecl attachment;
  // Only create is set, so attachment yields one entry and no $child.attachment.$delete.
  attachment.create = action();
  d.children["comment"] = comment;
  d.children["attachment"] = attachment;
  FieldRuleDecl title = rule();
  title.add = action();
  title.remove = action();
  d.rules["title"] = title;
  d.rules["a"] = rule();
  d.rules["z"] = rule();

  EXPECT_EQ(keys(capability_map(d)),
            (std::vector<std::string>{"$delete", "$child.attachment.$create", "$child.comment.$create",
                                      "$child.comment.$delete", "$child.comment.body", "a", "title", "title.add",
                                      "title.remove", "z"}));
}

TEST(CapabilityMapTest, EntryTexts) {
  SchemaDecl d;
  d.type = "note";
  d.label = {{"en", "Note"}, {"fi", "Muistiinpano"}};
  d.description = LabelMap{{"en", "A note"}};
  d.icon = "note";
  d.delete_action = action();
  FieldRuleDecl title = rule();
  title.label = LabelMap{{"en", "Edit title"}};
  title.description = LabelMap{{"en", "Change it"}};
  title.confirm = LabelMap{{"en", "Sure?"}};
  title.icon = "pen";
  title.category = ActionCategory::Settings;
  // Labelled in Finnish only. The entry must carry this label unchanged, without an English
  // fallback being merged in.
  title.remove = action(LabelMap{{"fi", "Poista"}});
  d.rules["title"] = title;

  TypeCapabilities caps = capability_map(d);
  EXPECT_EQ(caps.name, "note");
  EXPECT_EQ(caps.meta.label, d.label);
  EXPECT_EQ(caps.meta.description, d.description);
  EXPECT_EQ(caps.meta.icon, "note");
  EXPECT_FALSE(caps.share.has_value());
  // One entry each for $delete, title and title.remove. Title declares no add action, so no
  // title.add appears; the indexes below depend on that.
  ASSERT_EQ(caps.actions.size(), 3u);

  const CapabilityEntry& del = caps.actions[0];
  EXPECT_EQ(del.key, "$delete");
  // The fallback label is the key under "en". It does not borrow the type's own label, which is
  // set in this declaration.
  EXPECT_EQ(del.label, (LabelMap{{"en", "$delete"}}));
  EXPECT_FALSE(del.description || del.confirm || del.icon || del.category);

  const CapabilityEntry& t = caps.actions[1];
  EXPECT_EQ(t.key, "title");
  EXPECT_EQ(t.label, (LabelMap{{"en", "Edit title"}}));
  EXPECT_EQ(t.description, (LabelMap{{"en", "Change it"}}));
  EXPECT_EQ(t.confirm, (LabelMap{{"en", "Sure?"}}));
  EXPECT_EQ(t.icon, "pen");
  EXPECT_EQ(t.category, ActionCategory::Settings);
  EXPECT_EQ(schema::action_category_name(*t.category), "settings");

  EXPECT_EQ(caps.actions[2].key, "title.remove");
  EXPECT_EQ(caps.actions[2].label, (LabelMap{{"fi", "Poista"}}));
}

// Fields without any text must still appear in the map, and here, unlike with actions, a missing
// label stays unset.
TEST(CapabilityMapTest, FieldsAndShare) {
  SchemaDecl d;
  d.type = "album";
  FieldDecl plain;
  FieldDecl members;
  members.kind = schema::FieldKind::Array;
  members.label = LabelMap{{"en", "Members"}};
  members.placeholder = LabelMap{{"en", "Add someone"}};
  members.temporal = schema::TemporalDecl{"album_members", "userId"};
  // Inserted before "b" on purpose: finding "b" at begin() below shows that the fields come out
  // ordered by name.
  d.fields["members"] = members;
  d.fields["b"] = plain;
  d.share = schema::SharePolicyDecl{LabelMap{{"en", "Shared"}}, false, schema::ShareRef::Parent, std::nullopt};

  TypeCapabilities caps = capability_map(d);
  // With no delete action, children or rules there is nothing to list; fields alone create no
  // actions.
  EXPECT_TRUE(caps.actions.empty());
  ASSERT_EQ(caps.fields.size(), 2u);
  EXPECT_EQ(caps.fields.begin()->first, "b");
  const FieldView& empty = caps.fields.at("b");
  EXPECT_FALSE(empty.label || empty.description || empty.placeholder || empty.icon || empty.temporal);
  const FieldView& m = caps.fields.at("members");
  EXPECT_EQ(m.label, members.label);
  EXPECT_EQ(m.placeholder, members.placeholder);
  ASSERT_TRUE(m.temporal.has_value());
  EXPECT_EQ(m.temporal->table, "album_members");
  EXPECT_EQ(m.temporal->key, "userId");
  ASSERT_TRUE(caps.share.has_value());
  EXPECT_EQ(caps.share->ref, schema::ShareRef::Parent);
}

// The capability map of a type shaped like the ones the page draws.
TEST(CapabilityMapKeys, KeysOfATypeWithChildAndFieldRules) {
  // Shared by all the actions below. It has no label, which the fallback check in the loop relies
  // on.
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
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.comment.$create", "$child.comment.$delete",
                                            "$child.comment.body", "title", "title.add", "title.remove"}));
}

}  // namespace
}  // namespace validator
