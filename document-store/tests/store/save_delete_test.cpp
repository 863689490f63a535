// Save (a whole new version as one small edit) and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Saves whole new versions of a document and checks how small an update the store logs for them,
// then deletes a tree and checks the reported roots. A save test copies the stored version,
// changes some fields, passes it to save and reads the logged update through logged_update. An ok
// result may be empty, which means that nothing counted as a change and nothing was logged. Up to
// three differences are logged as single paths; beyond that, $set carries every top-level content
// field.
class SaveTest : public StoreFixture {
 protected:
  // Returns the update part of the logged record. If the entry, its decoding or that part is
  // missing, the test is marked as failed and a default value comes back.
  CborValue logged_update(const Id32& edit_hash) {
    auto entry = log_entry(edit_hash);
    EXPECT_TRUE(entry.has_value());
    auto rec = store::decode_cbor_value(entry ? ByteView(entry->cbor) : ByteView());
    EXPECT_TRUE(rec.ok() && rec->get("update"));
    return rec.ok() && rec->get("update") ? *rec->get("update") : CborValue();
  }
  // The stored document with `changes` applied on top (replacing values).
  Document changed(const Id32& h, std::vector<std::pair<std::string, CborValue>> changes,
                   std::vector<std::string> drop = {}) {
    Document d = stored(h).doc;
    for (auto& [k, v] : changes) d.set(k, std::move(v));
    auto& entries = d.entries();
    for (const auto& key : drop) {
      // Keys need not be text, so the type is checked before the text is read.
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const auto& e) { return e.first.is_text() && *e.first.as_text() == key; }),
                    entries.end());
    }
    return d;
  }
};

TEST_F(SaveTest, WhatChangedBecomesTheUpdate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> changes;
    std::vector<std::string> drop;
    std::optional<CborValue> update;  // nothing: no edit at all
  };
  // Leaving share out keeps the stored one, while an explicit null is a real change. In the last
  // case four new values and one removal make five differences, over the limit of three.
  std::vector<Case> cases = {
      {"no change", {}, {}, std::nullopt},
      {"only system keys", {{"time", U(99)}, {"createdAt", I(5)}, {"hash", B(32, 1)}}, {}, std::nullopt},
      {"one nested change", {{"profile", M({{"name", T("new")}, {"age", I(30)}})}}, {},
       M({{"$set", M({{"profile.name", T("new")}})}})},
      {"share left out keeps the stored one", {}, {"share"}, std::nullopt},
      {"share set to null", {{"share", Null()}}, {}, M({{"$set", M({{"share", Null()}})}})},
      {"a removed field", {}, {"c"}, M({{"$unset", M({{"c", T("")}})}})},
      {"five changes, one removal: every top-level field is set",
       {{"a", I(2)}, {"b", I(2)}, {"d", I(2)}, {"e", I(2)}}, {"c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh card for every case, since a save changes the version the next one would be compared
    // with.
    Id32 h = make("card", 1, std::nullopt,
                  {{"profile", M({{"name", T("old")}, {"age", I(30)}})},
                   {"share", M({{"public", Bool(true)}})},
                   {"a", I(1)},
                   {"b", I(1)},
                   {"c", I(1)},
                   {"d", I(1)},
                   {"e", I(1)},
                   {"case", T(c.name)}});
    int logs = counted_->calls("append_log");
    auto saved = store_.save(uid_of(1), h, changed(h, c.changes, c.drop));
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().text();
    // This case has no update in the table either, but it does produce an edit. It is picked out
    // by the start of its name and must be handled before the check for no edit below.
    if (std::string(c.name).rfind("five", 0) == 0) {
      ASSERT_TRUE(saved->has_value());
      CborValue u = logged_update((*saved)->hash);
      const CborValue* set = u.get("$set");
      ASSERT_TRUE(set) << c.name;
      EXPECT_FALSE(u.get("$unset"));
      EXPECT_TRUE(set->get("profile") && set->get("uid") && set->get("write") && set->get("e"));
      // The fallback writes only $set and no $unset, so leaving out c has no effect once there are
      // too many differences.
      EXPECT_EQ(*stored(h).doc.get("c"), I(1)) << "the removed field stays";
      continue;
    }
    if (!c.update) {
      EXPECT_FALSE(saved->has_value()) << c.name;
      EXPECT_EQ(counted_->calls("append_log"), logs) << c.name;
      continue;
    }
    ASSERT_TRUE(saved->has_value()) << c.name;
    EXPECT_EQ(logged_update((*saved)->hash), *c.update) << c.name;
  }
}

TEST_F(SaveTest, NamedTimestampColumnsAreNotContent) {
  store::TypeDef card;
  card.timestamp_columns.created_at = store::TimeFieldSetting::named("made");
  ASSERT_TRUE(store_.register_type("card", card).ok());
  Id32 h = make("card", 1, std::nullopt, {{"made", I(1)}});
  // The type declares made as its creation time column, so going from 1 to 2 is treated like a
  // change of a system key and gives no edit.
  auto saved = store_.save(uid_of(1), h, changed(h, {{"made", I(2)}}));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->has_value());
}

