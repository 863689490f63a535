#include "sorv-sync/runner.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/cbor_items.hpp"
#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/peer_bounds.hpp"
#include "protocol.hpp"
#include "reply_check.hpp"
#include "sorv-sync/peer_signals.hpp"

namespace sorv_sync {

bool sync_log_from(base::Env& env) { return env.variable("SORV_SYNC_LOG").has_value(); }

bool sync_log_enabled() {
  static const bool enabled = sync_log_from(base::env());
  return enabled;
}

base::Runtime& Engine::runtime() const { return base::Runtime::global(); }

}  // namespace sorv_sync

namespace sorv_sync::runner {

namespace {

std::string short_hex(base::ByteView id) { return base::to_hex(id).substr(0, 8); }

// For lines written where the identity cache is out of reach (a writer runs
// on any thread, without the app mutex).
std::string short_label(const sdk::Peer& peer) { return short_hex(peer.ruid) + ":" + short_hex(peer.rhid); }

void log_ended_session_answer(const sdk::Peer& peer) {
  base::log_line("rpc_app: " + short_label(peer) + ": answer for an ended session dropped");
}

bool has_ended(const std::shared_ptr<const std::atomic<bool>>& retired) { return retired && retired->load(); }

bool has_key(const cbor::CborValue& map, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (map.get(k)) return true;
  return false;
}

// Whether `value` holds more than `limit` items (itself included), counted
// until the answer is known.
bool items_beyond(const cbor::CborValue& value, size_t limit) {
  std::vector<const cbor::CborValue*> left{&value};
  size_t seen = 0;
  while (!left.empty()) {
    const cbor::CborValue* v = left.back();
    left.pop_back();
    if (++seen > limit) return true;
    if (const auto* a = v->as_array()) {
      for (const cbor::CborValue& e : *a) left.push_back(&e);
    } else if (const auto* m = v->as_map()) {
      for (const auto& [k, e] : *m) left.push_back(&k), left.push_back(&e);
    } else if (const auto* t = v->as_tag()) {
      left.push_back(&*t->value);
    }
  }
  return false;
}

// Why a peer's request frame is answered without running, as the answer's
// code and text: too many items, or the peer's open requests (`open`) at
// their bound. An {end} frame is never refused.
std::optional<std::pair<int64_t, std::string>> refusal_of(const cbor::CborValue& frame, size_t open) {
  using Refusal = std::pair<int64_t, std::string>;
  if (!frame.get("op")) return std::nullopt;
  if (items_beyond(frame, kMaxPeerRequestItems)) return Refusal{sdk::rpc_code::kTooLarge, kRequestTooLarge};
  if (open >= kMaxOpenPeerRequests) return Refusal{sdk::rpc_code::kUnavailable, kTooManyOpenRequests};
  return std::nullopt;
}

void set_thread_name(std::string name) {
  if (name.size() > 15) name.resize(15);  // the kernel's limit
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// Every reply this system writes has this form; read without decoding the
// frame, so a request costs the link's reader nothing.
bool looks_like_reply(const base::Bytes& d) {
  if (d.empty() || (d[0] >> 5) != 5) return false;
  size_t at = 0;
  switch (d[0] & 0x1f) {
    case 24: at = 2; break;
    case 25: at = 3; break;
    case 26: at = 5; break;
    case 27: at = 9; break;
    case 28: case 29: case 30: return false;
    default: at = 1; break;  // a length in the first byte, or indefinite
  }
  if (at + 4 > d.size() || d[at] != 0x63) return false;  // a text of three bytes
  const std::string_view key(reinterpret_cast<const char*>(d.data() + at + 1), 3);
  return key == "ack" || key == "err" || key == "sig" || key == "fin";
}

std::optional<sdk::Peer> SessionPeers::find(uint64_t session) {
  std::lock_guard lk(lock);
  auto it = peers.find(session);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

namespace {

cbor::CborValue peer_send_args(const sdk::Peer& peer, base::ByteView payload) {
  cbor::CborValue::Map target;
  target.emplace_back(cbor::CborValue::text("luid"), cbor::CborValue::bytes(peer.luid));
  target.emplace_back(cbor::CborValue::text("ruid"), cbor::CborValue::bytes(peer.ruid));
  target.emplace_back(cbor::CborValue::text("rhid"), cbor::CborValue::bytes(peer.rhid));
  target.emplace_back(cbor::CborValue::text("rsid"), cbor::CborValue::bytes(peer.rsid));
  target.emplace_back(cbor::CborValue::text("protocol"), cbor::CborValue::text(peer.protocol));
  return cbor::CborValue::array({cbor::CborValue::map(std::move(target)), cbor::CborValue::bytes(payload)});
}

// The core's refusal of a send for want of a link to the peer's host. The
// code alone says so: a reworded text must not stop the recovery.
bool no_link(const sdk::ClientError& e) {
  return e.kind == sdk::ClientError::Kind::Rpc && e.code == sdk::rpc_code::kNoConnection;
}

sdk::ClientResult<SendOutcome> outcome_of_error(const sdk::ClientError& e) {
  if (e.kind == sdk::ClientError::Kind::Rpc && e.code == kOutBufferFull) return SendOutcome::Blocked;
  return e;
}

}  // namespace

sdk::ClientResult<SendOutcome> peer_send(sdk::App& app, const sdk::Peer& peer, base::ByteView payload) {
  auto answer = app.client().one_shot("peer.send", peer_send_args(peer, payload));
  if (answer.ok()) return SendOutcome::Sent;
  return outcome_of_error(answer.error());
}

sdk::ClientResult<sdk::RpcClient::Submitted> peer_send_request(sdk::App& app, const sdk::Peer& peer, base::ByteView payload,
                                                     std::function<void()> on_answer) {
  return app.client().submit("peer.send", peer_send_args(peer, payload), std::move(on_answer));
}

sdk::ClientResult<SendOutcome> peer_send_outcome(base::TryRecv<sdk::ReplyItem> answer) {
  if (answer.status != base::RecvStatus::ok || !answer.value) return sdk::ClientError::disconnected();
  switch (answer.value->kind) {
    case sdk::ReplyItem::Kind::Ack:
    case sdk::ReplyItem::Kind::Sig:
      return SendOutcome::Sent;
    case sdk::ReplyItem::Kind::Failed:
      if (answer.value->error) return outcome_of_error(*answer.value->error);
      return sdk::ClientError::disconnected();
  }
  return sdk::ClientError::disconnected();
}

std::string peer_label(sdk::App& app, const sdk::Peer& peer) {
  const std::string short_remote = short_hex(peer.ruid);
  const std::string short_host = short_hex(peer.rhid);
  auto found = app.cached_identity(peer.ruid);
  if (!found.ok() || found.value() == nullptr) return short_remote + ":" + short_host;
  const sdk::IdentityInfo& id = *found.value();
  std::string label = id.name ? *id.name : short_remote;
  label += ":";
  auto host = std::find_if(id.hosts.begin(), id.hosts.end(), [&](const sdk::IdentityHost& h) { return h.host_id == peer.rhid; });
  label += host != id.hosts.end() && host->name ? *host->name : short_host;
  return label;
}

// ---- the writers ----

struct SyncRouter::Writers {
  base::Sender<OutgoingFrame> out_tx;
  base::Sender<std::pair<sdk::Peer, StreamItem>> stream_tx;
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
  sdk::ClientStatus queue(const sdk::Peer& peer, const cbor::CborValue& frame,
                    std::shared_ptr<const std::atomic<bool>> retired = nullptr, bool answer = false) {
    base::Bytes bytes = cbor::encode_to_vec(frame);
    if (bytes.size() > kMaxPeerFrame) return sdk::ClientError::frame_too_large(bytes.size());
    if (!out_tx.send(OutgoingFrame{peer, std::move(bytes), std::move(retired), answer}).ok())
      return sdk::ClientError::disconnected();
    woken();
    return {};
  }
};

SyncRouter::SyncRouter(Clock clock) : writers_(std::make_shared<Writers>()), clock_(std::move(clock)) {
  auto [out_tx, out_rx] = base::unbounded_channel<OutgoingFrame>();
  auto [stream_tx, stream_rx] = base::unbounded_channel<std::pair<sdk::Peer, StreamItem>>();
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

sdk::FrameWriter SyncRouter::frame_writer(const sdk::Peer& peer) const {
  return sdk::make_frame_writer([w = writers_, peer](const cbor::CborValue& frame) { return w->queue(peer, frame); });
}

sdk::ReplySink SyncRouter::reply_sink(const sdk::Peer& peer, std::shared_ptr<const std::atomic<bool>> retired) const {
  return sdk::make_reply_sink([w = writers_, peer, retired](const cbor::CborValue& frame) -> base::Status {
    if (has_ended(retired)) {
      log_ended_session_answer(peer);
      return sdk::ClientError::disconnected().to_error();
    }
    auto st = w->queue(peer, frame, retired, true);
    if (st.ok()) return {};
    if (st.error().kind == sdk::ClientError::Kind::FrameTooLarge)
      base::log_line("rpc_app: answer to " + short_label(peer) + " dropped: " + st.error().display());
    return st.error().to_error();
  });
}

sdk::StreamHook SyncRouter::stream_hook(const sdk::Peer& peer, std::shared_ptr<const std::atomic<bool>> retired) const {
  return std::make_shared<const sdk::StreamHookFn>([w = writers_, peer, retired](sdk::Reply reply, sdk::ItemSource items) {
    const sdk::StreamOrder order = reply.stream_order();
    if (w->stream_tx.send({peer, StreamItem{std::move(reply), std::move(items), retired, order}}).ok()) w->woken();
  });
}

sdk::RpcServer SyncRouter::server_for_protocol(const std::string& protocol) {
  return servers_.try_emplace(protocol).first->second;
}

std::optional<sdk::RpcClient> SyncRouter::client_for(const sdk::Peer& peer) const {
  auto it = sessions_.find(sdk::PeerKey::of(peer));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.client;
}

std::optional<uint64_t> SyncRouter::session_for(const sdk::Peer& peer) const {
  auto it = sessions_.find(sdk::PeerKey::of(peer));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

bool SyncRouter::any_blocked() const {
  return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.second.blocked_since.has_value(); });
}

const PeerQueue* SyncRouter::queue(const sdk::PeerKey& key) const {
  auto it = queues_.find(key);
  return it == queues_.end() ? nullptr : &it->second;
}

void SyncRouter::end_all_sessions() const {
  // Retired before their calls end: a call a pull starts a moment later
  // (its task still runs) would otherwise be queued where no pass will
  // ever send it, and wait out its whole deadline; retired, its write fails.
  for (const auto& [key, s] : sessions_) {
    s.retired->store(true);
    s.client.drop_pending();
  }
}

void SyncRouter::drop_peer(const sdk::PeerKey& key) {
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

void SyncRouter::route(const sdk::AppEvent& event) {
  switch (event.kind) {
    case sdk::AppEvent::Kind::PeerOnline: {
      const sdk::Peer& p = event.peer;
      sdk::PeerKey key = sdk::PeerKey::of(p);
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
      sdk::FrameWriter writer = sdk::make_frame_writer([w = writers_, p, retired](const cbor::CborValue& frame) -> sdk::ClientStatus {
        if (retired->load()) return sdk::ClientError::disconnected();
        return w->queue(p, frame, retired);
      });
      sessions_.emplace(std::move(key), PeerSession{p.protocol, p, sdk::RpcClient(std::move(writer), first_id), session,
                                                    retired, std::nullopt});
      return;
    }
    case sdk::AppEvent::Kind::PeerOffline:
      drop_peer(sdk::PeerKey::of(event.peer));
      return;
    case sdk::AppEvent::Kind::Frame: {
      auto it = sessions_.find(sdk::PeerKey::of(event.peer));
      if (it == sessions_.end()) return;
      cbor::DecodeOptions options;
      options.max_depth = 256;
      auto frame = cbor::decode_bounded(event.data, options, kMaxPeerFrameItems);
      if (!frame.ok() || !frame->is_map()) return;
      const PeerSession& s = it->second;
      if (has_key(*frame, {"op", "end"})) {
        auto server = servers_.find(s.protocol);
        if (server == servers_.end()) return;
        if (auto refusal = refusal_of(*frame, server->second.open_requests(s.session))) {
          if (auto id = sdk::rpc_request_id(frame->get("id")))
            (void)(*reply_sink(s.peer, s.retired))(sdk::rpc_error_frame(*id, refusal->first, refusal->second));
          return;
        }
        // A synchronous handler answers on this thread, through the sink.
        sdk::RpcServer target = server->second;
        target.handle(*frame, reply_sink(s.peer, s.retired), stream_hook(s.peer, s.retired), s.session);
      } else if (has_key(*frame, {"ack", "err", "sig", "fin"})) {
        s.client.dispatch_reply(*frame);
      }
      return;
    }
    case sdk::AppEvent::Kind::Disconnected:
    case sdk::AppEvent::Kind::Reconnected:
      for (auto& [key, q] : queues_) q.blocked_since.reset();
      return;
    case sdk::AppEvent::Kind::Writable:
      for (auto& [key, q] : queues_) {
        if (q.peer.luid != event.luid || q.peer.ruid != event.ruid || q.peer.rhid != event.rhid) continue;
        q.blocked_since.reset();
        for (SendInFlight& f : q.in_flight) f.writable_seen = true;
      }
      return;
  }
}

// ---- the pump ----

void SyncRouter::fail_queue(sdk::App& app, PeerQueue& q, const std::string& cause) {
  base::log_line("rpc_app: peer.send failed for " + peer_label(app, q.peer) + ": " + cause);
  auto s = sessions_.find(q.key);
  if (s != sessions_.end()) s->second.client.fail_pending();
  for (const SendInFlight& f : q.in_flight) app.client().forget(f.id);
  q.in_flight.clear();
  q.frames.clear();
  q.items.clear();
  q.refused.clear();
  q.queued_bytes = 0;
}

namespace {

// Frames of the front stream that the core has not taken yet.
bool stream_frames_out(const PeerQueue& q) {
  return !q.refused.empty() ||
         std::any_of(q.in_flight.begin(), q.in_flight.end(), [](const SendInFlight& f) { return !f.from_frames; });
}

}  // namespace

std::optional<SendInFlight> SyncRouter::next_candidate(PeerQueue& q) {
  SendInFlight next;
  next.from_frames = false;
  const auto take_refused = [&] {
    next.item = std::move(q.refused.front().bytes);
    next.ordinal = q.refused.front().ordinal;
    q.refused.pop_front();
    next.again = true;
    return next;
  };
  const bool ahead = !q.in_flight.empty();
  if (ahead) {
    // Only a numbered stream writes ahead: its refused frames first, then
    // new ones once none of those is left or on its way, and a frame waits
    // until no stream frame is on its way.
    const SendInFlight& oldest = q.in_flight.front();
    if (oldest.from_frames || !q.frames.empty() || q.items.empty()) return std::nullopt;
    const StreamItem& front = q.items.front();
    if (front.order != sdk::StreamOrder::Numbered || q.in_flight.size() >= kNumberedStreamWindow) return std::nullopt;
    if (!q.refused.empty()) return take_refused();
    if (std::any_of(q.in_flight.begin(), q.in_flight.end(), [](const SendInFlight& f) { return f.again; }))
      return std::nullopt;
  } else if (!q.frames.empty()) {
    next.from_frames = true;
    return next;
  } else if (!q.refused.empty()) {
    return take_refused();
  }
  for (size_t attempts = q.items.size(); attempts > 0 && !q.items.empty(); --attempts) {
    StreamItem& item = q.items.front();
    if (!item.reply.is_open()) {
      q.items.pop_front();
      // Another stream starts only once nothing is on its way.
      if (ahead) return std::nullopt;
      continue;
    }
    std::optional<cbor::CborValue> value;
    if (!item.ended) {
      value = item.producer ? item.producer() : std::nullopt;
      if (!value) item.ended = true;
    }
    if (!value) {
      // The fin follows every frame of the stream.
      if (stream_frames_out(q)) return std::nullopt;
      StreamItem done = std::move(item);
      q.items.pop_front();
      std::move(done.reply).fin();
      continue;
    }
    base::Bytes bytes = cbor::encode_to_vec(sdk::rpc_response_frame("sig", item.reply.id(), std::move(*value)));
    if (bytes.size() > kMaxPeerFrame) {
      // The value is lost, the stream goes on with its next one.
      base::log_line("rpc_app: stream item to " + short_label(q.peer) + " dropped: " +
                     sdk::ClientError::frame_too_large(bytes.size()).display());
      continue;
    }
    q.queued_bytes += bytes.size();
    next.item = std::move(bytes);
    next.ordinal = q.next_ordinal++;
    return next;
  }
  return std::nullopt;
}

bool SyncRouter::settle(sdk::App& app, PeerQueue& q, const sdk::ClientResult<SendOutcome>& outcome, SendInFlight sent,
                        std::chrono::steady_clock::time_point now) {
  if (!outcome.ok()) {
    if (no_link(outcome.error())) {
      auto s = sessions_.find(q.key);
      if (s != sessions_.end()) s->second.refused_at = sent.notices;
    }
    fail_queue(app, q, outcome.error().display());
    return false;
  }
  if (outcome.value() == SendOutcome::Blocked) {
    // The frame stays first either way; after a notice it goes again now.
    // A refused stream frame takes its place among the refused ones by the
    // order they were first written.
    if (!sent.from_frames) {
      const auto at = std::upper_bound(q.refused.begin(), q.refused.end(), sent.ordinal,
                                       [](uint64_t ordinal, const RefusedFrame& r) { return ordinal < r.ordinal; });
      q.refused.insert(at, RefusedFrame{sent.ordinal, std::move(sent.item)});
    }
    if (sent.writable_seen) return true;
    q.blocked_since = now;
    return false;
  }
  if (sent.from_frames) {
    q.queued_bytes -= q.frames.front().size();
    q.frames.pop_front();
  } else {
    q.queued_bytes -= sent.item.size();
  }
  return true;
}

namespace {

// Past its hold after a 507 (then cleared), or not held at all.
bool hold_over(PeerQueue& q, std::chrono::steady_clock::time_point now) {
  if (!q.blocked_since) return true;
  if (now < *q.blocked_since || now - *q.blocked_since < kBlockedRetry) return false;
  q.blocked_since.reset();
  return true;
}

}  // namespace

bool SyncRouter::pump_queue(sdk::App& app, PeerQueue& q, std::chrono::steady_clock::time_point now) {
  // Sends of the runner's pump: their answers decide before anything else.
  while (!q.in_flight.empty()) {
    SendInFlight f = std::move(q.in_flight.front());
    q.in_flight.pop_front();
    auto got = f.answer.recv_for(std::max(f.deadline - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero()));
    sdk::ClientResult<SendOutcome> outcome = SendOutcome::Sent;
    if (got.status == base::RecvStatus::timed_out) {
      app.client().forget(f.id);
      outcome = sdk::ClientError::timeout(sdk::request_timeout());
    } else {
      outcome = peer_send_outcome(std::move(got));
    }
    // A refusal holds the queue, yet the answers behind it count: a frame
    // written after a refused one may have been taken.
    (void)settle(app, q, outcome, std::move(f), now);
  }
  if (!hold_over(q, now)) return false;
  int sent_items = 0;
  for (;;) {
    if (q.frames.empty() && sent_items >= kStreamItemsPerPass) return true;
    std::optional<SendInFlight> next = next_candidate(q);
    if (!next) return false;
    next->notices = app.online_notices(q.peer);
    auto outcome = peer_send(app, q.peer, next->from_frames ? q.frames.front() : next->item);
    const bool from_frames = next->from_frames;
    if (!settle(app, q, outcome, std::move(*next), now)) return false;
    if (!from_frames) ++sent_items;
  }
}

bool SyncRouter::step_queue(sdk::App& app, PeerQueue& q, std::chrono::steady_clock::time_point now) {
  // The answers taken so far, oldest first: the core answers in order.
  while (!q.in_flight.empty()) {
    SendInFlight& oldest = q.in_flight.front();
    auto got = oldest.answer.try_recv();
    sdk::ClientResult<SendOutcome> outcome = SendOutcome::Sent;
    if (got.status == base::RecvStatus::empty || got.status == base::RecvStatus::timed_out) {
      if (std::chrono::steady_clock::now() < oldest.deadline) break;  // its answer wakes us
      app.client().forget(oldest.id);
      outcome = sdk::ClientError::timeout(sdk::request_timeout());
    } else {
      outcome = peer_send_outcome(std::move(got));
    }
    SendInFlight f = std::move(oldest);
    q.in_flight.pop_front();
    (void)settle(app, q, outcome, std::move(f), now);  // a failure empties the queue
  }
  if (!hold_over(q, now)) return false;
  std::weak_ptr<Writers> writers = writers_;
  for (std::optional<SendInFlight> next = next_candidate(q); next; next = next_candidate(q)) {
    // Counted before the request goes out: a notice the reader takes after
    // the core's refusal must count as later.
    next->notices = app.online_notices(q.peer);
    auto sent = peer_send_request(app, q.peer, next->from_frames ? q.frames.front() : next->item, [writers] {
      if (auto w = writers.lock()) w->woken();
    });
    if (!sent.ok()) {
      fail_queue(app, q, sent.error().display());
      return false;
    }
    next->id = sent->id;
    next->answer = std::move(sent->answer);
    next->deadline = std::chrono::steady_clock::now() + sdk::request_timeout();
    q.in_flight.push_back(std::move(*next));
  }
  return false;
}

void SyncRouter::take_queued(sdk::App& app) {
  for (;;) {
    auto f = out_rx_.try_recv();
    if (!f) break;
    if (has_ended(f->retired)) {
      if (f->answer) log_ended_session_answer(f->peer);
      continue;
    }
    sdk::PeerKey key = sdk::PeerKey::of(f->peer);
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
    sdk::PeerKey key = sdk::PeerKey::of(s->first);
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
}

namespace {

bool drained(const PeerQueue& q) {
  return q.frames.empty() && q.items.empty() && q.refused.empty() && q.in_flight.empty();
}

}  // namespace

bool SyncRouter::pump(sdk::App& app) {
  take_queued(app);
  const auto now = clock_();
  bool left = false;
  for (auto& [key, q] : queues_) left = pump_queue(app, q, now) || left;
  std::erase_if(queues_, [](const auto& entry) { return drained(entry.second); });
  return left;
}

bool SyncRouter::send_without_waiting(sdk::App& app) {
  take_queued(app);
  const auto now = clock_();
  bool more = false;
  for (auto& [key, q] : queues_) more = step_queue(app, q, now) || more;
  std::erase_if(queues_, [](const auto& entry) { return drained(entry.second); });
  return more;
}

std::vector<sdk::Peer> SyncRouter::links_up(const sdk::App& app) {
  std::vector<sdk::Peer> up;
  for (auto& [key, s] : sessions_) {
    if (!s.refused_at || app.online_notices(s.peer) <= *s.refused_at) continue;
    s.refused_at.reset();
    up.push_back(s.peer);
  }
  return up;
}

bool SyncRouter::any_in_flight() const {
  return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q.second.in_flight.empty(); });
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
  sdk::AppHandle app;
  std::string protocol;
  SyncRouter router;
  std::shared_ptr<sorv_sync::Engine> engine;
  std::shared_ptr<SessionPeers> session_peers = std::make_shared<SessionPeers>();
  std::shared_ptr<PeerNames> names = std::make_shared<PeerNames>();
  std::function<void(const sdk::Peer&, const sdk::RpcClient&)> on_online;
  std::function<void(const sdk::Peer&)> on_offline;

  // The clients of the router's sessions, for replies taken on the link's
  // reader thread; written by the sync events thread as sessions change.
  std::mutex clients_lock;
  std::unordered_map<sdk::PeerKey, sdk::RpcClient, sdk::PeerKeyHash> clients;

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

  void start_signals(const sdk::PeerKey& key, const sdk::RpcClient& client) {
    reap_signal_threads();
    // Opened here rather than on the new thread: a replacement or a failed
    // send that fails the client's calls a moment later must end this
    // subscription too, not find it not yet opened.
    auto stream = client.stream("signals", cbor::CborValue::array());
    if (!stream.ok()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([key, stream = std::move(stream).value(), engine = engine, done]() mutable {
        set_thread_name("sync-peer-signals");
        sorv_sync::peer_signals_loop(key, std::move(stream), [&engine](const sdk::PeerKey& k) {
          if (engine) engine->spawn_pull(k);
        });
        done->store(true);
      });
      signal_threads.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
      // Without the subscription the peer is still pulled on its next online.
    }
  }

  void mirror_client(const sdk::Peer& p) {
    auto client = router.client_for(p);
    std::lock_guard lk(clients_lock);
    if (client) clients.insert_or_assign(sdk::PeerKey::of(p), std::move(*client));
    else clients.erase(sdk::PeerKey::of(p));
  }

  // On the link's reader thread: a reply of a peer with a session goes to
  // its client at once; everything else waits for the events thread.
  bool take_reply(const sdk::Peer& p, const base::Bytes& data) {
    if (!looks_like_reply(data)) return false;
    std::optional<sdk::RpcClient> client;
    {
      std::lock_guard lk(clients_lock);
      auto it = clients.find(sdk::PeerKey::of(p));
      if (it == clients.end()) return false;
      client = it->second;
    }
    cbor::DecodeOptions options;
    options.max_depth = 256;
    auto frame = cbor::decode_bounded(data, options, kMaxPeerFrameItems);
    if (!frame.ok() || !frame->is_map() || has_key(*frame, {"op", "end"})) return false;
    client->dispatch_reply(*frame);
    return true;
  }

  void follow_up(const sdk::AppEvent& event) {
    const sdk::Peer& p = event.peer;
    if (event.kind == sdk::AppEvent::Kind::PeerOnline || event.kind == sdk::AppEvent::Kind::PeerOffline) mirror_client(p);
    if (event.kind == sdk::AppEvent::Kind::PeerOffline) {
      const sdk::PeerKey key = sdk::PeerKey::of(p);
      if (engine) engine->peer_offline(key);
      {
        std::lock_guard lk(session_peers->lock);
        std::erase_if(session_peers->peers, [&](const auto& e) { return sdk::PeerKey::of(e.second) == key; });
      }
      if (on_offline) on_offline(p);
      return;
    }
    if (event.kind != sdk::AppEvent::Kind::PeerOnline) return;
    refresh_names();
    auto client = router.client_for(p);
    if (!client) return;
    const sdk::PeerKey key = sdk::PeerKey::of(p);
    if (engine) engine->peer_online(p.luid, std::make_shared<sorv_sync::PeerCaller>(key, p.ruid, *client));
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
      std::optional<sdk::AppEvent> event;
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
      std::vector<sdk::Peer> up;
      {
        std::lock_guard lk(app->lock);
        if (app->app) {
          left = router.send_without_waiting(*app->app);
          up = router.links_up(*app->app);
        }
      }
      // A peer whose link the core refused and has announced again starts
      // over as if it came online: whatever failed for want of the link
      // runs now, not at the peer's next trigger.
      for (sdk::Peer& p : up) {
        sdk::AppEvent again{sdk::AppEvent::Kind::PeerOnline, std::move(p), {}, {}, {}, {}};
        router.route(again);
        follow_up(again);
      }
      if (!event && !left && up.empty())
        wait(router.any_blocked() ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20));
    }
    // Every subscription ends with its session, so the signal threads can
    // be joined; a stop is no failure to report, so none of them (nor a
    // pass that calls the peer) says it ended with one.
    router.end_all_sessions();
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
  if (state_->app->app) {
    state_->app->app->set_event_hook({});
    state_->app->app->set_frame_filter({});
  }
}

Runner::~Runner() { stop(); }

sdk::ClientResult<std::unique_ptr<Runner>> spawn(sdk::AppHandle app, const std::string& protocol,
                                            std::shared_ptr<store::Store> store, sorv_sync::SyncOptions options) {
  auto names = std::make_shared<PeerNames>();
  Options runner;
  runner.on_online = std::move(options.on_online);
  runner.on_offline = std::move(options.on_offline);
  runner.serve = std::move(options.serve);
  runner.names = names;
  runner.engine = sorv_sync::SyncEngine::create(std::move(store), std::move(options), name_lookup(names));
  return spawn(std::move(app), protocol, std::move(runner));
}

sdk::ClientResult<std::unique_ptr<Runner>> spawn(sdk::AppHandle app, const std::string& protocol, Options options) {
  auto runner = std::unique_ptr<Runner>(new Runner());
  auto state = std::make_shared<Runner::State>(std::move(options.clock));
  state->app = std::move(app);
  state->protocol = protocol;
  state->engine = std::move(options.engine);
  state->on_online = std::move(options.on_online);
  state->on_offline = std::move(options.on_offline);
  if (options.names) state->names = std::move(options.names);

  sdk::RpcServer server = state->router.server_for_protocol(protocol);
  // Peers subscribe to learn of changes: the stream stays open for pushes.
  server.register_method("signals", [](sdk::MethodCall, sdk::Reply reply) {
    reply.sig(cbor::CborValue::array({cbor::CborValue::text("ok")}));
  });
  sorv_sync::protocol::Serving serving;
  serving.engine = state->engine;
  serving.peers = state->session_peers;
  sorv_sync::protocol::register_methods(server, std::move(serving));
  if (options.serve) options.serve(server, state->session_peers);

  std::weak_ptr<Runner::State> weak = state;
  auto wake = [weak] {
    if (auto s = weak.lock()) s->wake();
  };
  state->router.set_wake(wake);
  {
    std::lock_guard lk(state->app->lock);
    if (state->app->app) {
      state->app->app->set_event_hook(wake);
      state->app->app->set_frame_filter([weak](const sdk::Peer& p, const base::Bytes& data) {
        auto s = weak.lock();
        return s && s->take_reply(p, data);
      });
    }
  }

  runner->engine_ = state->engine;
  runner->server_ = state->router.server_for_protocol(protocol);
  runner->session_peers_ = state->session_peers;
  runner->state_ = state;
  try {
    runner->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error&) {
    return sdk::ClientError::io("spawn sync event loop");
  }
  return runner;
}

}  // namespace sorv_sync::runner
