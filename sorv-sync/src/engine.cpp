/*
 * Pulls documents from online peers into the store. Each peer has an entry in peers_ with its
 * caller, its discovery cursor, one turn for the document pull and one for each extra pull; a
 * trigger asks the turn for a pass and spawns a detached task only if the turn says so. A document
 * pass runs discovery, then walks the wanted roots, then flushes progress and reports whether
 * anything changed. peers_lock_ guards the entries and is released before a peer is called;
 * turn_changed_ wakes the waiting functions when a turn may have moved.
 */
#include "sorv-sync/engine.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/protocol_decode.hpp"
#include "sorv-sync/tree_pull.hpp"

namespace sorv_sync {

namespace {

// Twelve hex digits show the first 6 bytes of a root in log lines.
constexpr size_t kRootDigitsShown = 12;

std::string root_shown(base::ByteView root) { return base::to_hex(root).substr(0, kRootDigitsShown); }

// Without types the "types" entry is left out rather than sent as an empty list; the limit always
// goes along. For the types "a" and "b" the map is {types: ["a", "b"], limit: kPullPageLimit}.
cbor::CborValue page_options(const std::vector<std::string>* types) {
  cbor::CborValue::Map opts;
  if (types && !types->empty()) {
    cbor::CborValue::Array list;
    for (const auto& t : *types) list.push_back(cbor::CborValue::text(t));
    opts.emplace_back(cbor::CborValue::text("types"), cbor::CborValue::array(std::move(list)));
  }
  opts.emplace_back(cbor::CborValue::text("limit"), cbor::CborValue::uinteger(kPullPageLimit));
  return cbor::CborValue::map(std::move(opts));
}

}  // namespace

// ---- MemoryProgress ----

uint64_t MemoryProgress::get(base::ByteView uid, const base::Id32& root, std::string_view peer) {
  // A key never set reads as 0, so the caller cannot tell it from one set to 0.
  std::lock_guard lk(lock_);
  auto it = map_.find(progress_key(uid, root, peer));
  return it == map_.end() ? 0 : it->second;
}

// Overwrites without comparing: a lower cursor replaces a higher one, so keeping it from moving
// back is up to the caller.
void MemoryProgress::set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) {
  std::lock_guard lk(lock_);
  map_[progress_key(uid, root, peer)] = since;
}

// ---- the pulls beside the document pull ----

std::shared_ptr<SyncEngine> AlsoPull::engine() const {
  // Locks a weak reference, so the result is null once the engine is gone. Otherwise the returned
  // pointer keeps the engine alive while the caller uses it.
  std::lock_guard lk(lock_);
  return engine_.lock();
}

void AlsoPull::trigger(base::ByteView uid) const {
  if (auto e = engine()) e->trigger_also(index_, uid);
}

std::optional<std::pair<bool, bool>> AlsoPull::turn(const sdk::PeerKey& key) const {
  auto e = engine();
  return e ? e->also_turn(index_, key) : std::nullopt;
}

bool AlsoPull::wait_turn(const sdk::PeerKey& key,
                         const std::function<bool(std::optional<std::pair<bool, bool>>)>& reached,
                         std::chrono::milliseconds limit) const {
  // Without an engine there is no turn to wait for, so `reached` is asked once with nullopt and
  // its answer is returned at once.
  auto e = engine();
  return e ? e->wait_also_turn(index_, key, reached, limit) : reached(std::nullopt);
}

bool AlsoPull::wait_ended(const sdk::PeerKey& key, std::chrono::milliseconds limit) const {
  // A pull counts as ended when it has no turn at all (no engine, peer not online) or when the
  // first flag, running, is false.
  return wait_turn(key, [](std::optional<std::pair<bool, bool>> t) { return !t || !t->first; }, limit);
}

// ---- the engine: state and scheduling ----

