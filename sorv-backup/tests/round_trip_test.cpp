// Writing records and reading them back: contents across chunk boundaries,
// content a caller skips, a damaged chunk under read_content, the writer's
// own refusals, and the store's import fed straight from a reader.
#include "sorv-testing/backup_streams.hpp"
#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Byte i is i * 31 + salt cut to 8 bits, so byte 9 with salt 0 is 279 - 256 = 23. Writer and
// reader tests both call this, so the expected bytes are computed again instead of being kept.
Bytes content_of(uint64_t size, uint8_t salt) {
  Bytes b(size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + salt);
  return b;
}

// The finished backup's bytes together with the writer's own count, which the read tests compare
// with what the reader counted.
struct Written {
  Bytes file;
  Summary summary;
};

// A backup written through the writer's record operations: two identities,
// `ds` items, one file per size.
Written write_backup(const std::vector<Bytes>& ds, const std::vector<uint64_t>& sizes, uint64_t ds_bytes = 0) {
  const MasterKey master = counting_key(0x60);
  const Bytes header = header_for(master);
  Totals totals{ds.size(), ds_bytes, sizes.size(), 0};
  // The sizes are summed before the writer exists, because Meta goes out first and
  // write_end_record compares what was written with what Meta announced.
  for (auto s : sizes) totals.file_bytes += s;
  auto sink = std::make_unique<MemorySink>();
  // The handle to the buffer is taken before the sink moves into the writer; afterwards it is the
  // way to reach the written bytes.
  auto out = sink->bytes();
  // The header is put in the buffer directly, ahead of anything the writer sends to the sink, and
  // the writer gets the same header below.
  out->assign(header.begin(), header.end());
  StreamWriter w(std::move(sink), master, header, totals);
  EXPECT_TRUE(w.write_meta(meta_of(totals)).ok());
  EXPECT_TRUE(w.write_identity({Bytes(32, 1), Bytes{0xa0}}).ok());
  EXPECT_TRUE(w.write_identity({Bytes(32, 2), Bytes{0xa0}}).ok());
  for (const auto& item : ds) EXPECT_TRUE(w.write_ds({Bytes(32, 0x21), item}).ok());
  uint8_t salt = 0;
  // The file at position k gets Id(k) and content salted with k. The read tests rely on this to
  // work out hash and contents from the index alone.
  for (auto size : sizes) {
    FileRecord f{Id(salt), "file-" + std::to_string(size), "application/octet-stream", size};
    EXPECT_TRUE(w.write_file(f).ok());
    EXPECT_TRUE(w.write_all(content_of(size, salt++)).ok());
  }
  auto done = w.write_end_record();
  EXPECT_TRUE(done.ok()) << done.error().text();
  // A failed end record gives an empty Summary. The EXPECT above has already marked the test as
  // failed but does not stop it, so a value is still needed here.
  return Written{*out, done.ok() ? done->summary : Summary{}};
}

// An empty file, a one-byte file, one size on each side of 65536 and 65536 itself, then 3145728
// bytes, which is 48 times 65536.
const std::vector<uint64_t> kSizes{0, 1, 65535, 65536, 65537, 3 << 20};

