// The fake core hub signs as the core does: a real core's own check of a
// raw signature accepts what the hub signed, and refuses it for another
// hash or claim.
#include <gtest/gtest.h>

#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/core_process.hpp"

namespace sdk {
namespace {

using sorv_test::AdminClient;
using sorv_test::CoreHub;
using sorv_test::CoreProcess;
using sorv_test::HubIdentity;

// One signature is made by the in-process hub and then checked by a separate core process, so
// signing and checking share only the values passed between them.
CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }

TEST(HubSignatureTest, ARealCoreVerifiesWhatTheHubSigned) {
  CoreHub hub;
  const HubIdentity alice = HubIdentity::make("Alice", 0x21);
  const size_t a = hub.add_instance(0x0A);
  hub.add_identity(a, alice);
  const base::Bytes hash(32, 0x3c);
  // CBOR for the one-entry map {"type": "x"}: 0xa1 opens a map of one pair, 0x64 a four-byte text,
  // 0x61 a one-byte text.
  const base::Bytes claim = {0xa1, 0x64, 't', 'y', 'p', 'e', 0x61, 'x'};
  // Declared outside the block so the signature outlives the link and its lock.
  CborValue sign;
  {
    auto link = hub.app(a);
    std::lock_guard lk(link->lock);
    auto r = link->app->client().one_shot("identity.sign", CborValue::array({bytes(alice.uid), bytes(hash), bytes(claim)}));
    ASSERT_TRUE(r.ok()) << r.error().display();
    sign = *r->get("sign");
  }

  CoreProcess core;
  auto admin = AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  struct Case {
    const char* name;
    base::Bytes hash, claim;
    bool valid;
  };
  // Each refused case changes one input by one value and keeps its length; the claim ending in 'y'
  // is still well-formed CBOR.
  const std::vector<Case> cases = {
      {"as signed", hash, claim, true},
      {"another hash", base::Bytes(32, 0x3d), claim, false},
      {"another claim", hash, {0xa1, 0x64, 't', 'y', 'p', 'e', 0x61, 'y'}, false},
  };
  for (const auto& c : cases) {
    auto r = (*admin)->app().client().one_shot(
        "identity.verifyRaw", CborValue::array({bytes(alice.pubkey), bytes(c.hash), sign, bytes(c.claim)}));
    // A refused signature must come back as a successful reply holding false; an error reply fails
    // the test.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    ASSERT_NE(r->as_bool(), nullptr) << c.name;
    EXPECT_EQ(*r->as_bool(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace sdk
