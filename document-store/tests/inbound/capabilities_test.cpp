// Type capabilities and field descriptions as the schema methods answer
// them: entry order is part of the answer.
#include "inbound_support.hpp"
#include "schema_values.hpp"
#include "validator.hpp"

namespace inbound_test {
namespace {

// Keys come out in the map's own entry order, neither sorted nor deduplicated, so comparing the
// result with a vector checks order as well as content. The value must be a map with text keys
// only, because both lookups are dereferenced without a test.
std::vector<std::string> keys_of(const CborValue& map) {
  std::vector<std::string> keys;
  for (const auto& [k, unused] : *map.as_map()) keys.push_back(*k.as_text());
  return keys;
}

schema::SchemaDecl card_decl() {
  schema::SchemaDecl d;
  d.type = "card";
  d.label = {{"fi", "Kortti"}, {"en", "Card"}};
  // The action permits anyone and leaves its five optional parts unset. Without a label of its own
  // it must be answered under its key.
  d.delete_action = schema::ActionDecl{permission::Permission::any(), std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt};
  schema::FieldDecl title;
  title.label = schema::LabelMap{{"en", "Title"}};
  d.fields["title"] = title;
  // A field with no texts at all, to show that it is still listed, as an empty map.
  d.fields["plain"] = schema::FieldDecl{};
  return d;
}

TEST(Capabilities, ATypeWithoutShareHasFourEntriesAndUnlabelledActionsTakeTheirKey) {
  const auto value = store::capabilities_to_value(validator::capability_map(card_decl()));
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"type", "meta", "fields", "actions"}));
  EXPECT_EQ(*value.get("type"), T("card"));
  EXPECT_EQ(*value.get("meta"), M({{"label", M({{"en", T("Card")}, {"fi", T("Kortti")}})}}));
  EXPECT_EQ(*value.get("fields"), M({{"plain", M()}, {"title", M({{"label", M({{"en", T("Title")}})}})}}));
  const auto* actions = value.get("actions")->as_array();
  // Stops the test here on an empty list, since `front()` on an empty vector is undefined.
  ASSERT_FALSE(actions->empty());
  EXPECT_EQ(actions->front(), M({{"key", T("$delete")}, {"label", M({{"en", T("$delete")}})}}));
}

TEST(Capabilities, ShareEntriesInTheirOrder) {
  struct Case {
    std::string name;
    schema::SharePolicyDecl share;
    CborValue expected;
  };
  // Expected answer for this policy: the license is nested as {"license": "CC-BY"} under "public",
  // and `private_only` appears under the shorter key "private".
  schema::SharePolicyDecl full;
  full.public_license = schema::ShareLicense::CcBy;
  full.ref = schema::ShareRef::Target;
  full.private_only = true;
  full.description = schema::LabelMap{{"en", "Who sees it"}};
  // A policy that is present but empty still adds a fifth entry, "share": {}. Only a declaration
  // with no policy leaves the entry out, as the test above checks.
  const std::vector<Case> cases = {
      {"empty", {}, M()},
      {"full", full,
       M({{"public", M({{"license", T("CC-BY")}})},
          {"ref", T("target")},
          {"private", Bool(true)},
          {"description", M({{"en", T("Who sees it")}})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decl = card_decl();
    decl.share = c.share;
    const auto value = store::capabilities_to_value(validator::capability_map(decl));
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"type", "meta", "fields", "actions", "share"}));
    EXPECT_EQ(value.get("share")->debug(), c.expected.debug());
  }
}

TEST(Capabilities, FieldDescriptionsNestToAnyDepth) {
  schema::FieldDecl kind;
  kind.kind = schema::FieldKind::Enum;
  // Engages the optional with an empty list, which is written as "values": []. The array fields
  // below never set it, and their expected maps have no such entry.
  kind.values.emplace();
  EXPECT_EQ(schema::field_value(kind), M({{"type", T("enum")}, {"required", Bool(false)}, {"values", A()}}));

  schema::FieldDecl inner;
  inner.kind = schema::FieldKind::Number;
  // Only the innermost field is required, so a flag taken from the wrong level would show in the
  // expected nesting.
  inner.required = true;
  schema::FieldDecl list;
  list.kind = schema::FieldKind::Array;
  schema::FieldDecl nested;
  nested.kind = schema::FieldKind::Array;
  nested.items = schema::ItemsDecl::single(inner);
  // Declarations are built from the inside out: `nested` already holds its items when it is handed
  // to `list`.
  list.items = schema::ItemsDecl::single(nested);
  EXPECT_EQ(schema::field_value(list),
            M({{"type", T("array")},
               {"required", Bool(false)},
               {"items", M({{"type", T("array")},
                            {"required", Bool(false)},
                            {"items", M({{"type", T("number")}, {"required", Bool(true)}})}})}}));

  schema::FieldDecl objects;
  objects.kind = schema::FieldKind::Array;
  // Items given as named fields are described as an object with "properties". That object has no
  // "required" entry of its own; only the fields inside it do.
  objects.items = schema::ItemsDecl::object({{"id", inner}});
  EXPECT_EQ(*schema::field_value(objects).get("items"),
            M({{"type", T("object")}, {"properties", M({{"id", M({{"type", T("number")}, {"required", Bool(true)}})}})}}));
}

TEST(Capabilities, AllRegisteredTypesByName) {
  store::Store s;
  EXPECT_EQ(store::all_capabilities(s), M());
  auto a = card_decl();
  auto b = card_decl();
  // Registered second but expected first: "another" sorts before "card", so the answer follows
  // type names and not the order of registration.
  b.type = "another";
  ASSERT_TRUE(s.register_schema(a, {}).ok());
  ASSERT_TRUE(s.register_schema(b, {}).ok());
  const auto all = store::all_capabilities(s);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"another", "card"}));
  EXPECT_EQ(*all.get("card")->get("type"), T("card"));
}

}  // namespace
}  // namespace inbound_test