TEST(BackupRoundTrip, RecordsAndContentsAcrossChunkBoundariesReadBackIdentical) {
  // The items are 4 and 70000 bytes long, which gives the 70004 announced below. The second is
  // longer than 65536, so a single record has to be put together across a boundary.
  const std::vector<Bytes> ds{Bytes{0xa1, 0x61, 0x61, 0x01}, Bytes(70000, 0x33)};
  const Written w = write_backup(ds, kSizes, 70004);
  EXPECT_EQ(w.summary, (Summary{2, 2, kSizes.size(), 65535 + 65536 + 65537 + 1 + (3 << 20)}));

  // The content is read in pieces smaller than, equal to and larger than 65536. Each pass opens a
  // new reader, since reading uses the old one up.
  for (size_t piece : {size_t{1000}, size_t{65536}, size_t{200000}}) {
    auto reader = open(w.file);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    EXPECT_EQ(reader->meta().totals.files, kSizes.size());
    auto back = read_all(*reader, piece);
    ASSERT_EQ(back.error, "") << piece;
    // 2 identities + 2 items + 6 files + 1 end record = 11. Meta is not among them, as open has
    // already taken it. The indexes below depend on this layout: files start at 4, so a wrong
    // count must stop the test here.
    ASSERT_EQ(back.records.size(), 2 + ds.size() + kSizes.size() + 1);
    EXPECT_EQ(std::get<IdentityRecord>(back.records[0]), (IdentityRecord{Bytes(32, 1), Bytes{0xa0}}));
    EXPECT_EQ(std::get<DsRecord>(back.records[2]).item, ds[0]);
    EXPECT_EQ(std::get<DsRecord>(back.records[3]).item, ds[1]);
    for (size_t i = 0; i < kSizes.size(); ++i) {
      const auto& f = std::get<FileRecord>(back.records[4 + i]);
      EXPECT_EQ(f.size, kSizes[i]);
      EXPECT_EQ(f.hash, Id(static_cast<uint8_t>(i)));
      EXPECT_EQ(back.contents[i], content_of(kSizes[i], static_cast<uint8_t>(i))) << kSizes[i];
    }
    EXPECT_EQ(std::get<EndRecord>(back.records.back()).summary, w.summary);
    // The reader's running counts must agree with both the stored end record and the writer's
    // summary.
    EXPECT_EQ(reader->counts(), w.summary);
    EXPECT_EQ(reader->counts().identities, 2u);
  }
}

TEST(BackupRoundTrip, ContentACallerSkipsIsPassedOver) {
  const Written w = write_backup({}, kSizes);
  struct Case {
    std::string name;
    // With 70000 the first five files are read whole and only the 3145728-byte one is left with
    // unread content; with 0 every non-empty file is skipped completely.
    size_t read_first;  // bytes of each content read before moving on
  };
  for (const Case& c : {Case{"none read", 0}, Case{"some read", 70000}}) {
    auto reader = open(w.file);
    ASSERT_TRUE(reader.ok());
    std::vector<FileRecord> files;
    for (;;) {
      auto next = reader->next();
      ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().text();
      // The end of the backup is a successful result holding no record, distinct from an error.
      if (!*next) break;
      if (auto* f = std::get_if<FileRecord>(&**next)) {
        files.push_back(*f);
        Bytes buf(c.read_first);
        auto n = reader->read_content(buf);
        ASSERT_TRUE(n.ok());
        // One call must deliver as much as the buffer and the content allow, even past 65536: for
        // the largest file that is 70000 bytes, for the one-byte file 1.
        EXPECT_EQ(*n, std::min<uint64_t>(c.read_first, f->size));
        // The record was pushed just above, so its index, and with it the salt, is files.size() -
        // 1.
        Bytes expected = content_of(f->size, static_cast<uint8_t>(files.size() - 1));
        expected.resize(*n);
        buf.resize(*n);
        EXPECT_EQ(buf, expected);
      }
    }
    ASSERT_EQ(files.size(), kSizes.size()) << c.name;
    for (size_t i = 0; i < kSizes.size(); ++i) EXPECT_EQ(files[i].size, kSizes[i]) << c.name;
  }
}

// Reads records up to the first File record.
void to_first_file(Reader& reader) {
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_TRUE(*next) << "no File record";
    if (std::holds_alternative<FileRecord>(**next)) return;
  }
}

TEST(BackupRoundTrip, ReadContentPastADamagedChunkIsAnInvalidDataErrorWithTheBackupText) {
  Written w = write_backup({}, {3 << 20});
  // One flipped bit halfway through lands deep in the 3 MiB content. Header and Meta stay intact,
  // so open still succeeds and the error first shows in read_content.
  w.file[w.file.size() / 2] ^= 0x04;
  auto reader = open(w.file);
  ASSERT_TRUE(reader.ok());
  ASSERT_NO_FATAL_FAILURE(to_first_file(*reader));
  Bytes buf(65536);
  IoError error;
  for (;;) {
    auto n = reader->read_content(buf);
    if (!n.ok()) {
      error = n.error();
      break;
    }
    // Zero bytes means the content has ended; without this check an undetected change would keep
    // the loop running for ever.
    ASSERT_NE(*n, 0u) << "the damaged content read to its end";
  }
  EXPECT_EQ(error, (IoError{IoError::Kind::InvalidData, "authentication failed (wrong key or corrupted backup)"}));
  // The failure must outlast the call that met it: asking for the next record gives the same text
  // instead of carrying on after the damage.
  auto after = reader->next_record();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "authentication failed (wrong key or corrupted backup)");
}

