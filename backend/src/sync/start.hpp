// The backend's one start of sync: what it hands the sync library at boot
// and what it gets back. The runner, its engine and the change push are
// the library's (through the app base's start_runner); the backend adds
// its configuration and its own peer methods.
//
// Configuration: discovery asks for "card" then "workspacePublic"; the
// roots come from the pull-roots callback; the cursors live in the progress
// store; a pull run that stored something emits "peer.notify", after which
// the pull-finished callback hears of every run; the forum sync's pull runs
// with the same peers beside it. Peers coming online and going offline
// reach the transfer service (its online table, its waiting downloads and
// the presence signals).
//
// Peer methods, on the peer-facing server before its first frame (a peer
// that saw this app come online may ask for a file at once):
// "document.file", "document.fileMeta", the lent storage's "store.*", then
// "forum.sync".
//
// Thread safety: the start runs once, on the boot's thread; the hooks it
// installs run on sync's threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "forums/sync.hpp"
#include "lending/lent_store.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sync/progress_store.hpp"
#include "sorv-sync/runner.hpp"
#include "transfer/service.hpp"

namespace pulls {

// The document types discovery asks peers for, in this order.
inline const std::vector<std::string> kDiscoveredTypes = {"card", "workspacePublic"};

// What the boot hands over for sync.
struct SyncSetup {
  // The roots each local identity pulls; none: no roots.
  std::function<std::vector<base::Id32>(base::ByteView uid)> pull_roots;
  // Called after every pull run, with whether it stored something.
  std::function<void(bool)> pull_finished;
  sorv_sync::ProgressStoreHandle progress;
  // The forum sync: serves "forum.sync" on the peer-facing server and pulls
  // from every peer beside the document pull. None: no forum sync.
  std::shared_ptr<forums::ForumPeers> forum_peers;
  // The storage lent to contacts, served on the peer-facing server. None:
  // no store methods.
  std::shared_ptr<lending::LentStore> lent;
  // Test seams: the runtime pulls and the store tasks run on (none: the
  // process's), the runner's start, and the change push's clock.
  base::Runtime* runtime = nullptr;
  app_base::sync::RunnerSpawn runner_spawn = app_base::sync::runner_spawn();
  sorv_sync::ChangePush::Clock push_clock;
};

// Maps a session of the peer-facing server to a copy of the peer recorded
// for it, or none for a session the table does not know.
forums::SessionPeerLookup peer_of_session(std::shared_ptr<sorv_sync::runner::SessionPeers> table);

// Starts sync with the configuration above, the presence hooks into
// `transfers` and the backend's peer methods. Fails with "transfer.spawn:
// kernel attached" when the services hold no core link (or the runner does
// not start).
base::Result<std::shared_ptr<app_base::sync::Runner>> start_sync(const services::SharedServices& services,
                                                                 const std::shared_ptr<app_base::SignalBus>& bus,
                                                                 std::shared_ptr<transfer::TransferService> transfers,
                                                                 SyncSetup setup);

}  // namespace pulls
