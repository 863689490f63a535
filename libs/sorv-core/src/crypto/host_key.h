// The host key: this core's Ed25519 key pair, whose public half is the host
// id. Its seed is kept in sorv.conf. Also the small signature front the rest
// of the core uses (Ed25519 in-house).
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;

// Writes the host id and returns 32. Creates the host key from 32 random
// bytes when none exists yet ("Creating new host key", "New host id: ..")
// and saves the configuration.
int sorv_core_get_host_id(sorv_core_ctx* core, uint8_t out[32]);
// Derives the host key pair from a stored seed and marks it present.
void sorv_core_set_host_seed(sorv_core_ctx* core, const uint8_t seed[32]);
// Ed25519 signature of the data with the host's private key; 0 or -1.
int sorv_core_host_sign(sorv_core_ctx* core, const uint8_t* data, size_t len, uint8_t sig[64]);

// Ed25519 (RFC 8032). The private key is the seed followed by the public key.
// 0 on success, -1 when no implementation is available.
int sorv_ed25519_keypair(const uint8_t seed[32], uint8_t pub[32], uint8_t priv[64]);
int sorv_ed25519_sign(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t priv[64]);
// 1 when the signature is valid, else 0.
int sorv_ed25519_verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pub[32]);
