// Discovery: which roots a peer's user is offered, each root's entries
// once, by receipt time.
#include <set>

#include "inbound_support.hpp"

namespace inbound_test {
namespace {

class DiscoveryTest : public StoreFixture {
 protected:
  const Bytes viewer = uid_of(5);

  // The roots whose entries an answer holds, and the entry hashes.
  static std::set<Id32> roots_in(store::Store& s, const std::vector<Envelope>& answer) {
    std::set<Id32> roots;
    for (const auto& e : answer) {
      auto r = domain::root_of_encoded_edit(e.data);
      EXPECT_TRUE(r.ok());
      roots.insert(*r);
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

}  // namespace
}  // namespace inbound_test
