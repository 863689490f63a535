/*
 * Tests the file store on a real temporary folder: how it names blobs, cache entries, metadata
 * records and temporaries, how an ingest owns its temporary file, and what a new open cleans up.
 * SetUp opens a store on an empty folder, and tests then seal files with the store's own keys or
 * plant foreign ones beside them. Blob and metadata names both come from file_name, which ties a
 * record to its blob. The JSON form of the records is tested separately, without a store.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorv-filecrypt/file_meta.hpp"
#include "sorv-filecrypt/file_store.hpp"
#include "base/hex.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

using TestDir = sorv_test::TempDir;

using namespace filecrypt;
using base::Bytes;

namespace {

base::SecretBytes<32> file_store_key(uint8_t from) {
  std::array<uint8_t, 32> a;
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(from + i);
  return base::SecretBytes<32>(a.data());
}

const std::string kHashA = base::to_hex(base::sha256(base::to_bytes("a")));
const std::string kHashB = base::to_hex(base::sha256(base::to_bytes("b")));

// Seals `plain` into `path` with the store's keys.
void seal_to(const FileStore& store, const std::filesystem::path& path, const std::string& plain) {
  // An ASSERT here leaves only this helper and the calling test goes on, so a failed seal may also
  // show up in that test's later checks.
  auto w = Writer::create(store.keys(), File::create_truncate(path).value());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write(base::to_bytes(plain)).ok());
  ASSERT_TRUE(w->finish().ok());
}

// Every test gets its own folder and store, which is why the expected temporary names start again
// at counter 0.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FileStore::open(dir_.path() / "files", file_store_key(0));
    ASSERT_TRUE(s.ok()) << s.error().text;
    store_ = *s;
  }
  std::string pid() const { return std::to_string(::getpid()); }
  TestDir dir_;
  std::shared_ptr<FileStore> store_;
};

}  // namespace

TEST_F(FileStoreTest, OpenCreatesFoldersAndKeepsFiles) {
  auto root = dir_.path() / "files";
  EXPECT_TRUE(std::filesystem::is_directory(root / ".meta"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "cache"));
  dir_.write("files/keep", Bytes{1});
  // Opening an existing store must leave its contents alone.
  auto again = FileStore::open(root, file_store_key(0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dir_.read("files/keep"), Bytes{1});

  dir_.write("plainfile", Bytes{1});
  // A regular file stands where a parent folder is needed, so the store's folders cannot be
  // created.
  auto bad = FileStore::open(dir_.path() / "plainfile" / "files", file_store_key(0));
  EXPECT_FALSE(bad.ok());
}

TEST_F(FileStoreTest, TemporaryNamesShareOneCounter) {
  // Each call uses up a number whatever the prefix, so two names from one store never clash: after
  // .0 and .1 for ingest, small gets .2.
  EXPECT_EQ(store_->temp_path("ingest").filename().string(), ".ingest." + pid() + ".0");
  EXPECT_EQ(store_->temp_path("ingest").filename().string(), ".ingest." + pid() + ".1");
  EXPECT_EQ(store_->temp_path("small").filename().string(), ".small." + pid() + ".2");
  EXPECT_EQ(store_->temp_path("small").parent_path(), dir_.path() / "files");
}

TEST_F(FileStoreTest, PathRules) {
  std::string name = *store_->file_name(kHashA);
  struct Case {
    std::string hash;
    std::string variant;
    std::optional<std::string> cache;  // file name under cache/
  };
  // Hashes are accepted in either case and must lead to the same path, or one blob could have two
  // records.
  std::string upper = kHashA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The cache name is blob name, dash, variant. An empty variant is allowed and leaves the dash at
  // the end, while a dash or a non-ASCII letter inside the variant is refused. The hash must have
  // 64 hexadecimal digits: 63 digits, or a g at the end, give no path.
  std::vector<Case> cases = {
      {kHashA, "720p", name + "-720p"},
      {upper, "720p", name + "-720p"},
      {kHashA, "", name + "-"},
      {kHashA, "720-p", std::nullopt},
      {kHashA, "\xc3\xa9", std::nullopt},
      {kHashA.substr(1), "720p", std::nullopt},
      {kHashA.substr(0, 63) + "g", "720p", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = store_->cache_path(c.hash, c.variant);
    ASSERT_EQ(p.has_value(), c.cache.has_value()) << c.hash << " " << c.variant;
    if (p) {
      EXPECT_EQ(*p, dir_.path() / "files" / "cache" / *c.cache);
    }
  }
  EXPECT_EQ(*store_->meta_path(kHashA), dir_.path() / "files" / ".meta" / name);
  EXPECT_EQ(*store_->meta_path(upper), *store_->meta_path(kHashA));
  EXPECT_FALSE(store_->meta_path(kHashA.substr(1)).has_value());
  EXPECT_FALSE(store_->meta_path(kHashA.substr(0, 63) + "g").has_value());
  // The blob name of SHA-256("") under the store key 00..1f.
  EXPECT_EQ(*store_->file_name(base::to_hex(base::sha256({}))),
            "fa527f3f125692fb63d5bdd7d95b7f59f34abe2d075372f38796c567786e2c14");
}

TEST_F(FileStoreTest, IngestTemporaryFileLifetime) {
  std::filesystem::path temp;
  {
    auto ingest = store_->begin_ingest();
    ASSERT_TRUE(ingest.ok()) << ingest.error().text;
    // Copied out because the ingest, and its path with it, is gone when the scope closes.
    temp = *ingest->temp_file;
    EXPECT_EQ(temp.filename().string(), ".ingest." + pid() + ".0");
    ASSERT_TRUE(ingest->write(base::to_bytes("hello")).ok());
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_FALSE(std::filesystem::exists(temp));  // dropped uncommitted

  // A commit takes the writer and the path; dropping afterwards removes nothing.
  auto ingest = store_->begin_ingest();
  ASSERT_TRUE(ingest.ok());
  auto writer = std::move(*ingest->writer);
  auto path = *ingest->temp_file;
  // Moving the writer out leaves its holder non-empty, so both members are reset by hand. A path
  // left in temp_file would have the file removed when the ingest is dropped.
  ingest->writer.reset();
  ingest->temp_file.reset();
  ASSERT_TRUE(writer.write(base::to_bytes("x")).ok());
  ASSERT_TRUE(writer.finish().ok());
  { auto dropped = std::move(ingest.value()); }
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(FileStoreTest, IngestStartFailures) {
  {
    // A disk that takes no more than 100 bytes: the header cannot be written.
    sorv_test::TestEnv env;
    // Less than the 184-byte header, so the file can be created but the container cannot be
    // started.
    env.limit_file_size(100);
    // The lambda confines the limited environment to this one call; the checks below run without
    // it.
    auto r = [&] {
      sorv_test::UseEnv use(env);
      return store_->begin_ingest();
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "start container: io: File too large");
    // The temporary stays behind after this failure. Its name is one that a later open removes
    // once it is an hour old.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "files" / (".ingest." + pid() + ".0")));
  }
  std::filesystem::remove_all(dir_.path() / "files");
  // With a plain file in place of the store folder, even creating the temporary fails; the error
  // prefix tells this step from the one above.
  dir_.write("files", Bytes{1});
  auto r = store_->begin_ingest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "temp create: Not a directory");
}

TEST_F(FileStoreTest, ListMetaKeepsReadableRecordsOfPresentBlobs) {
  auto root = dir_.path() / "files";
  blobstore::FileMeta a{kHashA, "a.txt", "text/plain", 1};
  blobstore::FileMeta b{kHashB, "b.txt", "text/plain", 1};
  seal_to(*store_, *store_->meta_path(kHashA), blobstore::file_meta_to_json(a));
  seal_to(*store_, *store_->meta_path(kHashB), blobstore::file_meta_to_json(b));
  // Only a gets a blob under its stored name, so a's is the one record that may be listed.
  seal_to(*store_, root / *store_->file_name(kHashA), "a");
  // b's blob is missing; a record under another store key and garbage are skipped.
  auto other = FileStore::open(dir_.path() / "other", file_store_key(9));
  std::string hash_c = base::to_hex(base::sha256(base::to_bytes("c")));
  // Filed under the name this store would use but sealed with the other store's keys, so the
  // record cannot be decrypted here.
  seal_to(**other, root / ".meta" / *store_->file_name(hash_c),
          blobstore::file_meta_to_json({hash_c, "c", "x", 1}));
  seal_to(*store_, root / hash_c, "c");
  // 300 bytes is longer than a header, so length alone does not rule this out.
  dir_.write("files/.meta/garbage", Bytes(300, 7));
  // Opens and decrypts correctly, so it is the JSON parser that has to reject it.
  seal_to(*store_, root / ".meta" / "notjson", "{not json");

  auto listed = store_->list_meta();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], a);

  // A missing record folder gives an empty list, not an error.
  std::filesystem::remove_all(root / ".meta");
  EXPECT_TRUE(store_->list_meta().empty());
}

TEST(FileMetaJson, WriterAndReader) {
  blobstore::FileMeta m{kHashA, "n\"ame", "image/png", 12345};
  EXPECT_EQ(blobstore::file_meta_to_json(m),
            "{\"hash\":\"" + kHashA + "\",\"name\":\"n\\\"ame\",\"type\":\"image/png\",\"size\":12345}");
  EXPECT_EQ(*blobstore::parse_file_meta(blobstore::file_meta_to_json(m)), m);
  struct Case {
    std::string json;
    bool ok;
  };
  // Accepted are an array in the order hash, name, type, size, and an object with keys in any
  // order and unknown ones ignored. A missing or repeated field, a size given as text and a
  // negative size are refused. The hash is not checked for form here: "h" passes.
  std::vector<Case> cases = {
      {"[\"" + kHashA + "\",\"n\",\"t\",1]", true},
      {"{\"size\":1,\"type\":\"t\",\"name\":\"n\",\"hash\":\"h\",\"extra\":{\"hash\":1}}", true},
      {"{\"hash\":\"h\",\"name\":\"n\",\"type\":\"t\"}", false},
      {"{\"hash\":\"h\",\"hash\":\"h\",\"name\":\"n\",\"type\":\"t\",\"size\":1}", false},
      {"{\"hash\":\"h\",\"name\":\"n\",\"type\":\"t\",\"size\":\"1\"}", false},
      {"{\"hash\":\"h\",\"name\":\"n\",\"type\":\"t\",\"size\":-1}", false},
      {"[\"h\",\"n\",\"t\"]", false},
      {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blobstore::parse_file_meta(c.json).has_value(), c.ok) << c.json;
}

TEST_F(FileStoreTest, OpenRemovesOnlyItsOwnTemporariesOlderThanAnHour) {
  sorv_test::TestEnv env;
  env.use_fake_clock(std::chrono::hours(24 * 365 * 50));
  sorv_test::UseEnv use(env);
  // Read after the fake clock is installed, so the ages below are measured against the same clock
  // that open will use.
  const auto now = base::env().wall_now();
  auto root = dir_.path() / "files";
  struct Case {
    const char* name;
    std::chrono::system_clock::duration age;
    bool kept;
  };
  // The limit includes the hour itself: exactly one hour old is removed, 59 minutes is kept. Age
  // alone is not enough, the name must also be a known prefix, a number and a counter, so
  // .ingest.4242.x stays at 48 hours.
  const Case cases[] = {
      {".ingest.4242.0", std::chrono::hours(2), false},
      {".small.4242.7", std::chrono::hours(1), false},
      {".ingest.4242.1", std::chrono::minutes(59), true},
      {".small.17.3", std::chrono::seconds(1), true},
      // Not names the store makes: a blob, a lookalike, a user's file.
      {"a1b2c3", std::chrono::hours(48), true},
      {".ingest.4242.x", std::chrono::hours(48), true},
      {".export.4242.0", std::chrono::hours(48), true},
      {".ingest.4242", std::chrono::hours(48), true},
  };
  // Sets a path's modification time `age` before the environment's now.
  auto make_old = [&](const std::filesystem::path& path, std::chrono::system_clock::duration age) {
    // Splits the time into whole seconds and remaining nanoseconds: 1500000000 becomes 1 s and
    // 500000000 ns. The time must not lie before 1970, or the remainder would be negative.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  for (const auto& c : cases) {
    dir_.write("files/" + std::string(c.name), Bytes{1});
    // Must follow the write, which stamps the file with the system's real time.
    make_old(root / c.name, c.age);
  }
  // An old temporary's name on something that is not a file stays too.
  std::filesystem::create_directory(root / ".ingest.1.1");
  make_old(root / ".ingest.1.1", std::chrono::hours(48));

  // The clean-up happens during open, so a second open on the same folder triggers it.
  ASSERT_TRUE(FileStore::open(root, file_store_key(0)).ok());
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(root / c.name), c.kept) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(root / ".ingest.1.1"));
}
