// The sync runner: the one place where RPC frames between two app instances
// meet the core link. Between apps there is no protocol of its own: every
// request, answer and stream item is an ordinary RPC frame, encoded as one
// CBOR item and carried as the payload of one core `peer.send`.
//
// One thread, the sync events thread ("<protocol>-sync-events"), takes every
// event of the core link, one per pass:
//   PeerOnline   a session on the peer-facing server of the peer's protocol
//                and an RpcClient whose frames go to that peer (its ids go
//                on from where the peer's last client stopped); then the
//                engine hears of the peer, SessionPeers learns the session,
//                a "sync-peer-signals" thread subscribes to the peer's
//                `signals`, and the creator's on_online hook runs;
//   PeerOffline  the session, client and queue go; engine, SessionPeers and
//                on_offline hear of it;
//   Frame        a map with "op" or "end" goes to the server (a request), one
//                with "ack", "err", "sig" or "fin" to the peer's client (a
//                reply); anything else, and frames of peers without a
//                session, are dropped silently;
//   Writable, Disconnected, Reconnected  unblock queues.
// After every event the pump hands queued frames to `peer.send`.
//
// The runner's pump never waits for the core: it writes a queue's front
// frame as one `peer.send` request and goes back to the events, and the
// core's answer, taken by the link's reader, wakes the thread to write the
// queue's next frame (or to hold the queue after a 507). One request per
// queue is in flight at a time: the core answers each send on its own, and
// a frame written behind a refused one could be taken before it, out of
// order. The one exception is a numbered stream (sdk::StreamOrder): its
// requester puts the items back in order, so up to kNumberedStreamWindow of
// its frames are on their way at once, and the time the core takes to
// answer one no longer idles the link. Frames of such a stream that the
// core refuses go again before anything new, in the order they were first
// written and as many at once as the window takes (the core refuses every
// frame behind the first it could not take, and each going again alone
// cost a round trip to the core apiece while the link ran dry); a new frame
// waits until every one of them was taken, so at most
// kNumberedStreamWindow - 1 frames written after a frame can arrive before
// it. The stream's fin waits until every one of its frames was taken, and
// other frames wait until none is on its way. Replies of peers (ack, err, sig,
// fin) reach the waiting caller from the link's reader directly, without a
// pass of the events thread.
// SyncRouter::pump, a pass that waits for each answer in turn, stays for
// callers that drive the router by hand.
//
// Outgoing frames are queued per peer (PeerQueue). A 507 from the core holds
// the queue (its first frame stays first) until 2 s have passed or the core
// says the connection is writable again; any other failure of `peer.send`
// fails the peer's calls and drops its queue. A refusal for want of a link
// (311 "No connection.") of a peer the core reported online, as when the
// core announces a peer before the admin lets the app reach it, is undone
// by the core's next notice of that peer: the runner starts the peer over
// then (a new session, its subscription and a pull at once), as for a peer
// that comes online. A frame above
// kMaxPeerFrame never enters a queue, and a queue never holds more than
// kMaxQueuedBytes: past that the peer is handled as if `peer.send` failed.
//
// Thread safety: the writers (frame writer, reply sink, stream hook) may be
// used from any thread; they only push onto the router's channels. The
// router itself belongs to the sync events thread (tests drive one from a
// single thread). The pump runs with the app mutex held, so the blocking
// `peer.send` calls of a pass run one at a time, in queue order per peer.
// The runner's own pump, send_without_waiting, only writes requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace base {
class Runtime;
}
namespace store {
class Store;
}

namespace sorv_sync {

// The answer's `data` of a peer method, or the text of what failed.
using CallResult = base::Expected<cbor::CborValue, std::string>;

// One call of a peer method, sent when it is first started or waited on.
// Dropped before that, it sends nothing; dropped after, its request runs on
// to its answer or deadline on the blocking pool and the answer is
// discarded. Owned by one thread at a time (it may be moved).
class PeerCall {
 public:
  PeerCall(PeerCall&&) noexcept = default;
  PeerCall& operator=(PeerCall&&) noexcept = default;

