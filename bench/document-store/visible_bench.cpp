// Serving one page of a large shared tree: Store::query_visible over a root
// shared with the viewer and its children that take their share from it
// (the shape a discussion with many messages has), read from a cursor in
// the middle of the tree's log. Each page a peer pulls costs one such read,
// so a tree of n documents served in pages of 500 costs n/500 of them.
// The plain form builds the viewer's context on every call; the prebuilt
// form gets one built beforehand.
// The database lives on /dev/shm when it exists.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"

namespace {

using base::Bytes;
using base::ByteView;
using base::Id32;
using cbor::CborValue;

// Answers at once with a fixed 64-byte signature for the uid asked.
class InstantSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(ByteView uid, const Id32&, ByteView) override {
    return store::Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 7), Bytes(32, 8), std::nullopt};
  }
};

struct Tree {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
  Bytes author = Bytes(32, 0x11);
  Bytes viewer = Bytes(32, 0x12);
  Id32 root{};
  int64_t middle = 0;  // the receivedAt of the middle entry

  explicit Tree(int documents) {
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir = base / ("quorin-visible-bench-" + std::to_string(::getpid()) + "-" + std::to_string(documents));
    std::filesystem::create_directories(dir);
    Bytes k(32, 0x42);
    auto db = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(k.data()));
    if (!db.ok()) throw std::runtime_error(db.error().text());
    store = std::make_shared<store::Store>(*db);
    store->with_signer(std::make_shared<InstantSigner>());
    for (int i = 0; i < documents; ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("uid"), CborValue::bytes(ByteView(author)));
      m.emplace_back(CborValue::text("time"), CborValue::integer(1700000000000 + i));
      m.emplace_back(CborValue::text("n"), CborValue::integer(i));
      if (i == 0) {
        CborValue::Map users;
        users.emplace_back(CborValue::text(base::to_hex(ByteView(viewer))), CborValue::boolean(true));
        m.emplace_back(CborValue::text("share"), CborValue::map({{CborValue::text("users"), CborValue::map(users)}}));
        CborValue::Map note;
        note.emplace_back(CborValue::text("$create"), CborValue::text("any"));
        note.emplace_back(CborValue::text("*"), CborValue::text("any"));
        m.emplace_back(CborValue::text("write"),
                       CborValue::map({{CborValue::text("$child"),
                                        CborValue::map({{CborValue::text("note"), CborValue::map(note)}})}}));
      } else {
        m.emplace_back(CborValue::text("parent"), CborValue::bytes(ByteView(root)));
        m.emplace_back(CborValue::text("share"), CborValue::map({{CborValue::text("ref"), CborValue::text("parent")}}));
      }
      auto h = store->create(i == 0 ? "topic" : "note", store::Document(std::move(m)), author);
      if (!h.ok()) throw std::runtime_error("create: " + h.error().text());
      if (i == 0) root = *h;
    }
    auto all = store->query_visible(root, viewer, 0, std::nullopt, std::nullopt, std::nullopt);
    if (!all.ok() || all->size() != static_cast<size_t>(documents)) throw std::runtime_error("tree not visible");
    middle = (*all)[all->size() / 2].received_at;
  }
  ~Tree() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Tree& tree(int documents) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[documents];
  if (!t) t = std::make_unique<Tree>(documents);
  return *t;
}

void BM_ServeTreePage(benchmark::State& state, bool prebuilt) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  auto ctx = t.store->visibility_context(t.viewer);
  if (!ctx.ok()) return state.SkipWithError(ctx.error().text().c_str());
  for (auto _ : state) {
    auto page = prebuilt ? t.store->query_visible(t.root, t.viewer, *ctx, static_cast<uint64_t>(t.middle), 501,
                                                  std::nullopt, std::nullopt)
                         : t.store->query_visible(t.root, t.viewer, static_cast<uint64_t>(t.middle), 501,
                                                  std::nullopt, std::nullopt);
    if (!page.ok() || page->empty()) return state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK_CAPTURE(BM_ServeTreePage, plain, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServeTreePage, prebuilt, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
