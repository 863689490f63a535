// The forum pull against a scripted peer: what one pass asks, where it
// leaves each forum's cursor, what it writes, and when passes run (peers
// coming and going, their change pushes, the follow trigger).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "forum_support.hpp"
#include "forums/sync.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/page.hpp"
#include "sorv-sync/peer_signals.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace forums::testing {
namespace {

using namespace std::chrono_literals;
using sorv_sync::CallFailure;
using sorv_sync::PeerAnswer;

// The local identity that followed() and cursor() work for; peer() takes it unless a test names
// another.
constexpr uint8_t kLocal = 1;

// Counts what a pass writes. The counters are atomic because the passes run on the runtime's
// threads while the test reads them without a lock. set() still reaches MemoryProgress, so cursors
// can be read back, whereas flush() does nothing but count.
class CountingProgress : public sorv_sync::MemoryProgress {
 public:
  void set(base::ByteView uid, const Id32& root, std::string_view peer, uint64_t since) override {
    ++sets;
    MemoryProgress::set(uid, root, peer, since);
  }
  void flush() override { ++flushes; }
  std::atomic<int> sets{0};
  std::atomic<int> flushes{0};
};

// A peer's link as the pull sees it: a client whose "signals" request the
// test answers with change pushes, watched as the sync runner watches it.
class FakeLink {
 public:
  // Dropping the pending requests ends the "signals" stream, which lets the watcher's loop return;
  // joining before that would wait on a stream that stays open. The thread is not joinable when
  // watch() could not open the stream.
  ~FakeLink() {
    client.drop_pending();
    if (watcher.joinable()) watcher.join();
  }

  void push_changed() {
    std::unique_lock lk(state_->mu);
    // The id is known once the frame writer has seen the "signals" request, and the reply must
    // carry it to reach that stream.
    ASSERT_TRUE(state_->cv.wait_for(lk, 60s, [&] { return state_->signals.has_value(); }));
    const uint64_t id = *state_->signals;
    // Released before the dispatch, because the watcher thread takes the same mutex in counted()
    // once the signal gets there.
    lk.unlock();
    client.dispatch_reply(M({{"sig", U(id)}, {"data", A({T("document.changed")})}}));
  }
  // Waits until the watcher has asked for pulls on `n` signals.
  bool wait_handled(size_t n) {
    // `handled` is a running total since the link was made, so after one signal and then another a
    // test waits for 2, not for 1 again.
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, 60s, [&] { return state_->handled >= n; });
  }

 private:
  // Held by shared pointer in the client's frame writer and in the counted() callback, so neither
  // depends on the FakeLink itself.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<uint64_t> signals;
    size_t handled = 0;
  };
  // Must stay declared before `client`, whose initializer copies this pointer: members are
  // initialised in the order they are declared.
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  // The watcher's pull request, counted once it has been asked.
  std::function<void(const sdk::PeerKey&)> counted(std::function<void(const sdk::PeerKey&)> pull) {
    return [s = state_, pull = std::move(pull)](const sdk::PeerKey& key) {
      // Runs before the count and outside the lock, so once wait_handled() returns, the pull
      // requests for that many signals have been made and have returned.
      pull(key);
      std::lock_guard lk(s->mu);
      ++s->handled;
      s->cv.notify_all();
    };
  }
  // Stands in for the connection: each frame the client sends ends here and is reported as
  // written. A "signals" request leaves its id for push_changed(); other frames are dropped
  // unanswered, which does no harm since the forum and document calls go through seams instead.
  sdk::RpcClient client{sdk::make_frame_writer([s = state_](const CborValue& frame) -> sdk::ClientStatus {
    const CborValue* op = frame.get("op");
    if (op && op->as_text() && *op->as_text() == "signals") {
      std::lock_guard lk(s->mu);
      s->signals = frame.get("id")->as_u64();
      s->cv.notify_all();
    }
    return {};
  })};
  std::thread watcher;
};

// The data of the record `tag`, and its hash.
Bytes record_data(uint8_t tag) { return *cbor::to_canonical_vec(M({{"n", U(tag)}})); }
Id32 record_hash(uint8_t tag) { return base::sha256(record_data(tag)); }

