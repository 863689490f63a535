/*
 * Wraps libcrypto's SHA-256, HMAC, wiping and comparison, and draws random bytes from the pool.
 * The one-shot hashes and random_fill() abort the process on failure, so their callers have no
 * error to handle.
 */
#include "base/crypto.hpp"

#include "base/random_pool.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("sha256: libcrypto failure\n", stderr);
    std::abort();
  }
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // An empty view may hold a null pointer; this gives libcrypto a real address, and the length of
  // 0 keeps it from being read.
  static const uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out.data(), &len)) {
    std::fputs("hmac_sha256: libcrypto failure\n", stderr);
    std::abort();
  }
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
// Defined here because destroying the unique_ptr needs the complete Impl type.
Sha256::~Sha256() = default;
void Sha256::update(ByteView data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Starts a new hash, so the object can take the next message after finish().
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

void secure_wipe(void* data, size_t size) {
  // Unlike a plain memset before a free, OPENSSL_cleanse is not optimised away.
  if (data && size) OPENSSL_cleanse(data, size);
}

void random_fill(uint8_t* out, size_t size) {
  // The kernel's bytes, buffered per thread so a nonce costs no system call.
  if (!random_pool_fill(out, size)) {
    // No key, id, salt or nonce may ever come from anything weaker.
    std::fprintf(stderr, "OS randomness: %s\n", std::strerror(errno));
    std::abort();
  }
}

Bytes random_bytes(size_t size) {
  Bytes b(size);
  random_fill(b.data(), size);
  return b;
}

// Time does not depend on where the contents differ, but unequal lengths return at once, so the
// length itself is not hidden.
bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
