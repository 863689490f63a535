// The front the rest of the core signs and verifies Ed25519 through, with
// the calling convention of its other primitives, over the in-house
// implementation (ed25519.h, which keeps what peers' signers may produce
// acceptable; see there). Keys come from a 32-byte seed; the private key is
// the seed followed by the public key. 0 on success, -1 when no
// implementation is available.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

int sorv_ed25519_keypair(const uint8_t seed[32], uint8_t pub[32], uint8_t priv[64]);
int sorv_ed25519_sign(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t priv[64]);
// 1 when the signature is valid, else 0.
int sorv_ed25519_verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pub[32]);
