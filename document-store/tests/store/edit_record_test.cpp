// Edit records, intents, signature maps, positional binding, the save diff
// and the rendering of declared write rules.
#include <gtest/gtest.h>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Pins down the values and bytes that edits are made of, mostly through tables of an input and its
// expected rendering. Updates, signatures, write rules and permissions are turned into CBOR values
// and compared as values; intents and hashes are compared as bytes, since signatures and document
// identities rest on them. Most update cases go through parse_update first and come back through
// update_to_value, so a change in either one shows up here. This helper takes its result without
// checking it and is only for values that can be encoded.
Bytes canonical(const CborValue& v) { return *store::canonical_bytes(v); }

// The count is 1 byte for the map head, 5 + 9 for "time" and its 8-byte integer, 5 + 5 for "type"
// and "post", and 7 + 7 for "intent" and "create", 39 in all. Keys go by length and then by byte,
// which puts "time" before "type" and both before "intent". The hex is written out because a
// changed byte would change what signers sign.
TEST(IntentTest, CreateIntentIsTheThirtyNineByteExample) {
  auto bytes = store::intent_bytes(store::Intent::create("post", 1700000000000ULL));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes), "a36474696d651b0000018bcfe56800647479706564706f737466696e74656e7466637265617465");
  EXPECT_EQ(bytes->size(), 39u);
}

TEST(IntentTest, EditIntentOrdersRootTimeIntent) {
  auto bytes = store::intent_bytes(store::Intent::edit(id_of(0xab), 5));
  ASSERT_TRUE(bytes.ok());
  // a3, "root" + 32 bytes, "time" 5, "intent" "edit".
  Bytes expected = canonical(M({{"root", B(32, 0xab)}, {"time", U(5)}, {"intent", T("edit")}}));
  EXPECT_EQ(*bytes, expected);
  // The expected bytes come from the store's own encoder, so a wrong key order there could be the
  // same on both sides. These two bytes check the order without it.
  EXPECT_EQ((*bytes)[1], 0x64);  // the four-letter key "root" first
  EXPECT_EQ((*bytes)[2], 'r');
}

TEST(LicenseTest, MarkerHash) {
  EXPECT_EQ(hex(store::license_v1()), "e6ee2cee1ff957fa0d3ba6612801e119ab6c62487b6f4bace5d44cd84cd8c5de");
  // The addresses are compared, not the values: each call must hand out the same object, so that a
  // reference to it can be kept.
  EXPECT_EQ(&store::license_v1(), &store::license_v1());
}

// Rendering keeps the form in which an update was written where it can. A $addToSet of one plain
// value and one with a $each of one value stay apart, though they add the same thing. The value
// given to $unset is the exception: 1 goes in and an empty text comes out.
TEST(UpdateToValueTest, RendersEachOperator) {
  struct Case {
    const char* name;
    CborValue update;
    CborValue rendered;
  };
  std::vector<Case> cases = {
      {"empty", M(), M()},
      {"delete only", M({{"$delete", Bool(true)}}), M({{"$delete", Bool(true)}})},
      {"restore only", M({{"$restore", Bool(true)}}), M({{"$restore", Bool(true)}})},
      {"unset renders empty texts", M({{"$unset", M({{"a", I(1)}})}}), M({{"$unset", M({{"a", T("")}})}})},
      {"addToSet single", M({{"$addToSet", M({{"tags", T("x")}})}}), M({{"$addToSet", M({{"tags", T("x")}})}})},
      {"addToSet each of one", M({{"$addToSet", M({{"tags", M({{"$each", A({T("x")})}})}})}}),
       M({{"$addToSet", M({{"tags", M({{"$each", A({T("x")})}})}})}})},
      {"set paths in byte order", M({{"$set", M({{"b", I(2)}, {"a", I(1)}})}}),
       M({{"$set", M({{"a", I(1)}, {"b", I(2)}})}})},
      {"push keeps each", M({{"$push", M({{"l", M({{"$each", A({I(1), I(2)})}})}})}}),
       M({{"$push", M({{"l", M({{"$each", A({I(1), I(2)})}})}})}})},
      {"inc and pullAll", M({{"$inc", M({{"n", I(-3)}})}, {"$pullAll", M({{"l", A({I(1)})}})}}),
       M({{"$inc", M({{"n", I(-3)}})}, {"$pullAll", M({{"l", A({I(1)})}})}})},
  };
  for (const auto& c : cases) {
    auto parsed = operators::parse_update(c.update);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(store::update_to_value(*parsed), c.rendered) << c.name;
  }
}

