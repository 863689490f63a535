// A whole backup of 10,000 documents and 1 GiB of stored files (sixteen
// sealed 64 MiB containers), written to a sink that only counts, against
// reading the same containers and sealing the same bytes with
// ChaCha20-Poly1305 in 64 KiB chunks. Both report file bytes per second;
// their ratio is what the writer costs over the bare reads and sealing.
// The store and the containers live on /dev/shm when it exists, so the
// figures measure the CPU rather than the disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/aead.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;
using cbor::CborValue;

constexpr int kDocuments = 10000;
constexpr int kFiles = 16;
constexpr size_t kFileSize = size_t{64} << 20;
// One file takes kFileSize / kPiece = 1,024 of these pieces with nothing left over. Keep the
// division exact, since add() counts whole pieces and lists the file as kFileSize bytes.
constexpr size_t kPiece = 65536;

// Containers in a folder, listed in the order they were made.
class ContainerFiles final : public backup::BackupFileStore {
 public:
  ContainerFiles(fs::path dir, filecrypt::FileKeys keys) : dir_(std::move(dir)), keys_(std::move(keys)) {}

  // Writes one container of a single repeated byte and lists it under the content hash the writer
  // returns. entries_ and names_ grow together, so an index found in one is good for the other;
  // open_file() relies on that.
  void add(const std::string& name, uint8_t fill) {
    auto file = filecrypt::File::create_truncate(dir_ / name);
    auto writer = filecrypt::Writer::create(keys_, std::move(file).value());
    Bytes piece(kPiece, fill);
    for (size_t done = 0; done < kFileSize; done += kPiece) (void)writer->write(piece);
    auto summary = writer->finish();
    entries_.push_back({summary->content_hash, name, "application/octet-stream", kFileSize});
    names_.push_back(name);
  }

  std::vector<backup::BackupFileEntry> list_files() const override { return entries_; }
  // Looks the hash up in order and takes the first match, so two files of equal content would both
  // open the earlier container.
  base::Result<std::unique_ptr<backup::ByteSource>> open_file(const base::Id32& hash) const override {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].hash == hash) return std::unique_ptr<backup::ByteSource>(std::make_unique<Source>(reader(i)));
    return base::err("open blob: not there");
  }
  // The restoring half of the interface: nothing is held beforehand and nothing can be stored, as
  // this store only feeds a backup.
  bool has_file(base::ByteView) const override { return false; }
  base::Status restore_file(const backup::BackupFileEntry&, backup::ByteSource&) const override {
    return base::err("not here");
  }

  // Opens the container anew on each call, so reading starts at its beginning. The backup's
  // sources and the bare reads both come through here, which keeps the reading cost alike on both
  // sides of the ratio.
  filecrypt::Reader reader(size_t i) const {
    return std::move(filecrypt::Reader::open(keys_, filecrypt::File::open_read(dir_ / names_[i]).value()).value());
  }
  size_t size() const { return names_.size(); }

 private:
  // Owns its reader, so a source stays usable apart from the call that opened it. A read of 0
  // bytes is passed on as it is, and a failure keeps its text.
  class Source final : public backup::ByteSource {
   public:
    explicit Source(filecrypt::Reader r) : r_(std::move(r)) {}
    backup::IoResult<size_t> read(std::span<uint8_t> out) override {
      auto got = r_.read(out);
      if (!got.ok()) return backup::IoError{backup::IoError::Kind::Other, got.error().text()};
      return got.value();
    }

   private:
    filecrypt::Reader r_;
  };

  fs::path dir_;
  filecrypt::FileKeys keys_;
  std::vector<backup::BackupFileEntry> entries_;
  std::vector<std::string> names_;
};

class CountingSink final : public backup::ByteSink {
 public:
  backup::IoResult<void> write_all(base::ByteView data) override {
    bytes += data.size();
    return {};
  }
  backup::IoResult<void> flush() override { return {}; }
  uint64_t bytes = 0;
};

