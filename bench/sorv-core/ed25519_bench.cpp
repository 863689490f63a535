// Ed25519 signing and verification of the core against libsodium on the
// same 64-byte message (the size of a handshake transcript digest plus a
// little): the in-house code should stay within a small factor of it.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>

#include "crypto/ed25519.h"

namespace {

// Key pair, message and signature come from fixed byte patterns, so every run works on the same
// input. The cast wraps values past 255: message[63] is 63 * 13 + 5 = 824, stored as 56.
struct Keys {
  uint8_t seed[32], pk[32], sk[64], message[64], sig[64];
  Keys() {
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i * 13 + 5);
    // The key pair comes first because signing reads sk. Both calls are the core's even for the
    // libsodium benchmarks, and they leave sig filled for the verify loops, which do not sign.
    sorv_ed25519_create_keypair(pk, sk, seed);
    sorv_ed25519_sign_detached(sig, message, sizeof message, sk);
  }
};

void BM_Ed25519Keypair_Core(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    sorv_ed25519_create_keypair(k.pk, k.sk, k.seed);
    benchmark::DoNotOptimize(k.pk);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Keypair_Sodium(benchmark::State& state) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  // SkipWithError does not return; it makes the loop below run no iterations.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Keys k;
  for (auto _ : state) {
    crypto_sign_seed_keypair(k.pk, k.sk, k.seed);
    benchmark::DoNotOptimize(k.pk);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Sign_Core(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    sorv_ed25519_sign_detached(k.sig, k.message, sizeof k.message, k.sk);
    benchmark::DoNotOptimize(k.sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Sign_Sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Keys k;
  for (auto _ : state) {
    crypto_sign_detached(k.sig, nullptr, k.message, sizeof k.message, k.sk);
    benchmark::DoNotOptimize(k.sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Verify_Core(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    int ok = sorv_ed25519_verify_detached(k.sig, k.message, sizeof k.message, k.pk);
    // The core reports a good signature as 1 and libsodium as 0, so the two verify loops test for
    // different values.
    if (ok != 1) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519Verify_Sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Keys k;
  for (auto _ : state) {
    // The signature was made by the core in Keys, so this also checks that libsodium accepts the
    // core's output.
    int rc = crypto_sign_verify_detached(k.sig, k.message, sizeof k.message, k.pk);
    if (rc != 0) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Ed25519Keypair_Core);
BENCHMARK(BM_Ed25519Keypair_Sodium);
BENCHMARK(BM_Ed25519Sign_Core);
BENCHMARK(BM_Ed25519Sign_Sodium);
BENCHMARK(BM_Ed25519Verify_Core);
BENCHMARK(BM_Ed25519Verify_Sodium);

// The core's benchmarks share one program; whichever file also defines a
// main wins over this weak one.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so whatever is left is an unknown option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
