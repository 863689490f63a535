// SHA-256, from mbedTLS: one-shot sorv_sha256, or start / update* / finish
// over a context the caller holds (its bytes are mbedTLS's context, so no
// caller needs mbedTLS's headers). A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

void sorv_sha256(const uint8_t* data, size_t len, uint8_t out[32]);
struct sorv_sha256_ctx {
  alignas(8) uint8_t opaque[128];
};
void sorv_sha256_start(sorv_sha256_ctx* c);
void sorv_sha256_update(sorv_sha256_ctx* c, const uint8_t* data, size_t len);
void sorv_sha256_finish(sorv_sha256_ctx* c, uint8_t out[32]);
