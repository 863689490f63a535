/*
 * Checks HKDF, two ChaCha20-Poly1305 variants and Ed25519 against fixed published answers,
 * compared as hex. The fixed-answer AEAD tests then open what they sealed and flip single bits to
 * see the result refused. The reusable cipher runs under a random key, so it is held against the
 * one-shot function instead. hx() and range_bytes() build the inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/aead.hpp"
#include "base/ed25519_sodium.hpp"
#include "base/hex.hpp"
#include "base/hkdf.hpp"

using namespace base;

namespace {

// The result is dereferenced directly, so only valid hex may be passed.
Bytes hx(const std::string& s) { return *from_hex(s); }

// Both ends are included: 0x80 to 0x9f gives 32 bytes. The int counter lets the upper end be 0xff
// without wrapping round.
Bytes range_bytes(uint8_t from, uint8_t to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

}  // namespace

TEST(Hkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes salt = range_bytes(0x00, 0x0c);
  Bytes info = range_bytes(0xf0, 0xf9);
  EXPECT_EQ(to_hex(hkdf_sha256_extract(salt, ikm).view()),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is more than one 32-byte SHA-256 output, so expansion needs a second block, of which
  // 10 bytes are used.
  Bytes okm(42);
  hkdf_sha256(salt, ikm, info, okm.data(), okm.size());
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, Rfc5869Case3NoSaltNoInfo) {
  Bytes ikm(22, 0x0b);
  Bytes okm(42);
  hkdf_sha256({}, ikm, {}, okm.data(), okm.size());
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Aead, ChaCha20Poly1305Rfc8439Section282) {
  // The temporary buffer lives only to the end of this statement, so its pointer may be read
  // during construction but not afterwards.
  AeadKey key(range_bytes(0x80, 0x9f).data());
  ChaChaNonce nonce{};
  Bytes n = hx("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  Bytes aad = hx("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = to_bytes(kSunscreen);
  // Sealing writes the ciphertext, as long as the text, and then the 16-byte tag: 114 + 16 = 130
  // bytes here.
  Bytes out(pt.size() + kAeadTagSize);
  chacha20poly1305_seal(key, nonce, aad, pt, out);
  EXPECT_EQ(to_hex(ByteView(out).subspan(0, pt.size())),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(to_hex(ByteView(out).subspan(pt.size())), "1ae10b594f09e26a7e902ecbd0600691");

  Bytes back(pt.size());
  ASSERT_TRUE(chacha20poly1305_open(key, nonce, aad, out, back));
  EXPECT_EQ(back, pt);

  // Any flipped bit, other associated data or a cut tag is refused.
  for (size_t i : {size_t{0}, pt.size() - 1, pt.size(), out.size() - 1}) {
    // The four positions are the first and last byte of the ciphertext (0 and 113) and of the tag
    // (114 and 129).
    Bytes bad = out;
    bad[i] ^= 0x01;
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, bad, back)) << i;
  }
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, other_aad, out, back));
  // One byte short of a tag, so there is no room for any ciphertext and the output is empty.
  Bytes short_input(15);
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, short_input, {}));
}

TEST(Aead, ChaCha20Poly1305ReusableContextMatchesOneShot) {
  AeadKey key = AeadKey::random();
  ChaCha20Poly1305 cipher(key);
  for (size_t len : {size_t{0}, size_t{1}, size_t{65536}}) {
    Bytes pt(len, 0x5a);
    ChaChaNonce nonce{};
    nonce[11] = static_cast<uint8_t>(len);
    // With len 0 the sealed output is the tag alone.
    Bytes a(len + 16), b(len + 16);
    cipher.seal(nonce, to_bytes("ad"), pt, a);
    chacha20poly1305_seal(key, nonce, to_bytes("ad"), pt, b);
    EXPECT_EQ(a, b);
    Bytes back(len);
    ASSERT_TRUE(cipher.open(nonce, to_bytes("ad"), a, back));
    EXPECT_EQ(back, pt);
  }
}

TEST(Aead, XChaCha20Poly1305DraftA31) {
  AeadKey key(range_bytes(0x80, 0x9f).data());
  XChaChaNonce nonce{};
  // 0x40 to 0x57 is 24 bytes, the longer nonce of this variant.
  Bytes n = range_bytes(0x40, 0x57);
  std::copy(n.begin(), n.end(), nonce.begin());
  Bytes aad = hx("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = to_bytes(kSunscreen);
  Bytes out(pt.size() + kAeadTagSize);
  xchacha20poly1305_seal(key, nonce, aad, pt, out);
  EXPECT_EQ(to_hex(ByteView(out).subspan(0, pt.size())),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e");
  EXPECT_EQ(to_hex(ByteView(out).subspan(pt.size())), "c0875924c1c7987947deafd8780acf49");

  Bytes back(pt.size());
  ASSERT_TRUE(xchacha20poly1305_open(key, nonce, aad, out, back));
  EXPECT_EQ(back, pt);
  // back still holds the plaintext from the successful open, so the zeros expected below show that
  // the failed open overwrote it.
  out[3] ^= 0x80;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, out, back));
  EXPECT_EQ(back, Bytes(pt.size(), 0));  // no plaintext released on failure
}

TEST(Ed25519, Rfc8032Test1) {
  Ed25519Seed seed(hx("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").data());
  Ed25519PublicKey pk = ed25519_public_from_seed(seed);
  EXPECT_EQ(to_hex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty. Ed25519 signing is deterministic, so the signature can be compared with
  // a fixed value.
  Ed25519Signature sig = ed25519_sign(seed, {});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(pk, {}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pk, {}, sig));
}
