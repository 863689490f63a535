// The low-level SHA interfaces are deprecated in OpenSSL 3 but remain the only
// way to keep hash states on the stack (the EVP ones are heap objects); they
// run the same SHA-NI/AVX2 code as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED 1
// Declares sqlite3_key, which SQLCipher's library exports.
#define SQLITE_HAS_CODEC 1

#include "crypto_provider.hpp"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include "base/random_pool.hpp"

// Exported by SQLCipher's shared library.
extern "C" {
void* sqlcipher_malloc(sqlite3_uint64 size);
int sqlcipher_register_provider(crypto_provider::ProviderRecord* record);
}

namespace crypto_provider {

namespace {

// HMAC (RFC 2104) over one of the low-level hash states, all on the stack.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t kBlock, size_t kDigest>
struct HmacOf {
  static constexpr size_t digest_size = kDigest;

  static void run(const unsigned char* key, size_t key_len, const unsigned char* in, size_t in_len,
                  const unsigned char* in2, size_t in2_len, unsigned char* out) {
    unsigned char pad[kBlock];
    std::memset(pad, 0, sizeof pad);
    Ctx ctx;
    if (key_len > kBlock) {
      Init(&ctx);
      Update(&ctx, key, key_len);
      Final(pad, &ctx);
    } else if (key_len > 0) {
      std::memcpy(pad, key, key_len);
    }
    for (auto& b : pad) b ^= 0x36;
    unsigned char inner[kDigest];
    Init(&ctx);
    Update(&ctx, pad, kBlock);
    Update(&ctx, in, in_len);
    if (in2 != nullptr && in2_len > 0) Update(&ctx, in2, in2_len);
    Final(inner, &ctx);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    Init(&ctx);
    Update(&ctx, pad, kBlock);
    Update(&ctx, inner, kDigest);
    Final(out, &ctx);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }
};

using HmacSha1 = HmacOf<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, 64, 20>;
using HmacSha256 = HmacOf<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, 64, 32>;
using HmacSha512 = HmacOf<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 128, 64>;

const EVP_MD* kdf_digest(int algorithm) {
  switch (algorithm) {
    case kSha1: return EVP_sha1();
    case kSha256: return EVP_sha256();
    case kSha512: return EVP_sha512();
    default: return nullptr;
  }
}

// The cipher is fetched once; a context per thread is reused from call to
// call so the hot path allocates nothing (EVP contexts cannot live on the
// stack). Each call sets key and IV afresh: nothing carries over.
const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched;
}

struct ThreadCipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~ThreadCipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* thread_cipher_context() {
  thread_local ThreadCipherContext holder;
  return holder.ctx;
}

}  // namespace

const char* provider_name(void*) { return kProviderName; }
const char* provider_version(void*) { return kProviderVersion; }
const char* cipher_name(void*) { return kCipherName; }
int add_random(void*, const void*, int) { return kOk; }
int fips_status(void*) { return 0; }
int key_size(void*) { return kKeySize; }
int iv_size(void*) { return kIvSize; }

int hmac_size(void*, int algorithm) {
  switch (algorithm) {
    case kSha1: return 20;
    case kSha256: return 32;
    case kSha512: return 64;
    default: return 0;
  }
}

int ctx_init(void** ctx) {
  if (ctx != nullptr) *ctx = nullptr;
  return kOk;
}

// Page IVs and salts are the kernel's bytes, drawn in blocks and buffered
// per thread: one IV per written page costs no system call.
int random(void*, void* buffer, int length) {
  if (buffer == nullptr || length < 0) return kError;
  if (length == 0) return kOk;
  return base::random_pool_fill(static_cast<unsigned char*>(buffer), static_cast<size_t>(length)) ? kOk : kError;
}

int hmac(void*, int algorithm, const unsigned char* key, int key_len, const unsigned char* in,
         int in_len, const unsigned char* in2, int in2_len, unsigned char* out) {
  if (key == nullptr || in == nullptr || out == nullptr || key_len < 0 || in_len < 0) return kError;
  // The second input is optional: absent when null or of negative length.
  const size_t second_len = (in2 != nullptr && in2_len > 0) ? static_cast<size_t>(in2_len) : 0;
  const unsigned char* second = second_len > 0 ? in2 : nullptr;
  const auto klen = static_cast<size_t>(key_len);
  const auto ilen = static_cast<size_t>(in_len);
  switch (algorithm) {
    case kSha1: HmacSha1::run(key, klen, in, ilen, second, second_len, out); return kOk;
    case kSha256: HmacSha256::run(key, klen, in, ilen, second, second_len, out); return kOk;
    case kSha512: HmacSha512::run(key, klen, in, ilen, second, second_len, out); return kOk;
    default: return kError;
  }
}

