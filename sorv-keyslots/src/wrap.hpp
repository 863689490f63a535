// The key wrap of slots and sealed secrets: XChaCha20-Poly1305 with a
// caller-supplied 24-byte nonce. Output is ciphertext followed by the tag.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/crypto.hpp"

namespace wrap {

using Key = base::SecretBytes<32>;
using Nonce = std::array<uint8_t, 24>;

base::Bytes seal(const Key& key, const Nonce& nonce, base::ByteView plaintext, base::ByteView aad);

// Nothing when the input is shorter than the tag or does not authenticate.
std::optional<base::SecretBuffer> open(const Key& key, const Nonce& nonce, base::ByteView sealed,
                                       base::ByteView aad);

}  // namespace wrap
