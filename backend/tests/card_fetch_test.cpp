// Fetching from a card between two backend instances on the fake core hub,
// each syncing the roots its own backend keeps: Alice publishes a channel
// and a video post in it, both with their cards; Bob, whose sync has brought
// him the cards alone, opens the post's card, and the post arrives with the
// channel his store needs to take it.
#include <gtest/gtest.h>

#include "backend_instance.hpp"
#include "base/hex.hpp"
#include "sorv-testing/core_hub.hpp"

namespace backend {
namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::Instance;

struct CardFetch : ::testing::Test {
  CoreHub hub;
  HubIdentity alice_id = HubIdentity::make("Alice", 0x11);
  HubIdentity bob_id = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::unique_ptr<Instance> alice, bob;

  void SetUp() override {
    hub.add_identity(a, alice_id);
    hub.add_identity(b, bob_id);
    hub.add_contact(a, HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    alice = std::make_unique<Instance>(hub, a, alice_id);
    bob = std::make_unique<Instance>(hub, b, bob_id);
    alice->pull_the_backends_roots();
    bob->pull_the_backends_roots();
  }
  void TearDown() override {
    if (alice) alice->stop();
    if (bob) bob->stop();
    EXPECT_TRUE(hub.violations().empty());
  }

  static CborValue bytes(const Id32& h) { return CborValue::bytes(h); }
  // Alice's card of one of her documents; its hash.
  Bytes card_of(const Id32& source) {
    auto made = alice->page().call("card.ensure", A({B(alice_id.uid), bytes(source)}));
    EXPECT_TRUE(made.ok()) << made.describe();
    const CborValue* card = made.ok() ? made.value->get("card") : nullptr;
    return card && card->as_bytes() ? *card->as_bytes() : Bytes{};
  }
  // Whether Bob's read table of `type` holds `hash`.
  bool bob_holds(const std::string& type, const Id32& hash) {
    auto listed = bob->page().call(type + ".list", A({}));
    if (!listed.ok() || !listed.value->as_array()) return false;
    for (const auto& row : *listed.value->as_array())
      if (const CborValue* h = row.get("hash"); h && h->as_bytes() && *h->as_bytes() == Bytes(hash.begin(), hash.end()))
        return true;
    return false;
  }
  // Waits, one pull run after another, until Bob holds `hash`.
  bool wait_bob_holds(const std::string& type, const Id32& hash) {
    for (size_t run = bob->runs() + 1; !bob_holds(type, hash); ++run)
      if (!bob->wait_runs(run)) return false;
    return true;
  }
};

TEST_F(CardFetch, OpeningAPostsCardAloneBringsThePostAndItsChannel) {
  const CborValue everyone = M({{"public", M({{"license", T("SRL")}})}});
  const Id32 channel = alice->create(
      "channel",
      M({{"uid", B(alice_id.uid)}, {"time", U(1000)}, {"name", T("Harbour")}, {"description", T("Mornings")},
         {"share", everyone},
         {"write", M({{"*", T("uid")}, {"$delete", T("uid")},
                      {"$child", M({{"videoPost", M({{"$create", T("uid")}, {"*", T("uid")}})}})}})}}),
      alice_id.uid);
  const Id32 post = alice->create(
      "videoPost",
      M({{"uid", B(alice_id.uid)}, {"time", U(2000)}, {"parent", bytes(channel)}, {"title", T("Harbour sunrise")},
         {"description", T("Light on the water")},
         {"videoFile", M({{"hash", B(Bytes(32, 0x66))}, {"name", T("sunrise.webm")}, {"type", T("video/webm")}})},
         {"share", M({{"ref", T("parent")}})}, {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}}),
      alice_id.uid);
  card_of(channel);
  const Bytes post_card = card_of(post);
  ASSERT_EQ(post_card.size(), 32u);

  alice->start_sync();
  bob->start_sync();
  hub.link(a, alice->uid(), b, bob->uid());
  // Bob's first run discovers both cards and nothing else.
  ASSERT_TRUE(bob->wait_runs(1));
  auto cards = bob->page().call("card.list", A({}));
  ASSERT_TRUE(cards.ok()) << cards.describe();
  ASSERT_EQ(cards.value->as_array()->size(), 2u);
  EXPECT_FALSE(bob_holds("channel", channel));

  auto opened = bob->page().call("card.open", A({B(bob_id.uid), B(post_card)}));
  ASSERT_TRUE(opened.ok()) << opened.describe();
  EXPECT_EQ(*opened.value->get("present"), Bool(false));
  ASSERT_TRUE(wait_bob_holds("videoPost", post));
  EXPECT_TRUE(bob_holds("channel", channel));

  // Once here, the card says so and wants nothing more.
  auto again = bob->page().call("card.open", A({B(bob_id.uid), B(post_card)}));
  ASSERT_TRUE(again.ok()) << again.describe();
  EXPECT_EQ(*again.value->get("present"), Bool(true));
}

}  // namespace
}  // namespace backend
