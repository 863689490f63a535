/*
 * Tests the derivation of purpose-bound keys from a master key, and the sealing of small secrets
 * under them. Derived keys are compared with fixed hex and with a direct HKDF call. Sealed blobs
 * are opened again with the right inputs, then with a wrong app name, a wrong purpose and damaged
 * bytes, all of which must fail.
 */
#include <gtest/gtest.h>

#include "sorv-keyslots/errors.hpp"
#include "base/hex.hpp"
#include "base/hkdf.hpp"
#include "sorv-keyslots/sealed.hpp"

using namespace keyslots;
using base::Bytes;

namespace {

base::SecretBytes<32> master_00_1f() {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i);
  return base::SecretBytes<32>(a.data());
}

}  // namespace

TEST(AtRestKey, KnownValuesAndHkdfDefinition) {
  auto m = master_00_1f();
  // The fixed hex also catches a change inside the HKDF function itself, which the comparison
  // below cannot, as both of its sides use that function.
  EXPECT_EQ(base::to_hex(at_rest_key(m, "rendered").view()),
            "2ab428fcbca78e6f696f795c3e43d95cf2a122417b03aec186c297bcc2a5ff5a");
  EXPECT_EQ(base::to_hex(at_rest_key(m, "ds").view()),
            "bf98218c84d9a7c5145427376acee753767b99b60ff31a1d90df93bcfcb05334");
  EXPECT_EQ(at_rest_key(m, "rendered"),
            base::hkdf_sha256_32({}, m.view(), base::to_bytes("sorv-at-rest-v1:rendered")));
  EXPECT_EQ(at_rest_key(m, ""), base::hkdf_sha256_32({}, m.view(), base::to_bytes("sorv-at-rest-v1:")));
  // The purpose is used byte for byte: a trailing space or another letter case gives a different
  // key.
  EXPECT_FALSE(at_rest_key(m, "ds") == at_rest_key(m, "ds "));
  EXPECT_FALSE(at_rest_key(m, "files") == at_rest_key(m, "Files"));
}

TEST(SealedSecret, SizesRoundTripAndRefusals) {
  auto m = master_00_1f();
  Bytes secret(32, 0xab);
  Bytes a = seal(m, kPurposeBackupKey, base::to_bytes("Quorin"), secret);
  Bytes b = seal(m, kPurposeBackupKey, base::to_bytes("Quorin"), secret);
  // 32 bytes of secret plus 40 for nonce and tag. Sealing the same input twice must differ, since
  // each call needs a fresh nonce.
  EXPECT_EQ(a.size(), 72u);
  EXPECT_NE(a, b);
  for (const Bytes& blob : {a, b}) {
    auto opened = open_sealed(m, kPurposeBackupKey, base::to_bytes("Quorin"), blob);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), secret);
  }

  Bytes empty = seal(m, kPurposeCorePin, base::to_bytes("Quorin"), {});
  EXPECT_EQ(empty.size(), 40u);
  auto opened_empty = open_sealed(m, kPurposeCorePin, base::to_bytes("Quorin"), empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_EQ(opened_empty->size(), 0u);

  // 39 bytes is one below the smallest blob, so the length check refuses it. 40 zero bytes pass
  // that check and fail authentication instead, hence the other message.
  auto too_short = open_sealed(m, kPurposeBackupKey, base::to_bytes("Quorin"), Bytes(39));
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().text(), "key-slot file is not valid: sealed blob too short");
  EXPECT_EQ(open_sealed(m, kPurposeBackupKey, base::to_bytes("Quorin"), Bytes(40)).error().text(),
            "wrong secret (or tampered slot)");

  auto other_app = open_sealed(m, kPurposeBackupKey, base::to_bytes("Other"), a);
  ASSERT_FALSE(other_app.ok());
  EXPECT_EQ(other_app.error().text(), "wrong secret (or tampered slot)");
  EXPECT_TRUE(other_app.error().is(KeySlotErrorKind::WrongSecret));
  EXPECT_FALSE(open_sealed(m, kPurposeCorePin, base::to_bytes("Quorin"), a).ok());

  // Every single flipped bit of nonce, ciphertext or tag is refused.
  for (size_t i = 0; i < a.size(); ++i) {
    Bytes bad = a;
    // Flips one bit per byte, moving with the index: bit 0 in byte 0, bit 1 in byte 9.
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_FALSE(open_sealed(m, kPurposeBackupKey, base::to_bytes("Quorin"), bad).ok()) << i;
  }
}
