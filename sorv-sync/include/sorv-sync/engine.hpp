// The sync engine: the client side of document sync. It knows which peers
// are online for which local identity, starts at most one pull task per
// peer at a time without losing a trigger, and runs the pulls.
//
// Triggers: a peer coming online (peer_online), a peer announcing
// ["document.changed"] (the runner's signal thread calls spawn_pull), the
// app asking for its identity's peers (trigger_pull), and a trigger that
// arrived while the peer's pull ran: that pull runs once more when it ends,
// however many triggers came. The app's other pulls with the same peers
// (AlsoPull) live in the same peer table, each with a turn of its own: a
// peer's coming online and its announcements ask for each of them too.
//
// One pull run (pull_once) for one peer, for the local identity through
// which the peer is reached:
//   discovery   "document.discover" [from, {types?, limit: 500}] from the
//               peer's in-memory discovery cursor; what arrives is injected
//               and an unknown signer is reported and passed over;
//   roots       for every root pull_roots names, "document.pull"
//               [root, from, {limit: 500}] from the stored cursor.
// Both walk the pages the same way (walk_pages): the next page from the
// key (receivedAt, else time) of the last envelope of the previous one,
// while a page was not empty, met no unknown signer and moved forward, at
// most 1,000 pages per tree (or discovery) and run. The pages of one tree are one answer to the
// cursor: it stops before the group (envelopes of one key) of the first
// envelope that was dropped, so a refused envelope is asked for again by
// the next run while the rest of the tree still arrives now. The cursor is
// stored after every page that moved it. A page's envelopes go into the
// store as one unit (store_page): one commit per page, an envelope refused
// or failed midway leaves the others, and a page that cannot be kept ends
// the walk with the cursor where it began. An unknown signer in a tree ends
// that tree for the run and stops it (see stopped()); a failed call ends
// the run's roots, except a 413 (a group too large for one answer), which
// skips that tree only. The run then flushes the cursors once and calls
// on_pull_done with whether anything new was stored.
//
// Stopped trees: one record per (luid, root, peer) whose pull met a signer
// without a known key, kept until a later pull of that tree from that peer
// gets through cleanly. Every stop writes
//   "[sync] tree <12 hex> stopped at <peer>: no pubkey for signer <signer>
//    of identity <identity> — sync resumes when that identity's updated cert
//    reaches us"
// and goes to on_unknown_signer; every change of the list goes whole to
// on_stopped_changed.
//
// Thread safety: every member may be called from any thread. The peers
// table and the stopped list each have their own lock, never held together
// nor across a call to a peer, the store or a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "document-store/envelope.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/progress_store.hpp"
#include "sorv-sync/inject.hpp"
#include "sorv-sync/paging.hpp"
#include "sorv-sync/runner.hpp"
#include "sorv-sync/tree_pull.hpp"

namespace store {
class Store;
}

namespace sorv_sync {

// Envelopes asked for per page, and pages per tree (or discovery) and run.
inline constexpr uint64_t kPullPageLimit = 500;
inline constexpr int kMaxPagesPerTree = 1000;
// The peer's answer when one receivedAt group does not fit one frame.
inline constexpr int64_t kAnswerTooLarge = 413;

// One document tree whose pull from one peer stopped at a signer this
// instance holds no key for.
struct StoppedTree {
  base::Bytes luid;
  base::Bytes root;  // 32 bytes
  std::string peer;
  base::Bytes uid;
  std::optional<base::Bytes> signer_id;
  bool operator==(const StoppedTree&) const = default;
};

// The cursors of a process that was given no store: in memory, gone with
// the process.
class MemoryProgress : public ProgressStore {
 public:
  uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) override;
  void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) override;
  void flush() override {}

 private:
  std::mutex lock_;
  std::unordered_map<std::string, uint64_t> map_;
};

class SyncEngine;

// One pass of an AlsoPull with one online peer: its key, the local
// identity it is reached through and its caller.
struct PeerPass {
  const sdk::PeerKey& key;
  const base::Bytes& luid;
  const PeerCaller& caller;
};