// One record of an answer; `received_at` none leaves the key out. `stated`
// is the hash the peer says it has (its data's unless given).
CborValue record(uint8_t tag, uint64_t time, std::optional<uint64_t> received_at,
                 std::optional<Id32> stated = std::nullopt) {
  CborValue::Map m;
  // A stated hash other than the data's makes a lying record: record(2, 5, 20, record_hash(7))
  // carries the data {n: 2} under the hash of {n: 7}.
  m.emplace_back(T("hash"), BI(stated.value_or(record_hash(tag))));
  m.emplace_back(T("data"), B(record_data(tag)));
  m.emplace_back(T("time"), U(time));
  if (received_at) m.emplace_back(T("receivedAt"), U(*received_at));
  return CborValue::map(std::move(m));
}

// Runs a ForumPeers under a sync engine, with the peer's answers, the injection into the store and
// the end of a pass replaced by seams. A test scripts pages and verdicts, brings a peer online
// with watch(), waits for a number of passes, then checks the requests, cursors and log lines.
// Scripts must be in place before watch(), as that starts the first pass.
class ForumSyncPass : public ForumFixture {
 protected:
  void SetUp() override {
    ForumFixture::SetUp();
    // An aliasing pointer with an empty owner: it points at the base fixture's store without
    // owning it, so releasing it never deletes store_.
    shared_store_ = std::shared_ptr<store::Store>(std::shared_ptr<void>(), &store_);
    ForumSyncSeams seams;
    // The client is ignored, so the answer depends on the forum asked for and not on which peer is
    // asked.
    seams.call = [this](const sdk::RpcClient&, CborValue args) { return answer(args); };
    seams.inject = [this](const store::CheckedEnvelope& e,
                          base::ByteView) -> base::Expected<store::InjectOutcome, std::string> {
      std::lock_guard lk(mu_);
      // Noted before the verdict is looked up, so injected_ also holds the records whose injection
      // fails or is refused.
      injected_.push_back(e.hash());
      // A string is a failure of the injection itself, unlike a rejected outcome, which is a
      // verdict on the record. A hash in neither failing_ nor verdicts_ is accepted.
      if (failing_.count(e.hash())) return std::string("disk full");
      auto it = verdicts_.find(e.hash());
      if (it == verdicts_.end()) return store::InjectOutcome::accepted();
      return it->second;
    };
    seams.pass_done = [this](const sdk::PeerKey& key) {
      std::lock_guard lk(mu_);
      ++passes_[key.text()];
      cv_.notify_all();
    };
    peers_ = ForumPeers::create(shared_store_, progress_, &runtime_, std::move(seams));
    // The engine whose peers the passes follow; its own document pull finds
    // nothing at this peer.
    sorv_sync::SyncOptions options;
    options.runtime = &runtime_;
    // Ties the forum pull to the engine: peers coming and going and spawn_pull() on engine_ reach
    // peers_ through this entry.
    options.also_pull.push_back(peers_);
    sorv_sync::EngineSeams engine_seams;
    engine_seams.call = [](const sorv_sync::PeerCaller&, const std::string&, CborValue) -> PeerAnswer {
      return CborValue::array();
    };
    engine_ = sorv_sync::SyncEngine::create(shared_store_, std::move(options), {}, std::move(engine_seams));
  }
  // Joins the watcher threads while the runtime still lives. links_ is declared before runtime_,
  // so left to member destruction the runtime would go first, while a watcher could still ask for
  // a pull.
  void TearDown() override { links_.clear(); }

  // Peers differ by `host` and `luid`; the remote identity is the same for all. A new `host` gives
  // a test a peer with no cursors and no passes counted.
  sdk::Peer peer(uint8_t host, uint8_t luid = kLocal) const {
    return sdk::Peer{user(luid), user(0x20), Bytes(32, host), Bytes(32, 0x30), "quorin", true};
  }
  std::string key_of(const sdk::Peer& p) const { return sdk::peer_key(p); }
  // Forum cursors share the progress store with the document cursors, which are kept under the
  // bare key; the prefix keeps the two apart.
  std::string cursor_peer(const sdk::Peer& p) const { return "forum:" + key_of(p); }
  // Brings `p` online over a new fake link (which starts a pass), its
  // change pushes heard as the sync runner hears them.
  FakeLink& watch(const sdk::Peer& p) {
    links_.push_back(std::make_unique<FakeLink>());
    // The vector holds pointers, so this reference stays good when a later watch() grows links_.
    FakeLink& link = *links_.back();
    const sdk::PeerKey key = sdk::PeerKey::of(p);
    engine_->peer_online(p.luid, std::make_shared<sorv_sync::PeerCaller>(key, p.ruid, link.client));
    // Opened before the watcher starts, so the link's end always ends it.
    auto stream = link.client.stream("signals", CborValue::array());
    EXPECT_TRUE(stream.ok());
    if (stream.ok())
      link.watcher = std::thread([engine = engine_, key, stream = std::move(stream).value(),
                                  pull = link.counted([engine = engine_](const sdk::PeerKey& k) {
                                    engine->spawn_pull(k);
                                  })]() mutable { sorv_sync::peer_signals_loop(key, std::move(stream), pull); });
    return link;
  }

