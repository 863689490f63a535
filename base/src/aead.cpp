/*
 * Encrypts and decrypts with ChaCha20-Poly1305 through OpenSSL and XChaCha20-Poly1305 through
 * libsodium, with the tag stored right after the ciphertext. A ChaCha20Poly1305 object keys one
 * context per direction when built, and each message then supplies only its nonce. The free
 * functions take the key on every call. Input that is too short or fails authentication makes an
 * open return false, while wrongly sized output spans and library failures abort the process.
 */
#include "base/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void init_sodium() {
  // The static initialiser runs once even when several threads arrive together. sodium_init
  // returns 1 if the library was already initialised, so only a negative value is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium failed to initialise");
}

// An empty view may carry a null pointer, so libsodium gets the address of a dummy byte instead;
// the length passed with it is 0, so that byte is not read.
const uint8_t* ptr_or_empty(ByteView v) {
  static const uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

EVP_CIPHER_CTX* new_ctx(const AeadKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) fatal("ChaCha20-Poly1305: out of memory");
  // The order matters: the cipher is chosen first, then the nonce length, then the key. No nonce
  // is set yet; seal and open supply it.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kChaChaNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    fatal("ChaCha20-Poly1305: cipher setup failed");
  return ctx;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(const AeadKey& key)
    : key_(key), enc_(new_ctx(key, true)), dec_(new_ctx(key, false)) {}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

void ChaCha20Poly1305::seal(const ChaChaNonce& nonce, ByteView aad, ByteView plaintext,
                            std::span<uint8_t> out) {
  // The span must fit exactly: with a 16-byte tag, 100 bytes of plaintext need 116 bytes of
  // output.
  if (out.size() != plaintext.size() + kAeadTagSize) fatal("ChaCha20-Poly1305: output size mismatch");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
  int len = 0;
  // Passing only a nonce restarts the context for a new message and keeps its key. This changes
  // the context, so two threads must not seal on one object at once.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) fatal("ChaCha20-Poly1305 encrypt failed");
  // A null output pointer marks the bytes as associated data, which must be fed before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fatal("ChaCha20-Poly1305 encrypt failed");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    fatal("ChaCha20-Poly1305 encrypt failed");
  // The tag can be read only after the final step, which itself adds no bytes for this cipher.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1)
    fatal("ChaCha20-Poly1305 encrypt failed");
}

bool ChaCha20Poly1305::open(const ChaChaNonce& nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out) {
  if (sealed.size() < kAeadTagSize) return false;
  size_t n = sealed.size() - kAeadTagSize;
  if (out.size() != n) fatal("ChaCha20-Poly1305: output size mismatch");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
  int len = 0;
  uint8_t tag[kAeadTagSize];
  // Copied because the control call below takes a non-const pointer.
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  // The first failing step ends the chain. Plaintext reaches `out` before the final step has
  // checked the tag.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  // Removes the unauthenticated plaintext, so a caller that ignores the result finds none.
  if (!ok && n > 0) secure_wipe(out.data(), n);
  return ok;
}

void chacha20poly1305_seal(const AeadKey& key, const ChaChaNonce& nonce, ByteView aad, ByteView plaintext,
                           std::span<uint8_t> out) {
  // Sets up and frees both contexts on each call; for many messages under one key, keep an object
  // instead.
  ChaCha20Poly1305(key).seal(nonce, aad, plaintext, out);
}

bool chacha20poly1305_open(const AeadKey& key, const ChaChaNonce& nonce, ByteView aad, ByteView sealed,
                           std::span<uint8_t> out) {
  return ChaCha20Poly1305(key).open(nonce, aad, sealed, out);
}

void xchacha20poly1305_seal(const AeadKey& key, const XChaChaNonce& nonce, ByteView aad, ByteView plaintext,
                            std::span<uint8_t> out) {
  init_sodium();
  if (out.size() != plaintext.size() + kAeadTagSize) fatal("XChaCha20-Poly1305: output size mismatch");
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &clen, ptr_or_empty(plaintext), plaintext.size(),
                                                 ptr_or_empty(aad), aad.size(), nullptr, nonce.data(),
                                                 key.data()) != 0)
    fatal("XChaCha20-Poly1305 encrypt cannot fail");
}

bool xchacha20poly1305_open(const AeadKey& key, const XChaChaNonce& nonce, ByteView aad, ByteView sealed,
                            std::span<uint8_t> out) {
  init_sodium();
  if (sealed.size() < kAeadTagSize) return false;
  if (out.size() != sealed.size() - kAeadTagSize) fatal("XChaCha20-Poly1305: output size mismatch");
  static uint8_t scratch = 0;
  unsigned long long mlen = 0;
  uint8_t* dst = out.empty() ? &scratch : out.data();
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &mlen, nullptr, sealed.data(), sealed.size(),
                                                      ptr_or_empty(aad), aad.size(), nonce.data(), key.data());
  if (rc != 0) {
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace base
