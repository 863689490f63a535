// The backup writer over a real store and an in-memory file store: the
// layout of an empty backup, what of the store it writes and in which
// order, its progress, file sources that lie about their size, damaged
// files it leaves out, and the failures that end it.
#include <gtest/gtest.h>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-testing/backup_read_back.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/memory_file_store.hpp"
#include "sorv-testing/store_support.hpp"
#include "sorv-testing/test_env.hpp"

namespace backup {
namespace {

using namespace std::chrono_literals;
using sorv_test::ReadBack;
using sorv_test::uid_of;
using namespace sorv_test;
using Phase = store::BackupProgress::Phase;

constexpr const char* kWriterApp = "Quorin";

// The base fixture brings the store; this one adds a vault that is set up for backups and a file
// store in memory whose files can be made to misbehave.
class BackupWriterTest : public sorv_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    vault_ = sorv_test::test_vault(vault_dir_.path() / "vault", kWriterApp);
    // Without this step write_backup ends with "backups are not set up yet", as the first failure
    // case below shows.
    ASSERT_TRUE(finish_setup(*vault_, kWriterApp, kek::Entropy()));
  }

  struct Run {
    std::string error;  // "" on success
    Written written;
    base::Bytes file;
    std::vector<store::BackupProgress> reports;
    std::vector<std::string> lines;
  };
  // Runs one backup and keeps the outcome, the bytes, the progress reports and the lines from
  // stderr. The file is taken after a failure too, so a test can look at what was written up to
  // then.
  Run write() {
    Run run;
    MemorySink sink;
    sorv_test::CaptureStderr err;
    auto result = write_backup(*vault_, kWriterApp, *sql_, files_, sink,
                               [&](const store::BackupProgress& p) { run.reports.push_back(p); });
    run.lines = err.lines();
    if (result)
      run.written = *result;
    else
      run.error = result.error();
    run.file = *sink.bytes();
    return run;
  }
  BackupKey backup_key() {
    auto key = load_backup_key(*vault_);
    EXPECT_TRUE(key);
    return key ? *key : BackupKey();
  }
  // The records of a backup, read with the backup key.
  ReadBack read_back(const base::Bytes& file, Meta* meta = nullptr) {
    auto reader = Reader::open(std::make_unique<MemorySource>(file), backup_key());
    // A backup that does not open becomes an error text in the result, so tests check one field
    // for a failure at the start or in the middle.
    if (!reader.ok()) return ReadBack{{}, {}, reader.error().text()};
    if (meta) *meta = reader->meta();
    return sorv_test::read_all(*reader);
  }
  static std::vector<DsRecord> ds_records(const ReadBack& back) {
    std::vector<DsRecord> out;
    for (const auto& r : back.records)
      if (auto* ds = std::get_if<DsRecord>(&r)) out.push_back(*ds);
    return out;
  }
  // A missing or non-integer field gives the largest 64-bit value, which no expected time equals,
  // so the comparison in the test fails instead of passing by chance.
  static uint64_t field(const DsRecord& ds, const char* key) {
    auto v = cbor::decode(ds.item);
    EXPECT_TRUE(v.ok());
    const auto* f = v.ok() ? v->get(key) : nullptr;
    return f && f->as_integer() ? f->as_integer()->arg : ~uint64_t{0};
  }
  static base::Bytes item_hash(const DsRecord& ds) {
    auto v = cbor::decode(ds.item);
    const auto* f = v.ok() ? v->get("hash") : nullptr;
    return f && f->as_bytes() ? *f->as_bytes() : base::Bytes{};
  }

  // Declared before the vault so that it is destroyed after it, and the directory outlives the
  // object that uses it.
  sorv_test::TempDir vault_dir_;
  std::shared_ptr<keyslots::AppSecrets> vault_;
  sorv_test::MemoryFileStore files_;
};

