// SHA-512 (FIPS 180-4), the hash under the core's Ed25519 signatures.
//
// Contract: one-shot `sorv_sha512` or incremental init / update* / final.
// `sorv_sha512_final` writes the 64-byte digest and wipes the context, since
// a context may have absorbed secret material (a seed or a nonce prefix).
// A context is used by one thread at a time; the functions keep no other
// state.
#pragma once

#include <cstddef>
#include <cstdint>

#define SORV_SHA512_BYTES 64
#define SORV_SHA512_BLOCK_BYTES 128

struct sorv_sha512_ctx {
  uint64_t state[8];
  uint64_t length_low;   // message length in bytes, low 64 bits
  uint64_t length_high;  // and the high 64 bits (length counter is 128-bit)
  uint8_t block[SORV_SHA512_BLOCK_BYTES];
  size_t block_used;
};

void sorv_sha512_init(sorv_sha512_ctx* ctx);
void sorv_sha512_update(sorv_sha512_ctx* ctx, const uint8_t* data, size_t length);
void sorv_sha512_final(sorv_sha512_ctx* ctx, uint8_t out[SORV_SHA512_BYTES]);
void sorv_sha512(const uint8_t* data, size_t length, uint8_t out[SORV_SHA512_BYTES]);

namespace sorv_ed25519 {
// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, size_t length);
}  // namespace sorv_ed25519
