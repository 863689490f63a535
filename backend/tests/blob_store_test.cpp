// The blob store over a real encrypted file store in a temporary folder:
// naming by hash text, reads of damaged blobs, sealed records and the
// cache, and ingest from disk and memory with its failures, none of which
// may leave a partial blob or a stray temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "blobstore/blob_store.hpp"
#include "base/hex.hpp"
#include "files/utf8.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace blobstore {
namespace blob_store_test {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

// SHA-256 of zero bytes. Ingesting an empty content must yield exactly this text.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Consecutive bytes from the given start: key_of(1) holds 1 to 32 and key_of(2) holds 2 to 33,
// which is enough to make two distinct store keys.
base::SecretBytes<32> key_of(uint8_t from) {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(from + i);
  return base::SecretBytes<32>(a.data());
}

// Byte i is i * 31 + seed modulo 256: the default seed gives 7, 38, 69 and so on. The sequence
// repeats every 256 bytes, and the same size and seed always give the same content, hence the same
// hash.
Bytes pattern(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) & 0xff);
  return b;
}

// Computes the expected hash apart from the store, so tests can also name blobs that were never
// ingested.
std::string hash_of(const Bytes& b) { return base::to_hex(base::sha256(b)); }

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Built from pointer and length, so the buffer needs no terminating zero.
std::string text_of(const base::SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = filecrypt::FileStore::open(dir_.path() / "files", key_of(1));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // Replaces the default-constructed store, which is not open. If opening the file store fails,
    // the ASSERT above returns first and the test body is skipped.
    store_ = BlobStore(opened.value());
  }

  fs::path root() const { return dir_.path() / "files"; }

  // Names in the root folder: blobs (no dot first) and temporaries.
  std::vector<std::string> entries(const std::string& prefix) const {
    // Looks only at regular files directly in the root, so the cache folder and its contents never
    // enter the result.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) {
      std::string n = e.path().filename().string();
      if (e.is_regular_file() && n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  // Counts regular files whose name does not start with a dot, which leaves out temporaries and
  // subfolders. The tests expect 1 after a single ingest, so its record must not be counted
  // either.
  size_t blob_count() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
    return n;
  }

  // The name may contain folders, such as "0/photo.JPG"; they are created first. The stream is a
  // temporary, so it is flushed and closed before the path is returned and an ingest can read the
  // whole file.
  fs::path write_source(const std::string& name, const Bytes& bytes) const {
    auto p = dir_.path() / "src" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // On failure the test is marked failed but continues with a default FileMeta, whose hash names
  // nothing useful.
  FileMeta ingest(const Bytes& bytes, const std::string& name = "n", const std::string& type = "t") {
    auto r = store_.ingest_bytes(bytes, name, type);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? r.value() : FileMeta{};
  }

  sorv_test::TempDir dir_;
  BlobStore store_;
};

TEST_F(BlobStoreTest, AHashInAnyCaseNamesOneBlob) {
  const Bytes content = base::to_bytes("naming");
  FileMeta meta = ingest(content);
  const std::string lower = hash_of(content);
  ASSERT_EQ(meta.hash, lower);
  std::string mixed = lower;
  // Raises every second character; digits stay as they are, so the result mixes both cases of the
  // hex letters.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));

  for (const std::string& h : {lower, upper(lower), mixed}) {
    EXPECT_TRUE(store_.has(h)) << h;
    // All spellings must lead to one file name. Otherwise the same content could be stored twice,
    // or be missed when asked for in another case.
    EXPECT_EQ(store_.file_name(h), store_.file_name(lower)) << h;
    auto read = store_.read(h);
    ASSERT_TRUE(read.ok()) << h << ": " << read.error().text;
    EXPECT_EQ(text_of(read.value()), "naming");
    ASSERT_TRUE(store_.meta(h)) << h;
    // Whatever case was asked for, the record answers with the lower-case hash.
    EXPECT_EQ(store_.meta(h)->hash, lower);
  }
  EXPECT_EQ(blob_count(), 1u);
  // The blob's name reveals nothing of the content hash.
  EXPECT_NE(*store_.file_name(lower), lower);
  EXPECT_TRUE(fs::is_regular_file(root() / *store_.file_name(lower)));
}

TEST_F(BlobStoreTest, TextsThatAreNotHashesNameNothing) {
  FileMeta meta = ingest(base::to_bytes("held"));
  const std::string h = meta.hash;
  std::string with_g = h;
  with_g[10] = 'g';
  // One digit short, one too many, one non-hex letter, empty, and the right length in spaces:
  // length and alphabet are both checked.
  for (const std::string& bad : {h.substr(0, 63), h + "0", with_g, std::string(), std::string(64, ' ')}) {
    EXPECT_FALSE(store_.has(bad)) << bad;
    EXPECT_FALSE(store_.file_name(bad)) << bad;
    EXPECT_FALSE(store_.stat(bad)) << bad;
    EXPECT_FALSE(store_.meta(bad)) << bad;
    auto opened = store_.open(bad);
    ASSERT_FALSE(opened.ok()) << bad;
    // A malformed hash has its own message, distinct from the "open blob: " prefix that a
    // well-formed but absent hash produces.
    EXPECT_EQ(opened.error().text, "invalid hash");
    auto read = store_.read(bad);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text, "invalid hash");
  }
}

