// `readCursor.mark` moving one cursor forward, against the store's local
// edit of the same update on the same document: what the method adds to
// the signed edit (reading the discussion's cursors from `rendered.db`
// under RecentMarks, the signal). Both write through a real store over a
// keyed `ds.db` whose rows the render hook puts into the flat table; the
// signer costs nothing, so the figures are the store's and the method's.
// Ratio: Mark time / Edit time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "document-store/operators.hpp"
#include "document-store/render_sqlite.hpp"
#include "read_cursors/read_cursors.hpp"
#include "read_cursors/schema.hpp"
#include "rendered_bench_db.hpp"
#include "render/hook.hpp"

namespace {

class FreeSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32&, base::ByteView) override {
    return store::Signature{base::Bytes(uid.begin(), uid.end()), "ed25519", base::Bytes(64, 0x5a), {}, {}};
  }
};

const base::Bytes kUser(32, 0xa1), kDiscussion(32, 0xd1);

struct Bench {
  bench_backend::RenderedBenchDb rendered{[](sqlite3*) { return sqlite::EngineResult<void>(); }};
  std::filesystem::path dir;
  services::SharedServices services = std::make_shared<services::Services>();
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  read_cursors::RecentMarks recent;
  base::Id32 cursor{};
  int64_t time = 1;

  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ds-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    dir = pattern;
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db",
                                                            base::SecretBytes<32>(base::Bytes(32, 0x11).data()));
    if (!opened.ok()) std::exit(1);
    services->persistence = opened.value();
    auto store = std::make_shared<store::Store>(opened.value());
    (void)store->register_schema(read_cursors::read_cursor_schema(), {});
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(rendered.db(),
                                                                    render_sqlite::RegisteredTables::of_store(*store));
    store->with_signer(std::make_shared<FreeSigner>())
        .with_render_handler(render::render_hook(
            rendered.db(), [renderer](std::span<const store::RenderRow> rows) { return renderer->render(rows); }, {}));
    services->store = store;
    auto first = read_cursors::read_cursor_mark(services, *bus, rendered.db(), recent, kUser, kDiscussion, time);
    if (!first.ok()) {
      std::fprintf(stderr, "first mark: %s\n", first.error().text.c_str());
      std::exit(1);
    }
    auto it = recent.marks.begin();
    std::copy(it->second.hash.begin(), it->second.hash.end(), cursor.begin());
  }
  ~Bench() {
    services.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_ReadCursorMark_Forward(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto args = cbor::CborValue::array({cbor::CborValue::bytes(kUser), cbor::CborValue::bytes(kDiscussion),
                                        cbor::CborValue::integer(++b.time)});
    // Read as the page's call is read, through the method's shape.
    auto answer = page::call(
        read_cursors::mark_shape(),
        [&b](const base::Bytes& uid, const base::Bytes& discussion, int64_t time) {
          return read_cursors::read_cursor_mark(b.services, *b.bus, b.rendered.db(), b.recent, uid, discussion, time);
        },
        args);
    if (!answer.ok()) state.SkipWithError(answer.error().text.c_str());
  }
}
BENCHMARK(BM_ReadCursorMark_Forward)->Unit(benchmark::kMicrosecond);

void BM_StoreApplyLocalEdit_SameUpdate(benchmark::State& state) {
  Bench& b = bench();
  const store::Filter filter = store::Filter::hash_eq({}, b.cursor);
  for (auto _ : state) {
    cbor::CborValue::Map set;
    set.emplace_back(cbor::CborValue::text("lastReadTime"), cbor::CborValue::integer(++b.time));
    cbor::CborValue::Map program;
    program.emplace_back(cbor::CborValue::text("$set"), cbor::CborValue::map(std::move(set)));
    auto update = operators::parse_update(cbor::CborValue::map(std::move(program)));
    auto done = b.services->store->apply_local_edit(kUser, filter, update.value(), std::nullopt);
    if (!done.ok()) state.SkipWithError(done.error().text().c_str());
  }
}
BENCHMARK(BM_StoreApplyLocalEdit_SameUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
