// A tree of 10,000 documents (a discussion and 9,999 messages, written by
// Alice's `quorin` through its page) reaching a fresh Bob, a new `quorin`
// process with an empty home: timed from starting Bob's program until his
// page holds the whole tree (his start and login included).
//   - OneCore: both programs on one sorv-core;
//   - TwoCores: each on its own core, the cores linked over loopback TCP.
// Their ratios are taken against the sync engine benchmark's pull of the
// same tree through the fake core hub in one process
// (sorv_sync_engine_bench, BM_TreeReachesAFreshPeer).
// QUORIN_BENCH_SYNC_DOCUMENTS sets another size.
// The programs' homes are under TMPDIR (/tmp unless set), on a disk as a
// user's are: every write to a store's rollback journal waits for its syncs,
// which the hub benchmark's stores in /dev/shm do not (its
// QUORIN_BENCH_SCRATCH puts them on the same disk for a like comparison).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "linked_cores.hpp"
#include "sync_world.hpp"

namespace {

using namespace sync_e2e;
using cbor::CborValue;
using bench_cores::Core;
using bench_cores::fail;
using Clock = std::chrono::steady_clock;

int documents() {
  static const int n = [] {
    const char* v = std::getenv("QUORIN_BENCH_SYNC_DOCUMENTS");
    return v && std::atoi(v) > 1 ? std::atoi(v) : 10000;
  }();
  return n;
}

// Alice with her tree on `alice_core`; Bob's identity on `bob_core` (the
// same core or another).
struct Setup {
  std::unique_ptr<Core> first, second;
  Core* alice_core = nullptr;
  Core* bob_core = nullptr;
  User alice{"Alice", {}, {}, {}};
  User bob{"Bob", {}, {}, {}};
  std::unique_ptr<Pair> pair;
  base::Id32 root{};

  explicit Setup(bool two_cores) {
    first = std::make_unique<Core>();
    alice_core = first.get();
    if (two_cores) second = std::make_unique<Core>();
    bob_core = two_cores ? second.get() : first.get();
    alice.uid = alice_core->identity("Alice");
    bob.uid = bob_core->identity("Bob");
    if (two_cores) {
      bob_core->add_contact(*alice_core, alice.uid, bob.uid);
      alice_core->add_contact(*bob_core, bob.uid, alice.uid);
    }
    register_app(*alice_core->admin, alice, alice_core->process->socket_path());
    start_app(alice);
    if (!alice.page) fail("Alice's program did not start");
    pair = std::make_unique<Pair>(alice, bob, [this] { drain(); });
    root = pair->discussion("Bench", true);
    constexpr int kBatch = 100;
    for (int at = 1; at < documents(); at += kBatch) {
      std::vector<std::pair<std::string, CborValue>> adds;
      for (int i = at; i < std::min(documents(), at + kBatch); ++i) {
        std::string body = "m";
        body += std::to_string(i);
        adds.emplace_back("document.add", CborValue::array({CborValue::bytes(alice.uid), CborValue::text("comment"),
                                                            pair->message_doc(root, body)}));
      }
      for (auto& a : alice.page->call_all(std::move(adds), kStart))
        if (!a.ok()) fail("document.add: " + a.error().display());
    }
  }

  void drain() {
    (void)first->process->output();
    if (second) (void)second->process->output();
  }

  // A fresh program for Bob, approved and granted; not started.
  void fresh_bob() {
    bob.page.reset();
    bob.proc.reset();
    register_app(*bob_core->admin, bob, bob_core->process->socket_path());
    if (!bob.proc) fail("Bob's program was not registered");
  }

  void run_bob() {
    if (!bob.proc->start().ok()) fail("Bob's program did not start");
    if (second) {
      // Links the cores (again), as the two-core test does.
      auto r = first->admin->app().client().one_shot(
          "connection.connect", CborValue::array({CborValue::bytes(alice.uid), CborValue::bytes(bob.uid)}));
      (void)r;
    }
    auto page = bob.proc->open_page(kStart);
    if (!page.ok()) fail(page.error().text);
    bob.page = std::move(page).value();
    const auto until = Clock::now() + std::chrono::minutes(30);
    while (pair->children(bob, root) < static_cast<uint64_t>(documents())) {
      if (Clock::now() > until) fail("the tree did not arrive");
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop_bob() {
    bob.page.reset();
    if (bob.proc) bob.proc->stop();
  }
};

void Reach(benchmark::State& state, bool two_cores) {
  Setup s(two_cores);
  for (auto _ : state) {
    state.PauseTiming();
    s.fresh_bob();
    state.ResumeTiming();
    s.run_bob();
    state.PauseTiming();
    s.stop_bob();
    state.ResumeTiming();
  }
  state.counters["documents"] = documents();
}

void OneCore(benchmark::State& state) { Reach(state, false); }
void TwoCores(benchmark::State& state) { Reach(state, true); }
BENCHMARK(OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(TwoCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
