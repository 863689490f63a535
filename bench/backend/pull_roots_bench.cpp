// The sync pull set (`pulls::compute_pull_roots`) over 100,000 rows spread
// over the twelve type tables of a keyed `rendered.db`, with a user's
// appState and this device's hostState each holding ten pull roots, against
// running its UNION ALL statement alone and stepping through the hashes:
// what the pull set adds on top of that one statement (the two key
// statements, the appState hash, decoding the keys and the list).
// Ratio: Pull set time / Statement time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "shared_state/shared_state.hpp"
#include "base/hex.hpp"
#include "sync/pull_roots.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kRows = 100000;
const char* const kTables[] = {"discussion", "channel",      "videoPost",    "workspace",
                               "profile",    "album",        "playlist",     "presentation",
                               "invite",     "subscription", "readCursor",   "forumFollow"};
const std::string kUser(64, 'a');
const std::string kHost(64, 'b');

std::string hash_hex(int kind, int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%02x%062x", kind, i);
  return hash;
}

std::string roots_json(int kind) {
  std::string m = "{";
  for (int i = 0; i < 10; ++i) m += (i ? ",\"" : "\"") + hash_hex(kind, i) + "\":{\"addedAt\":1}";
  return m + "}";
}

sqlite::EngineResult<void> fill(sqlite3* h) {
  for (int i = 0; i < kRows; ++i) {
    // Read positions have a flat table of their own.
    const std::string table = kTables[i % 12];
    const std::string sql = table == "readCursor"
                                ? "INSERT INTO readCursor(hash, uid, discussionHash, lastReadTime) VALUES (?1, x'00', x'00', 0)"
                                : "INSERT INTO " + table + "(hash, content) VALUES (?1, '{}')";
    if (auto r = sqlite::execute(h, sql.c_str(), {sqlite::SqlValue(*base::from_hex(hash_hex(1, i)))}); !r.ok())
      return r;
  }
  const std::string app = "{\"uid\":{\"__buf\":\"" + kUser + "\"},\"settings\":{\"pullRoots\":" + roots_json(2) + "}}";
  const std::string host = "{\"uid\":{\"__buf\":\"" + kUser + "\"},\"hid\":{\"__buf\":\"" + kHost +
                           "\"},\"settings\":{\"pullRoots\":" + roots_json(3) + "}}";
  if (auto r = sqlite::execute(h, "INSERT INTO appState(hash, content) VALUES (?1, ?2)",
                               {sqlite::SqlValue(*base::from_hex(hash_hex(4, 0))), sqlite::SqlValue(app)});
      !r.ok())
    return r;
  return sqlite::execute(h, "INSERT INTO hostState(hash, content) VALUES (?1, ?2)",
                         {sqlite::SqlValue(*base::from_hex(hash_hex(5, 0))), sqlite::SqlValue(host)});
}

bench_backend::RenderedBenchDb& filled() {
  static bench_backend::RenderedBenchDb db(fill);
  return db;
}

void BM_PullRoots_PullSet(benchmark::State& state) {
  const auto& db = filled().db();
  backend::SharedState shared;
  shared.host_id.set(*base::from_hex(kHost));
  const base::Bytes uid = *base::from_hex(kUser);
  for (auto _ : state) {
    auto roots = pulls::compute_pull_roots(db, shared, uid);
    if (roots.size() != kRows + 21) state.SkipWithError("wrong pull set");
    benchmark::DoNotOptimize(roots);
  }
}
BENCHMARK(BM_PullRoots_PullSet)->Unit(benchmark::kMillisecond);

void BM_PullRoots_Statement(benchmark::State& state) {
  const auto& db = filled().db();
  for (auto _ : state) {
    auto guard = db->mutex().lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), pulls::kPullRootTables, -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_PullRoots_Statement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
