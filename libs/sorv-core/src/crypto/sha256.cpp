/*
 * Computes SHA-256 by running mbedTLS on the caller's opaque bytes; start must precede update and
 * finish, and finish frees the mbedTLS state, so reuse needs a new start.
 */
#include "sha256.h"

#include <mbedtls/sha256.h>

// A larger mbedTLS context would overrun opaque, so the build stops instead.
static_assert(sizeof(mbedtls_sha256_context) <= sizeof(sorv_sha256_ctx::opaque));

void sorv_sha256_start(sorv_sha256_ctx* c) {
  auto* m = reinterpret_cast<mbedtls_sha256_context*>(c->opaque);
  mbedtls_sha256_init(m);
  mbedtls_sha256_starts(m, 0);
}

void sorv_sha256_update(sorv_sha256_ctx* c, const uint8_t* data, size_t len) {
  mbedtls_sha256_update(reinterpret_cast<mbedtls_sha256_context*>(c->opaque), data, len);
}

void sorv_sha256_finish(sorv_sha256_ctx* c, uint8_t out[32]) {
  auto* m = reinterpret_cast<mbedtls_sha256_context*>(c->opaque);
  mbedtls_sha256_finish(m, out);
  mbedtls_sha256_free(m);
}

void sorv_sha256(const uint8_t* data, size_t len, uint8_t out[32]) { mbedtls_sha256(data, len, out, 0); }
