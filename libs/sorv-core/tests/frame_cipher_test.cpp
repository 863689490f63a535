// The peer frames' AES-128-GCM against mbedTLS's as an independent oracle:
// the same bytes and tags at every size a frame takes, and what opening does
// with a frame that was altered.
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <vector>

#include "crypto/frame_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

Bytes payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
  return b;
}

struct Keyed {
  sorv_frame_cipher c{};
  Keyed() { EXPECT_TRUE(sorv_frame_cipher_key(&c, kKey)); }
  ~Keyed() { sorv_frame_cipher_free(&c); }
};

TEST(FrameCipher, SealsTheBytesAndTagsMbedTlsDoesAtEveryFrameSize) {
  mbedtls_gcm_context ref;
  mbedtls_gcm_init(&ref);
  ASSERT_EQ(mbedtls_gcm_setkey(&ref, MBEDTLS_CIPHER_ID_AES, kKey, 128), 0);
  Keyed seal, open;
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1180u, 65536u, 65537u}) {
    Bytes pt = payload(n), ct(n), tag(16), want_ct(n), want_tag(16);
    ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&ref, MBEDTLS_GCM_ENCRYPT, n, kIv, sizeof kIv, nullptr, 0, pt.data(),
                                        want_ct.data(), 16, want_tag.data()),
              0);
    ASSERT_EQ(sorv_frame_seal(&seal.c, kIv, pt.data(), n, ct.data(), tag.data()), 0) << n;
    EXPECT_EQ(ct, want_ct) << n;
    EXPECT_EQ(tag, want_tag) << n;
    Bytes back(n, 0xee);
    EXPECT_EQ(sorv_frame_open(&open.c, kIv, ct.data(), n, tag.data(), back.data(), nullptr), SORV_FRAME_OPENED) << n;
    EXPECT_EQ(back, pt) << n;
  }
  // Sealing in place gives the same bytes.
  Bytes in_place = payload(300), tag(16), want(300), want_tag(16);
  ASSERT_EQ(sorv_frame_seal(&seal.c, kIv, in_place.data(), 300, want.data(), want_tag.data()), 0);
  ASSERT_EQ(sorv_frame_seal(&seal.c, kIv, in_place.data(), 300, in_place.data(), tag.data()), 0);
  EXPECT_EQ(in_place, want);
  EXPECT_EQ(tag, want_tag);
  mbedtls_gcm_free(&ref);
}

TEST(FrameCipher, AnAlteredFrameIsRefusedWithNothingOpenedAndTheTagItShouldHaveHad) {
  Keyed k;
  const Bytes pt = payload(1000);
  Bytes ct(pt.size()), tag(16);
  ASSERT_EQ(sorv_frame_seal(&k.c, kIv, pt.data(), pt.size(), ct.data(), tag.data()), 0);
  struct Case {
    const char* what;
    size_t at;  // index into ciphertext, then tag
  };
  const Case cases[] = {{"first ciphertext byte", 0}, {"last ciphertext byte", 999}, {"tag byte", 1000 + 7}};
  for (const Case& c : cases) {
    Bytes bad_ct = ct, bad_tag = tag;
    if (c.at < ct.size())
      bad_ct[c.at] ^= 0x10;
    else
      bad_tag[c.at - ct.size()] ^= 0x01;
    Bytes out(ct.size(), 0xee), computed(16);
    EXPECT_EQ(sorv_frame_open(&k.c, kIv, bad_ct.data(), bad_ct.size(), bad_tag.data(), out.data(), computed.data()),
              SORV_FRAME_TAG_MISMATCH)
        << c.what;
    EXPECT_EQ(out, Bytes(ct.size(), 0)) << c.what << ": nothing unauthenticated is handed on";
    // The tag reported is that of the ciphertext as received: the sender's
    // when only the tag was altered.
    if (c.at >= ct.size()) {
      EXPECT_EQ(computed, tag) << c.what;
    } else {
      EXPECT_NE(computed, tag) << c.what;
      // Opening the altered ciphertext with the tag reported succeeds: it is its true tag.
      EXPECT_EQ(sorv_frame_open(&k.c, kIv, bad_ct.data(), bad_ct.size(), computed.data(), out.data(), nullptr),
                SORV_FRAME_OPENED)
          << c.what;
    }
  }
  // The context still opens good frames afterwards.
  Bytes out(ct.size());
  EXPECT_EQ(sorv_frame_open(&k.c, kIv, ct.data(), ct.size(), tag.data(), out.data(), nullptr), SORV_FRAME_OPENED);
  EXPECT_EQ(out, pt);
}

TEST(FrameCipher, AnUnkeyedContextNeitherSealsNorOpens) {
  sorv_frame_cipher c{};
  Bytes pt = payload(32), ct(32), tag(16);
  EXPECT_EQ(sorv_frame_seal(&c, kIv, pt.data(), pt.size(), ct.data(), tag.data()), -1);
  EXPECT_EQ(sorv_frame_open(&c, kIv, ct.data(), ct.size(), tag.data(), pt.data(), nullptr), SORV_FRAME_OPEN_ERROR);
  EXPECT_EQ(pt, Bytes(32, 0));
  sorv_frame_cipher_free(&c);  // freeing an unkeyed context is harmless
}

}  // namespace