TEST_F(BlobStoreTest, BlobNamesDependOnTheStoreKey) {
  auto other = filecrypt::FileStore::open(dir_.path() / "other", key_of(2));
  ASSERT_TRUE(other.ok());
  BlobStore second(other.value());
  // The same hash under two keys gives two names. Nothing is ingested here: a name is derived from
  // hash and key, whether or not the blob exists.
  EXPECT_NE(store_.file_name(kEmptyHash), second.file_name(kEmptyHash));
}

TEST_F(BlobStoreTest, MissingAndDamagedBlobs) {
  const std::string absent = hash_of(base::to_bytes("never stored"));
  EXPECT_FALSE(store_.has(absent));
  EXPECT_FALSE(store_.stat(absent));
  auto opened = store_.open(absent);
  ASSERT_FALSE(opened.ok());
  // The expected reason is built from the error code, so the test does not depend on how the
  // platform words it.
  EXPECT_EQ(opened.error().text, "open blob: " + std::make_error_code(std::errc::no_such_file_or_directory).message());

  // A folder under a blob's name is not a blob.
  const std::string folder_hash = hash_of(base::to_bytes("a folder"));
  // Puts a directory exactly where the blob would be, so a bare check that the path exists would
  // wrongly answer yes.
  fs::create_directory(root() / *store_.file_name(folder_hash));
  EXPECT_FALSE(store_.has(folder_hash));

  // A foreign file under a blob's name: present, but neither stat nor open.
  const std::string foreign = hash_of(base::to_bytes("foreign"));
  dir_.write("files/" + *store_.file_name(foreign), Bytes(300, 0x41));
  // has looks only at the presence of a regular file, while stat and open must make sense of what
  // is in it. A true answer from has therefore does not promise a readable blob.
  EXPECT_TRUE(store_.has(foreign));
  EXPECT_FALSE(store_.stat(foreign));
  auto foreign_open = store_.open(foreign);
  ASSERT_FALSE(foreign_open.ok());
  EXPECT_EQ(foreign_open.error().text.rfind("open blob: ", 0), 0u) << foreign_open.error().text;
}

TEST_F(BlobStoreTest, ABlobCutInsideAChunkFailsOnlyWhenThatChunkIsRead) {
  // 3 * 65536 + 100 = 196708 bytes: three full chunks and a short last one.
  const Bytes content = pattern(3 * 65536 + 100);
  FileMeta meta = ingest(content);
  const fs::path blob = root() / *store_.file_name(meta.hash);
  // A full chunk takes 65552 bytes on disk, 16 more than its 65536 of content. The cut therefore
  // keeps the header, the first chunk whole and 1000 bytes of the second.
  fs::resize_file(blob, filecrypt::kHeaderSize + 65552 + 1000);

  EXPECT_TRUE(store_.has(meta.hash));
  auto stat = store_.stat(meta.hash);
  ASSERT_TRUE(stat);
  // Still 196708 after the cut: stat reports the size recorded in the blob and does not derive it
  // from the file's present length, so it cannot be used to detect truncation.
  EXPECT_EQ(stat->size, content.size());
  auto read = store_.read(meta.hash);
  // Reading the whole blob must fail rather than return the part that is still intact.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text.rfind("read blob: ", 0), 0u) << read.error().text;

  // The first chunk still reads through a reader.
  auto reader = store_.open(meta.hash);
  ASSERT_TRUE(reader.ok());
  Bytes first(65536);
  auto n = reader->read(std::span<uint8_t>(first));
  ASSERT_TRUE(n.ok());
  // Reading goes chunk by chunk, so the damage further on does not spoil this first full chunk.
  EXPECT_EQ(*n, 65536u);
}

