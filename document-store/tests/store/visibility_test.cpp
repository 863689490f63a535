// Principals, visibility contexts and the share-aware read of a tree's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "document-store/session_principals.hpp"
#include "share.hpp"
#include "sorv-testing/store_support.hpp"

namespace sorv_test {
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
    sorv_test::TempDir dir;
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
  // Deleted documents keep their share: one shared with the viewer comes
  // along, one that is not stays home while its own deleted child, shared
  // with the viewer, is still reached through it.
  Id32 trashed_child = make("note", 1, root, {{"share", to_viewer}}, 13);
  ASSERT_TRUE(edit(1, trashed_child, M({{"$delete", Bool(true)}})).ok());
  Id32 hidden_trashed = make("note", 1, root, {{"share", M({{"self", Bool(true)}})}}, 14);
  Id32 below_hidden_trashed = make("note", 1, hidden_trashed, {{"share", to_viewer}}, 15);
  ASSERT_TRUE(edit(1, hidden_trashed, M({{"$delete", Bool(true)}})).ok());

  auto all = store_.query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::set<Id32> roots;
  for (const auto& e : *all) roots.insert(e.root);
  EXPECT_EQ(roots, (std::set<Id32>{root, below_hidden, trashed_child, below_hidden_trashed}));
  EXPECT_FALSE(roots.count(hidden_trashed));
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

