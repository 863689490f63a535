// HKDF-SHA256 (RFC 5869) over OpenSSL libcrypto. Every derived key of the
// application (at-rest keys, key-encryption keys, file-store keys) comes
// from here, so the construction lives in one place.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/crypto.hpp"

namespace base {

// HKDF-Extract: PRK = HMAC-SHA256(salt, ikm). An empty salt means 32 zero
// bytes, as RFC 5869 prescribes.
SecretBytes<32> hkdf_sha256_extract(ByteView salt, ByteView ikm);

// HKDF-Expand of a 32-byte PRK into `out_len` bytes (at most 255 * 32).
// Aborts on a length outside that range: callers pass constants.
void hkdf_sha256_expand(const SecretBytes<32>& prk, ByteView info, uint8_t* out, size_t out_len);

// Extract then expand into `out_len` bytes.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, uint8_t* out, size_t out_len);

// The common case: one 32-byte output block.
SecretBytes<32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info);

}  // namespace base
