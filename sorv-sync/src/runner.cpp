#include "sorv-sync/runner.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <system_error>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/core_link.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sync/engine.hpp"
#include "protocol.hpp"

namespace sdk {

namespace sync {

bool sync_log_from(base::Env& env) { return env.variable("SORV_SYNC_LOG").has_value(); }

bool sync_log_enabled() {
  static const bool enabled = sync_log_from(base::env());
  return enabled;
}

base::Runtime& Engine::runtime() const { return base::Runtime::global(); }

}  // namespace sync

namespace sync_runner {

namespace {

std::string short_hex(base::ByteView id) { return base::to_hex(id).substr(0, 8); }

// For lines written where the identity cache is out of reach (a writer runs
// on any thread, without the app mutex).
std::string short_label(const Peer& peer) { return short_hex(peer.ruid) + ":" + short_hex(peer.rhid); }

void log_ended_session_answer(const Peer& peer) {
  base::log_line("rpc_app: " + short_label(peer) + ": answer for an ended session dropped");
}

bool has_ended(const std::shared_ptr<const std::atomic<bool>>& retired) { return retired && retired->load(); }

bool has_key(const CborValue& map, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (map.get(k)) return true;
  return false;
}

void set_thread_name(std::string name) {
  if (name.size() > 15) name.resize(15);  // the kernel's limit
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

std::optional<Peer> SessionPeers::find(uint64_t session) {
  std::lock_guard lk(lock);
  auto it = peers.find(session);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

ClientResult<SendOutcome> peer_send(App& app, const Peer& peer, base::ByteView payload) {
  CborValue::Map target;
  target.emplace_back(CborValue::text("luid"), CborValue::bytes(peer.luid));
  target.emplace_back(CborValue::text("ruid"), CborValue::bytes(peer.ruid));
  target.emplace_back(CborValue::text("rhid"), CborValue::bytes(peer.rhid));
  target.emplace_back(CborValue::text("rsid"), CborValue::bytes(peer.rsid));
  target.emplace_back(CborValue::text("protocol"), CborValue::text(peer.protocol));
  auto answer = app.client().one_shot(
      "peer.send", CborValue::array({CborValue::map(std::move(target)), CborValue::bytes(payload)}));
  if (answer.ok()) return SendOutcome::Sent;
  const auto& e = answer.error();
  if (e.kind == ClientError::Kind::Rpc && e.code == kOutBufferFull) return SendOutcome::Blocked;
  return e;
}

std::string peer_label(App& app, const Peer& peer) {
  const std::string short_remote = short_hex(peer.ruid);
  const std::string short_host = short_hex(peer.rhid);
  auto found = app.cached_identity(peer.ruid);
  if (!found.ok() || found.value() == nullptr) return short_remote + ":" + short_host;
  const IdentityInfo& id = *found.value();
  std::string label = id.name ? *id.name : short_remote;
  label += ":";
  auto host = std::find_if(id.hosts.begin(), id.hosts.end(), [&](const IdentityHost& h) { return h.host_id == peer.rhid; });
  label += host != id.hosts.end() && host->name ? *host->name : short_host;
  return label;
}

// ---- the writers ----

struct SyncRouter::Writers {
  base::Sender<OutgoingFrame> out_tx;
  base::Sender<std::pair<Peer, StreamItem>> stream_tx;
  std::mutex wake_lock;
  std::function<void()> wake;

  void woken() {
    std::function<void()> w;
    {
      std::lock_guard lk(wake_lock);
      w = wake;
    }
    if (w) w();
  }

  // Encodes and queues one frame for `peer`; FrameTooLarge leaves the queue
  // alone, so one oversized frame never takes the peer's other frames down.
  ClientStatus queue(const Peer& peer, const CborValue& frame,
                    std::shared_ptr<const std::atomic<bool>> retired = nullptr, bool answer = false) {
    base::Bytes bytes = cbor::encode_to_vec(frame);
    if (bytes.size() > kMaxPeerFrame) return ClientError::frame_too_large(bytes.size());
    if (!out_tx.send(OutgoingFrame{peer, std::move(bytes), std::move(retired), answer}).ok())
      return ClientError::disconnected();
    woken();
    return {};
  }
};

SyncRouter::SyncRouter(Clock clock) : writers_(std::make_shared<Writers>()), clock_(std::move(clock)) {
  auto [out_tx, out_rx] = base::unbounded_channel<OutgoingFrame>();
  auto [stream_tx, stream_rx] = base::unbounded_channel<std::pair<Peer, StreamItem>>();
  writers_->out_tx = std::move(out_tx);
  writers_->stream_tx = std::move(stream_tx);
  out_rx_ = std::move(out_rx);
  stream_rx_ = std::move(stream_rx);
  if (!clock_) clock_ = [] { return base::env().monotonic_now(); };
}

SyncRouter::~SyncRouter() {
  out_rx_.close();
  stream_rx_.close();
  while (out_rx_.try_recv()) {
  }
  while (stream_rx_.try_recv()) {
  }
}

void SyncRouter::set_wake(std::function<void()> wake) {
  std::lock_guard lk(writers_->wake_lock);
  writers_->wake = std::move(wake);
}

FrameWriter SyncRouter::frame_writer(const Peer& peer) const {
  return make_frame_writer([w = writers_, peer](const CborValue& frame) { return w->queue(peer, frame); });
}

ReplySink SyncRouter::reply_sink(const Peer& peer, std::shared_ptr<const std::atomic<bool>> retired) const {
  return make_reply_sink([w = writers_, peer, retired](const CborValue& frame) -> base::Status {
    if (has_ended(retired)) {
      log_ended_session_answer(peer);
      return ClientError::disconnected().to_error();
    }
    auto st = w->queue(peer, frame, retired, true);
    if (st.ok()) return {};
    if (st.error().kind == ClientError::Kind::FrameTooLarge)
      base::log_line("rpc_app: answer to " + short_label(peer) + " dropped: " + st.error().display());
    return st.error().to_error();
  });
}

StreamHook SyncRouter::stream_hook(const Peer& peer, std::shared_ptr<const std::atomic<bool>> retired) const {
  return std::make_shared<const StreamHookFn>([w = writers_, peer, retired](Reply reply, ItemSource items) {
    if (w->stream_tx.send({peer, StreamItem{std::move(reply), std::move(items), retired}}).ok()) w->woken();
  });
}

RpcServer SyncRouter::server_for_protocol(const std::string& protocol) {
  return servers_.try_emplace(protocol).first->second;
}

std::optional<RpcClient> SyncRouter::client_for(const Peer& peer) const {
  auto it = sessions_.find(PeerKey::of(peer));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.client;
}

std::optional<uint64_t> SyncRouter::session_for(const Peer& peer) const {
  auto it = sessions_.find(PeerKey::of(peer));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

bool SyncRouter::any_blocked() const {
  return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.second.blocked_since.has_value(); });
}

const PeerQueue* SyncRouter::queue(const PeerKey& key) const {
  auto it = queues_.find(key);
  return it == queues_.end() ? nullptr : &it->second;
}

void SyncRouter::fail_all_pending() const {
  for (const auto& [key, s] : sessions_) s.client.fail_pending();
}

void SyncRouter::drop_peer(const PeerKey& key) {
  queues_.erase(key);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  PeerSession old = std::move(it->second);
  sessions_.erase(it);
  old.retired->store(true);
  next_ids_[key] = old.client.next_request_id();
  auto server = servers_.find(old.protocol);
  if (server != servers_.end()) server->second.close_session(old.session);
  old.client.fail_pending();
}

void SyncRouter::route(const AppEvent& event) {
  switch (event.kind) {
    case AppEvent::Kind::PeerOnline: {
      const Peer& p = event.peer;
      PeerKey key = PeerKey::of(p);
      drop_peer(key);
      auto server = servers_.find(p.protocol);
      if (server == servers_.end()) return;
      uint64_t session = server->second.open_session();
      // The client's writer dies with the session: a call of the old client
      // ended late (its {end}) must not reach the next session. The ids go
      // on from the old client's, so a late frame of the old session names
      // no request of the new one, on either side.
      auto next_id = next_ids_.find(key);
      const uint64_t first_id = next_id == next_ids_.end() ? 1 : next_id->second;
      auto retired = std::make_shared<std::atomic<bool>>(false);
      FrameWriter writer = make_frame_writer([w = writers_, p, retired](const CborValue& frame) -> ClientStatus {
        if (retired->load()) return ClientError::disconnected();
        return w->queue(p, frame, retired);
      });
      sessions_.emplace(std::move(key),
                        PeerSession{p.protocol, p, RpcClient(std::move(writer), first_id), session, retired});
      return;
    }
    case AppEvent::Kind::PeerOffline:
      drop_peer(PeerKey::of(event.peer));
      return;
    case AppEvent::Kind::Frame: {
      auto it = sessions_.find(PeerKey::of(event.peer));
      if (it == sessions_.end()) return;
      cbor::DecodeOptions options;
      options.max_depth = 256;
      auto frame = cbor::decode(event.data, options);
      if (!frame.ok() || !frame->is_map()) return;
      const PeerSession& s = it->second;
      if (has_key(*frame, {"op", "end"})) {
        auto server = servers_.find(s.protocol);
        if (server == servers_.end()) return;
        // A synchronous handler answers on this thread, through the sink.
        RpcServer target = server->second;
        target.handle(*frame, reply_sink(s.peer, s.retired), stream_hook(s.peer, s.retired), s.session);
      } else if (has_key(*frame, {"ack", "err", "sig", "fin"})) {
        s.client.dispatch_reply(*frame);
      }
      return;
    }
    case AppEvent::Kind::Disconnected:
    case AppEvent::Kind::Reconnected:
      for (auto& [key, q] : queues_) q.blocked_since.reset();
      return;
    case AppEvent::Kind::Writable:
      for (auto& [key, q] : queues_) {
        if (q.peer.luid == event.luid && q.peer.ruid == event.ruid && q.peer.rhid == event.rhid)
          q.blocked_since.reset();
      }
      return;
  }
}

// ---- the pump ----

void SyncRouter::fail_queue(App& app, PeerQueue& q, const std::string& cause) {
  base::log_line("rpc_app: peer.send failed for " + peer_label(app, q.peer) + ": " + cause);
  auto s = sessions_.find(q.key);
  if (s != sessions_.end()) s->second.client.fail_pending();
  q.frames.clear();
  q.items.clear();
  q.pending.reset();
  q.queued_bytes = 0;
}

bool SyncRouter::pump_queue(App& app, PeerQueue& q, std::chrono::steady_clock::time_point now) {
  if (q.blocked_since) {
    if (now < *q.blocked_since || now - *q.blocked_since < kBlockedRetry) return false;
    q.blocked_since.reset();
  }
  int sent_items = 0;
  for (;;) {
    const base::Bytes* candidate = nullptr;
    bool from_frames = false;
    if (!q.frames.empty()) {
      candidate = &q.frames.front();
      from_frames = true;
    } else if (sent_items >= kStreamItemsPerPass) {
      return true;
    } else if (q.pending) {
      candidate = &*q.pending;
    } else {
      for (size_t attempts = q.items.size(); attempts > 0 && !q.items.empty() && !candidate; --attempts) {
        StreamItem& item = q.items.front();
        if (!item.reply.is_open()) {
          q.items.pop_front();
          continue;
        }
        std::optional<CborValue> value = item.producer ? item.producer() : std::nullopt;
        if (!value) {
          StreamItem done = std::move(item);
          q.items.pop_front();
          std::move(done.reply).fin();
          continue;
        }
        base::Bytes bytes = cbor::encode_to_vec(rpc_response_frame("sig", item.reply.id(), std::move(*value)));
        if (bytes.size() > kMaxPeerFrame) {
          // The value is lost, the stream goes on with its next one.
          base::log_line("rpc_app: stream item to " + short_label(q.peer) + " dropped: " +
                     ClientError::frame_too_large(bytes.size()).display());
          continue;
        }
        q.queued_bytes += bytes.size();
        q.pending = std::move(bytes);
        candidate = &*q.pending;
      }
      if (!candidate) return false;
    }

    auto outcome = peer_send(app, q.peer, *candidate);
    if (!outcome.ok()) {
      fail_queue(app, q, outcome.error().display());
      return false;
    }
    if (outcome.value() == SendOutcome::Blocked) {
      q.blocked_since = now;
      return false;
    }
    q.queued_bytes -= candidate->size();
    if (from_frames) {
      q.frames.pop_front();
    } else {
      q.pending.reset();
      ++sent_items;
    }
  }
}

bool SyncRouter::pump(App& app) {
  for (;;) {
    auto f = out_rx_.try_recv();
    if (!f) break;
    if (has_ended(f->retired)) {
      if (f->answer) log_ended_session_answer(f->peer);
      continue;
    }
    PeerKey key = PeerKey::of(f->peer);
    auto [it, fresh] = queues_.try_emplace(key);
    if (fresh) {
      it->second.key = key;
      it->second.peer = f->peer;
    }
    it->second.queued_bytes += f->bytes.size();
    it->second.frames.push_back(std::move(f->bytes));
  }
  for (;;) {
    auto s = stream_rx_.try_recv();
    if (!s) break;
    if (has_ended(s->second.retired)) {
      log_ended_session_answer(s->first);
      continue;
    }
    PeerKey key = PeerKey::of(s->first);
    auto [it, fresh] = queues_.try_emplace(key);
    if (fresh) {
      it->second.key = key;
      it->second.peer = s->first;
    }
    it->second.items.push_back(std::move(s->second));
  }
  // A peer that takes nothing while its frames keep coming would otherwise
  // hold an ever-growing queue.
  for (auto& [key, q] : queues_) {
    if (q.queued_bytes > kMaxQueuedBytes) fail_queue(app, q, "outgoing queue over 64 MiB");
  }

  const auto now = clock_();
  bool left = false;
  for (auto& [key, q] : queues_) left = pump_queue(app, q, now) || left;
  std::erase_if(queues_, [](const auto& entry) {
    const PeerQueue& q = entry.second;
    return q.frames.empty() && q.items.empty() && !q.pending;
  });
  return left;
}

// ---- the runner ----

namespace {

NameLookup name_lookup(std::shared_ptr<PeerNames> names) {
  return [names = std::move(names)](base::ByteView uid) -> std::optional<std::string> {
    std::shared_lock lk(names->lock);
    auto it = names->names.find(std::string(uid.begin(), uid.end()));
    if (it == names->names.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace


struct Runner::State {
  AppHandle app;
  std::string protocol;
  SyncRouter router;
  std::shared_ptr<sync::Engine> engine;
  std::shared_ptr<SessionPeers> session_peers = std::make_shared<SessionPeers>();
  std::shared_ptr<PeerNames> names = std::make_shared<PeerNames>();
  std::function<void(const Peer&, const RpcClient&)> on_online;
  std::function<void(const Peer&)> on_offline;

  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool woken = false;
  std::atomic<bool> stop{false};

  struct SignalThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<SignalThread> signal_threads;  // the sync events thread only

  explicit State(SyncRouter::Clock clock) : router(std::move(clock)) {}

  void wake() {
    {
      std::lock_guard lk(wake_lock);
      woken = true;
    }
    wake_cv.notify_one();
  }

  void wait(std::chrono::milliseconds d) {
    std::unique_lock lk(wake_lock);
    wake_cv.wait_for(lk, d, [&] { return woken || stop.load(); });
    woken = false;
  }

  void reap_signal_threads() {
    std::erase_if(signal_threads, [](SignalThread& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
  }

  void refresh_names() {
    std::lock_guard lk(app->lock);
    if (!app->app || !app->app->load_identity_cache().ok()) return;
    std::unique_lock names_lock(names->lock);
    names->names.clear();
    for (const auto& [uid, id] : *app->app->identity_cache())
      if (id.name) names->names.emplace(uid, *id.name);
  }

  void start_signals(const std::string& key, const RpcClient& client) {
    reap_signal_threads();
    // Opened here rather than on the new thread: a replacement or a failed
    // send that fails the client's calls a moment later must end this
    // subscription too, not find it not yet opened.
    auto stream = client.stream("signals", CborValue::array());
    if (!stream.ok()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([key, stream = std::move(stream).value(), engine = engine, done]() mutable {
        set_thread_name("sync-peer-signals");
        peer_signals_loop(key, std::move(stream), [&engine](const std::string& k) {
          if (engine) engine->spawn_pull(k);
        });
        done->store(true);
      });
      signal_threads.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
      // Without the subscription the peer is still pulled on its next online.
    }
  }

  void follow_up(const AppEvent& event) {
    const Peer& p = event.peer;
    if (event.kind == AppEvent::Kind::PeerOffline) {
      const PeerKey key = PeerKey::of(p);
      if (engine) engine->peer_offline(key.text());
      {
        std::lock_guard lk(session_peers->lock);
        std::erase_if(session_peers->peers, [&](const auto& e) { return PeerKey::of(e.second) == key; });
      }
      if (on_offline) on_offline(p);
      return;
    }
    if (event.kind != AppEvent::Kind::PeerOnline) return;
    refresh_names();
    auto client = router.client_for(p);
    if (!client) return;
    const std::string key = peer_key(p);
    if (engine) engine->peer_online(p.luid, std::make_shared<sync::PeerCaller>(key, p.ruid, *client));
    if (auto session = router.session_for(p)) {
      std::lock_guard lk(session_peers->lock);
      session_peers->peers.insert_or_assign(*session, p);
    }
    start_signals(key, *client);
    if (on_online) on_online(p, *client);
  }

  void run() {
    set_thread_name(protocol + "-sync-events");
    while (!stop) {
      std::optional<AppEvent> event;
      {
        std::lock_guard lk(app->lock);
        if (app->app) {
          auto got = app->app->events().try_recv();
          if (got) event = std::move(got.value);
        }
      }
      if (event) {
        router.route(*event);
        follow_up(*event);
      }
      bool left = false;
      {
        std::lock_guard lk(app->lock);
        if (app->app) left = router.pump(*app->app);
      }
      if (!event && !left) wait(router.any_blocked() ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20));
    }
    // Every subscription ends with its failed client, so the signal
    // threads can be joined.
    router.fail_all_pending();
    for (auto& t : signal_threads) t.thread.join();
    signal_threads.clear();
  }
};

NameLookup Runner::name_of() const { return name_lookup(state_->names); }

void Runner::stop() {
  if (!state_) return;
  state_->stop = true;
  state_->wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(state_->app->lock);
  if (state_->app->app) state_->app->app->set_event_hook({});
}

Runner::~Runner() { stop(); }

ClientResult<std::unique_ptr<Runner>> spawn(AppHandle app, const std::string& protocol,
                                            std::shared_ptr<store::Store> store, sync::SyncOptions options) {
  auto names = std::make_shared<PeerNames>();
  Options runner;
  runner.on_online = std::move(options.on_online);
  runner.on_offline = std::move(options.on_offline);
  runner.serve = std::move(options.serve);
  runner.names = names;
  runner.engine = sync::SyncEngine::create(std::move(store), std::move(options), name_lookup(names));
  return spawn(std::move(app), protocol, std::move(runner));
}

ClientResult<std::unique_ptr<Runner>> spawn(AppHandle app, const std::string& protocol, Options options) {
  auto runner = std::unique_ptr<Runner>(new Runner());
  auto state = std::make_shared<Runner::State>(std::move(options.clock));
  state->app = std::move(app);
  state->protocol = protocol;
  state->engine = std::move(options.engine);
  state->on_online = std::move(options.on_online);
  state->on_offline = std::move(options.on_offline);
  if (options.names) state->names = std::move(options.names);

  RpcServer server = state->router.server_for_protocol(protocol);
  // Peers subscribe to learn of changes: the stream stays open for pushes.
  server.register_method("signals", [](MethodCall, Reply reply) {
    reply.sig(CborValue::array({CborValue::text("ok")}));
  });
  sync_protocol::Serving serving;
  serving.engine = state->engine;
  serving.peers = state->session_peers;
  sync_protocol::register_methods(server, std::move(serving));
  if (options.serve) options.serve(server, state->session_peers);

  std::weak_ptr<Runner::State> weak = state;
  auto wake = [weak] {
    if (auto s = weak.lock()) s->wake();
  };
  state->router.set_wake(wake);
  {
    std::lock_guard lk(state->app->lock);
    if (state->app->app) state->app->app->set_event_hook(wake);
  }

  runner->engine_ = state->engine;
  runner->server_ = state->router.server_for_protocol(protocol);
  runner->session_peers_ = state->session_peers;
  runner->state_ = state;
  try {
    runner->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error&) {
    return ClientError::io("spawn sync event loop");
  }
  return runner;
}

}  // namespace sync_runner

}  // namespace sdk
