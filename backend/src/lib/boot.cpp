#include "backend/boot.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "quorin-config/config.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-app-base/render_notifier.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "sorv-app-base/sync_progress.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-sdk/secrets.hpp"
#include "pull_finished.hpp"
#include "pull_roots.hpp"
#include "registrations.hpp"
#include "notify/service.hpp"
#include "render/hook.hpp"
#include "transfer/service.hpp"

namespace backend {

namespace {

// The store exists only once the services are up, after the render
// handler was made; the handler looks it up here.
struct StoreCell {
  std::mutex lock;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<store::Store> get() {
    std::lock_guard lk(lock);
    return store;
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

}  // namespace

base::Result<BackendHandles> boot_backend(const std::filesystem::path& state_dir, const services::Kernel& kernel,
                                          const std::string& app_name) {
  BackendHandles h;
  h.state_dir = state_dir;

  // 1. The state folder.
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return base::err(ec.message());

  // 2. The vault.
  auto secrets = secrets::open_app_secrets(state_dir, app_name);
  if (!secrets) return std::move(secrets.error());
  // The setup tool approves the login of this id; without the file the app
  // can still be approved elsewhere, so a failure is only reported.
  if (auto wrote = write_app_id(state_dir, *secrets.value()); !wrote.ok())
    std::fprintf(stderr, "[boot] %s\n", wrote.error().text.c_str());

  // 3. The blob store; the key is wiped when it leaves the scope.
  {
    base::SecretBytes<32> key = keyslots::at_rest_key(secrets.value()->master_key(), "files");
    auto files = filecrypt::FileStore::open(state_dir / "files", key);
    if (!files) return std::move(files.error());
    h.blob_store = std::make_shared<BlobStore>(BlobStore{std::move(files).value()});
  }

  // 4. rendered.db.
  {
    base::SecretBytes<32> key = keyslots::at_rest_key(secrets.value()->master_key(), "rendered");
    auto db = services::open_db_blocking(state_dir / "rendered.db", key);
    if (!db) return std::move(db.error());
    h.rendered = std::move(db).value();
  }

  // 5. The read tables' render handler.
  auto store_cell = std::make_shared<StoreCell>();
  auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(h.rendered, tables_of(store_cell));
  store::RenderHandler render = render::render_hook(
      h.rendered, [renderer](std::span<const store::RenderRow> rows) { return renderer->render(rows); },
      [] {
        auto s = notify::existing_service();
        return s ? s->notifier : nullptr;
      });

  // 6. The shared state, filled by the backend set-up.
  h.shared_state = std::make_shared<SharedState>();

  // 7. The desktop never attaches to a descriptor it inherited.
  if (std::holds_alternative<services::Kernel::InprocFd>(kernel.how)) {
    std::fprintf(stderr, "%s\n", kInprocRefused);
    std::fflush(stderr);
    std::abort();
  }

  // 8, 9. The signal bus and the render notifier.
  h.bus = std::make_shared<app_base::SignalBus>();
  auto notifier = std::make_shared<app_base::RenderNotifier>(std::move(render), h.bus);

  // 10. The core link and the document store.
  auto started = services::start(kernel, state_dir, app_name, secrets.value(), app_base::notifier_handler(notifier));
  if (!started) return std::move(started.error());
  h.services = std::move(started).value();
  {
    std::lock_guard lk(store_cell->lock);
    store_cell->store = h.services->store;
  }

  // 11. The bridge and with it the page's server.
  h.bridge = std::make_shared<app_base::Bridge>(sdk::RpcServer());
  sdk::RpcServer& server = h.bridge->server();

  // The app base's methods, the core watch, then the set-up's methods.
  const SetupHandles handles{server, h.services, h.bus, h.rendered, h.blob_store, h.shared_state};
  register_places(handles, Registration::When::AppBase);
  h.core_watch = app_base::boot::start_core_watch(h.bus, *h.services);
  setup(server, h.services, h.bus, h.rendered, h.blob_store, h.shared_state);

  // 21 to 23. What the sync engine will ask of the backend.
  h.pull_roots = lib::pull_roots_callback(h.rendered, h.shared_state);
  h.transfer_slot = std::make_shared<TransferSlot>();
  h.pull_finished = lib::invite_signal_closure({h.rendered, h.services, h.bus, h.transfer_slot, h.shared_state});

  // 24. The sync cursors.
  auto progress = open_sync_progress(*h.services, state_dir);
  if (!progress) return std::move(progress.error());
  h.sync_progress = std::move(progress).value();

  // 26. The forum sync's state, and its start when a forum is followed.
  auto forum_peers = forums::ForumPeers::create(h.services->store, h.sync_progress);
  h.bus->add_listener(forums::trigger_sync_listener(forum_peers));

  // 27. The transfer service, which starts sync with the pull roots and
  // the pull-finished follow-up of the state documents.
  {
    transfer::SyncSetup sync;
    sync.pull_roots = h.pull_roots;
    sync.pull_finished = h.pull_finished;
    sync.progress = h.sync_progress;
    sync.forum_peers = forum_peers;
    auto started = transfer::spawn(h.services, h.bus, std::move(sync));
    if (!started) return std::move(started.error());
    h.transfer = std::move(started.value().service);
    h.sync = std::move(started.value().runner);
  }

  // 28. The transfer methods.
  register_places(handles, Registration::When::AfterTransfer);

  return h;
}

base::Result<sdk::sync::ProgressStoreHandle> open_sync_progress(
    const services::Services& services, const std::filesystem::path& state_dir,
    const std::function<void(const base::SecretBytes<32>& key)>& on_key_wiped) {
  if (!services.secrets) return base::err("sync progress: services have no app secrets");
  base::SecretBytes<32> key = keyslots::at_rest_key(services.secrets->master_key(), "sync_progress");
  auto opened = app_base::SyncProgress::open(state_dir, key);
  base::secure_wipe(key.data(), key.size());
  if (on_key_wiped) on_key_wiped(key);
  if (!opened) return std::move(opened.error());
  return sdk::sync::ProgressStoreHandle(std::move(opened).value());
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

app_base::BootedBackend to_booted(BackendHandles handles) {
  app_base::BootedBackend b;
  b.state_dir = std::move(handles.state_dir);
  b.services = std::move(handles.services);
  b.bridge = std::move(handles.bridge);
  b.bus = std::move(handles.bus);
  b.manage_rest = [blob = std::move(handles.blob_store)](const webshell::AppHandle& app) { app.manage(blob); };
  b.process_lifetime = std::move(handles.core_watch);
  if (auto s = notify::existing_service()) b.notifier = s->notifier;
  return b;
}

}  // namespace backend
