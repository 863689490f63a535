// `discussion.list` (the first 50) over 10,000 discussions of one member
// with 100,000 comments in a keyed `rendered.db`, against running its
// statement directly and stepping through the rows without converting them:
// what the handler adds on top of the query (binding, reading the columns,
// turning the JSON back into answer maps).
// Ratio: Handler time / Statement time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/hex.hpp"
#include "lib/discussions.hpp"
#include "lib/read_schema.hpp"

namespace {

constexpr int kDiscussions = 10000;
constexpr int kCommentsEach = 10;

class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

const std::string kUser(64, 'a');

std::string hash_hex(int kind, int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%02x%062x", kind, i);
  return hash;
}

class FilledDb {
 public:
  FilledDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "discussions-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    auto opened = services::open_db_blocking(dir_ / "rendered.db", base::SecretBytes<32>(base::Bytes(32, 0x5a).data()));
    if (!opened.ok()) fail(opened.error().text);
    db_ = std::move(opened).value();
    {
      QuietStderr quiet;
      backend::ensure_read_schema(db_);
    }
    auto filled = sqlite::run_locked<void>(db_, [](sqlite3* h) -> sqlite::EngineResult<void> {
      if (auto r = sqlite::exec_batch(h, "BEGIN"); !r.ok()) return r;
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
      return sqlite::exec_batch(h, "COMMIT; ANALYZE;");
    });
    if (!filled.ok()) fail(filled.error().text);
    if (!filled.value().ok()) fail(filled.value().error().message);
  }
  ~FilledDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const services::RenderedDb& db() const { return db_; }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "discussions bench: %s\n", why.c_str());
    std::abort();
  }
  std::filesystem::path dir_;
  services::RenderedDb db_;
};

FilledDb& filled() {
  static FilledDb db;
  return db;
}

void BM_DiscussionList_Handler(benchmark::State& state) {
  const auto& db = filled().db();
  const cbor::CborValue args = cbor::CborValue::array({cbor::CborValue::bytes(*base::from_hex(kUser))});
  for (auto _ : state) {
    auto answer = lib::discussion_list(db, args);
    if (!answer.ok() || answer.value().as_array()->size() != 50) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DiscussionList_Handler)->Unit(benchmark::kMillisecond);

void BM_DiscussionList_Statement(benchmark::State& state) {
  const auto& db = filled().db();
  const std::string sql = lib::discussion_list_sql(false);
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
