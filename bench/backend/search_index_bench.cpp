// One comment upsert through the render hook, which also keeps `doc_fts`
// in step, against the rendered-table handler alone on the same batch, with
// 10,000 and with 100,000 rows already in the index. The index row of a
// document is found through its rowid map, so the hook's cost should not
// grow with the index.
// Ratios: Hook time / Render time at each size; Hook at 100,000 / Hook at
// 10,000.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "document-store/render_sqlite.hpp"
#include "render/hook.hpp"
#include "rendered_bench_db.hpp"

namespace {

using cbor::CborValue;

struct Fixture {
  bench_backend::RenderedBenchDb rendered;
  std::shared_ptr<render_sqlite::SqliteRenderer> renderer;
  store::RenderHandler hook;
  int64_t edits = 0;

  explicit Fixture(int64_t rows)
      : rendered(
            [rows](sqlite3* h) -> sqlite::EngineResult<void> {
              const std::string fill =
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                  ") INSERT INTO doc_fts(hash, doc_type, title, body) "
                  "SELECT randomblob(32), 'comment', '', 'message number ' || i || ' about the weekend' FROM n;"
                  "INSERT INTO doc_fts_rowid(hash, id) SELECT hash, rowid FROM doc_fts;";
              return sqlite::exec_batch(h, fill.c_str());
            }) {
    render_sqlite::RegisteredTables tables;
    tables.is_type = [](std::string_view) { return true; };
    tables.is_temporal_table = [](std::string_view) { return false; };
    renderer = std::make_shared<render_sqlite::SqliteRenderer>(rendered.db(), tables);
    hook = render::render_hook(
        rendered.db(), [r = renderer](std::span<const store::RenderRow> batch) { return r->render(batch); }, {});
  }

  // The same comment with a new text each time.
  std::vector<store::RenderRow> batch() {
    CborValue::Map doc;
    doc.emplace_back(CborValue::text("uid"), CborValue::bytes(base::Bytes(32, 0xa1)));
    doc.emplace_back(CborValue::text("comment"), CborValue::text("see you at the lake, take " + std::to_string(++edits)));
    doc.emplace_back(CborValue::text("createdAt"), CborValue::integer(edits));
    base::Id32 hash{};
    hash.fill(0x42);
    return {store::RenderRow{store::RenderRow::Upsert{"comment", hash, domain::Document(std::move(doc))}}};
  }
};

Fixture& fixture(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Fixture>> made;
  auto& f = made[rows];
  if (!f) f = std::make_unique<Fixture>(rows);
  return *f;
}

void BM_HookCommentUpsert(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto rows = f.batch();
    if (auto r = f.hook(std::span<const store::RenderRow>(rows)); !r.ok()) state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_HookCommentUpsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RenderCommentUpsertAlone(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto rows = f.batch();
    if (auto r = f.renderer->render(std::span<const store::RenderRow>(rows)); !r.ok())
      state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_RenderCommentUpsertAlone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