TEST(SignedToValueTest, OptionalFieldsInOrder) {
  // With both optionals unset, their keys must be missing from the map, not present with a null.
  store::Signature s{uid_of(1), "ed25519", Bytes(64, 2), std::nullopt, std::nullopt};
  EXPECT_EQ(store::signed_to_value(s), M({{"uid", B(uid_of(1))}, {"algo", T("ed25519")}, {"sign", B(64, 2)}}));
  s.signer_id = Bytes(32, 3);
  s.claim = Bytes{9};
  EXPECT_EQ(store::signed_to_value(s), M({{"uid", B(uid_of(1))},
                                          {"algo", T("ed25519")},
                                          {"sign", B(64, 2)},
                                          {"signerId", B(32, 3)},
                                          {"claim", B(Bytes{9})}}));
}

// A record is hashed before it is signed, so the fields added later must not change its hash. Both
// are added at once, and the hash has to stay the same.
TEST(EditHashTest, SignedAndStoreFieldsAreNotHashed) {
  Document rec = D({{"root", B(32, 1)}, {"prev", B(32, 1)}, {"uid", B(uid_of(2))}, {"time", U(9)}});
  Document with = rec;
  with.set("signed", A({M({{"uid", B(uid_of(2))}})}));
  with.set("hash", B(32, 7));
  EXPECT_EQ(*store::document_hash(rec), *store::document_hash(with));
  // Leaving out goes by name at the top level only. A "hash" inside the update is part of what the
  // edit says and has to count, or two different edits would share one hash.
  Document nested = rec;
  nested.set("update", M({{"hash", I(1)}}));
  EXPECT_NE(*store::document_hash(rec), *store::document_hash(nested));
}

