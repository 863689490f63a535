// Ed25519 and SHA-512 of the core: the published vectors, the rules where
// the core deliberately accepts more than common libraries (S >= L below
// 2^253, non-canonical public keys), and libsodium as the oracle for
// canonical inputs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/config.h"
#include "core.h"
#include "crypto/ed25519.h"
#include "store/host_key.h"
#include "crypto/ed25519_internal.h"
#include "crypto/sha512.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, so "af82" gives {0xaf, 0x82} and an empty string gives an
// empty vector. The vectors keep keys, messages and signatures as hex, and the tests turn them
// into bytes here.
Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Writes lower-case digits, high nibble first, so the result can be compared directly with the
// literals in the vectors, and a failed check prints readable hex instead of raw arrays.
std::string to_hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Takes the length from the array type: a 32-byte array gives 64 digits. Pointers and vectors do
// not bind here and must pass their size to the overload above.
template <size_t N>
std::string to_hex(const uint8_t (&data)[N]) {
  return to_hex(data, N);
}

// L, the order of the base point, little-endian.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// out = a + b over 32 little-endian bytes; returns the carry out of the top.
int add32(uint8_t out[32], const uint8_t a[32], const uint8_t b[32]) {
  // The carry is only ever 0 or 1, since 255 + 255 + 1 = 511. Both inputs are read at index i
  // before out[i] is written, so out may be the same array as a or b; the random signatures
  // further down rely on that.
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    // For example, 0xed + 0xed = 0x1da stores 0xda and carries 1 into the next byte.
    int sum = a[i] + b[i] + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return carry;
}

class Ed25519Oracle : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the
  // check for >= 0. It runs once before the suite's tests, so a test that calls libsodium should
  // use this fixture.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// ---- SHA-512 -------------------------------------------------------------

TEST(Sha512, KnownDigests) {
  // The digest is that of message written repeat times in a row. A repeat of 1 goes through the
  // one-shot call, anything larger through init, update and final, so the table covers both ways
  // in.
  struct Case {
    std::string message;
    size_t repeat;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", 1,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // 112 bytes: the padding no longer fits and a second block follows.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"a", 1000000,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    uint8_t digest[SORV_SHA512_BYTES];
    if (c.repeat == 1) {
      sorv_sha512(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), digest);
    } else {
      sorv_sha512_ctx ctx;
      sorv_sha512_init(&ctx);
      // One byte per update makes the context gather its blocks itself: 1,000,000 = 7812 * 128 +
      // 64, so final starts with half a block still pending.
      for (size_t i = 0; i < c.repeat; ++i)
        sorv_sha512_update(&ctx, reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size());
      sorv_sha512_final(&ctx, digest);
    }
    EXPECT_EQ(to_hex(digest), c.digest) << "length " << c.message.size() * c.repeat;
  }
}

// Lengths around the block and padding boundaries, fed in uneven pieces.
TEST_F(Ed25519Oracle, Sha512MatchesOracleForAnySplit) {
  std::mt19937_64 rng(512);
  // Padding needs one marker byte and a 16-byte length, so a last block holds at most 111 message
  // bytes. The range up to 400 crosses that limit at 111/112, 239/240 and 367/368, and the block
  // edges at 128, 256 and 384.
  for (size_t length = 0; length <= 400; ++length) {
    Bytes message(length);
    for (auto& b : message) b = static_cast<uint8_t>(rng());
    uint8_t expected[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expected, message.data(), message.size());

    sorv_sha512_ctx ctx;
    sorv_sha512_init(&ctx);
    size_t at = 0;
    while (at < length) {
      // A piece is 0 to 149 bytes long: empty updates occur and must change nothing, and pieces
      // over 128 bytes cover more than a whole block in one call. The min keeps the last piece
      // inside the message.
      size_t piece = std::min<size_t>(length - at, rng() % 150);
      sorv_sha512_update(&ctx, message.data() + at, piece);
      at += piece;
    }
    uint8_t digest[SORV_SHA512_BYTES];
    sorv_sha512_final(&ctx, digest);
    ASSERT_EQ(to_hex(digest), to_hex(expected)) << "length " << length;
  }
}

// ---- RFC 8032 vectors ----------------------------------------------------

struct Vector {
  const char* name;
  // Seed, public key, message and signature are all hex; the tests decode them with from_hex
  // before use.
  const char* seed;
  const char* public_key;
  std::string message;
  const char* signature;
};

