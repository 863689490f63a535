// Two backend instances on the fake core hub that follow the same forum:
// what one posts or says reaches the other through forum.sync, page by page,
// and what is private to one never leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "backend_instance.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/keys.hpp"
#include "forums/reads.hpp"
#include "forums/types.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::Id32;
using cbor::CborValue;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::Instance;

// Ties both instances to one hub and gives each test the same steps: follow on both sides, start
// and link, poll until the records show, then check stores and recorded traffic. SetUp builds the
// instances but starts no sync, so a test chooses what already exists before the link comes up.
// The hub is declared first because the indices and instances below are built from it, and as the
// first member it is also destroyed last.
struct ForumSyncHub : ::testing::Test {
  CoreHub hub;
  HubIdentity alice_id = HubIdentity::make("Alice", 0x11);
  HubIdentity bob_id = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::unique_ptr<Instance> alice, bob;

  void SetUp() override {
    hub.add_identity(a, alice_id);
    hub.add_identity(b, bob_id);
    // Each side lists the other as a contact before either instance is constructed.
    hub.add_contact(a, HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    alice = std::make_unique<Instance>(hub, a, alice_id);
    bob = std::make_unique<Instance>(hub, b, bob_id);
  }
  // Both instances are stopped before the hub's violations are read, and the null checks cover a
  // SetUp that ended before building them.
  void TearDown() override {
    if (alice) alice->stop();
    if (bob) bob->stop();
    EXPECT_TRUE(hub.violations().empty());
  }
  // Sync is started on both sides before the link exists. Whatever a test wrote earlier is
  // therefore a backlog that must be fetched.
  void start_and_link() {
    alice->start_sync();
    bob->start_sync();
    hub.link(a, alice->uid(), b, bob->uid());
  }

  // Anything other than a byte string of exactly 32 bytes yields the all-zero id, so a malformed
  // answer surfaces as a failed comparison.
  static Id32 id_of(const CborValue& v) {
    Id32 id{};
    if (v.is_bytes() && v.as_bytes()->size() == 32) std::copy(v.as_bytes()->begin(), v.as_bytes()->end(), id.begin());
    return id;
  }
  // Only the uid differs between callers. Title, description and license are fixed, and the tests
  // rely on both users getting the same forum key back from it.
  Id32 follow(Instance& who, const Bytes& uid) {
    auto answer = who.page().call("forum.follow", A({M({{"uid", B(uid)},
                                                         {"title", T("Test")},
                                                         {"description", T("")},
                                                         {"license", CborValue::bytes(base::ByteView(store::license_v1()))}})}));
    EXPECT_TRUE(answer.ok()) << answer.describe();
    return answer.ok() ? id_of(*answer.value->get("key")) : Id32{};
  }
  // The hashes forum.posts lists for `uid`.
  std::vector<Id32> posts(Instance& who, const Bytes& uid, const Id32& key) {
    auto answer = who.page().call("forum.posts", A({M({{"uid", B(uid)}, {"key", CborValue::bytes(base::ByteView(key))}})}));
    std::vector<Id32> out;
    // A failed call gives an empty list and no test failure, so the method can be polled until the
    // posts show up. The order of the answer is kept.
    if (answer.ok() && answer.value->is_array())
      for (const auto& item : *answer.value->as_array()) out.push_back(id_of(*item.get("hash")));
    return out;
  }
  // Polls every 20 ms until the predicate holds. The predicate runs repeatedly on the test's
  // thread, so it should report "not yet" by returning false and not by a failing expectation.
  template <typename F>
  static bool eventually(F&& f, std::chrono::milliseconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, so a condition that became true during the final sleep
    // still counts.
    return f();
  }
  // A post of Alice's written straight into her store.
  Id32 alice_post(const Id32& key, const std::string& title) {
    // Going past forum.post means the document must carry its own public share and the write rules
    // of its schema, which are taken from the store here.
    auto& store = alice->store();
    return alice->create("forumPost",
                         CborValue::map(forums::map_from_pairs(
                             {{"uid", B(alice_id.uid)},
                              {"forum", forums::id_value(key)},
                              {"license", forums::id_value(store::license_v1())},
                              {"title", T(title)},
                              {"share", forums::public_share()},
                              {"write", store::write_rules_to_value(*store.schema("forumPost"))}})),
                         alice_id.uid);
  }

  // `answered` is 0 both for an empty page and for a request still waiting; `acked` tells the two
  // apart.
  struct Exchange {
    uint64_t since = 0;
    size_t answered = 0;
    bool acked = false;
  };
  // Bob's forum.sync requests and Alice's answers, in order.
  std::vector<Exchange> forum_syncs() {
    // Maps a request id to its position in `out`, so that an answer finds its request even when
    // other frames lie between them. Each call rescans everything the hub has recorded.
    std::map<uint64_t, size_t> asked;
    std::vector<Exchange> out;
    for (const auto& s : hub.sends()) {
      auto frame = cbor::decode(s.payload);
      if (!frame.ok() || !frame->is_map()) continue;
      const CborValue* op = frame->get("op");
      // The sender checks keep one direction only: requests from Bob here, acknowledgements from
      // Alice below. Alice's own forum.sync requests to Bob are left out.
      if (s.from == b && op && op->as_text() && *op->as_text() == "forum.sync") {
        const auto& args = *frame->get("args")->as_array();
        EXPECT_EQ(args.size(), 3u);
        EXPECT_EQ(args.size() == 3 ? args[2].get("limit")->as_u64() : std::nullopt, std::optional<uint64_t>(500));
        // The index is taken before the push, so it is the position the new entry is about to get.
        asked[*frame->get("id")->as_u64()] = out.size();
        out.push_back({*args[1].as_u64(), 0, false});
      } else if (s.from == a && frame->get("ack")) {
        // Alice also acknowledges other calls; ids that belong to no recorded forum.sync are
        // passed over. A refusal carries no ack, so its request stays unacknowledged.
        auto it = asked.find(*frame->get("ack")->as_u64());
        if (it != asked.end() && frame->get("data")->is_array()) {
          out[it->second].answered = frame->get("data")->as_array()->size();
          out[it->second].acked = true;
        }
      }
    }
    return out;
  }
};

TEST_F(ForumSyncHub, FollowersReceiveEachOthersPostsAndStatements) {
  const Id32 key = follow(*alice, alice_id.uid);
  ASSERT_EQ(follow(*bob, bob_id.uid), key);
  start_and_link();

  auto posted = alice->page().call("forum.post", A({M({{"uid", B(alice_id.uid)},
                                                         {"key", CborValue::bytes(base::ByteView(key))},
                                                         {"title", T("Hello")}})}));
  ASSERT_TRUE(posted.ok()) << posted.describe();
  const Id32 hello = id_of(*posted.value->get("hash"));
  ASSERT_TRUE(eventually([&] { return posts(*bob, bob_id.uid, key) == std::vector<Id32>{hello}; }));

  auto scored = bob->page().call("forum.react", A({M({{"uid", B(bob_id.uid)},
                                                        {"key", CborValue::bytes(base::ByteView(key))},
                                                        {"kind", T("score")},
                                                        {"subjectType", T("forumPost")},
                                                        {"subject", CborValue::bytes(base::ByteView(hello))},
                                                        {"score", I(1)}})}));
  ASSERT_TRUE(scored.ok()) << scored.describe();
  // The opposite direction: Bob's statement has to reach Alice and be counted there. An answer
  // without exactly one entry means "not yet", and scoreUp must be 1 for the single vote.
  ASSERT_TRUE(eventually([&] {
    auto s = alice->page().call("forum.statements", A({M({{"uid", B(alice_id.uid)},
                                                           {"key", CborValue::bytes(base::ByteView(key))},
                                                           {"subjects", A({CborValue::bytes(base::ByteView(hello))})}})}));
    if (!s.ok() || !s.value->is_array() || s.value->as_array()->size() != 1) return false;
    const CborValue* up = (*s.value->as_array())[0].get("scoreUp");
    return up && up->as_i64() == std::optional<int64_t>(1);
  }));

  // Alice's follow is hers alone.
  auto follows = bob->store().query(store::Filter::eq({}, "_type", T("forumFollow")));
  ASSERT_TRUE(follows.ok());
  for (const auto& [hash, doc] : *follows) EXPECT_EQ(*doc.doc.get("uid"), B(bob_id.uid));
  // Without this count the loop above would also pass on an empty result.
  EXPECT_EQ(follows->size(), 1u);
}

TEST_F(ForumSyncHub, ALargeForumArrivesInPagesAroundARefusedRecord) {
  const Id32 key = follow(*alice, alice_id.uid);
  ASSERT_EQ(follow(*bob, bob_id.uid), key);
  std::vector<Id32> all;
  for (int i = 0; i < 1200; ++i) all.push_back(alice_post(key, "post " + std::to_string(i)));
  const Id32 refused = all[100];
  // Set before the link, so the record is already refused the first time it arrives.
  bob->refuse(refused);
  start_and_link();

  // The pass's pages: none above 500, the last one empty, each asked from
  // where the one before ended.
  ASSERT_TRUE(eventually(
      [&] {
        auto x = forum_syncs();
        // The last request must be acknowledged as well as empty, since a pending one also shows 0
        // records.
        return !x.empty() && x.back().acked && x.back().answered == 0;
      },
      400s));
  auto shown = forums::load_forum_items(bob->rendered(), bob->store(), key, store::license_v1());
  ASSERT_TRUE(shown.ok()) << shown.error();
  // One refused record costs only itself: 1200 written less 1 leaves 1199, including the posts
  // that come after it.
  EXPECT_EQ(shown->size(), 1199u);
  const auto pages = forum_syncs();
  // With at most 500 records a page, 1200 need at least three pages, for example 500, 500 and 200,
  // and the empty one that ends the pass makes four.
  ASSERT_GE(pages.size(), 4u);
  EXPECT_EQ(pages.front().since, 0u);
  for (size_t i = 0; i + 1 < pages.size(); ++i) {
    EXPECT_TRUE(pages[i].acked) << i;
    EXPECT_GT(pages[i].answered, 0u) << i;
    EXPECT_LE(pages[i].answered, 500u) << i;
    // A `since` that stood still would ask for the same page again. The first request has no
    // predecessor and is checked against 0 above.
    if (i > 0) { EXPECT_GT(pages[i].since, pages[i - 1].since) << i; }
  }

  // The cursor stands at the last receivedAt before the refused record's.
  auto refused_entry = alice->db().log_entry(refused);
  ASSERT_TRUE(refused_entry.ok() && refused_entry->has_value());
  const int64_t refused_at = (*refused_entry)->received_at;
  int64_t before = 0;
  for (const auto& h : all) {
    auto e = alice->db().log_entry(h);
    // The bound is strict, so posts sharing the refused record's time do not count. With times 10,
    // 11, 11 and 12 and the refused post at 11, the result is 10.
    if (e.ok() && e->has_value() && (*e)->received_at < refused_at) before = std::max(before, (*e)->received_at);
  }
  // Progress is kept per user, forum and peer, so the lookup needs Alice's peer key as seen from
  // Bob's side, under the "forum:" prefix.
  const std::string peer = "forum:" + sdk::peer_key(hub.peer_of(b, bob_id.uid, a, alice_id.uid));
  EXPECT_EQ(bob->progress()->get(bob_id.uid, key, peer), static_cast<uint64_t>(before));
}

}  // namespace
}  // namespace backend