TEST_F(BackupWriterTest, AnEmptyStoreGivesTheSmallestBackup) {
  // Today's clock: Meta's created_at takes its 8-byte form.
  const Run run = write();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.written.summary, (Summary{0, 0, 0, 0}));
  EXPECT_TRUE(run.written.left_out.empty());

  // 12 + 308 + 143 bytes. The 143 are a 16-byte tag and 127 bytes of plaintext: two 5-byte frames,
  // 81 bytes of Meta body and 36 of End body. A longer app name or a further key in either body
  // changes the number.
  ASSERT_EQ(run.file.size(), 463u);
  // The magic, version 1, chunk size 2 to the power of 16 (hex 10), two reserved zero bytes and
  // the block length 34 01 00 00, which is 0x134 or 308.
  EXPECT_EQ(base::to_hex(base::ByteView(run.file).first(12)), "53424b310110000034010000");
  // The 308-byte key-slot block, then one sealed chunk of 143 bytes.
  auto slots = keyslots::KeySlotFile::from_cbor(base::ByteView(run.file).subspan(12, 308));
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  ASSERT_EQ(slots->slots.size(), 2u);
  EXPECT_EQ(run.file.size() - 12 - 308, 143u);
  // Slot 1 opens with the backup key, slot 2 with the vault's own secret;
  // each alone, and to the same master key.
  auto alone = [&](size_t index) {
    // A copy with a single slot left, so an unlock that succeeds must have come through that slot
    // and not through its neighbour.
    keyslots::KeySlotFile one = *slots;
    one.slots = {slots->slots[index]};
    return one;
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(slots->slots[i].id, i + 1);
    EXPECT_EQ(slots->slots[i].kind.name(), "external");
  }
  auto by_key = keyslots::unlock_external(alone(0), backup_key());
  ASSERT_TRUE(by_key.ok()) << by_key.error().text();
  auto by_vault =
      keyslots::unlock_external(alone(1), keyslots::at_rest_key(vault_->master_key(), keyslots::kPurposeBackupSlot));
  ASSERT_TRUE(by_vault.ok()) << by_vault.error().text();
  EXPECT_TRUE(*by_key == *by_vault);
  // The backup key must not open the vault's slot, or the check of the second slot above would
  // prove nothing.
  EXPECT_FALSE(keyslots::unlock_external(alone(1), backup_key()).ok());

  Meta meta;
  const ReadBack back = read_back(run.file, &meta);
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(meta.app, kWriterApp);
  EXPECT_EQ(meta.cursor, 0u);
  EXPECT_EQ(meta.totals, (Totals{0, 0, 0, 0}));
  // Just the End record: Meta was already taken when the reader was opened.
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(std::get<EndRecord>(back.records[0]).summary, (Summary{0, 0, 0, 0}));

  // Both phases report their start and their end even when they have nothing to do, so four
  // reports are the least a backup gives.
  const std::vector<store::BackupProgress> reports = {
      {0, 0, 0, 0, Phase::Documents}, {0, 0, 0, 0, Phase::Documents}, {0, 0, 0, 0, Phase::Files},
      {0, 0, 0, 0, Phase::Files}};
  EXPECT_EQ(run.reports, reports);
}

