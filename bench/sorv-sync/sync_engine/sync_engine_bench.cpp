// A 10,000-document tree (a root and 9,999 children, each signed through
// the fake core hub) reaching a fresh peer: Bob's sync engine pulls it from
// Alice's document.pull page by page, verifies every envelope through his
// instance and stores it. Against it, the same envelopes in the same pages
// through the same runners, queues and hub, from a bench-only peer method
// that answers the recorded pages, to a puller that only decodes (no
// selection, verification or storage); and Store::inject of the same
// envelopes alone, in order, into a fresh store.
// The ratio of the first to the second is what selection, verification and
// storage cost over moving and decoding the pages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/protocol_decode.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-sync/core_signer.hpp"

namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using namespace sdk;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;

// QUORIN_BENCH_SYNC_DOCUMENTS sets another size (a loaded machine may not
// serve a page of the full tree within a request's 15 seconds).
int documents() {
  static const int n = [] {
    const char* v = std::getenv("QUORIN_BENCH_SYNC_DOCUMENTS");
    return v && std::atoi(v) > 1 ? std::atoi(v) : 10000;
  }();
  return n;
}

// QUORIN_BENCH_SCRATCH names another folder for the stores: on a disk, each
// write pays the rollback journal's syncs, as the real program's store does.
std::filesystem::path scratch() {
  const char* chosen = std::getenv("QUORIN_BENCH_SCRATCH");
  std::filesystem::path base = chosen && *chosen ? std::filesystem::path(chosen)
                               : std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                                     : std::filesystem::temp_directory_path();
  static int n = 0;
  auto dir = base / ("quorin-sync-engine-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(dir);
  return dir;
}

std::shared_ptr<sqlite::SqlitePersistence> open_db(const std::filesystem::path& dir) {
  Bytes k(32, 0x42);
  return *sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(k.data()));
}

// Alice's instance with her tree and her runner, Bob's instance, and the
// pages Alice answers, recorded once.
struct World {
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::filesystem::path alice_dir = scratch();
  std::shared_ptr<store::Store> alice_store;
  Id32 root{};
  std::unique_ptr<sorv_sync::runner::Runner> alice_runner;
  std::map<uint64_t, CborValue> pages;  // since → the answer
  std::vector<store::Envelope> envelopes;

