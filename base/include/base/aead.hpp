// Authenticated encryption: ChaCha20-Poly1305 of RFC 8439 (12-byte nonce,
// OpenSSL libcrypto) and XChaCha20-Poly1305 (24-byte nonce, libsodium).
// Sealed output is always the ciphertext followed by the 16-byte tag.
//
// Contract: `out` spans are exactly plaintext length + 16 (seal) or
// sealed length - 16 (open); a mismatch is a caller bug and aborts. `out`
// may start at the input's first byte (in-place sealing and opening). Open
// returns false when the input is shorter than a tag or the tag does not
// verify; `out` then holds no plaintext (it is zeroed).
//
// Thread safety: free functions are safe from any thread; a
// ChaCha20Poly1305 object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/crypto.hpp"

namespace base {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kXChaChaNonceSize = 24;

using AeadKey = SecretBytes<kAeadKeySize>;
using ChaChaNonce = std::array<uint8_t, kChaChaNonceSize>;
using XChaChaNonce = std::array<uint8_t, kXChaChaNonceSize>;

// RFC 8439 ChaCha20-Poly1305 with one key kept in a reusable cipher
// context, for streams that seal many chunks under the same key.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(const AeadKey& key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  void seal(const ChaChaNonce& nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out);
  [[nodiscard]] bool open(const ChaChaNonce& nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out);

 private:
  AeadKey key_;
  void* enc_;  // EVP_CIPHER_CTX
  void* dec_;
};

void chacha20poly1305_seal(const AeadKey& key, const ChaChaNonce& nonce, ByteView aad,
                           ByteView plaintext, std::span<uint8_t> out);
[[nodiscard]] bool chacha20poly1305_open(const AeadKey& key, const ChaChaNonce& nonce, ByteView aad,
                                         ByteView sealed, std::span<uint8_t> out);

void xchacha20poly1305_seal(const AeadKey& key, const XChaChaNonce& nonce, ByteView aad,
                            ByteView plaintext, std::span<uint8_t> out);
[[nodiscard]] bool xchacha20poly1305_open(const AeadKey& key, const XChaChaNonce& nonce, ByteView aad,
                                          ByteView sealed, std::span<uint8_t> out);

}  // namespace base
