/*
 * Brings up the app's services: a logged-in link to the core, the keyed document database and the
 * store on top of it. start() prepares the state folder, then either connects to a core over a
 * unix socket or spawns one in this process and waits for its descriptor. Both ways log in on the
 * blocking pool and then share open_stores, which derives the database key, opens the store and
 * wipes the key. The link is one shared slot, used by the store's signer and verifier as well as
 * by direct calls to the core. Errors gain a prefix naming the step that failed as they travel up.
 */
#include "sorv-core-services/services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "document-store/settle.hpp"
#include "sorv-sdk/core_link.hpp"
#include "base/env.hpp"
#include "base/runtime.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-core-services/embedded_core.hpp"
#include "sorv-sync/core_signer.hpp"

namespace services {

namespace {

// The line is built first and written with one call, so lines from several threads do not mix.
void log_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// In WAL mode, NORMAL syncs less often than FULL: a power cut may lose the latest commits but does
// not corrupt the file.
constexpr const char* kRenderedPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// Which step of a keyed open failed: the blocking-pool job itself, opening
// the file, or keying it and running its first statements.
struct KeyedOpenError {
  enum class Step : uint8_t { Pool, File, Key };
  Step step = Step::Pool;
  std::string message;  // Pool: "spawn_blocking: …"; else the engine's text

  // The message after the caller's prefix for a failed file or key step.
  std::string text(std::string_view file_prefix, std::string_view key_prefix) const {
    // A pool failure already carries "spawn_blocking: ", so neither of the caller's prefixes is
    // added.
    if (step == Step::Pool) return message;
    return std::string(step == Step::File ? file_prefix : key_prefix) + message;
  }
};

// Opens `path`, keys it with `key` and runs `script`, as one job on the
// blocking pool while the caller waits. The job keeps its own copy of the
// key, which wipes itself when the job ends; a failed connection is closed.
base::Expected<sqlite3*, KeyedOpenError> open_keyed(const std::filesystem::path& path,
                                                    const base::SecretBytes<32>& key, const char* script) {
  auto joined = base::block_on(base::Runtime::global().spawn_blocking(
      [path, key, script]() -> base::Expected<sqlite3*, KeyedOpenError> {
        auto opened = sqlite::open_connection(path);
        if (!opened.ok()) return KeyedOpenError{KeyedOpenError::Step::File, opened.error().message};
        sqlite3* db = opened.value();
        // The key goes in before the script, whose statements already work on the keyed file. A
        // failure of either call counts as the Key step.
        auto keyed = sqlite::apply_key(db, key);
        if (keyed.ok()) keyed = sqlite::exec_batch(db, script);
        if (!keyed.ok()) {
          sqlite3_close_v2(db);
          return KeyedOpenError{KeyedOpenError::Step::Key, keyed.error().message};
        }
        return db;
      }));
  if (!joined.ok()) return KeyedOpenError{KeyedOpenError::Step::Pool, "spawn_blocking: " + joined.error().text};
  return std::move(joined).value();
}

}  // namespace

// Goes from user to used: the store is let go before the persistence it writes through and the app
// link its signer holds. Each reset drops only this object's share, so a part that someone else
// still holds lives on.
Services::~Services() {
  store.reset();
  state_dir.clear();
  app.reset();
  secrets.reset();
  persistence.reset();
  login.reset();
}

base::Result<cbor::CborValue> Services::call_core(std::string_view method, cbor::CborValue args) const {
  return sdk::call_core(app, method, std::move(args));
}

// Leaves `app` and `secrets` of the result unset; open_stores fills them in. The folder must exist
// before the open, because the database file is created inside it.
base::Result<SharedServices> open_store_db(const std::filesystem::path& dir, const base::SecretBytes<32>& key,
                                           store::RenderHandler render_handler, sdk::AppHandle app) {
  if (std::error_code ec = base::create_private_folder(dir)) return base::err("create state dir: " + ec.message());

  auto opened = open_keyed(dir / sqlite::kDocumentDbName, key, sqlite::kSchemaScript);
  // A file that cannot be opened reads "open: …", a failed key or schema script reads "open ds:
  // …".
  if (!opened.ok()) return base::err(opened.error().text("open: ", "open ds: "));

  auto connection = std::make_shared<sqlite::Connection>(opened.value());
  // `connection` is moved away on the next line, so tracking has to come first.
  sqlite::track(connection);
  auto persistence = std::make_shared<sqlite::SqlitePersistence>(std::move(connection));
  auto store = std::make_shared<store::Store>(persistence);
  if (render_handler) store->with_render_handler(std::move(render_handler));
  // Both are attached before the store is handed out, so no caller sees it without them. They
  // share the handle that later becomes services->app.
  store->with_signer(std::make_shared<sorv_sync::CoreSigner>(app));
  store->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(app));

