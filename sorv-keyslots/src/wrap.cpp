/*
 * Allocates buffers and checks lengths around the AEAD primitive. A nonce must not be used twice
 * with the same key.
 */
#include "wrap.hpp"

#include "base/aead.hpp"

namespace wrap {

base::Bytes seal(const Key& key, const Nonce& nonce, base::ByteView plaintext, base::ByteView aad) {
  base::Bytes out(plaintext.size() + base::kAeadTagSize);
  base::xchacha20poly1305_seal(key, nonce, aad, plaintext, out);
  return out;
}

std::optional<base::SecretBuffer> open(const Key& key, const Nonce& nonce, base::ByteView sealed,
                                       base::ByteView aad) {
  // Without this check the unsigned subtraction below would wrap to a huge size. Input of exactly
  // the tag's length is allowed and stands for empty plaintext.
  if (sealed.size() < base::kAeadTagSize) return std::nullopt;
  base::SecretBuffer out(sealed.size() - base::kAeadTagSize);
  if (!base::xchacha20poly1305_open(key, nonce, aad, sealed, std::span<uint8_t>(out.data(), out.size())))
    return std::nullopt;
  return out;
}

}  // namespace wrap
