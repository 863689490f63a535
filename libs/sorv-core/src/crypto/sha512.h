// SHA-512 (FIPS 180-4), the hash under the core's Ed25519 signatures, taken
// from mbedTLS, which the core links for its other hashes anyway.
//
// Contract: one-shot `sorv_sha512` or incremental init / update* / final.
// `sorv_sha512_final` writes the 64-byte digest and wipes the context, since
// a context may have absorbed secret material (a seed or a nonce prefix).
// A context is used by one thread at a time; the functions keep no other
// state.
#pragma once

#include <mbedtls/sha512.h>

#include <cstddef>
#include <cstdint>

#define SORV_SHA512_BYTES 64

struct sorv_sha512_ctx {
  mbedtls_sha512_context m;
};

void sorv_sha512_init(sorv_sha512_ctx* ctx);
void sorv_sha512_update(sorv_sha512_ctx* ctx, const uint8_t* data, size_t length);
void sorv_sha512_final(sorv_sha512_ctx* ctx, uint8_t out[SORV_SHA512_BYTES]);
void sorv_sha512(const uint8_t* data, size_t length, uint8_t out[SORV_SHA512_BYTES]);
