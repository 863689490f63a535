// The sync engine against a scripted peer: what one pull run asks (pages,
// arguments), where it leaves the cursors, which envelopes it hands on,
// the stopped-tree list and its lines, and the scheduling of pull tasks
// (reruns, offline, online twice).
#include "sorv-sync/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "protocol.hpp"

namespace sorv_sync {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::Id32;
using sorv_test::A;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using Kind = EnvelopeVerdict::Kind;

const Bytes kLuid(32, 0x01);
// The text under which the progress store files kPeer's cursors. It must spell the same five parts
// as kPeer, because a key that was never set reads as 0 and cursor() would then hide the real
// value.
const std::string kKey = base::to_hex(Bytes(32, 0x01)) + ">" + base::to_hex(Bytes(32, 0x02)) + "@" +
                         base::to_hex(Bytes(32, 0x03)) + "/" + base::to_hex(Bytes(32, 0xaa)) + "/quorin";
// The same peer as the engine names it.
const sdk::PeerKey kPeer{Bytes(32, 0x01), Bytes(32, 0x02), Bytes(32, 0x03), Bytes(32, 0xaa), "quorin"};

// The repeated byte makes a root easy to find in log lines: root_of(1) is shown there as
// 010101010101, its first six bytes.
Id32 root_of(uint8_t n) {
  Id32 r{};
  r.fill(n);
  return r;
}

// One envelope the scripted peer holds: its key and what injecting it gives.
struct Held {
  // Position in the peer's order. Lists must be sorted by it with equal keys side by side, since
  // page() finds a group by comparing neighbours.
  uint64_t key;
  Kind verdict = Kind::Accepted;
  // Becomes the envelope's data and is what verdicts are looked up by, so two envelopes that need
  // different verdicts need different labels.
  std::string label;
};

// The label travels as the data, which lets inject() recover it, and the hash follows from it. The
// key goes into both times, so a cursor taken from a page can be compared with the keys in the
// test.
store::Envelope envelope_of(const Held& h) {
  store::Envelope e;
  e.data = Bytes(h.label.begin(), h.label.end());
  e.hash = base::sha256(e.data);
  e.time = static_cast<int64_t>(h.key);
  e.received_at = static_cast<int64_t>(h.key);
  return e;
}

// A peer that answers pages the way the serving side does (whole key groups
// after the exclusive cursor, up to the limit), and an injector that gives
// each envelope its scripted verdict.
struct ScriptedPeer {
  // Taken for requests, injections and the recorded lists. The hold functions and the tests that
  // write verdicts, failures or on_request directly do not take it, so they belong between runs.
  std::mutex lock;
  std::map<Id32, std::vector<Held>> trees;
  std::vector<Held> discoverable;
  // The index starts at 0 and is counted by pages_asked, so {root, 2} fails the third page asked
  // since the last clear() or reset().
  std::map<std::pair<Id32, int>, CallFailure> failures;  // (root, page index in the run) → failure
  std::optional<CallFailure> discover_failure;
  std::vector<std::string> requests;  // "<method> <args as diagnostic>"
  // Grows in step with requests: the arguments at index i belong to the method at index i, which
  // args_of relies on.
  std::vector<cbor::CborValue> request_args;
  // Refused envelopes are listed too, because the label is noted before the verdict is looked up.
  std::vector<std::string> injected;  // labels, in order
  std::map<std::string, Kind> verdicts;
  std::map<Id32, int> pages_asked;
  // Called at the start of every request (tests block runs here).
  std::function<void(const std::string&)> on_request;

  // With limit 2, keys 1, 2, 2 give a page of just key 1, because the group of 2 would make three.
  // The next page, after cursor 1, brings both. Splitting the group would lose its second half, as
  // the cursor passes over every envelope with an equal key.
  static cbor::CborValue page(const std::vector<Held>& all, uint64_t from, uint64_t limit) {
    std::vector<store::Envelope> out;
    for (size_t i = 0; i < all.size();) {
      if (all[i].key <= from) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < all.size() && all[j].key == all[i].key) ++j;
      // A group larger than the limit still goes out whole when it comes first. Without the empty
      // check the page would be empty, which the puller takes as the end of the tree.
      if (!out.empty() && out.size() + (j - i) > limit) break;
      for (size_t k = i; k < j; ++k) out.push_back(envelope_of(all[k]));
      i = j;
      if (out.size() >= limit) break;
    }
    return sorv_sync::protocol::envelopes_to_value(out);
  }

  PeerAnswer answer(const std::string& method, const cbor::CborValue& args) {
    // Runs before the lock is taken, so a hook that blocks here leaves args_of() and
    // injected_now() usable for the test thread.
    if (on_request) on_request(method);
    std::lock_guard lk(lock);
    // Noted before any failure is chosen, so calls that fail are counted in args_of() as well.
    requests.push_back(method);
    request_args.push_back(args);
    const auto& a = *args.as_array();
    if (method == "document.discover") {
      if (discover_failure) return *discover_failure;
      // The cursor comes first in discovery, with the options second; a document pull puts the
      // root before both, hence the shifted indexes below.
      return page(discoverable, *a[0].as_u64(), *a[1].get("limit")->as_u64());
    }
    Id32 root{};
    std::copy(a[0].as_bytes()->begin(), a[0].as_bytes()->end(), root.begin());
    // A failing page uses up its index too, so asking the same root again moves on to the next
    // one.
    const int n = pages_asked[root]++;
    if (auto f = failures.find({root, n}); f != failures.end()) return f->second;
    // A root nobody filled gets an empty list here, and so an empty page rather than an error.
    return page(trees[root], *a[1].as_u64(), *a[2].get("limit")->as_u64());
  }

