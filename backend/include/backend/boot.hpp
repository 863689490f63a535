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
#include <vector>

#include "backend/blob_store.hpp"
#include "backend/shared_state.hpp"
#include "backend/sync_hooks.hpp"
#include "base/result.hpp"
#include "sorv-app-base/bridge.hpp"
#include "sorv-app-base/core_signals.hpp"
#include "sorv-app-base/setup.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-filecrypt/file_store.hpp"
#include "base/crypto.hpp"
#include "sorv-sync/progress_store.hpp"

namespace transfer {
class TransferService;
}
namespace lending {
class LentStore;
}

namespace backend {

inline constexpr const char* kInprocRefused = "InprocFd boot is unix-only; desktop uses Kernel::Socket";

struct BackendHandles {
  std::filesystem::path state_dir;
  services::SharedServices services;
  std::shared_ptr<app_base::Bridge> bridge;
  std::shared_ptr<app_base::SignalBus> bus;
  // The blob store in `<state>/files`, keyed with the vault's "files" key.
  std::shared_ptr<BlobStore> blob_store;
  std::shared_ptr<SharedState> shared_state;
  services::RenderedDb rendered;
  std::shared_ptr<app_base::CoreSignalPump> core_watch;
  // The sync cursors, for the sync engine.
  sorv_sync::ProgressStoreHandle sync_progress;
  // The storage lent to contacts: served to them by the transfer service,
  // and what the page's grant methods change.
  std::shared_ptr<lending::LentStore> lent;
  // For the start of the transfer service.
  PullRootsCallback pull_roots;
  std::shared_ptr<TransferSlot> transfer_slot;
  PullFinishedCallback pull_finished;
  // The transfer service, and sync as the boot started it.
  std::shared_ptr<transfer::TransferService> transfer;
  std::shared_ptr<app_base::sync::Runner> sync;
};

base::Result<BackendHandles> boot_backend(const std::filesystem::path& state_dir, const services::CoreAccess& core_access,
                                          const std::string& app_name);

// The boot's sync progress step: opens `sync_progress.db` in `state_dir`
// with the vault's "sync_progress" key, which is wiped as soon as the open
// has returned (`on_key_wiped` sees the wiped buffer before it is
// released). Errors: "sync progress: services have no app secrets" when
// the services hold no vault, else the store's own text.
base::Result<sorv_sync::ProgressStoreHandle> open_sync_progress(
    const services::Services& services, const std::filesystem::path& state_dir,
    const std::function<void(const base::SecretBytes<32>& key)>& on_key_wiped = {});

// Writes the vault's app id (64 lowercase hex digits and a line break) to
// `app-id` in `state_dir`, mode 0600, through a temporary sibling; a file
// that already holds it is left alone. Errors: "app-id: " and the step's
// text.
base::Status write_app_id(const std::filesystem::path& state_dir, const keyslots::AppSecrets& vault);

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

// The set-up's view of a booted backend: the blob store is the backend's
// own shell object; the owner lives as long as the process (its holder
// stops it before the process ends).
app_base::BootedBackend to_booted(const std::shared_ptr<BackendOwner>& owner);

// Turns the app base into this application's backend, once per process,
// after the app base's own methods are registered: fills the shared state's
// services cell (a filled cell keeps its first value), registers the small
// methods that come first, declares the document types in their fixed order
// (a type the store refuses is skipped without a message), brings the read
// schema of `rendered.db` up to date and registers the backend's methods in
// their fixed order. Nothing in it stops the start: every read-schema failure
// is one line on standard error. `transfer_slot` is where methods that queue
// downloads find the transfer service once it runs.
//
// Blocks on the `rendered.db` lock: call it from a plain thread (the boot's),
// not from a task of the runtime.
void setup(sdk::RpcServer& server, const services::SharedServices& services,
           const std::shared_ptr<app_base::SignalBus>& bus, const services::RenderedDb& rendered,
           const std::shared_ptr<BlobStore>& blob_store, const std::shared_ptr<SharedState>& shared_state,
           std::shared_ptr<TransferSlot> transfer_slot = nullptr);

}  // namespace backend