TEST_F(BlobStoreTest, AnEmptyBlobReadsEmpty) {
  // Empty content is a blob like any other: it gets a container, a recorded size of 0 and a hash,
  // and reading it succeeds with an empty buffer instead of an error.
  FileMeta meta = ingest({});
  EXPECT_EQ(meta.hash, kEmptyHash);
  EXPECT_EQ(meta.size, 0u);
  auto stat = store_.stat(kEmptyHash);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 0u);
  EXPECT_EQ(base::to_hex(stat->content_hash), kEmptyHash);
  auto read = store_.read(kEmptyHash);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 0u);
}

TEST_F(BlobStoreTest, RecordsAreReadAsStoredAndListedOnlyWithTheirBlob) {
  const std::string h = hash_of(base::to_bytes("records"));
  // The record's path follows from the hash alone, so a record can be planted here without any
  // blob behind it.
  const auto meta_path = *store_.file_store()->meta_path(h);
  struct Case {
    const char* name;
    std::string json;
    std::optional<FileMeta> expected;
  };
  // Unknown keys are ignored, but a missing size, a repeated key or broken JSON makes the whole
  // record unreadable. None of these is patched with a default or by taking one of the duplicates.
  const std::vector<Case> cases = {
      {"all four", R"({"hash":")" + h + R"(","name":"a","type":"b","size":3})", FileMeta{h, "a", "b", 3}},
      {"another key besides", R"({"x":1,"hash":")" + h + R"(","name":"a","type":"b","size":3})",
       FileMeta{h, "a", "b", 3}},
      {"no size", R"({"hash":")" + h + R"(","name":"a","type":"b"})", std::nullopt},
      {"a key twice", R"({"hash":")" + h + R"(","name":"a","name":"c","type":"b","size":3})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same record, so a nullopt also shows that nothing of the previous,
    // valid record is still being served.
    ASSERT_TRUE(store_.write_sealed(meta_path, base::to_bytes(c.json)).ok()) << c.name;
    EXPECT_EQ(store_.meta(h), c.expected) << c.name;
  }
  // A record whose blob is missing: read, but not listed.
  ASSERT_TRUE(store_.write_sealed(meta_path, base::to_bytes(cases[0].json)).ok());
  EXPECT_TRUE(store_.meta(h));
  // meta answers from the record alone, whereas list_meta also wants the blob to be there.
  EXPECT_TRUE(store_.list_meta().empty());
  FileMeta held = ingest(base::to_bytes("listed"), "l.txt", "text/plain");
  // The record without a blob is still on disk at this point and must stay out of the list beside
  // the new, complete one.
  EXPECT_EQ(store_.list_meta(), std::vector<FileMeta>{held});
  // None of the sealed writes above may leave a temporary with this prefix in the root.
  EXPECT_TRUE(entries(".small.").empty());
}

TEST_F(BlobStoreTest, CacheEntriesByVariantName) {
  const std::string h = hash_of(base::to_bytes("cached"));
  const std::string name = *store_.file_name(h);
  store_.cache_put(h, "720p", base::to_bytes("v720"));
  // A cache entry is named after the blob's own file name, a dash and the variant, and is sealed
  // like a record, so it is read back through read_sealed.
  auto read = store_.read_sealed(root() / "cache" / (name + "-720p"));
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read), "v720");
  store_.cache_put(h, "", base::to_bytes("plain"));
  // An empty variant is allowed and leaves just the trailing dash.
  EXPECT_TRUE(fs::exists(root() / "cache" / (name + "-")));
  // Dashes, dots and slashes are refused without any report to the caller. This keeps the dash
  // unambiguous as separator and stops "../x" from reaching outside the cache folder.
  for (const char* bad : {"a-b", "a.b", "../x"}) store_.cache_put(h, bad, base::to_bytes("no"));
  store_.cache_put("x", "720p", base::to_bytes("no"));
  size_t files = 0;
  // The bool adds 1 for each regular file. Only "720p" and the empty variant may remain, hence 2;
  // the three bad variants and the malformed hash "x" must have written nothing.
  for (const auto& e : fs::directory_iterator(root() / "cache")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(BlobStoreTest, AFailedRecordWriteIsLoggedAndTheCommitStands) {
  const Bytes content = base::to_bytes("sidecar");
  const std::string h = hash_of(content);
  // A folder where the record goes makes its rename fail.
  fs::create_directory(*store_.file_store()->meta_path(h));
  sorv_test::CaptureStderr err;
  auto meta = store_.ingest_bytes(content, "s", "text/plain");
  // By the time the record is written the blob is already in place, so a failing record costs only
  // the name and type and does not turn the ingest into an error.
  ASSERT_TRUE(meta.ok()) << meta.error().text;
  EXPECT_EQ(meta->hash, h);
  EXPECT_TRUE(store_.has(h));
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log line carries just the first eight digits of the hash. The system's reason after
  // "rename: " is not compared.
  EXPECT_EQ(lines[0].rfind("[files] meta sidecar for " + h.substr(0, 8) + ": rename: ", 0), 0u) << lines[0];
}

// A blob, its record and a cached variant are each flushed, then their
// folder, before the call that stores them returns.
TEST_F(BlobStoreTest, EveryFileItStoresIsFlushedWithItsFolderBeforeItAnswers) {
  const Bytes content = base::to_bytes("durable");
  const std::string h = hash_of(content);
  sorv_test::TestEnv env;
  env.record_files();
  {
    // The recording environment is active only in this scope, and the marks note the moment each
    // call returned, which lets the checks below tell a flush before the answer from one after it.
    sorv_test::UseEnv use(env);
    ASSERT_TRUE(store_.ingest_bytes(content, "d.txt", "text/plain").ok());
    env.mark("ingested");
    store_.cache_put(h, "720p", base::to_bytes("v720"));
    env.mark("cached");
  }
  const auto ops = env.file_ops();
  // An empty text means no fault was found for that path up to the given mark. The blob and its
  // record are held to the first mark, the cached variant to the second.
  EXPECT_EQ(sorv_test::durable_placement_fault(ops, root() / *store_.file_name(h), "ingested"), "");
  EXPECT_EQ(sorv_test::durable_placement_fault(ops, *store_.file_store()->meta_path(h), "ingested"), "");
  EXPECT_EQ(sorv_test::durable_placement_fault(ops, *store_.file_store()->cache_path(h, "720p"), "cached"), "");
}

// ---- ingest -------------------------------------------------------------------

TEST_F(BlobStoreTest, TheTypeComesFromTheExtensionAlone) {
  struct Case {
    std::string file;
    std::string type;
  };
  // Only the part after the last dot counts, in any case: "Read.Me.TXT" is text, while "a.tar.gz"
  // is judged by gz alone. Names without a usable extension, such as "png", ".x" and "x.", fall
  // back to application/octet-stream.
  const std::vector<Case> cases = {
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"a.tar.gz", "application/octet-stream"},
      {".x", "application/octet-stream"},
      {"x", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"Read.Me.TXT", "text/plain; charset=utf-8"},
      {"pic.heif", "image/heic"},
      {"pic.HEIC", "image/heic"},
      {"clip.m4v", "video/mp4"},
      {"song.flac", "audio/flac"},
      {"doc.pdf", "application/pdf"},
      {"png", "application/octet-stream"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index gives each case its own folder, and the file name inside the content gives each
    // its own hash. With shared content, later cases would replace the records of earlier ones.
    auto path = write_source(std::to_string(i) + "/" + c.file, base::to_bytes("content " + c.file));
    auto meta = store_.ingest_path(path);
    ASSERT_TRUE(meta.ok()) << c.file << ": " << meta.error().text;
    EXPECT_EQ(meta->type, c.type) << c.file;
    EXPECT_EQ(meta->name, c.file);
    EXPECT_EQ(store_.meta(meta->hash), meta.value()) << c.file;
  }
}

TEST_F(BlobStoreTest, ANameThatIsNotUtf8IsStoredEmpty) {
  // The byte 0xff can never occur in UTF-8. The type falls back as well, even though the name ends
  // in .png.
  auto path = write_source(std::string("bad\xff.png"), base::to_bytes("x"));
  auto meta = store_.ingest_path(path);
  ASSERT_TRUE(meta.ok()) << meta.error().text;
  EXPECT_EQ(meta->name, "");
  EXPECT_EQ(meta->type, "application/octet-stream");
}

TEST_F(BlobStoreTest, FilesOfEverySizeAroundAPieceCommit) {
  // The sizes sit on the edges: nothing, one byte, exactly one 65536-byte chunk, exactly 16 chunks
  // (1048576), and one byte more. An off-by-one in splitting or in the last short piece would show
  // here.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{1048576}, size_t{1048577}}) {
    const Bytes content = pattern(size, static_cast<uint8_t>(size));
    auto path = write_source("size-" + std::to_string(size) + ".bin", content);
    auto meta = store_.ingest_path(path);
    ASSERT_TRUE(meta.ok()) << size << ": " << meta.error().text;
    EXPECT_EQ(meta->size, size);
    EXPECT_EQ(meta->hash, hash_of(content));
    auto read = store_.read(meta->hash);
    ASSERT_TRUE(read.ok()) << read.error().text;
    // The form of std::equal with both ends given also compares lengths, so a short or long read
    // fails without running past either buffer.
    EXPECT_TRUE(std::equal(content.begin(), content.end(), read->data(), read->data() + read->size())) << size;
    EXPECT_EQ(read->size(), size);
  }
  EXPECT_EQ(store_.meta(kEmptyHash)->size, 0u);
  EXPECT_TRUE(entries(".ingest.").empty());
}

