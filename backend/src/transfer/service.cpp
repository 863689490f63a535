#include "transfer/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "lending/store_methods.hpp"
#include "transfer/download.hpp"
#include "transfer/serve.hpp"

namespace transfer {

namespace {

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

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

std::vector<OnlinePeer> TransferService::online_peers() const {
  std::lock_guard lk(peers_lock_);
  std::vector<OnlinePeer> out;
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
  requeue_waiting();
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

// ---- the downloads ----

std::string_view state_text(DownloadState state) {
  switch (state) {
    case DownloadState::Queued: return "queued";
    case DownloadState::Active: return "active";
    case DownloadState::Completed: return "completed";
    case DownloadState::Failed: return "failed";
    case DownloadState::NoPeer: return "nopeer";
  }
  return "queued";
}

TransferService::TransferService(std::weak_ptr<app_base::SignalBus> bus, std::shared_ptr<blobstore::BlobStore> blobs,
                                 std::shared_ptr<forums::ForumPeers> forum_peers)
    : bus_(std::move(bus)), blobs_(std::move(blobs)), forum_peers_(std::move(forum_peers)) {}

TransferService::~TransferService() {
  {
    std::lock_guard lk(control_->lock);
    control_->stop = true;
  }
  control_->changed.notify_all();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();  // it sees the stop once this turn returns
  else
    worker_.join();
}

void TransferService::wake_worker() {
  {
    std::lock_guard lk(control_->lock);
    control_->queued = true;
  }
  control_->changed.notify_all();
}

void TransferService::enqueue(const std::string& hash, int64_t priority) {
  if (blobs_ && blobs_->has(hash)) {
    std::lock_guard lk(status_lock_);
    if (!status_.count(hash)) {
      TransferStatus held;
      held.status = DownloadState::Completed;
      held.progress = 1.0;
      status_.emplace(hash, held);
    }
    return;
  }
  {
    std::lock_guard lk(status_lock_);
    auto it = status_.find(hash);
    if (it != status_.end() && (it->second.status == DownloadState::Queued || it->second.status == DownloadState::Active ||
                                it->second.status == DownloadState::Completed))
      return;
    TransferStatus fresh;
    fresh.priority = priority;
    status_.insert_or_assign(hash, fresh);
  }
  {
    std::lock_guard lk(queue_lock_);
    queue_.push_back(hash);
  }
  wake_worker();
}

void TransferService::requeue_waiting() {
  std::vector<std::string> taken;
  {
    std::lock_guard lk(waiting_lock_);
    taken.swap(waiting_);
  }
  if (taken.empty()) return;
  log_line("[transfer] requeueing " + std::to_string(taken.size()) + " waiting download(s)");
  {
    std::lock_guard status_lk(status_lock_);
    std::lock_guard queue_lk(queue_lock_);
    for (auto& hash : taken) {
      auto it = status_.find(hash);
      if (it != status_.end()) {
        if (it->second.status == DownloadState::Active || it->second.status == DownloadState::Completed) continue;
        it->second.status = DownloadState::Queued;
        it->second.error_reason.reset();
        ++it->second.retry_count;
      }
      queue_.push_back(std::move(hash));
    }
  }
  wake_worker();
}

std::unordered_map<std::string, TransferStatus> TransferService::status_snapshot() const {
  std::lock_guard lk(status_lock_);
  return status_;
}

void TransferService::record_failure(const std::string& hash, DownloadState state, const std::string& message,
                                     uint64_t generation, const Attempt* attempt) {
  CborValue::Map m;
  {
    std::lock_guard lk(status_lock_);
    if (attempt && attempt->cancelled.load()) return;
    auto& s = status_[hash];
    s.status = state;
    s.error_reason = message;
    m.emplace_back(CborValue::text("hash"), CborValue::text(hash));
    m.emplace_back(CborValue::text("status"), CborValue::text(std::string(state_text(state))));
    m.emplace_back(CborValue::text("progress"), CborValue::floating(s.progress));
    m.emplace_back(CborValue::text("retryCount"), CborValue::uinteger(s.retry_count));
    m.emplace_back(CborValue::text("bytesTransferred"), CborValue::uinteger(s.bytes_transferred));
    if (s.total_bytes) m.emplace_back(CborValue::text("totalBytes"), CborValue::uinteger(*s.total_bytes));
    m.emplace_back(CborValue::text("errorReason"), CborValue::text(message));
  }
  emit(state == DownloadState::NoPeer ? "download.nopeer" : "download.failed", {CborValue::map(std::move(m))});
  {
    std::lock_guard lk(waiting_lock_);
    if (std::find(waiting_.begin(), waiting_.end(), hash) == waiting_.end()) waiting_.push_back(hash);
  }
  // A peer that came online during the attempt emptied the waiting list
  // before this hash was on it.
  if (generation_.load() != generation) requeue_waiting();
}

bool TransferService::retry(const std::string& hash) {
  {
    std::lock_guard lk(status_lock_);
    auto it = status_.find(hash);
    if (it == status_.end()) return false;
    if (it->second.status != DownloadState::Failed) return true;
    TransferStatus fresh;
    fresh.priority = it->second.priority;
    it->second = fresh;
  }
  {
    std::lock_guard lk(waiting_lock_);
    std::erase(waiting_, hash);
  }
  {
    std::lock_guard lk(queue_lock_);
    queue_.push_back(hash);
  }
  wake_worker();
  return true;
}

bool TransferService::cancel(const std::string& hash) {
  {
    std::lock_guard status_lk(status_lock_);
    auto it = status_.find(hash);
    if (it == status_.end()) return false;
    const DownloadState state = it->second.status;
    if (state != DownloadState::Queued && state != DownloadState::Active && state != DownloadState::NoPeer) return true;
    status_.erase(it);
    if (running_ && running_->hash == hash) running_->cancelled.store(true);
    std::lock_guard queue_lk(queue_lock_);
    std::erase(queue_, hash);
  }
  std::lock_guard lk(waiting_lock_);
  std::erase(waiting_, hash);
  return true;
}

std::shared_ptr<Attempt> TransferService::attempt_for(const std::string& hash) {
  std::lock_guard lk(status_lock_);
  if (running_ && running_->hash == hash && !running_->cancelled.load()) return running_;
  running_ = std::make_shared<Attempt>();
  running_->hash = hash;
  return running_;
}

bool TransferService::update_for(const Attempt& attempt, const std::function<void(TransferStatus&)>& change) {
  std::lock_guard lk(status_lock_);
  if (attempt.cancelled.load()) return false;
  change(status_[attempt.hash]);
  return true;
}

std::shared_ptr<Attempt> TransferService::take_next(bool& empty) {
  std::lock_guard status_lk(status_lock_);
  std::string hash;
  {
    std::lock_guard queue_lk(queue_lock_);
    empty = queue_.empty();
    if (empty) return nullptr;
    hash = std::move(queue_.front());
    queue_.pop_front();
  }
  // Only a cancel takes a queued hash's entry away.
  if (!status_.count(hash)) return nullptr;
  running_ = std::make_shared<Attempt>();
  running_->hash = std::move(hash);
  return running_;
}

void TransferService::finish_attempt(const std::shared_ptr<Attempt>& attempt) {
  std::lock_guard lk(status_lock_);
  if (running_ == attempt) running_.reset();
}

bool TransferService::work_once() {
  bool empty = false;
  auto attempt = take_next(empty);
  if (!attempt) return !empty;
  const std::string& hash = attempt->hash;
  const uint64_t generation = generation_.load();
  const auto peers = online_peers();
  if (peers.empty()) {
    log_line("[transfer] no peers for " + hash + "; waiting for a peer");
    record_failure(hash, DownloadState::NoPeer, "waiting for a peer to come online", generation, attempt.get());
    finish_attempt(attempt);
    return true;
  }
  log_line("[transfer] downloading " + hash + " from " + std::to_string(peers.size()) + " peer(s)");
  bool any_failed = false;
  for (const auto& peer : peers) {
    auto result = download_from_peer(*this, peer, hash);
    switch (result.kind) {
      case DownloadResult::Kind::Fetched:
      case DownloadResult::Kind::Cancelled:
        finish_attempt(attempt);
        return true;
      case DownloadResult::Kind::NotHeld:
        log_line("[transfer] peer " + sdk::peer_key(peer.first) + " does not have " + hash);
        break;
      case DownloadResult::Kind::Failed:
        log_line("[transfer] peer " + sdk::peer_key(peer.first) + " failed for " + hash + ": " + result.error);
        any_failed = true;
        break;
    }
  }
  if (any_failed)
    record_failure(hash, DownloadState::Failed, "all peers failed", generation, attempt.get());
  else
    record_failure(hash, DownloadState::NoPeer, "no online peer has this file", generation, attempt.get());
  finish_attempt(attempt);
  return true;
}

base::Status TransferService::start_worker() {
  if (worker_.joinable()) return {};
  try {
    // Owned and joined: a thread still running at exit would hold its
    // per-thread crypto state past the end of the process.
    worker_ = std::thread([weak = weak_from_this(), control = control_] {
      set_thread_name("quorin-transfer");  // the kernel keeps 15 characters
      for (;;) {
        {
          std::lock_guard lk(control->lock);
          if (control->stop) return;
          control->queued = false;
        }
        bool worked = false;
        {
          auto self = weak.lock();
          if (!self) return;  // the service is gone (only tests let it go)
          worked = self->work_once();
        }
        if (worked) continue;
        std::unique_lock lk(control->lock);
        control->changed.wait(lk, [&] { return control->stop || control->queued; });
      }
    });
  } catch (const std::system_error& e) {
    return base::err(std::string("spawn transfer worker: ") + e.what());
  }
  return {};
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

forums::SessionPeerLookup peer_of_session(std::shared_ptr<sorv_sync::runner::SessionPeers> table) {
  return [table = std::move(table)](uint64_t session) -> std::optional<sdk::Peer> {
    return table ? table->find(session) : std::nullopt;
  };
}

base::Result<Started> spawn(const services::SharedServices& services, const std::shared_ptr<app_base::SignalBus>& bus,
                            std::shared_ptr<blobstore::BlobStore> blobs, SyncSetup setup) {
  Started started;
  started.service = std::make_shared<TransferService>(bus, std::move(blobs), setup.forum_peers);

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
  // On the server before the runner routes its first frame: a peer that saw
  // this app come online may ask for a file at once.
  options.serve = [blobs = started.service->blobs(), bus, lent = setup.lent, runtime = setup.runtime,
                   forum_peers = setup.forum_peers, push_clock = std::move(setup.push_clock)](
                      sdk::RpcServer& server, const std::shared_ptr<sorv_sync::runner::SessionPeers>& sessions) mutable {
    register_peer_methods(server, blobs, bus, peer_of_session(sessions));
    if (lent) {
      lending::StoreDeps deps;
      deps.store = lent;
      deps.peers = peer_of_session(sessions);
      deps.runtime = runtime;
      lending::register_store_methods(server, std::move(deps));
    }
    if (forum_peers) forums::register_sync_method(server, peer_of_session(sessions), forum_peers);
    // The bus keeps the listener; the peer server's methods keep the bus:
    // the listener reaches the server weakly, or both would live for ever.
    auto notify = PeerNotify::create(
        [server = sdk::WeakRpcServer(server)] {
          if (auto alive = server.lock()) emit_document_changed(*alive);
        },
        std::move(push_clock));
    bus->add_listener([notify](const std::string& name, const CborValue::Array& args) { notify->on_signal(name, args); });
  };

  started.runner = services ? app_base::sync::start_runner(*services, bus, "quorin", std::move(options),
                                                           setup.runner_spawn)
                            : nullptr;
  if (!started.runner) return base::err("transfer.spawn: kernel attached");

  if (auto worker = started.service->start_worker(); !worker.ok()) return std::move(worker).error();
  return started;
}

}  // namespace transfer