  auto services = std::make_shared<Services>();
  services->store = std::move(store);
  services->state_dir = dir;
  services->persistence = std::move(persistence);
  // A fresh cell, so `login` is never null; attach_unix later swaps in the one its login reports
  // feed.
  services->login = std::make_shared<LoginStateCell>();
  return services;
}

base::Result<RenderedDb> open_db_blocking(const std::filesystem::path& path, const base::SecretBytes<32>& key) {
  return open_db_blocking(path, key, "open rendered db: ");
}

base::Result<sqlite::SharedConnection> open_db_blocking(const std::filesystem::path& path,
                                                        const base::SecretBytes<32>& key,
                                                        std::string_view failure_prefix) {
  auto opened = open_keyed(path, key, kRenderedPragmas);
  // The same prefix serves both steps, so the text does not tell a failed open from a failed key.
  if (!opened.ok()) return base::err(opened.error().text(failure_prefix, failure_prefix));
  auto connection = std::make_shared<sqlite::Connection>(opened.value());
  sqlite::track(connection);
  return connection;
}

// The steps depend on each other: the folder must exist before chdir, the working directory must
// be set before the core's thread starts, and the descriptor must be published before the attach.
// Any access mode other than socket or embedded ends in the error at the bottom, after the folder
// was created.
base::Result<SharedServices> start(const CoreAccess& core_access, const std::filesystem::path& state_dir,
                                   const std::string& app_name, std::shared_ptr<keyslots::AppSecrets> secrets,
                                   store::RenderHandler render_handler, const core_services::AttachHooks& hooks) {
  if (std::error_code ec = base::create_private_folder(state_dir))
    return base::err("create state dir " + state_dir.string() + ": " + ec.message());
  log_line("sorv-app-base: state dir = " + state_dir.string());

  if (const auto* socket = std::get_if<CoreAccess::Socket>(&core_access.how)) {
    log_line("sorv-app-base: connecting to kernel at " + socket->path +
             " (admin=" + (socket->admin ? "true" : "false") + ")");
    auto attached = core_services::attach_unix(socket->path, socket->protocols, socket->admin, app_name, state_dir,
                                               std::move(secrets), std::move(render_handler), hooks);
    if (!attached.ok()) return base::err("services init (unix): " + attached.error().text());
    log_line("sorv-app-base: services initialised (socket-client)");
    return std::move(attached).value();
  }

  if (const auto* embedded = std::get_if<CoreAccess::Embedded>(&core_access.how)) {
    // The core writes its files into the working directory.
    if (::chdir(state_dir.c_str()) != 0)
      return base::err("chdir " + state_dir.string() + ": " + std::strerror(errno));
    // Shared with the core's thread, which holds its own reference. If the wait below times out
    // and this function returns, the core can still write to the slot.
    auto slot = std::make_shared<app_base::CoreSlot>();
    auto spawned = app_base::spawn_core_thread(app_base::core_argv(app_name, embedded->core_args), slot);
    if (!spawned.ok()) return base::err("spawn kernel: " + spawned.error().text);
    // The descriptor can only come from the thread just spawned. A core that quit at once shows up
    // here as a time-out, not as its own error.
    auto fd = app_base::wait_for_inproc_fd(slot->app_fd, 0, app_base::kInprocWait);
    if (!fd.ok()) return fd.error();
    log_line("sorv-app-base: kernel inproc fd = " + std::to_string(fd.value()));
    auto attached = core_services::attach_inproc(fd.value(), embedded->protocols, app_name, state_dir,
                                                 std::move(secrets), std::move(render_handler), hooks);
    if (!attached.ok()) return base::err("services init: " + attached.error().text());
    log_line("sorv-app-base: services initialised (embedded)");
    return std::move(attached).value();
  }

  return base::err("services init: the in-process descriptor mode is not started by the services");
}

}  // namespace services