  // Hands the request to the runtime's blocking pool (once); never waits.
  void start();
  // Starts the request if needed and blocks until it ends: the answer's
  // data, the client's error text ("rpc error <code>: <msg>", "request
  // timed out after 15s", …), or "join: " and the runtime's text when the
  // job ended without a result.
  CallResult wait() &&;

 private:
  friend class PeerCaller;
  PeerCall(base::Runtime& runtime, sdk::RpcClient client, std::string method, cbor::CborValue args)
      : runtime_(&runtime), client_(std::move(client)), method_(std::move(method)), args_(std::move(args)) {}

  base::Runtime* runtime_;
  sdk::RpcClient client_;
  std::string method_;
  cbor::CborValue args_;
  std::optional<std::future<sdk::ClientResult<cbor::CborValue>>> job_;
};

// The per-peer handle through which the sync engine calls one online peer.
// Made once per online event of a peer with a session.
class PeerCaller {
 public:
  PeerCaller(sdk::PeerKey key, base::Bytes ruid, sdk::RpcClient client)
      : key_(std::move(key)), ruid_(std::move(ruid)), client_(std::move(client)) {}
  const sdk::PeerKey& key() const { return key_; }
  const base::Bytes& ruid() const { return ruid_; }
  const sdk::RpcClient& client() const { return client_; }

  // A one-shot request of `method` with `args` to the peer, run on
  // `runtime`'s blocking pool, which it holds for up to the request's
  // 15-second deadline; see PeerCall.
  PeerCall call(std::string method, cbor::CborValue args, base::Runtime& runtime = base::Runtime::global()) const {
    return PeerCall(runtime, client_, std::move(method), std::move(args));
  }

 private:
  sdk::PeerKey key_;
  base::Bytes ruid_;
  sdk::RpcClient client_;
};

// What the runner tells the sync engine. Called on the sync events thread
// (peer_online, peer_offline) and on "sync-peer-signals" threads
// (spawn_pull); implementations must not block. A peer is named to the
// engine by its PeerKey; PeerKey::text() is the form its cursors and
// stopped trees are stored under.
class Engine {
 public:
  virtual ~Engine() = default;
  // Registers the peer reached through `luid` and starts a pull from it.
  virtual void peer_online(base::ByteView luid, std::shared_ptr<PeerCaller> caller) = 0;
  // Forgets the peer; a pull that runs finishes on its own.
  virtual void peer_offline(const sdk::PeerKey& key) = 0;
  // Starts a pull from the peer unless one runs (then it runs once more).
  virtual void spawn_pull(const sdk::PeerKey& key) = 0;
  // The document store the engine pulls into; the peer-facing sync methods
  // answer from it. None (the default): they answer empty lists.
  virtual const store::Store* store() const { return nullptr; }
  // The runtime the engine runs its tasks on; the peer-facing sync methods
  // run theirs there too. Default: the process's runtime.
  virtual base::Runtime& runtime() const;
};

// True when SORV_SYNC_LOG is present in `env`, whatever its value ("0" and
// the empty text included).
bool sync_log_from(base::Env& env);
// The process-wide switch of the four diagnostic sync lines: read from the
// environment once, at the first call; later changes have no effect.
bool sync_log_enabled();

}  // namespace sorv_sync

