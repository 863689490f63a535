// The page's `search` over 100,000 indexed comments with a two-word query
// whose last word is a prefix, limit 20, against the bare ranked MATCH
// statement on the same index without loading the hits.
// Ratio: Search time / RankedMatch time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "document-store/render_sqlite.hpp"
#include "frame/method_frame.hpp"
#include "rendered_bench_db.hpp"
#include "search/query.hpp"
#include "search/search.hpp"

namespace {

using cbor::CborValue;

constexpr int kComments = 100000;

// Built on the first call and shared by both benchmarks, so they read the same index and the fill
// is paid once, before either timed loop. The object is never deleted: it lives until the process
// ends.
bench_backend::RenderedBenchDb& rendered() {
  static auto* db = new bench_backend::RenderedBenchDb([](sqlite3* h) -> sqlite::EngineResult<void> {
    const std::string table = render_sqlite::table_name("comment");
    // The first INSERT must come first, since the other two copy their hashes from `doc_fts`. Row
    // 98 gets the body "message number 98 about the weekend 1" (98 % 97 = 1).
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kComments) +
        ") INSERT INTO doc_fts(hash, doc_type, title, body) "
        "SELECT randomblob(32), 'comment', '', 'message number ' || i || ' about the weekend ' || (i % 97) FROM n;"
        "INSERT INTO doc_fts_rowid(hash, id) SELECT hash, rowid FROM doc_fts;"
        "INSERT INTO \"" + table + "\"(hash, content) "
        "SELECT hash, json_object('comment', body, 'createdAt', rowid) FROM doc_fts;";
    return sqlite::exec_batch(h, fill.c_str());
  });
  return *db;
}

// "messa" is a prefix of "message", and each body holds both that word and "weekend", so all
// 100,000 rows match and the limit of 20 is always filled.
const CborValue& query() {
  static const CborValue args = CborValue::array(
      {CborValue::text("weekend messa"), CborValue::map({{CborValue::text("limit"), CborValue::integer(20)}})});
  return args;
}

void BM_Search(benchmark::State& state) {
  const auto& db = rendered().db();
  for (auto _ : state) {
    auto a = page::call(
        search::search_shape(),
        [&db](const std::string& q, const search::Options& o) { return search::handle_search(db, q, o); }, query());
    if (!a.ok() || a.value().as_array()->size() != 20) state.SkipWithError("search did not answer 20 hits");
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

// Reads no column: each row becomes a placeholder 1, which keeps the row count checkable while
// leaving out the cost of loading hits. An empty optional marks the end of the rows.
sqlite::EngineResult<std::optional<int>> next_row(sqlite::Statement& st) {
  auto row = st.step();
  if (!row.ok()) return std::move(row).error();
  return row.value() ? std::optional<int>(1) : std::nullopt;
}

void BM_RankedMatch(benchmark::State& state) {
  const auto& db = rendered().db();
  // The statement and match expression are built before the loop, so their cost is not timed.
  const std::string sql = search::ranked_statement({});
  // The same two words as in `query()`; they must change together, as must the 20 bound below and
  // its limit, or the ratio compares different work.
  const std::string match = search::match_expression({"weekend", "messa"});
  for (auto _ : state) {
    auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
      return frame::query_rows<int>(conn, sql, {match, int64_t{20}, int64_t{0}}, &next_row);
    });
    if (!rows.ok() || rows.value().size() != 20) state.SkipWithError("ranked statement did not give 20 rows");
  }
}
BENCHMARK(BM_RankedMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
