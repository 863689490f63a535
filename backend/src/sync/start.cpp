/*
 * Gathers the backend's callbacks and settings into one RunnerOptions and hands it to the runner's
 * start. Peer presence flows from the runner into the transfer service, while the serve hook
 * registers the backend's methods on the server it is given. Those methods find out who is calling
 * through peer_of_session.
 */
#include "sync/start.hpp"

#include <utility>

#include "lending/store_methods.hpp"
#include "transfer/serve.hpp"

namespace pulls {

forums::SessionPeerLookup peer_of_session(std::shared_ptr<sorv_sync::runner::SessionPeers> table) {
  return [table = std::move(table)](uint64_t session) -> std::optional<sdk::Peer> {
    return table ? table->find(session) : std::nullopt;
  };
}

base::Result<std::shared_ptr<app_base::sync::Runner>> start_sync(const services::SharedServices& services,
                                                                 const std::shared_ptr<app_base::SignalBus>& bus,
                                                                 std::shared_ptr<transfer::TransferService> transfers,
                                                                 SyncSetup setup) {
  app_base::sync::RunnerOptions options;
  options.runtime = setup.runtime;
  options.types = kDiscoveredTypes;
  options.pull_roots = std::move(setup.pull_roots);
  options.progress = std::move(setup.progress);
  options.on_pull_done = app_base::sync::on_pull_finished(bus, std::move(setup.pull_finished));
  // Copied rather than moved, because the serve hook below captures the same handle.
  if (setup.forum_peers) options.also_pull.push_back(setup.forum_peers);
  options.on_online = [transfers](const sdk::Peer& peer, const sdk::RpcClient& client) {
    transfers->on_peer_online(peer, client);
  };
  options.on_offline = [transfers](const sdk::Peer& peer) { transfers->on_peer_offline(peer); };
  // `transfers` must not be null, since blobs() is called right here while the options are built.
  // The bus is held weakly, so the serve hook does not keep it alive.
  options.serve = [blobs = transfers->blobs(), weak_bus = std::weak_ptr<app_base::SignalBus>(bus), lent = setup.lent,
                   runtime = setup.runtime, forum_peers = setup.forum_peers](
                      sdk::RpcServer& server, const std::shared_ptr<sorv_sync::runner::SessionPeers>& sessions) {
    transfer::register_peer_methods(server, blobs, weak_bus, peer_of_session(sessions));
    if (lent) {
      lending::StoreDeps deps;
      deps.store = lent;
      // Each group of methods gets its own lookup, and all of them share the one session table.
      deps.peers = peer_of_session(sessions);
      deps.runtime = runtime;
      lending::register_store_methods(server, std::move(deps));
    }
    if (forum_peers) forums::register_sync_method(server, peer_of_session(sessions), forum_peers);
  };
  options.push_clock = std::move(setup.push_clock);

  // Absent services give a null runner without a start being tried, so both cases end in the same
  // error below.
  auto runner = services ? app_base::sync::start_runner(*services, bus, "quorin", std::move(options),
                                                        setup.runner_spawn)
                         : nullptr;
  if (!runner) return base::err("transfer.spawn: kernel attached");
  return runner;
}

}  // namespace pulls
