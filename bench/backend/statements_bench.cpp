// The statement summaries of `forum.statements`.
// - Summarize against RawSelectDecode over 20,000 statements about the 50
//   posts of one forum in a keyed rendered.db, asking for all 50 posts:
//   reading the forum's items, decoding the statement rows, keeping the
//   standing ones and tallying them per subject, on top of the indexed
//   statement SELECT and the JSON decode of the same rows.
//   Summarize runs the method's body after the follow lookup, with an empty
//   contact list (the core is not part of the figure).
//   Ratio: Summarize time / RawSelectDecode time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "forums/statements/loading.hpp"
#include "forums/statements/summaries.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kPosts = 50;
constexpr int kStatements = 20000;

base::Id32 forum_key() {
  base::Id32 k;
  k.fill(0xf0);
  return k;
}

// A hash: `tag` in the first byte, i in the next four.
base::Id32 id(uint8_t tag, int i) {
  base::Id32 h;
  h.fill(0x11);
  h[0] = tag;
  for (int b = 0; b < 4; ++b) h[static_cast<size_t>(b + 1)] = static_cast<uint8_t>(i >> (8 * b));
  return h;
}

std::string buf(base::ByteView b) { return "{\"__buf\":\"" + store::to_hex(b) + "\"}"; }

sqlite::EngineResult<void> insert(sqlite3* h, const char* table, const base::Id32& hash, const std::string& content) {
  return sqlite::execute(h, std::string("INSERT INTO ") + table + " (hash, content) VALUES (?1, ?2)",
                         {sqlite::SqlValue(base::Bytes(hash.begin(), hash.end())), sqlite::SqlValue(content)});
}

// 50 posts; 20,000 statements by 10,000 authors, each author's two about
// one post: scores, decisions with a note now and then, annotations and
// marks. An author's second score, decision or mark replaces the first; the
// two annotations name different fallacies and both stand.
sqlite::EngineResult<void> fill(sqlite3* h) {
  const std::string links = "\"forum\":" + buf(base::ByteView(forum_key())) +
                            ",\"license\":" + buf(base::ByteView(store::license_v1()));
  for (int i = 0; i < kPosts; ++i)
    if (auto r = insert(h, "forumPost", id(0x01, i), "{" + links + ",\"title\":\"post " + std::to_string(i) + "\"}");
        !r.ok())
      return r;
  static const char* kLabels[] = {"spam", "abusive", "off_topic", "sensitive", "worth_reading"};
  static const char* kFallacies[] = {"straw_man", "ad_hominem", "red_herring"};
  for (int i = 0; i < kStatements; ++i) {
    const base::Id32 author = id(0x02, i % 10000);
    std::string c = "{\"uid\":" + buf(base::ByteView(author)) + ",\"forum\":" + buf(base::ByteView(forum_key())) +
                    ",\"subjectType\":\"forumPost\",\"subject\":" + buf(base::ByteView(id(0x01, i % kPosts)));
    switch (i % 4) {
      case 0: c += ",\"kind\":\"score\",\"score\":" + std::string(i % 3 ? "1" : "-1"); break;
      case 1:
        c += ",\"kind\":\"decision\",\"label\":\"" + std::string(kLabels[i % 5]) + "\"";
        if (i % 7 == 0) c += ",\"note\":\"because " + std::to_string(i) + "\"";
        break;
      case 2: c += ",\"kind\":\"annotation\",\"fallacy\":\"" + std::string(kFallacies[i % 3]) + "\""; break;
      default: c += ",\"kind\":\"mark\",\"label\":\"spam\",\"note\":\"n\""; break;
    }
    c += ",\"share\":{\"public\":{}},\"createdAt\":" + std::to_string(1700000000000 + i) +
         ",\"updatedAt\":" + std::to_string(1700000000000 + i) + "}";
    if (auto r = insert(h, "forumStatement", id(0x03, i), c); !r.ok()) return r;
  }
  return {};
}

bench_backend::RenderedBenchDb& statement_db() {
  static bench_backend::RenderedBenchDb db(fill);
  return db;
}

std::vector<base::Id32> subjects() {
  std::vector<base::Id32> out;
  for (int i = 0; i < kPosts; ++i) out.push_back(id(0x01, i));
  return out;
}

void Summarize(benchmark::State& state) {
  const auto& db = statement_db().db();
  const store::Store store;  // no cross-posts: the store is never asked
  const base::Id32 me = id(0x02, 7);
  const auto asked = subjects();
  const std::unordered_set<std::string> no_contacts;
  size_t standing = 0;
  for (auto _ : state) {
    auto loaded = statements::load_forum_statements(store, db, forum_key(), store::license_v1());
    if (!loaded.ok()) std::abort();
    const auto latest = statements::latest_statements(*loaded);
    standing = latest.size();
    auto answer = statements::summaries_of(latest, base::ByteView(me), no_contacts, asked);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["standing"] = static_cast<double>(standing);
}
BENCHMARK(Summarize)->Unit(benchmark::kMillisecond);

void RawSelectDecode(benchmark::State& state) {
  const auto& db = statement_db().db();
  const std::vector<sqlite::SqlValue> params{store::to_hex(base::ByteView(forum_key()))};
  size_t rows = 0;
  for (auto _ : state) {
    auto read = frame::read_rendered(db, [&](sqlite::Connection& c) {
      return frame::query_rows<frame::HashContentRow>(c, statements::kLoadStatementsSql, params,
                                                  &frame::next_hash_content_row);
    });
    if (!read.ok()) std::abort();
    std::vector<cbor::CborValue> decoded;
    decoded.reserve(read->size());
    for (const auto& row : *read) decoded.push_back(frame::convert_content(row.content).value());
    rows = decoded.size();
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(RawSelectDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
