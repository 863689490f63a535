// A restore of a backup of 10,000 documents and 1 GiB of files (sixteen of
// 64 MiB), in its two phases:
// - the documents, opened and imported through the store's inbound checks
//   into a fresh store, against Store::inject of the same envelopes alone;
// - the files, read from the opened backup and stored through the blob
//   store's backup face into a fresh blob store, against
//   BlobStore::ingest_bytes of the same contents.
// Each pair reports items per second; their ratios are what the restore
// costs over the bare writes. Signatures are checked against an identity
// held by the hub's restoring instance, as on a new machine of the user.
// Everything lives on /dev/shm when it exists, so the figures measure the
// CPU rather than the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "blobstore/backup_file_store.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-sync/core_signer.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Id32;
using cbor::CborValue;
using sorv_test::CoreHub;
using sorv_test::HubIdentity;

constexpr int kDocuments = 10000;
constexpr int kFiles = 16;
constexpr size_t kFileSize = size_t{64} << 20;
constexpr std::string_view kApp = "Quorin";

// Makes a new folder on each call. The counter is shared by all names, so scratch("world")
// followed by scratch("ds") gives folders ending in "world0" and "ds1", and no iteration finds
// what an earlier one stored.
fs::path scratch(const std::string& what) {
  const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  static int n = 0;
  auto dir = base / ("quorin-backup-restore-bench-" + std::to_string(::getpid()) + "-" + what + std::to_string(n++));
  fs::create_directories(dir);
  return dir;
}

// Drops any error instead of throwing, so that Folder's destructor can call it.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Makes the folder if need be, so callers can name one that does not exist yet. The key is the
// same for every database; only the folder tells them apart.
std::shared_ptr<sqlite::SqlitePersistence> open_db(const fs::path& dir) {
  fs::create_directories(dir);
  Bytes k(32, 0x42);
  return *sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(k.data()));
}

std::shared_ptr<blobstore::BlobStore> open_blobs(const fs::path& dir) {
  Bytes k(32, 0x24);
  return std::make_shared<blobstore::BlobStore>(
      filecrypt::FileStore::open(dir / "files", base::SecretBytes<32>(k.data())).value());
}

// Fill bytes run from 1 to 16, so no two files have the same content. Each call builds a new 64
// MiB buffer, which is why the ingest benchmark calls it with the timer stopped.
Bytes content(int i) { return Bytes(kFileSize, static_cast<uint8_t>(i + 1)); }
std::string name(int i) { return std::to_string(i) + ".bin"; }

class FileSink final : public backup::ByteSink {
 public:
  explicit FileSink(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~FileSink() override { ::close(fd_); }
  // write() may take only part of the data, so the loop goes on from where it stopped: if 60 of
  // 100 bytes were taken, the next call gets the last 40.
  backup::IoResult<void> write_all(base::ByteView data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n <= 0) return backup::IoError{backup::IoError::Kind::Other, "write"};
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  // Nothing is buffered in this class: once write_all() returns, the bytes are with the kernel and
  // another descriptor can read them.
  backup::IoResult<void> flush() override { return {}; }

 private:
  int fd_;
};

// Reads as the endpoint's source does: 64 KiB at a time from the file.
class FileSource final : public backup::ByteSource {
 public:
  explicit FileSource(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override { ::close(fd_); }
  // Refills the buffer only once it is used up, and otherwise hands out what is left, so a read
  // may be shorter than asked. With a full buffer and requests of 50,000 bytes, the first returns
  // 50,000, the second 15,536, and the third reads the file again.
  backup::IoResult<size_t> read(std::span<uint8_t> out) override {
    if (at_ == end_) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) return backup::IoError{backup::IoError::Kind::Other, "read"};
      // Both marks are set before the end-of-file return, so after the end they are equal and a
      // further call asks the file again.
      at_ = 0;
      end_ = static_cast<size_t>(n);
      if (n == 0) return size_t{0};
    }
    const size_t n = std::min(out.size(), end_ - at_);
    std::copy_n(buffer_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
  // Equal marks mean an empty buffer, which makes the first read() fill it.
  size_t at_ = 0, end_ = 0;
};

// A store with no files, for the backup of documents alone.
class NoFiles final : public backup::BackupFileStore {
 public:
  std::vector<backup::BackupFileEntry> list_files() const override { return {}; }
  base::Result<std::unique_ptr<backup::ByteSource>> open_file(const Id32&) const override {
    return base::err("open blob: none");
  }
  bool has_file(base::ByteView) const override { return false; }
  base::Status restore_file(const backup::BackupFileEntry&, backup::ByteSource&) const override {
    return base::err("none");
  }
};

// Alice's documents and files on her first machine, her backups of them,
// and her second machine on the hub.
struct World {
  // First, so it is removed after everything else has let go of it.
  struct Folder {
    fs::path path = scratch("world");
    ~Folder() { remove_tree(path); }
  } folder;
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  // These initialisers use hub, and those below use folder through dir, so the order of the
  // members matters: each must stay after what it uses.
  size_t first = hub.add_instance(0x0A);
  size_t second = hub.add_instance(0x0B);
  const fs::path& dir = folder.path;
  // In the order of creation, the topic first, so that injecting them one by one puts the parent
  // in before its notes.
  std::vector<store::Envelope> envelopes;
  Bytes documents_backup;
  fs::path files_backup = dir / "files.sbk";