// Hex of 1023 bytes, so both signing and verifying hash over several SHA-512 blocks.
const char* kMessage1024 =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
    "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
    "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
    "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
    "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
    "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
    "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
    "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
    "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
    "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
    "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
    "c60c905c15fc910840b94c00a0b9d0";

// Other tests pick vectors by position: [0] is TEST 1, also handed out by the random hook of
// CoreHostKey, and [2] is TEST 3. Add new entries at the end to keep those indices valid.
std::vector<Vector> rfc8032_vectors() {
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kMessage1024,
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : rfc8032_vectors()) {
    SCOPED_TRACE(v.name);
    const Bytes seed = from_hex(v.seed);
    const Bytes message = from_hex(v.message);
    uint8_t pk[ED25519_PUBLIC_KEY_BYTES], sk[ED25519_PRIVATE_KEY_BYTES];
    // The seed alone determines both keys, which is what lets the results be compared with fixed
    // hex.
    sorv_ed25519_create_keypair(pk, sk, seed.data());
    EXPECT_EQ(to_hex(pk), v.public_key);
    // The 64-byte private key is the 32-byte seed followed by the 32-byte public key. Signing
    // therefore needs no separate public key argument.
    EXPECT_EQ(to_hex(sk), std::string(v.seed) + v.public_key);

    uint8_t sig[ED25519_SIGNATURE_BYTES], again[ED25519_SIGNATURE_BYTES];
    sorv_ed25519_sign_detached(sig, message.data(), message.size(), sk);
    EXPECT_EQ(to_hex(sig), v.signature);
    sorv_ed25519_sign_detached(again, message.data(), message.size(), sk);
    EXPECT_EQ(to_hex(again), to_hex(sig)) << "signing is deterministic";

    EXPECT_EQ(sorv_ed25519_verify_detached(sig, message.data(), message.size(), pk), 1);
    // An added zero byte leaves all earlier bytes as they were, so this fails if verification
    // ignores the length it is given.
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_EQ(sorv_ed25519_verify_detached(sig, longer.data(), longer.size(), pk), 0);
    // An empty message has no byte to flip. Otherwise the middle one changes: for "af82" that is
    // index 1, from 0x82 to 0x83.
    if (!message.empty()) {
      Bytes flipped = message;
      flipped[flipped.size() / 2] ^= 0x01;
      EXPECT_EQ(sorv_ed25519_verify_detached(sig, flipped.data(), flipped.size(), pk), 0);
    }
  }
}

// ---- verification rules --------------------------------------------------

TEST(Ed25519, SignatureWithTopBitsOfSSetIsRefused) {
  const Vector v = rfc8032_vectors()[0];
  const Bytes pk = from_hex(v.public_key);
  const Bytes good = from_hex(v.signature);
  // The untouched signature has to pass first; otherwise the refusals below could come from
  // something other than the added bit.
  ASSERT_EQ(sorv_ed25519_verify_detached(good.data(), nullptr, 0, pk.data()), 1);
  // Byte 63 is the top byte of the little-endian S, so its bits 5, 6 and 7 stand for 2^253, 2^254
  // and 2^255. TEST 1 ends in 0x0b, and setting bit 5 makes it 0x2b.
  for (int bit : {5, 6, 7}) {
    Bytes sig = good;
    sig[63] |= static_cast<uint8_t>(1 << bit);
    EXPECT_EQ(sorv_ed25519_verify_detached(sig.data(), nullptr, 0, pk.data()), 0) << "bit " << bit;
  }
}

