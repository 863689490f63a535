// The store's signer and verifier over a scripted core: their reading of
// odd answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorv-sync/core_signer.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/scripted_core.hpp"

namespace sorv_sync {
namespace {

using cbor::CborValue;
using sdk::AppSlot;
using namespace sorv_test;

// A byte string of n equal bytes: 32 for the ids in these tables, 64 where a signature is meant.
CborValue B(uint8_t fill, size_t n = 32) { return CborValue::bytes(base::Bytes(n, fill)); }

// Each row replaces the scripted answer to identity.sign and signs the same uid and claim again,
// so the rows differ in the answer alone.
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
  // Of the entries, only sign is required. A uid that is present must equal the one asked, so 0x02
  // against 0x01 fails, while a signerId of the wrong type counts as absent.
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
      // The row with sign alone carries no uid, so the uid, like the algo and the claim, has to be
      // filled in without the core's help.
      EXPECT_EQ(r->uid, uid) << c.name;
      EXPECT_EQ(r->algo, "ed25519");
      EXPECT_EQ(r->sign, base::Bytes(64, 0x55));
      EXPECT_EQ(r->signer_id, c.signer_id) << c.name;
      EXPECT_EQ(r->claim, base::Bytes{0x0a});
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // A match at position 0 makes this a prefix test, since the non-map error goes on with text
      // the table does not spell out.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

// An empty last argument leads to identity.verify, a non-empty one to identity.verifyGenesis. The
// two read null differently: UnknownSigner for the first, Invalid for the second.
TEST(CoreVerifierAnswersTest, NullIsUndecidedAnythingButTrueIsInvalid) {
  ScriptedCore core;
  CoreVerifier verifier(core.link);
  store::Signature sig{base::Bytes(32, 0x01), "ed25519", base::Bytes(64, 0x55), base::Bytes(32, 0x07), std::nullopt};
  struct Case {
    CborValue answer;
    store::VerifyOutcome want;
  };
  // The integer 1 stands for the answers that are neither a boolean nor null; it must not pass as
  // true.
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
  // The same byte fills the signature's first field, so the hash equals it in both genesis calls.
  hash.fill(0x01);
  core.set("identity.verifyGenesis", CborValue::null());
  EXPECT_EQ(verifier.verify(hash, sig, base::Bytes{0x0a}, base::Bytes{1}), store::VerifyOutcome::Invalid);
  core.set("identity.verifyGenesis", CborValue::boolean(true));
  EXPECT_EQ(verifier.verify(hash, sig, base::Bytes{0x0a}, base::Bytes{1}), store::VerifyOutcome::Valid);

  // Without a core link every verdict is Invalid, after one line.
  sorv_test::CaptureStderr err;
  // The slot is left empty, and the capture starts just before, so the exact comparison below sees
  // this one verdict's output.
  CoreVerifier unlinked(std::make_shared<AppSlot>());
  EXPECT_EQ(unlinked.verify(base::Id32{}, sig, base::Bytes{0x0a}, {}), store::VerifyOutcome::Invalid);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"[sorv-verifier] verify failed: identity.verify: no kernel attached"});
}

}  // namespace
}  // namespace sorv_sync