  // The peer's pages for `forum`, in the order they are asked for; once
  // they are used up every request gets [].
  void pages(const Id32& forum, std::vector<PeerAnswer> answers) {
    // Queues are kept by forum and shared by all peers, and new pages go behind any left over.
    std::lock_guard lk(mu_);
    for (auto& a : answers) pages_[forum].push_back(std::move(a));
  }
  // Every request waits while the gate is closed.
  void close_gate() {
    std::lock_guard lk(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard lk(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Plays the peer's side of forum.sync on a runtime thread: notes the request, waits at the gate,
  // then hands out the forum's next scripted page.
  PeerAnswer answer(const CborValue& args) {
    std::unique_lock lk(mu_);
    const auto& a = *args.as_array();
    Id32 forum{};
    std::copy(a[0].as_bytes()->begin(), a[0].as_bytes()->end(), forum.begin());
    // Noted before the gate, so asked() also shows requests that are still held.
    asked_.push_back({forum, *a[1].as_u64()});
    EXPECT_EQ(a.size(), 3u);
    // The size is tested first so that a request without options fails the expectation above
    // instead of reading past the array.
    EXPECT_EQ(a.size() == 3 ? a[2].get("limit")->as_u64() : std::nullopt, std::optional<uint64_t>(500));
    ++waiting_;
    cv_.notify_all();
    // Waiting releases mu_, so the test can go on scripting and checking while a request is held.
    // The page is picked afterwards, so what is queued meanwhile still counts.
    cv_.wait(lk, [&] { return gate_open_; });
    --waiting_;
    auto& queue = pages_[forum];
    if (queue.empty()) return CborValue::array();
    PeerAnswer next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  // Needs a closed gate: with the gate open, waiting_ goes up and down again under one hold of the
  // lock and is never seen above zero.
  bool wait_waiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return waiting_ >= n; });
  }
  // `n` is the total since the fixture was set up, not since this call. A counted pass does not
  // mean the task has ended, so tests that check an exact number also call wait_idle().
  bool wait_passes(const sdk::Peer& p, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return passes_[key_of(p)] >= n; });
  }
  // Waits until the peer's task has ended (not running).
  bool wait_idle(const sdk::Peer& p) { return peers_->wait_ended(sdk::PeerKey::of(p), 60s); }
  // Waits until the peer's pass runs and another has been asked for.
  bool wait_owed_another(const sdk::Peer& p) {
    // The turn is empty when the peer has no task, and an empty optional does not equal the pair,
    // so the wait then goes on.
    return peers_->wait_turn(
        sdk::PeerKey::of(p), [](std::optional<std::pair<bool, bool>> t) { return t == std::make_pair(true, true); },
        60s);
  }
  int passes(const sdk::Peer& p) {
    std::lock_guard lk(mu_);
    return passes_[key_of(p)];
  }
  std::vector<std::pair<Id32, uint64_t>> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void verdict(uint8_t tag, store::InjectOutcome o) {
    std::lock_guard lk(mu_);
    verdicts_[Id(tag)] = std::move(o);
  }
  Id32 followed(const Id32& forum, uint64_t at) { return follow(kLocal, forum, {{"followedAt", U(at)}}); }
  uint64_t cursor(const sdk::Peer& p, const Id32& forum) { return progress_->get(user(kLocal), forum, cursor_peer(p)); }

  std::shared_ptr<store::Store> shared_store_;
  std::shared_ptr<CountingProgress> progress_ = std::make_shared<CountingProgress>();
  std::shared_ptr<ForumPeers> peers_;
  std::shared_ptr<sorv_sync::SyncEngine> engine_;
  // Guards the script, the gate and the notes of what happened, which the seams touch from runtime
  // threads. It is not recursive: asked(), passes() and the wait helpers must not be called while
  // it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Id32, std::deque<PeerAnswer>> pages_;
  std::map<Id32, store::InjectOutcome> verdicts_;
  std::vector<std::pair<Id32, uint64_t>> asked_;
  std::vector<Id32> injected_;
  std::set<Id32> failing_;
  std::map<std::string, int> passes_;
  bool gate_open_ = true;
  int waiting_ = 0;
  std::vector<std::unique_ptr<FakeLink>> links_;
  // Last: its tasks drain first, while what they use still lives.
  base::Runtime runtime_{base::Runtime::Options{2, 16, std::chrono::seconds(10)}};
};

