// The backend's start: boot_backend brings up the vault, the blob store,
// `rendered.db`, the core link with the document store, the page's RPC
// server with its bridge and signal bus, and registers the page's methods,
// strictly in order, waiting on the calling thread wherever a step runs on
// the runtime. It runs once per process, on the shell's main thread inside
// the set-up step.
//
// A failing step returns its text (the set-up prints it after
// "failed to start: "); everything made so far is released with the result.
// A CoreAccess::InprocFd location is an internal error that stops the process:
// the desktop always connects over the core's socket.
//
// Thread safety: boot_backend is called once; the handles it returns are
// shared and thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sorv-app-base/bridge.hpp"
#include "sorv-app-base/core_signals.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sync/progress_store.hpp"

// The handles hold these features' objects without looking inside them; a
// caller that does includes the feature's own header.
namespace blobstore {
class BlobStore;
}
namespace transfer {
class TransferService;
}
namespace lending {
class LentStore;
}

namespace backend {

struct SharedState;
template <typename T>
class OnceCell;

struct BackendHandles {
  std::filesystem::path state_dir;
  services::SharedServices services;
  std::shared_ptr<app_base::Bridge> bridge;
  std::shared_ptr<app_base::SignalBus> bus;
  // The blob store in `<state>/files`, keyed with the vault's "files" key.
  std::shared_ptr<blobstore::BlobStore> blob_store;
  std::shared_ptr<SharedState> shared_state;
  services::RenderedDb rendered;
  std::shared_ptr<app_base::CoreSignalPump> core_watch;
  // The sync cursors, for the sync engine.
  sorv_sync::ProgressStoreHandle sync_progress;
  // The storage lent to contacts: served to them by the transfer service,
  // and what the page's grant methods change.
  std::shared_ptr<lending::LentStore> lent;
  // For the start of the transfer service: the roots a local identity
  // pulls, the slot filled with the service once it runs, and what follows
  // a pull run (true when it applied at least one received envelope).
  std::function<std::vector<base::Id32>(base::ByteView uid)> pull_roots;
  std::shared_ptr<OnceCell<std::shared_ptr<transfer::TransferService>>> transfer_slot;
  std::function<void(bool applied)> pull_finished;
  // The transfer service, and sync as the boot started it.
  std::shared_ptr<transfer::TransferService> transfer;
  std::shared_ptr<app_base::sync::Runner> sync;
};

base::Result<BackendHandles> boot_backend(const std::filesystem::path& state_dir, const services::CoreAccess& core_access,
                                          const std::string& app_name);

// The owner of a booted backend. Its handles keep one another alive, and
// three of them run threads that use the others: the sync runner, the core
// watch (which subscribes again whenever the core's stream ends) and the
// core link's reader (which reconnects while the core is away). stop() ends
// them in that order and joins each thread; the core link is closed last,
// so calls made after it fail with "no kernel attached" instead of waiting.
// The destructor stops; a second stop does nothing.
//
// Thread safety: stop() may be called from any thread but those it joins.
class BackendOwner {
 public:
  explicit BackendOwner(BackendHandles handles) : handles_(std::move(handles)) {}
  ~BackendOwner() { stop(); }
  BackendOwner(const BackendOwner&) = delete;
  BackendOwner& operator=(const BackendOwner&) = delete;

  const BackendHandles& handles() const { return handles_; }
  void stop();

 private:
  std::mutex lock_;
  bool stopped_ = false;
  BackendHandles handles_;
};

}  // namespace backend