  EnvelopeVerdict inject(const store::Envelope& e) {
    std::lock_guard lk(lock);
    const std::string label(e.data.begin(), e.data.end());
    injected.push_back(label);
    auto it = verdicts.find(label);
    // Labels without an entry are accepted; hold() and hold_discoverable() enter just the other
    // verdicts.
    const Kind k = it == verdicts.end() ? Kind::Accepted : it->second;
    if (k == Kind::UnknownSigner) return EnvelopeVerdict::unknown_signer(Bytes(32, 0x77), Bytes(32, 0x88));
    return EnvelopeVerdict{k, {}, {}};
  }

  // An Accepted envelope does not remove an older verdict under the same label, so a case that
  // reuses labels has to start with reset().
  void hold(const Id32& root, std::vector<Held> list) {
    for (const auto& h : list)
      if (h.verdict != Kind::Accepted) verdicts[h.label] = h.verdict;
    trees[root] = std::move(list);
  }
  void hold_discoverable(std::vector<Held> list) {
    for (const auto& h : list)
      if (h.verdict != Kind::Accepted) verdicts[h.label] = h.verdict;
    discoverable = std::move(list);
  }
  std::vector<std::string> injected_now() {
    std::lock_guard lk(lock);
    return injected;
  }
  std::vector<cbor::CborValue> args_of(const std::string& method) {
    std::lock_guard lk(lock);
    std::vector<cbor::CborValue> out;
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i] == method) out.push_back(request_args[i]);
    return out;
  }
  // Everything forgotten, as a new peer.
  void reset() {
    std::lock_guard lk(lock);
    trees.clear();
    discoverable.clear();
    failures.clear();
    discover_failure.reset();
    verdicts.clear();
    on_request = nullptr;
    requests.clear();
    request_args.clear();
    injected.clear();
    pages_asked.clear();
  }
  // Forgets what was recorded but keeps the trees, verdicts, failures and hook. Page counts start
  // over, so a failure scripted for page 0 strikes again in the next run.
  void clear() {
    std::lock_guard lk(lock);
    requests.clear();
    request_args.clear();
    injected.clear();
    pages_asked.clear();
  }
};

// Counts flushes; otherwise a MemoryProgress.
class CountingProgress : public MemoryProgress {
 public:
  void flush() override { ++flushes; }
  void set(base::ByteView uid, const Id32& root, std::string_view peer, uint64_t since) override {
    // Notes each write in order, also those a test makes itself to seed a cursor; such a test
    // empties the list before the run. There is no lock, so read it once the peer is idle.
    sets.push_back(since);
    MemoryProgress::set(uid, root, peer, since);
  }
  std::atomic<int> flushes{0};
  std::vector<uint64_t> sets;
};

std::vector<std::string> sync_lines(const sorv_test::CaptureStderr& err) {
  std::vector<std::string> out;
  for (const auto& l : err.lines())
    if (l.rfind("[sync] ", 0) == 0) out.push_back(l);
  return out;
}

// Arguments are compared through their encoding, so a wrong number, type or array order shows up,
// and a mismatch prints as hex.
std::string wire(const cbor::CborValue& v) { return base::to_hex(cbor::encode_to_vec(v)); }

// Fixture that ties the engine to the scripted peer. Tests fill in the fields, call make(), then
// bring the peer online and wait. The engine's callbacks write runs, errors and stopped_signals
// under done_lock, from pull tasks as well as from direct calls.
struct Engine : ::testing::Test {
  ScriptedPeer peer;
  std::shared_ptr<CountingProgress> progress = std::make_shared<CountingProgress>();
  std::vector<Id32> roots;
  std::vector<std::string> types;
  std::atomic<bool> log_on{false};
  sorv_sync::runner::NameLookup name_of;

  std::mutex done_lock;
  std::condition_variable done_cv;
  std::vector<bool> runs;  // on_pull_done flags
  std::vector<StoppedTree> errors;
  std::vector<std::vector<StoppedTree>> stopped_signals;

  std::vector<std::shared_ptr<AlsoPull>> also_pull;

  std::shared_ptr<SyncEngine> engine;
  // Last: its tasks drain first, while what they call still lives.
  base::Runtime runtime{base::Runtime::Options{2, 8, std::chrono::seconds(10)}};

  // Takes types, also_pull, progress and name_of as they are at this moment, so changes to them
  // need another make(). roots and log_on are read through this fixture on each use and may change
  // later.
  void make() {
    SyncOptions o;
    o.runtime = &runtime;
    o.also_pull = also_pull;
    o.types = types;
    o.pull_roots = [this](base::ByteView uid) {
      EXPECT_EQ(Bytes(uid.begin(), uid.end()), kLuid);
      return roots;
    };
    o.progress = progress;
    o.on_pull_done = [this](bool changed) {
      // Recording and notifying under the lock wait_runs() holds while it checks means that a run
      // ending just then is not missed.
      std::lock_guard lk(done_lock);
      runs.push_back(changed);
      done_cv.notify_all();
    };
    o.on_unknown_signer = [this](const StoppedTree& t) {
      std::lock_guard lk(done_lock);
      errors.push_back(t);
    };
    o.on_stopped_changed = [this](const std::vector<StoppedTree>& list) {
      std::lock_guard lk(done_lock);
      stopped_signals.push_back(list);
    };
    // The seams stand in for the network call, the injection and the log switch, so a run depends
    // on nothing outside the fixture.
    EngineSeams seams;
    seams.call = [this](const PeerCaller&, const std::string& method, cbor::CborValue args) {
      return peer.answer(method, args);
    };
    seams.inject = [this](base::ByteView, store::Envelope e) { return peer.inject(e); };
    seams.sync_log = [this] { return log_on.load(); };
    engine = SyncEngine::create(nullptr, std::move(o), name_of, std::move(seams));
  }