TEST_F(BackupWriterTest, WritesEveryEntryOnceInReceivedOrderAcrossDocuments) {
  sorv_test::TestEnv env;
  // Before 1970 the store stamps receivedAt 0.
  env.use_fake_clock(-1h);
  // Makes the fake clock the one in use while this object lives, so the times below follow from
  // the advance calls and not from the machine.
  sorv_test::UseEnv use(env);
  // Made one hour before 1970. After the two-hour step `a` comes at one hour past it, and `b`, the
  // edit and the deletion follow at one-second steps.
  const auto early = make("note", 1);
  env.advance(2h);
  const auto a = make("note", 1);
  env.advance(1s);
  const auto b = make("note", 2);
  env.advance(1s);
  ASSERT_TRUE(edit(1, a, M({{"$set", M({{"title", T("x")}})}})).ok());
  env.advance(1s);
  ASSERT_TRUE(store_.delete_document(uid_of(2), b).ok());
  // A root listed both as a document and in the trash.
  store::TrashEntry listed_twice;
  // `a` is still a live document, so its root is found by both listings, and its log must still be
  // written once.
  listed_twice.root = a;
  listed_twice.luid = uid_of(1);
  ASSERT_TRUE(sql_->put_trash(listed_twice).ok());

  // The expected order is built from the logs themselves: gathered document by document, then
  // sorted by received time. The sort is stable, so entries with the same time keep their order
  // within a log.
  std::vector<store::LogEntry> expected;
  for (const auto& root : {early, a, b}) {
    auto log = sql_->log_of_root(root);
    ASSERT_TRUE(log.ok());
    expected.insert(expected.end(), log->begin(), log->end());
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& x, const auto& y) { return x.received_at < y.received_at; });
  // Makes sure the case of a zero time is really there before the backup is checked for it.
  ASSERT_EQ(expected.front().received_at, 0);

  const Run run = write();
  ASSERT_EQ(run.error, "");
  Meta meta;
  const ReadBack back = read_back(run.file, &meta);
  ASSERT_EQ(back.error, "");
  const auto ds = ds_records(back);
  ASSERT_EQ(ds.size(), expected.size()) << "each entry once, the trashed document's and the one of 1969 included";
  EXPECT_EQ(run.written.summary.ds, expected.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(item_hash(ds[i]), base::Bytes(expected[i].hash.begin(), expected[i].hash.end()));
    EXPECT_EQ(field(ds[i], "receivedAt"), static_cast<uint64_t>(expected[i].received_at));
  }
  EXPECT_EQ(field(ds.front(), "receivedAt"), 0u);
  // The cursor is the received time of the newest entry, which is the last record as they are in
  // rising order.
  EXPECT_EQ(meta.cursor, field(ds.back(), "receivedAt"));
  // The first entries of `a` and `b` stand side by side and the later edit of `a` comes after
  // them, so the records are not grouped by document.
  EXPECT_EQ(ds[1].luid, uid_of(1));
  EXPECT_EQ(ds[2].luid, uid_of(2));

  // The documents phase reports its opening and closing counts.
  ASSERT_GE(run.reports.size(), 4u);
  // The byte count of the documents phase is the sum of the item sizes, without luid, keys or
  // frames.
  uint64_t bytes = 0;
  for (const auto& d : ds) bytes += d.item.size();
  EXPECT_EQ(run.reports.front(), (store::BackupProgress{0, ds.size(), 0, bytes, Phase::Documents}));
  // The last two reports are the start and end of the files phase, so the third from the end is
  // the closing one of the documents phase.
  EXPECT_EQ(run.reports[run.reports.size() - 3], (store::BackupProgress{ds.size(), ds.size(), bytes, bytes, Phase::Documents}));
}

TEST_F(BackupWriterTest, TwoBackupsOfOneStoreShareOnlyTheirPlaintext) {
  make("note", 1);
  files_.add("a.txt", base::Bytes(70000, 0x61));
  const Run first = write();
  const Run second = write();
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  ASSERT_EQ(first.file.size(), second.file.size());
  // The fixed header is the same in both, including the length of the key-slot block. The check
  // after it shows that the rest is not equal as a whole, not that it differs in each byte.
  EXPECT_TRUE(std::equal(first.file.begin(), first.file.begin() + 12, second.file.begin()));
  EXPECT_FALSE(std::equal(first.file.begin() + 12, first.file.end(), second.file.begin() + 12));

  Meta m1, m2;
  const ReadBack b1 = read_back(first.file, &m1), b2 = read_back(second.file, &m2);
  ASSERT_EQ(b1.error, "");
  ASSERT_EQ(b2.error, "");
  // The creation time may differ between the two runs, so it is made equal before the rest of Meta
  // is compared.
  m2.created_at = m1.created_at;
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(b1.records, b2.records);
  EXPECT_EQ(b1.contents, b2.contents);
}

TEST_F(BackupWriterTest, FileSourcesGiveExactlyTheirListedSize) {
  const auto shorter = files_.add("short.bin", base::Bytes(100, 0x01));
  // Lists 105 bytes for a content of 100, so the source ends 5 bytes early and the backup must
  // fail.
  files_.change(shorter.hash, [](auto& f) { f.entry.size += 5; });
  EXPECT_EQ(write().error, "file source ended 5 bytes short of its declared size");

  // 105 - 45 lists 60 bytes while the source still has 100. The first 60 are written and the rest
  // is left alone, so the backup stays readable.
  files_.change(shorter.hash, [](auto& f) { f.entry.size -= 45; });
  const Run run = write();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.written.summary.file_bytes, 60u);
  const ReadBack back = read_back(run.file);
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.contents.size(), 1u);
  EXPECT_EQ(back.contents[0], base::Bytes(60, 0x01));
}