TEST_F(BlobStoreTest, TheSameContentTwiceIsOneBlobWithTheLastRecord) {
  const Bytes content = pattern(5000);
  auto first = store_.ingest_path(write_source("a.png", content));
  auto second = store_.ingest_path(write_source("b.jpg", content));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->hash, second->hash);
  // The hash decides the blob, so a second ingest under another name adds no file. It does replace
  // the record, which is why name and type below are those of b.jpg.
  EXPECT_EQ(blob_count(), 1u);
  auto meta = store_.meta(first->hash);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "b.jpg");
  EXPECT_EQ(meta->type, "image/jpeg");
  EXPECT_TRUE(entries(".ingest.").empty());
}

TEST_F(BlobStoreTest, TheExpectedHashIsComparedWithoutCase) {
  const Bytes content = base::to_bytes("expected");
  const std::string h = hash_of(content);

  auto ingest = store_.begin_ingest();
  ASSERT_TRUE(ingest.ok());
  ASSERT_TRUE(ingest->write(content).ok());
  // Commit takes the ingest by move, so it is used up whether or not the commit succeeds, and the
  // second half of the test has to begin a new one.
  auto ok = store_.commit_ingest(std::move(ingest).value(), "e", "", upper(h));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  // An empty type passed to commit is stored as the general binary type, not as an empty text.
  EXPECT_EQ(ok->type, "application/octet-stream");

  const Bytes other = base::to_bytes("another content");
  const std::string other_hash = hash_of(other);
  std::string off = upper(other_hash);
  // Changes one digit but keeps it valid hex, so the refusal comes from the comparison and not
  // from a malformed hash.
  off[20] = off[20] == '0' ? '1' : '0';
  auto again = store_.begin_ingest();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->write(other).ok());
  auto bad = store_.commit_ingest(std::move(again).value(), "e", "", off);
  ASSERT_FALSE(bad.ok());
  // The message gives the hash actually computed, in lower case, not the one that was expected.
  EXPECT_EQ(bad.error().text, "hash mismatch: got " + other_hash);
  EXPECT_FALSE(store_.has(other_hash));
  EXPECT_FALSE(store_.meta(other_hash));
  EXPECT_TRUE(entries(".ingest.").empty());
}

