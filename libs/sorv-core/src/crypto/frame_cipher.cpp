#include "frame_cipher.h"

#include <openssl/evp.h>

#include <climits>

namespace {

EVP_CIPHER_CTX* ctx_of(sorv_frame_cipher* c) { return static_cast<EVP_CIPHER_CTX*>(c->evp); }

// Sets the IV and direction on a keyed context; the key schedule stays.
bool start(EVP_CIPHER_CTX* ctx, const uint8_t* iv, int encrypt) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt) == 1;
}

// EVP takes int lengths; frames are bounded far below, but a caller's size_t
// is checked, not trusted.
bool fits(size_t len) { return len <= size_t(INT_MAX); }

bool crypt(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t len, uint8_t* out) {
  if (len == 0) return true;
  int n = 0;
  return EVP_CipherUpdate(ctx, out, &n, in, int(len)) == 1 && size_t(n) == len;
}

void wipe(uint8_t* p, size_t len) {
  if (p != nullptr && len > 0) OPENSSL_cleanse(p, len);
}

}  // namespace

bool sorv_frame_cipher_key(sorv_frame_cipher* c, const uint8_t key[SORV_FRAME_KEY_BYTES]) {
  sorv_frame_cipher_free(c);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(SORV_FRAME_IV_BYTES), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  c->evp = ctx;
  return true;
}

void sorv_frame_cipher_free(sorv_frame_cipher* c) {
  EVP_CIPHER_CTX_free(ctx_of(c));  // cleanses the key schedule
  c->evp = nullptr;
}

int sorv_frame_seal(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const uint8_t* pt, size_t len,
                    uint8_t* ct, uint8_t tag[SORV_FRAME_TAG_BYTES]) {
  const sorv_frame_piece one = {pt, len};
  return sorv_frame_seal_pieces(c, iv, &one, 1, ct, tag);
}

int sorv_frame_seal_pieces(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const sorv_frame_piece* pieces,
                           int count, uint8_t* ct, uint8_t tag[SORV_FRAME_TAG_BYTES]) {
  EVP_CIPHER_CTX* ctx = ctx_of(c);
  if (ctx == nullptr || count < 0 || !start(ctx, iv, 1)) return -1;
  for (int i = 0; i < count; i++) {
    if (!fits(pieces[i].len) || !crypt(ctx, pieces[i].data, pieces[i].len, ct)) return -1;
    ct += pieces[i].len;
  }
  int n = 0;
  uint8_t none[1];
  if (EVP_EncryptFinal_ex(ctx, none, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(SORV_FRAME_TAG_BYTES), tag) != 1)
    return -1;
  return 0;
}

sorv_frame_open_result sorv_frame_open(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const uint8_t* ct,
                                       size_t len, const uint8_t tag[SORV_FRAME_TAG_BYTES], uint8_t* pt,
                                       uint8_t computed[SORV_FRAME_TAG_BYTES]) {
  EVP_CIPHER_CTX* ctx = ctx_of(c);
  if (ctx == nullptr || !fits(len) || !start(ctx, iv, 0) || !crypt(ctx, ct, len, pt) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(SORV_FRAME_TAG_BYTES), const_cast<uint8_t*>(tag)) != 1) {
    wipe(pt, len);
    return SORV_FRAME_OPEN_ERROR;
  }
  int n = 0;
  uint8_t none[1];
  if (EVP_DecryptFinal_ex(ctx, none, &n) == 1) return SORV_FRAME_OPENED;
  // The tag the frame should have carried: sealing the recovered bytes under
  // the same IV gives back the received ciphertext and its tag (GCM's key
  // stream is the same both ways). Only a failing frame pays for this.
  if (computed != nullptr) {
    if (!start(ctx, iv, 1) || !crypt(ctx, pt, len, pt) || EVP_EncryptFinal_ex(ctx, none, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(SORV_FRAME_TAG_BYTES), computed) != 1) {
      wipe(pt, len);
      return SORV_FRAME_OPEN_ERROR;
    }
  }
  wipe(pt, len);
  return SORV_FRAME_TAG_MISMATCH;
}