  // The frame writer accepts each frame and drops it. That is enough because calls are answered by
  // the seam; the caller just has to exist and carry the key and the 0x02 identity.
  std::shared_ptr<PeerCaller> caller(const sdk::PeerKey& key = kPeer) {
    return std::make_shared<PeerCaller>(key, Bytes(32, 0x02), sdk::RpcClient(sdk::make_frame_writer([](const cbor::CborValue&) {
                                          return sdk::ClientStatus{};
                                        })));
  }

  // Registers the peer without a task, so runs can be driven one by one.
  void register_idle(const sdk::PeerKey& key = kPeer) {
    // Coming online starts a run by itself. It is waited out and then removed from runs, so that a
    // following wait_runs(1) means the next run and not this one.
    engine->peer_online(kLuid, caller(key));
    wait_runs(1);
    wait_idle(key);
    std::lock_guard lk(done_lock);
    runs.clear();
  }
  // Counts from the last time runs was cleared and accepts more than n. It gives false on timeout,
  // so callers that depend on the run must check it.
  bool wait_runs(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(done_lock);
    return done_cv.wait_for(lk, limit, [&] { return runs.size() >= n; });
  }
  // A run reports itself done before its task gives up the turn, and a rerun may still follow.
  // Tests that check that nothing more happens need this wait on top of wait_runs(). The assertion
  // leaves this helper, not the calling test.
  void wait_idle(const sdk::PeerKey& key = kPeer) { ASSERT_TRUE(engine->wait_not_pulling(key, 30s)); }
  uint64_t cursor(const Id32& root) { return progress->get(kLuid, root, kKey); }
};

// Labels count positions, not keys: keyed({3}, "r-") holds one envelope with key 3 and label r-0.
std::vector<Held> keyed(std::vector<uint64_t> keys, const std::string& prefix) {
  std::vector<Held> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], Kind::Accepted, prefix + std::to_string(i)});
  return out;
}

// ---- one run: the cursor table ----