  World() {
    ::setenv("SORV_KEYSTORE", "off", 1);
    // Both instances hold the same identity: the first signs the documents here, and the second
    // verifies them in the stores that fresh_store() makes.
    hub.add_identity(first, alice);
    hub.add_identity(second, alice);
    auto vault = keyslots::open_or_create_vault_in(dir / "vault", std::string(kApp)).value();
    (void)backup::finish_setup(*vault, kApp, kek::Entropy());

    auto sql = open_db(dir / "alice");
    store::Store alice_store(sql);
    alice_store.with_signer(std::make_shared<sorv_sync::CoreSigner>(hub.app(first)));
    Id32 root{};
    // Document 0 is the topic, and the other 9,999 are notes naming it as their parent.
    for (int i = 0; i < kDocuments; ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("uid"), CborValue::bytes(alice.uid));
      m.emplace_back(CborValue::text("time"), CborValue::integer(1700000000000 + i));
      m.emplace_back(CborValue::text("n"), CborValue::integer(i));
      if (i == 0) {
        CborValue::Map note;
        note.emplace_back(CborValue::text("$create"), CborValue::text("any"));
        note.emplace_back(CborValue::text("*"), CborValue::text("any"));
        // Only the topic carries this rule. Read from the outside in, it is write, $child, note,
        // then "any" for both $create and *.
        m.emplace_back(CborValue::text("write"),
                       CborValue::map({{CborValue::text("$child"), CborValue::map({{CborValue::text("note"),
                                                                                     CborValue::map(note)}})}}));
      } else {
        m.emplace_back(CborValue::text("parent"), CborValue::bytes(root));
      }
      auto h = alice_store.create(i == 0 ? "topic" : "note", store::Document(std::move(m)), alice.uid);
      if (!h.ok()) throw std::runtime_error("create: " + h.error().text());
      // Kept from the first pass only; every later document needs it as its parent.
      if (i == 0) root = *h;
      // Read back from the log that the store wrote to, so the inject benchmark gets the same
      // signed documents that go into the backup.
      envelopes.push_back(store::Envelope::from_log_entry(sql->log_entry(*h).value().value()));
    }

    backup::MemorySink sink;
    NoFiles none;
    if (auto w = backup::write_backup(*vault, kApp, *sql, none, sink, {}); !w)
      throw std::runtime_error("documents backup: " + w.error());
    documents_backup = *sink.bytes();

    // The files' backup holds no documents, so its restore starts at them.
    auto blobs = open_blobs(dir / "blobs");
    for (int i = 0; i < kFiles; ++i)
      if (auto f = blobs->ingest_bytes(content(i), name(i), "application/octet-stream"); !f.ok())
        throw std::runtime_error("ingest: " + f.error().text);
    FileSink file(files_backup);
    // A database without documents gives write_backup() no records, so this backup's weight is in
    // its files.
    auto empty = open_db(dir / "empty");
    if (auto w = backup::write_backup(*vault, kApp, *empty, blobstore::BlobBackupFileStore(blobs), file, {}); !w)
      throw std::runtime_error("files backup: " + w.error());
    // The restore reads the files from the backup alone, so the store they came from need not take
    // up memory on /dev/shm during the runs.
    remove_tree(dir / "blobs");
  }