TEST_F(BlobStoreTest, FailedIngestsLeaveNoTemporaryAndNoBlob) {
  // A folder opens but does not read.
  fs::create_directories(dir_.path() / "src" / "folder");
  auto read_fails = store_.ingest_path(dir_.path() / "src" / "folder");
  ASSERT_FALSE(read_fails.ok());
  // Opening a directory for reading works on POSIX systems and the first read fails, so this
  // reaches the path where an ingest has begun and must be cleaned up.
  EXPECT_EQ(read_fails.error().text, "read: " + std::make_error_code(std::errc::is_a_directory).message());

  const auto missing = dir_.path() / "src" / "missing.png";
  auto open_fails = store_.ingest_path(missing);
  ASSERT_FALSE(open_fails.ok());
  EXPECT_EQ(open_fails.error().text, "open " + missing.string() + ": " +
                                         std::make_error_code(std::errc::no_such_file_or_directory).message());

  // The disk fills up in the middle of the second chunk.
  auto source = write_source("big.bin", pattern(300000));
  {
    sorv_test::TestEnv env;
    sorv_test::UseEnv use(env);
    env.fill_disk_after(100000);
    auto full = store_.ingest_path(source);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().text.rfind("write: ", 0), 0u) << full.error().text;
    // Clears the fault and arms it afresh, so that the in-memory ingest gets its own 100000 bytes
    // and also fails midway, not at its first write.
    env.clear_faults();
    env.fill_disk_after(100000);
    auto full_bytes = store_.ingest_bytes(pattern(300000), "b", "");
    ASSERT_FALSE(full_bytes.ok());
    EXPECT_EQ(full_bytes.error().text.rfind("write: ", 0), 0u) << full_bytes.error().text;
  }
  // Checked once for all four failures, after the faulty environment is gone: no blob, no
  // temporary and no record may remain.
  EXPECT_EQ(blob_count(), 0u);
  EXPECT_TRUE(entries(".ingest.").empty());
  EXPECT_TRUE(store_.list_meta().empty());
}

