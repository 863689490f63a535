// Ed25519 (RFC 8032) from a 32-byte seed, over libsodium. The seed is the
// secret; the expanded signing key exists only inside each call and is
// wiped before it returns.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/crypto.hpp"

namespace base {

using Ed25519Seed = SecretBytes<32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The compressed public point of the key pair made from `seed`.
Ed25519PublicKey ed25519_public_from_seed(const Ed25519Seed& seed);

// Detached signature of `message` under the key pair of `seed`.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);

// True when `signature` is a valid signature of `message` by `public_key`.
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature);

}  // namespace base