  // Has a verifier but no signer, as it only takes in documents signed elsewhere. Both document
  // benchmarks use it, so both pay for the same signature checks.
  std::shared_ptr<store::Store> fresh_store(const fs::path& at) {
    auto s = std::make_shared<store::Store>(open_db(at));
    s->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(hub.app(second)));
    return s;
  }
};

World& world() {
  static World w;
  return w;
}

// The timed part is opening the backup and importing its records; making and removing the store's
// folder happens with the timer stopped.
void BM_RestoreDocuments(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("ds");
    auto target = w.fresh_store(dir);
    state.ResumeTiming();
    auto reader = backup::open_for_restore(std::make_unique<backup::MemorySource>(w.documents_backup), kek::Entropy(), kApp);
    if (!reader.ok()) return state.SkipWithError(reader.error().c_str());
    auto imported = target->import_backup_records(*reader, {});
    if (!imported.ok()) return state.SkipWithError(imported.error().c_str());
    // A run in which the checks turned documents away would look faster than it is, so anything
    // short of all 10,000 ends the benchmark with an error.
    if (imported->report.accepted != kDocuments) return state.SkipWithError("not every document accepted");
    state.PauseTiming();
    // Lets go of the store before its folder is removed, and does so untimed.
    target.reset();
    remove_tree(dir);
    // The timer must be running when an iteration ends: the next one begins by pausing it, and the
    // library stops it itself after the last.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocuments);
}
BENCHMARK(BM_RestoreDocuments)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreInjectAlone(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("inject");
    auto target = w.fresh_store(dir);
    state.ResumeTiming();
    for (const auto& e : w.envelopes) {
      auto r = target->inject(e, w.alice.uid);
      // Two separate failures: the call may fail, or it may succeed with an outcome other than
      // Accepted.
      if (!r.ok() || r->kind != store::InjectOutcome::Kind::Accepted) return state.SkipWithError("not accepted");
    }
    state.PauseTiming();
    target.reset();
    remove_tree(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocuments);
}
BENCHMARK(BM_StoreInjectAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Times the file phase alone. Opening the backup and importing its records come first, untimed,
// because the file phase needs both the reader and the state that the import returns.
void BM_RestoreFiles(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("files");
    auto files = std::make_shared<blobstore::BlobBackupFileStore>(open_blobs(dir));
    auto reader = backup::open_for_restore(std::make_unique<FileSource>(w.files_backup), kek::Entropy(), kApp);
    if (!reader.ok()) return state.SkipWithError(reader.error().c_str());
    // Shares the folder with the blob store without a clash: the database is ds.db, and the blobs
    // are under files.
    auto empty = w.fresh_store(dir);
    auto imported = empty->import_backup_records(*reader, {});
    if (!imported.ok()) return state.SkipWithError(imported.error().c_str());
    state.ResumeTiming();
    backup::FilesRestored counts;
    // Takes over the reader and the import's file state, so neither can be used afterwards. The
    // callback writes to the local counts by reference, and the check after the call relies on its
    // having run by then.
    backup::restore_files_task({std::move(reader).value(), std::move(imported->file), files, {},
                                [&](const backup::FilePhaseEnd& end) {
                                  if (end.ok()) counts = *end;
                                },
                                {}});
    if (counts.restored != kFiles) return state.SkipWithError("not every file restored");
    state.PauseTiming();
    remove_tree(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_RestoreFiles)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Only the sixteen ingest_bytes() calls are timed. The timer is stopped while each content is
// built, since filling 64 MiB would otherwise count as storing it.
void BM_BlobIngestBytesAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("ingest");
    auto blobs = open_blobs(dir);
    for (int i = 0; i < kFiles; ++i) {
      const Bytes bytes = content(i);
      state.ResumeTiming();
      if (!blobs->ingest_bytes(bytes, name(i), "application/octet-stream").ok())
        return state.SkipWithError("ingest failed");
      // Leaves the timer stopped for the next content and, after the last file, for the clean-up;
      // the resume at the end of the iteration pairs with this pause.
      state.PauseTiming();
    }
    remove_tree(dir);
    state.ResumeTiming();
  }
  // Counts bytes as BM_RestoreFiles does, 1 GiB an iteration, so the two rates can be divided
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_BlobIngestBytesAlone)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
