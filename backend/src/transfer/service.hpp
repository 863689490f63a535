// The transfer service as far as sync needs it: it starts the sync engine
// with the app's configuration, keeps the table of online peers, tells the
// page when peers come and go, and pushes local changes on to the peers
// that listen.
//
// Sync configuration: discovery asks for "card" then "workspacePublic";
// the roots come from the pull-roots callback; the cursors live in the
// progress store; a pull run that stored something emits "peer.notify"
// (on_pull_finished), after which the pull-finished callback hears of
// every run.
//
// Presence: "peer.online" / "peer.offline" carry one map {luid, ruid, rhid,
// rsid, protocol, online}; the online table holds (peer, client) per peer
// key while the peer is online, and the forum sync watches the peer while
// it is (a pass at once, and one per change the peer pushes).
//
// Change push: every "peer.notify" on the bus asks the peers subscribed to
// the peer-facing server's "signals" to pull. The first change after a
// quiet spell is pushed at once as ["document.changed"]; changes within
// 250 ms of a push are folded into one more push when that window ends
// (a "quorin-peer-notify-trail" thread waits it out); a steady stream gives
// one push per 250 ms and a last one after it stops.
//
// Thread safety: every function may be called from any thread; the online
// table and the push state each have their own lock, held only for their
// own fields, never while a signal or a push goes out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "forums/sync.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sync/progress_store.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace transfer {

using cbor::CborValue;

// The document types discovery asks peers for, in this order.
inline const std::vector<std::string> kDiscoveredTypes = {"card", "workspacePublic"};
// The change push's window.
inline constexpr std::chrono::milliseconds kPushWindow{250};

class TransferService {
 public:
  // The bus is held weakly: the runner that calls the hooks hangs off the
  // bus itself.
  explicit TransferService(std::weak_ptr<app_base::SignalBus> bus,
                           std::shared_ptr<forums::ForumPeers> forum_peers = nullptr)
      : bus_(std::move(bus)), forum_peers_(std::move(forum_peers)) {}

  // Copies of the online table's entries (talk to peers only through these).
  std::vector<std::pair<sdk::Peer, sdk::RpcClient>> online_peers() const;
  // How many times a peer came online.
  uint64_t online_generation() const { return generation_.load(); }

  // The presence hooks the sync runner calls.
  void on_peer_online(const sdk::Peer& peer, const sdk::RpcClient& client);
  void on_peer_offline(const sdk::Peer& peer);

 private:
  void emit(const std::string& name, CborValue::Array args) const;

  std::weak_ptr<app_base::SignalBus> bus_;
  std::shared_ptr<forums::ForumPeers> forum_peers_;
  mutable std::mutex peers_lock_;
  std::unordered_map<std::string, std::pair<sdk::Peer, sdk::RpcClient>> peers_;
  std::atomic<uint64_t> generation_{0};
};

// [{luid, ruid, rhid, rsid, protocol, online}], `online` as given.
CborValue::Array peer_to_value(const sdk::Peer& peer, bool online);

// The sync engine's end-of-run callback: "peer.notify" (no arguments) when
// the run stored something, then `then` (when given) with the same flag.
std::function<void(bool)> on_pull_finished(std::weak_ptr<app_base::SignalBus> bus, std::function<void(bool)> then);

// The change push. `push` sends ["document.changed"] to the peers; the
// clock and the timer are the system's unless a test gives its own.
class PeerNotify : public std::enable_shared_from_this<PeerNotify> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Clock {
    std::function<TimePoint()> now;
    // Runs the callable once `delay` has passed (default: on a new
    // "quorin-peer-notify-trail" thread that sleeps first).
    std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> run)> after;
  };

  static std::shared_ptr<PeerNotify> create(std::function<void()> push, Clock clock = {});
  // The bus listener: acts on "peer.notify" only, whatever its arguments.
  void on_signal(const std::string& name, const CborValue::Array& args);

 private:
  PeerNotify() = default;
  void trail();

  std::function<void()> push_;
  Clock clock_;
  std::mutex lock_;
  std::optional<TimePoint> last_push_;
  bool pending_ = false;
};

// Sends ["document.changed"] to every open "signals" request of `server`.
void emit_document_changed(sdk::RpcServer& server);

// What the boot hands over for sync.
struct SyncSetup {
  // The roots each local identity pulls; none: no roots.
  std::function<std::vector<base::Id32>(base::ByteView uid)> pull_roots;
  // Called after every pull run, with whether it stored something.
  std::function<void(bool)> pull_finished;
  sdk::sync::ProgressStoreHandle progress;
  // The forum sync: watches the peers and serves "forum.sync" on the
  // peer-facing server. None: no forum sync.
  std::shared_ptr<forums::ForumPeers> forum_peers;
  // Test seams: the runtime pulls run on (none: the process's), the
  // runner's start, and the change push's clock.
  base::Runtime* runtime = nullptr;
  app_base::sync::RunnerSpawn runner_spawn = app_base::sync::runner_spawn();
  PeerNotify::Clock push_clock;
};

struct Started {
  std::shared_ptr<TransferService> service;
  std::shared_ptr<app_base::sync::Runner> runner;
};

// Creates the service, starts sync through the app base with the
// configuration above and the presence hooks, adds the change push to the
// bus and registers "forum.sync" on the peer-facing server. Fails with "transfer.spawn: kernel attached" when the services
// hold no core link (or the runner does not start).
base::Result<Started> spawn(const services::SharedServices& services, const std::shared_ptr<app_base::SignalBus>& bus,
                            SyncSetup setup);

}  // namespace transfer