  World() {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    hub.add_contact(a, HubContact::of(bob));
    hub.add_contact(b, HubContact::of(alice));
    alice_store = std::make_shared<store::Store>(open_db(alice_dir));
    alice_store->with_signer(std::make_shared<sorv_sync::CoreSigner>(hub.app(a)));
    CborValue::Map users;
    users.emplace_back(CborValue::text(base::to_hex(bob.uid)), CborValue::boolean(true));
    for (int i = 0; i < documents(); ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("uid"), CborValue::bytes(alice.uid));
      m.emplace_back(CborValue::text("time"), CborValue::integer(1700000000000 + i));
      m.emplace_back(CborValue::text("n"), CborValue::integer(i));
      if (i == 0) {
        m.emplace_back(CborValue::text("share"), CborValue::map({{CborValue::text("users"), CborValue::map(users)}}));
        CborValue::Map note;
        note.emplace_back(CborValue::text("$create"), CborValue::text("any"));
        note.emplace_back(CborValue::text("*"), CborValue::text("any"));
        m.emplace_back(CborValue::text("write"),
                       CborValue::map({{CborValue::text("$child"), CborValue::map({{CborValue::text("note"),
                                                                                     CborValue::map(note)}})}}));
      } else {
        m.emplace_back(CborValue::text("parent"), CborValue::bytes(root));
        m.emplace_back(CborValue::text("share"), CborValue::map({{CborValue::text("ref"), CborValue::text("parent")}}));
      }
      auto h = alice_store->create(i == 0 ? "topic" : "note", store::Document(std::move(m)), alice.uid);
      if (!h.ok()) throw std::runtime_error("create: " + h.error().text());
      if (i == 0) root = *h;
    }
    alice_runner = std::move(sorv_sync::runner::spawn(hub.app(a), "quorin", alice_store, sorv_sync::SyncOptions{}).value());
    // The pages as Alice's document.pull answers them.
    sdk::RpcServer server = alice_runner->server();
    server.register_method("bench.pull", [this](sdk::MethodCall call, sdk::Reply reply) {
      const auto* args = call.args.as_array();
      auto it = pages.find(args && args->size() > 1 ? (*args)[1].as_u64().value_or(0) : 0);
      std::move(reply).ack(it == pages.end() ? CborValue::array() : it->second);
    });
    server.register_method("bench.discover", [](sdk::MethodCall, sdk::Reply reply) { std::move(reply).ack(CborValue::array()); });
  }

  ~World() {
    alice_runner.reset();
    std::error_code ec;
    std::filesystem::remove_all(alice_dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// One of Bob's runs over a fresh store: links, waits for the pull's end,
// unlinks. False when it did not end within a minute.
bool pull_once(World& w, std::shared_ptr<store::Store> store, sorv_sync::EngineSeams seams,
               const std::function<void(const CborValue&, const CborValue&)>& on_answer = {}) {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  sorv_sync::SyncOptions o;
  o.pull_roots = [&w](base::ByteView) { return std::vector<Id32>{w.root}; };
  o.on_pull_done = [&](bool) {
    std::lock_guard lk(lock);
    done = true;
    cv.notify_all();
  };
  if (on_answer) {
    seams.call = [on_answer](const sorv_sync::PeerCaller& caller, const std::string& method, CborValue args) -> sorv_sync::PeerAnswer {
      auto r = caller.client().one_shot(method, args);
      if (!r.ok()) return sorv_sync::CallFailure{r.error().display(), 0};
      on_answer(args, *r);
      return std::move(r).value();
    };
  }
  auto engine = sorv_sync::SyncEngine::create(store, std::move(o), {}, std::move(seams));
  sorv_sync::runner::Options ro;
  ro.engine = engine;
  auto runner = sorv_sync::runner::spawn(w.hub.app(w.b), "quorin", std::move(ro));
  if (!runner.ok()) return false;
  w.hub.link(w.a, w.alice.uid, w.b, w.bob.uid);
  bool ended;
  {
    std::unique_lock lk(lock);
    ended = cv.wait_for(lk, std::chrono::minutes(1), [&] { return done; });
  }
  w.hub.unlink(w.a, w.alice.uid, w.b, w.bob.uid);
  runner.value()->stop();
  return ended;
}

std::shared_ptr<store::Store> fresh_bob(World& w, const std::filesystem::path& dir,
                                       std::shared_ptr<sqlite::SqlitePersistence>* db = nullptr) {
  auto sql = open_db(dir);
  if (db) *db = sql;
  auto s = std::make_shared<store::Store>(sql);
  s->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(w.hub.app(w.b)));
  return s;
}

// Records Alice's pages (and the envelopes in them) once, from a real pull.
void record_pages(World& w) {
  if (!w.pages.empty()) return;
  auto dir = scratch();
  sorv_sync::EngineSeams seams;
  seams.sync_log = [] { return false; };
  pull_once(w, fresh_bob(w, dir), std::move(seams), [&w](const CborValue& args, const CborValue& answer) {
    const auto& a = *args.as_array();
    if (a.size() < 3 || !a[0].as_bytes()) return;  // discovery
    w.pages[a[1].as_u64().value_or(0)] = answer;
    auto decoded = sorv_sync::protocol::decode_envelopes(answer);
    for (auto& e : decoded.value()) w.envelopes.push_back(std::move(e.envelope));
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool recorded_whole(World& w) { return w.envelopes.size() == static_cast<size_t>(documents()); }

void BM_TreeReachesAFreshPeer(benchmark::State& state) {
  World& w = world();
  record_pages(w);
  if (!recorded_whole(w)) return state.SkipWithError("the recording pull did not get the whole tree");
  size_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch();
    std::shared_ptr<sqlite::SqlitePersistence> db;
    auto bob = fresh_bob(w, dir, &db);
    sorv_sync::EngineSeams seams;
    seams.sync_log = [] { return false; };
    state.ResumeTiming();
    if (!pull_once(w, bob, std::move(seams))) return state.SkipWithError("the pull did not end");
    state.PauseTiming();
    auto children = db->query(store::Filter::eq({}, "parent", CborValue::bytes(w.root)));
    stored = children.ok() ? children->size() + 1 : 0;
    bob.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(stored);
  state.counters["pages"] = static_cast<double>(w.pages.size());
}

void BM_SamePagesOnlyDecoded(benchmark::State& state) {
  World& w = world();
  record_pages(w);
  if (!recorded_whole(w)) return state.SkipWithError("the recording pull did not get the whole tree");
  std::atomic<size_t> decoded{0};
  for (auto _ : state) {
    decoded = 0;
    sorv_sync::EngineSeams seams;
    seams.sync_log = [] { return false; };
    seams.call = [](const sorv_sync::PeerCaller& caller, const std::string& method, CborValue args) -> sorv_sync::PeerAnswer {
      auto r = caller.client().one_shot(method == "document.pull" ? "bench.pull" : "bench.discover", std::move(args));
      if (!r.ok()) return sorv_sync::CallFailure{r.error().display(), 0};
      return std::move(r).value();
    };
    seams.inject = [&decoded](base::ByteView, store::Envelope) {
      ++decoded;
      return sorv_sync::EnvelopeVerdict::accepted();
    };
    if (!pull_once(w, nullptr, std::move(seams))) return state.SkipWithError("the pull did not end");
  }
  state.counters["envelopes"] = static_cast<double>(decoded.load());
}

void BM_StoreInjectAlone(benchmark::State& state) {
  World& w = world();
  record_pages(w);
  if (!recorded_whole(w)) return state.SkipWithError("the recording pull did not get the whole tree");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch();
    auto bob = fresh_bob(w, dir);
    state.ResumeTiming();
    for (const auto& e : w.envelopes) {
      auto r = bob->inject(e, w.bob.uid);
      if (!r.ok() || r->kind != store::InjectOutcome::Kind::Accepted) return state.SkipWithError("not accepted");
    }
    state.PauseTiming();
    bob.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["envelopes"] = static_cast<double>(w.envelopes.size());
}

BENCHMARK(BM_TreeReachesAFreshPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SamePagesOnlyDecoded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreInjectAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