// A source whose reads fail with the system's error after `good` bytes.
class FailingSource final : public ByteSource {
 public:
  FailingSource(Bytes bytes, size_t good) : inner_(bytes), left_(good) {}
  IoResult<size_t> read(std::span<uint8_t> out) override {
    // Running out is reported as an error, not as a read of zero bytes, so the reader cannot take
    // it for the end of the input.
    if (left_ == 0) return IoError::from(std::make_error_code(std::errc::io_error));
    // The request is cut to what is left, so exactly `good` bytes can be delivered: with good = 3,
    // a 10-byte read gets at most 3 and the read after those 3 fails.
    auto n = inner_.read(out.first(std::min(out.size(), left_)));
    if (n.ok()) left_ -= *n;
    return n;
  }

 private:
  MemorySource inner_;
  size_t left_;
};

TEST(BackupRoundTrip, ASourceThatFailsGivesItsOwnErrorThroughReadContent) {
  const Written w = write_backup({}, {3 << 20});
  // Half of the file covers the header and the records before the content, so open succeeds and
  // the source gives out while content is being read.
  auto reader = Reader::open(std::make_unique<FailingSource>(w.file, w.file.size() / 2), secret());
  ASSERT_TRUE(reader.ok());
  ASSERT_NO_FATAL_FAILURE(to_first_file(*reader));
  Bytes buf(65536);
  for (;;) {
    auto n = reader->read_content(buf);
    if (!n.ok()) {
      // The system's error must come through unchanged, not turned into the InvalidData kind that
      // a damaged chunk gives.
      EXPECT_EQ(n.error(), IoError::from(std::make_error_code(std::errc::io_error)));
      break;
    }
    ASSERT_NE(*n, 0u);
  }
  // Three bytes are too few for the header, so here open itself fails.
  auto header_fails = Reader::open(std::make_unique<FailingSource>(w.file, 3), secret());
  ASSERT_FALSE(header_fails.ok());
  EXPECT_EQ(header_fails.error().text(), "io: " + std::make_error_code(std::errc::io_error).message());
}

// A sink that refuses after `good` bytes, or at the flush.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t good, bool flush_fails = false) : left_(good), flush_fails_(flush_fails) {}
  IoResult<void> write_all(ByteView data) override {
    // A write that does not fit is refused whole and left_ stays as it was; nothing is taken in
    // part.
    if (data.size() > left_) return IoError::from(std::make_error_code(std::errc::no_space_on_device));
    left_ -= data.size();
    return {};
  }
  IoResult<void> flush() override {
    if (flush_fails_) return IoError::from(std::make_error_code(std::errc::io_error));
    return {};
  }

 private:
  size_t left_;
  bool flush_fails_;
};

