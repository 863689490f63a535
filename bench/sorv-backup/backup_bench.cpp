// The backup stream against its bound: raw ChaCha20-Poly1305 of the same
// 256 MiB in 64 KiB pieces, in memory. Writing goes to a sink that drops
// the bytes, reading comes from the sealed stream in memory, so only the
// stream's own work (buffering, nonces, framing, copies) is added to the
// cipher's. The goal is a ratio of at least 0.8 on both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "base/aead.hpp"
#include "sorv-backup/lib.hpp"

namespace {

constexpr size_t kPiece = 64 * 1024;
// 268435456 bytes, an exact 4096 pieces of kPiece; the loops below rely on the division leaving no
// remainder.
constexpr size_t kTotal = size_t{256} << 20;

const base::Bytes kHeader = {'S', 'B', 'K', '1', 1, 16, 0, 0, 0, 0, 0, 0};

// Returns the same key on every call, so the writer in sealed_backup and the reader in
// BM_BackupRead agree without sharing an object.
backup::MasterKey key() {
  uint8_t k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return backup::MasterKey(k);
}

class DropSink final : public backup::ByteSink {
 public:
  backup::IoResult<void> write_all(base::ByteView data) override {
    written += data.size();
    return {};
  }
  backup::IoResult<void> flush() override { return {}; }
  size_t written = 0;
};

// Reads a buffer it does not own.
class ViewSource final : public backup::ByteSource {
 public:
  explicit ViewSource(base::ByteView bytes) : bytes_(bytes) {}
  backup::IoResult<size_t> read(std::span<uint8_t> out) override {
    // `at_` never passes the end, so the subtraction cannot wrap; once the buffer is used up this
    // yields 0, which signals the end of the stream.
    const size_t n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  base::ByteView bytes_;
  size_t at_ = 0;
};

// Writes the counter big-endian into bytes 3 to 10 and leaves the others zero: 258 (0x0102) sets
// n[9] to 1 and n[10] to 2.
base::ChaChaNonce nonce_of(uint64_t i) {
  base::ChaChaNonce n{};
  for (int b = 0; b < 8; ++b) n[3 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  return n;
}

void BM_RawSeal(benchmark::State& state) {
  // The output has 16 more bytes than the input for the Poly1305 tag.
  base::Bytes in(kPiece, 0x5a), out(kPiece + 16);
  base::ChaCha20Poly1305 cipher(backup::stream_key(key()));
  uint8_t aad[40] = {};
  for (auto _ : state) {
    for (uint64_t i = 0; i < kTotal / kPiece; ++i) cipher.seal(nonce_of(i), aad, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // All four benchmarks count plaintext bytes, not sealed ones, so their rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_StreamWrite(benchmark::State& state) {
  base::Bytes in(kPiece, 0x5a);
  for (auto _ : state) {
    // A new writer for every round, so its setup and finish() are part of the measured time.
    backup::StreamWriter w(std::make_unique<DropSink>(), key(), kHeader, {});
    for (uint64_t i = 0; i < kTotal / kPiece; ++i)
      if (!w.write_all(in).ok()) state.SkipWithError("write failed");
    if (!w.finish().ok()) state.SkipWithError("finish failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RawOpen(benchmark::State& state) {
  base::Bytes in(kPiece, 0x5a), sealed(kPiece + 16), out(kPiece);
  base::ChaCha20Poly1305 cipher(backup::stream_key(key()));
  uint8_t aad[40] = {};
  // One piece is sealed before timing and then opened 4096 times per round. The nonce and
  // associated data must match those used here, or the tag check fails.
  cipher.seal(nonce_of(0), aad, in, sealed);
  for (auto _ : state) {
    for (uint64_t i = 0; i < kTotal / kPiece; ++i)
      if (!cipher.open(nonce_of(0), aad, sealed, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The sealed body of one backup: Meta, one File record of kTotal bytes, End.
const base::Bytes& sealed_backup() {
  // Built on the first call and kept for the whole process, since the library may run a benchmark
  // function several times.
  static const base::Bytes sealed = [] {
    const backup::Totals totals{0, 0, 1, kTotal};
    auto sink = std::make_unique<backup::MemorySink>();
    // Taken before the sink is moved into the writer, because the finished bytes are fetched
    // through it at the end.
    auto out = sink->bytes();
    // Room for the content, a 16-byte tag for each of the 4096 pieces (65536 bytes) and 4096 spare
    // bytes, so the buffer need not be reallocated and copied as it grows.
    out->reserve(kTotal + kTotal / kPiece * 16 + 4096);
    backup::StreamWriter w(std::move(sink), key(), kHeader, totals);
    base::Bytes piece(kPiece, 0x5a);
    bool ok = w.write_meta({"Quorin", 0, 0, totals}).ok() && w.write_file({{}, "big", "application/octet-stream", kTotal}).ok();
    // Writes exactly the kTotal bytes announced in write_file; the first failure stops the loop
    // and leads to the abort below.
    for (uint64_t i = 0; ok && i < kTotal / kPiece; ++i) ok = w.write_all(piece).ok();
    if (!ok || !w.write_end_record().ok()) std::abort();
    return *out;
  }();
  return sealed;
}

void BM_BackupRead(benchmark::State& state) {
  // Fetched before the loop, so building the backup on first use is not timed.
  const base::Bytes& sealed = sealed_backup();
  base::Bytes buf(kPiece);
  for (auto _ : state) {
    auto reader = backup::Reader::open_stream(std::make_unique<ViewSource>(sealed), kHeader, key());
    if (!reader.ok()) state.SkipWithError("open failed");
    size_t total = 0;
    // The outer loop takes records until next() gives an empty one; the inner loop drains a
    // record's content until a read returns 0.
    for (;;) {
      auto next = reader->next();
      if (!next.ok()) state.SkipWithError("record failed");
      // SkipWithError does not leave the loop by itself, so a failure has to break out here, as
      // does the end of the records.
      if (!next.ok() || !*next) break;
      for (;;) {
        auto n = reader->read_content(buf);
        if (!n.ok()) state.SkipWithError("content failed");
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupRead)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
