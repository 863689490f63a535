// Discovery: which roots a peer's user is offered, each root's entries
// once, by receipt time.
#include <set>

#include "document-store/inbound.hpp"
#include "inbound_support.hpp"
#include "share.hpp"

namespace inbound_test {
namespace {

class DiscoveryTest : public StoreFixture {
 protected:
  const Bytes viewer = uid_of(5);

  // The roots whose entries an answer holds, and the entry hashes.
  static std::set<Id32> roots_in(store::Store& s, const std::vector<Envelope>& answer) {
    std::set<Id32> roots;
    for (const auto& e : answer) {
      auto r = store::CheckedEnvelope::check(e);
      EXPECT_TRUE(r.ok());
      roots.insert(r->root());
    }
    (void)s;
    return roots;
  }
  static void expect_no_repeats_and_sorted(const std::vector<Envelope>& answer) {
    std::set<Id32> seen;
    for (size_t i = 0; i < answer.size(); ++i) {
      EXPECT_TRUE(seen.insert(answer[i].hash).second) << "entry twice: " << hex(answer[i].hash);
      if (i) {
        EXPECT_LE(answer[i - 1].received_at, answer[i].received_at);
      }
    }
  }
};

TEST_F(DiscoveryTest, SharedAndTypedPartsOfferWhatTheViewerMaySee) {
  const std::string key = hex(viewer);
  // Public, of type post: offered only when posts are asked for.
  const Id32 post = make("post", 1, std::nullopt, {{"share", M({{"public", Bool(false)}})}});
  // Named and the viewer's own: matches two filters, offered once.
  const Id32 card = make("card", 5, std::nullopt, {{"share", M({{"users", M({{key, T("r")}})}, {"self", Bool(true)}})}});
  ASSERT_TRUE(edit(5, card, M({{"$set", M({{"t", I(1)}})}}), 3000).ok());
  // A child that only refers to its parent's share: never offered.
  const Id32 child = make("note", 5, card, {{"share", M({{"ref", T("parent")}})}});
  // Shared with someone else: never offered.
  const Id32 hidden = make("card", 1, std::nullopt, {{"share", M({{"users", M({{hex(uid_of(6)), T("r")}})}})}});
  // Shared by name, then deleted: offered from the trash.
  const Id32 gone = make("card", 1, std::nullopt, {{"share", M({{"users", M({{key, T("r")}})}})}});
  ASSERT_TRUE(edit(1, gone, M({{"$delete", Bool(true)}}), 4000).ok());

  auto shared_only = store_.discover(viewer, std::nullopt, {}, 0);
  EXPECT_EQ(roots_in(store_, shared_only), (std::set<Id32>{card, gone}));
  EXPECT_EQ(shared_only.size(), 4u);  // card: genesis and edit; gone: genesis and delete
  expect_no_repeats_and_sorted(shared_only);

  auto typed = store_.discover(viewer, std::nullopt, {"post", "card", "post"}, 0);
  EXPECT_EQ(roots_in(store_, typed), (std::set<Id32>{post, card, gone}));
  EXPECT_EQ(typed.size(), 5u);
  expect_no_repeats_and_sorted(typed);
  (void)child;
  (void)hidden;

  // Another local identity than the documents': nothing.
  EXPECT_TRUE(store_.discover(viewer, ByteView(uid_of(0x99)), {"post", "card"}, 0).empty());
  // The documents' own local identities: post and gone were stored for 1.
  EXPECT_EQ(roots_in(store_, store_.discover(viewer, ByteView(uid_of(1)), {"post", "card"}, 0)),
            (std::set<Id32>{post, gone}));

  // The cursor is exclusive.
  int64_t newest = 0;
  for (const auto& e : typed) newest = std::max(newest, e.received_at);
  for (const auto& e : store_.discover(viewer, std::nullopt, {"post", "card"}, static_cast<uint64_t>(newest))) {
    EXPECT_GT(e.received_at, newest);
  }
}

TEST_F(DiscoveryTest, AStorageFailureGivesAnEmptyAnswerNotAnError) {
  const std::string key = hex(viewer);
  const Id32 card = make("card", 1, std::nullopt, {{"share", M({{"users", M({{key, T("r")}})}})}});
  make("post", 1, std::nullopt, {{"share", M({{"public", Bool(true)}})}});
  counted_->fail("log_of_root_since");
  EXPECT_TRUE(store_.discover(viewer, std::nullopt, {"post"}, 0).empty());
  counted_->fail("");
  EXPECT_EQ(roots_in(store_, store_.discover(viewer, std::nullopt, {}, 0)), (std::set<Id32>{card}));
}

TEST_F(DiscoveryTest, TheViewersOwnIdentityDocumentIsOffered) {
  // An identity document is found by its hash being the viewer.
  const Id32 id = make("identity", 1, std::nullopt, {{"share", M({{"self", Bool(true)}})}});
  const Bytes as_viewer(id.begin(), id.end());
  EXPECT_EQ(roots_in(store_, store_.discover(as_viewer, std::nullopt, {}, 0)), (std::set<Id32>{id}));
  EXPECT_TRUE(store_.discover(uid_of(0x42), std::nullopt, {}, 0).empty());
}

// Peers' identities are exactly 32 bytes before they reach the share test
// (whose one-byte "*" sees everything).
class ViewerLengthTest : public StoreFixture {
 protected:
  // One document of every kind discovery offers, all stored for luid 1.
  void SetUp() override {
    StoreFixture::SetUp();
    make("post", 1, std::nullopt, {{"share", M({{"public", Bool(true)}})}});
    make("card", 1, std::nullopt, {{"share", M({{"users", M({{hex(uid_of(5)), T("r")}})}})}});
    make("card", 5, std::nullopt, {{"share", M({{"self", Bool(true)}})}});
    const Id32 gone = make("post", 1, std::nullopt, {{"share", M({{"public", Bool(true)}})}});
    ASSERT_TRUE(edit(1, gone, M({{"$delete", Bool(true)}}), 4000).ok());
  }
};

TEST_F(ViewerLengthTest, DiscoveryOffersNothingToAViewerThatIsNotA32ByteIdentity) {
  struct Case {
    std::string name;
    Bytes viewer;
  };
  const std::vector<Case> cases = {
      {"wildcard", Bytes{'*'}},
      {"empty", Bytes{}},
      {"31 bytes", Bytes(31, 5)},
      {"33 bytes", Bytes(33, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store_.discover(c.viewer, std::nullopt, {"post", "card"}, 0).empty());
    EXPECT_TRUE(store_.discover(c.viewer, ByteView(uid_of(1)), {"post", "card"}, 0).empty());
    EXPECT_TRUE(store_.discover(c.viewer, std::nullopt, {}, 0).empty());
  }
  // The same documents for a 32-byte viewer: public posts (one of them from
  // the trash), the card shared by name and the viewer's own card.
  EXPECT_EQ(store_.discover(uid_of(5), std::nullopt, {"post", "card"}, 0).size(), 5u);
  EXPECT_EQ(store_.discover(uid_of(5), std::nullopt, {}, 0).size(), 2u);
}

TEST_F(ViewerLengthTest, AVisibilityContextIsBuiltOnlyForA32ByteViewer) {
  for (const Bytes& viewer : {Bytes{'*'}, Bytes{}, Bytes(31, 5), Bytes(64, 5)}) {
    SCOPED_TRACE(viewer.size());
    auto ctx = store_.visibility_context(viewer);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text(), "invalid field shape: viewer must be a 32-byte identity");
  }
  auto ctx = store_.visibility_context(uid_of(5));
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  EXPECT_EQ(ctx->principals, std::vector<std::string>{"user_" + hex(uid_of(5))});
}

// Forwards to the database, except that queries by type fail: only the
// typed part of a discovery runs them.
class TypedQueriesFail final : public store::Persistence {
 public:
  explicit TypedQueriesFail(std::shared_ptr<store::Persistence> inner) : in_(std::move(inner)) {}
#define FWD(ret, name, params, args) \
  store::PersistenceResult<ret> name params override { return in_->name args; }
  FWD(void, put_document, (const Id32& h, const store::StoredDocument& d), (h, d))
  FWD(std::optional<store::StoredDocument>, get_document, (const Id32& h), (h))
  FWD(void, append_log, (store::LogEntry e), (std::move(e)))
  FWD(std::optional<store::LogEntry>, log_entry, (const Id32& h), (h))
  FWD(std::vector<store::LogEntry>, log_of_root, (const Id32& r), (r))
  FWD(std::vector<store::LogEntry>, log_of_root_since, (const Id32& r, int64_t s), (r, s))
  FWD(void, delete_document, (const Id32& h), (h))
  FWD(void, put_trash, (store::TrashEntry e), (std::move(e)))
  FWD(std::optional<store::TrashEntry>, trash_entry, (const Id32& r), (r))
  FWD(std::vector<store::TrashEntry>, trash_of_group, (const Id32& g), (g))
  FWD(std::vector<store::TrashEntry>, all_trash, (), ())
  FWD(void, delete_trash, (const Id32& r), (r))
  FWD(void, delete_log, (const Id32& r), (r))
  FWD(void, ban_root, (const Id32& r), (r))
  FWD(void, unban_root, (const Id32& r), (r))
  FWD(bool, is_banned, (const Id32& r), (r))
  FWD(std::vector<Id32>, all_bans, (), ())
  FWD(std::vector<store::DocumentRow>, query_page, (const store::Filter& f, uint64_t l, uint64_t o), (f, l, o))
  FWD(std::vector<store::TypeCount>, count_by_type, (const Id32& p), (p))
#undef FWD
  store::PersistenceResult<std::vector<store::DocumentRow>> query(const store::Filter& f) override {
    for (const auto& p : f.predicates) {
      if (p.path == "_type") return store::PersistenceError::backend("typed query refused");
    }
    return in_->query(f);
  }

 private:
  std::shared_ptr<store::Persistence> in_;
};

TEST_F(ViewerLengthTest, AFailingTypedPartLeavesTheSharedPartsAnswer) {
  const auto full = store_.discover(uid_of(5), std::nullopt, {}, 0);
  ASSERT_EQ(full.size(), 2u);
  store::Store failing(std::make_shared<TypedQueriesFail>(sql_));
  const auto answer = failing.discover(uid_of(5), std::nullopt, {"post", "card"}, 0);
  EXPECT_EQ(answer, full);
}

}  // namespace
}  // namespace inbound_test
