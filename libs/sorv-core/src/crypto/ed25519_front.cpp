// The core's Ed25519 front over the in-house implementation (ed25519.h),
// which accepts what peers may send (S >= L below 2^253, non-canonical
// public keys) that common libraries refuse.
#include "ed25519_front.h"

#include "ed25519.h"

int sorv_ed25519_keypair(const uint8_t seed[32], uint8_t pub[32], uint8_t priv[64]) {
  sorv_ed25519_create_keypair(pub, priv, seed);
  return 0;
}

int sorv_ed25519_sign(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t priv[64]) {
  sorv_ed25519_sign_detached(sig, msg, len, priv);
  return 0;
}

int sorv_ed25519_verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pub[32]) {
  return sorv_ed25519_verify_detached(sig, msg, len, pub);
}
