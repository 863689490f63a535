// The fake core hub answers like the core: signatures over the XOR digest,
// the core's refusal texts, peer reports and delivery between linked
// instances, back-pressure on demand, and a failed test for frames the real
// link could never carry.
#include "sorv-testing/core_hub.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "sorv-sdk/core_link.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;

// Sends one request as instance i. link->lock stays held until the result is back, so calls on the
// same instance run one after another.
sdk::ClientResult<sdk::CborValue> call(CoreHub& hub, size_t i, const std::string& op, sdk::CborValue args) {
  auto link = hub.app(i);
  std::lock_guard lk(link->lock);
  return link->app->client().one_shot(op, std::move(args));
}

// Flattens a result to one string so that a table can compare values and refusals alike: a true
// answer gives "true", an error its display text, such as "rpc error 311: No connection.".
std::string outcome(const sdk::ClientResult<sdk::CborValue>& r) {
  if (!r.ok()) return r.error().display();
  if (r->is_null()) return "null";
  if (const bool* b = r->as_bool()) return *b ? "true" : "false";
  return r->debug();
}

// Returns the next event of instance i, or nullopt if none is received within limit. The receiver
// is fetched under the lock, but the wait runs without it, so the instance is not blocked
// meanwhile.
std::optional<sdk::AppEvent> next_event(CoreHub& hub, size_t i, std::chrono::milliseconds limit = 5s) {
  base::Receiver<sdk::AppEvent> rx;
  {
    auto link = hub.app(i);
    std::lock_guard lk(link->lock);
    rx = link->app->events();
  }
  auto got = rx.recv_for(limit);
  if (!got) return std::nullopt;
  return std::move(got.value);
}

struct HubPair : ::testing::Test {
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  // Members are built in declaration order, so hub has to stay above the two instances it creates.
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);

  void SetUp() override {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    // The contact goes one way: a knows Bob, but b does not know Alice. The "unknown signer" row
    // below depends on that.
    hub.add_contact(a, HubContact::of(bob, {{hub.hid(b), "host-b"}}));
  }
  // Spells a peer as the map that peer.send takes, so that a test can spoil a single field of it.
  sdk::CborValue peer_map(const sdk::Peer& p) {
    return M({{"luid", B(p.luid)}, {"ruid", B(p.ruid)}, {"rhid", B(p.rhid)}, {"rsid", B(p.rsid)}, {"protocol", T(p.protocol)}});
  }
};

