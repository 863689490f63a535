// Save's diff limits as a save applies them, and the viewer identities the
// share-aware read of a tree accepts.
#include <gtest/gtest.h>

#include <set>

#include "store_support.hpp"

namespace store_test {
namespace {

class SaveLimitsTest : public StoreFixture {
 protected:
  CborValue logged_update(const Id32& edit_hash) {
    auto entry = log_entry(edit_hash);
    EXPECT_TRUE(entry.has_value());
    auto rec = store::decode_cbor_value(entry ? ByteView(entry->cbor) : ByteView());
    EXPECT_TRUE(rec.ok() && rec->get("update"));
    return rec.ok() && rec->get("update") ? *rec->get("update") : CborValue();
  }
};

// Ten nested maps k0..k9 around `leaf`.
CborValue nest(CborValue leaf) {
  static const char* const kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  for (int i = 9; i >= 0; --i) leaf = M({{kKeys[i], std::move(leaf)}});
  return leaf;
}

TEST_F(SaveLimitsTest, ThreeChangesStayPathsFourSetTheWholeDocumentTenLevelsAreReplacedWhole) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> changes;
    std::set<std::string> set_paths;  // the keys of the logged $set
  };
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

class ViewerIdentityTest : public StoreFixture {};

// A viewer comes from outside (a peer's identity): only a 32-byte identity
// reaches the share test, so the one-byte "*" wildcard, which the share
// test admits everywhere, never opens a tree, nor does a short prefix of
// the owner's identity.
TEST_F(ViewerIdentityTest, OnlyThirtyTwoByteViewersSeeAnything) {
  // Shared with nobody; only its author could see it.
  Id32 root = make("topic", 1, std::nullopt, {{"share", M({{"self", Bool(true)}})}});
  make("note", 1, root, {{"share", M({{"self", Bool(true)}})}});
  Id32 trashed = make("note", 1, root);
  ASSERT_TRUE(edit(1, trashed, M({{"$delete", Bool(true)}})).ok());

  auto owner = store_.query_visible(root, uid_of(1), 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_FALSE(owner->empty());

  struct Case {
    const char* name;
    Bytes viewer;
  };
  std::vector<Case> cases = {
      {"wildcard", Bytes{'*'}},
      {"empty", Bytes{}},
      {"31 bytes of the owner", Bytes(31, 1)},
      {"33 bytes", Bytes(33, 1)},
  };
  for (const auto& c : cases) {
    auto seen = store_.query_visible(root, c.viewer, 0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(seen.ok()) << c.name << ": " << seen.error().text();
    EXPECT_TRUE(seen->empty()) << c.name << " saw " << seen->size() << " entries";
  }
}

}  // namespace
}  // namespace store_test
