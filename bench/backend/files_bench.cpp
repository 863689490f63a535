// Files from the page: ingesting a 64 MiB file from disk into the blob
// store (read, hash, seal, commit with its record) and exporting it back to
// a file on disk, against the container writer and reader alone on the same
// bytes held in memory (an anonymous in-memory file).
// Ratios: IngestFromDisk / ContainerWriteInMemory and
// ExportToDisk / ContainerReadInMemory.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include "blobstore/blob_store.hpp"
#include "files/files.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace {

// 67,108,864 bytes. The shift is done in size_t, as are the products with it below.
constexpr size_t kSize = size_t{64} << 20;

base::SecretBytes<32> bench_key() {
  std::array<uint8_t, 32> k;
  k.fill(0x42);
  return base::SecretBytes<32>(k.data());
}

// Generated on first use and then kept, so the disk and in-memory benchmarks handle identical
// bytes.
const base::Bytes& content() {
  static const base::Bytes bytes = [] {
    base::Bytes b(kSize);
    uint32_t x = 2463534242u;
    // One xorshift step per byte, keeping the low 8 bits. The state must start nonzero, because
    // zero would map to itself and fill the buffer with zeros. The fixed start gives the same
    // content in every run.
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// Each benchmark makes its own fixture before its loop. `dir` is declared first, so it is
// destroyed after the blob store that keeps its files inside it.
struct DiskFixture {
  sorv_test::TempDir dir;
  blobstore::BlobStore blobs;
  std::filesystem::path source;
  DiskFixture() {
    blobs = blobstore::BlobStore(filecrypt::FileStore::open(dir.path() / "files", bench_key()).value());
    source = dir.path() / "source.bin";
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before anything ingests it.
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(content().data()), static_cast<std::streamsize>(kSize));
  }
};

void IngestFromDisk(benchmark::State& state) {
  DiskFixture f;
  for (auto _ : state) {
    auto meta = f.blobs.ingest_path(f.source);
    if (!meta.ok()) state.SkipWithError(meta.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Rated by wall clock, since time spent waiting for the disk does not count as CPU time.
BENCHMARK(IngestFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExportToDisk(benchmark::State& state) {
  DiskFixture f;
  // One untimed ingest supplies the blob whose hash every export uses.
  auto meta = f.blobs.ingest_path(f.source);
  if (!meta.ok()) return state.SkipWithError(meta.error().text.c_str());
  const auto out = f.dir.path() / "exported.bin";
  for (auto _ : state) {
    auto done = files::export_blob(f.blobs, meta->hash, out);
    if (!done.ok()) state.SkipWithError(done.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ExportToDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// A container written into an anonymous in-memory file; `keep` stays open
// for reading it back.
filecrypt::FileCryptResult<filecrypt::ContainerSummary> write_in_memory(const filecrypt::FileKeys& keys,
                                                                        base::UniqueFd& keep) {
  int fd = ::memfd_create("container", MFD_CLOEXEC);
  // An anonymous file lives as long as a descriptor refers to it, and the writer takes over `fd`.
  // The duplicate is made first so the caller can still reach the bytes afterwards.
  keep.reset(::dup(fd));
  auto w = filecrypt::Writer::create(keys, filecrypt::File(base::UniqueFd(fd)));
  if (!w.ok()) return w.error();
  // 64 writes of 1 MiB. kSize is a whole multiple of the step, so there is no shorter last piece.
  for (size_t at = 0; at < kSize; at += size_t{1} << 20) {
    auto st = w->write(base::ByteView(content().data() + at, size_t{1} << 20));
    if (!st.ok()) return st.error();
  }
  return w->finish();
}

void ContainerWriteInMemory(benchmark::State& state) {
  // Keys are derived once before the loop, so the derivation is not part of the container's time.
  auto keys = filecrypt::FileKeys::derive(bench_key(), filecrypt::kDefaultChunkSize).value();
  for (auto _ : state) {
    // Declared inside the loop, so each container's memory is given back before the next one is
    // written.
    base::UniqueFd keep;
    auto done = write_in_memory(keys, keep);
    if (!done.ok()) state.SkipWithError(done.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ContainerWriteInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void ContainerReadInMemory(benchmark::State& state) {
  auto keys = filecrypt::FileKeys::derive(bench_key(), filecrypt::kDefaultChunkSize).value();
  base::UniqueFd keep;
  auto written = write_in_memory(keys, keep);
  if (!written.ok()) return state.SkipWithError(written.error().text().c_str());
  // With 8 KiB per read, one pass over the content takes at least 8,192 calls.
  std::vector<uint8_t> buf(8192);
  for (auto _ : state) {
    // The reader takes ownership of its descriptor, so each pass gets a duplicate and `keep`
    // remains for the next.
    auto r = filecrypt::Reader::open(keys, filecrypt::File(base::UniqueFd(::dup(keep.get()))));
    if (!r.ok()) return state.SkipWithError(r.error().text().c_str());
    size_t total = 0;
    for (;;) {
      auto n = r->read(std::span<uint8_t>(buf));
      if (!n.ok()) return state.SkipWithError(n.error().text().c_str());
      // Zero bytes marks the end of the content; a failed read comes back as an error instead.
      if (*n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ContainerReadInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
