// Principals, visibility contexts and the share-aware read of a tree's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "share.hpp"
#include "store_support.hpp"

namespace store_test {
namespace {

class VisibilityTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store_.register_type("team", shared_type(store::ShareDecl{"members", "userId", {"admin", "member"}, "role"}))
                    .ok());
  }
  Bytes viewer = uid_of(0xaa);
};

TEST_F(VisibilityTest, TeamRolesGivePrincipals) {
  struct Case {
    const char* name;
    CborValue member;
    std::vector<std::string> suffixes;  // after "team_H"
  };
  std::vector<Case> cases = {
      {"admin", M({{"userId", B(viewer)}, {"role", T("admin")}}), {":admin", ":member"}},
      {"member", M({{"userId", B(viewer)}, {"role", T("member")}}), {":member"}},
      {"unlisted role", M({{"userId", B(viewer)}, {"role", T("guest")}}), {":member"}},
      {"no role", M({{"userId", B(viewer)}}), {""}},
      {"hex text identity", M({{"userId", T(hex(viewer))}, {"role", T("member")}}), {":member"}},
      // The first entry does not match, so the second one (admin) counts.
      {"upper-case hex never matches", M({{"userId", T(std::string(64, 'A'))}}), {":admin", ":member"}},
  };
  for (const auto& c : cases) {
    base::testing::TempDir dir;
    auto db = sqlite::SqlitePersistence::open(dir / "ds.db");
    ASSERT_TRUE(db.ok());
    store::Store s(*db);
    ASSERT_TRUE(s.register_type("team", *store_.type_def("team")).ok());
    auto h = s.create("team", D({{"uid", B(uid_of(1))}, {"members", A({c.member, M({{"userId", B(viewer)}, {"role", T("admin")}})})}}),
                      uid_of(1));
    ASSERT_TRUE(h.ok());
    auto principals = s.viewer_principals(viewer);
    ASSERT_TRUE(principals.ok());
    std::vector<std::string> expected{"user_" + hex(viewer)};
    const std::string scope = "team_" + hex(*h);
    for (const auto& suffix : c.suffixes) expected.push_back(scope + suffix);
    EXPECT_EQ(*principals, expected) << c.name;
  }
}

TEST_F(VisibilityTest, TrashedTeamsStillGrantKeysAndFailuresEndTheCall) {
  Id32 h = make("team", 1, std::nullopt, {{"members", A({M({{"userId", B(viewer)}})})}});
  ASSERT_TRUE(edit(1, h, M({{"$delete", Bool(true)}})).ok());
  auto principals = store_.viewer_principals(viewer);
  ASSERT_TRUE(principals.ok());
  EXPECT_EQ(*principals, (std::vector<std::string>{"user_" + hex(viewer), "team_" + hex(h)}));

  counted_->fail("all_trash");
  auto failed = store_.visibility_context(viewer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "persistence: backend: injected: all_trash");
}

TEST_F(VisibilityTest, NoSharedTypesAsksNothing) {
  store::Store plain(counted_);
  auto ctx = plain.visibility_context(viewer);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->principals, std::vector<std::string>{"user_" + hex(viewer)});
  EXPECT_TRUE(static_cast<bool>(ctx->fetch_parent));
  EXPECT_TRUE(static_cast<bool>(ctx->share_resolver));
  EXPECT_EQ(counted_->total(), 0);
}