namespace sorv_sync::runner {

// 4 MiB less 1 KiB: room for the `peer.send` request and the core's frame
// around the payload, so a queued frame always fits the core link.
inline constexpr size_t kMaxPeerFrame = 4193280;
// What one peer may have waiting in its queue.
inline constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
// How long a queue waits after a 507 before it tries again by itself.
inline constexpr std::chrono::seconds kBlockedRetry{2};
// Stream items sent per queue and pass.
inline constexpr int kStreamItemsPerPass = 8;
// Frames of a numbered stream on their way to the core at once. Each is a
// whole encoded frame of at most kMaxPeerFrame bytes, counted in the queue's
// kMaxQueuedBytes; a file's chunks are 64 KiB, so 512 KiB.
inline constexpr size_t kNumberedStreamWindow = 8;
// The 507 of the core's `peer.send`: the connection's output buffer is full.
inline constexpr int64_t kOutBufferFull = 507;

// Session id on the peer-facing server → the peer that owns the session.
struct SessionPeers {
  std::mutex lock;
  std::unordered_map<uint64_t, sdk::Peer> peers;
  std::optional<sdk::Peer> find(uint64_t session);
};

// User id (raw bytes as text) → display name, for log lines.
struct PeerNames {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::string> names;
};
using NameLookup = std::function<std::optional<std::string>(base::ByteView uid)>;

struct OutgoingFrame {
  sdk::Peer peer;
  base::Bytes bytes;
  // Set for frames of a session (its client's requests, its server's
  // answers): once the session is gone they are not sent.
  std::shared_ptr<const std::atomic<bool>> retired;
  // An answer of the server rather than a request of the client.
  bool answer = false;
};

struct StreamItem {
  sdk::Reply reply;
  sdk::ItemSource producer;
  // The session the stream answers; once it is gone no item is sent.
  std::shared_ptr<const std::atomic<bool>> retired;
  sdk::StreamOrder order = sdk::StreamOrder::InOrder;
  // The source ended while frames of it were still on their way: its fin
  // goes once they all were taken.
  bool ended = false;
};

// A `peer.send` written for a queue's front frame (or one of its stream
// frames) whose answer has not been taken yet.
struct SendInFlight {
  uint64_t id = 0;  // of the request on the app's core client
  base::Receiver<sdk::ReplyItem> answer;
  bool from_frames = true;
  // A stream frame's bytes (the front frame stays in the queue), its place
  // in the order the queue's stream frames were first written, and whether
  // the core had refused it before.
  base::Bytes item;
  uint64_t ordinal = 0;
  bool again = false;
  std::chrono::steady_clock::time_point deadline;  // on the real clock
  uint64_t notices = 0;  // the peer's online notices when it was written
  // The connection's writable notice was routed while the answer was
  // still untaken. The reader queues the notice after the answer that
  // refused the send, but the events thread may route it first: a 507
  // taken afterwards is then already answered, and holding the queue for
  // a notice that will not come again would stall it until the retry.
  bool writable_seen = false;
};

// A stream frame the core refused, with its place in the order the queue's
// stream frames were first written.
struct RefusedFrame {
  uint64_t ordinal = 0;
  base::Bytes bytes;
};

struct PeerQueue {
  sdk::PeerKey key;
  sdk::Peer peer;  // of the first frame or item that made the queue
  std::deque<base::Bytes> frames;
  std::deque<StreamItem> items;
  // Encoded stream frames the core refused (507), in the order they were
  // first written: they go again, before any new one.
  std::deque<RefusedFrame> refused;
  uint64_t next_ordinal = 0;  // of the next new stream frame
  std::optional<std::chrono::steady_clock::time_point> blocked_since;
  size_t queued_bytes = 0;  // frames, refused and those on their way
  // Oldest first: one frame, or up to kNumberedStreamWindow stream frames.
  std::deque<SendInFlight> in_flight;
};

// The outcome of one `peer.send`: taken, or held back by the core (507).
enum class SendOutcome : uint8_t { Sent, Blocked };

// One blocking `peer.send` of `payload` to `peer` through the app's client.
sdk::ClientResult<SendOutcome> peer_send(sdk::App& app, const sdk::Peer& peer, base::ByteView payload);
// The same request, written without waiting: its answer lands in the
// returned receiver, then `on_answer` runs on the link's reader thread.
sdk::ClientResult<sdk::RpcClient::Submitted> peer_send_request(sdk::App& app, const sdk::Peer& peer, base::ByteView payload,
                                                     std::function<void()> on_answer = {});
// What one answer of `peer.send` means, as peer_send gives it.
sdk::ClientResult<SendOutcome> peer_send_outcome(base::TryRecv<sdk::ReplyItem> answer);
// "<remote name>:<host name>" from the app's identity cache; either part is
// the first 8 hex digits of ruid / rhid when its name is unknown.
std::string peer_label(sdk::App& app, const sdk::Peer& peer);

class SyncRouter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Empty channels and tables; `clock` (default: the environment's
  // monotonic clock) times the 2-second wait after a 507.
  explicit SyncRouter(Clock clock = {});
  // Closes the channels and drops what waits in them: a waiting stream
  // item's reply holds a writer, which holds the channel it waits in.
  ~SyncRouter();
  SyncRouter(const SyncRouter&) = delete;
  SyncRouter& operator=(const SyncRouter&) = delete;

  // The peer-facing server of `protocol`, made on first use and kept.
  sdk::RpcServer server_for_protocol(const std::string& protocol);
  // Applies one event of the core link (see the file comment).
  void route(const sdk::AppEvent& event);

  std::optional<sdk::RpcClient> client_for(const sdk::Peer& peer) const;
  std::optional<uint64_t> session_for(const sdk::Peer& peer) const;

  // The writers of `peer`: frames for the peer's client and replies of the
  // server, and stream items of the server. They never wait. Given the
  // `retired` flag of the session they answer, replies and items that come
  // after that session ended are dropped with one line each ("rpc_app:
  // <peer>: answer for an ended session dropped"): the peer's next session
  // numbers its calls from 1 again, and must not take them for its own.
  sdk::FrameWriter frame_writer(const sdk::Peer& peer) const;
  sdk::ReplySink reply_sink(const sdk::Peer& peer, std::shared_ptr<const std::atomic<bool>> retired = nullptr) const;
  sdk::StreamHook stream_hook(const sdk::Peer& peer, std::shared_ptr<const std::atomic<bool>> retired = nullptr) const;

  // Some queue waits after a 507.
  bool any_blocked() const;
  const PeerQueue* queue(const sdk::PeerKey& key) const;
  // Called after something was pushed onto the channels (any thread).
  void set_wake(std::function<void()> wake);

  // One pump pass; true when work is left over. With the app mutex held.
  // Waits for the core's answer to each send in turn.
  bool pump(sdk::App& app);
  // The runner's pump: takes the answers that have come, then writes, for
  // every queue without a send in flight, its next frame; never waits for
  // the core. True when a queue can send at once (it does not wait for an
  // answer, a 507's hold or new frames). With the app mutex held.
  bool send_without_waiting(sdk::App& app);
  // Some queue waits for the core's answer to a send.
  bool any_in_flight() const;
  // Ends the pending calls and subscriptions of every session as a closed
  // link ends them, with no error: the runner's stop closes them on purpose.
  // The sessions are retired too: a call made on one afterwards fails at
  // once (Disconnected), and its answers are no longer sent.
  void end_all_sessions() const;
  // The peers whose link the core refused ("No connection.") and has since
  // announced again (App::online_notices): their link is up now, and the
  // caller starts each over as if it had come online. Each is answered
  // once per refusal. With the app mutex held.
  std::vector<sdk::Peer> links_up(const sdk::App& app);

 private:
  struct PeerSession {
    std::string protocol;
    sdk::Peer peer;
    sdk::RpcClient client;
    uint64_t session = 0;
    std::shared_ptr<std::atomic<bool>> retired;  // set when the session goes
    // The peer's online notices when the core refused a send for want of a
    // link; the next notice means the link is up.
    std::optional<uint64_t> refused_at;
  };
  struct Writers;

  void drop_peer(const sdk::PeerKey& key);
  // Empties the queue after a failure of `peer.send` (or its equivalent).
  void fail_queue(sdk::App& app, PeerQueue& queue, const std::string& cause);
  // Sends what `queue` can take this pass; true when work is left over.
  bool pump_queue(sdk::App& app, PeerQueue& queue, std::chrono::steady_clock::time_point now);
  // One step of send_without_waiting for `queue`; true when it can send on.
  bool step_queue(sdk::App& app, PeerQueue& queue, std::chrono::steady_clock::time_point now);
  // Channels to queues, and the cap on what one peer may have waiting.
  void take_queued(sdk::App& app);
  // What the queue writes next, as a send not yet written: its front frame
  // (from_frames; the bytes stay in the queue), a stream frame the core
  // refused, or the front stream's next item, encoded. With sends on their
  // way, only a numbered stream's next frame within its window can go.
  // None when nothing can go.
  std::optional<SendInFlight> next_candidate(PeerQueue& queue);
  // Applies the core's answer to `sent`, the queue's oldest send; true when
  // the queue may send on. `sent.notices` are the peer's online notices
  // when it was written; `sent.writable_seen`: a writable notice of the
  // connection came meanwhile, so a 507 holds nothing.
  bool settle(sdk::App& app, PeerQueue& queue, const sdk::ClientResult<SendOutcome>& outcome, SendInFlight sent,
              std::chrono::steady_clock::time_point now);

  std::shared_ptr<Writers> writers_;
  base::Receiver<OutgoingFrame> out_rx_;
  base::Receiver<std::pair<sdk::Peer, StreamItem>> stream_rx_;
  std::unordered_map<std::string, sdk::RpcServer> servers_;
  std::unordered_map<sdk::PeerKey, PeerSession, sdk::PeerKeyHash> sessions_;
  std::unordered_map<sdk::PeerKey, PeerQueue, sdk::PeerKeyHash> queues_;
  // Per peer key, the first id of its next client. A reply of an earlier
  // session can still be on its way when the peer is back online (frames
  // in flight in the core); with fresh ids it finds no request instead of
  // the new client's request that reused its id.
  std::unordered_map<sdk::PeerKey, uint64_t, sdk::PeerKeyHash> next_ids_;
  Clock clock_;
};

// Adds the app's own methods to the peer-facing server, with the table of
// its sessions' peers.
using ServeMethods = std::function<void(sdk::RpcServer& server, const std::shared_ptr<SessionPeers>& peers)>;

struct Options {
  // The sync engine the runner feeds; none: the peers reach no engine.
  std::shared_ptr<sorv_sync::Engine> engine;
  std::function<void(const sdk::Peer&, const sdk::RpcClient&)> on_online;
  std::function<void(const sdk::Peer&)> on_offline;
  // Runs once, before the first event is routed: a peer's request queued
  // while the app started finds the app's methods there, rather than "no
  // method" from a server that gets them a moment later.
  ServeMethods serve;
  // The table of identity names the runner keeps for log lines; none: one
  // of its own.
  std::shared_ptr<PeerNames> names;
  // Test seam: the router's clock.
  SyncRouter::Clock clock;
};

// The running sync events thread. The runner lives for the process; its
// owner may stop it (tests do): the thread ends after its pass, every
// session's calls fail, a call made on one later fails at once, and the
// "sync-peer-signals" threads are joined.
class Runner {
 public:
  ~Runner();
  void stop();

  const std::shared_ptr<sorv_sync::Engine>& engine() const { return engine_; }
  // The peer-facing server (a handle on the runner's one).
  sdk::RpcServer server() const { return server_; }
  const std::shared_ptr<SessionPeers>& session_peers() const { return session_peers_; }
  // The name lookup the engine gets for its log lines.
  NameLookup name_of() const;

  struct State;

 private:
  friend sdk::ClientResult<std::unique_ptr<Runner>> spawn(sdk::AppHandle app, const std::string& protocol, Options options);
  Runner() = default;

  std::shared_ptr<sorv_sync::Engine> engine_;
  sdk::RpcServer server_;
  std::shared_ptr<SessionPeers> session_peers_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Creates the router and the peer-facing server of `protocol` with its
// methods "signals" (one item ["ok"], left open), "document.discover",
// "document.pull" and "document.find" (answered from the engine's store, on
// its runtime), and starts the sync events thread. Fails only when the
// thread cannot start ("spawn sync event loop").
sdk::ClientResult<std::unique_ptr<Runner>> spawn(sdk::AppHandle app, const std::string& protocol, Options options);

}  // namespace sorv_sync::runner
