// `discussion.list` (the first 50) over 10,000 discussions of one member
// with 100,000 comments in a keyed `rendered.db`, against running its
// statement directly and stepping through the rows without converting them:
// what the handler adds on top of the query (binding, reading the columns,
// turning the JSON back into answer maps).
// Ratio: Handler time / Statement time.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/hex.hpp"
#include "discussions/discussions.hpp"
#include "frame/read_schema.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kDiscussions = 10000;
constexpr int kCommentsEach = 10;

const std::string kUser(64, 'a');

std::string hash_hex(int kind, int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%02x%062x", kind, i);
  return hash;
}

// Discussions of kUser with their comments, analysed for the planner.
sqlite::EngineResult<void> fill(sqlite3* h) {
  for (int i = 0; i < kDiscussions; ++i) {
    const std::string d = hash_hex(1, i);
    const std::string content = "{\"_type\":\"discussion\",\"createdAt\":" + std::to_string(1700000000000 + i) +
                                ",\"members\":[{\"role\":\"owner\",\"userId\":{\"__buf\":\"" + kUser +
                                "\"}},{\"role\":\"member\",\"userId\":{\"__buf\":\"" + std::string(64, 'b') +
                                "\"}}],\"title\":\"Discussion number " + std::to_string(i) + "\"}";
    if (auto r = sqlite::execute(h, "INSERT INTO discussion(hash, content) VALUES (?1, ?2)",
                                 {sqlite::SqlValue(*base::from_hex(d)), sqlite::SqlValue(content)});
        !r.ok())
      return r;
    for (int c = 0; c < kCommentsEach; ++c) {
      const int n = i * kCommentsEach + c;
      const std::string comment = "{\"_type\":\"comment\",\"body\":\"comment " + std::to_string(n) +
                                  "\",\"createdAt\":" + std::to_string(1700000000000 + (n * 7919) % 1000000) +
                                  ",\"parent\":{\"__buf\":\"" + d + "\"}}";
      if (auto r = sqlite::execute(h, "INSERT INTO comment(hash, content) VALUES (?1, ?2)",
                                   {sqlite::SqlValue(*base::from_hex(hash_hex(2, n))), sqlite::SqlValue(comment)});
          !r.ok())
        return r;
    }
  }
  return {};
}

bench_backend::RenderedBenchDb& filled() {
  static bench_backend::RenderedBenchDb db(fill, "COMMIT; ANALYZE;");
  return db;
}

void BM_DiscussionList_Handler(benchmark::State& state) {
  const auto& db = filled().db();
  const cbor::CborValue args = cbor::CborValue::array({cbor::CborValue::bytes(*base::from_hex(kUser))});
  for (auto _ : state) {
    auto answer = discussions::discussion_list(db, args);
    if (!answer.ok() || answer.value().as_array()->size() != 50) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DiscussionList_Handler)->Unit(benchmark::kMillisecond);

void BM_DiscussionList_Statement(benchmark::State& state) {
  const auto& db = filled().db();
  const std::string sql = discussions::discussion_list_sql(false);
  for (auto _ : state) {
    auto guard = db->mutex().lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, kUser.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, 50);
    sqlite3_bind_int64(st, 3, 0);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    if (rows != 50) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_DiscussionList_Statement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