// A pull the app runs with every online peer beside the document pull (the
// forum sync's, for one). Its peers are the engine's, and so is its rule: a
// pass is asked for when the peer comes online, when it announces
// ["document.changed"] and on trigger(); one pass per peer runs at a time,
// and asking during a pass gives exactly one more when it ends, however
// often it was asked. A peer gone offline gets no pass after the one that
// runs. Each AlsoPull belongs to one engine.
//
// Thread safety: pass() runs as a task on the engine's runtime; trigger()
// and turn() may be called from any thread.
class AlsoPull {
 public:
  virtual ~AlsoPull() = default;
  // One pass with the peer.
  virtual void pass(const PeerPass& pass) = 0;

  // Asks for a pass with every online peer reached through `uid`. Before
  // the engine that runs this pull is made there are no such peers.
  void trigger(base::ByteView uid) const;
  // The peer's {running, asked again}; none while the engine has no such
  // peer online (tests wait on it).
  std::optional<std::pair<bool, bool>> turn(const sdk::PeerKey& key) const;
  // Waits until `reached(turn(key))`, at most `limit`: whether it was
  // reached (tests wait on it).
  bool wait_turn(const sdk::PeerKey& key, const std::function<bool(std::optional<std::pair<bool, bool>>)>& reached,
                 std::chrono::milliseconds limit) const;
  // Until no pass of this pull with the peer runs.
  bool wait_ended(const sdk::PeerKey& key, std::chrono::milliseconds limit) const;

 private:
  friend class SyncEngine;
  // Whom trigger() and turn() ask: set once, when the engine is made.
  std::shared_ptr<SyncEngine> engine() const;

  mutable std::mutex lock_;
  std::weak_ptr<SyncEngine> engine_;
  size_t index_ = 0;
};

// What the app gives when it starts sync.
struct SyncOptions {
  // Where pull tasks run; none: the process runtime.
  base::Runtime* runtime = nullptr;
  // The document types discovery asks for; empty: all.
  std::vector<std::string> types;
  // The roots a local identity pulls from its peers. None: no roots.
  std::function<std::vector<base::Id32>(base::ByteView uid)> pull_roots;
  // None: a MemoryProgress.
  ProgressStoreHandle progress;
  // At the end of every run, with whether it stored something new.
  std::function<void(bool changed)> on_pull_done;
  std::function<void(const StoppedTree&)> on_unknown_signer;
  std::function<void(const std::vector<StoppedTree>&)> on_stopped_changed;
  // The pulls the engine runs with each peer after the document pull.
  std::vector<std::shared_ptr<AlsoPull>> also_pull;
  // The runner's presence hooks (the engine does not use them).
  std::function<void(const sdk::Peer&, const sdk::RpcClient&)> on_online;
  std::function<void(const sdk::Peer&)> on_offline;
  // The runner's: the app's peer methods, added before its first event.
  sorv_sync::runner::ServeMethods serve;
};

// Test and benchmark seams. Each left empty does the real thing.
struct EngineSeams {
  // One request to the peer (default: PeerCaller::call on the engine's
  // runtime, waited on).
  std::function<PeerAnswer(const PeerCaller& caller, const std::string& method, cbor::CborValue args)> call;
  // One received envelope (default: inject_envelope into the store).
  std::function<EnvelopeVerdict(base::ByteView luid, store::Envelope envelope)> inject;
  // The diagnostic-line switch (default: sync_log_enabled).
  std::function<bool()> sync_log;
};

class SyncEngine : public Engine, public std::enable_shared_from_this<SyncEngine> {
 public:
  // `store` may be null only where `seams.inject` replaces it.
  static std::shared_ptr<SyncEngine> create(std::shared_ptr<store::Store> store, SyncOptions options,
                                            sorv_sync::runner::NameLookup name_of = {}, EngineSeams seams = {});

  // Starts a pull of every online peer reached through `uid` (the document
  // pull only).
  void trigger_pull(base::ByteView uid);
  void peer_online(base::ByteView luid, std::shared_ptr<PeerCaller> caller) override;
  void peer_offline(const sdk::PeerKey& key) override;
  void spawn_pull(const sdk::PeerKey& key) override;
  const store::Store* store() const override { return store_.get(); }
  base::Runtime& runtime() const override { return *runtime_; }

  // One pull run from the peer (what a pull task repeats).
  void pull_once(const sdk::PeerKey& key);

