// The App over a socket pair whose far end plays the core with scripted
// answers: the signer's and verifier's reading of odd answers, and the
// reader's handling of the core's peer messages.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

#include "sorv-sdk/core_link.hpp"
#include "sorv-testing/fake_core.hpp"
#include "sorv-testing/scripted_core.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace sdk {
namespace app_fake_core_test {
namespace {

using namespace sorv_test;
using namespace std::chrono_literals;

CborValue B(uint8_t fill, size_t n = 32) { return CborValue::bytes(base::Bytes(n, fill)); }

TEST(CoreSignerAnswersTest, Table) {
  ScriptedCore core;
  CoreSigner signer(core.link);
  const base::Bytes uid(32, 0x01);
  struct Case {
    const char* name;
    CborValue answer;
    std::string error;  // empty: signed; else the start of the error text
    std::optional<base::Bytes> signer_id;
  };
  const std::vector<Case> cases = {
      {"sign only", M({{"sign", B(0x55, 64)}}), "", std::nullopt},
      {"all three", M({{"uid", B(0x01)}, {"signerId", B(0x07)}, {"sign", B(0x55, 64)}}), "", base::Bytes(32, 0x07)},
      {"unknown and odd entries skipped", M({{"x", T("y")}, {"signerId", T("no")}, {"sign", B(0x55, 64)}}), "",
       std::nullopt},
      {"signed for another identity", M({{"uid", B(0x02)}, {"sign", B(0x55, 64)}}),
       "identity.sign: signed for another identity than asked", std::nullopt},
      {"sign as text", M({{"sign", T("text")}}), "identity.sign: missing `sign`", std::nullopt},
      {"an array", A({}), "identity.sign returned non-map: ", std::nullopt},
  };
  for (const auto& c : cases) {
    core.set("identity.sign", c.answer);
    auto r = signer.sign(uid, base::Id32{}, base::Bytes{0x0a});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->uid, uid) << c.name;
      EXPECT_EQ(r->algo, "ed25519");
      EXPECT_EQ(r->sign, base::Bytes(64, 0x55));
      EXPECT_EQ(r->signer_id, c.signer_id) << c.name;
      EXPECT_EQ(r->claim, base::Bytes{0x0a});
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(CoreVerifierAnswersTest, NullIsUndecidedAnythingButTrueIsInvalid) {
  ScriptedCore core;
  CoreVerifier verifier(core.link);
  store::Signature sig{base::Bytes(32, 0x01), "ed25519", base::Bytes(64, 0x55), base::Bytes(32, 0x07), std::nullopt};
  struct Case {
    CborValue answer;
    store::VerifyOutcome want;
  };
  const std::vector<Case> cases = {{CborValue::boolean(true), store::VerifyOutcome::Valid},
                                   {CborValue::boolean(false), store::VerifyOutcome::Invalid},
                                   {CborValue::null(), store::VerifyOutcome::UnknownSigner},
                                   {I(1), store::VerifyOutcome::Invalid}};
  for (const auto& c : cases) {
    core.set("identity.verify", c.answer);
    EXPECT_EQ(verifier.verify(base::Id32{}, sig, base::Bytes{0x0a}, {}), c.want) << c.answer.debug();
  }
  // A genesis answers true only when the core says true.
  base::Id32 hash{};
  hash.fill(0x01);
  core.set("identity.verifyGenesis", CborValue::null());
  EXPECT_EQ(verifier.verify(hash, sig, base::Bytes{0x0a}, base::Bytes{1}), store::VerifyOutcome::Invalid);
  core.set("identity.verifyGenesis", CborValue::boolean(true));
  EXPECT_EQ(verifier.verify(hash, sig, base::Bytes{0x0a}, base::Bytes{1}), store::VerifyOutcome::Valid);

  // Without a core link every verdict is Invalid, after one line.
  sorv_test::CaptureStderr err;
  CoreVerifier unlinked(std::make_shared<AppSlot>());
  EXPECT_EQ(unlinked.verify(base::Id32{}, sig, base::Bytes{0x0a}, {}), store::VerifyOutcome::Invalid);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"[sorv-verifier] verify failed: identity.verify: no kernel attached"});
}

TEST(AppReaderTest, PeerMessagesBecomeEventsOnceEach) {
  ScriptedCore core;
  auto peer = [](uint8_t r, const char* protocol, bool online) {
    return M({{"luid", B(1)}, {"ruid", B(r)}, {"rhid", B(3)}, {"rsid", B(4)}, {"protocol", T(protocol)},
              {"online", CborValue::boolean(online)}});
  };
  const std::vector<CborValue> messages = {
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}),
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}),     // already online: nothing
      M({{"type", T("peer")}, {"peer", peer(2, "other", true)}}),      // another protocol: another peer
      M({{"type", T("peer")}, {"peer", peer(9, "quorin", false)}}),    // never online: nothing
      M({{"type", T("frame")}, {"peer", peer(2, "quorin", true)}, {"data", T("text")}}),  // data not bytes
      M({{"type", T("frame")}, {"peer", M({{"luid", B(1)}})}, {"data", B(5, 2)}}),      // peer lacks keys
      M({{"type", T("frame")}, {"peer", peer(2, "quorin", true)}, {"data", B(5, 2)}}),
      M({{"type", T("writable")}, {"peer", M({{"luid", B(1)}, {"ruid", B(2)}, {"rhid", B(3)}})}}),
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", false)}}),
  };
  for (const auto& m : messages) core.push(m);
  using K = AppEvent::Kind;
  const std::vector<K> want = {K::PeerOnline, K::PeerOnline, K::Frame, K::Writable, K::PeerOffline};
  auto& app = *core.link->app;
  for (size_t i = 0; i < want.size(); ++i) {
    auto e = app.events().recv_for(5s);
    ASSERT_EQ(e.status, base::RecvStatus::ok) << i;
    EXPECT_EQ(e.value->kind, want[i]) << i;
    if (want[i] == K::Frame) {
      EXPECT_EQ(e.value->data, base::Bytes(2, 5));
    }
  }
  EXPECT_EQ(app.events().recv_for(100ms).status, base::RecvStatus::timed_out);

  // Without reconnect information the first loss ends the reader after
  // Disconnected and each peer still online going offline.
  core.push(M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}));
  ASSERT_EQ(app.events().recv_for(5s).value->kind, K::PeerOnline);
  core.hang_up();
  for (K k : {K::Disconnected, K::PeerOffline, K::PeerOffline}) {
    auto e = app.events().recv_for(5s);
    ASSERT_EQ(e.status, base::RecvStatus::ok);
    EXPECT_EQ(e.value->kind, k);
    if (k == K::PeerOffline) {
      EXPECT_FALSE(e.value->peer.online);
    }
  }
  EXPECT_EQ(app.events().recv_for(5s).status, base::RecvStatus::closed);
  EXPECT_FALSE(core.link->app->host_get().ok());
}

}  // namespace
}  // namespace app_fake_core_test
}  // namespace sdk
