/*
 * Exercises the encrypted container through its public calls: a Writer made from FileKeys takes
 * plaintext in pieces and completes the container on finish, and a Reader checks the header at
 * open and each chunk as it is read. The fixture's helpers write and reopen containers in a
 * temporary folder, so tests can compare sizes, hashes and plaintext, or damage the stored bytes
 * and see which step refuses them. A container must be finished before it opens; dropped and
 * failed writers cover the other outcome. The expected sizes follow from a 184-byte header and a
 * 16-byte tag per chunk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sorv-filecrypt/container.hpp"
#include "base/hex.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

using TestDir = sorv_test::TempDir;

using namespace filecrypt;
using base::Bytes;

namespace {

base::SecretBytes<32> store_key(uint8_t from) {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(from + i);
  return base::SecretBytes<32>(a.data());
}

// The i >> 8 term matters: i * 31 alone repeats every 256 bytes, which would leave full 4096-byte
// chunks identical, so comparing plaintext could not tell one from another. With it, byte 0 is 0
// and byte 4096 is 16.
Bytes container_pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return b;
}

// For one scope, writes past byte `bytes` of a file fail.
struct FileSizeLimit {
  explicit FileSizeLimit(uint64_t bytes) { env.limit_file_size(bytes); }
  // Must stay declared before use, which is built from it; members are destroyed in reverse, so
  // the override ends while env still exists. The limit is set in the constructor body, after both
  // are in place.
  sorv_test::TestEnv env;
  sorv_test::UseEnv use{env};
};

// Both key sets come from the same store key and differ in chunk size alone. The derive results
// are dereferenced at once, so both sizes must be ones that derive accepts.
class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest() : keys_(*FileKeys::derive(store_key(0), 65536)), small_(*FileKeys::derive(store_key(0), 4096)) {}

  // Returns the path even when finish fails, and fills summary only on success. The checks are
  // EXPECT because ASSERT needs a void function. A file already at that name is truncated, and an
  // empty list of pieces finishes a container without a single write call.
  std::filesystem::path write(const std::string& name, const std::vector<Bytes>& pieces, const FileKeys& keys,
                              ContainerSummary* summary = nullptr) {
    auto p = dir_.path() / name;
    auto w = Writer::create(keys, File::create_truncate(p).value());
    EXPECT_TRUE(w.ok());
    for (const auto& piece : pieces) EXPECT_TRUE(w->write(piece).ok());
    auto s = w->finish();
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (summary && s.ok()) *summary = *s;
    return p;
  }

  FileCryptResult<Reader> open(const std::filesystem::path& p, const FileKeys& keys) {
    return Reader::open(keys, File::open_read(p).value());
  }

  // Reads everything; the error of the first failing read, if any.
  FileCryptResult<Bytes> read_all(Reader& r) {
    Bytes out;
    Bytes buf(7000);
    // A short read is not the end, because a read stops at a chunk border: with 65536-byte chunks
    // the tenth 7000-byte read returns 2536 bytes. Only a read of 0 ends the loop.
    for (;;) {
      auto n = r.read(buf);
      if (!n.ok()) return n.error();
      if (*n == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }

  TestDir dir_;
  FileKeys keys_;
  FileKeys small_;
};

}  // namespace

TEST_F(ContainerTest, SizesAndRoundTrip) {
  struct Case {
    size_t size;
    uint64_t stored;
  };
  // Stored size is 184 + plaintext + 16 per chunk. Empty input still gets one chunk, hence 200;
  // 65537 bytes need two, 184 + 65537 + 32 = 65753; 200000 bytes need four, 184 + 200000 + 64 =
  // 200248.
  for (auto c : {Case{0, 200}, Case{1, 201}, Case{65536, 65736}, Case{65537, 65753}, Case{200000, 200248}}) {
    Bytes data = container_pattern(c.size);
    ContainerSummary s;
    auto p = write("c", {data}, keys_, &s);
    EXPECT_EQ(s.stored_size, c.stored) << c.size;
    EXPECT_EQ(std::filesystem::file_size(p), c.stored) << c.size;
    EXPECT_EQ(s.plaintext_size, c.size);
    EXPECT_EQ(s.content_hash, base::sha256(data));
    auto r = open(p, keys_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->plaintext_size(), c.size);
    EXPECT_EQ(r->content_hash(), s.content_hash);
    EXPECT_EQ(r->file_id(), s.file_id);
    EXPECT_EQ(r->chunk_size(), 65536u);
    EXPECT_EQ(*read_all(*r), data) << c.size;
  }
  // With no write call at all, the header must still carry the hash of empty input.
  EXPECT_EQ(base::to_hex(base::sha256({})), base::to_hex(open(write("e", {}, keys_), keys_)->content_hash()));
}

TEST_F(ContainerTest, SplitWritesGiveTheSameLayout) {
  Bytes data = container_pattern(65537);
  ContainerSummary one, two;
  auto a = write("a", {data}, keys_, &one);
  // The first piece ends exactly on a chunk border, where the writer cannot yet know whether more
  // data follows. The split must not show in the stored size.
  auto b = write("b", {Bytes(data.begin(), data.begin() + 65536), Bytes(data.begin() + 65536, data.end())}, keys_,
                 &two);
  EXPECT_EQ(one.stored_size, two.stored_size);
  EXPECT_EQ(std::filesystem::file_size(a), std::filesystem::file_size(b));
  auto r = open(b, keys_);
  EXPECT_EQ(*read_all(*r), data);
  // No empty chunk after a plaintext that is a multiple of the chunk size.
  EXPECT_EQ(std::filesystem::file_size(write("c", {container_pattern(65536)}, keys_)), 65736u);
}

TEST_F(ContainerTest, HeaderRefusals) {
  auto p = write("c", {container_pattern(5000)}, keys_);
  Bytes good = dir_.read("c");

  // One byte less than the 184-byte header.
  dir_.write("short", Bytes(good.begin(), good.begin() + 183));
  EXPECT_EQ(open(dir_.path() / "short", keys_).error().text(), "not a sorv-filecrypt container");
  Bytes magic = good;
  magic[0] = 'X';
  dir_.write("magic", magic);
  EXPECT_TRUE(open(dir_.path() / "magic", keys_).error().is(FileCryptErrorKind::NotAContainer));
  Bytes v2 = good;
  // Byte 4 holds the version. It is judged before the header is authenticated, otherwise this
  // change would be reported as an authentication failure.
  v2[4] = 2;
  dir_.write("v2", v2);
  auto ver = open(dir_.path() / "v2", keys_);
  EXPECT_EQ(ver.error().text(), "unsupported container version 2");
  EXPECT_EQ(ver.error().debug(), "Version(2)");

  auto other = *FileKeys::derive(store_key(1), 65536);
  EXPECT_EQ(open(p, other).error().text(), "authentication failed (wrong key or corrupted container)");

  // Starts after the version byte, since the magic and the version have their own errors above. A
  // one-bit change in each remaining header byte must end in the authentication error, so no
  // header field can change unnoticed.
  for (size_t i = 5; i < kHeaderSize; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    dir_.write("bad", bad);
    auto r = open(dir_.path() / "bad", keys_);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(r.error().is(FileCryptErrorKind::Auth)) << i << ": " << r.error().text();
  }
}

TEST_F(ContainerTest, DroppedWriterLeavesAnUnfinalizedContainer) {
  auto p = dir_.path() / "partial";
  {
    auto w = Writer::create(keys_, File::create_truncate(p).value());
    ASSERT_TRUE(w.ok());
    // More than one 65536-byte chunk, so the writer has to put chunk data in the file before it is
    // dropped without finish.
    ASSERT_TRUE(w->write(container_pattern(100000)).ok());
  }
  auto r = open(p, keys_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "container was never finalized (interrupted write)");
  EXPECT_EQ(r.error().debug(), "NotFinalized");
}

// Damage in the chunk area is found at the damaged chunk; earlier chunks
// still read.
TEST_F(ContainerTest, DamagedChunksFailAtThatChunk) {
  // Chunk i starts at 184 + i * 4112, so chunk 3 starts at 12520 and, with 100 bytes and its tag,
  // the file ends at 12636.
  const size_t chunk = 4096, stride = chunk + kTagSize;
  Bytes data = container_pattern(3 * chunk + 100);  // chunks 0..3, the last short
  auto p = write("c", {data}, small_);
  Bytes good = dir_.read("c");
  // Same keys, same plaintext and same length as the good container, so a chunk taken from here is
  // refused only because it belongs to another container.
  Bytes foreign = dir_.read(write("f", {container_pattern(3 * chunk + 100)}, small_).filename().string());

  auto chunk_at = [&](const Bytes& b, size_t i) {
    size_t start = kHeaderSize + i * stride;
    // The min cuts the range at the end of the file, as the last chunk is shorter than a full
    // stride.
    return Bytes(b.begin() + static_cast<long>(start),
                 b.begin() + static_cast<long>(std::min(b.size(), start + stride)));
  };
  // Overwrites in place without resizing, so b must already reach the end of the copied chunk.
  auto put_chunk = [&](Bytes& b, size_t i, const Bytes& c) {
    std::copy(c.begin(), c.end(), b.begin() + static_cast<long>(kHeaderSize + i * stride));
  };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    // Index of the first chunk that must fail; the ones before it must still give their plaintext.
    size_t failing_chunk;
  };
  std::vector<Case> cases = {
      {"flipped ciphertext byte", [&] { Bytes b = good; b[kHeaderSize + 1 * stride + 17] ^= 1; return b; }, 1},
      {"flipped tag byte", [&] { Bytes b = good; b[kHeaderSize + 2 * stride + chunk + 3] ^= 0x80; return b; }, 2},
      {"flipped last byte", [&] { Bytes b = good; b.back() ^= 1; return b; }, 3},
      {"swapped chunks 1 and 2",
       [&] {
         Bytes b = good;
         // Both chunks are copied from the untouched container, so the first put_chunk cannot
         // affect the second. Each is intact in itself and wrong only in its position.
         Bytes c1 = chunk_at(good, 1), c2 = chunk_at(good, 2);
         put_chunk(b, 1, c2);
         put_chunk(b, 2, c1);
         return b;
       },
       1},
      {"chunk of another container", [&] { Bytes b = good; put_chunk(b, 2, chunk_at(foreign, 2)); return b; }, 2},
      {"cut inside chunk 2", [&] { return Bytes(good.begin(), good.begin() + static_cast<long>(kHeaderSize + 2 * stride + 100)); }, 2},
      {"last chunk removed", [&] { return Bytes(good.begin(), good.begin() + static_cast<long>(kHeaderSize + 3 * stride)); }, 3},
  };
  for (const auto& c : cases) {
    dir_.write("d", c.make());
    auto r = open(dir_.path() / "d", small_);
    // Open must succeed even for the shortened files: the header is intact, and missing or damaged
    // chunks come to light only when they are read.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // Exactly one chunk long, so each successful read advances by one chunk and the loop index
    // matches the chunk number.
    Bytes buf(chunk);
    for (size_t i = 0; i < c.failing_chunk; ++i) {
      auto n = r->read(buf);
      ASSERT_TRUE(n.ok()) << c.name << " chunk " << i;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)),
                Bytes(data.begin() + static_cast<long>(i * chunk), data.begin() + static_cast<long>(i * chunk + *n)));
    }
    // A failed read must not move the position, or a caller that carries on would skip the damaged
    // data without noticing.
    uint64_t before = r->position();
    auto bad = r->read(buf);
    ASSERT_FALSE(bad.ok()) << c.name;
    EXPECT_EQ(bad.error().text(), "authentication failed (wrong key or corrupted container)") << c.name;
    EXPECT_EQ(r->position(), before) << c.name;
    // The reader stays usable: earlier data reads again.
    r->seek(0);
    auto again = r->read(buf);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(buf[5], data[5]);
  }
  // A byte appended after the last chunk is refused at open.
  Bytes extended = good;
  extended.push_back(0);
  dir_.write("x", extended);
  auto x = open(dir_.path() / "x", small_);
  ASSERT_FALSE(x.ok());
  EXPECT_TRUE(x.error().is(FileCryptErrorKind::TrailingBytes)) << x.error().text();
}

// Position 4086 leaves 10 bytes in chunk 0, so a 100-byte read returns 10 and the next one starts
// at 4096 and ends at 4196. Seeking to the end or beyond is no error, the read just returns 0. An
// empty buffer also gives 0, even with data left.
TEST_F(ContainerTest, RandomAccessStaysInsideOneChunk) {
  Bytes data = container_pattern(3 * 4096);
  auto r = open(write("c", {data}, small_), small_);
  ASSERT_TRUE(r.ok());
  Bytes buf(100);
  r->seek(4096 - 10);
  EXPECT_EQ(*r->read(buf), 10u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), Bytes(data.begin() + 4086, data.begin() + 4096));
  EXPECT_EQ(*r->read(buf), 100u);
  EXPECT_EQ(buf[0], data[4096]);
  EXPECT_EQ(r->position(), 4196u);
  r->seek(data.size());
  EXPECT_EQ(*r->read(buf), 0u);
  r->seek(data.size() + 1000);
  EXPECT_EQ(*r->read(buf), 0u);
  r->seek(0);
  EXPECT_EQ(*r->read(std::span<uint8_t>()), 0u);
}

TEST(FileKeys, ChunkSizesAndBlobNames) {
  for (uint32_t ok : {4096u, 65536u, 16777216u}) EXPECT_TRUE(FileKeys::derive(store_key(0), ok).ok()) << ok;
  // 4095 is just under the minimum, 6144 is in range but no power of two, and 33554432 is a power
  // of two above the maximum.
  for (uint32_t bad : {0u, 4095u, 6144u, 33554432u}) {
    auto r = FileKeys::derive(store_key(0), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "invalid chunk size (must be a power of two, 4096..=16777216)");
  }
  auto empty_hash = base::sha256({});
  // A fixed expected value: a change in how names are derived would leave blobs stored under the
  // old names unfindable. The name depends on the store key but not on the chunk size, as the next
  // two checks show.
  EXPECT_EQ(FileKeys::derive(store_key(0), 65536)->blob_name(empty_hash),
            "fa527f3f125692fb63d5bdd7d95b7f59f34abe2d075372f38796c567786e2c14");
  EXPECT_EQ(FileKeys::derive(store_key(0), 4096)->blob_name(empty_hash),
            FileKeys::derive(store_key(0), 65536)->blob_name(empty_hash));
  EXPECT_NE(FileKeys::derive(store_key(1), 65536)->blob_name(empty_hash),
            FileKeys::derive(store_key(0), 65536)->blob_name(empty_hash));
}

// A writer whose chunk write failed refuses everything after with the
// first error, so no caller can finish a container with a hole in it.
TEST_F(ContainerTest, FailedWriterStaysFailed) {
  auto p = dir_.path() / "c";
  auto w = Writer::create(small_, File::create_truncate(p).value());
  ASSERT_TRUE(w.ok());
  FileCryptStatus first;
  {
    // Room for the header, sealed chunk 0 and 10 more bytes, so chunk 1 breaks off partway. The
    // limit ends with this scope.
    FileSizeLimit limit(kHeaderSize + 4096 + 16 + 10);
    ASSERT_TRUE(w->write(container_pattern(4096)).ok());        // buffered
    ASSERT_TRUE(w->write(container_pattern(4096)).ok());        // chunk 0 sealed and written
    first = w->write(container_pattern(4096));                  // chunk 1 cannot be written
  }
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text().rfind("io: ", 0), 0u) << first.error().text();
  // The size limit is gone by now and 10 bytes would fit in the buffer, so this refusal can come
  // only from the error the writer remembers.
  auto later = w->write(Bytes(10));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), first.error());
  auto fin = w->finish();
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error(), first.error());
  EXPECT_EQ(open(p, small_).error().text(), "container was never finalized (interrupted write)");
}