TEST_F(ForumSyncPass, WithoutFollowsAPassAsksNothingAndFlushes) {
  const auto p = peer(0x41);
  watch(p);
  ASSERT_TRUE(wait_passes(p, 1));
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(progress_->flushes.load(), 1);
  EXPECT_EQ(progress_->sets.load(), 0);
}

// The records come at 10, 20, 20 and 30. When the third is refused the cursor stays at 10 and not
// 20, since asking from 20 would pass over a record that shares that moment. An unknown signer or
// a duplicate counts as dealt with, so the cursor reaches 30.
TEST_F(ForumSyncPass, TheCursorStopsBeforeTheFirstRecordNotTaken) {
  using Kind = store::InjectOutcome;
  struct Case {
    const char* name;
    uint8_t tag;                // the record whose outcome is set
    std::optional<Kind> outcome;  // none: the injection fails
    uint64_t cursor;            // 0: nothing stored
    std::string line;
  };
  const Case cases[] = {
      {"all in", 3, Kind::accepted(), 30, ""},
      {"third rejected", 3, Kind::rejected("bad write"), 10, "[forums] inject rejected: bad write"},
      {"third by an unknown signer", 3, Kind::unknown_signer(user(9), std::nullopt), 30,
       "[forums] skipped " + base::to_hex(base::ByteView(record_hash(3))).substr(0, 12) + ": unknown signer"},
      {"third already here", 3, Kind::duplicate(), 30, ""},
      {"third fails", 3, std::nullopt, 10, "[forums] inject failed: disk full"},
      {"first fails", 1, std::nullopt, 0, "[forums] inject failed: disk full"},
  };
  // Raised for each case and used as peer, forum and follow time at once, so that no case sees
  // another's cursor.
  uint8_t host = 0x50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Id32 forum = Id(++host);
    followed(forum, host);
    pages(forum, {A({record(1, 5, 10), record(2, 5, 20), record(3, 5, 20), record(4, 5, 30)})});
    {
      std::lock_guard lk(mu_);
      // Record hashes depend on the tag alone and come back in each case, so an earlier verdict
      // would apply here too.
      verdicts_.clear();
      failing_.clear();
      if (c.outcome) verdicts_[record_hash(c.tag)] = *c.outcome;
      else failing_.insert(record_hash(c.tag));
    }
    const auto p = peer(host);
    const int sets = progress_->sets.load();
    {
      // Capturing starts before the peer comes online, because the pass may write its line at
      // once.
      sorv_test::CaptureStderr err;
      watch(p);
      ASSERT_TRUE(wait_passes(p, 1));
      const auto lines = err.lines();
      if (!c.line.empty()) { EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()); }
    }
    EXPECT_EQ(cursor(p, forum), c.cursor);
    // A cursor of 0 reads the same as none stored; the unchanged count shows that nothing was
    // written.
    if (c.cursor == 0) { EXPECT_EQ(progress_->sets.load(), sets); }
    // The next page is asked from the last key of the first, and the
    // page after an empty one is not asked.
    auto a = asked();
    // Forums of earlier cases are still followed and are asked of this peer too, so just the last
    // two requests belong to this case's forum.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], std::make_pair(forum, uint64_t(0)));
    // Paging goes on from 30 even where the stored cursor stays at 10 or at nothing: the position
    // within a pass and the cursor kept for the next one are separate.
    EXPECT_EQ(a.back(), std::make_pair(forum, uint64_t(30)));
  }
}