int kdf(void*, int algorithm, const unsigned char* pass, int pass_len, const unsigned char* salt,
        int salt_len, int work_factor, int key_len, unsigned char* key) {
  if (pass == nullptr || salt == nullptr || key == nullptr || key_len <= 0 || work_factor <= 0 ||
      pass_len < 0 || salt_len < 0) {
    return kError;
  }
  const EVP_MD* md = kdf_digest(algorithm);
  if (md == nullptr) return kError;
  // PBKDF2 (RFC 8018 5.2); its only work happens when a database is keyed.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), pass_len, salt, salt_len, work_factor,
                        md, key_len, key) != 1) {
    return kError;
  }
  return kOk;
}

int cipher(void*, int mode, const unsigned char* key, int key_len, const unsigned char* iv,
           const unsigned char* in, int in_len, unsigned char* out) {
  if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr) return kError;
  if (key_len != kKeySize || in_len < 0 || in_len % kBlockSize != 0) return kError;
  if (mode != kModeEncrypt && mode != kModeDecrypt) return kError;
  if (in_len == 0) return kOk;
  const EVP_CIPHER* aes = aes_256_cbc();
  EVP_CIPHER_CTX* ctx = thread_cipher_context();
  if (aes == nullptr || ctx == nullptr) return kError;
  if (EVP_CipherInit_ex2(ctx, aes, key, iv, mode == kModeEncrypt ? 1 : 0, nullptr) != 1) {
    return kError;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int written = 0;
  const bool done = EVP_CipherUpdate(ctx, out, &written, in, in_len) == 1 && written == in_len;
  // The reused context must not keep this page key's schedule until the
  // thread's next call: overwrite it with the schedule of an all-zero key.
  static const unsigned char kZeroKey[kKeySize] = {};
  EVP_CipherInit_ex2(ctx, nullptr, kZeroKey, nullptr, -1, nullptr);
  return done ? kOk : kError;
}

int setup(ProviderRecord* record) {
  if (record == nullptr) return kError;
  record->start = nullptr;
  record->stop = nullptr;
  record->get_provider_name = provider_name;
  record->add_random = add_random;
  record->random = random;
  record->hmac = hmac;
  record->kdf = kdf;
  record->cipher = cipher;
  record->get_cipher = cipher_name;
  record->get_key_sz = key_size;
  record->get_iv_sz = iv_size;
  record->get_block_sz = iv_size;
  record->get_hmac_sz = hmac_size;
  record->ctx_init = ctx_init;
  record->ctx_free = ctx_init;
  record->fips_status = fips_status;
  record->get_provider_version = provider_version;
  return kOk;
}

namespace {

// SQLCipher logs its own diagnostics (a failed page check on a wrong key,
// for example) in its own line format to stderr by default. Those failures
// reach the user through the error of the SQLite call; the lines go to the
// platform's log device instead (on Linux: none).
base::Status route_sqlcipher_log() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA cipher_log = device;", nullptr, nullptr, nullptr);
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return base::err("route sqlcipher log: " + message);
  return {};
}

// SQLCipher counts its keyed databases and, when the count drops to zero,
// forgets the registered provider; the next keyed open then registers its
// built-in one again. One keyed in-memory database that stays open for the
// life of the process keeps the count above zero, so the provider stays ours.
base::Status hold_registration() {
  static sqlite3* holder = nullptr;
  int rc = sqlite3_open_v2(":memory:", &holder, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    unsigned char key[kKeySize];
    if (random(nullptr, key, kKeySize) != kOk) {
      sqlite3_close(holder);
      holder = nullptr;
      return base::err("register crypto provider: no random bytes");
    }
    rc = sqlite3_key(holder, key, kKeySize);
    OPENSSL_cleanse(key, sizeof key);
  }
  if (rc != SQLITE_OK) {
    std::string message = holder != nullptr ? sqlite3_errmsg(holder) : sqlite3_errstr(rc);
    sqlite3_close(holder);
    holder = nullptr;
    return base::err("register crypto provider: " + message);
  }
  return {};
}

base::Status register_provider() {
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return base::err(std::string("sqlite initialise: ") + sqlite3_errstr(rc));
  auto* record = static_cast<ProviderRecord*>(sqlcipher_malloc(sizeof(ProviderRecord)));
  if (record == nullptr) return base::err("register crypto provider: out of memory");
  setup(record);
  // SQLCipher owns the record from here on and frees it at shutdown.
  rc = sqlcipher_register_provider(record);
  if (rc != SQLITE_OK) {
    return base::err(std::string("register crypto provider: ") + sqlite3_errstr(rc));
  }
  QTRY_VOID(route_sqlcipher_log());
  return hold_registration();
}

}  // namespace

base::Status register_once() {
  static std::once_flag once;
  static base::Status outcome;
  std::call_once(once, [] { outcome = register_provider(); });
  return outcome;
}

}  // namespace crypto_provider
