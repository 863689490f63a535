// The full-text back-fill at start-up over 100,000 rendered rows spread over
// the nine indexed types of a keyed `rendered.db`, against running the same
// title and body SELECTs to their end without inserting anything: what the
// index itself costs on top of reading and shaping the texts.
// Ratio: Backfill time / SelectOnly time.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/read_schema.hpp"
#include "rendered_bench_db.hpp"
#include "search/fts.hpp"

namespace {

constexpr int kRows = 100000;

// While alive, standard error goes nowhere: the back-fill reports every
// type it filled.
// kRows rows in the indexed types' tables.
sqlite::EngineResult<void> fill(sqlite3* h) {
  for (int i = 0; i < kRows; ++i) {
    const auto& fields = search::FTS_FIELDS[static_cast<size_t>(i) % search::FTS_FIELDS.size()];
    std::string content = "{\"uid\":{\"__buf\":\"" + std::string(64, 'a') + "\"},\"createdAt\":" +
                          std::to_string(1700000000000 + i);
    for (const auto& list : {fields.title, fields.body})
      for (auto f : list)
        content += ",\"" + std::string(f) + "\":\"" + std::string(f) + " text of document number " +
                   std::to_string(i) + "\"";
    content += "}";
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    auto r = sqlite::execute(h,
                             "INSERT INTO \"" + std::string(fields.type) + "\"(hash, content) VALUES (?1, ?2)",
                             {sqlite::SqlValue(base::Bytes(hash + 32, hash + 64)), sqlite::SqlValue(content)});
    if (!r.ok()) return r;
  }
  return {};
}

bench_backend::RenderedBenchDb& filled() {
  static bench_backend::RenderedBenchDb db(fill);
  return db;
}

void clear_index(const services::RenderedDb& db) {
  auto r = sqlite::run_locked<void>(db, [](sqlite3* h) { return sqlite::exec_batch(h, "DELETE FROM doc_fts"); });
  if (!r.ok() || !r.value().ok()) std::abort();
}

void Backfill(benchmark::State& state) {
  const auto& db = filled().db();
  bench_backend::QuietStderr quiet;
  for (auto _ : state) {
    state.PauseTiming();
    clear_index(db);
    state.ResumeTiming();
    search::ensure_fts(db);
  }
  clear_index(db);
}
BENCHMARK(Backfill)->Unit(benchmark::kMillisecond);

void SelectOnly(benchmark::State& state) {
  const auto& db = filled().db();
  for (auto _ : state) {
    auto r = sqlite::run_locked<int64_t>(db, [](sqlite3* h) -> sqlite::EngineResult<int64_t> {
      int64_t bytes = 0;
      for (const auto& fields : search::FTS_FIELDS) {
        const std::string sql = search::backfill_select(fields);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite::engine_error(h);
        while (sqlite3_step(st) == SQLITE_ROW) bytes += sqlite3_column_bytes(st, 2) + sqlite3_column_bytes(st, 3);
        sqlite3_finalize(st);
      }
      return bytes;
    });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(SelectOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
