// The media routes against the store's own reads of the same bytes.
// Ratios: VideoRange4MiB / ContainerSequentialRead4MiB (4 MiB video answers,
// drained as the shell drains them, against a plain sequential read through
// the blob's reader; goal at least 0.8) and CachedSmallPicture /
// ReadSealedEntry (a "small" answer from the variant cache against a bare
// read of that sealed entry).
#include <benchmark/benchmark.h>

#include "blobstore/blob_store.hpp"
#include "files/media.hpp"
#include "files/media_request.hpp"
#include "picture_makers.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace {

// With the 4 MiB piece this holds 16 whole pieces, so a cursor stepping by kPiece returns to
// exactly 0 after the sixteenth and never starts where less than a full piece is left.
constexpr uint64_t kBlobSize = uint64_t{64} << 20;
constexpr uint64_t kPiece = files::kVideoPieceLimit;
const webshell::AssetTable kNoPage{};

base::SecretBytes<32> bench_key() {
  std::array<uint8_t, 32> k;
  k.fill(0x42);
  return base::SecretBytes<32>(k.data());
}

// Members are destroyed in reverse order, so the app and the store are gone before the folder
// holding the store's files.
struct Fixture {
  sorv_test::TempDir dir;
  std::shared_ptr<blobstore::BlobStore> blobs;
  std::optional<webshell::App> app;
  std::string video;
  std::string picture;

  Fixture() {
    blobs = std::make_shared<blobstore::BlobStore>(filecrypt::FileStore::open(dir.path() / "files", bench_key()).value());
    base::Bytes content(kBlobSize);
    // A xorshift generator gives the same bytes on each run. The seed must not be zero, since the
    // shifts and XORs would then yield zero forever.
    uint32_t x = 2463534242u;
    for (auto& v : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<uint8_t>(x);
    }
    video = blobs->ingest_bytes(content, "v.mp4", "video/mp4").value().hash;
    picture = blobs->ingest_bytes(picture_makers::make_jpeg(picture_makers::gradient(1600, 1200)), "p.jpg",
                                  "image/jpeg")
                  .value()
                  .hash;
    webshell::Builder b;
    b.context({"Quorin", "media-bench", &kNoPage});
    app.emplace(std::move(b).build({}).value());
    // The app gets the same store object the baselines read directly, so both sides of each ratio
    // work on the same blobs.
    app->handle().manage(blobs);
  }
};

// Built once, on the first call. The benchmarks call it ahead of their loops, which keeps
// ingesting out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One answer, its body drained through a buffer as the shell pulls it.
size_t serve(const std::string& uri, std::optional<std::string> range) {
  webshell::SchemeRequest req;
  req.uri = uri;
  if (range) req.headers.emplace_back("range", *range);
  std::optional<webshell::SchemeResponse> got;
  // `got` is captured by reference and read right after this call, so the responder must have run
  // by the time it returns.
  files::serve_media_protocol(fixture().app->handle(), std::move(req),
                              webshell::SchemeResponder([&](webshell::SchemeResponse r) { got = std::move(r); }), false);
  if (!got->stream) return got->body.size();
  size_t total = 0;
  base::Bytes buf(65536);
  for (;;) {
    auto n = got->stream->read(buf);
    // A read error ends the drain just as the end of the stream does; it shows only as a smaller
    // total.
    if (!n.ok() || n.value() == 0) break;
    total += n.value();
  }
  return total;
}

void VideoRange4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t at = 0;
  for (auto _ : state) {
    // The range has no end, for example "bytes=4194304-" on the second pass, so the route itself
    // must cut the answer to one piece.
    const size_t n = serve("quorin://video/" + f.video, "bytes=" + std::to_string(at) + "-");
    if (n != kPiece) state.SkipWithError("short answer");
    at = (at + kPiece) % kBlobSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}
BENCHMARK(VideoRange4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void ContainerSequentialRead4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t at = 0;
  base::Bytes buf(65536);
  for (auto _ : state) {
    // Opening and seeking are timed too, once per piece.
    auto reader = f.blobs->open(f.video);
    reader->seek(at);
    uint64_t left = kPiece;
    while (left) {
      // The buffer is the size `serve` uses, and the min keeps the last read from running past the
      // piece.
      auto n = reader->read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(left, buf.size())));
      if (!n.ok() || n.value() == 0) break;
      left -= n.value();
    }
    at = (at + kPiece) % kBlobSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}
BENCHMARK(ContainerSequentialRead4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void CachedSmallPicture(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string uri = "quorin://image/" + f.picture + "/small";
  {
    // This untimed request puts the variant in the cache; stderr is restored before the loop
    // starts.
    sorv_test::CaptureStderr quiet;
    serve(uri, std::nullopt);
  }
  for (auto _ : state) benchmark::DoNotOptimize(serve(uri, std::nullopt));
}
BENCHMARK(CachedSmallPicture)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ReadSealedEntry(benchmark::State& state) {
  Fixture& f = fixture();
  {
    sorv_test::CaptureStderr quiet;
    // Repeated here so that the entry exists even when a filter runs this benchmark alone.
    serve("quorin://image/" + f.picture + "/small", std::nullopt);
  }
  const auto path = *f.blobs->file_store()->cache_path(f.picture, "small");
  for (auto _ : state) benchmark::DoNotOptimize(f.blobs->read_sealed(path));
}
BENCHMARK(ReadSealedEntry)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
