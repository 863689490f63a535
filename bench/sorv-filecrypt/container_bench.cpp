// Container throughput against its bound: the raw ChaCha20-Poly1305 and
// SHA-256 of the same library over the same 64 KiB buffers, in memory.
// BM_ContainerWrite and BM_ContainerRead include the file I/O (to /dev/shm
// when present); BM_RawSealSha256ToFile adds the same writes to the bound and
// BM_ContainerWriteNoIo drops them from the container.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include "base/aead.hpp"
#include "sorv-filecrypt/container.hpp"

using namespace filecrypt;

namespace {

constexpr size_t kBuf = 64 * 1024;
constexpr size_t kTotal = 32 * 1024 * 1024;

std::filesystem::path bench_file() {
  std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  return dir / ("filecrypt-bench-" + std::to_string(::getpid()));
}

const FileKeys& keys() {
  static const FileKeys k = *FileKeys::derive(base::SecretBytes<32>::random(), kDefaultChunkSize);
  return k;
}

base::Bytes input() { return base::Bytes(kBuf, 0x5a); }

void BM_RawSealSha256(benchmark::State& state) {
  base::Bytes in = input(), out(kBuf + 16);
  base::ChaCha20Poly1305 cipher(base::AeadKey::random());
  for (auto _ : state) {
    base::Sha256 hash;
    for (uint64_t i = 0; i < kTotal / kBuf; ++i) {
      base::ChaChaNonce nonce{};
      nonce[10] = static_cast<uint8_t>(i);
      hash.update(in);
      cipher.seal(nonce, base::ByteView(nonce.data(), 12), in, out);
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The bound with the file writes added, to tell cipher cost from I/O cost.
void BM_RawSealSha256ToFile(benchmark::State& state) {
  base::Bytes in = input(), out(kBuf + 16);
  base::ChaCha20Poly1305 cipher(base::AeadKey::random());
  auto path = bench_file();
  for (auto _ : state) {
    File f = File::create_truncate(path).value();
    base::Sha256 hash;
    for (uint64_t i = 0; i < kTotal / kBuf; ++i) {
      base::ChaChaNonce nonce{};
      nonce[10] = static_cast<uint8_t>(i);
      hash.update(in);
      cipher.seal(nonce, base::ByteView(nonce.data(), 12), in, out);
      if (f.write_all(out)) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RawOpenSha256(benchmark::State& state) {
  base::Bytes in = input(), sealed(kBuf + 16), out(kBuf);
  base::ChaCha20Poly1305 cipher(base::AeadKey::random());
  base::ChaChaNonce nonce{};
  cipher.seal(nonce, {}, in, sealed);
  for (auto _ : state) {
    base::Sha256 hash;
    for (uint64_t i = 0; i < kTotal / kBuf; ++i) {
      if (!cipher.open(nonce, {}, sealed, out)) state.SkipWithError("open failed");
      hash.update(out);
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ContainerWrite(benchmark::State& state) {
  base::Bytes in = input();
  auto path = bench_file();
  for (auto _ : state) {
    auto w = Writer::create(keys(), File::create_truncate(path).value());
    for (uint64_t i = 0; i < kTotal / kBuf; ++i)
      if (!w->write(in).ok()) state.SkipWithError("write failed");
    if (!w->finish().ok()) state.SkipWithError("finish failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The container's own cost: the same writes into /dev/null, so the ratio to
// BM_RawSealSha256 compares cipher and hashing work alone.
void BM_ContainerWriteNoIo(benchmark::State& state) {
  base::Bytes in = input();
  for (auto _ : state) {
    auto w = Writer::create(keys(), File::create_truncate("/dev/null").value());
    for (uint64_t i = 0; i < kTotal / kBuf; ++i)
      if (!w->write(in).ok()) state.SkipWithError("write failed");
    if (auto s = w->finish(); !s.ok()) state.SkipWithError(s.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ContainerRead(benchmark::State& state) {
  auto path = bench_file();
  {
    base::Bytes in = input();
    auto w = Writer::create(keys(), File::create_truncate(path).value());
    for (uint64_t i = 0; i < kTotal / kBuf; ++i) (void)w->write(in);
    (void)w->finish();
  }
  base::Bytes buf(kBuf);
  for (auto _ : state) {
    auto r = Reader::open(keys(), File::open_read(path).value());
    size_t total = 0;
    for (;;) {
      auto n = r->read(buf);
      if (!n.ok()) state.SkipWithError("read failed");
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// One whole file of state.range(0) bytes: the bound seals it chunk by chunk
// with ChaCha20-Poly1305 and hashes it; the container adds its fixed work
// (key, id and nonces, two key wraps, header writes, the closing sync), to
// /dev/null so no file system cost is counted on either side.
void BM_RawFileSealSha256(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t chunk = kDefaultChunkSize;
  base::Bytes in(size, 0x5a), out(std::min(size, chunk) + 16);
  base::ChaCha20Poly1305 cipher(base::AeadKey::random());
  for (auto _ : state) {
    base::Sha256 hash;
    hash.update(in);
    for (size_t at = 0, i = 0; at < size; at += chunk, ++i) {
      const size_t n = std::min(chunk, size - at);
      base::ChaChaNonce nonce{};
      nonce[10] = static_cast<uint8_t>(i);
      cipher.seal(nonce, base::ByteView(nonce.data(), 12), base::ByteView(in.data() + at, n),
                  std::span<uint8_t>(out.data(), n + 16));
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ContainerFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  base::Bytes in(size, 0x5a);
  for (auto _ : state) {
    auto w = Writer::create(keys(), File::create_truncate("/dev/null").value());
    if (!w->write(in).ok()) state.SkipWithError("write failed");
    if (auto s = w->finish(); !s.ok()) state.SkipWithError(s.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_RawFileSealSha256)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ContainerFile)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawSealSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSealSha256ToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerWriteNoIo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpenSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerRead)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
