// The page-cipher crypto provider: every cryptographic operation SQLCipher
// needs to encrypt and authenticate database pages (AES-256-CBC without
// padding, HMAC-SHA1/256/512, PBKDF2, random IVs), supplied by us over
// OpenSSL libcrypto and the kernel's random generator.
//
// The provider keeps no state: the context it hands SQLCipher is null and
// every operation ignores it. Refusals (null pointers, negative or misaligned
// lengths, wrong key size, unknown algorithm or mode) return 1 and write
// nothing; success is 0.
//
// Registration: register_once() initialises SQLite, fills one provider record
// allocated by SQLCipher and registers it as the process's provider, and
// routes SQLCipher's own log away from stderr. Every path that opens a
// database calls it first; only the first call does the work.
//
// Thread safety: every operation is reentrant and runs on any thread at once.
#pragma once

#include "base/result.hpp"

namespace crypto_provider {

// SQLCipher's provider record: seventeen operation slots in SQLCipher's
// order. The lengths are signed 32-bit, as in SQLCipher's interface.
struct ProviderRecord {
  int (*start)(void);                      // 1: left null
  void (*stop)(void);                      // 2: left null
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* key, int key_len,
              const unsigned char* in, int in_len, const unsigned char* in2, int in2_len,
              unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_len,
             const unsigned char* salt, int salt_len, int work_factor, int key_len,
             unsigned char* key);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_len,
                const unsigned char* iv, const unsigned char* in, int in_len, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
};

inline constexpr int kOk = 0;
inline constexpr int kError = 1;
inline constexpr int kKeySize = 32;
inline constexpr int kIvSize = 16;
inline constexpr int kBlockSize = 16;
inline constexpr int kModeEncrypt = 1;
inline constexpr int kModeDecrypt = 0;
// HMAC and PBKDF2 algorithm indices, as SQLCipher numbers them.
inline constexpr int kSha1 = 0;
inline constexpr int kSha256 = 1;
inline constexpr int kSha512 = 2;

inline constexpr const char* kProviderName = "quorin";
inline constexpr const char* kProviderVersion = "quorin page cipher 1.0 (OpenSSL libcrypto)";
inline constexpr const char* kCipherName = "aes-256-cbc";

// Fills every slot; 1 (and nothing written) for a null record.
int setup(ProviderRecord* record);

// The slot operations; the context argument is always ignored.
const char* provider_name(void* ctx);
const char* provider_version(void* ctx);
const char* cipher_name(void* ctx);
int add_random(void* ctx, const void* buffer, int length);  // ignores the bytes
int fips_status(void* ctx);                                 // 0: no FIPS mode
int random(void* ctx, void* buffer, int length);
int hmac(void* ctx, int algorithm, const unsigned char* key, int key_len, const unsigned char* in,
         int in_len, const unsigned char* in2, int in2_len, unsigned char* out);
int kdf(void* ctx, int algorithm, const unsigned char* pass, int pass_len,
        const unsigned char* salt, int salt_len, int work_factor, int key_len, unsigned char* key);
int cipher(void* ctx, int mode, const unsigned char* key, int key_len, const unsigned char* iv,
           const unsigned char* in, int in_len, unsigned char* out);
int key_size(void* ctx);
int iv_size(void* ctx);  // also the block size
int hmac_size(void* ctx, int algorithm);
int ctx_init(void** ctx);  // also context free

// Initialises SQLite and registers this provider once per process; later
// calls return the first call's outcome.
base::Status register_once();

}  // namespace crypto_provider