TEST(BindPositionalPathsTest, Table) {
  using operators::PositionalBinding;
  struct Case {
    const char* name;
    CborValue update;
    // Each binding is the path of an array and the index matched in it: {"tags", 4} turns "tags.$"
    // into "tags.4".
    std::vector<PositionalBinding> bindings;
    std::optional<CborValue> rebound;  // nothing: no rewrite
    std::string error;                 // non-empty: the failure text
  };
  // A binding is looked up by the path before the $, so one for "x" does not help "a.$.b". Of two
  // bindings for "m", with 1 and 5, the first gives "m.1.r". In the collision case "items.$.x"
  // becomes "items.2.x", which the update already sets; one path remains, with the value 2.
  std::vector<Case> cases = {
      {"no positional segment", M({{"$set", M({{"a.b", I(1)}})}}), {}, std::nullopt, ""},
      {"only in unset", M({{"$set", M({{"a", I(1)}})}, {"$unset", M({{"tags.$", T("")}})}}), {{"tags", 4}},
       M({{"$set", M({{"a", I(1)}})}, {"$unset", M({{"tags.4", T("")}})}}), ""},
      {"inc keeps its number", M({{"$inc", M({{"items.$.qty", I(2)}})}}), {{"items", 0}},
       M({{"$inc", M({{"items.0.qty", I(2)}})}}), ""},
      {"last segment", M({{"$set", M({{"items.$", I(1)}})}}), {{"items", 3}}, M({{"$set", M({{"items.3", I(1)}})}}),
       ""},
      {"root", M({{"$set", M({{"$.name", I(1)}})}}), {}, std::nullopt,
       "invalid filter: cannot resolve $ at root of path '$.name'"},
      {"two positional", M({{"$set", M({{"a.$.b.$", I(1)}})}}), {{"a", 0}}, std::nullopt,
       "invalid filter: at most one positional $ per path: 'a.$.b.$'"},
      {"no binding", M({{"$set", M({{"a.$.b", I(1)}})}}), {{"x", 0}}, std::nullopt,
       "invalid filter: cannot resolve $ in 'a.$.b': no filter predicate matched an element of 'a'"},
      {"first binding wins", M({{"$set", M({{"m.$.r", I(1)}})}}), {{"m", 1}, {"m", 5}},
       M({{"$set", M({{"m.1.r", I(1)}})}}), ""},
      {"collision keeps the later path", M({{"$set", M({{"items.$.x", I(1)}, {"items.2.x", I(2)}})}}), {{"items", 2}},
       M({{"$set", M({{"items.2.x", I(2)}})}}), ""},
      {"$x is an ordinary key", M({{"$set", M({{"a.$x", I(1)}, {"a.x$", I(2)}})}}), {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto update = operators::parse_update(c.update);
    ASSERT_TRUE(update.ok()) << c.name;
    auto bound = store::bind_positional_paths(*update, c.bindings);
    if (!c.error.empty()) {
      ASSERT_FALSE(bound.ok()) << c.name;
      EXPECT_EQ(bound.error().text(), c.error) << c.name;
      // Both the kind and the text are checked: all of these failures count as an invalid filter.
      EXPECT_EQ(bound.error().kind, operators::FilterError::Kind::Invalid);
      continue;
    }
    ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().text();
    // Success without a value means that no path had a $ to replace, so the update can be used as
    // it stands. That is a different answer from a failure and from a rewritten update.
    if (!c.rebound) {
      EXPECT_FALSE(bound->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(bound->has_value()) << c.name;
    EXPECT_EQ(store::update_to_value(**bound), *c.rebound) << c.name;
  }
}

TEST(DiffToUpdateTest, Table) {
  struct Case {
    const char* name;
    CborValue before;
    CborValue after;
    std::optional<CborValue> update;  // nothing: no change
  };
  // Three changed fields are still written as three paths. Four changed elements of one array go
  // over the limit and become a single $set of that array, while the unchanged "k" beside it is
  // left out. Arrays are compared by index only when their lengths agree: [1] against [1, 2] sets
  // the whole array, not "l.1".
  std::vector<Case> cases = {
      {"equal", M({{"a", I(1)}}), M({{"a", I(1)}}), std::nullopt},
      {"one nested change", M({{"profile", M({{"name", T("a")}, {"age", I(3)}})}}),
       M({{"profile", M({{"name", T("b")}, {"age", I(3)}})}}), M({{"$set", M({{"profile.name", T("b")}})}})},
      {"removed field", M({{"a", I(1)}, {"b", I(2)}}), M({{"a", I(1)}}), M({{"$unset", M({{"b", T("")}})}})},
      {"three changes stay paths", M({{"a", I(1)}, {"b", I(1)}, {"c", I(1)}}), M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}}),
       M({{"$set", M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}})}})},
      {"four changes set every top-level field, removed one stays",
       M({{"a", I(1)}, {"b", I(1)}, {"c", I(1)}, {"d", I(1)}, {"e", I(1)}}),
       M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}, {"d", I(2)}}),
       M({{"$set", M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}, {"d", I(2)}})}})},
      {"array element field", M({{"items", A({M({{"title", T("x")}}), M({{"title", T("y")}})})}}),
       M({{"items", A({M({{"title", T("x")}}), M({{"title", T("z")}})})}}),
       M({{"$set", M({{"items.1.title", T("z")}})}})},
      {"appended element sets the array", M({{"l", A({I(1)})}}), M({{"l", A({I(1), I(2)})}}),
       M({{"$set", M({{"l", A({I(1), I(2)})}})}})},
      {"four changed elements set the array", M({{"l", A({I(1), I(1), I(1), I(1)})}, {"k", I(0)}}),
       M({{"l", A({I(2), I(2), I(2), I(2)})}, {"k", I(0)}}),
       M({{"$set", M({{"l", A({I(2), I(2), I(2), I(2)})}})}})},
      {"kind change", M({{"a", I(1)}}), M({{"a", T("1")}}), M({{"$set", M({{"a", T("1")}})}})},
      {"share set to null", M({{"share", M({{"public", Bool(true)}})}}), M({{"share", Null()}}),
       M({{"$set", M({{"share", Null()}})}})},
  };
  for (const auto& c : cases) {
    // At most 3 changes are written as paths of their own, and comparing stops ten levels down.
    // The expected values in the table depend on the 3.
    auto u = store::diff_to_update(c.before, c.after, store::DiffLimits{3, 10});
    // Equal values give no update at all, not an empty one, so a caller can tell that there is
    // nothing to save.
    if (!c.update) {
      EXPECT_FALSE(u.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(store::update_to_value(*u), *c.update) << c.name;
  }
}

TEST(DiffToUpdateTest, TenLevelsDownIsReplacedWhole) {
  // A value ten levels below the content map is never compared.
  static const char* const kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  auto nest = [](CborValue leaf) {
    CborValue v = std::move(leaf);
    // Wraps from the inside out: k9 goes around the leaf first and k0 last, so the leaf ends up at
    // "top.k0" and so on down to k9, eleven segments deep.
    for (int i = 9; i >= 0; --i) v = M({{kKeys[i], std::move(v)}});
    return v;
  };
  auto u = store::diff_to_update(M({{"top", nest(M({{"x", I(1)}, {"y", I(1)}}))}}),
                                 M({{"top", nest(M({{"x", I(2)}, {"y", I(1)}}))}}), store::DiffLimits{3, 10});
  ASSERT_TRUE(u.has_value());
  // Only x differs, but the comparison never gets down to it. The one path stops at k8, and its
  // value is the whole map under it, with the unchanged y inside.
  ASSERT_EQ(u->set.size(), 1u);
  EXPECT_EQ(u->set.begin()->first, "top.k0.k1.k2.k3.k4.k5.k6.k7.k8");
  EXPECT_EQ(operators::split_path(u->set.begin()->first).size(), 10u);
}

// Sets nothing but the permission. The tests rely on this: an action with only a permission is
// rendered as that permission alone, without a map around it.
schema::ActionDecl action_of(permission::Permission p) {
  schema::ActionDecl a;
  a.allow = std::move(p);
  return a;
}

// A rule is rendered in the shortest form that holds it: the bare permission when there is nothing
// else to say, and a map with "allow" once a flag such as immutable is set. Actions get keys
// starting with $, which keeps them apart from field names, and child rules are nested as $child,
// then the child's type, then $create.
TEST(WriteRulesToValueTest, RendersDeclaredRules) {
  schema::SchemaDecl decl;
  decl.type = "post";
  decl.delete_action = action_of(permission::Permission::any());
  schema::FieldRuleDecl title;
  title.allow = permission::Permission::field("uid");
  decl.rules.emplace("title", title);
  EXPECT_EQ(store::write_rules_to_value(decl), M({{"$delete", T("any")}, {"title", T("uid")}}));

  schema::SchemaDecl parent;
  parent.type = "discussion";
  schema::ChildDecl child;
  child.create = action_of(permission::Permission::role("member"));
  parent.children.emplace("comment", child);
  // The type name of the declaration itself is not part of the rendered rules; only the child's
  // name is, as a key.
  EXPECT_EQ(store::write_rules_to_value(parent), M({{"$child", M({{"comment", M({{"$create", M({{"role", T("member")}})}})}})}}));

  schema::SchemaDecl fixed;
  schema::FieldRuleDecl immutable;
  immutable.allow = permission::Permission::any();
  immutable.immutable = true;
  fixed.rules.emplace("slug", immutable);
  EXPECT_EQ(store::write_rules_to_value(fixed), M({{"slug", M({{"allow", T("any")}, {"immutable", Bool(true)}})}}));
}

TEST(PermissionToValueTest, EveryForm) {
  using permission::Permission;
  struct Case {
    Permission p;
    CborValue v;
  };
  // Several forms share a CBOR kind, and the parser has to tell them apart by content. A text is
  // "any", "none", a field path, or a parent's field when it starts with ^. A list of byte strings
  // is an id list, while a list of other permissions is an any-of.
  std::vector<Case> cases = {
      {Permission::any(), T("any")},
      {Permission::none(), T("none")},
      {Permission::identity(Bytes{1, 2}), B(Bytes{1, 2})},
      {Permission::id_list({Bytes{1}, Bytes{2}}), A({B(Bytes{1}), B(Bytes{2})})},
      {Permission::field("owner.id"), T("owner.id")},
      {Permission::parent_field("uid"), T("^uid")},
      {Permission::require("post"), M({{"require", T("post")}})},
      {Permission::any_of({Permission::field("uid"), Permission::role("admin")}),
       A({T("uid"), M({{"role", T("admin")}})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::permission_to_value(c.p), c.v);
    // Parsing the rendered value must give back the permission it came from, so no two of these
    // forms may render alike.
    auto back = permission::parse_permission(c.v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.p);
  }
}

// Tests that expect a Valid outcome from this pair depend on what is checked here. The signature
// is tied to the hash: the same one offered for id 8 instead of 9 is Invalid, though signer and
// claim are unchanged.
TEST(SignerPairTest, TestVerifierAcceptsTheTestSignersSignature) {
  TestSigner signer;
  TestVerifier verifier;
  Bytes claim{1, 2, 3};
  auto sig = signer.sign(uid_of(4), id_of(9), claim);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(verifier.verify(id_of(9), *sig, claim, {}), store::VerifyOutcome::Valid);
  EXPECT_EQ(verifier.verify(id_of(8), *sig, claim, {}), store::VerifyOutcome::Invalid);
}

}  // namespace
}  // namespace sorv_test
