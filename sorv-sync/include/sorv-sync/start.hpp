// The start of document sync, as an app makes it once at boot: the runner
// over the core link with its engine over the store, the app's own peer
// methods on the peer-facing server, and the change push that tells the
// peers subscribed to that server's "signals" that this app has something
// new. What comes back is one handle; dropping or stopping it ends sync.
//
// The change push: the first change after a quiet spell is pushed at once
// as ["document.changed"]; changes within 250 ms of a push are folded into
// one more push when that window ends (a "quorin-peer-notify-trail" thread
// waits it out); a steady stream gives one push per 250 ms and a last one
// after it stops.
//
// Thread safety: every member may be called from any thread. The change
// push has one lock, held only for its own fields, never while it pushes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/runner.hpp"

namespace store {
class Store;
}

namespace sorv_sync {

// The change push's window.
inline constexpr std::chrono::milliseconds kPushWindow{250};

// The change push. `push` sends ["document.changed"] to the peers; the
// clock and the timer are the system's unless a test gives its own.
class ChangePush : public std::enable_shared_from_this<ChangePush> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Clock {
    std::function<TimePoint()> now;
    // Runs the callable once `delay` has passed (default: on a new
    // "quorin-peer-notify-trail" thread that sleeps first).
    std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> run)> after;
  };

  static std::shared_ptr<ChangePush> create(std::function<void()> push, Clock clock = {});
  // A local change the peers should pull.
  void changed();

 private:
  ChangePush() = default;
  void trail();

  std::function<void()> push_;
  Clock clock_;
  std::mutex lock_;
  std::optional<TimePoint> last_push_;
  bool pending_ = false;
};

// Sends ["document.changed"] to every open "signals" request of `server`.
void emit_document_changed(sdk::RpcServer& server);

// What the app gives at the start: the engine's and the runner's options
// (the document types, the pull roots, the cursors, the hooks, the app's
// peer methods) and, for tests, the change push's clock.
struct SyncSettings {
  SyncOptions options;
  ChangePush::Clock push_clock;
};

// Sync once started. Stopping ends the runner's thread (the process never
// does; tests do); the destructor stops too.
class Sync {
 public:
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // A local change: the subscribed peers are told, within the window.
  void changed();
  // Asks for an immediate pull of the peers reached through `uid`.
  void trigger_pull(base::ByteView uid);
  // The peer-facing server and which peer owns each of its sessions.
  sdk::RpcServer server() const;
  std::shared_ptr<sorv_sync::runner::SessionPeers> session_peers() const;
  std::shared_ptr<SyncEngine> engine() const { return engine_; }
  void stop();

 private:
  friend sdk::ClientResult<std::unique_ptr<Sync>> start_sync(sdk::AppHandle, const std::string&, std::shared_ptr<store::Store>,
                                                        SyncSettings);
  Sync() = default;

  std::unique_ptr<sorv_sync::runner::Runner> runner_;
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<ChangePush> push_;
};

// Starts sync for the protocol named `app` over the core link `link` and
// `store` with `settings`. Fails only when the runner's thread cannot start
// ("spawn sync event loop").
sdk::ClientResult<std::unique_ptr<Sync>> start_sync(sdk::AppHandle link, const std::string& app,
                                               std::shared_ptr<store::Store> store, SyncSettings settings);

}  // namespace sorv_sync