TEST_F(HubPair, SignaturesCoverTheXorDigestAndVerifyLikeTheCore) {
  const base::Bytes hash(32, 0x5c);
  const base::Bytes claim = {1, 2, 3, 4, 5, 6};
  auto signed_ = call(hub, a, "identity.sign", A({B(alice.uid), B(hash), B(claim)}));
  ASSERT_TRUE(signed_.ok()) << outcome(signed_);
  const base::Bytes sign = *signed_->get("sign")->as_bytes();
  EXPECT_EQ(*signed_->get("signerId")->as_bytes(), alice.signer_id);
  base::Ed25519Signature sig;
  std::copy(sign.begin(), sign.end(), sig.begin());
  EXPECT_TRUE(base::ed25519_verify(alice.pubkey, signing_digest(hash, claim), sig));
  // The plain hash of the data must not verify, which shows that the claim went into the signed
  // digest.
  EXPECT_FALSE(base::ed25519_verify(alice.pubkey, base::sha256(hash), sig));

  // The genesis signature verifies as identity.create's does.
  EXPECT_EQ(outcome(call(hub, b, "identity.verifyGenesis", A({B(alice.genesis), B(alice.genesis_sign), B(alice.claim)}))),
            "true");

  struct Case {
    const char* name;
    size_t instance;
    std::string op;
    sdk::CborValue args;
    std::string want;
  };
  const base::Bytes bob_signer = bob.signer_id;
  // identity.verify has three answers: true, false for a known signer whose signature does not
  // match, and null for a signer the instance does not know. Leaving out the claim changes the
  // digest, so the same good signature then gives false. The refusal rows compare the whole text,
  // code included.
  const std::vector<Case> cases = {
      {"own signer", a, "identity.verify", A({B(alice.uid), B(hash), B(sign), B(alice.signer_id), B(claim)}), "true"},
      {"without the claim", a, "identity.verify", A({B(alice.uid), B(hash), B(sign), B(alice.signer_id)}), "false"},
      {"contact's signer, wrong signature", a, "identity.verify",
       A({B(bob.uid), B(hash), B(sign), B(bob_signer), B(claim)}), "false"},
      {"unknown signer", b, "identity.verify", A({B(alice.uid), B(hash), B(sign), B(alice.signer_id), B(claim)}),
       "null"},
      {"sign for another instance's identity", a, "identity.sign", A({B(bob.uid), B(hash)}),
       "rpc error 345: No local signer for identity."},
      {"sign with a short uid", a, "identity.sign", A({B(base::Bytes(31, 1)), B(hash)}), "rpc error 345: Invalid uid."},
      {"sign empty data", a, "identity.sign", A({B(alice.uid), B(base::Bytes{})}),
       "rpc error 345: Data too large or empty."},
      {"genesis with a 4-byte claim", b, "identity.verifyGenesis",
       A({B(alice.genesis), B(alice.genesis_sign), B(base::Bytes(4, 1))}), "rpc error 345: Claim too large or too small."},
      {"genesis without signers", b, "identity.verifyGenesis", A({B(base::Bytes{0xa0}), B(sign), B(claim)}),
       "rpc error 345: Genesis missing signers array."},
      {"unknown method", a, "identity.verifyRaw", A(), "rpc error 300: No method found: identity.verifyRaw"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and c.name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(call(hub, c.instance, c.op, c.args)), c.want) << c.name;
}

TEST_F(HubPair, PeerSendRefusalsCarryTheCoreTexts) {
  // The two are not linked here, yet peer_of still gives a well-formed peer; the last row relies
  // on that to get as far as "No connection.".
  const sdk::Peer p = hub.peer_of(a, alice.uid, b, bob.uid);
  // Copies the good map and replaces one field, so that a row has a single fault. Moving v inside
  // the loop is fine because a key occurs once in the map.
  auto with = [&](const char* key, sdk::CborValue v) {
    sdk::CborValue m = peer_map(p);
    for (auto& [k, val] : *m.as_map())
      if (*k.as_text() == key) val = std::move(v);
    return m;
  };
  struct Case {
    const char* name;
    sdk::CborValue args;
    std::string want;
  };
  // No row has a link, yet the spoiled ones must be refused for their own fault, so the peer and
  // payload checks have to come before the search for a connection. Bob's uid is well formed but
  // belongs to the other instance, hence 403 and not a length error.
  const std::vector<Case> cases = {
      {"luid not bytes", A({with("luid", T("x")), B(1, 1)}), "rpc error 311: Invalid peer. (luid not Buffer)"},
      {"luid short", A({with("luid", B(31, 1)), B(1, 1)}), "rpc error 311: Invalid peer. (luid length)"},
      {"luid not granted", A({with("luid", B(bob.uid)), B(1, 1)}), "rpc error 403: Identity not granted"},
      {"rhid short", A({with("rhid", B(3, 1)), B(1, 1)}), "rpc error 311: Invalid peer. (rhid length)"},
      {"protocol of 11 bytes", A({with("protocol", T("elevenbytes")), B(1, 1)}),
       "rpc error 311: Invalid peer. (protocol name length)"},
      {"payload missing", A({peer_map(p)}), "rpc error 311: Invalid payload."},
      {"not linked", A({peer_map(p), B(1, 1)}), "rpc error 311: No connection."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(hub, a, "peer.send", c.args)), c.want) << c.name;
  // Refused sends are recorded too, one for each row. The check on the last record needs the "not
  // linked" row to stay last.
  EXPECT_EQ(hub.sends().size(), cases.size());
  EXPECT_EQ(hub.sends().back().outcome, "311 No connection.");
}

TEST_F(HubPair, LinkedInstancesSeeEachOtherAndExchangeFrames) {
  hub.link(a, alice.uid, b, bob.uid);
  auto on_a = next_event(hub, a);
  auto on_b = next_event(hub, b);
  // Both are dereferenced below, so a missing event has to end the test here.
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->kind, sdk::AppEvent::Kind::PeerOnline);
  // The same link seen from its two ends: pa has b as the remote side and pb has a, so each
  // instance must report its own view.
  const sdk::Peer pa = hub.peer_of(a, alice.uid, b, bob.uid);
  const sdk::Peer pb = hub.peer_of(b, bob.uid, a, alice.uid);
  EXPECT_EQ(sdk::peer_key(on_a->peer), sdk::peer_key(pa));
  EXPECT_EQ(sdk::peer_key(on_b->peer), sdk::peer_key(pb));
  EXPECT_EQ(pa.rhid, hub.hid(b));
  EXPECT_EQ(pa.rsid, hub.ssid(b));

  // Delivery held, then released in order.
  hub.pause_delivery(b);
  // The sender gets its normal answer although b is paused. The payloads, three bytes of 1 and
  // then three of 2, show the order after release.
  for (uint8_t i = 1; i <= 2; ++i) EXPECT_EQ(outcome(call(hub, a, "peer.send", A({peer_map(pa), B(3, i)}))), "null");
  // This wait is meant to run out, so it is kept short instead of using the default of 5 s.
  EXPECT_FALSE(next_event(hub, b, 50ms).has_value());
  hub.resume_delivery(b);
  for (uint8_t i = 1; i <= 2; ++i) {
    auto frame = next_event(hub, b);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, sdk::AppEvent::Kind::Frame);
    EXPECT_EQ(sdk::peer_key(frame->peer), sdk::peer_key(pb));
    EXPECT_EQ(frame->data, base::Bytes(3, i));
  }

  // Delivery late: the sender has its answer at once.
  hub.set_delivery_delay(300ms);
  EXPECT_EQ(outcome(call(hub, a, "peer.send", A({peer_map(pa), B(1, 7)}))), "null");
  // 20 ms falls well within the 300 ms delay, so nothing may have arrived yet; the next wait uses
  // the default limit and catches the frame.
  EXPECT_FALSE(next_event(hub, b, 20ms).has_value());
  auto late = next_event(hub, b);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, base::Bytes(1, 7));
  // Set back so that the steps below are not held up by the delay.
  hub.set_delivery_delay(0ms);

  // Back-pressure and failures on demand, then the writable notice.
  hub.block_sends(a, 1);
  hub.fail_sends(a, 1, 500, "Send failed");
  EXPECT_EQ(outcome(call(hub, a, "peer.send", A({peer_map(pa), B(1, 9)}))),
            "rpc error 507: Out buffer full, wait for writable");
  EXPECT_EQ(outcome(call(hub, a, "peer.send", A({peer_map(pa), B(1, 9)}))), "rpc error 500: Send failed");
  hub.drain(a, alice.uid, b, bob.uid);
  auto w = next_event(hub, a);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, sdk::AppEvent::Kind::Writable);
  // The notice is matched by its remote host, the one a's refused sends were meant for.
  EXPECT_EQ(w->rhid, pa.rhid);

  hub.unlink(a, alice.uid, b, bob.uid);
  // Taking the offline event first shows that a was told of the loss before its next send is
  // refused.
  auto off = next_event(hub, a);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, sdk::AppEvent::Kind::PeerOffline);
  EXPECT_EQ(outcome(call(hub, a, "peer.send", A({peer_map(pa), B(1, 9)}))), "rpc error 311: No connection.");
}

// EXPECT_NONFATAL_FAILURE passes if the block raises exactly one non-fatal failure containing the
// given text. The violations() check inside must therefore hold, as its own failure would be a
// second one. The data alone is 4194304 bytes, and the map around it adds more. Instance 0 in the
// text is the index of the first instance added.
TEST(CoreHubTest, AFrameTooLargeForTheLinkFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        CoreHub hub;
        size_t i = hub.add_instance(0x0C);
        hub.push(i, M({{"type", T("frame")}, {"data", B(size_t(4194304), 0)}}));
        EXPECT_EQ(hub.violations().size(), 1u);
      },
      "core hub: frame for instance 0 too large");
}

}  // namespace
}  // namespace sorv_test