namespace core_services {

namespace {

using services::SharedServices;

// Logs in on the blocking pool while the caller waits.
sdk::ClientResult<std::unique_ptr<sdk::App>> connect_on_pool(std::function<sdk::ClientResult<std::unique_ptr<sdk::App>>()> job,
                                                             std::string* pool_error) {
  auto joined = base::block_on(base::Runtime::global().spawn_blocking(std::move(job)));
  if (!joined.ok()) {
    *pool_error = "spawn_blocking: " + joined.error().text;
    return sdk::ClientError::io(*pool_error);
  }
  return std::move(joined).value();
}

// Steps shared by both modes once the app is logged in: the link behind
// "app mutex", the `ds.db` key, the store, the key wiped whatever happened.
AttachResult<SharedServices> open_stores(std::unique_ptr<sdk::App> app, const std::filesystem::path& state_dir,
                                         std::shared_ptr<keyslots::AppSecrets> secrets,
                                         store::RenderHandler render_handler, const AttachHooks& hooks) {
  // The store gets a copy of this handle and the services keep the same one, so all calls go
  // through a single link.
  auto link = std::make_shared<sdk::AppSlot>();
  link->app = std::move(app);
  base::SecretBytes<32> key = keyslots::at_rest_key(secrets->master_key(), "ds");
  auto opened = services::open_store_db(state_dir, key, std::move(render_handler), link);
  // Wiping comes before the check of `opened`, so a failed open passes through it too. The hook
  // then receives the buffer after the wipe, which lets a test look at its content.
  base::secure_wipe(key.data(), key.size());
  if (hooks.on_key_wiped) hooks.on_key_wiped(key);
  if (!opened.ok()) return ServicesError{opened.error().text};
  auto services = std::move(opened).value();
  services->app = std::move(link);
  services->secrets = std::move(secrets);
  return services;
}

}  // namespace

// The login cell is made before the connection, because reports such as "pending" arrive while the
// login is still waiting. The on_cell hook runs at that point, so a caller can add watchers before
// the first report.
AttachResult<SharedServices> attach_unix(const std::string& path, const std::vector<std::string>& protocols, bool admin,
                                         const std::string& app_name, const std::filesystem::path& state_dir,
                                         std::shared_ptr<keyslots::AppSecrets> secrets,
                                         store::RenderHandler render_handler, const AttachHooks& hooks) {
  static constexpr const char* kPrefix = "connect to kernel via unix socket: ";
  if (!secrets) return ServicesError{std::string(kPrefix) + "app credential: no vault given"};
  auto cell = std::make_shared<services::LoginStateCell>();
  if (hooks.on_cell) hooks.on_cell(*cell);

  sdk::ConnectOptions options;
  options.credential = secrets;
  options.protocols = protocols;
  options.admin = admin;
  // The callback holds the cell and the name by value: the options also go into the reconnect data
  // and may outlive this call.
  options.on_status = std::make_shared<const std::function<void(const sdk::HandshakeStatus&)>>(
      [name = app_name, cell](const sdk::HandshakeStatus& status) {
        services::report_login_status(name, *cell, status);
      });

  std::string pool_error;
  // The job captures by reference, which works only because connect_on_pool waits for it before
  // these locals go away.
  auto app = connect_on_pool(
      [&]() -> sdk::ClientResult<std::unique_ptr<sdk::App>> {
        auto socket = sdk::connect_local(path);
        if (!socket.ok()) return socket.error();
        // Carries the same options, path and name as this first login. attach_inproc passes
        // nothing here, as it has no path to connect to again.
        sdk::ReconnectInfo reconnect{options, path, app_name};
        return sdk::App::connect(std::move(socket).value(), app_name, options, std::move(reconnect));
      },
      &pool_error);
  // A pool failure reads "connect to kernel via unix socket: spawn_blocking: …"; otherwise the
  // client error's text follows the prefix.
  if (!app.ok()) return ServicesError{kPrefix + (pool_error.empty() ? app.error().display() : pool_error)};

  auto services = open_stores(std::move(app).value(), state_dir, std::move(secrets), std::move(render_handler), hooks);
  // Replaces the fresh cell from open_store_db with the one that has been receiving reports since
  // before the login.
  if (services.ok()) services.value()->login = std::move(cell);
  return services;
}

// Unlike attach_unix, this asks for admin rights every time and installs no status callback. The
// services therefore keep the cell that open_store_db made, and login reports do not reach it.
AttachResult<SharedServices> attach_inproc(int fd, const std::vector<std::string>& protocols,
                                           const std::string& app_name, const std::filesystem::path& state_dir,
                                           std::shared_ptr<keyslots::AppSecrets> secrets,
                                           store::RenderHandler render_handler, const AttachHooks& hooks) {
  static constexpr const char* kPrefix = "connect to kernel via inproc: ";
  if (!secrets) return ServicesError{std::string(kPrefix) + "app credential: no vault given"};

  sdk::ConnectOptions options;
  options.credential = secrets;
  options.protocols = protocols;
  options.admin = true;

  std::string pool_error;
  auto app = connect_on_pool(
      [&]() -> sdk::ClientResult<std::unique_ptr<sdk::App>> {
        // The core keeps its end of the pair; the link owns a duplicate.
        sdk::UniqueFd socket(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        // fcntl returns -1 on failure, which makes the descriptor invalid; errno is read before
        // any other call can change it.
        if (!socket.valid()) return sdk::ClientError::io(std::strerror(errno));
        return sdk::App::connect(std::move(socket), app_name, options, std::nullopt);
      },
      &pool_error);
  if (!app.ok()) return ServicesError{kPrefix + (pool_error.empty() ? app.error().display() : pool_error)};

  return open_stores(std::move(app).value(), state_dir, std::move(secrets), std::move(render_handler), hooks);
}

}  // namespace core_services