TEST_F(BackupWriterTest, DamagedFilesAreLeftOutAndNamed) {
  const auto first = files_.add("1.txt", base::Bytes(10, 0x31));
  const auto unopened = files_.add("2.txt", base::Bytes(20, 0x32));
  const auto unreadable = files_.add("3.txt", base::Bytes(70000, 0x33));
  const auto last = files_.add("4.txt", base::Bytes(40, 0x34));
  // One file fails when it is opened and the other after 65536 of its 70000 bytes, so a check that
  // only opened the files would miss the second.
  files_.change(unopened.hash, [](auto& f) { f.open_error = "open blob: container is damaged"; });
  files_.change(unreadable.hash, [](auto& f) { f.fail_read_after = 65536; });

  const Run run = write();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.written.summary.files, 2u);
  // 10 + 40 bytes from the two good files. The damaged ones are in neither the counts nor the
  // records, so the End record still agrees with Meta.
  EXPECT_EQ(run.written.summary.file_bytes, 50u);
  EXPECT_EQ(run.written.left_out, (std::vector<base::Id32>{unopened.hash, unreadable.hash}));
  // One line names both files, in the order in which they were left out.
  EXPECT_EQ(run.lines, std::vector<std::string>{"[backup] export: left out 2 damaged file(s): " +
                                                base::to_hex(unopened.hash) + ", " + base::to_hex(unreadable.hash)});
  const ReadBack back = read_back(run.file);
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(back.contents, (std::vector<base::Bytes>{base::Bytes(10, 0x31), base::Bytes(40, 0x34)}));
  std::vector<base::Id32> hashes;
  for (const auto& r : back.records)
    if (auto* f = std::get_if<FileRecord>(&r)) hashes.push_back(f->hash);
  EXPECT_EQ(hashes, (std::vector<base::Id32>{first.hash, last.hash}));
}

TEST_F(BackupWriterTest, FailuresEndTheWriterWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    bool nothing_written;
  };
  const auto hash = files_.add("a.txt", base::Bytes(10, 0x31)).hash;
  const auto root = make("note", 1);
  // Each entry breaks one step and gives the full error text. The last one lets the first open of
  // the file succeed and fails the second, so the error comes while the content is being copied.
  const std::vector<Case> cases = {
      {"no key", [&] { std::filesystem::remove(vault_->dir() / "backup-key.sealed"); }, "backups are not set up yet",
       true},
      {"documents", [&] { counted_->fail("query"); }, "find_docs: backend: injected: query", true},
      {"trash", [&] { counted_->fail("all_trash"); }, "list trash: backend: injected: all_trash", true},
      {"a log", [&] { counted_->fail("log_of_root"); },
       "change log " + base::to_hex(root) + ": backend: injected: log_of_root", true},
      {"opens for the check, not for the copy",
       [&] { files_.change(hash, [](auto& f) { f.fail_open_from = 2; }); }, "open blob: Input/output error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before did: the first removes the key file, and setting up again brings
    // it back. It must also succeed when the key is still there, as in the later cases.
    ASSERT_TRUE(finish_setup(*vault_, kWriterApp, kek::Entropy()));
    counted_->fail("");
    files_.change(hash, [](auto& f) {
      f.fail_open_from.reset();
      // The failure in the last case depends on how many times the file was opened, so the count
      // starts again before each case.
      f.opens = 0;
    });
    c.arrange();
    MemorySink sink;
    // Uses counted_ and not sql_, because the store failures are injected through it.
    auto result = write_backup(*vault_, kWriterApp, *counted_, files_, sink, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The key, the documents, the trash and the logs are read before the first byte goes out, so a
    // failure in them leaves the sink empty. The failed copy comes after output has begun.
    EXPECT_EQ(sink.bytes()->empty(), c.nothing_written);
  }
}

}  // namespace
}  // namespace backup
