// Ed25519 signatures (RFC 8032, pure variant over SHA-512): the in-house
// implementation. The rest of the core signs and verifies through the front
// (ed25519_front.h); this engine is the crypto layer's own.
//
// Keys come from a 32-byte seed. The private key is 64 bytes: the seed
// followed by the public key; signing re-derives the scalar and the nonce
// prefix from the seed every time. Signing runs in constant time and cannot
// fail; verification answers 1 (valid) or 0 (invalid) and nothing else.
//
// Verification deliberately accepts what peers' signers may produce beyond
// the strict RFC checks: an S of L or more as long as S < 2^253 (only the
// top three bits of the last byte are refused), and public keys whose y is
// not reduced below p or whose x is zero with the sign bit set. Other
// libraries refuse these, so they must not stand in for this one.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define ED25519_SEED_BYTES 32
#define ED25519_PUBLIC_KEY_BYTES 32
#define ED25519_PRIVATE_KEY_BYTES 64
#define ED25519_SIGNATURE_BYTES 64

// public_key = encode(s * B) with s the clamped first half of SHA-512(seed);
// private_key = seed || public_key.
void sorv_ed25519_create_keypair(uint8_t public_key[ED25519_PUBLIC_KEY_BYTES],
                            uint8_t private_key[ED25519_PRIVATE_KEY_BYTES],
                            const uint8_t seed[ED25519_SEED_BYTES]);

// Signs `length` bytes of `message` with a private key from
// sorv_ed25519_create_keypair. The signature must not overlap the message.
void sorv_ed25519_sign_detached(uint8_t signature[ED25519_SIGNATURE_BYTES], const uint8_t* message,
                  size_t length, const uint8_t private_key[ED25519_PRIVATE_KEY_BYTES]);

// 1 when `signature` is valid for `message` under `public_key`, else 0.
int sorv_ed25519_verify_detached(const uint8_t signature[ED25519_SIGNATURE_BYTES], const uint8_t* message,
                   size_t length, const uint8_t public_key[ED25519_PUBLIC_KEY_BYTES]);
