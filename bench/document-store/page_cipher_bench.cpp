// One database page's cipher work as SQLCipher asks it of a provider, with
// our provider and with SQLCipher's own OpenSSL provider (obtained through
// its exported setup), called directly: writing a 4 KiB page draws a fresh
// IV, encrypts the page body with AES-256-CBC and tags body and IV with
// HMAC-SHA512 bound to the page number; reading checks the tag and decrypts.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_provider.hpp"

extern "C" {
int sqlcipher_openssl_setup(crypto_provider::ProviderRecord* record);
}

namespace {

using crypto_provider::ProviderRecord;

constexpr int kPage = 4096;
constexpr int kIv = 16;
constexpr int kTag = 64;
constexpr int kBody = kPage - kIv - kTag;  // reserve: IV then tag, at the page's end

struct Provider {
  ProviderRecord record{};
  void* ctx = nullptr;
  explicit Provider(bool ours) {
    if (ours) {
      crypto_provider::setup(&record);
    } else {
      sqlcipher_openssl_setup(&record);
    }
    if (record.ctx_init != nullptr && record.ctx_init(&ctx) != 0) std::abort();
  }
  ~Provider() {
    if (record.ctx_free != nullptr) record.ctx_free(&ctx);
  }
};

struct Page {
  unsigned char key[32], hmac_key[32];
  std::vector<unsigned char> plain = std::vector<unsigned char>(kPage, 0x3c);
  std::vector<unsigned char> stored = std::vector<unsigned char>(kPage, 0);
  std::vector<unsigned char> back = std::vector<unsigned char>(kPage, 0);
  unsigned char pgno[4] = {0, 0, 0, 7};
  Page() {
    std::memset(key, 0x11, sizeof key);
    std::memset(hmac_key, 0x22, sizeof hmac_key);
  }
};

bool encrypt_page(Provider& p, Page& page) {
  unsigned char* iv = page.stored.data() + kBody;
  const ProviderRecord& r = p.record;
  return r.random(p.ctx, iv, kIv) == 0 &&
         r.cipher(p.ctx, crypto_provider::kModeEncrypt, page.key, 32, iv, page.plain.data(), kBody,
                  page.stored.data()) == 0 &&
         r.hmac(p.ctx, crypto_provider::kSha512, page.hmac_key, 32, page.stored.data(), kBody + kIv, page.pgno, 4,
                page.stored.data() + kBody + kIv) == 0;
}

bool decrypt_page(Provider& p, Page& page) {
  unsigned char tag[kTag];
  const ProviderRecord& r = p.record;
  return r.hmac(p.ctx, crypto_provider::kSha512, page.hmac_key, 32, page.stored.data(), kBody + kIv, page.pgno, 4,
                tag) == 0 &&
         std::memcmp(tag, page.stored.data() + kBody + kIv, kTag) == 0 &&
         r.cipher(p.ctx, crypto_provider::kModeDecrypt, page.key, 32, page.stored.data() + kBody,
                  page.stored.data(), kBody, page.back.data()) == 0;
}

void BM_PageCipherWrite(benchmark::State& state, bool ours) {
  Provider p(ours);
  Page page;
  for (auto _ : state) {
    if (!encrypt_page(p, page)) state.SkipWithError("provider failed");
    benchmark::DoNotOptimize(page.stored.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

void BM_PageCipherRead(benchmark::State& state, bool ours) {
  Provider p(ours);
  Page page;
  if (!encrypt_page(p, page)) state.SkipWithError("provider failed");
  for (auto _ : state) {
    if (!decrypt_page(p, page)) state.SkipWithError("provider failed");
    benchmark::DoNotOptimize(page.back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

void BM_PageIv(benchmark::State& state, bool ours) {
  Provider p(ours);
  unsigned char iv[kIv];
  for (auto _ : state) {
    if (p.record.random(p.ctx, iv, kIv) != 0) state.SkipWithError("provider failed");
    benchmark::DoNotOptimize(iv);
  }
}

BENCHMARK_CAPTURE(BM_PageCipherWrite, ours, true);
BENCHMARK_CAPTURE(BM_PageCipherWrite, builtin, false);
BENCHMARK_CAPTURE(BM_PageCipherRead, ours, true);
BENCHMARK_CAPTURE(BM_PageCipherRead, builtin, false);
BENCHMARK_CAPTURE(BM_PageIv, ours, true);
BENCHMARK_CAPTURE(BM_PageIv, builtin, false);

}  // namespace
