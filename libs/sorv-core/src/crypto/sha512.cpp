#include "sha512.h"

// Each call only fails on a bad argument, which the callers never pass.

void sorv_sha512_init(sorv_sha512_ctx* ctx) {
  mbedtls_sha512_init(&ctx->m);
  mbedtls_sha512_starts(&ctx->m, 0);
}

void sorv_sha512_update(sorv_sha512_ctx* ctx, const uint8_t* data, size_t length) {
  mbedtls_sha512_update(&ctx->m, data, length);
}

void sorv_sha512_final(sorv_sha512_ctx* ctx, uint8_t out[SORV_SHA512_BYTES]) {
  mbedtls_sha512_finish(&ctx->m, out);
  // Zeroises the whole context.
  mbedtls_sha512_free(&ctx->m);
}

void sorv_sha512(const uint8_t* data, size_t length, uint8_t out[SORV_SHA512_BYTES]) {
  mbedtls_sha512(data, length, out, 0);
}
