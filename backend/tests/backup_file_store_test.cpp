// The blob store as backups see it: what it lists, opening and asking for
// files, writing one back from a backup, an export over it that meets a
// damaged blob, and the attachment scan that follows a restore's files.
#include "blobstore/backup_file_store.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/hex.hpp"
#include "page_server.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/backup_read_back.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sync/pull_finished.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace blobstore {
namespace backup_file_store_test {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

// SHA-256 of zero bytes, in lower-case hex. It names the empty file at the end of the restore
// test.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Text that does not decode to exactly 32 bytes gives an all-zero id rather than an error, so
// callers must pass 64 hex digits or their lookup asks for a different file than they meant.
base::Id32 id_of_hex(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  base::Id32 id{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Byte i is i * 7 + salt, cut to eight bits: salt 1 gives 1, 8, 15 and so on. Two salts differ at
// each position, so contents of equal length still get different hashes and never collapse into
// one blob.
Bytes content_of(size_t size, uint8_t salt) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// Yields `good` bytes, then fails.
class BreakingSource final : public backup::ByteSource {
 public:
  explicit BreakingSource(Bytes good) : good_(std::move(good)) {}
  backup::IoResult<size_t> read(std::span<uint8_t> out) override {
    // The error comes on the read after the last good byte, not together with it, so a consumer
    // has already accepted data when the failure arrives. With no good bytes the first read fails.
    if (at_ == good_.size()) return backup::IoError{backup::IoError::Kind::Other, "Connection reset by peer"};
    // Bounded both by the caller's buffer and by what is left, so the good bytes may be spread
    // over several reads.
    const size_t n = std::min(out.size(), good_.size() - at_);
    std::copy_n(good_.begin() + static_cast<long>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes good_;
  size_t at_ = 0;
};

class BackupFileStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null blobs_.
  void SetUp() override {
    auto opened = filecrypt::FileStore::open(dir_.path() / "files", base::SecretBytes<32>(Bytes(32, 0x21).data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    blobs_ = std::make_shared<BlobStore>(opened.value());
  }

  // EXPECT is used because ASSERT needs a function returning void. After a failure the caller gets
  // a default FileMeta and the test goes on, already marked as failed.
  FileMeta ingest(const Bytes& content, const std::string& name) {
    auto meta = blobs_->ingest_bytes(content, name, "text/plain");
    EXPECT_TRUE(meta.ok()) << meta.error().text;
    return meta.ok() ? meta.value() : FileMeta{};
  }
  // Path of the sealed file on disk, for tests that delete or damage it behind the store's back.
  // The hash must be well formed, since the optional name is dereferenced unchecked.
  fs::path container(const FileMeta& meta) const { return dir_.path() / "files" / *blobs_->file_name(meta.hash); }

  // Each call builds a new adapter over the same shared store, so what one call restores can be
  // seen by the next only through the store itself.
  BlobBackupFileStore files() const { return BlobBackupFileStore(blobs_); }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the folder
  // object that holds its files.
  sorv_test::TempDir dir_;
  std::shared_ptr<BlobStore> blobs_;
};

TEST_F(BackupFileStoreTest, ListsWhatTheContainersRecord) {
  const auto kept = ingest(content_of(1000, 1), "kept.txt");
  const auto gone = ingest(content_of(10, 2), "gone.txt");
  // A record that says otherwise about the size, and one whose container
  // was deleted.
  blobs_->write_meta(FileMeta{kept.hash, "renamed.txt", "text/markdown", 5});
  // Only the container goes; its record stays behind, so the listing has to notice by itself that
  // the blob is missing.
  fs::remove(container(gone));

  const auto listed = files().list_files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(base::to_hex(listed[0].hash), kept.hash);
  EXPECT_EQ(listed[0].name, "renamed.txt");
  EXPECT_EQ(listed[0].type, "text/markdown");
  // The rewritten record claims 5 bytes, yet the listing says 1000: name and type follow the
  // record, while the size follows the container.
  EXPECT_EQ(listed[0].size, 1000u);

  EXPECT_TRUE(files().has_file(listed[0].hash));
  // A 31-byte prefix of a held hash must not match; only a full 32-byte id can name a file.
  EXPECT_FALSE(files().has_file(base::ByteView(listed[0].hash).first(31)));
  EXPECT_FALSE(files().has_file(id_of_hex(gone.hash)));

  auto source = files().open_file(listed[0].hash);
  ASSERT_TRUE(source.ok()) << source.error().text;
  // Larger than the 1000 bytes stored, so one read is expected to return everything, and the
  // resize to the returned count would expose extra or missing bytes.
  Bytes back(2000);
  auto got = (*source)->read(back);
  ASSERT_TRUE(got);
  back.resize(*got);
  EXPECT_EQ(back, content_of(1000, 1));
  auto absent = files().open_file(id_of_hex(gone.hash));
  ASSERT_FALSE(absent.ok());
  // rfind with position 0 tests for a prefix. The system's reason after it is left open.
  EXPECT_EQ(absent.error().text.rfind("open blob: ", 0), 0u) << absent.error().text;
}

TEST_F(BackupFileStoreTest, RestoresOnlyWholeContentOfTheNamedHash) {
  const Bytes content = content_of(20000, 3);
  const auto digest = base::sha256(content);
  // The hash starts out zeroed and is filled from the digest on the next line. Both failing cases
  // and the good one use this same entry.
  backup::BackupFileEntry entry{{}, "back.bin", "application/octet-stream", content.size()};
  std::copy(digest.begin(), digest.end(), entry.hash.begin());

  struct Case {
    const char* name;
    // A factory rather than a source, because reading uses a source up and each case needs a fresh
    // one. The lambdas hold references to content and other, which outlive the loop.
    std::function<std::unique_ptr<backup::ByteSource>()> source;
    std::string error;
  };
  // The same 20000 bytes in length as the wanted content, so the size cannot give it away and only
  // the hash comparison can refuse it.
  const Bytes other = content_of(20000, 4);
  const std::vector<Case> failing = {
      {"a source failing midway", [&] { return std::make_unique<BreakingSource>(Bytes(content.begin(), content.begin() + 9000)); },
       "restore file: Connection reset by peer"},
      {"other content", [&] { return std::make_unique<backup::MemorySource>(other); },
       "hash mismatch: got " + base::to_hex(base::sha256(other))},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto source = c.source();
    auto restored = files().restore_file(entry, *source);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().text, c.error);
    // Checked after each failure: neither the 9000 bytes read before the break nor the complete
    // but wrong content may show up under the entry's hash.
    EXPECT_FALSE(files().has_file(entry.hash));
  }

  backup::MemorySource whole(content);
  // The same entry succeeds after two failed attempts, so a failure must not block a later restore
  // of that file.
  ASSERT_TRUE(files().restore_file(entry, whole).ok());
  auto read = blobs_->read(base::to_hex(entry.hash));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Bytes(read->view().begin(), read->view().end()), content);
  EXPECT_EQ(blobs_->meta(base::to_hex(entry.hash))->name, "back.bin");

  // Nothing at all is the empty file.
  backup::BackupFileEntry empty{id_of_hex(kEmptyHash), "empty", "text/plain", 0};
  backup::MemorySource nothing(Bytes{});
  ASSERT_TRUE(files().restore_file(empty, nothing).ok());
  EXPECT_TRUE(files().has_file(empty.hash));
}

TEST_F(BackupFileStoreTest, AnExportLeavesOutADamagedBlobAndGoesOn) {
  auto opened = services::open_store_db(dir_.path() / "state", base::SecretBytes<32>(Bytes(32, 0x11).data()), {},
                                        nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto services = opened.value();
  // The vault has to be in place before finish_setup, which dereferences it, and before the export
  // is called.
  services->secrets = sorv_test::test_vault(dir_.path() / "vault", "Quorin");
  backend::testing::PageServer page;
  backup_endpoints::register_methods(page.server(), services, std::make_shared<app_base::SignalBus>(), "Quorin",
                                     std::make_shared<BlobBackupFileStore>(blobs_));
  ASSERT_TRUE(backup::finish_setup(*services->secrets, "Quorin", kek::Entropy()));

  const auto first = ingest(content_of(70000, 5), "1.bin");
  const auto damaged = ingest(content_of(200000, 6), "2.bin");
  const auto third = ingest(content_of(30, 7), "3.bin");
  // One byte of the second container's sealed chunks (past its header).
  Bytes sealed = dir_.read("files/" + *blobs_->file_name(damaged.hash));
  // Flips a single bit and keeps the length, so the damage shows only when the chunk is opened,
  // not in the file's size.
  sealed[sealed.size() / 2] ^= 0x04;
  dir_.write("files/" + *blobs_->file_name(damaged.hash), sealed);

  // Capturing starts only after setup and ingest, so the exact comparison of lines below covers
  // the export's output alone.
  sorv_test::CaptureStderr err;
  const fs::path target = dir_.path() / "b.sbk";
  auto answer = page.call("backup.export", sorv_test::A({sorv_test::T(target.c_str())}));
  ASSERT_TRUE(answer.ok()) << answer.describe();
  // The export as a whole succeeds. Two files are counted with 70000 + 30 = 70030 bytes; the
  // 200000 bytes of the damaged one are not included, and its hash is reported in leftOut.
  EXPECT_EQ(sorv_test::wire(*answer.value),
            sorv_test::wire(sorv_test::M({{"ds", sorv_test::U(0)},
                                        {"files", sorv_test::U(2)},
                                        {"fileBytes", sorv_test::U(70030)},
                                        {"leftOut", sorv_test::A({sorv_test::T(damaged.hash.c_str())})}})));
  EXPECT_EQ(err.lines(), std::vector<std::string>{"[backup] export: left out 1 damaged file(s): " + damaged.hash});

  auto reader = backup::Reader::open(std::make_unique<backup::MemorySource>(dir_.read("b.sbk")),
                                     backup::load_backup_key(*services->secrets).value());
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // An empty error means the backup was readable to its end, so leaving a file out did not break
  // what follows it.
  const auto back = sorv_test::read_all(*reader);
  EXPECT_EQ(back.error, "");
  // The listing's order is the folder's; the two whole files are there.
  auto contents = back.contents;
  // Sorting by size makes the comparison independent of folder order: 30 bytes first, then 70000.
  std::sort(contents.begin(), contents.end(), [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
  EXPECT_EQ(contents, (std::vector<Bytes>{content_of(30, 7), content_of(70000, 5)}));
  (void)first;
  (void)third;
}

// The backend's follow-up of `backup.restore`: with the transfer service's
// slot filled the scan runs once, after the files' end signal; with it
// empty nothing is scanned.
TEST_F(BackupFileStoreTest, ARestoreScansForMissingAttachmentsAfterItsFilesOnlyOnceTransfersRun) {
  auto opened = services::open_store_db(dir_.path() / "state", base::SecretBytes<32>(Bytes(32, 0x11).data()), {},
                                        nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto services = opened.value();
  services->secrets = sorv_test::test_vault(dir_.path() / "vault", "Quorin");
  ASSERT_TRUE(backup::finish_setup(*services->secrets, "Quorin", kek::Entropy()));
  (void)ingest(content_of(5000, 3), "1.bin");
  const fs::path target = dir_.path() / "b.sbk";
  {
    // The inner scope ends the exporting page server before the loop registers the methods again
    // on new ones.
    backend::testing::PageServer page;
    backup_endpoints::register_methods(page.server(), services, std::make_shared<app_base::SignalBus>(), "Quorin",
                                       std::make_shared<BlobBackupFileStore>(blobs_));
    auto exported = page.call("backup.export", sorv_test::A({sorv_test::T(target.c_str())}));
    ASSERT_TRUE(exported.ok()) << exported.describe();
  }
  // Passed to backup.restore as its second argument; it has to belong to the entropy that
  // finish_setup was given above.
  const std::string zero_words = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                 "abandon about";

  // Both rounds restore the same backup into the same services, but each has its own database,
  // slot, bus and page server, so no event of the first can count in the second.
  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "slot filled" : "slot empty");
    backend::testing::RenderedDb rendered;
    auto slot = std::make_shared<backend::TransferSlot>();
    if (filled) slot->set(nullptr);  // the scan below does not use the service
    // Guards events, which the listener and the scan may fill from threads other than the test's.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    auto bus = std::make_shared<app_base::SignalBus>();
    bus->add_listener([&](const std::string& name, const cbor::CborValue::Array&) {
      if (name != "backup.restore.files") return;
      std::lock_guard lk(m);
      events.push_back(name);
      cv.notify_all();
    });
    auto scan = [&](const services::RenderedDb& db, const std::shared_ptr<transfer::TransferService>&) {
      std::lock_guard lk(m);
      events.push_back(db == rendered.db() ? "scan" : "scan of another database");
      cv.notify_all();
    };
    // Declared after the mutex, the condition variable and the events, so it is destroyed before
    // the state that the callbacks capture by reference.
    backend::testing::PageServer page;
    backup_endpoints::register_methods(page.server(), services, bus, "Quorin",
                                       std::make_shared<BlobBackupFileStore>(blobs_),
                                       pulls::after_restore_scan(rendered.db(), slot, scan));
    auto answer = page.call("backup.restore", sorv_test::A({sorv_test::T(target.c_str()), sorv_test::T(zero_words.c_str())}));
    ASSERT_TRUE(answer.ok()) << answer.describe();

    std::unique_lock lk(m);
    const size_t want = filled ? 2 : 1;
    // The result is not checked: on a timeout the comparison below fails and prints which events
    // did arrive.
    cv.wait_for(lk, sorv_test::scaled(std::chrono::seconds(30)), [&] { return events.size() >= want; });
    // A late scan needs this mutex to record itself, so holding it while the queued work runs
    // would hide or block the very event the empty-slot round must rule out.
    lk.unlock();
    // Whatever else was queued has had its chance to run.
    (void)base::block_on(base::Runtime::global().spawn([] {}));
    lk.lock();
    // The vector keeps arrival order, so this also proves that the signal came before the scan.
    if (filled)
      EXPECT_EQ(events, (std::vector<std::string>{"backup.restore.files", "scan"}));
    else
      EXPECT_EQ(events, std::vector<std::string>{"backup.restore.files"});
  }
}

}  // namespace
}  // namespace backup_file_store_test
}  // namespace blobstore
