#include "transfer/service.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/env.hpp"

namespace transfer {

namespace {

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// A trail thread per window: it sleeps the window out, then runs.
void after_on_thread(std::chrono::steady_clock::duration delay, std::function<void()> run) {
  try {
    std::thread([delay, run = std::move(run)] {
      set_thread_name("quorin-peer-not");  // the kernel keeps 15 characters
      base::env().sleep_for(delay);
      run();
    }).detach();
  } catch (const std::system_error&) {
    // Not started: the next change after the window is pushed at once.
  }
}

}  // namespace

// ---- presence ----

CborValue::Array peer_to_value(const sdk::Peer& peer, bool online) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(peer.luid));
  m.emplace_back(CborValue::text("ruid"), CborValue::bytes(peer.ruid));
  m.emplace_back(CborValue::text("rhid"), CborValue::bytes(peer.rhid));
  m.emplace_back(CborValue::text("rsid"), CborValue::bytes(peer.rsid));
  m.emplace_back(CborValue::text("protocol"), CborValue::text(peer.protocol));
  m.emplace_back(CborValue::text("online"), CborValue::boolean(online));
  return {CborValue::map(std::move(m))};
}

void TransferService::emit(const std::string& name, CborValue::Array args) const {
  if (auto bus = bus_.lock()) bus->emit_signal(name, args);
}

std::vector<std::pair<sdk::Peer, sdk::RpcClient>> TransferService::online_peers() const {
  std::lock_guard lk(peers_lock_);
  std::vector<std::pair<sdk::Peer, sdk::RpcClient>> out;
  out.reserve(peers_.size());
  for (const auto& [key, entry] : peers_) out.push_back(entry);
  return out;
}

void TransferService::on_peer_online(const sdk::Peer& peer, const sdk::RpcClient& client) {
  {
    std::lock_guard lk(peers_lock_);
    peers_.insert_or_assign(sdk::peer_key(peer), std::make_pair(peer, client));
  }
  generation_.fetch_add(1);
  if (forum_peers_) forum_peers_->watch_peer_signals(peer, client);
  emit("peer.online", peer_to_value(peer, true));
}

void TransferService::on_peer_offline(const sdk::Peer& peer) {
  {
    std::lock_guard lk(peers_lock_);
    peers_.erase(sdk::peer_key(peer));
  }
  if (forum_peers_) forum_peers_->unwatch_peer_signals(peer);
  emit("peer.offline", peer_to_value(peer, false));
}

// ---- after a pull ----

std::function<void(bool)> on_pull_finished(std::weak_ptr<app_base::SignalBus> bus, std::function<void(bool)> then) {
  return [bus = std::move(bus), then = std::move(then)](bool changed) {
    if (changed)
      if (auto b = bus.lock()) b->emit_signal("peer.notify", {});
    if (then) then(changed);
  };
}

// ---- the change push ----

void emit_document_changed(sdk::RpcServer& server) {
  server.emit("signals", CborValue::array({CborValue::text("document.changed")}));
}

std::shared_ptr<PeerNotify> PeerNotify::create(std::function<void()> push, Clock clock) {
  auto p = std::shared_ptr<PeerNotify>(new PeerNotify());
  p->push_ = std::move(push);
  if (!clock.now) clock.now = [] { return base::env().monotonic_now(); };
  if (!clock.after) clock.after = &after_on_thread;
  p->clock_ = std::move(clock);
  return p;
}

void PeerNotify::on_signal(const std::string& name, const CborValue::Array&) {
  if (name != "peer.notify") return;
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

void PeerNotify::trail() {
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

// ---- the start ----

base::Result<Started> spawn(const services::SharedServices& services, const std::shared_ptr<app_base::SignalBus>& bus,
                            SyncSetup setup) {
  Started started;
  started.service = std::make_shared<TransferService>(bus, setup.forum_peers);

  app_base::sync::RunnerOptions options;
  options.runtime = setup.runtime;
  options.types = kDiscoveredTypes;
  options.pull_roots = std::move(setup.pull_roots);
  options.progress = std::move(setup.progress);
  options.on_pull_done = on_pull_finished(bus, std::move(setup.pull_finished));
  options.on_online = [service = started.service](const sdk::Peer& peer, const sdk::RpcClient& client) {
    service->on_peer_online(peer, client);
  };
  options.on_offline = [service = started.service](const sdk::Peer& peer) { service->on_peer_offline(peer); };

  started.runner = services ? app_base::sync::start_runner(*services, bus, "quorin", std::move(options),
                                                           setup.runner_spawn)
                            : nullptr;
  if (!started.runner) return base::err("transfer.spawn: kernel attached");

  if (auto server = started.runner->peer_server()) {
    auto notify = PeerNotify::create([server = *server]() mutable { emit_document_changed(server); },
                                     std::move(setup.push_clock));
    bus->add_listener([notify](const std::string& name, const CborValue::Array& args) { notify->on_signal(name, args); });
    if (setup.forum_peers) {
      forums::register_sync_method(
          *server,
          [peers = started.runner->session_peers()](uint64_t session) -> std::optional<sdk::Peer> {
            return peers ? peers->find(session) : std::nullopt;
          },
          setup.forum_peers);
    }
  }
  return started;
}

}  // namespace transfer