// A record whose data is not what the peer says it is never reaches the
// store: refused with the document pull's line, and it holds the cursor
// as a refused record does. Another whose data does not decode likewise.
TEST_F(ForumSyncPass, ARecordWhoseStatedHashIsWrongNeverReachesTheStore) {
  struct Case {
    const char* name;
    CborValue bad;
    std::string line;
  };
  CborValue::Map undecodable;
  // A lone 0xff is the CBOR break code and no item by itself. The stated hash is right here, so
  // the record gets past the hash check and fails at decoding.
  undecodable.emplace_back(T("hash"), BI(base::sha256(Bytes{0xff})));
  undecodable.emplace_back(T("data"), B(Bytes{0xff}));
  undecodable.emplace_back(T("time"), U(5));
  undecodable.emplace_back(T("receivedAt"), U(20));
  const Case cases[] = {
      {"another record's hash", record(2, 5, 20, record_hash(7)),
       "[forums] envelope hash mismatch for " + base::to_hex(base::ByteView(record_hash(7))).substr(0, 12) +
           " \xe2\x80\x94 dropped"},
      {"data that does not decode", CborValue::map(std::move(undecodable)), "[forums] inject failed: document: "},
  };
  uint8_t host = 0x70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Id32 forum = Id(++host);
    followed(forum, host);
    // The good record at 30 comes after the bad one at 20: it must still be injected, while the
    // cursor stays at 10.
    pages(forum, {A({record(1, 5, 10), c.bad, record(3, 5, 30)})});
    {
      std::lock_guard lk(mu_);
      injected_.clear();
      verdicts_.clear();
      failing_.clear();
    }
    const auto p = peer(host);
    sorv_test::CaptureStderr err;
    watch(p);
    ASSERT_TRUE(wait_passes(p, 1));
    const auto lines = err.lines();
    // Compared as a prefix, because the decoder's own words follow "document: ".
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
        << c.line;
    std::lock_guard lk(mu_);
    EXPECT_EQ(injected_, (std::vector<Id32>{record_hash(1), record_hash(3)}));
    // cursor() does not take mu_, so it can be called under this lock.
    EXPECT_EQ(cursor(p, forum), 10u);
  }
}

TEST_F(ForumSyncPass, RecordsWithoutReceiptTimeMoveTheCursorByTheirTime) {
  const Id32 forum = Id(0xf0);
  followed(forum, 1);
  pages(forum, {A({record(1, 40, std::nullopt), record(2, 70, std::nullopt)})});
  const auto p = peer(0x41);
  watch(p);
  ASSERT_TRUE(wait_passes(p, 1));
  // With no receivedAt the record's own time stands in, so times 40 and 70 leave the cursor at 70.
  EXPECT_EQ(cursor(p, forum), 70u);
}

TEST_F(ForumSyncPass, AFailedCallEndsThePassAndA413OnlyItsForum) {
  const Id32 f1 = Id(0xf1), f2 = Id(0xf2), f3 = Id(0xf3), f4 = Id(0xf4);
  // Ids and follow times both rise from f1 to f4. The expectations need f1 served before f2, and
  // f2 before the other two.
  for (uint8_t i = 0; i < 4; ++i) followed(Id(0xf1 + i), 100 + i);
  struct Case {
    const char* name;
    PeerAnswer second;
    bool later_asked;  // f3 and f4
    std::string line;
  };
  const std::string f2_shown = base::to_hex(base::ByteView(f2)).substr(0, 12);
  const Case cases[] = {
      {"time-out", CallFailure{"timeout", 0}, false, "[forums] forum.sync " + f2_shown + " failed: timeout"},
      {"server error", CallFailure{"forum.sync: injected", 500}, false,
       "[forums] forum.sync " + f2_shown + " failed: forum.sync: injected"},
      {"too large", CallFailure{"answer too large for one frame (receivedAt 7)", 413}, true,
       "[forums] forum.sync " + f2_shown + " failed: answer too large for one frame (receivedAt 7)"},
      {"undecodable", CborValue(M({})), true, "[forums] forum.sync decode: "},
  };
  uint8_t host = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer has no cursors, so f1 is asked from 0 again and its page at 11 is new to it.
    const auto p = peer(++host);
    pages(f1, {A({record(1, 5, 11)})});
    pages(f2, {c.second});
    {
      std::lock_guard lk(mu_);
      asked_.clear();
    }
    sorv_test::CaptureStderr err;
    watch(p);
    ASSERT_TRUE(wait_passes(p, 1));
    const auto lines = err.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
        << c.line;
    EXPECT_EQ(cursor(p, f1), 11u);
    EXPECT_EQ(cursor(p, f2), 0u);
    // A set, since one forum may be asked for several pages; f3 and f4 then add up to 2 or 0.
    std::set<Id32> forums_asked;
    for (const auto& [f, from] : asked()) forums_asked.insert(f);
    EXPECT_EQ(forums_asked.count(f3) + forums_asked.count(f4), c.later_asked ? 2u : 0u);
    EXPECT_GT(progress_->flushes.load(), 0);
    std::lock_guard lk(mu_);
    // A page left unasked would otherwise be given to the next case's peer.
    pages_.clear();
  }
}

