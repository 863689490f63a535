// Forum keys and the forum item read.
// - ForumKey against Sha256Only: checking and trimming the texts and the
//   canonical encoding on top of hashing the same 67 bytes.
//   Ratio: ForumKey time / Sha256Only time.
// - LoadForumItems against RawSelects over 10,000 posts and 50,000 comments
//   of one forum in a keyed rendered.db: converting the rows and selecting
//   the consistent set on top of the two indexed SELECTs themselves.
//   Ratio: LoadForumItems time / RawSelects time.
// - ForumPostsPage against LoadForumItems over the same forum: the whole
//   `forum.posts` body for a page of 50 (the follow's look-up in a keyed
//   ds.db, the load, counting the comments, sorting and cutting the page,
//   building its maps) on top of the load alone.
//   Ratio: ForumPostsPage time / LoadForumItems time.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/sqlite.hpp"
#include "forums/keys.hpp"
#include "forums/posts.hpp"
#include "forums/reads.hpp"
#include "app/read_schema.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kPosts = 10000;
constexpr int kComments = 50000;

void ForumKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(forums::forum_key("Test", "", store::license_v1()));
}
BENCHMARK(ForumKey);

void Sha256Only(benchmark::State& state) {
  const base::Bytes input = *base::from_hex(
      std::string("a3") + "657469746c65" + "6454657374" + "676c6963656e7365" + "5820" + store::to_hex(base::ByteView(store::license_v1())) +
      "6b6465736372697074696f6e60");
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256(input));
}
BENCHMARK(Sha256Only);

// The forum of the benchmark.
base::Id32 forum_key() {
  base::Id32 k;
  k.fill(0xf0);
  return k;
}

// Item i's hash: i in the first four bytes, the rest fixed.
base::Id32 id(int i) {
  base::Id32 h;
  h.fill(0x11);
  for (int b = 0; b < 4; ++b) h[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  return h;
}

std::string buf(const base::Id32& id) { return "{\"__buf\":\"" + store::to_hex(base::ByteView(id)) + "\"}"; }

// One forum's posts and comments (every comment on a post, every fifth a
// reply to the comment before it).
sqlite::EngineResult<void> fill(sqlite3* h) {
  const std::string links = "\"forum\":" + buf(forum_key()) + ",\"license\":" + buf(store::license_v1());
  for (int i = 0; i < kPosts + kComments; ++i) {
    const bool is_post = i < kPosts;
    std::string content = "{\"body\":\"text of item " + std::to_string(i) + "\",\"createdAt\":" +
                          std::to_string(1700000000000 + i) + "," + links;
    if (is_post) {
      content += ",\"title\":\"post " + std::to_string(i) + "\"";
    } else {
      content += ",\"post\":" + buf(id(i % kPosts));
      if (i % 5 == 0 && i - kPosts >= kPosts) content += ",\"replyTo\":" + buf(id(i - kPosts));
    }
    content += "}";
    const base::Id32 h32 = id(i);
    auto r = sqlite::execute(h,
                             std::string("INSERT INTO ") + (is_post ? "forumPost" : "forumComment") +
                                 " (hash, content) VALUES (?1, ?2)",
                             {sqlite::SqlValue(base::Bytes(h32.begin(), h32.end())), sqlite::SqlValue(content)});
    if (!r.ok()) return r;
  }
  return {};
}

bench_backend::RenderedBenchDb& forum_db() {
  static bench_backend::RenderedBenchDb db(fill);
  return db;
}

void LoadForumItems(benchmark::State& state) {
  const auto& db = forum_db().db();
  const store::Store store;  // no cross-posts: the store is never asked
  size_t kept = 0;
  for (auto _ : state) {
    auto items = forums::load_forum_items(db, store, forum_key(), store::license_v1());
    if (!items.ok()) std::abort();
    kept = items->size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(kept);
}
BENCHMARK(LoadForumItems)->Unit(benchmark::kMillisecond);

void RawSelects(benchmark::State& state) {
  const auto& db = forum_db().db();
  const std::string key_hex = store::to_hex(base::ByteView(forum_key()));
  for (auto _ : state) {
    auto guard = db->mutex().lock();
    int64_t bytes = 0;
    for (const char* table : {"forumPost", "forumComment"}) {
      const std::string sql =
          std::string("SELECT hash, content FROM ") + table + " WHERE json_extract(content, '$.forum.__buf') = ?1";
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
      sqlite3_bind_text(st, 1, key_hex.data(), static_cast<int>(key_hex.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        bytes += sqlite3_column_bytes(st, 0);
        bytes += static_cast<int64_t>(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                                  static_cast<size_t>(sqlite3_column_bytes(st, 1)))
                                          .size());
      }
      sqlite3_finalize(st);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(RawSelects)->Unit(benchmark::kMillisecond);

// A keyed ds.db in a temporary folder of its own holding the reader's one
// follow of the forum, stored as it is without signing.
class FollowStore {
 public:
  FollowStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "forum-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
    dir_ = pattern;
    auto opened =
        sqlite::SqlitePersistence::open_encrypted(dir_ / "ds.db", base::SecretBytes<32>(base::Bytes(32, 0x5e).data()));
    if (!opened.ok()) fail(opened.error().text());
    cbor::CborValue::Map m;
    m.emplace_back(cbor::CborValue::text("_type"), cbor::CborValue::text("forumFollow"));
    m.emplace_back(cbor::CborValue::text("uid"), cbor::CborValue::bytes(reader()));
    m.emplace_back(cbor::CborValue::text("forum"), cbor::CborValue::bytes(base::ByteView(forum_key())));
    m.emplace_back(cbor::CborValue::text("title"), cbor::CborValue::text("Bench"));
    m.emplace_back(cbor::CborValue::text("license"), cbor::CborValue::bytes(base::ByteView(store::license_v1())));
    m.emplace_back(cbor::CborValue::text("followedAt"), cbor::CborValue::integer(1));
    base::Id32 hash;
    hash.fill(0xfe);
    auto put = (*opened)->put_document(hash, store::StoredDocument{store::Document(std::move(m)), reader(), {}});
    if (!put.ok()) fail(put.error().text());
    services_->store = std::make_shared<store::Store>(std::move(opened).value());
  }
  ~FollowStore() {
    services_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FollowStore(const FollowStore&) = delete;
  FollowStore& operator=(const FollowStore&) = delete;

  static base::Bytes reader() { return base::Bytes(32, 0x01); }
  const services::SharedServices& services() const { return services_; }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "filling ds.db: %s\n", why.c_str());
    std::exit(1);
  }

  std::filesystem::path dir_;
  services::SharedServices services_ = std::make_shared<services::Services>();
};

void ForumPostsPage(benchmark::State& state) {
  static FollowStore follows;
  const forums::MethodDeps deps{follows.services(), forum_db().db(), std::make_shared<app_base::SignalBus>()};
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("uid"), cbor::CborValue::bytes(FollowStore::reader()));
  m.emplace_back(cbor::CborValue::text("key"), cbor::CborValue::bytes(base::ByteView(forum_key())));
  const cbor::CborValue args = cbor::CborValue::array({cbor::CborValue::map(std::move(m))});
  size_t posts = 0;
  for (auto _ : state) {
    auto page = page::call(
        forums::arguments_shape(), [&deps](const forums::Arguments& a) { return forums::forum_posts(deps, a); }, args);
    if (!page.ok() || !page->as_array()) std::abort();
    posts = page->as_array()->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["posts"] = static_cast<double>(posts);
}
BENCHMARK(ForumPostsPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
