/*
 * Signs and verifies Ed25519 through libsodium, with the seed as the stored form of the private
 * key. Signing and deriving the public key expand the seed afresh on each call and wipe the
 * expanded secret afterwards.
 */
#include "base/ed25519_sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

void init_sodium_for_signing() {
  // The static runs sodium_init() once, even with several threads arriving together. It returns 1
  // if the library was already initialised, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fputs("libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

// libsodium's 64-byte secret key is seed || public key.
struct ExpandedKey {
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  Ed25519PublicKey pk{};
  explicit ExpandedKey(const Ed25519Seed& seed) {
    init_sodium_for_signing();
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  }
  ~ExpandedKey() { secure_wipe(sk, sizeof sk); }
};

}  // namespace

// The temporary lives until the public key has been copied out, then its destructor wipes the
// secret half.
Ed25519PublicKey ed25519_public_from_seed(const Ed25519Seed& seed) { return ExpandedKey(seed).pk; }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  ExpandedKey key(seed);
  Ed25519Signature sig{};
  static const uint8_t empty = 0;
  // The length output may be null because a detached signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, message.empty() ? &empty : message.data(), message.size(), key.sk);
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature) {
  init_sodium_for_signing();
  static const uint8_t empty = 0;
  // libsodium returns 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), message.empty() ? &empty : message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace base
