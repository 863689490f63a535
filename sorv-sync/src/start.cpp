#include "sorv-sync/start.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/cbor.hpp"
#include "base/env.hpp"

namespace sorv_sync {

namespace {

// A trail thread per window: it sleeps the window out, then runs.
void after_on_thread(std::chrono::steady_clock::duration delay, std::function<void()> run) {
  try {
    std::thread([delay, run = std::move(run)] {
      pthread_setname_np(pthread_self(), "quorin-peer-not");  // the kernel keeps 15 characters
      base::env().sleep_for(delay);
      run();
    }).detach();
  } catch (const std::system_error&) {
    // Not started: the next change after the window is pushed at once.
  }
}

}  // namespace

// ---- the change push ----

void emit_document_changed(sdk::RpcServer& server) {
  server.emit("signals", cbor::CborValue::array({cbor::CborValue::text("document.changed")}));
}

std::shared_ptr<ChangePush> ChangePush::create(std::function<void()> push, Clock clock) {
  auto p = std::shared_ptr<ChangePush>(new ChangePush());
  p->push_ = std::move(push);
  if (!clock.now) clock.now = [] { return base::env().monotonic_now(); };
  if (!clock.after) clock.after = &after_on_thread;
  p->clock_ = std::move(clock);
  return p;
}

void ChangePush::changed() {
  const TimePoint now = clock_.now();
  {
    std::lock_guard lk(lock_);
    // A clock reading before the last push counts as no time passed.
    if (last_push_ && (now < *last_push_ || now - *last_push_ < kPushWindow)) {
      pending_ = true;
      return;
    }
    last_push_ = now;
    pending_ = false;
  }
  push_();
  clock_.after(kPushWindow, [self = shared_from_this()] { self->trail(); });
}

void ChangePush::trail() {
  {
    std::lock_guard lk(lock_);
    const bool was_pending = pending_;
    pending_ = false;
    if (!was_pending) {
      last_push_.reset();
      return;
    }
    last_push_ = clock_.now();
  }
  push_();
  clock_.after(kPushWindow, [self = shared_from_this()] { self->trail(); });
}

// ---- sync once started ----

Sync::~Sync() { stop(); }

void Sync::changed() { push_->changed(); }

void Sync::trigger_pull(base::ByteView uid) { engine_->trigger_pull(uid); }

sdk::RpcServer Sync::server() const { return runner_->server(); }

std::shared_ptr<sorv_sync::runner::SessionPeers> Sync::session_peers() const { return runner_->session_peers(); }

void Sync::stop() {
  if (runner_) runner_->stop();
}

sdk::ClientResult<std::unique_ptr<Sync>> start_sync(sdk::AppHandle link, const std::string& app,
                                               std::shared_ptr<store::Store> store, SyncSettings settings) {
  auto runner = sorv_sync::runner::spawn(std::move(link), app, std::move(store), std::move(settings.options));
  if (!runner.ok()) return std::move(runner).error();
  auto sync = std::unique_ptr<Sync>(new Sync());
  sync->runner_ = std::move(runner).value();
  sync->engine_ = std::static_pointer_cast<SyncEngine>(sync->runner_->engine());
  // The push reaches the server weakly: the server's methods may hold what
  // holds this handle.
  sync->push_ = ChangePush::create(
      [server = sdk::WeakRpcServer(sync->runner_->server())] {
        if (auto alive = server.lock()) emit_document_changed(*alive);
      },
      std::move(settings.push_clock));
  return sync;
}

}  // namespace sorv_sync