  // A cursor past the signed range selects nothing (it must not wrap to a
  // negative one that selects everything).
  for (uint64_t beyond : {uint64_t(1) << 63, UINT64_MAX}) {
    auto none = store_.query_visible(root, viewer, beyond, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << beyond;
  }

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

// A caller answering many reads for one viewer builds the context once:
// the read decides by the principals of the context it is given.
TEST_F(VisibilityTest, QueryVisibleWithAPrebuiltContext) {
  Id32 team = make("team", 1, std::nullopt, {{"members", A({M({{"userId", B(viewer)}})})}});
  CborValue to_team = M({{"tokens", A({T("team_" + hex(team))})}});
  Id32 root = make("topic", 1, std::nullopt, {{"share", to_team}}, 10);
  Id32 child = make("note", 1, root, {{"share", to_team}}, 11);

  auto ctx = store_.visibility_context(viewer);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  auto roots_of = [](const std::vector<store::LogEntry>& entries) {
    std::vector<Id32> out;
    for (const auto& e : entries) out.push_back(e.root);
    return out;
  };
  auto plain = store_.query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(roots_of(*plain), (std::vector<Id32>{root, child}));
  for (int twice = 0; twice < 2; ++twice) {
    auto prebuilt = store_.query_visible(root, viewer, *ctx, 0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(prebuilt.ok()) << prebuilt.error().text();
    EXPECT_EQ(roots_of(*prebuilt), roots_of(*plain));
  }

  // Another identity's context holds no team key, and a viewer of the
  // wrong length sees nothing whatever the context.
  auto stranger = store_.visibility_context(uid_of(0xbb));
  ASSERT_TRUE(stranger.ok());
  EXPECT_TRUE(store_.query_visible(root, viewer, *stranger, 0, std::nullopt, std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(store_.query_visible(root, Bytes{'*'}, *ctx, 0, std::nullopt, std::nullopt, std::nullopt)->empty());
}

// The lookup of one document by type and author: the first stored one,
// in query order, that the local identity holds and the viewer may see.
TEST_F(VisibilityTest, FindVisible) {
  CborValue to_viewer = M({{"users", M({{hex(viewer), Bool(true)}})}});
  CborValue to_nobody = M({{"self", Bool(true)}});
  Bytes author = uid_of(7);
  Bytes here = uid_of(1);
  Bytes elsewhere = uid_of(2);
  // Profiles of one author: under another local identity, hidden, visible,
  // visible again; each with its genesis only.
  auto profile = [&](const CborValue& share, ByteView luid) {
    auto h = store_.create("profile", D({{"uid", B(author)}, {"share", share}, {"seq", I(++seq_)}}), luid);
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? *h : Id32{};
  };
  profile(to_viewer, elsewhere);
  profile(to_nobody, here);
  Id32 first_visible = profile(to_viewer, here);
  profile(to_viewer, here);
  make("note", 7, std::nullopt, {{"share", to_viewer}});  // another type, same author

  auto found = store_.find_visible("profile", author, viewer, here, 0);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).hash, first_visible);

  struct Case {
    const char* name;
    std::string type;
    Bytes uid;
    Bytes luid;
    uint64_t since;
  };
  const int64_t newest = found->at(0).received_at;
  const std::vector<Case> empty_cases = {
      {"another author", "profile", uid_of(8), here, 0},
      {"another type", "card", author, here, 0},
      {"a local identity holding none", "profile", author, uid_of(3), 0},
      {"since the newest entry", "profile", author, here, static_cast<uint64_t>(newest)},
      {"since past the signed range", "profile", author, here, uint64_t(1) << 63},
  };
  for (const auto& c : empty_cases) {
    auto none = store_.find_visible(c.type, c.uid, viewer, c.luid, c.since);
    ASSERT_TRUE(none.ok()) << c.name;
    EXPECT_TRUE(none->empty()) << c.name;
  }
  EXPECT_FALSE(store_.find_visible("profile", author, Bytes{'*'}, here, 0).ok());
  counted_->fail("query");
  EXPECT_FALSE(store_.find_visible("profile", author, viewer, here, 0).ok());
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
// A session's kept principals answer only while nothing that grants them
// changed: every change to a team must show in the next request, or a
// viewer dropped from it would go on seeing what the team sees.
TEST_F(VisibilityTest, SessionPrincipalsFollowEveryMembershipChange) {
  const Bytes other = uid_of(0xbb);
  auto listing = [&](const Bytes& who) { return A({M({{"userId", B(who)}, {"role", T("member")}})}); };
  Id32 team = make("team", 1, std::nullopt, {{"members", listing(viewer)}});
  store::SessionPrincipals sessions;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool in_team;  // the viewer holds the team's key
    bool read;     // the principals were read again
  };
  const std::vector<Step> steps = {
      {"first request", [] {}, true, true},
      {"nothing changed", [] {}, true, false},
      {"a document of an unshared type", [&] { make("note", 2); }, true, false},
      {"the viewer dropped from the team",
       [&] { ASSERT_TRUE(edit(1, team, M({{"$set", M({{"members", listing(other)}})}})).ok()); }, false, true},
      {"listed again", [&] { ASSERT_TRUE(edit(1, team, M({{"$set", M({{"members", listing(viewer)}})}})).ok()); },
       true, true},
      {"the team deleted, which keeps its keys", [&] { ASSERT_TRUE(edit(1, team, M({{"$delete", Bool(true)}})).ok()); },
       true, true},
      {"restored", [&] { ASSERT_TRUE(store_.restore(uid_of(1), team).ok()); }, true, true},
      {"purged", [&] { ASSERT_TRUE(store_.purge(team).ok()); }, false, true},
      {"a new team listing the viewer",
       [&] { team = make("team", 1, std::nullopt, {{"members", listing(viewer)}}); }, true, true},
      {"a second membership type registered",
       [&] { ASSERT_TRUE(store_.register_type("crew", shared_type(store::ShareDecl{"members", "userId", {}, "role"})).ok()); },
       true, true},
  };
  for (const auto& step : steps) {
    step.change();
    const int reads = counted_->calls("all_trash");
    auto ctx = sessions.context(store_, 7, viewer);
    ASSERT_TRUE(ctx.ok()) << step.name << ": " << ctx.error().text();
    const std::string key = "team_" + hex(team) + ":member";
    EXPECT_EQ(std::count(ctx->principals.begin(), ctx->principals.end(), key), step.in_team ? 1 : 0) << step.name;
    EXPECT_EQ(counted_->calls("all_trash") > reads, step.read) << step.name;
  }

  // Kept per session and per viewer: another identity on the session, or
  // another session, never gets the first one's keys.
  for (auto [session, who] : {std::pair<uint64_t, Bytes>{7, other}, {8, other}}) {
    auto ctx = sessions.context(store_, session, who);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(ctx->principals, std::vector<std::string>{"user_" + hex(other)}) << session;
  }
  // A forgotten session reads again.
  sessions.forget(8);
  const int reads = counted_->calls("all_trash");
  ASSERT_TRUE(sessions.context(store_, 8, other).ok());
  EXPECT_GT(counted_->calls("all_trash"), reads);
  // A failed read keeps nothing and says why.
  counted_->fail("all_trash");
  store_.set_share_groups_hook(nullptr);
  auto failed = sessions.context(store_, 7, viewer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "persistence: backend: injected: all_trash");
}

TEST_F(VisibilityTest, ATeamTakenInFromAPeerReachesTheKeptPrincipals) {
  // The same team edited on another device: the edit arrives as an
  // envelope, through the inbound path rather than a local write.
  Id32 team = make("team", 1, std::nullopt, {{"members", A({M({{"userId", B(viewer)}})})}});
  store::SessionPrincipals sessions;
  auto before = sessions.context(store_, 1, viewer);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->principals.size(), 2u);

  sorv_test::TempDir dir;
  auto db = sqlite::SqlitePersistence::open(dir / "ds.db");
  ASSERT_TRUE(db.ok());
  store::Store elsewhere(*db);
  elsewhere.with_signer(signer_);
  ASSERT_TRUE(elsewhere.register_type("team", *store_.type_def("team")).ok());
  auto log = sql_->log_of_root(team);
  ASSERT_TRUE(log.ok());
  for (const auto& e : *log)
    ASSERT_TRUE(elsewhere.inject(store::Envelope::from_log_entry(e), uid_of(1)).ok());
  ASSERT_TRUE(elsewhere
                  .apply_local_edit(uid_of(1), store::Filter::hash_eq({}, team),
                                    parse(M({{"$set", M({{"members", A({})}})}})), std::nullopt)
                  .ok());
  auto theirs = (*db)->log_of_root(team);
  ASSERT_TRUE(theirs.ok());
  for (const auto& e : *theirs) {
    auto taken = store_.inject(store::Envelope::from_log_entry(e), uid_of(1));
    ASSERT_TRUE(taken.ok()) << taken.error().text();
  }
  auto after = sessions.context(store_, 1, viewer);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->principals, std::vector<std::string>{"user_" + hex(viewer)});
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
}  // namespace sorv_test