TEST_F(Engine, CursorOfOneTree) {
  struct Case {
    std::string name;
    uint64_t since;
    std::vector<Held> tree;
    // The last key up to which every group was taken. Duplicate counts as taken; one Dropped or
    // UnknownSigner holds back its whole group, so keys 7, 7, 7 with a drop in the middle leave
    // the old 5.
    uint64_t cursor;
    std::vector<std::string> injected;
  };
  const std::vector<Case> cases = {
      {"all taken: the last key", 0, {{1, Kind::Accepted, "a"}, {2, Kind::Duplicate, "b"}, {3, Kind::Accepted, "c"}},
       3, {"a", "b", "c"}},
      {"[k1, k1, k2, k3 dropped, k4]: k2",
       0,
       {{1, Kind::Accepted, "a"}, {1, Kind::Accepted, "b"}, {2, Kind::Accepted, "c"}, {3, Kind::Dropped, "d"},
        {4, Kind::Accepted, "e"}},
       2,
       {"a", "b", "c", "d", "e"}},
      {"one group with a drop: the old since", 5, {{7, Kind::Accepted, "a"}, {7, Kind::Dropped, "b"}, {7, Kind::Accepted, "c"}},
       5, {"a", "b", "c"}},
      {"a third envelope by an unknown signer: before its group, the rest not injected",
       0,
       {{1, Kind::Accepted, "a"}, {2, Kind::Accepted, "b"}, {2, Kind::UnknownSigner, "c"}, {3, Kind::Accepted, "d"}},
       1,
       {"a", "b", "c"}},
      {"nothing new: the cursor stays", 9, {{3, Kind::Accepted, "old"}}, 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    // A new store for each case, put in place before make(), because the engine keeps the pointer
    // it is given.
    progress = std::make_shared<CountingProgress>();
    roots = {root_of(1)};
    make();
    peer.hold(root_of(1), c.tree);
    if (c.since) progress->set(kLuid, root_of(1), kKey, c.since);
    // Removes the seeding write above, so the list shows what the run itself stored.
    progress->sets.clear();
    register_idle();
    EXPECT_EQ(cursor(root_of(1)), c.cursor);
    EXPECT_EQ(peer.injected_now(), c.injected);
    // A cursor is written only when it grew.
    EXPECT_EQ(progress->sets.empty(), c.cursor == c.since);
    // One flush ends the run whether or not a cursor moved.
    EXPECT_EQ(progress->flushes, 1);
  }
}

// The first page holds keys 1 to 500, and the third envelope is by an unknown signer. Injection
// ends there, and the second page, which a dropped envelope would not prevent, is not asked for.
TEST_F(Engine, AnUnknownSignerAsksNoFurtherPage) {
  roots = {root_of(1)};
  make();
  std::vector<Held> tree = keyed({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "t");
  for (uint64_t k = 11; k <= 600; ++k) tree.push_back({k, Kind::Accepted, "u" + std::to_string(k)});
  tree[2].verdict = Kind::UnknownSigner;
  peer.hold(root_of(1), tree);
  register_idle();
  EXPECT_EQ(peer.args_of("document.pull").size(), 1u);
  EXPECT_EQ(peer.injected_now(), (std::vector<std::string>{"t0", "t1", "t2"}));
  EXPECT_EQ(cursor(root_of(1)), 2u);
}

TEST_F(Engine, PagesOfOneTreeAreOneAnswer) {
  roots = {root_of(1)};
  make();
  std::vector<Held> tree;
  for (uint64_t k = 1; k <= 1200; ++k) tree.push_back({k, Kind::Accepted, "e" + std::to_string(k)});
  // Asking and storing part ways from here: the next question continues from key 500, while the
  // stored cursor cannot pass 9.
  tree[9].verdict = Kind::Dropped;  // key 10, in the first page
  peer.hold(root_of(1), tree);
  register_idle();

  // Pages of 500 from the last key of the page before, ended by [].
  std::vector<std::string> asked;
  for (const auto& a : peer.args_of("document.pull")) asked.push_back(wire(a));
  // The exact arguments of one page request: root, exclusive cursor, then the options map.
  const auto ask = [](uint64_t from) {
    return wire(A({cbor::CborValue::bytes(root_of(1)), U(from), M({{"limit", U(500)}})}));
  };
  EXPECT_EQ(asked, (std::vector<std::string>{ask(0), ask(500), ask(1000), ask(1200)}));
  // The rest of the tree arrived, the cursor stays before the refused group.
  EXPECT_EQ(peer.injected_now().size(), 1200u);
  EXPECT_EQ(cursor(root_of(1)), 9u);
  // The first page stores 9. The three later answers cannot move it past key 10, so no second
  // write follows.
  EXPECT_EQ(progress->sets, std::vector<uint64_t>{9});

  // The next run asks from there.
  peer.clear();
  // The peer is still registered, so this alone starts a run; clear() has emptied the recorded
  // requests, which makes index 0 that run's first question.
  engine->spawn_pull(kPeer);
  ASSERT_TRUE(wait_runs(1));
  wait_idle();
  ASSERT_FALSE(peer.args_of("document.pull").empty());
  EXPECT_EQ(wire(peer.args_of("document.pull")[0]), ask(9));
}

// Storing page by page means that a failure costs the failed page and not the run: with 1000
// stored, the next run has keys 1001 to 1200 left.
TEST_F(Engine, ACursorIsStoredAfterEveryPageThatMovedIt) {
  roots = {root_of(1)};
  make();
  std::vector<Held> tree;
  for (uint64_t k = 1; k <= 1200; ++k) tree.push_back({k, Kind::Accepted, "e" + std::to_string(k)});
  peer.hold(root_of(1), tree);
  // The third page fails: what the first two stored stays.
  peer.failures[{root_of(1), 2}] = CallFailure{"rpc error 500: boom", 500};
  sorv_test::CaptureStderr err;
  register_idle();
  EXPECT_EQ(progress->sets, (std::vector<uint64_t>{500, 1000}));
  EXPECT_EQ(cursor(root_of(1)), 1000u);
  EXPECT_EQ(sync_lines(err),
            std::vector<std::string>{"[sync] pull 010101010101 failed: rpc error 500: boom"});
}

// Three roots, of which the second fails on its first page. The third shows whether the run went
// on: its label is injected after a 413 and missing after a 503.
TEST_F(Engine, FailedCallsAndTheRootsAfterThem) {
  struct Case {
    std::string name;
    int64_t code;
    std::vector<std::string> pulled;  // labels injected
  };
  const std::vector<Case> cases = {
      {"a call error ends the roots", 503, {"r1-0"}},
      {"a 413 skips that tree only", 413, {"r1-0", "r3-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    runs.clear();
    progress = std::make_shared<CountingProgress>();
    roots = {root_of(1), root_of(2), root_of(3)};
    make();
    peer.hold(root_of(1), keyed({1}, "r1-"));
    peer.hold(root_of(2), keyed({1}, "r2-"));
    peer.hold(root_of(3), keyed({1}, "r3-"));
    peer.failures[{root_of(2), 0}] = CallFailure{"rpc error " + std::to_string(c.code) + ": no", c.code};
    sorv_test::CaptureStderr err;
    register_idle();
    EXPECT_EQ(peer.injected_now(), c.pulled);
    // A run cut short by a failed call still flushes, so the first root's cursor is not left
    // behind.
    EXPECT_EQ(progress->flushes, 1);
    EXPECT_EQ(cursor(root_of(2)), 0u);
    const std::string line = "[sync] pull 020202020202 failed: rpc error " + std::to_string(c.code) + ": no";
    EXPECT_EQ(sync_lines(err), std::vector<std::string>{line});
  }
}

// A decode failure is treated like a 413, not like a failed call: the second root is still pulled.
TEST_F(Engine, AnAnswerThatDoesNotDecodeSkipsItsTree) {
  roots = {root_of(1), root_of(2)};
  make();
  peer.hold(root_of(2), keyed({4}, "r2-"));
  // The first root answers a map.
  EngineSeams seams;
  // Built by hand because make() would route each call to the scripted peer. No on_pull_done is
  // set, so wait_runs() has nothing to count here and the test relies on wait_idle().
  SyncOptions o;
  o.runtime = &runtime;
  o.pull_roots = [this](base::ByteView) { return roots; };
  o.progress = progress;
  seams.call = [this](const PeerCaller&, const std::string& method, cbor::CborValue args) -> PeerAnswer {
    // Picks out root_of(1) by its first byte and answers a map where a page must be an array.
    if (method == "document.pull" && args.as_array()->at(0).as_bytes()->at(0) == 1) return M({});
    return peer.answer(method, args);
  };
  seams.inject = [this](base::ByteView, store::Envelope e) { return peer.inject(e); };
  seams.sync_log = [] { return false; };
  engine = SyncEngine::create(nullptr, std::move(o), {}, std::move(seams));
  sorv_test::CaptureStderr err;
  engine->pull_once(kPeer);  // not registered: nothing at all
  EXPECT_TRUE(peer.args_of("document.discover").empty());
  engine->peer_online(kLuid, caller());  // its pull task runs from here
  wait_idle();
  EXPECT_EQ(peer.injected_now(), std::vector<std::string>{"r2-0"});
  EXPECT_EQ(cursor(root_of(2)), 4u);
  EXPECT_EQ(sync_lines(err), std::vector<std::string>{"[sync] pull 010101010101 decode failed: invalid type: map, "
                                                      "expected array"});
}

// With 700 envelopes discovery asks from 0, 500 and 700, the last giving an empty page. An unknown
// signer neither ends the walk nor holds the cursor, unlike in a tree, whereas a dropped envelope
// does hold it: 649, not 599.
TEST_F(Engine, DiscoveryArgumentsPagesAndCursor) {
  struct Case {
    std::string name;
    std::vector<std::string> types;
    cbor::CborValue first;
  };
  const std::vector<Case> cases = {
      {"no types", {}, A({U(0), M({{"limit", U(500)}})})},
      {"types in their order", {"card", "workspacePublic"},
       A({U(0), M({{"types", A({T("card"), T("workspacePublic")})}, {"limit", U(500)}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    roots = {};
    types = c.types;
    runs.clear();
    progress = std::make_shared<CountingProgress>();
    make();
    std::vector<Held> found;
    for (uint64_t k = 1; k <= 700; ++k) found.push_back({k, Kind::Accepted, "d" + std::to_string(k)});
    found[599].verdict = Kind::UnknownSigner;  // key 600: passed over
    found[649].verdict = Kind::Dropped;        // key 650: the cursor stays before it
    peer.hold_discoverable(found);
    sorv_test::CaptureStderr err;
    register_idle();
    const auto asked = peer.args_of("document.discover");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(wire(asked[0]), wire(c.first));
    EXPECT_EQ(*asked[1].as_array()->at(0).as_u64(), 500u);
    EXPECT_EQ(*asked[2].as_array()->at(0).as_u64(), 700u);
    EXPECT_EQ(peer.injected_now().size(), 700u);
    EXPECT_EQ(engine->last_discover(kPeer), 649u);
    // Roots: none; discovery and one flush.
    EXPECT_TRUE(peer.args_of("document.pull").empty());
    EXPECT_EQ(progress->flushes, 1);
    // The unknown signer was reported, not stopped.
    ASSERT_EQ(errors.size(), 1u);
    // Discovery has no root to name, so the report carries the hash of the envelope that was
    // passed over.
    const Id32 passed = envelope_of(found[599]).hash;
    EXPECT_EQ(errors[0].root, Bytes(passed.begin(), passed.end()));
    EXPECT_TRUE(engine->stopped().empty());
    EXPECT_TRUE(stopped_signals.empty());
    // The list belongs to the fixture and would carry over into the next case, which again expects
    // exactly one report.
    errors.clear();
  }
}

// Discovery comes first in a run, but its failure does not end the run as a failed tree call does.
// Its cursor stays at 0, so the next run asks for the same range again.
TEST_F(Engine, FailedDiscoveryStillPullsTheRoots) {
  roots = {root_of(1)};
  make();
  peer.discover_failure = CallFailure{"request timed out after 15s", 0};
  peer.hold(root_of(1), keyed({3}, "r-"));
  sorv_test::CaptureStderr err;
  register_idle();
  EXPECT_EQ(peer.injected_now(), std::vector<std::string>{"r-0"});
  EXPECT_EQ(engine->last_discover(kPeer), 0u);
  EXPECT_EQ(sync_lines(err), std::vector<std::string>{"[sync] discover failed: request timed out after 15s"});
}

// The switch adds the two progress lines. The failure line is printed with it on or off, so errors
// are not hidden by a quiet log.
TEST_F(Engine, DiagnosticLinesOnlyWithTheSwitch) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    peer.reset();
    runs.clear();
    roots = {root_of(1)};
    log_on = on;
    make();
    peer.hold_discoverable(keyed({1, 2}, "d"));
    peer.hold(root_of(1), keyed({1}, "r"));
    peer.failures[{root_of(1), 0}] = CallFailure{"rpc error 500: x", 500};
    sorv_test::CaptureStderr err;
    register_idle();
    std::vector<std::string> want;
    if (on) {
      // Printed before discovery has run, hence last_discover=0 although two envelopes are about
      // to arrive.
      want.push_back("[sync] pull from 01010101>02020202@03030303/aaaaaaaa/quorin (last_discover=0)");
      want.push_back("[sync] discover returned 2 items");
    }
    want.push_back("[sync] pull 010101010101 failed: rpc error 500: x");
    EXPECT_EQ(sync_lines(err), want);
  }
}

// ---- stopped trees ----

TEST_F(Engine, StoppedTreeLineAndDisplayForms) {
  struct Case {
    std::string name;
    std::string peer;
    std::optional<Bytes> signer;
    bool with_names;
    std::string line;
  };
  const std::string ids =
      base::to_hex(Bytes(32, 0x01)) + ">" + base::to_hex(Bytes(32, 0x02)) + "@" + base::to_hex(Bytes(32, 0x03)) + "/";
  // A service id can be short text filled up with zero bytes to 32. Such an id is shown as its
  // text, abc, and not as the first eight hex digits.
  Bytes abc = {'a', 'b', 'c'};
  abc.resize(32, 0);
  const std::string tail = " \xe2\x80\x94 sync resumes when that identity's updated cert reaches us";
  const std::vector<Case> cases = {
      {"unknown names", ids + base::to_hex(Bytes(32, 0xab)) + "/quorin", Bytes(32, 0xcd), true,
       "[sync] tree 090909090909 stopped at 01010101>02020202@03030303/abababab/quorin: no pubkey for signer "
       "cdcdcdcdcdcd of identity 040404040404(not a contact here)" + tail},
      {"a text service id, no signer id", ids + base::to_hex(abc) + "/quorin", std::nullopt, true,
       "[sync] tree 090909090909 stopped at 01010101>02020202@03030303/abc/quorin: no pubkey for signer - of "
       "identity 040404040404(not a contact here)" + tail},
      {"without a name lookup", ids + base::to_hex(Bytes(32, 0xab)) + "/quorin", Bytes(3, 0xcd), false,
       "[sync] tree 090909090909 stopped at 01010101>02020202@03030303/abababab/quorin: no pubkey for signer "
       "cdcdcd of identity 040404040404" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before make(), which hands it over. A lookup that finds nothing adds the words about a
    // contact; having no lookup leaves them out. Both forms are in the table.
    if (c.with_names)
      name_of = [](base::ByteView) -> std::optional<std::string> { return std::nullopt; };
    else
      name_of = nullptr;
    make();
    sorv_test::CaptureStderr err;
    // Called directly, without a run, so the line depends on the record alone. A signer id is cut
    // to twelve hex digits, a three-byte one is shown whole, and a missing one becomes a dash.
    engine->report_unknown_signer(StoppedTree{kLuid, Bytes(32, 0x09), c.peer, Bytes(32, 0x04), c.signer});
    EXPECT_EQ(sync_lines(err), std::vector<std::string>{c.line});
    ASSERT_FALSE(errors.empty());
    // The callback gets the full id; shortening is for the line alone. Reports pile up over the
    // cases, so the last one is this case's.
    EXPECT_EQ(errors.back().signer_id, c.signer);
  }
}

TEST(SyncDisplay, ShortIdsAndPeerKeys) {
  const sorv_sync::runner::NameLookup names = [](base::ByteView id) -> std::optional<std::string> {
    if (id.size() == 2 && id[0] == 0xab) return "Alice";
    if (id.size() == 32 && id[0] == 0x02) return "Bob";
    return std::nullopt;
  };
  struct Case {
    std::string text;
    std::string shown;
  };
  // Hex is cut to eight digits, with a name in brackets if the lookup has one. Text that is not
  // hex stays whole at any length, as 0123456789xyz does.
  const std::vector<Case> ids = {
      {"abcd", "abcd"},
      {"0123456789", "01234567"},
      {"abcdefgh", "abcdefgh"},
      {"0123456789xyz", "0123456789xyz"},
      {"abcd", "abcd"},
      {"012345678", "01234567"},  // odd: no name asked
      {base::to_hex(Bytes(32, 0x02)), "02020202(Bob)"},
  };
  for (const auto& c : ids) EXPECT_EQ(short_id(c.text, names), c.shown) << c.text;

  // Text without a slash comes back unchanged. Otherwise the part after the first slash is shown
  // as text when its bytes spell some before the zero padding, as short hex when they do not, and
  // as it stands when it is not hex, like zz. What follows the second slash is kept.
  const std::vector<Case> keys = {
      {"no-slash-at-all", "no-slash-at-all"},
      {base::to_hex(Bytes(32, 1)) + ">" + base::to_hex(Bytes(32, 2)) + "@" + base::to_hex(Bytes(32, 3)) + "/" +
           base::to_hex(Bytes(32, 0xab)) + "/quorin/extra",
       "01010101>02020202(Bob)@03030303/abababab/quorin/extra"},
      {"a>b@c/" + base::to_hex(Bytes{'f', 'o', 'r', 'u', 'm'}) + "00", "a>b@c/forum"},
      {"a>b@c/zz", "a>b@c/zz"},
  };
  for (const auto& c : keys) EXPECT_EQ(peer_display(c.text, names), c.shown) << c.text;
}

// A record belongs to one identity, root and peer. The same root at another peer is a second
// record, while a new signer replaces the record where it stands, so the order of the list stays
// steady. The signal goes out on a real change only.
TEST_F(Engine, TheStoppedList) {
  make();
  const auto stop = [](uint8_t root, const std::string& peer, uint8_t signer) {
    return StoppedTree{kLuid, Bytes(32, root), peer, Bytes(32, 0x44), Bytes(32, signer)};
  };
  struct Step {
    std::string name;
    uint8_t root;
    std::string peer;
    // Empty when the tree got through, which asks for the record's removal.
    std::optional<StoppedTree> stop;
    std::vector<StoppedTree> list;
    bool signalled;
  };
  const std::vector<Step> steps = {
      {"a first stop", 1, "p1", stop(1, "p1", 0x10), {stop(1, "p1", 0x10)}, true},
      {"the same stop again", 1, "p1", stop(1, "p1", 0x10), {stop(1, "p1", 0x10)}, false},
      {"another tree", 2, "p1", stop(2, "p1", 0x10), {stop(1, "p1", 0x10), stop(2, "p1", 0x10)}, true},
      {"another signer: replaced in place", 1, "p1", stop(1, "p1", 0x11), {stop(1, "p1", 0x11), stop(2, "p1", 0x10)},
       true},
      {"another peer: a second record", 1, "p2", stop(1, "p2", 0x11),
       {stop(1, "p1", 0x11), stop(2, "p1", 0x10), stop(1, "p2", 0x11)}, true},
      {"a clean pull removes it", 1, "p1", std::nullopt, {stop(2, "p1", 0x10), stop(1, "p2", 0x11)}, true},
      {"a clean pull of a tree never stopped", 3, "p1", std::nullopt, {stop(2, "p1", 0x10), stop(1, "p2", 0x11)},
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Signals add up over the steps, so each step is judged by the difference. They are read
    // straight after the call, which requires update_stopped to signal before it returns.
    const size_t before = stopped_signals.size();
    engine->update_stopped(kLuid, Bytes(32, s.root), s.peer, s.stop);
    EXPECT_EQ(engine->stopped(), s.list);
    EXPECT_EQ(stopped_signals.size(), before + (s.signalled ? 1 : 0));
    if (s.signalled) {
      EXPECT_EQ(stopped_signals.back(), s.list);
    }
  }
}

TEST_F(Engine, AStoppedTreeAcrossRuns) {
  roots = {root_of(1)};
  make();
  peer.hold(root_of(1), {{1, Kind::Accepted, "a"}, {2, Kind::UnknownSigner, "b"}});
  sorv_test::CaptureStderr err;
  register_idle();
  ASSERT_EQ(engine->stopped().size(), 1u);
  // The same stop again: a second report, no change of the list.
  engine->spawn_pull(kPeer);
  // register_idle() cleared the list, so this is the second run overall and the first one counted.
  ASSERT_TRUE(wait_runs(1));
  wait_idle();
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(stopped_signals.size(), 1u);
  EXPECT_EQ(engine->stopped()[0].root, Bytes(32, 0x01));
  // The signer's key arrived: the tree gets through and the stop goes.
  peer.verdicts.clear();
  engine->spawn_pull(kPeer);
  // Two, because runs was not cleared after the run before; waiting for one would return at once.
  ASSERT_TRUE(wait_runs(2));
  wait_idle();
  EXPECT_TRUE(engine->stopped().empty());
  ASSERT_EQ(stopped_signals.size(), 2u);
  EXPECT_TRUE(stopped_signals.back().empty());
  EXPECT_EQ(cursor(root_of(1)), 2u);
}

// ---- scheduling ----

TEST_F(Engine, TriggersDuringARunGiveOneMoreRun) {
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool open = false;
  int discovers = 0;
  // Holds the first discovery until the gate opens and lets later ones pass, counting them all.
  // The wait has a limit, so a failing test ends instead of hanging.
  peer.on_request = [&](const std::string& method) {
    if (method != "document.discover") return;
    std::unique_lock lk(gate_lock);
    if (discovers++ > 0) return;
    gate_cv.notify_all();
    gate_cv.wait_for(lk, 20s, [&] { return open; });
  };
  auto discovered = [&] {
    std::lock_guard lk(gate_lock);
    return discovers;
  };
  make();
  engine->peer_online(kLuid, caller());
  {
    // The first run is held in its discovery from here.
    std::unique_lock lk(gate_lock);
    ASSERT_TRUE(gate_cv.wait_for(lk, 30s, [&] { return discovers > 0; }));
  }
  // All three arrive while the first run is held, and they leave a single rerun owed: two runs in
  // the end, not four.
  for (int i = 0; i < 3; ++i) engine->trigger_pull(kLuid);
  EXPECT_TRUE(engine->pulling(kPeer));
  {
    // Set under the lock the hook waits with, so the change cannot fall between its check and its
    // sleep.
    std::lock_guard lk(gate_lock);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_runs(2));
  // A third run would have begun before the task let its turn go.
  wait_idle();
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(discovered(), 2);

  // A trigger after the end starts a new task (at once, in the call); one
  // for a uid without peers does nothing.
  engine->trigger_pull(Bytes(32, 0x99));
  engine->trigger_pull(Bytes(31, 0x01));
  // Since a task would begin inside the call, finding no pull right after shows that neither
  // trigger started one. The 31-byte uid does not count as a match for the 32-byte one.
  EXPECT_FALSE(engine->pulling(kPeer));
  EXPECT_EQ(discovered(), 2);
  engine->trigger_pull(kLuid);
  // The hook refers to the locals above, so the last run has to be through with its requests
  // before the test returns.
  ASSERT_TRUE(wait_runs(3));
}

TEST_F(Engine, OnlineTwiceAndOfflineMidRun) {
  make();
  peer.hold_discoverable(keyed({5, 6}, "d"));
  register_idle();
  EXPECT_EQ(engine->last_discover(kPeer), 6u);

  // Online again: the discovery cursor is kept and a pull starts at once.
  peer.clear();
  // The cursor is already at 6, so a single question gets an empty page. Had the second
  // registration reset it, the question would start at 0.
  engine->peer_online(kLuid, caller());
  ASSERT_TRUE(wait_runs(1));
  wait_idle();
  ASSERT_EQ(peer.args_of("document.discover").size(), 1u);
  EXPECT_EQ(*peer.args_of("document.discover")[0].as_array()->at(0).as_u64(), 6u);

  // Offline during a run: the run completes, nothing reruns, the cursor is
  // not stored.
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool open = false;
  bool entered = false;
  peer.clear();
  peer.hold_discoverable(keyed({5, 6, 7}, "d"));
  // Each request is held until the gate opens, and passes straight through afterwards.
  peer.on_request = [&](const std::string&) {
    std::unique_lock lk(gate_lock);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lk, 20s, [&] { return open; });
  };
  runs.clear();
  engine->spawn_pull(kPeer);
  {
    std::unique_lock lk(gate_lock);
    // Going on before the run has entered its request would make the next calls hit an idle peer,
    // and neither the owed rerun nor the mid-run offline would be tested.
    ASSERT_TRUE(gate_cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  engine->spawn_pull(kPeer);  // owed a rerun…
  engine->peer_offline(kPeer);  // …which going offline cancels
  {
    std::lock_guard lk(gate_lock);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_runs(1));
  // A rerun that must not come gives no event to wait for, so a short pause gives a wrong one time
  // to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(peer.args_of("document.discover").size(), 2u);  // [7], then []
  EXPECT_EQ(peer.injected_now(), std::vector<std::string>{"d2"});
  // Having no value differs from 0: 0 is a registered peer that has discovered nothing yet, no
  // value is a peer the engine has let go.
  EXPECT_EQ(engine->last_discover(kPeer), std::nullopt);

  // Back online: discovery from 0.
  peer.on_request = nullptr;
  peer.clear();
  runs.clear();
  engine->peer_online(kLuid, caller());
  ASSERT_TRUE(wait_runs(1));
  wait_idle();
  // The envelopes up to key 7 were seen before, but the cursor went with the registration, so
  // discovery starts over.
  EXPECT_EQ(*peer.args_of("document.discover")[0].as_array()->at(0).as_u64(), 0u);
}

// A pull beside the document pull that records its passes; a pass waits
// while the pull is held.
class RecordingPull : public AlsoPull {
 public:
  struct Pass {
    sdk::PeerKey key;
    Bytes luid;
    Bytes ruid;
    bool operator==(const Pass&) const = default;
  };
  void pass(const PeerPass& p) override {
    std::unique_lock lk(m_);
    // Noted before waiting, so wait_passes() also sees a pass that is still being held.
    passes_.push_back({p.key, p.luid, p.caller.ruid()});
    cv_.notify_all();
    // Waits without a limit, so a test that holds the pull must release it again or the pass will
    // not end.
    cv_.wait(lk, [&] { return !held_; });
  }
  // Holding affects a pass that has yet to reach its wait, so it is set before the trigger.
  void hold(bool held) {
    std::lock_guard lk(m_);
    held_ = held;
    cv_.notify_all();
  }
  bool wait_passes(size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 20s, [&] { return passes_.size() >= n; });
  }
  std::vector<Pass> passes() {
    std::lock_guard lk(m_);
    return passes_;
  }
  // Until the peer's passes have ended.
  bool wait_idle(const sdk::PeerKey& key) { return wait_ended(key, 30s); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Pass> passes_;
  bool held_ = false;
};

// The additional pull follows the engine's peers but keeps its own turn. Coming online and
// spawn_pull reach it; the engine's trigger_pull does not, as that concerns the documents alone.
TEST_F(Engine, AnotherPullGoesWithTheSamePeersOnATurnOfItsOwn) {
  auto also = std::make_shared<RecordingPull>();
  const RecordingPull::Pass with_peer{kPeer, kLuid, Bytes(32, 0x02)};
  also_pull = {also};
  make();
  using Turn = std::optional<std::pair<bool, bool>>;
  // Coming online asks for a pass with the peer's key, identity and caller.
  engine->peer_online(kLuid, caller());
  ASSERT_TRUE(also->wait_passes(1));
  ASSERT_TRUE(also->wait_idle(kPeer));
  EXPECT_EQ(also->passes(), std::vector<RecordingPull::Pass>{with_peer});

  // The app's trigger of the document pull, or of another identity, asks
  // for no pass.
  engine->trigger_pull(kLuid);
  also->trigger(Bytes(32, 0x99));
  // The pair reads as running and rerun owed. An empty Turn means that the peer is not registered,
  // which is the state after going offline.
  EXPECT_EQ(also->turn(kPeer), Turn(std::make_pair(false, false)));

  // Its own trigger does; the peer's announcements during the pass give
  // one more.
  also->hold(true);
  also->trigger(kLuid);
  EXPECT_EQ(also->turn(kPeer), Turn(std::make_pair(true, false)));
  // The pass must have started before the announcements, so that they fall into it and owe a
  // rerun. Two announcements give one more pass, hence three in total.
  ASSERT_TRUE(also->wait_passes(2));
  engine->spawn_pull(kPeer);
  engine->spawn_pull(kPeer);
  EXPECT_EQ(also->turn(kPeer), Turn(std::make_pair(true, true)));
  also->hold(false);
  ASSERT_TRUE(also->wait_passes(3));
  ASSERT_TRUE(also->wait_idle(kPeer));
  EXPECT_EQ(also->passes().size(), 3u);

  // Offline: the peer is nobody's any more.
  engine->peer_offline(kPeer);
  EXPECT_EQ(also->turn(kPeer), Turn());
  also->trigger(kLuid);
  engine->spawn_pull(kPeer);
  // The peer is gone, so the calls above find nobody to start a pass for, and the count below
  // stays at 3.
  EXPECT_EQ(also->turn(kPeer), Turn());
  EXPECT_EQ(also->passes().size(), 3u);
  wait_idle();
}

// The store keeps the last value even if it is lower, 3 after 5; not moving backwards is up to
// whoever writes. Keys match in full, so p does not answer for p:other, nor a 32-byte uid for a
// 16-byte one.
TEST(MemoryProgressTest, KeepsWhatItIsGiven) {
  MemoryProgress p;
  const Id32 root = root_of(3);
  EXPECT_EQ(p.get(kLuid, root, "p"), 0u);
  p.set(kLuid, root, "p", 5);
  p.set(kLuid, root, "p", 3);
  p.flush();
  EXPECT_EQ(p.get(kLuid, root, "p"), 3u);
  EXPECT_EQ(p.get(kLuid, root, "p:other"), 0u);
  EXPECT_EQ(p.get(Bytes(16, 0x01), root, "p"), 0u);
}

}  // namespace
}  // namespace sorv_sync