TEST_F(Ed25519Oracle, SPlusOrderIsAcceptedBelowTwoTo253) {
  // TEST 1 first, as the published case; then random signatures, where S + L
  // sometimes reaches 2^253 and must then be refused by the top-bit rule.
  const Vector v = rfc8032_vectors()[0];
  Bytes sig = from_hex(v.signature);
  const Bytes pk = from_hex(v.public_key);
  uint8_t s_plus_l[32];
  // L times the base point is the identity, so S and S + L satisfy the same verification equation.
  // Here the top bytes add up to 0x0b + 0x10 = 0x1b: nothing carries out, and the three top bits
  // stay clear, as the next check requires.
  ASSERT_EQ(add32(s_plus_l, sig.data() + 32, kOrder), 0);
  ASSERT_EQ(s_plus_l[31] & 0xe0, 0);
  std::memcpy(sig.data() + 32, s_plus_l, 32);
  EXPECT_EQ(sorv_ed25519_verify_detached(sig.data(), nullptr, 0, pk.data()), 1);
  // The reason the core cannot use libsodium for this.
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), nullptr, 0, pk.data()), 0);

  std::mt19937_64 rng(253);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    uint8_t seed[32], pub[32], priv[64], signature[64], message[16];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    for (auto& b : message) b = static_cast<uint8_t>(rng());
    sorv_ed25519_create_keypair(pub, priv, seed);
    sorv_ed25519_sign_detached(signature, message, sizeof message, priv);
    // Adds in place over the S half. S is below L and L is below 2^253, so the sum stays below
    // 2^254 and the returned carry can be ignored.
    add32(signature + 32, signature + 32, kOrder);
    // The expected result is worked out from the sum itself, by the same three top bits of byte 63
    // that the refusal test above sets.
    const bool below = (signature[63] & 0xe0) == 0;
    EXPECT_EQ(sorv_ed25519_verify_detached(signature, message, sizeof message, pub), below ? 1 : 0);
    (below ? accepted : refused)++;
  }
  // S + L is below 2L, which is only just above 2^253, so a refusal needs an S very close to L.
  // Only the accepted count is therefore required to be nonzero.
  EXPECT_GT(accepted, 0);
}

