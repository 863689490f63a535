/*
 * Builds key pairs, signatures and verification from SHA-512, scalar arithmetic modulo the group
 * order L and the point routines of ed25519_internal.h. Signing repeats the seed hash and clamping
 * of key creation, so both arrive at the same secret scalar. Verification rebuilds the point R
 * from public values and compares its encoding with the one in the signature.
 */
#include "ed25519.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "ed25519_internal.h"
#include "sha512.h"


namespace {

// Makes the scalar a multiple of 8, clears bit 255 and sets bit 254. A last byte of 0xff becomes
// 0x7f, and 0x00 becomes 0x40.
void clamp(uint8_t s[32]) {
  s[0] &= 248;
  s[31] &= 127;
  s[31] |= 64;
}

}  // namespace

void sorv_ed25519_create_keypair(uint8_t public_key[ED25519_PUBLIC_KEY_BYTES],
                            uint8_t private_key[ED25519_PRIVATE_KEY_BYTES],
                            const uint8_t seed[ED25519_SEED_BYTES]) {
  uint8_t h[SORV_SHA512_BYTES];
  sorv_sha512(seed, ED25519_SEED_BYTES, h);
  clamp(h);
  sorv_ge_p3 A;
  sorv_ge_scalarmult_base(&A, h);
  uint8_t pk[ED25519_PUBLIC_KEY_BYTES];
  sorv_ge_p3_tobytes(pk, &A);
  // Copy the seed before writing the public key, in case the caller's
  // buffers overlap it.
  std::memmove(private_key, seed, ED25519_SEED_BYTES);
  std::memcpy(private_key + ED25519_SEED_BYTES, pk, sizeof pk);
  std::memcpy(public_key, pk, sizeof pk);
  mbedtls_platform_zeroize(h, sizeof h);
  mbedtls_platform_zeroize(&A, sizeof A);
}

void sorv_ed25519_sign_detached(uint8_t signature[ED25519_SIGNATURE_BYTES], const uint8_t* message,
                  size_t length, const uint8_t private_key[ED25519_PRIVATE_KEY_BYTES]) {
  uint8_t az[SORV_SHA512_BYTES];  // scalar s, then the nonce prefix
  sorv_sha512(private_key, ED25519_SEED_BYTES, az);
  clamp(az);

  uint8_t nonce_hash[SORV_SHA512_BYTES];
  uint8_t nonce[32];
  sorv_sha512_ctx ctx;
  sorv_sha512_init(&ctx);
  // The nonce depends on the secret prefix and the message, so no random source is needed. One
  // nonce used for two different messages would give the scalar away.
  sorv_sha512_update(&ctx, az + 32, 32);
  sorv_sha512_update(&ctx, message, length);
  sorv_sha512_final(&ctx, nonce_hash);
  sorv_sc_reduce(nonce, nonce_hash);

  sorv_ge_p3 R;
  sorv_ge_scalarmult_base(&R, nonce);
  sorv_ge_p3_tobytes(signature, &R);

  uint8_t hram_hash[SORV_SHA512_BYTES];
  uint8_t hram[32];
  sorv_sha512_init(&ctx);
  // Reads back the R just written, so the first half of the signature must be complete before this
  // hash.
  sorv_sha512_update(&ctx, signature, 32);
  sorv_sha512_update(&ctx, private_key + ED25519_SEED_BYTES, ED25519_PUBLIC_KEY_BYTES);
  sorv_sha512_update(&ctx, message, length);
  sorv_sha512_final(&ctx, hram_hash);
  sorv_sc_reduce(hram, hram_hash);

  // S = hram * s + nonce mod L, with s in the first 32 bytes of `az`.
  sorv_sc_muladd(signature + 32, hram, az, nonce);

  mbedtls_platform_zeroize(az, sizeof az);
  mbedtls_platform_zeroize(nonce_hash, sizeof nonce_hash);
  mbedtls_platform_zeroize(nonce, sizeof nonce);
  mbedtls_platform_zeroize(&R, sizeof R);
}

int sorv_ed25519_verify_detached(const uint8_t signature[ED25519_SIGNATURE_BYTES], const uint8_t* message,
                   size_t length, const uint8_t public_key[ED25519_PUBLIC_KEY_BYTES]) {
  // S >= 2^253 is the one range check on S; S in [L, 2^253) is accepted.
  if (signature[63] & 0xe0) return 0;

  sorv_ge_p3 minus_A;
  if (sorv_ge_frombytes_negate_vartime(&minus_A, public_key) != 0) return 0;

  uint8_t h[SORV_SHA512_BYTES];
  uint8_t k[32];
  sorv_sha512_ctx ctx;
  sorv_sha512_init(&ctx);
  sorv_sha512_update(&ctx, signature, 32);
  sorv_sha512_update(&ctx, public_key, ED25519_PUBLIC_KEY_BYTES);
  sorv_sha512_update(&ctx, message, length);
  sorv_sha512_final(&ctx, h);
  sorv_sc_reduce(k, h);

  // R' = S * B - k * A
  sorv_ge_p2 R;
  sorv_ge_double_scalarmult_vartime(&R, k, &minus_A, signature + 32);
  uint8_t check[32];
  sorv_ge_tobytes(check, &R);

  uint8_t diff = 0;
  // The rebuilt encoding is canonical, so a signature whose R is encoded any other way never
  // matches.
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(check[i] ^ signature[i]);
  return diff == 0 ? 1 : 0;
}
