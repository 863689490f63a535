#include "backend/boot.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "document-store/render_sqlite.hpp"
#include "quorin-config/config.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-app-base/render_notifier.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "sorv-app-base/sync_progress.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-sdk/secrets.hpp"
#include "app/boot_steps.hpp"
#include "app/registrations.hpp"
#include "app/setup.hpp"
#include "blobstore/blob_store.hpp"
#include "lending/lent_store.hpp"
#include "shared_state/shared_state.hpp"
#include "sync/hooks.hpp"
#include "sync/pull_finished.hpp"
#include "sync/pull_roots.hpp"
#include "sync/start.hpp"
#include "notify/service.hpp"
#include "render/hook.hpp"
#include "transfer/attachments.hpp"
#include "transfer/service.hpp"

namespace backend {

namespace {

// The store exists only once the services are up, after the render
// handler was made; the handler looks it up here. Held weakly: the store
// keeps the render handler that keeps this cell.
struct StoreCell {
  std::mutex lock;
  std::weak_ptr<store::Store> store;
  std::shared_ptr<store::Store> get() {
    std::lock_guard lk(lock);
    return store.lock();
  }
};

render_sqlite::RegisteredTables tables_of(std::shared_ptr<StoreCell> cell) {
  render_sqlite::RegisteredTables t;
  t.is_type = [cell](std::string_view type_name) {
    auto s = cell->get();
    return s && s->type_def(type_name).has_value();
  };
  t.is_temporal_table = [cell](std::string_view table) {
    auto s = cell->get();
    bool found = false;
    if (s)
      s->for_each_type([&](const std::string&, const store::TypeDef& def) {
        for (const auto& f : def.temporal_fields) found = found || f.table == table;
        return found;
      });
    return found;
  };
  return t;
}

// The state folder, made with its parents where missing, each its owner's
// alone.
base::Status make_state_folder(const std::filesystem::path& state_dir) {
  if (std::error_code ec = base::create_private_folder(state_dir)) return base::err(ec.message());
  return {};
}

// The vault. The setup tool approves the login of this id; without the
// file the app can still be approved elsewhere, so a failure to write it is
// only reported.
base::Result<std::shared_ptr<keyslots::AppSecrets>> open_vault(const std::filesystem::path& state_dir,
                                                               const std::string& app_name) {
  auto secrets = secrets::open_app_secrets(state_dir, app_name);
  if (!secrets) return std::move(secrets.error());
  if (auto wrote = write_app_id(state_dir, *secrets.value()); !wrote.ok())
    base::log_line("[boot] " + wrote.error().text);
  return std::move(secrets).value();
}

// The blob store in `<state>/files`; the key is wiped when it leaves the
// scope.
base::Status open_blob_store(BackendHandles& h, const keyslots::AppSecrets& vault) {
  base::SecretBytes<32> key = keyslots::at_rest_key(vault.master_key(), "files");
  auto files = filecrypt::FileStore::open(h.state_dir / "files", key);
  if (!files) return std::move(files.error());
  h.blob_store = std::make_shared<BlobStore>(BlobStore{std::move(files).value()});
  return {};
}

base::Status open_rendered_db(BackendHandles& h, const keyslots::AppSecrets& vault) {
  base::SecretBytes<32> key = keyslots::at_rest_key(vault.master_key(), "rendered");
  auto db = services::open_db_blocking(h.state_dir / "rendered.db", key);
  if (!db) return std::move(db.error());
  h.rendered = std::move(db).value();
  return {};
}

// The read tables' render handler, which finds the store in `cell` once
// the core link is up.
store::RenderHandler make_render_handler(const services::RenderedDb& rendered, std::shared_ptr<StoreCell> cell) {
  auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(rendered, tables_of(std::move(cell)));
  return render::render_hook(
      rendered, [renderer](std::span<const store::RenderRow> rows) { return renderer->render(rows); },
      [] { return notify::existing_service(); });
}

// The desktop never attaches to a descriptor it inherited.
constexpr const char* kInprocRefused = "InprocFd boot is unix-only; desktop uses Kernel::Socket";
void refuse_inherited_descriptor(const services::CoreAccess& core_access) {
  if (std::holds_alternative<services::CoreAccess::InprocFd>(core_access.how)) {
    base::log_line(kInprocRefused);
    std::fflush(stderr);
    std::abort();
  }
}

// The core link and the document store, whose renders reach the page
// through `notifier`; the store is handed to the render handler's cell.
base::Status start_core_link(BackendHandles& h, const services::CoreAccess& core_access, const std::string& app_name,
                             std::shared_ptr<keyslots::AppSecrets> vault,
                             std::shared_ptr<app_base::RenderNotifier> notifier, StoreCell& store_cell) {
  auto started = services::start(core_access, h.state_dir, app_name, std::move(vault), app_base::notifier_handler(notifier));
  if (!started) return std::move(started.error());
  h.services = std::move(started).value();
  std::lock_guard lk(store_cell.lock);
  store_cell.store = h.services->store;
  return {};
}

// The bridge and with it the page's server, carrying the app base's own
// methods in their places of the one registration table.
sdk::RpcServer& start_page_server(BackendHandles& h) {
  h.bridge = std::make_shared<app_base::Bridge>(sdk::RpcServer());
  sdk::RpcServer& server = h.bridge->server();
  register_places(SetupHandles{server, h.services, h.bus, h.rendered, h.blob_store, h.shared_state, nullptr},
                  Registration::When::AppBase);
  h.core_watch = app_base::boot::start_core_watch(h.bus, *h.services);
  return server;
}

// The transfer family's methods, once its service runs.
void register_transfer_methods(BackendHandles& h, sdk::RpcServer& server) {
  register_places(SetupHandles{server, h.services, h.bus, h.rendered, h.blob_store, h.shared_state, h.transfer,
                               h.transfer_slot, h.lent},
                  Registration::When::AfterTransfer);
}

// What the sync engine will ask of the backend.
void make_sync_callbacks(BackendHandles& h) {
  h.pull_roots = pulls::pull_roots_callback(h.rendered, h.shared_state);
  h.pull_finished = pulls::invite_signal_closure({h.rendered, h.services, h.bus, h.transfer_slot, h.shared_state});
}

base::Status open_sync_cursors(BackendHandles& h) {
  auto progress = open_sync_progress(*h.services, h.state_dir);
  if (!progress) return std::move(progress.error());
  h.sync_progress = std::move(progress).value();
  return {};
}

// The forum sync's state, and its start when a forum is followed.
std::shared_ptr<forums::ForumPeers> start_forum_sync(BackendHandles& h) {
  auto forum_peers = forums::ForumPeers::create(h.services->store, h.sync_progress);
  h.bus->add_listener(forums::trigger_sync_listener(forum_peers));
  return forum_peers;
}

// The transfer service, and sync started once with the pull roots and the
// pull-finished follow-up of the state documents; the service's worker
// starts after sync.
base::Status start_transfer(BackendHandles& h, std::shared_ptr<forums::ForumPeers> forum_peers) {
  auto transfers = std::make_shared<transfer::TransferService>(h.bus, h.blob_store);
  pulls::SyncSetup sync;
  sync.pull_roots = h.pull_roots;
  sync.pull_finished = h.pull_finished;
  sync.progress = h.sync_progress;
  sync.forum_peers = std::move(forum_peers);
  sync.lent = h.lent;
  auto started = pulls::start_sync(h.services, h.bus, transfers, std::move(sync));
  if (!started) return std::move(started.error());
  if (auto worker = transfers->start_worker(); !worker.ok()) return std::move(worker).error();
  h.transfer = std::move(transfers);
  h.sync = std::move(started).value();
  return {};
}

}  // namespace

base::Result<BackendHandles> boot_backend(const std::filesystem::path& state_dir, const services::CoreAccess& core_access,
                                          const std::string& app_name) {
  BackendHandles h;
  h.state_dir = state_dir;
  if (auto made = make_state_folder(state_dir); !made.ok()) return std::move(made).error();
  auto vault = open_vault(state_dir, app_name);
  if (!vault) return std::move(vault.error());
  if (auto opened = open_blob_store(h, *vault.value()); !opened.ok()) return std::move(opened).error();
  if (auto opened = open_rendered_db(h, *vault.value()); !opened.ok()) return std::move(opened).error();
  auto store_cell = std::make_shared<StoreCell>();
  store::RenderHandler render = make_render_handler(h.rendered, store_cell);
  // Filled by the backend set-up.
  h.shared_state = std::make_shared<SharedState>();
  refuse_inherited_descriptor(core_access);
  h.bus = std::make_shared<app_base::SignalBus>();
  auto notifier = std::make_shared<app_base::RenderNotifier>(std::move(render), h.bus);
  if (auto started = start_core_link(h, core_access, app_name, vault.value(), notifier, *store_cell); !started.ok())
    return std::move(started).error();
  sdk::RpcServer& server = start_page_server(h);
  // Before the set-up: the restore's follow-up reads it once files are in.
  h.transfer_slot = std::make_shared<TransferSlot>();
  setup(server, h.services, h.bus, h.rendered, h.blob_store, h.shared_state, h.transfer_slot);
  make_sync_callbacks(h);
  if (auto opened = open_sync_cursors(h); !opened.ok()) return std::move(opened).error();
  h.lent = lending::remove_partial_uploads(*h.services, h.shared_state);
  if (auto started = start_transfer(h, start_forum_sync(h)); !started.ok()) return std::move(started).error();
  register_transfer_methods(h, server);
  // A slot already filled keeps its value.
  h.transfer_slot->set(h.transfer);
  // Attachments referenced before this start and never fetched; nothing
  // waits for the scan.
  (void)pulls::auto_enqueue_task(h.rendered, h.transfer, &transfer::auto_enqueue_missing);
  return h;
}

base::Result<sorv_sync::ProgressStoreHandle> open_sync_progress(
    const services::Services& services, const std::filesystem::path& state_dir,
    const std::function<void(const base::SecretBytes<32>& key)>& on_key_wiped) {
  if (!services.secrets) return base::err("sync progress: services have no app secrets");
  base::SecretBytes<32> key = keyslots::at_rest_key(services.secrets->master_key(), "sync_progress");
  auto opened = app_base::SyncProgress::open(state_dir, key);
  base::secure_wipe(key.data(), key.size());
  if (on_key_wiped) on_key_wiped(key);
  if (!opened) return std::move(opened.error());
  return sorv_sync::ProgressStoreHandle(std::move(opened).value());
}

base::Status write_app_id(const std::filesystem::path& state_dir, const keyslots::AppSecrets& vault) {
  const std::string text = base::to_hex(base::ByteView(app_credential::public_key_digest(vault))) + "\n";
  const std::filesystem::path target = state_dir / quorin::config::app_id_file;
  base::Bytes held;
  if (!base::read_file(target, held) && std::string(held.begin(), held.end()) == text) return {};
  base::FileFailure failure;
  const base::ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!base::replace_file(target, target.string() + ".tmp", bytes, failure))
    return base::err("app-id: " + failure.path.string() + ": " + failure.ec.message());
  return {};
}

void BackendOwner::stop() {
  std::lock_guard lk(lock_);
  if (stopped_) return;
  stopped_ = true;
  if (handles_.sync) handles_.sync->stop();
  handles_.core_watch.reset();
  if (handles_.services && handles_.services->app) {
    std::unique_ptr<sdk::App> link;
    {
      std::lock_guard app_lock(handles_.services->app->lock);
      link = std::move(handles_.services->app->app);
    }
    // Outside the app mutex: the reader may be handing over an event.
    link.reset();
  }
}

app_base::BootedBackend to_booted(const std::shared_ptr<BackendOwner>& owner) {
  const BackendHandles& handles = owner->handles();
  app_base::BootedBackend b;
  b.state_dir = handles.state_dir;
  b.services = handles.services;
  b.bridge = handles.bridge;
  b.bus = handles.bus;
  b.manage_rest = [blob = handles.blob_store](const webshell::AppHandle& app) { app.manage(blob); };
  b.process_lifetime = owner;
  if (auto s = notify::existing_service()) b.notifier = s->notifier;
  return b;
}

}  // namespace backend