struct World {
  fs::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::shared_ptr<keyslots::AppSecrets> vault;
  std::unique_ptr<ContainerFiles> files;

  World() {
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    // The process id keeps two runs at the same time out of each other's folder.
    dir = base / ("quorin-backup-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "files");
    ::setenv("SORV_KEYSTORE", "off", 1);
    vault = keyslots::open_or_create_vault_in(dir / "vault", "Quorin").value();
    (void)backup::finish_setup(*vault, "Quorin", kek::Entropy());

    Bytes k(32, 0x42);
    sql = *sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(k.data()));
    const Bytes owner(32, 0x01);
    // Documents differ only in "n", which is enough to give each its own encoding and so its own
    // hash.
    for (int i = 0; i < kDocuments; ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("_type"), CborValue::text("note"));
      m.emplace_back(CborValue::text("n"), CborValue::integer(i));
      store::Document d{std::move(m)};
      const base::Id32 h = store::sha256(cbor::encode_to_vec(d.value()));
      (void)sql->put_document(h, store::StoredDocument{d, owner, std::nullopt});
      store::LogEntry e;
      // Each document is its own root: there are no parents or later versions in this log.
      e.root = h;
      e.hash = h;
      e.cbor = cbor::encode_to_vec(d.value());
      // Times rise by one per entry, from 1700000000000 to 1700000009999.
      e.time = 1700000000000 + i;
      e.received_at = e.time;
      (void)sql->append_log(std::move(e));
    }

    Bytes store_key(32, 0x24);
    auto keys = filecrypt::FileKeys::derive(base::SecretBytes<32>(store_key.data()), 65536);
    files = std::make_unique<ContainerFiles>(dir / "files", std::move(keys).value());
    // The index is the fill byte, so the sixteen contents, and with them their hashes, all differ.
    for (int i = 0; i < kFiles; ++i) files->add("blob-" + std::to_string(i), static_cast<uint8_t>(i));
  }
  ~World() {
    // The error_code form does not throw, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which both benchmarks make before their timed loop, and then shared, so
// the setup is in neither figure.
World& world() {
  static World w;
  return w;
}

void BM_BackupExport(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    CountingSink sink;
    auto written = backup::write_backup(*w.vault, "Quorin", *w.sql, *w.files, sink, {});
    if (!written) state.SkipWithError(written.error().c_str());
    benchmark::DoNotOptimize(sink.bytes);
  }
  // Only file bytes count, 16 x 64 MiB = 1 GiB an iteration. The 10,000 documents add to the time
  // but not to the bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_BlobReadsAndSealing(benchmark::State& state) {
  World& w = world();
  Bytes key_bytes(32, 0x33);
  base::ChaCha20Poly1305 aead{base::AeadKey(key_bytes.data())};
  Bytes piece(kPiece), sealed(kPiece + base::kAeadTagSize);
  for (auto _ : state) {
    // Runs on from one file to the next, so no two chunks of an iteration are sealed under the
    // same nonce.
    uint64_t chunk = 0;
    for (size_t i = 0; i < w.files->size(); ++i) {
      auto reader = w.files->reader(i);
      for (;;) {
        auto got = reader.read(piece);
        if (!got.ok() || *got == 0) break;
        base::ChaChaNonce nonce{};
        // Puts the counter big-endian into bytes 4 to 11 and leaves the first four zero: chunk 258
        // (0x0102) sets byte 10 to 1 and byte 11 to 2.
        for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>(chunk >> (8 * (7 - b)));
        ++chunk;
        // Sized by what was read, as a read may return less than a full piece; the output needs
        // room for the tag as well.
        aead.seal(nonce, {}, base::ByteView(piece.data(), *got), std::span<uint8_t>(sealed.data(), *got + base::kAeadTagSize));
      }
    }
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_BlobReadsAndSealing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