TEST_F(SaveTest, UnknownDocument) {
  auto saved = store_.save(uid_of(1), id_of(5), D({{"a", I(1)}}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "document not found");
}

TEST_F(SaveTest, DeleteReportsEveryTrashedRoot) {
  Id32 p = make("topic", 1);
  Id32 a = make("note", 1, p);
  Id32 b = make("note", 1, p);
  // Both notes have the same type, author and parent. If they shared one hash, the count of three
  // roots could not hold.
  ASSERT_NE(a, b);
  auto roots = store_.delete_document(uid_of(1), p);
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  EXPECT_EQ(roots->size(), 3u);
  std::set<Id32> got(roots->begin(), roots->end());
  EXPECT_EQ(got, (std::set<Id32>{p, a, b}));

  auto again = store_.delete_document(uid_of(1), p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "document not found");
}

// Save's diff limits as a save applies them.
// Ten nested maps k0..k9 around `leaf`.
CborValue nest(CborValue leaf) {
  static const char* const kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  // Wraps from the inside out: k9 goes around the leaf first and k0 last, so the path from outside
  // reads k0 to k9.
  for (int i = 9; i >= 0; --i) leaf = M({{kKeys[i], std::move(leaf)}});
  return leaf;
}

TEST_F(SaveTest, ThreeChangesStayPathsFourSetTheWholeDocumentTenLevelsAreReplacedWhole) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> changes;
    std::set<std::string> set_paths;  // the keys of the logged $set
  };
  // In the last case deep is level one and k8 level ten. Only x differs, two levels further down,
  // yet the logged path ends at k8 and its whole value is set, the unchanged y included.
  std::vector<Case> cases = {
      {"three changes", {{"a", I(2)}, {"b", I(2)}, {"c", I(2)}}, {"a", "b", "c"}},
      // Four entries exceed the limit of three: every top-level content
      // field is set, the unchanged ones too.
      {"four changes", {{"a", I(2)}, {"b", I(2)}, {"c", I(2)}, {"d", I(2)}},
       {"a", "b", "c", "d", "deep", "seq", "uid", "write"}},
      // Nothing ten levels below the content map is compared.
      {"ten levels down", {{"deep", nest(M({{"x", I(2)}, {"y", I(1)}}))}}, {"deep.k0.k1.k2.k3.k4.k5.k6.k7.k8"}},
  };
  for (const auto& c : cases) {
    Id32 h = make("card", 1, std::nullopt,
                  {{"a", I(1)}, {"b", I(1)}, {"c", I(1)}, {"d", I(1)}, {"deep", nest(M({{"x", I(1)}, {"y", I(1)}}))}});
    // Starts from the stored version, so the fields that the case does not list are equal and only
    // its own changes count towards the limit.
    Document next = stored(h).doc;
    for (const auto& [k, v] : c.changes) next.set(k, v);
    auto saved = store_.save(uid_of(1), h, next);
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().text();
    ASSERT_TRUE(saved->has_value()) << c.name;
    CborValue update = logged_update((*saved)->hash);
    ASSERT_TRUE(update.get("$set")) << c.name;
    EXPECT_FALSE(update.get("$unset")) << c.name;
    std::set<std::string> paths;
    for (const auto& [k, v] : *update.get("$set")->as_map()) paths.insert(*k.as_text());
    EXPECT_EQ(paths, c.set_paths) << c.name;
  }
}

}  // namespace
}  // namespace sorv_test