TEST(BackupWriter, RefusesWhatWouldMakeABadBackup) {
  const MasterKey master = counting_key(1);
  const Bytes header = fixed_header(0);
  // The default sink is built anew on each call, so the cases below share no output, only the key
  // and header.
  auto writer = [&](Totals totals, std::unique_ptr<ByteSink> sink = std::make_unique<MemorySink>()) {
    return StreamWriter(std::move(sink), master, header, totals);
  };
  {
    // Totals lists ds, ds_bytes, files, file_bytes. One item and one file are announced, so the
    // order of the sections is what gets refused.
    StreamWriter w = writer({1, 1, 1, 0});
    ASSERT_TRUE(w.write_meta(meta_of({1, 1, 1, 0})).ok());
    ASSERT_TRUE(w.write_file({Id(1), "a", "b", 0}).ok());
    auto st = w.write_ds({Bytes(32, 1), Bytes{1}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "section order is Meta, Identity, Ds, File, End (got Ds after File)");
    EXPECT_FALSE(w.write_end_record().ok());  // a failed writer stays failed
  }
  {
    // Two items are announced and one is written; the mismatch can only be found at the end
    // record.
    StreamWriter w = writer({2, 0, 0, 0});
    ASSERT_TRUE(w.write_meta(meta_of({2, 0, 0, 0})).ok());
    ASSERT_TRUE(w.write_ds({Bytes(32, 1), Bytes{}}).ok());
    auto end = w.write_end_record();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().text(),
              "wrote Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 }, but Meta announced Totals { ds: 2, "
              "ds_bytes: 0, files: 0, file_bytes: 0 }");
  }
  const std::string full = "io: " + std::make_error_code(std::errc::no_space_on_device).message();
  {
    // Meta alone does not reach the sink yet, so the 100-byte limit shows only when the end record
    // forces the data out.
    StreamWriter w = writer({}, std::make_unique<FailingSink>(100));
    ASSERT_TRUE(w.write_meta(meta_of()).ok());  // still buffered
    auto end = w.write_end_record();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().text(), full);
  }
  {
    // With room for 1 MiB the writes all fit, which leaves the flush as the one step that can
    // fail.
    StreamWriter w = writer({}, std::make_unique<FailingSink>(1 << 20, true));
    ASSERT_TRUE(w.write_meta(meta_of()).ok());
    auto end = w.write_end_record();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().text(), "io: " + std::make_error_code(std::errc::io_error).message());
  }
  {
    // The limit of 65552 is 65536 + 16, enough for the first sealed chunk but not for a second.
    // The 200000 bytes need more than that, so write_all fails midway and the refused chunk is not
    // counted.
    StreamWriter w = writer({0, 0, 1, 200000}, std::make_unique<FailingSink>(65552));
    ASSERT_TRUE(w.write_meta(meta_of({0, 0, 1, 200000})).ok());
    ASSERT_TRUE(w.write_file({Id(1), "a", "b", 200000}).ok());
    auto st = w.write_all(Bytes(200000, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), full);
    EXPECT_EQ(w.chunks_sealed(), 1u);
  }
}

// The store's import reads this reader directly: documents written into a
// backup from one store's log arrive in another store.
class BackupImport : public sorv_test::StoreFixture {};

TEST_F(BackupImport, AStoreImportsAWrittenStream) {
  const auto first = make("card", 1);
  const auto second = make("card", 2);
  std::vector<store::LogEntry> entries;
  for (const auto& h : {first, second}) {
    auto e = log_entry(h);
    ASSERT_TRUE(e);
    entries.push_back(*e);
  }
  Totals totals{entries.size(), 0, 0, 0};
  std::vector<Bytes> items;
  for (const auto& e : entries) {
    items.push_back(encode_envelope(e));
    // ds_bytes must be complete before the totals go to the writer and into Meta.
    totals.ds_bytes += items.back().size();
  }
  const MasterKey master = counting_key(0x60);
  const Bytes header = header_for(master);
  auto sink = std::make_unique<MemorySink>();
  auto out = sink->bytes();
  out->assign(header.begin(), header.end());
  StreamWriter w(std::move(sink), master, header, totals);
  ASSERT_TRUE(w.write_meta(meta_of(totals)).ok());
  for (const auto& item : items) ASSERT_TRUE(w.write_ds({Bytes(32, 0x21), item}).ok());
  ASSERT_TRUE(w.write_end_record().ok());

  // The target database has its own key, different from the backup's master key, so the import
  // does not depend on the two matching.
  auto opened = sqlite::SqlitePersistence::open_encrypted(dir_ / "restored.db", counting_key(0x70));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto sql = std::move(opened).value();
  store::Store restored(sql);
  restored.with_verifier(std::make_shared<sorv_test::TestVerifier>());
  auto reader = open(*out);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<store::BackupProgress> progress;
  auto imported = restored.import_backup_records(*reader, [&](const store::BackupProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(imported->report.accepted, 2u);
  EXPECT_TRUE(imported->report.refused.empty());
  // No File record was written, so the import must report no file.
  EXPECT_FALSE(imported->file);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, 2u);
  for (const auto& h : {first, second}) {
    auto doc = sql->get_document(h);
    ASSERT_TRUE(doc.ok() && doc->has_value());
    // The luid is the 32-byte value passed to write_ds above, which shows that it travels with the
    // item into the new store.
    EXPECT_EQ((*doc)->luid, Bytes(32, 0x21));
  }
}

}  // namespace
}  // namespace sorv_test
