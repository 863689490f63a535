// Signatures of the core's identities.
//
// Every signature an app obtains is Ed25519 over a 32-byte digest: SHA-256 of
// the data, XORed with SHA-256 of the claim when a (non-empty) claim is given.
// The identity certificate two cores exchange with a contact request is
// different: its signature covers the export document's bytes themselves.
// Core thread only; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct sorv_signer;

void sorv_signing_digest(const uint8_t* data, size_t len, const uint8_t* claim, size_t claim_len, uint8_t out[32]);
// 0 signed; -1 the signer holds no private key; -2 no data.
int sorv_digest_sign(const sorv_signer* signer, const uint8_t* data, size_t len, const uint8_t* claim,
                     size_t claim_len, uint8_t sig[64]);
bool sorv_digest_verify(const uint8_t pubkey[32], const uint8_t* data, size_t len, const uint8_t* claim,
                        size_t claim_len, const uint8_t sig[64]);

// {data: export document, meta: given meta or 0xA0, signatures: [{uid:
// signer id, sign}]} into out; *size holds its capacity and receives the
// length. False (logged, *size unchanged) on failure.
bool sorv_cert_create(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* meta, size_t meta_len, uint8_t* out,
                      size_t* size);
