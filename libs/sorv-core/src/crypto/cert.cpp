/*
 * Signs and verifies data through one shared digest, so both sides must pass the same data and
 * claim. The digest is built first and Ed25519 then runs over its 32 bytes, never over the data
 * itself.
 */
#include "cert.h"

#include <cstring>

#include "ed25519_front.h"
#include "sha256.h"

void sorv_signing_digest(const uint8_t* data, size_t len, const uint8_t* claim, size_t claim_len, uint8_t out[32]) {
  sorv_sha256(data, len, out);
  if (claim && claim_len > 0) {
    uint8_t h2[32];
    sorv_sha256(claim, claim_len, h2);
    for (int i = 0; i < 32; i++) out[i] ^= h2[i];
  }
}

int sorv_digest_sign(const sorv_signer* signer, const uint8_t* data, size_t len, const uint8_t* claim,
                     size_t claim_len, uint8_t sig[64]) {
  if (!signer || !signer->has_privkey) return -1;
  // Checked after the key, so a call lacking both gets -1.
  if (!data || len == 0) return -2;
  uint8_t h[32];
  sorv_signing_digest(data, len, claim, claim_len, h);
  return sorv_ed25519_sign(sig, h, 32, signer->privkey) == 0 ? 0 : -1;
}

bool sorv_digest_verify(const uint8_t pubkey[32], const uint8_t* data, size_t len, const uint8_t* claim,
                        size_t claim_len, const uint8_t sig[64]) {
  uint8_t h[32];
  sorv_signing_digest(data, len, claim, claim_len, h);
  return sorv_ed25519_verify(sig, h, 32, pubkey) == 1;
}