std::shared_ptr<SyncEngine> SyncEngine::create(std::shared_ptr<store::Store> store, SyncOptions options,
                                               sorv_sync::runner::NameLookup name_of, EngineSeams seams) {
  auto e = std::shared_ptr<SyncEngine>(new SyncEngine());
  e->runtime_ = options.runtime ? options.runtime : &base::Runtime::global();
  e->types_ = std::move(options.types);
  e->store_ = std::move(store);
  e->pull_roots_ = std::move(options.pull_roots);
  // Progress defaults to memory, so unless a store for it is supplied the trees' cursors are lost
  // with the process.
  e->progress_ = options.progress ? std::move(options.progress) : std::make_shared<MemoryProgress>();
  e->also_ = std::move(options.also_pull);
  // Each extra pull learns its engine and its position in also_. That index later selects its turn
  // in a peer's `also` vector, so also_ must keep its order and size from here on. The link back
  // is weak, so the engine and its pulls do not keep each other alive.
  for (size_t i = 0; i < e->also_.size(); ++i) {
    std::lock_guard lk(e->also_[i]->lock_);
    e->also_[i]->engine_ = e;
    e->also_[i]->index_ = i;
  }
  e->on_pull_done_ = std::move(options.on_pull_done);
  e->on_unknown_signer_ = std::move(options.on_unknown_signer);
  e->on_stopped_changed_ = std::move(options.on_stopped_changed);
  e->name_of_ = std::move(name_of);
  e->seams_ = std::move(seams);
  return e;
}

// Matches by luid, so one call may start pulls with several peers. The keys are collected first
// because spawn_document_pull takes peers_lock_ itself.
void SyncEngine::trigger_pull(base::ByteView uid) {
  std::vector<sdk::PeerKey> keys;
  {
    std::lock_guard lk(peers_lock_);
    for (const auto& [key, peer] : peers_)
      if (peer.luid.size() == uid.size() && std::equal(uid.begin(), uid.end(), peer.luid.begin()))
        keys.push_back(key);
  }
  // The document pull's trigger: the other pulls have triggers of their own.
  for (const auto& key : keys) spawn_document_pull(key);
}

void SyncEngine::peer_online(base::ByteView luid, std::shared_ptr<PeerCaller> caller) {
  // Read before the caller is moved into the new entry below.
  const sdk::PeerKey key = caller->key();
  {
    std::lock_guard lk(peers_lock_);
    // Only the discovery cursor outlives a second online report.
    uint64_t last = 0;
    if (auto it = peers_.find(key); it != peers_.end()) last = it->second.last_discover;
    // The whole entry is replaced: the new luid and caller take effect and the turns start fresh,
    // with one PassTurn for each extra pull so that the indexes match also_.
    peers_.insert_or_assign(key, SyncPeer{base::Bytes(luid.begin(), luid.end()), std::move(caller), last, {},
                                          std::vector<PassTurn>(also_.size())});
  }
  spawn_pull(key);
}

// A pass still at work for this peer is not interrupted; its loop ends when it next looks for the
// entry and finds none. Waiters are woken because a missing peer changes what they are waiting
// for.
void SyncEngine::peer_offline(const sdk::PeerKey& key) {
  std::lock_guard lk(peers_lock_);
  peers_.erase(key);
  turn_changed_.notify_all();
}

void SyncEngine::spawn_pull(const sdk::PeerKey& key) {
  spawn_document_pull(key);
  for (size_t i = 0; i < also_.size(); ++i) spawn_also(i, key);
}