  // The stop line and on_unknown_signer.
  void report_unknown_signer(StoppedTree tree);
  // Brings the stopped list in line with one tree's pull: `stop` is its
  // first unknown signer, or none when it got through.
  void update_stopped(base::ByteView luid, base::ByteView root, const std::string& peer,
                      std::optional<StoppedTree> stop);
  std::vector<StoppedTree> stopped() const;

  // The peer's discovery cursor; none when the peer is not online.
  std::optional<uint64_t> last_discover(const sdk::PeerKey& key) const;
  // Whether a pull task of the peer runs (tests wait on it).
  bool pulling(const sdk::PeerKey& key) const;
  // Waits until no pull task of the peer runs, at most `limit`: whether
  // none runs (tests wait on it).
  bool wait_not_pulling(const sdk::PeerKey& key, std::chrono::milliseconds limit) const;
  // AlsoPull::trigger and AlsoPull::turn of the engine's `index`th pull.
  void trigger_also(size_t index, base::ByteView uid);
  std::optional<std::pair<bool, bool>> also_turn(size_t index, const sdk::PeerKey& key) const;
  bool wait_also_turn(size_t index, const sdk::PeerKey& key,
                      const std::function<bool(std::optional<std::pair<bool, bool>>)>& reached,
                      std::chrono::milliseconds limit) const;
  const ProgressStoreHandle& progress() const { return progress_; }

 private:
  struct SyncPeer {
    base::Bytes luid;
    std::shared_ptr<PeerCaller> caller;
    uint64_t last_discover = 0;
    PassTurn turn;
    // One per AlsoPull, in the order of also_.
    std::vector<PassTurn> also;
  };
  struct Run;

  SyncEngine() = default;
  void pull_from_peer(const sdk::PeerKey& key);
  // The `index`th AlsoPull's passes with the peer, while they are asked for.
  void also_with_peer(size_t index, const sdk::PeerKey& key);
  // Starts the document pull alone, unless it runs (then it runs once more).
  void spawn_document_pull(const sdk::PeerKey& key);
  void spawn_also(size_t index, const sdk::PeerKey& key);
  PeerAnswer call(const PeerCaller& caller, const std::string& method, cbor::CborValue args) const;
  EnvelopeVerdict inject(base::ByteView luid, store::Envelope envelope) const;
  bool sync_log() const;
  void discover(Run& run);
  // False when the run's roots must end here (a failed call).
  bool pull_root(Run& run, const base::Id32& root);

  base::Runtime* runtime_ = nullptr;
  std::vector<std::string> types_;
  std::shared_ptr<store::Store> store_;
  std::function<std::vector<base::Id32>(base::ByteView)> pull_roots_;
  ProgressStoreHandle progress_;
  mutable std::mutex peers_lock_;
  // Told whenever a peer's turn changes or the peer comes or goes.
  mutable std::condition_variable turn_changed_;
  std::unordered_map<sdk::PeerKey, SyncPeer, sdk::PeerKeyHash> peers_;
  std::vector<std::shared_ptr<AlsoPull>> also_;
  std::function<void(bool)> on_pull_done_;
  std::function<void(const StoppedTree&)> on_unknown_signer_;
  mutable std::mutex stopped_lock_;
  std::vector<StoppedTree> stopped_;
  std::function<void(const std::vector<StoppedTree>&)> on_stopped_changed_;
  sorv_sync::runner::NameLookup name_of_;
  EngineSeams seams_;
};

// The display form of one id in log lines: texts of at most 8 characters or
// with a non-hex character stand unchanged; others are cut to 8 characters,
// followed by "(<name>)" when the whole decodes and `name_of` knows it.
std::string short_id(std::string_view text, const sorv_sync::runner::NameLookup& name_of);
// The display form of a peer key "<luid>><ruid>@<rhid>/<rsid>/<protocol>":
// the short forms of the ids, the service id shown as its text when it is
// printable text padded with zero bytes.
std::string peer_display(std::string_view key, const sorv_sync::runner::NameLookup& name_of);

}  // namespace sorv_sync

namespace sorv_sync::runner {

// The runner of a sync engine made from `options` over `store`, named after
// the identity names the runner keeps; the engine is the runner's engine().
sdk::ClientResult<std::unique_ptr<Runner>> spawn(sdk::AppHandle app, const std::string& protocol,
                                            std::shared_ptr<store::Store> store, sorv_sync::SyncOptions options);

}  // namespace sorv_sync::runner
