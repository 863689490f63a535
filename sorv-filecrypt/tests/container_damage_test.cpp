// Damage anywhere in a finished container is caught where it lies: in the
// header at open, in a chunk when that chunk is read, with every chunk
// before it still readable. Headers that authenticate but carry a chunk
// size out of range are refused too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sorv-filecrypt/container.hpp"
#include "sorv-testing/temp_dir.hpp"

using TestDir = sorv_test::TempDir;

using namespace filecrypt;
using base::Bytes;

namespace {

base::SecretBytes<32> store_key() {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i);
  return base::SecretBytes<32>(a.data());
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

void pwrite_byte(int fd, size_t at, uint8_t v) { ASSERT_EQ(::pwrite(fd, &v, 1, static_cast<off_t>(at)), 1); }

// A header of an empty container, its file key wrapped under `keys`.
Header empty_header(const FileKeys& keys, uint8_t chunk_log2, bool finalized) {
  Header h{};
  const char magic[] = "SFC1";
  std::copy(magic, magic + 4, h.begin());
  h[4] = 1;
  h[5] = chunk_log2;
  h[6] = finalized ? 1 : 0;
  wrap_file_key(keys, h, base::AeadKey::random());
  return h;
}

}  // namespace

TEST(ContainerDamage, EveryFlippedByteIsFoundWhereItLies) {
  TestDir dir;
  const FileKeys keys = *FileKeys::derive(store_key(), 4096);
  const size_t chunk = 4096, stride = chunk + kTagSize;
  const Bytes data = pattern(2 * chunk + 50);  // chunks 0 and 1 full, chunk 2 of 50 bytes
  auto path = dir.path() / "c";
  {
    auto w = Writer::create(keys, File::create_truncate(path).value());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(data).ok());
    ASSERT_TRUE(w->finish().ok());
  }
  const Bytes good = dir.read("c");
  ASSERT_EQ(good.size(), kHeaderSize + data.size() + 3 * kTagSize);

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Bytes buf(chunk);
  for (size_t i = 0; i < good.size(); ++i) {
    pwrite_byte(fd, i, static_cast<uint8_t>(good[i] ^ (1u << (i % 8))));
    auto r = Reader::open(keys, File::open_read(path).value());
    if (i < 4) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().text(), "not a sorv-filecrypt container") << i;
    } else if (i == 4) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(FileCryptErrorKind::Version)) << r.error().text();
    } else if (i < kHeaderSize) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().text(), "authentication failed (wrong key or corrupted container)") << i;
    } else {
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
      size_t damaged = (i - kHeaderSize) / stride;
      for (size_t c = 0; c < damaged; ++c) {
        auto n = r->read(buf);
        ASSERT_TRUE(n.ok()) << i << " chunk " << c;
        ASSERT_EQ(*n, chunk);
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + static_cast<long>(c * chunk))) << i;
      }
      auto bad = r->read(buf);
      ASSERT_FALSE(bad.ok()) << i;
      EXPECT_EQ(bad.error().text(), "authentication failed (wrong key or corrupted container)") << i;
    }
    pwrite_byte(fd, i, good[i]);
  }
  ::close(fd);
  EXPECT_EQ(dir.read("c"), good);
}

// An empty plaintext is read without touching its chunk: even with the
// chunk gone, every read returns 0.
TEST(ContainerDamage, EmptyContainerReadsNothingWithoutItsChunk) {
  TestDir dir;
  const FileKeys keys = *FileKeys::derive(store_key(), 65536);
  auto path = dir.path() / "e";
  {
    auto w = Writer::create(keys, File::create_truncate(path).value());
    ASSERT_TRUE(w.ok());
    auto s = w->finish();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->stored_size, 200u);
  }
  std::filesystem::resize_file(path, kHeaderSize);
  auto r = Reader::open(keys, File::open_read(path).value());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->plaintext_size(), 0u);
  Bytes buf(10);
  EXPECT_EQ(*r->read(buf), 0u);
  r->seek(5);
  EXPECT_EQ(*r->read(buf), 0u);
}

// Bytes after the last chunk are refused at open, for an empty container
// and for one whose last chunk is full or short.
TEST(ContainerDamage, TrailingBytesAreRefusedAtOpen) {
  TestDir dir;
  const FileKeys keys = *FileKeys::derive(store_key(), 4096);
  struct Case {
    size_t plaintext;
    size_t extra;
  };
  for (const Case c : {Case{0, 1}, Case{0, 16}, Case{50, 1}, Case{4096, 7}, Case{4096, 4096 + kTagSize}}) {
    auto path = dir.path() / "t";
    {
      auto w = Writer::create(keys, File::create_truncate(path).value());
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w->write(pattern(c.plaintext)).ok());
      ASSERT_TRUE(w->finish().ok());
    }
    ASSERT_TRUE(Reader::open(keys, File::open_read(path).value()).ok()) << c.plaintext;
    Bytes bytes = dir.read("t");
    bytes.resize(bytes.size() + c.extra, 0);
    dir.write("t", bytes);
    auto r = Reader::open(keys, File::open_read(path).value());
    ASSERT_FALSE(r.ok()) << c.plaintext << "+" << c.extra;
    EXPECT_TRUE(r.error().is(FileCryptErrorKind::TrailingBytes)) << r.error().text();
    EXPECT_EQ(r.error().text(),
              std::to_string(c.extra) + (c.extra == 1 ? " trailing byte" : " trailing bytes") + " after the container's end");
  }
}

// chunk_log2 is authenticated with the rest of the header; a header wrapped
// with a value outside 12..24 still opens only as far as the size check.
TEST(ContainerDamage, AuthenticatedChunkSizeOutOfRange) {
  TestDir dir;
  const FileKeys keys = *FileKeys::derive(store_key(), 65536);
  struct Case {
    uint8_t log2;
    bool ok;
  };
  for (Case c : {Case{11, false}, Case{12, true}, Case{24, true}, Case{25, false}, Case{0, false}}) {
    Header h = empty_header(keys, c.log2, true);
    dir.write("h", Bytes(h.begin(), h.end()));
    auto r = Reader::open(keys, File::open_read(dir.path() / "h").value());
    EXPECT_EQ(r.ok(), c.ok) << int(c.log2);
    if (c.ok) {
      EXPECT_EQ(r->chunk_size(), uint32_t{1} << c.log2);
    } else {
      EXPECT_EQ(r.error().text(), "invalid chunk size (must be a power of two, 4096..=16777216)") << int(c.log2);
    }
  }
  // Without the finalized flag the same header is an interrupted write.
  Header h = empty_header(keys, 16, false);
  dir.write("u", Bytes(h.begin(), h.end()));
  EXPECT_EQ(Reader::open(keys, File::open_read(dir.path() / "u").value()).error().text(),
            "container was never finalized (interrupted write)");
}
