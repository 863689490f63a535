// Signatures of the core's identities.
//
// Every signature an app obtains is Ed25519 over a 32-byte digest: SHA-256 of
// the data, XORed with SHA-256 of the claim when a (non-empty) claim is given.
// Core thread only; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// One of an identity's key pairs: its public key, and the private key when
// this core holds it.
struct sorv_signer {
  uint8_t pubkey[32];
  uint8_t privkey[64];  // seed || public key; zero when not held
  uint8_t has_privkey;
  char name[48];
};

void sorv_signing_digest(const uint8_t* data, size_t len, const uint8_t* claim, size_t claim_len, uint8_t out[32]);
// 0 signed; -1 the signer holds no private key; -2 no data.
int sorv_digest_sign(const sorv_signer* signer, const uint8_t* data, size_t len, const uint8_t* claim,
                     size_t claim_len, uint8_t sig[64]);
bool sorv_digest_verify(const uint8_t pubkey[32], const uint8_t* data, size_t len, const uint8_t* claim,
                        size_t claim_len, const uint8_t sig[64]);