// Asks the peer's turn for a pass. If request() returns false no task is spawned, and the loop
// already running learns from ended() whether to go round again. The lock is released before the
// spawn.
void SyncEngine::spawn_document_pull(const sdk::PeerKey& key) {
  {
    std::lock_guard lk(peers_lock_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    const bool starts = it->second.turn.request();
    turn_changed_.notify_all();
    if (!starts) return;
  }
  // Detached: nobody waits for the task; it holds the engine while it runs.
  (void)runtime_->spawn([self = shared_from_this(), key] { self->pull_from_peer(key); });
}

// Takes the same steps as spawn_document_pull on the turn of one extra pull. `index` must be below
// also_.size(), which both callers see to.
void SyncEngine::spawn_also(size_t index, const sdk::PeerKey& key) {
  {
    std::lock_guard lk(peers_lock_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    const bool starts = it->second.also[index].request();
    turn_changed_.notify_all();
    if (!starts) return;
  }
  (void)runtime_->spawn([self = shared_from_this(), index, key] { self->also_with_peer(index, key); });
}

void SyncEngine::trigger_also(size_t index, base::ByteView uid) {
  if (index >= also_.size()) return;
  std::vector<sdk::PeerKey> keys;
  {
    std::lock_guard lk(peers_lock_);
    for (const auto& [key, peer] : peers_)
      if (std::equal(uid.begin(), uid.end(), peer.luid.begin(), peer.luid.end())) keys.push_back(key);
  }
  for (const auto& key : keys) spawn_also(index, key);
}

// The pair is (running, again), copied under the lock, so it may be out of date by the time the
// caller reads it. Nullopt stands for an index out of range or a peer that is not online.
std::optional<std::pair<bool, bool>> SyncEngine::also_turn(size_t index, const sdk::PeerKey& key) const {
  std::lock_guard lk(peers_lock_);
  auto it = peers_.find(key);
  if (index >= also_.size() || it == peers_.end()) return std::nullopt;
  return std::make_pair(it->second.also[index].running, it->second.also[index].again);
}

// Runs passes until the turn wants no more or the peer is gone. The luid and caller are read anew
// for each pass, so a peer reported online again is served through its new caller. The lock is not
// held during pass(), which lets triggers and waiters work meanwhile.
void SyncEngine::also_with_peer(size_t index, const sdk::PeerKey& key) {
  for (;;) {
    base::Bytes luid;
    std::shared_ptr<PeerCaller> caller;
    {
      std::lock_guard lk(peers_lock_);
      auto it = peers_.find(key);
      if (it == peers_.end()) return;
      luid = it->second.luid;
      caller = it->second.caller;
    }
    also_[index]->pass(PeerPass{key, luid, *caller});
    // Ending the pass and learning whether another is due happen under the same lock as request(),
    // so a trigger falls either before the end or after it and is not lost in between.
    std::lock_guard lk(peers_lock_);
    auto it = peers_.find(key);
    const bool again = it != peers_.end() && it->second.also[index].ended();
    turn_changed_.notify_all();
    if (!again) return;
  }
}

// The document pull's counterpart of also_with_peer. pull_once looks the peer up itself, and a
// peer that went offline during the pass ends the loop here.
void SyncEngine::pull_from_peer(const sdk::PeerKey& key) {
  for (;;) {
    pull_once(key);
    std::lock_guard lk(peers_lock_);
    auto it = peers_.find(key);
    const bool again = it != peers_.end() && it->second.turn.ended();
    turn_changed_.notify_all();
    if (!again) return;
  }
}

// Nullopt means the peer is not online; an online peer whose discovery has kept no cursor yet
// gives 0.
std::optional<uint64_t> SyncEngine::last_discover(const sdk::PeerKey& key) const {
  std::lock_guard lk(peers_lock_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  return it->second.last_discover;
}

bool SyncEngine::pulling(const sdk::PeerKey& key) const {
  std::lock_guard lk(peers_lock_);
  auto it = peers_.find(key);
  return it != peers_.end() && it->second.turn.running;
}

// True at once when the peer is unknown or idle, and false if its pull is still running when the
// limit passes. The wait releases peers_lock_, so the pull can end meanwhile.
bool SyncEngine::wait_not_pulling(const sdk::PeerKey& key, std::chrono::milliseconds limit) const {
  std::unique_lock lk(peers_lock_);
  return turn_changed_.wait_for(lk, limit, [&] {
    auto it = peers_.find(key);
    return it == peers_.end() || !it->second.turn.running;
  });
}

bool SyncEngine::wait_also_turn(size_t index, const sdk::PeerKey& key,
                                const std::function<bool(std::optional<std::pair<bool, bool>>)>& reached,
                                std::chrono::milliseconds limit) const {
  // `reached` runs with peers_lock_ held, at the start and again after wake-ups, so it should be
  // quick and must not call engine methods that take this lock.
  std::unique_lock lk(peers_lock_);
  return turn_changed_.wait_for(lk, limit, [&] {
    auto it = peers_.find(key);
    if (index >= also_.size() || it == peers_.end()) return reached(std::nullopt);
    return reached(std::make_pair(it->second.also[index].running, it->second.also[index].again));
  });
}

// ---- the seams ----

PeerAnswer SyncEngine::call(const PeerCaller& caller, const std::string& method, cbor::CborValue args) const {
  // A seam that is set replaces the RPC to the peer entirely; the runtime and the caller's client
  // are then not touched here.
  if (seams_.call) return seams_.call(caller, method, std::move(args));
  return call_peer(*runtime_, caller.client(), method, std::move(args));
}

EnvelopeVerdict SyncEngine::inject(base::ByteView luid, store::Envelope envelope) const {
  if (seams_.inject) return seams_.inject(luid, std::move(envelope));
  return inject_envelope(store_, luid, std::move(envelope));
}

bool SyncEngine::sync_log() const { return seams_.sync_log ? seams_.sync_log() : sync_log_enabled(); }

// ---- one pull run ----

struct SyncEngine::Run {
  sdk::PeerKey key;
  // The key's spelling, which the peer's cursors and stopped trees are
  // stored under and the log shows.
  std::string key_text;
  base::Bytes luid;
  std::shared_ptr<PeerCaller> caller;
  // The cursor as it stood when the run began. The peer's entry moves on as discovery keeps pages,
  // but this copy does not.
  uint64_t last_discover = 0;
  // Set when discovery or a root's pull has an envelope accepted, and handed to on_pull_done_ at
  // the end.
  bool changed = false;
};

// Makes one pass over a peer. Its state is copied out under the lock, so the run goes on with its
// own luid and caller even if the entry is removed or replaced meanwhile.
void SyncEngine::pull_once(const sdk::PeerKey& key) {
  Run run;
  run.key = key;
  {
    std::lock_guard lk(peers_lock_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    run.luid = it->second.luid;
    run.caller = it->second.caller;
    run.last_discover = it->second.last_discover;
  }
  run.key_text = key.text();
  if (sync_log())
    base::log_line("[sync] pull from " + peer_display(run.key_text, name_of_) +
               " (last_discover=" + std::to_string(run.last_discover) + ")");

  discover(run);

  // The roots are asked for after discovery, so a list built from the store can include what
  // discovery has just brought in. Without a provider the pass is discovery alone.
  const std::vector<base::Id32> roots = pull_roots_ ? pull_roots_(run.luid) : std::vector<base::Id32>{};
  for (const auto& root : roots)
    if (!pull_root(run, root)) break;

  // Also reached when a failed call cut the roots short, so what was recorded for the trees before
  // it is flushed too. on_pull_done_ is told even of a run that changed nothing.
  progress_->flush();
  if (on_pull_done_) on_pull_done_(run.changed);
}

// Walks document.discover from the run's cursor and injects each envelope as it comes. Accepted
// marks the run as changed, Duplicate is passed over, and Dropped is reported to the tracker as a
// failure. An error ends the walk and is logged, but the run still goes on to its roots.
void SyncEngine::discover(Run& run) {
  PageWalk walk;
  walk.max_pages = kMaxPagesPerTree;
  walk.ask = [&](uint64_t from) {
    return call(*run.caller, "document.discover", cbor::CborValue::array({cbor::CborValue::uinteger(from), page_options(&types_)}));
  };
  walk.take = [&](sorv_sync::protocol::ReceivedEnvelope& received, CursorTracker& tracker) {
    // Copied before the envelope is moved into inject(), because the unknown signer report below
    // still needs it.
    const base::Id32 hash = received.envelope.hash;
    EnvelopeVerdict verdict = inject(run.luid, std::move(received.envelope));
    switch (verdict.kind) {
      case EnvelopeVerdict::Kind::Accepted: run.changed = true; break;
      case EnvelopeVerdict::Kind::Duplicate: break;
      case EnvelopeVerdict::Kind::Dropped: tracker.fail(); break;
      case EnvelopeVerdict::Kind::UnknownSigner:
        // Reported, and passed over: discovery stops no tree.
        report_unknown_signer(StoppedTree{run.luid, base::Bytes(hash.begin(), hash.end()), run.key_text,
                                          std::move(verdict.uid), std::move(verdict.signer_id)});
        break;
    }
    return Taken::Next;
  };
  // Kept in memory only, and never moved back.
  walk.keep = [&](uint64_t cursor) {
    // The peer may have gone offline or come back with a new entry since the run began, so the
    // entry is looked up again. With 40 stored, a cursor of 35 changes nothing and 45 becomes the
    // new value.
    std::lock_guard lk(peers_lock_);
    if (auto it = peers_.find(run.key); it != peers_.end() && cursor > it->second.last_discover)
      it->second.last_discover = cursor;
  };
  if (sync_log()) {
    walk.read = [](size_t count) {
      if (count > 0) base::log_line("[sync] discover returned " + std::to_string(count) + " items");
    };
  }
  // Each page is taken in one transaction if the store has persistence; a page that fails there
  // comes back as page_lost.
  walk.page = store_page(store_);
  const WalkEnd end = walk_pages(run.last_discover, walk);
  // The walk returns at its first error, so at most one of these three is set.
  if (end.failed_call) base::log_line("[sync] discover failed: " + end.failed_call->text);
  if (end.page_lost) base::log_line("[sync] inject failed: " + *end.page_lost);
  if (end.unreadable) base::log_line("[sync] discover decode failed: " + *end.unreadable);
}

// Pulls one tree and returns whether the run may go on to its next root. An unreadable answer or a
// lost page still returns true, as does a tree stopped for an unknown signer.
bool SyncEngine::pull_root(Run& run, const base::Id32& root) {
  std::optional<StoppedTree> stop;
  TreePull pull;
  pull.luid = run.luid;
  pull.root = root;
  pull.peer = run.key_text;
  pull.max_pages = kMaxPagesPerTree;
  // No types are sent here, unlike in discovery: types_ narrows what is discovered, not what is
  // asked for within a tree.
  pull.ask = [&](uint64_t from) {
    return call(*run.caller, "document.pull",
                cbor::CborValue::array({cbor::CborValue::bytes(root), cbor::CborValue::uinteger(from), page_options(nullptr)}));
  };
  pull.take = [&](sorv_sync::protocol::ReceivedEnvelope& received, CursorTracker& tracker) {
    EnvelopeVerdict verdict = inject(run.luid, std::move(received.envelope));
    if (verdict.kind == EnvelopeVerdict::Kind::Accepted) {
      run.changed = true;
    } else if (verdict.kind == EnvelopeVerdict::Kind::Dropped) {
      tracker.fail();
    } else if (verdict.kind == EnvelopeVerdict::Kind::UnknownSigner) {
      // Unlike the report made in discovery, this one names the root and not the envelope's hash,
      // because the whole tree is held back.
      stop = StoppedTree{run.luid, base::Bytes(root.begin(), root.end()), run.key_text, std::move(verdict.uid),
                         std::move(verdict.signer_id)};
      // `stop` is not moved from here, since update_stopped takes it after the walk.
      report_unknown_signer(*stop);
      tracker.fail();
      return Taken::Stop;  // the rest of the tree waits for the signer's key
    }
    return Taken::Next;
  };
  const WalkEnd end = pull_tree(*progress_, store_, std::move(pull));
  if (end.failed_call) {
    base::log_line("[sync] pull " + root_shown(root) + " failed: " + end.failed_call->text);
    // A group too large to answer costs this tree only; any other
    // failure ends the run's roots.
    return end.failed_call->code == kAnswerTooLarge;
  }
  if (end.unreadable) {
    base::log_line("[sync] pull " + root_shown(root) + " decode failed: " + *end.unreadable);
    return true;
  }
  if (end.page_lost) {
    // Asked for again from where the page began, at the next run.
    base::log_line("[sync] inject failed: " + *end.page_lost);
    return true;
  }
  // Only a tree whose pages all came through gets here: a failed call or
  // answer leaves its stop, if any, as it was.
  update_stopped(run.luid, root, run.key_text, std::move(stop));
  return true;
}

}  // namespace sorv_sync