TEST_F(BlobStoreTest, AFailedRenameKeepsItsTemporaryAndWritesNoRecord) {
  sorv_test::TestEnv env;
  sorv_test::UseEnv use(env);
  // Here the content has been written completely and only the last step, moving it to its final
  // name, fails.
  env.fail_rename(std::errc::permission_denied);
  auto r = store_.ingest_bytes(base::to_bytes("rename"), "r", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "rename: " + std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(blob_count(), 0u);
  // Unlike a failed write, a failed rename leaves the temporary in the root, so exactly one is
  // expected.
  EXPECT_EQ(entries(".ingest.").size(), 1u);
  // The record is written only after the rename has succeeded, so no record can describe a blob
  // that never arrived.
  EXPECT_FALSE(store_.meta(hash_of(base::to_bytes("rename"))));
}

TEST_F(BlobStoreTest, ADefaultStoreHoldsNothingAndWritesNothing) {
  // A store without a file store behind it must answer queries with nothing found and refuse an
  // ingest with an error, instead of failing on the absent file store.
  BlobStore none;
  EXPECT_FALSE(none.has(kEmptyHash));
  EXPECT_FALSE(none.meta(kEmptyHash));
  EXPECT_TRUE(none.list_meta().empty());
  auto r = none.ingest_bytes({}, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "blob store not open");
}

TEST(Utf8Test, LossyTextKeepsWellFormedText) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  // Each ill-formed stretch becomes U+FFFD, the bytes EF BF BD. A character cut short is one
  // stretch, so F0 9F 98 gives one. In ED A0 80 and C0 AF no byte can start or continue a valid
  // character, so they give three and two. The literal "a\xFF" "b" is split because the hex escape
  // would otherwise take in the b.
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80 smile", true},  // outside the basic plane
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // an encoded surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD", false},                          // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::lossy_utf8(c.in), c.out) << c.in;
    // The two functions must agree: text is left unchanged exactly when it is reported as valid.
    EXPECT_EQ(files::is_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace blob_store_test
}  // namespace blobstore