TEST_F(ForumSyncPass, TheForumCursorIsNotTheDocumentCursor) {
  const Id32 forum = Id(0xf0);
  followed(forum, 1);
  const auto p = peer(0x41);
  // Were the two cursors mixed up, the first request would start from 99, or the 99 would be
  // overwritten by 12.
  progress_->set(user(kLocal), forum, key_of(p), 99);
  pages(forum, {A({record(1, 5, 12)})});
  watch(p);
  ASSERT_TRUE(wait_passes(p, 1));
  EXPECT_EQ(asked().front(), std::make_pair(forum, uint64_t(0)));
  EXPECT_EQ(cursor(p, forum), 12u);
  EXPECT_EQ(progress_->get(user(kLocal), forum, key_of(p)), 99u);
}

TEST_F(ForumSyncPass, ChangesDuringAPassGiveOneMorePass) {
  const Id32 forum = Id(0xf0);
  followed(forum, 1);
  // Closed before the peer comes online, so the first pass is sure to be still running when the
  // signals arrive.
  close_gate();
  const auto p = peer(0x41);
  FakeLink& link = watch(p);
  ASSERT_TRUE(wait_waiting(1));  // synced before any signal
  for (int i = 0; i < 3; ++i) link.push_changed();
  ASSERT_TRUE(link.wait_handled(3));
  EXPECT_TRUE(wait_owed_another(p));
  open_gate();
  ASSERT_TRUE(wait_passes(p, 2));
  // The exact count means something once the task has ended; before that a third pass could still
  // be on its way.
  ASSERT_TRUE(wait_idle(p));
  EXPECT_EQ(passes(p), 2);
}

TEST_F(ForumSyncPass, TheFollowTriggerSyncsThatIdentitysPeers) {
  const Id32 forum = Id(0xf0);
  followed(forum, 1);
  const auto first = peer(0x41), second = peer(0x42), other = peer(0x43, 7);
  watch(first);
  watch(second);
  watch(other);
  for (const auto* p : {&first, &second, &other}) {
    ASSERT_TRUE(wait_passes(*p, 1));
    // Starting with no pass running or owed, the counts below come from the listener calls alone.
    ASSERT_TRUE(wait_idle(*p));
  }
  auto listener = trigger_sync_listener(peers_);
  listener("forum.trigger_sync", {B(user(0x66))});  // nobody's
  listener("forum.trigger_sync", {T("not bytes")});
  listener("forum.trigger_sync", {});
  listener("sync.trigger_pull", {B(user(kLocal))});
  // The one call that counts: the right event with the identity's bytes first, and further
  // arguments do no harm. It brings both of that identity's peers to 2 passes and leaves the peer
  // of identity 7 at 1.
  listener("forum.trigger_sync", {B(user(kLocal)), T("ignored")});
  ASSERT_TRUE(wait_passes(first, 2));
  ASSERT_TRUE(wait_passes(second, 2));
  for (const auto* p : {&first, &second, &other}) ASSERT_TRUE(wait_idle(*p));
  EXPECT_EQ(passes(first), 2);
  EXPECT_EQ(passes(second), 2);
  EXPECT_EQ(passes(other), 1);
}

TEST_F(ForumSyncPass, APeerGoneOfflineIsNotSyncedAgain) {
  const Id32 forum = Id(0xf0);
  followed(forum, 1);
  close_gate();
  const auto p = peer(0x41);
  FakeLink& link = watch(p);
  ASSERT_TRUE(wait_waiting(1));
  link.push_changed();
  ASSERT_TRUE(wait_owed_another(p));
  // Comes while one pass is held at the gate and another is owed. The running pass still finishes
  // and is counted, but the owed one must be dropped.
  engine_->peer_offline(sdk::PeerKey::of(p));
  open_gate();
  ASSERT_TRUE(wait_passes(p, 1));
  // The link itself is still up, so the signal is delivered and handled as the second; this and
  // the two calls below try each way of asking for a pass.
  link.push_changed();
  ASSERT_TRUE(link.wait_handled(2));
  engine_->spawn_pull(sdk::PeerKey::of(p));
  peers_->on_trigger_sync(user(kLocal));
  // A pass would have taken the peer's turn within these calls.
  EXPECT_EQ(passes(p), 1);
  EXPECT_FALSE(peers_->turn(sdk::PeerKey::of(p)).has_value());
}

}  // namespace
}  // namespace forums::testing
