// The document sync runner as the app base sees it: its reports of stopped
// document trees become the signals "sync.error" and "sync.stopped", the
// signal "sync.trigger_pull" asks it for an immediate pull, the signal
// "peer.notify" (a local change, emitted through emit_peer_notify only)
// tells the subscribed peers, and the method `sync.stopped` answers the
// last reported list (also after a page reload).
//
// The runner itself belongs to the sync library; start_runner reaches it
// through a RunnerSpawn: runner_spawn() starts sync there (the runner, its
// engine and the change push), tests put in their own.
//
// Thread safety: the hooks, listeners and the method may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/runtime.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/start.hpp"

namespace app_base::sync {

// One document tree whose sync stopped at a signer this instance does not
// know.
using StoppedTree = sorv_sync::StoppedTree;

// {luid, root, peer, uid, signerId} with signerId null when absent.
CborValue stopped_tree_value(const StoppedTree& tree);

// The running sync runner.
class Runner {
 public:
  virtual ~Runner() = default;
  // Asks for an immediate pull of what `target` names.
  virtual void trigger_pull(base::ByteView target) = 0;
  // A local change: the peers subscribed to the peer-facing server are told.
  virtual void changed() {}
  // The app's peer-facing server, on which further peer methods are
  // registered and changes are pushed to subscribed peers.
  virtual std::optional<sdk::RpcServer> peer_server() const { return std::nullopt; }
  // Which peer owns each session of that server.
  virtual std::shared_ptr<sorv_sync::runner::SessionPeers> session_peers() const { return nullptr; }
  // The sync engine, where there is one.
  virtual std::shared_ptr<sorv_sync::SyncEngine> engine() const { return nullptr; }
  // Ends the runner's thread (the process never does; tests do).
  virtual void stop() {}
};

struct RunnerOptions {
  base::Runtime* runtime = nullptr;  // none: the process runtime
  // The document types discovery asks peers for.
  std::vector<std::string> types;
  // The roots a local identity pulls from its peers.
  std::function<std::vector<base::Id32>(base::ByteView uid)> pull_roots;
  // The cursors; none: kept in memory.
  sorv_sync::ProgressStoreHandle progress;
  // At the end of every pull run, with whether it stored something new.
  std::function<void(bool changed)> on_pull_done;
  std::function<void(const StoppedTree&)> on_error;
  std::function<void(const std::vector<StoppedTree>&)> on_stopped;
  // The app's other pulls with each peer, run by the engine.
  std::vector<std::shared_ptr<sorv_sync::AlsoPull>> also_pull;
  // Peers coming online and going offline, on the runner's event thread.
  std::function<void(const sdk::Peer&, const sdk::RpcClient&)> on_online;
  std::function<void(const sdk::Peer&)> on_offline;
  // The app's peer methods, on the peer-facing server before any peer's
  // frame reaches it.
  sorv_sync::runner::ServeMethods serve;
  // Test seam: the change push's clock (none: the system's).
  sorv_sync::ChangePush::Clock push_clock;
};

// Starts the runner over the core link, the app's name and the store.
using RunnerSpawn = std::function<std::shared_ptr<Runner>(sdk::AppHandle link, const std::string& app,
                                                          std::shared_ptr<store::Store> store, RunnerOptions options)>;
// Sync as the sync library starts it, for the protocol named `app`. None
// when its thread cannot start (the line "[sync] spawn sync event loop"
// says so).
RunnerSpawn runner_spawn();

// "sync.error" with {kind: "unknownSigner", luid, root, peer, uid, signerId}.
void emit_sync_error(SignalBus& bus, const StoppedTree& tree);
// "sync.stopped" with [{luid, root, peer, uid, signerId}, ...] in list order.
void emit_sync_stopped(SignalBus& bus, const std::vector<StoppedTree>& trees);
// "peer.notify" (no arguments): something local changed that peers pull.
// Every change the app makes for its peers says so through this.
void emit_peer_notify(SignalBus& bus);

// The bus listener of the change notices: `changed` runs for every
// "peer.notify", whatever its arguments; other signals do nothing.
std::function<void(const std::string&, const CborValue::Array&)> peer_notify_listener(std::function<void()> changed);

// The sync engine's end-of-run callback: "peer.notify" when the run stored
// something, then `then` (when given) with the same flag.
std::function<void(bool)> on_pull_finished(std::weak_ptr<SignalBus> bus, std::function<void(bool)> then);

// Registers `sync.stopped` on the page's server and the bus listener that
// remembers the argument of every "sync.stopped" signal for it. The method
// answers [] until the first such signal; its arguments are ignored.
void register_methods(sdk::RpcServer& server, SignalBus& bus);

// The one start of sync an app makes at boot. Without a core link in
// `services`: none, nothing started, no listener. Otherwise fills in the
// runtime and the missing hooks (they emit on `bus`), spawns the runner and
// adds its listener: "sync.trigger_pull" with a first argument of bytes
// reaches the runner (anything else is ignored), and every "peer.notify"
// is a change the runner pushes to its peers.
std::shared_ptr<Runner> start_runner(const services::Services& services, const std::shared_ptr<SignalBus>& bus,
                                     const std::string& app, RunnerOptions options,
                                     const RunnerSpawn& spawn = runner_spawn());

}  // namespace app_base::sync
