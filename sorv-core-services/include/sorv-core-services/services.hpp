// The core services: how the app reaches the core and opens its stores.
//
// services::start attaches the app to the core and opens the document
// store over `ds.db`. Two modes, chosen by the CoreAccess: a client of a core in
// another process, over its Unix-domain socket (the desktop's mode), or a
// core on a thread of this process, over the in-process transport. In the
// socket mode the login may be held until a user approves the app in the
// dashboard; the start waits for it (no time limit: the user decides), and
// the LoginStateCell follows what the core reports meanwhile. A refused
// login fails the start; nothing retries it.
//
// The login and the opening of the databases run on the runtime's
// blocking pool; the caller's thread waits with base::block_on, so no task
// worker is held through an approval.
//
// Errors are the texts the set-up step prints after "failed to start: ":
// "services init (unix): services: connect to kernel via unix socket: …",
// "services init (unix): services: open ds: …", "create state dir …",
// "chdir …", "spawn kernel: …", "kernel inproc fd 0 never became available",
// "services init: services: connect to kernel via inproc: …".
//
// Thread safety: start runs once per process; Services may be shared by any
// number of threads (the core link behind "app mutex", the store and the
// persistence have their own locks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorv-sdk/app.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "sorv-core-services/login_state.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-keyslots/vault.hpp"

namespace core_services {

// The failure of an attach step; shown as "services: " + message.
struct ServicesError {
  std::string message;
  std::string text() const { return "services: " + message; }
};
template <typename T>
using AttachResult = base::Expected<T, ServicesError>;

// What tests may watch inside an attach: the login-state cell as soon as it
// exists (socket mode; the start returns it only after the login), and the
// `ds.db` key buffer after it was wiped, before its memory is released.
struct AttachHooks {
  std::function<void(services::LoginStateCell& cell)> on_cell;
  std::function<void(const base::SecretBytes<32>& key)> on_key_wiped;
};

}  // namespace core_services

namespace services {

// How the services reach the core.
struct CoreAccess {
  // A core in another process, listening on `path`.
  struct Socket {
    std::string path;
    std::vector<std::string> protocols;
    bool admin = false;
  };
  // A core on a thread of this process; admin rights are always asked.
  // `core_args` absent: "-t inproc -b -l".
  struct Embedded {
    std::vector<std::string> protocols;
    std::optional<std::vector<std::string>> core_args;
  };
  // The app end of an in-process socket of a core started elsewhere; the
  // desktop never builds it and start refuses it.
  struct InprocFd {
    int fd = -1;
    std::vector<std::string> protocols;
  };
  std::variant<Socket, Embedded, InprocFd> how;
};

// The handle of `rendered.db`: one keyed connection whose FifoMutex is the
// lock every user of the read tables takes.
using RenderedDb = sqlite::SharedConnection;

// What the backend reaches the core and its stores through. Releasing the
// last reference releases the fields in the order they are listed.
struct Services {
  std::shared_ptr<store::Store> store;
  std::filesystem::path state_dir;
  sdk::AppHandle app;  // null: calls to the core fail with "no kernel attached"
  std::shared_ptr<keyslots::AppSecrets> secrets;
  std::shared_ptr<sqlite::SqlitePersistence> persistence;  // the store's `ds.db` connection
  std::shared_ptr<LoginStateCell> login;

  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  // One core call by method name under "app mutex" (sdk::call_core).
  base::Result<cbor::CborValue> call_core(std::string_view method, cbor::CborValue args) const;
};
using SharedServices = std::shared_ptr<Services>;

// Attaches to the core and opens the stores in `state_dir` (created with its
// parents). `secrets` is the opened vault (required): its credential logs
// the app in and its master key derives the `ds.db` key. `render_handler`
// becomes the store's render hook (may be empty). Progress lines on
// standard error begin "sorv-app-base: ".
base::Result<SharedServices> start(const CoreAccess& core_access, const std::filesystem::path& state_dir,
                                   const std::string& app_name, std::shared_ptr<keyslots::AppSecrets> secrets,
                                   store::RenderHandler render_handler,
                                   const core_services::AttachHooks& hooks = {});

// Opens `ds.db` in `dir` with `key` and builds the store, signing and
// verifying through `app`. Errors: "create state dir: …", "open: …" (the
// file), "open ds: …" (key, cipher or schema), "spawn_blocking: …". The
// result has no app or secrets (the caller fills them) and a fresh cell.
base::Result<SharedServices> open_store_db(const std::filesystem::path& dir, const base::SecretBytes<32>& key,
                                           store::RenderHandler render_handler, sdk::AppHandle app);

// Opens `path` (`rendered.db` in the boot) keyed with `key`, in WAL mode with
// synchronous NORMAL, on the blocking pool. Errors: "open rendered db: " +
// the engine's text, or "spawn_blocking: …".
base::Result<RenderedDb> open_db_blocking(const std::filesystem::path& path, const base::SecretBytes<32>& key);
// The same opening for another file: a failure to open, key or set up the
// file is `failure_prefix` + the engine's text (the key check's message for
// a file this key does not open); "spawn_blocking: …" stays as it is.
base::Result<sqlite::SharedConnection> open_db_blocking(const std::filesystem::path& path,
                                                        const base::SecretBytes<32>& key,
                                                        std::string_view failure_prefix);

}  // namespace services

namespace core_services {

// The socket mode: a fresh LoginStateCell fed by the login's status
// reports, a connection to `path`, the login (which may wait for approval),
// then the store. Errors: "connect to kernel via unix socket: " + the
// client's text, or the store's opening text.
AttachResult<services::SharedServices> attach_unix(const std::string& path, const std::vector<std::string>& protocols,
                                                   bool admin, const std::string& app_name,
                                                   const std::filesystem::path& state_dir,
                                                   std::shared_ptr<keyslots::AppSecrets> secrets,
                                                   store::RenderHandler render_handler, const AttachHooks& hooks = {});

// The embedded mode over the app end `fd` of an in-process slot (the core
// keeps `fd`; the link uses a duplicate): admin rights, no status reports,
// the cell stays normal. Errors: "connect to kernel via inproc: " + the
// client's text, or the store's opening text.
AttachResult<services::SharedServices> attach_inproc(int fd, const std::vector<std::string>& protocols,
                                                     const std::string& app_name,
                                                     const std::filesystem::path& state_dir,
                                                     std::shared_ptr<keyslots::AppSecrets> secrets,
                                                     store::RenderHandler render_handler, const AttachHooks& hooks = {});

}  // namespace core_services
