// Two backend instances on the fake core hub, each with its own store
// signed and checked through its instance, its read tables, its bus and
// page server, and sync started through the transfer service: what Alice
// shares with Bob reaches Bob's store whole, page by page, and what Bob
// cannot verify is reported on his page.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "backend_instance.hpp"
#include "page_server.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-sdk/core_link.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/store_log.hpp"
#include "transfer/service.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using cbor::CborValue;
using base::Id32;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::Instance;

struct Convergence : ::testing::Test {
  CoreHub hub;
  HubIdentity alice_id = HubIdentity::make("Alice", 0x11);
  HubIdentity bob_id = HubIdentity::make("Bob", 0x12);
  HubIdentity carol_id = HubIdentity::make("Carol", 0x13);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::unique_ptr<Instance> alice, bob;

  void SetUp() override {
    hub.add_identity(a, alice_id);
    hub.add_identity(a, carol_id);  // Alice's instance signs for Carol too
    hub.add_identity(b, bob_id);
    hub.add_contact(a, HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    alice = std::make_unique<Instance>(hub, a, alice_id);
    bob = std::make_unique<Instance>(hub, b, bob_id);
  }
  void TearDown() override {
    if (alice) alice->stop();
    if (bob) bob->stop();
    EXPECT_TRUE(hub.violations().empty());
  }
  void start_and_link() {
    alice->start_sync();
    bob->start_sync();
    hub.link(a, alice->uid(), b, bob->uid());
  }
  std::string peer_key_at_bob() const { return sdk::peer_key(hub.peer_of(b, bob_id.uid, a, alice_id.uid)); }

  CborValue member(const Bytes& uid, const char* role) { return M({{"userId", B(uid)}, {"role", T(role)}}); }
  // A discussion of Alice's; shared with Bob or with nobody.
  // A discussion of Alice's: with Bob (and Carol) as members and shared
  // with Bob, or hers alone.
  Id32 discussion(const std::string& name, bool shared) {
    CborValue share = shared ? M({{"users", M({{base::to_hex(bob_id.uid), Bool(true)}})}}) : M({{"self", Bool(true)}});
    CborValue::Array members{member(alice_id.uid, "admin")};
    if (shared) {
      members.push_back(member(bob_id.uid, "member"));
      members.push_back(member(carol_id.uid, "member"));
    }
    return alice->create("discussion",
                         M({{"uid", B(alice_id.uid)}, {"time", U(1000)}, {"name", T(name)}, {"share", share},
                            {"write", M({{"*", T("uid")}, {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("uid")}})}})}})},
                            {"members", A(std::move(members))}}),
                         alice_id.uid);
  }
  Id32 message(const Id32& parent, const std::string& text, const Bytes& author) {
    return alice->create("comment",
                         M({{"uid", B(author)}, {"time", U(2000)}, {"parent", CborValue::bytes(parent)}, {"comment", T(text)},
                            {"share", M({{"ref", T("parent")}})}}),
                         alice_id.uid);
  }
  bool wait_converged(const Id32& root, std::chrono::milliseconds limit = 120s) {
    const auto want = alice->tree_hashes(root);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (bob->tree_hashes(root) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  struct PullExchange {
    uint64_t since = 0;
    size_t answered = 0;  // envelopes in the answer
  };
  // Bob's document.pull requests for `root` and Alice's answers, in order.
  std::vector<PullExchange> pulls_of(const Id32& root) {
    std::map<uint64_t, size_t> asked;  // request id → index
    std::vector<PullExchange> out;
    for (const auto& s : hub.sends()) {
      auto frame = cbor::decode(s.payload);
      if (!frame.ok() || !frame->is_map()) continue;
      if (s.from == b && frame->get("op") && *frame->get("op")->as_text() == "document.pull") {
        const auto& args = *frame->get("args")->as_array();
        if (*args[0].as_bytes() != Bytes(root.begin(), root.end())) continue;
        EXPECT_EQ(args.size(), 3u);
        EXPECT_EQ(args.size() == 3 ? args[2].get("limit")->as_u64() : std::nullopt, std::optional<uint64_t>(500));
        asked[*frame->get("id")->as_u64()] = out.size();
        out.push_back({*args[1].as_u64(), 0});
      } else if (s.from == a && frame->get("ack")) {
        auto it = asked.find(*frame->get("ack")->as_u64());
        if (it != asked.end()) out[it->second].answered = frame->get("data")->as_array()->size();
      }
    }
    return out;
  }
};

TEST_F(Convergence, ASharedDiscussionReachesItsMember) {
  const Id32 shared = discussion("Trip", true);
  for (int i = 0; i < 3; ++i) message(shared, "message " + std::to_string(i), alice_id.uid);
  const Id32 unshared = discussion("Diary", false);
  message(unshared, "secret", alice_id.uid);
  bob->pull({shared, unshared});
  start_and_link();

  ASSERT_TRUE(wait_converged(shared));
  EXPECT_EQ(bob->tree_hashes(shared).size(), 4u);
  ASSERT_TRUE(bob->wait_runs(1));
  EXPECT_TRUE(bob->tree_hashes(unshared).empty());
  // The run that stored something told the bus.
  EXPECT_FALSE(bob->signals("peer.notify").empty());
  // Bob's page sees the discussion through his read tables.
  auto listed = bob->page().call("discussion.list", A({B(bob_id.uid)}));
  ASSERT_TRUE(listed.ok()) << listed.describe();
  ASSERT_EQ(listed.value->as_array()->size(), 1u);
}

// The core announced Alice to Bob before it carried frames between them
// (as it does while the admin has yet to let Bob's app reach his contacts),
// so Bob's first pull is refused whole. When the core links them and
// announces Alice again, Bob pulls at once: nothing else would ask him to,
// as his subscription to Alice's changes was refused too.
TEST_F(Convergence, APullRefusedForWantOfALinkRunsWhenTheLinkComesUp) {
  const Id32 shared = discussion("Trip", true);
  message(shared, "hello", alice_id.uid);
  bob->pull({shared});
  sorv_test::CaptureStderr quiet;  // the refused sends' lines
  alice->start_sync();
  bob->start_sync();
  hub.announce(a, alice->uid(), b, bob->uid());
  ASSERT_TRUE(bob->wait_runs(1));
  for (const auto& s : hub.sends()) {
    if (s.from != b) continue;
    EXPECT_EQ(s.outcome, "311 No connection.");
  }
  EXPECT_TRUE(bob->tree_hashes(shared).empty());

  hub.link(a, alice->uid(), b, bob->uid());
  ASSERT_TRUE(wait_converged(shared));
  EXPECT_EQ(bob->tree_hashes(shared).size(), 2u);
}

TEST_F(Convergence, AThousandTwoHundredEntriesInOneRunOfPages) {
  const Id32 root = discussion("Big", true);
  for (int i = 0; i < 1199; ++i) message(root, "m" + std::to_string(i), alice_id.uid);
  bob->pull({root});
  start_and_link();
  ASSERT_TRUE(wait_converged(root, 400s));
  ASSERT_TRUE(bob->wait_runs(1));
  EXPECT_EQ(bob->tree_hashes(root).size(), 1200u);

  const auto pulls = pulls_of(root);
  ASSERT_GE(pulls.size(), 4u);
  for (size_t i = 0; i + 1 < pulls.size(); ++i) {
    EXPECT_GT(pulls[i].answered, 0u) << i;
    EXPECT_LE(pulls[i].answered, 500u) << i;
    if (i > 0) {
      EXPECT_GT(pulls[i].since, pulls[i - 1].since) << i;
    }
  }
  EXPECT_EQ(pulls.back().answered, 0u);
  EXPECT_EQ(pulls.front().since, 0u);
  // All in Bob's first run: every page came before its end.
  EXPECT_EQ(bob->runs(), 1u);
}

TEST_F(Convergence, ARefusedEnvelopeHoldsTheCursorNotTheTree) {
  const Id32 root = discussion("Refusals", true);
  std::vector<Id32> messages;
  for (int i = 0; i < 599; ++i) messages.push_back(message(root, "m" + std::to_string(i), alice_id.uid));
  const Id32 refused = messages[100];
  bob->refuse(refused);
  bob->pull({root});
  {
    sorv_test::CaptureStderr err;
    start_and_link();
    ASSERT_TRUE(wait_converged(root, 400s));
    ASSERT_TRUE(bob->wait_runs(1));
    bool logged = false;
    for (const auto& l : err.lines()) logged = logged || l == "[sync] inject failed: render handler: disk full";
    EXPECT_TRUE(logged);
  }
  // The cursor stands at the last receivedAt before the refused one's.
  auto refused_entry = alice->db().log_entry(refused);
  ASSERT_TRUE(refused_entry.ok() && refused_entry->has_value());
  const int64_t refused_at = (*refused_entry)->received_at;
  int64_t before = 0;
  for (const auto& e : alice->tree_hashes(root)) {
    Id32 h{};
    auto bytes = base::from_hex(e);
    std::copy(bytes->begin(), bytes->end(), h.begin());
    auto entry = alice->db().log_entry(h);
    if (entry.ok() && entry->has_value() && (*entry)->received_at < refused_at)
      before = std::max(before, (*entry)->received_at);
  }
  const std::string key = peer_key_at_bob();
  EXPECT_EQ(bob->progress()->get(bob_id.uid, root, key), static_cast<uint64_t>(before));

  // The next run asks from there.
  hub.clear_sends();
  const size_t runs = bob->runs();
  bob->bus().emit_signal("sync.trigger_pull", {CborValue::bytes(bob_id.uid)});
  ASSERT_TRUE(bob->wait_runs(runs + 1));
  const auto pulls = pulls_of(root);
  ASSERT_FALSE(pulls.empty());
  EXPECT_EQ(pulls.front().since, static_cast<uint64_t>(before));
}

TEST_F(Convergence, AnUnknownSignerStopsTheTreeOnBobsPage) {
  const Id32 root = discussion("With Carol", true);
  message(root, "from Alice", alice_id.uid);
  const Id32 carols = message(root, "from Carol", carol_id.uid);
  bob->pull({root});
  sorv_test::CaptureStderr err;
  start_and_link();
  ASSERT_TRUE(bob->wait_runs(1));
  const std::string key = peer_key_at_bob();

  // "sync.error": kind, luid, root, peer, uid, signerId, in this order.
  const auto errors = bob->signals("sync.error");
  ASSERT_EQ(errors.size(), 1u);
  const CborValue& e = errors[0].at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *e.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "luid", "root", "peer", "uid", "signerId"}));
  EXPECT_EQ(*e.get("kind")->as_text(), "unknownSigner");
  EXPECT_EQ(*e.get("luid")->as_bytes(), bob_id.uid);
  EXPECT_EQ(*e.get("root")->as_bytes(), Bytes(root.begin(), root.end()));
  EXPECT_EQ(*e.get("peer")->as_text(), key);
  EXPECT_EQ(*e.get("uid")->as_bytes(), carol_id.uid);

  // The line, with the names Bob's core knows.
  const std::string line_start = "[sync] tree " + base::to_hex(root).substr(0, 12) + " stopped at " +
                                 base::to_hex(bob_id.uid).substr(0, 8) + "(Bob)>" +
                                 base::to_hex(alice_id.uid).substr(0, 8) + "(Alice)@";
  bool logged = false;
  for (const auto& l : err.lines())
    logged = logged || (l.rfind(line_start, 0) == 0 &&
                        l.find(" of identity " + base::to_hex(carol_id.uid).substr(0, 12) + "(not a contact here)") !=
                            std::string::npos);
  EXPECT_TRUE(logged);

  // The page's list.
  auto listed = bob->page().call("sync.stopped", A({}));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value->as_array()->size(), 1u);
  EXPECT_EQ(*listed.value->as_array()->at(0).get("root")->as_bytes(), Bytes(root.begin(), root.end()));
  EXPECT_EQ(bob->tree_hashes(root).count(base::to_hex(carols)), 0u);

  // Carol's card reaches Bob: the next pull gets through and the list empties.
  hub.add_contact(b, HubContact::of(carol_id));
  const size_t runs = bob->runs();
  bob->bus().emit_signal("sync.trigger_pull", {CborValue::bytes(bob_id.uid)});
  ASSERT_TRUE(bob->wait_runs(runs + 1));
  ASSERT_TRUE(wait_converged(root));
  auto after = bob->page().call("sync.stopped", A({}));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value->as_array()->empty());
  EXPECT_EQ(bob->signals("sync.stopped").size(), 2u);
}

}  // namespace
}  // namespace backend