TEST_F(VisibilityTest, QueryVisible) {
  CborValue to_viewer = M({{"users", M({{hex(viewer), Bool(true)}})}});
  Id32 root = make("topic", 1, std::nullopt, {{"share", to_viewer}}, 10);
  Id32 hidden = make("note", 1, root, {{"share", M({{"self", Bool(true)}})}}, 11);
  Id32 below_hidden = make("note", 1, hidden, {{"share", to_viewer}}, 12);
  Id32 trashed_child = make("note", 1, root, {{"share", M({{"self", Bool(true)}})}}, 13);
  ASSERT_TRUE(edit(1, trashed_child, M({{"$delete", Bool(true)}})).ok());

  auto all = store_.query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::set<Id32> roots;
  for (const auto& e : *all) roots.insert(e.root);
  EXPECT_EQ(roots, (std::set<Id32>{root, below_hidden, trashed_child}));
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.received_at < b.received_at; }));

  // An entry received exactly at `since` is left out.
  const int64_t first = all->front().received_at;
  auto since = store_.query_visible(root, viewer, static_cast<uint64_t>(first), std::nullopt, std::nullopt,
                                    std::nullopt);
  ASSERT_TRUE(since.ok());
  for (const auto& e : *since) EXPECT_GT(e.received_at, first);
  EXPECT_LT(since->size(), all->size());

  auto limited = store_.query_visible(root, viewer, 0, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(limited.ok());
  EXPECT_TRUE(limited->empty());

  Bytes owner = uid_of(1);
  EXPECT_EQ(store_.query_visible(root, viewer, 0, std::nullopt, ByteView(owner), std::nullopt)->size(), all->size());
  Bytes other = uid_of(2);
  EXPECT_TRUE(store_.query_visible(root, viewer, 0, std::nullopt, ByteView(other), std::nullopt)->empty());
  EXPECT_TRUE(store_.query_visible(root, uid_of(0xbb), 0, std::nullopt, std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(store_.query_visible(id_of(0x99), viewer, 0, std::nullopt, std::nullopt, std::nullopt)->empty());

  auto typed = store_.query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::string_view("topic"));
  ASSERT_TRUE(typed.ok());
  for (const auto& e : *typed) EXPECT_EQ(e.doc_type, "topic");
}

TEST_F(VisibilityTest, ParentCycleThroughTheRootIsWalkedOnce) {
  CborValue to_viewer = M({{"users", M({{hex(viewer), Bool(true)}})}});
  Id32 root = make("topic", 1, std::nullopt, {{"share", to_viewer}});
  Id32 a = make("note", 1, root, {{"share", to_viewer}});
  Id32 b = make("note", 1, a, {{"share", to_viewer}});
  store_.with_write_rules_enforced(false);
  ASSERT_TRUE(edit(1, root, M({{"$set", M({{"parent", B(Bytes(b.begin(), b.end()))}})}})).ok());
  auto subtree = store_.collect_subtree(root);
  ASSERT_TRUE(subtree.ok());
  ASSERT_EQ(subtree->size(), 2u);
  EXPECT_EQ(subtree->at(0).first, a);
  EXPECT_EQ(subtree->at(1).first, b);
  auto entries = store_.query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  EXPECT_EQ(entries->size(), 4u);  // three genesis entries and the edit
}

TEST_F(VisibilityTest, ShareAllows) {
  Bytes other = uid_of(0xbb);
  struct Case {
    const char* name;
    Document doc;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"no share", D({{"uid", B(viewer)}}), false},
      {"public of any value", D({{"share", M({{"public", Null()}})}}), true},
      {"users key", D({{"share", M({{"users", M({{hex(viewer), I(1)}})}})}}), true},
      {"users not a map", D({{"share", M({{"users", A({T(hex(viewer))})}})}}), false},
      {"self true for the author", D({{"uid", B(viewer)}, {"share", M({{"self", Bool(true)}})}}), true},
      {"self true for another", D({{"uid", B(other)}, {"share", M({{"self", Bool(true)}})}}), false},
      {"self not a bool", D({{"uid", B(viewer)}, {"share", M({{"self", I(1)}})}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::share_allows(c.doc, viewer, hex(viewer)), c.allowed) << c.name;
}

TEST(MemberPrincipalsTest, RoleTable) {
  Id32 h = id_of(1);
  const std::string scope = "t_" + hex(h);
  std::vector<std::string> roles{"R1", "R2", "R3"};
  EXPECT_EQ(store::member_principals("R2", "t", h, roles), (std::vector<std::string>{scope + ":R2", scope + ":R3"}));
  EXPECT_EQ(store::member_principals("zz", "t", h, roles), (std::vector<std::string>{scope + ":R3"}));
  EXPECT_EQ(store::member_principals(std::nullopt, "t", h, roles), (std::vector<std::string>{scope}));
  EXPECT_EQ(store::member_principals("R1", "t", h, {}), (std::vector<std::string>{scope}));
}

// The viewer identities the share-aware read of a tree accepts.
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
