/*
 * Checks the app's half of the login handshake with sorv-core, from single helpers up to whole
 * logins. A whole login runs over a socket pair: start_login() sets the app's side going, FakeCore
 * plays the other end step by step, and login.get() hands back the verdict as text. The app speaks
 * first, so a scripted core reads the app's hello before it sends. The core has to sign its first
 * answer, and its ready counts only after that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sorv-sdk/app_login.hpp"
#include "base/hex.hpp"
#include "sorv-testing/fake_core.hpp"
#include "sorv-sdk/secrets.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

// The digest is SHA-256 over context, core nonce, app nonce, core key, app key and protocol,
// joined without separators. Each id is filled with its own number, so two swapped fields change
// the hash.
TEST(Handshake, TranscriptDigestCoversEveryFieldInOrder) {
  base::Id32 core_nonce, app_nonce, core_key, app_key;
  core_nonce.fill(1);
  app_nonce.fill(2);
  core_key.fill(3);
  app_key.fill(4);
  for (std::string_view context : {handshake::kAppContext, handshake::kCoreContext}) {
    base::Bytes transcript(context.begin(), context.end());
    for (const auto* part : {&core_nonce, &app_nonce, &core_key, &app_key}) {
      transcript.insert(transcript.end(), part->begin(), part->end());
    }
    // The protocol goes in as bare bytes without a length: for the app context the transcript has
    // 16 + 4 * 32 + 6 = 150 bytes.
    transcript.insert(transcript.end(), {'q', 'u', 'o', 'r', 'i', 'n'});
    EXPECT_EQ(handshake::transcript_digest(context, core_nonce, app_nonce, core_key, app_key, "quorin"),
              base::sha256(transcript));
  }
  EXPECT_EQ(handshake::kAppContext, "sorv-app-auth-v1");
  EXPECT_EQ(handshake::kCoreContext, "sorv-core-auth-v1");
  EXPECT_EQ(handshake::kAppContext.size(), 16u);
  EXPECT_EQ(handshake::kCoreContext.size(), 17u);
  EXPECT_NE(handshake::transcript_digest(handshake::kAppContext, core_nonce, app_nonce, core_key, app_key, "q"),
            handshake::transcript_digest(handshake::kCoreContext, core_nonce, app_nonce, core_key, app_key, "q"));
}

TEST(Handshake, ReadySignalAndFingerprint) {
  EXPECT_TRUE(handshake::is_ready_signal(M({{"type", T("signal")}, {"signal", T("ready")}})));
  EXPECT_TRUE(handshake::is_ready_signal(M({{"signal", T("ready")}, {"x", U(1)}, {"type", T("signal")}})));
  EXPECT_FALSE(handshake::is_ready_signal(M({{"type", T("signal")}, {"signal", T("app")}})));
  EXPECT_FALSE(handshake::is_ready_signal(M({{"type", T("peer")}, {"signal", T("ready")}})));
  EXPECT_FALSE(handshake::is_ready_signal(A({T("signal"), T("ready")})));
  base::Id32 key;
  // Bytes run from a0 upwards, and the fingerprint is the first four of them in small hex digits.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(handshake::short_fingerprint(key), "a0a1a2a3");
}

TEST(Handshake, UnresolvedOptionsAreRefusedBeforeAnythingIsSent) {
  auto [app, core] = socket_pair();
  // Runs on the test's own thread with nobody at the core's end, so the refusal has to come before
  // any wait for the core.
  auto r = app_handshake(app.get(), "quorin", ConnectOptions{});
  EXPECT_EQ(outcome(r), "app credential: no credential (connect options not resolved)");
  uint8_t b;
  // MSG_DONTWAIT makes recv() return -1 when nothing is queued; a byte sent by the app would give
  // 1.
  EXPECT_LT(::recv(core.get(), &b, 1, MSG_DONTWAIT), 0);
}

// Scripts for the core's end; each ends with the app's verdict.
struct Script {
  const char* name;
  std::function<void(FakeCore&)> core;
  std::string expected;
  // Each kind the status callback gets, in order; empty means that it must not be called.
  std::vector<HandshakeStatus::Kind> statuses;
  // Set where the login succeeds: the app then has to send its own ready frame, which is read
  // after the verdict.
  bool app_answers_ready = false;
};

TEST(Handshake, AppSideAgainstScriptedCore) {
  using K = HandshakeStatus::Kind;
  base::Id32 small_order{};  // the identity point's encoding: of small order
  small_order[0] = 1;
  std::vector<Script> scripts = {
      {"approved at once: no callback, ready answered",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         // As the first answer an approval is not reported; in the next script, after a pending,
         // it is.
         c.send(c.answer("approved"));
         c.send(FakeCore::ready());
       },
       "ok", {}, true},
      {"pending, then an unsigned approval",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(c.answer("pending"));
         // The last argument leaves out the signature. That is accepted here because the signed
         // pending answer has already proved the core's key.
         c.send(c.answer("approved", std::nullopt, false));
         c.send(FakeCore::ready());
       },
       "ok", {K::Pending, K::Approved}, true},
      {"frames that are neither answer nor ready are skipped",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         // One map of another type and one array come before the answer, one ack between answer
         // and ready: both waits have to pass over strangers.
         c.send(M({{"type", T("peer")}}));
         c.send(A({U(1)}));
         c.send(c.answer("approved"));
         c.send(M({{"ack", U(1)}}));
         c.send(FakeCore::ready());
       },
       "ok", {}, true},
      {"indefinite-length maps are read like definite ones",
       [](FakeCore& c) {
         // {_ "hello": {_ "pubkey": h'..', "nonce": h'..'}}
         base::Bytes p = {0xbf, 0x65, 'h', 'e', 'l', 'l', 'o', 0xbf, 0x66, 'p', 'u', 'b', 'k', 'e', 'y', 0x58, 0x20};
         // So far 17 bytes: 0xbf opens a map of open length, 0x65 and 0x66 are texts of 5 and 6
         // bytes, 0x58 0x20 announces 32 raw bytes.
         p.insert(p.end(), c.key_.begin(), c.key_.end());
         for (uint8_t b : base::Bytes{0x65, 'n', 'o', 'n', 'c', 'e', 0x58, 0x20}) p.push_back(b);
         p.insert(p.end(), c.nonce_.begin(), c.nonce_.end());
         p.push_back(0xff);
         p.push_back(0xff);
         // Frame header: version 0x20, then the payload length in four bytes, highest first. The
         // payload has 17 + 32 + 8 + 32 + 2 = 91 bytes, so the lowest length byte holds it all.
         base::Bytes f = {0x20, 0, 0, 0, static_cast<uint8_t>(p.size())};
         f.insert(f.end(), p.begin(), p.end());
         ASSERT_TRUE(send_all_for_test(c, f));
         c.read_auth();
         c.send(c.answer("approved"));
         c.send(FakeCore::ready());
       },
       "ok", {}, true},
      {"ready before any answer",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(FakeCore::ready());
       },
       "handshake with sorv-core failed: ready before the core authenticated", {}},
      {"denied without reason",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(c.answer("denied"));
       },
       "sorv-core refused this app: denied", {K::Denied}},
      {"denied while pending",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(c.answer("pending"));
         c.send(c.answer("denied", "denied by the user", false));
       },
       "sorv-core refused this app: denied by the user", {K::Pending, K::Denied}},
      {"unknown status",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(c.answer("maybe"));
       },
       "handshake with sorv-core failed: unknown status `maybe`", {}},
      {"status missing",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(M({{"auth", M({{"sig", CborValue::bytes(c.core_signature())}})}}));
       },
       "handshake with sorv-core failed: status missing", {}},
      {"first answer unsigned",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         c.send(c.answer("approved", std::nullopt, false));
       },
       "handshake with sorv-core failed: `sig` missing or not 64 bytes", {}},
      {"tampered signature",
       [](FakeCore& c) {
         c.send_hello();
         c.read_auth();
         auto sig = c.core_signature();
         // One flipped bit keeps the length at 64 bytes, so the verification has to catch it and
         // not the length check.
         sig[10] ^= 1;
         c.send(M({{"auth", M({{"status", T("approved")}, {"sig", CborValue::bytes(sig)}})}}));
       },
       "handshake with sorv-core failed: the core's signature does not verify", {}},
      {"a core key other than the one that signs",
       [](FakeCore& c) {
         // Swapped before the hello, so the app is told one key while the signature comes from
         // another.
         c.key_ = base::ed25519_public_from_seed(seed_of(0x99));
         c.send_hello();
         c.read_auth();
         c.send(c.answer("approved"));
       },
       "handshake with sorv-core failed: the core's signature does not verify", {}},
      {"no hello",
       [](FakeCore& c) { c.send(M({{"auth", M({})}})); },
       "handshake with sorv-core failed: expected the core's hello", {}},
      {"hello without a nonce",
       [](FakeCore& c) { c.send(M({{"hello", M({{"pubkey", CborValue::bytes(c.key_)}})}})); },
       "handshake with sorv-core failed: `nonce` missing or not 32 bytes", {}},
      {"host key of small order",
       [small_order](FakeCore& c) {
         // The verdict names the key itself, not a signature that fails to verify.
         c.key_ = small_order;
         c.send_hello();
         c.read_auth();
         c.send(c.answer("approved"));
       },
       "handshake with sorv-core failed: the core's host key is not a valid Ed25519 key", {}},
      {"the core closes the link after the hello",
       [](FakeCore& c) { c.close(); },
       "io: failed to fill whole buffer", {}},
      {"a frame of another version",
       [](FakeCore& c) {
         base::Bytes f = {0x21, 0, 0, 0, 1, 0xf6};
         ASSERT_TRUE(send_all_for_test(c, f));
       },
       "unexpected frame version 0x21", {}},
  };
  for (auto& script : scripts) {
    SCOPED_TRACE(script.name);
    auto [app, core_end] = socket_pair();
    StatusLog log;
    ConnectOptions options;
    options.credential = standalone_credential();
    options.protocols = {"quorin"};
    options.on_status = log.callback();
    // Has to be under way before read_hello(), which waits for the app's first frame.
    auto login = start_login(app.get(), "quorin", options);
    FakeCore core(std::move(core_end));
    core.read_hello();
    script.core(core);
    // get() waits for the login to end, so the status log is complete when it is read next.
    EXPECT_EQ(outcome(login.get()), script.expected);
    EXPECT_EQ(log.kinds(), script.statuses);
    if (script.app_answers_ready) {
      auto ready = core.read();
      ASSERT_TRUE(ready.has_value());
      EXPECT_EQ(wire(*ready), wire(M({{"ready", CborValue::boolean(true)}})));
    }
  }
}

TEST(Handshake, AuthMessageCarriesProtocolsAndAdminFlag) {
  auto [app, core_end] = socket_pair();
  ConnectOptions options;
  options.credential = standalone_credential();
  options.protocols = {"quorin", "extra"};
  options.admin = true;
  auto login = start_login(app.get(), "quorin", options);
  FakeCore core(std::move(core_end));
  core.read_hello();
  EXPECT_EQ(core.name_, "quorin");
  EXPECT_EQ(core.app_key_, options.credential.index() == 2 ? std::get<2>(options.credential)->public_key()
                                                            : base::Id32{});
  core.send_hello();
  CborValue auth = core.read_auth();
  EXPECT_EQ(*auth.get("protocols"), A({T("quorin"), T("extra")}));
  EXPECT_EQ(*auth.get("permissions"), M({{"admin", CborValue::boolean(true)}}));
  core.send(core.answer("denied", "this app is already connected"));
  EXPECT_EQ(outcome(login.get()), "sorv-core refused this app: this app is already connected");
}

}  // namespace
}  // namespace sdk