// Encodings of the identity and of the point with y = 0 beside their
// canonical forms: y >= p, and x = 0 with the sign bit set.
TEST(Ed25519, NonCanonicalPublicKeysDecodeLikeTheirReducedForm) {
    // Thirty 0xff bytes, the middle of p = 2^255 - 19, which is ed, thirty times ff, then 7f in
    // little-endian order. Starting with ee instead gives p + 1.
    const std::string ones(60, 'f');
  struct Case {
    const char* what;
    // Both encodings are 64 hex digits: y in the low 255 bits and the sign of x in the top bit, so
    // a last byte of 7f becomes ff when the sign is set.
    std::string encoding;
    std::string canonical;
  };
  const std::string zero(64, '0');
  // With y = 1 the only x is 0, which has no sign, so the sign bit disappears from the canonical
  // form. With y = 0 there are two nonzero x, so the last case keeps its sign bit: ff at the end
  // becomes 80.
  const std::vector<Case> cases = {
      {"y = p + 1", "ee" + ones + "7f", "01" + zero.substr(2)},
      {"y = 1, x = 0 with sign bit", "01" + zero.substr(2, 60) + "80", "01" + zero.substr(2)},
      {"y = p + 1, x = 0 with sign bit", "ee" + ones + "ff", "01" + zero.substr(2)},
      {"y = p", "ed" + ones + "7f", zero},
      {"y = p, sign bit", "ed" + ones + "ff", zero.substr(0, 62) + "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes enc = from_hex(c.encoding);
    const Bytes canon = from_hex(c.canonical);
    sorv_ge_p3 a, b;
    // Decoding yields the negated point, but it does so for both encodings, so comparing the two
    // results is still sound. A return of 0 means the bytes were accepted as a point.
    ASSERT_EQ(sorv_ge_frombytes_negate_vartime(&a, enc.data()), 0);
    ASSERT_EQ(sorv_ge_frombytes_negate_vartime(&b, canon.data()), 0);
    uint8_t ea[32], eb[32];
    // The points are compared through their encodings, because one point can be held in different
    // projective coordinates and the structs need not match byte for byte.
    sorv_ge_p3_tobytes(ea, &a);
    sorv_ge_p3_tobytes(eb, &b);
    EXPECT_EQ(to_hex(ea), to_hex(eb));
  }
}

// Under the identity as public key, R = S * B signs every message; the
// core accepts it under each encoding of the identity, libsodium under none.
TEST_F(Ed25519Oracle, SignatureUnderNonCanonicalIdentityKeyVerifies) {
  const std::string zero(64, '0');
  const std::vector<std::string> keys = {
      "01" + zero.substr(2),
      "ee" + std::string(60, 'f') + "7f",
      "01" + zero.substr(2, 60) + "80",
  };
  uint8_t sig[64], scalar[64];
  randombytes_buf(scalar, sizeof scalar);
  // Reducing 64 random bytes mod L gives a canonical S, written straight into the second half of
  // the signature.
  crypto_core_ed25519_scalar_reduce(sig + 32, scalar);
  // R must be exactly S * B. The clamping variant would alter the scalar first, and R would no
  // longer belong to the S stored beside it.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig, sig + 32), 0);
  const uint8_t message[] = {'h', 'i'};
  for (const auto& hex : keys) {
    const Bytes pk = from_hex(hex);
    // Verification compares R with S * B minus hash * A. The hash covers the key bytes and so
    // differs for each encoding, but with A as the identity its term vanishes and one signature
    // serves all three.
    EXPECT_EQ(sorv_ed25519_verify_detached(sig, message, sizeof message, pk.data()), 1) << hex;
    // libsodium turns away public keys of small order, which is why even the canonical encoding in
    // the first entry fails there.
    EXPECT_NE(crypto_sign_verify_detached(sig, message, sizeof message, pk.data()), 0) << hex;
  }
}

// y = 2..99: those for which (y^2 - 1) / (d y^2 + 1) is a square mod p
// (worked out apart from this code) decode; the rest are refused.
TEST(Ed25519, PointsOffTheCurveAreRefused) {
  const std::vector<int> on_curve = {3,  4,  5,  6,  9,  10, 14, 15, 16, 18, 19, 21, 23, 24,
                                     25, 26, 27, 28, 29, 30, 32, 33, 35, 37, 39, 40, 42, 43,
                                     44, 48, 51, 52, 54, 55, 56, 57, 58, 60, 61, 62, 63, 65,
                                     67, 70, 75, 77, 78, 84, 85, 86, 87, 89, 90, 91, 97};
  for (int y = 2; y < 100; ++y) {
    // The first byte takes y and the rest are zero, so the sign bit is clear and the encoding is
    // canonical.
    uint8_t enc[32] = {static_cast<uint8_t>(y)};
    const bool expected = std::find(on_curve.begin(), on_curve.end(), y) != on_curve.end();
    sorv_ge_p3 p;
    EXPECT_EQ(sorv_ge_frombytes_negate_vartime(&p, enc) == 0, expected) << "y = " << y;
    // A key that does not decode has to come out of verification as a plain 0, the same answer as
    // for a wrong signature.
    if (!expected) {
      const uint8_t sig[64] = {};
      EXPECT_EQ(sorv_ed25519_verify_detached(sig, nullptr, 0, enc), 0) << "y = " << y;
    }
  }
}

// ---- libsodium as oracle -------------------------------------------------

TEST_F(Ed25519Oracle, RandomSeedsSignLikeLibsodiumAndVerifyBothWays) {
  // The fixed generator seed makes each run produce the same pairs, so a failure reported as "pair
  // N" can be reproduced.
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 1000; ++i) {
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    // Every tenth message may be up to 2999 bytes long, the others up to 199; a length of zero can
    // occur in both.
    Bytes message(i % 10 == 0 ? rng() % 3000 : rng() % 200);
    for (auto& b : message) b = static_cast<uint8_t>(rng());
    SCOPED_TRACE("pair " + std::to_string(i) + ", seed " + to_hex(seed));

    uint8_t pk[32], sk[64], sodium_pk[32], sodium_sk[64];
    sorv_ed25519_create_keypair(pk, sk, seed);
    crypto_sign_seed_keypair(sodium_pk, sodium_sk, seed);
    ASSERT_EQ(to_hex(pk), to_hex(sodium_pk));
    // Both libraries lay out the private key as seed then public key, so keys as well as
    // signatures can be swapped between them.
    ASSERT_EQ(to_hex(sk), to_hex(sodium_sk));

    uint8_t sig[64], sodium_sig[64];
    sorv_ed25519_sign_detached(sig, message.data(), message.size(), sk);
    crypto_sign_detached(sodium_sig, nullptr, message.data(), message.size(), sodium_sk);
    ASSERT_EQ(to_hex(sig), to_hex(sodium_sig));

    // Each side checks the other's signature. Success is 0 for libsodium but 1 for the core, so
    // the two expected values differ on purpose.
    ASSERT_EQ(crypto_sign_verify_detached(sig, message.data(), message.size(), pk), 0);
    ASSERT_EQ(sorv_ed25519_verify_detached(sodium_sig, message.data(), message.size(), sodium_pk), 1);

    // A changed byte anywhere in R, S or the message is refused.
    Bytes bad(sig, sig + 64);
    // The mask is 1 to 255, never 0, so the XOR is sure to change the byte it hits.
    bad[rng() % 32] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(sorv_ed25519_verify_detached(bad.data(), message.data(), message.size(), pk), 0);
    bad.assign(sig, sig + 64);
    // Picks bytes 32 to 62 and leaves the top byte of S alone. Such a change moves S by less than
    // 2^248, so it can never amount to a multiple of L, which the core would accept.
    bad[32 + rng() % 31] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(sorv_ed25519_verify_detached(bad.data(), message.data(), message.size(), pk), 0);
    // Guards the modulo below, which would divide by zero for an empty message.
    if (!message.empty()) {
      Bytes changed = message;
      changed[rng() % changed.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      EXPECT_EQ(sorv_ed25519_verify_detached(sig, changed.data(), changed.size(), pk), 0);
    }
  }
}

TEST_F(Ed25519Oracle, OtherKeysSignatureIsRefused) {
  uint8_t seed_a[32] = {1}, seed_b[32] = {2};
  uint8_t pk_a[32], sk_a[64], pk_b[32], sk_b[64], sig[64];
  sorv_ed25519_create_keypair(pk_a, sk_a, seed_a);
  sorv_ed25519_create_keypair(pk_b, sk_b, seed_b);
  // sizeof counts the terminating zero, so 11 bytes are signed and verified. The check with pk_a
  // shows the signature is good, which leaves the key as the only reason for the refusal with
  // pk_b.
  const uint8_t message[] = "host hello";
  sorv_ed25519_sign_detached(sig, message, sizeof message, sk_a);
  EXPECT_EQ(sorv_ed25519_verify_detached(sig, message, sizeof message, pk_a), 1);
  EXPECT_EQ(sorv_ed25519_verify_detached(sig, message, sizeof message, pk_b), 0);
}

// ---- host key ------------------------------------------------------------

// A core whose random source hands out TEST 1's seed and whose log lines are
// captured; its files live in a folder of the test's own.
class CoreHostKey : public ::testing::Test {
 protected:
  // The hooks receive this through their user pointer. random_calls counts calls, not bytes, which
  // is how the tests tell whether a new key was drawn.
  struct Capture {
    std::string log;
    int random_calls = 0;
  };

  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/sorv-hostkey-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Cores are freed here, while capture_ still exists, because their hooks hold a pointer to it.
    for (auto* core : cores_) sorv_core_free(core);
    std::filesystem::remove_all(dir_);
  }

  // Starts from the platform's default hooks and replaces only the user pointer, the random source
  // and the print function. The fixture keeps ownership of the core; tests must not free it.
  sorv_core_ctx* new_core() {
    sorv_hooks hooks = sorv_platform_default_hooks();
    hooks.user = &capture_;
    hooks.random = [](void* user, uint8_t* buf, size_t len) {
      auto* c = static_cast<Capture*>(user);
      c->random_calls++;
      const Bytes seed = from_hex(rfc8032_vectors()[0].seed);
      // A request for 32 bytes gets the seed exactly; a longer one gets it repeated from the
      // start.
      for (size_t i = 0; i < len; ++i) buf[i] = seed[i % seed.size()];
      return 0;
    };
    hooks.print = [](void* user, int, const char* text, size_t len) {
      static_cast<Capture*>(user)->log.append(text, len);
    };
    sorv_core_ctx* core = sorv_core_new_with_hooks(hooks);
    // Every core of one test shares dir_, so a second core finds what the first one stored. The
    // folder is set before the core is handed out, ahead of any load or save by the test.
    std::snprintf(core->files_dir, sizeof core->files_dir, "%s", dir_.c_str());
    cores_.push_back(core);
    return core;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string dir_;
  // Shared by all cores of a test, so counts and log lines add up across them unless the test
  // clears them.
  Capture capture_;
  std::vector<sorv_core_ctx*> cores_;
};

TEST_F(CoreHostKey, CreatedOnceFromTheRandomSourceThenKeptAcrossRestarts) {
  const Vector v = rfc8032_vectors()[0];
  sorv_core_ctx* first = new_core();
  uint8_t id[32], again[32];
  ASSERT_EQ(sorv_core_get_host_id(first, id), 32);
  ASSERT_EQ(sorv_core_get_host_id(first, again), 32);
  EXPECT_EQ(to_hex(id), v.public_key);
  EXPECT_EQ(to_hex(again), v.public_key);
  // Two requests for the id cost one draw: the second answer comes from the key already made.
  EXPECT_EQ(capture_.random_calls, 1);
  EXPECT_EQ(count(capture_.log, "Creating new host key"), 1u) << capture_.log;
  // d7 5a 98 are the first three bytes of TEST 1's public key, so the logged id is tied to the key
  // actually returned.
  EXPECT_EQ(count(capture_.log, "New host id: d7 5a 98"), 1u) << capture_.log;
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/" + SORV_CONFIG_FILE));

  uint8_t sig[64];
  EXPECT_EQ(sorv_core_host_sign(first, nullptr, 0, sig), 0);
  EXPECT_EQ(to_hex(sig), v.signature);

  // The next start reads the seed back and makes no new key.
  capture_.log.clear();
  sorv_core_ctx* second = new_core();
  // The restart is a second core on the same folder. The load must come before the id is asked
  // for, so that the stored seed is in place and no key needs to be created.
  ASSERT_EQ(sorv_config_load(second), 0);
  ASSERT_EQ(sorv_core_get_host_id(second, id), 32);
  EXPECT_EQ(to_hex(id), v.public_key);
  // The count is still the single draw made by the first core.
  EXPECT_EQ(capture_.random_calls, 1);
  EXPECT_EQ(count(capture_.log, "Creating new host key"), 0u) << capture_.log;
}

TEST_F(CoreHostKey, StoredSeedGivesItsKeyPair) {
  const Vector v = rfc8032_vectors()[2];
  const Bytes seed = from_hex(v.seed);
  const Bytes message = from_hex(v.message);
  sorv_core_ctx* core = new_core();
  // TEST 3's seed differs from the TEST 1 seed the random hook would supply, so a matching id
  // shows that the stored seed was used.
  sorv_core_set_host_seed(core, seed.data());
  uint8_t id[32], sig[64];
  ASSERT_EQ(sorv_core_get_host_id(core, id), 32);
  EXPECT_EQ(to_hex(id), v.public_key);
  EXPECT_EQ(sorv_core_host_sign(core, message.data(), message.size(), sig), 0);
  EXPECT_EQ(to_hex(sig), v.signature);
  EXPECT_EQ(capture_.random_calls, 0);
  EXPECT_EQ(capture_.log, "");
}

// ---- internals -----------------------------------------------------------

TEST(Ed25519, BaseTablesMatchTheirDerivation) {
    // Static storage keeps the 32 * 8 + 8 precomputed points off the stack.
    static sorv_ge_precomp table[32][8], odd[8];
  sorv_ed25519_compute_base_tables(table, odd);
  // memcmp needs the same bytes, not just equal field values, so a change to how the derivation
  // represents its results also requires new stored tables.
  EXPECT_EQ(std::memcmp(table, sorv_ed25519_base_table, sizeof table), 0);
  EXPECT_EQ(std::memcmp(odd, sorv_ed25519_base_odd, sizeof odd), 0);
}

TEST_F(Ed25519Oracle, ScalarReductionMatchesOracle) {
  std::mt19937_64 rng(7);
  // The two extremes of a 512-bit input, 0 and 2^512 - 1, come before L and the random values.
  std::vector<Bytes> inputs = {Bytes(64, 0x00), Bytes(64, 0xff)};
  Bytes order(kOrder, kOrder + 32);
  // The reduction reads 64 bytes, so the 32-byte L is widened with zeros in its high half, which
  // leaves its little-endian value unchanged.
  order.resize(64, 0);
  inputs.push_back(order);  // L itself reduces to 0
  for (int i = 0; i < 200; ++i) {
    Bytes in(64);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    inputs.push_back(in);
  }
  for (const auto& in : inputs) {
    uint8_t ours[32], expected[32];
    sorv_sc_reduce(ours, in.data());
    crypto_core_ed25519_scalar_reduce(expected, in.data());
    EXPECT_EQ(to_hex(ours), to_hex(expected)) << to_hex(in.data(), in.size());
  }
}

}  // namespace
