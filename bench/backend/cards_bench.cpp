// `card.ensure` on a public channel whose card is already in line (each call
// ends "updated" and writes nothing), against the store's save of the same
// card fields over the same card, which also finds nothing changed: what
// the method adds to the save (reading the channel, looking up its card,
// the public entry, drawing the fields, the signal). Both run over a real
// store in a keyed `ds.db` rendering into `rendered.db`; the signer costs
// nothing.
// Ratio: Ensure time / Save time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cards/ensure.hpp"
#include "cards/schema.hpp"
#include "document-store/render_sqlite.hpp"
#include "render/hook.hpp"
#include "rendered_bench_db.hpp"
#include "videos/schema.hpp"

namespace {

using cbor::CborValue;

// The result depends on the user id alone: the id, then a constant fill of 64 bytes, the length of
// an ed25519 signature. The other two arguments are not read.
class FreeSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32&, base::ByteView) override {
    return store::Signature{base::Bytes(uid.begin(), uid.end()), "ed25519", base::Bytes(64, 0x5a), {}, {}};
  }
};

// Creates the channel and makes the calls in both benchmarks, so every document here belongs to
// one user.
const base::Bytes kUser(32, 0xa1);

// Holds one public channel and its card, already in line, for both benchmarks. The render handler
// writes through `rendered`, which is declared first and so is destroyed after the services and
// the bus.
struct Bench {
  // The fill callback inserts nothing and reports success; rows arrive later through the store's
  // render handler.
  bench_backend::RenderedBenchDb rendered{[](sqlite3*) { return sqlite::EngineResult<void>(); }};
  std::filesystem::path dir;
  services::SharedServices services = std::make_shared<services::Services>();
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  base::Id32 channel{};
  base::Id32 card{};
  std::optional<store::Document> fields;

  Bench() {
    // mkdtemp replaces the six trailing X characters in place, so it needs a writable string,
    // which then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "ds-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    dir = pattern;
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db",
                                                            base::SecretBytes<32>(base::Bytes(32, 0x11).data()));
    if (!opened.ok()) std::exit(1);
    services->persistence = opened.value();
    auto store = std::make_shared<store::Store>(opened.value());
    (void)store->register_schema(videos::channel_schema(), {});
    (void)store->register_schema(cards::card_schema(), {});
    // Built from the tables registered in the store, so both schemas have to be registered before
    // this.
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(rendered.db(),
                                                                    render_sqlite::RegisteredTables::of_store(*store));
    // Attached before the first create, so the channel is already signed and rendered when its
    // card is drawn.
    store->with_signer(std::make_shared<FreeSigner>())
        .with_render_handler(render::render_hook(
            rendered.db(), [renderer](std::span<const store::RenderRow> rows) { return renderer->render(rows); }, {}));
    // ensure_card is given only the services and the bus, so it reaches the store through this
    // field.
    services->store = store;

    CborValue::Map licence, share, doc;
    // Builds share.public.license from the inside out. The map under `public` is the entry read
    // back below to draw the card's fields.
    licence.emplace_back(CborValue::text("license"), CborValue::text("SRL"));
    share.emplace_back(CborValue::text("public"), CborValue::map(std::move(licence)));
    doc.emplace_back(CborValue::text("uid"), CborValue::bytes(kUser));
    doc.emplace_back(CborValue::text("name"), CborValue::text("  Daily clips  "));
    doc.emplace_back(CborValue::text("description"), CborValue::text(std::string(400, 'd')));
    doc.emplace_back(CborValue::text("share"), CborValue::map(std::move(share)));
    auto created = store->create("channel", store::Document(std::move(doc)), kUser);
    if (!created.ok()) fail("channel", created.error().text());
    channel = *created;
    // The first call makes the card, so the timed calls find it in place and can end "updated".
    // Its answer also carries the card's id, copied below as 32 bytes.
    auto first = cards::ensure_card({services, bus}, kUser, channel);
    if (!first.ok()) fail("first ensure", first.error().text);
    std::copy_n(first->get("card")->as_bytes()->begin(), 32, card.begin());
    // The local map was moved into the store, so the channel is read back. The result has two
    // layers: whether the read worked, and whether a document was found.
    auto source = store->get(channel);
    if (!source.ok() || !*source) fail("channel read", "");
    const CborValue* entry = (*source)->get("share")->get("public");
    // Drawn once, outside any timing, so the save benchmark pays only for the save.
    fields = cards::card_fields(*cards::card_spec("channel"), channel, **source, *entry);
  }
  ~Bench() {
    // Lets go of the store and its persistence before the directory with their database is
    // removed. The error_code form of remove_all reports a failure without throwing out of the
    // destructor.
    services.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  [[noreturn]] static void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::exit(1);
  }
};

Bench& bench() {
  // Built by whichever benchmark runs first. Both fetch it before their loop, so the setup is
  // never timed.
  static Bench b;
  return b;
}

void BM_CardEnsure_Updated(benchmark::State& state) {
  Bench& b = bench();
  const cards::EnsureHandles handles{b.services, b.bus};
  for (auto _ : state) {
    auto answer = cards::ensure_card(handles, kUser, b.channel);
    // An outcome other than "updated" would mean the call took a different path and its time could
    // not be compared with the save.
    if (!answer.ok() || *answer->get("outcome")->as_text() != "updated") state.SkipWithError("not updated");
  }
}
BENCHMARK(BM_CardEnsure_Updated)->Unit(benchmark::kMicrosecond);

void BM_StoreSave_SameCard(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // Saving under the existing card's id with the fields it already has leaves the store nothing
    // to write.
    auto saved = b.services->store->save(kUser, b.card, *b.fields);
    if (!saved.ok()) state.SkipWithError(saved.error().text().c_str());
  }
}
BENCHMARK(BM_StoreSave_SameCard)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
