// RpcClient: the calling side of RPC frames over one frame link (the app's
// link to the core, or a peer link of the sync runner). The client knows
// nothing of its link except a FrameWriter; the link's reader hands every
// reply frame to dispatch_reply.
//
// A one-shot request blocks its caller until one answer or 15 seconds after
// the request was written; a late answer is dropped. A stream request
// returns an RpcStream from which the caller takes sig items until the
// stream ends; dropping the stream sends {end: id}.
//
// Thread safety: any thread may issue requests on a shared client at once;
// one thread per link calls dispatch_reply. RpcClient is a cheap handle:
// copies share the pending table, the id counter and the writer. An
// RpcStream is owned by one thread at a time (it may be moved).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/cbor.hpp"
#include "base/channel.hpp"
#include "sorv-sdk/client_error.hpp"
#include "base/runtime.hpp"

namespace sdk {

using cbor::CborValue;

// Writes one frame on a link; callable from any thread.
using FrameWriterFn = std::function<ClientStatus(const CborValue& frame)>;
using FrameWriter = std::shared_ptr<const FrameWriterFn>;
inline FrameWriter make_frame_writer(FrameWriterFn fn) { return std::make_shared<const FrameWriterFn>(std::move(fn)); }

class SocketFrameWriter;

// One item of a request's reply channel. A fin puts none: it closes the channel.
struct ReplyItem {
  enum class Kind : uint8_t { Ack, Sig, Failed };
  Kind kind = Kind::Ack;
  CborValue data;             // Ack, Sig
  std::optional<ClientError> error;  // Failed
};

// How long a one-shot request waits for its answer after it was written.
inline constexpr std::chrono::seconds kRequestTimeout{15};

// The wait a one-shot request actually gets: kRequestTimeout, times the
// whole number 1–20 in SORV_TEST_DEADLINE_SCALE when a test sets it. Tests
// that run whole systems on a busy machine give them the time their users
// would have there; the speed itself is watched by benchmarks. Read once.
std::chrono::nanoseconds request_timeout();

// Any of the programs' own waits on a peer, stretched by the same factor.
std::chrono::nanoseconds scaled_wait(std::chrono::nanoseconds wait);

namespace detail {
struct PendingTable {
  std::mutex lock;  // "pending"
  std::unordered_map<uint64_t, base::Sender<ReplyItem>> senders;
  // Called once the request's answer (or its failure) is in its channel,
  // on the thread that put it there; requests of send_request only.
  std::unordered_map<uint64_t, std::function<void()>> notifiers;

  // Removes an entry (dropping its sender closes the request's channel).
  void remove(uint64_t id);
};
}  // namespace detail

// An open streaming request. Dropping it ends the request: {end: id} is
// written (a write error is ignored) and the pending entry goes.
class RpcStream {
 public:
  RpcStream(RpcStream&&) noexcept = default;
  RpcStream& operator=(RpcStream&& o) noexcept;
  RpcStream(const RpcStream&) = delete;
  RpcStream& operator=(const RpcStream&) = delete;
  ~RpcStream();

  // The next sig data, or nullopt once the stream has ended (fin, an ack,
  // a lost link). An err ends it too, after the line
  // "[rpc] subscription id=<id> ended with error: <text>" on stderr.
  std::optional<CborValue> next();

  struct Next {
    enum class Status : uint8_t { Item, TimedOut, Closed };
    Status status = Status::Closed;
    std::optional<ReplyItem> item;
  };
  // Waits at most `timeout` for the next item as it came.
  Next next_timeout(std::chrono::steady_clock::duration timeout);

  uint64_t id() const { return id_; }

 private:
  friend class RpcClient;
  RpcStream(base::Receiver<ReplyItem> rx, std::shared_ptr<detail::PendingTable> pending, FrameWriter writer,
            uint64_t id)
      : rx_(std::move(rx)), pending_(std::move(pending)), writer_(std::move(writer)), id_(id) {}
  void end();

  base::Receiver<ReplyItem> rx_;
  std::shared_ptr<detail::PendingTable> pending_;
  FrameWriter writer_;
  uint64_t id_ = 0;
};

// A one-shot request already written whose answer is taken later, so that
// a caller can have several on their way at once. Dropping it forgets the
// request (its answer, should one come, is discarded).
class PendingAnswer {
 public:
  PendingAnswer(PendingAnswer&&) noexcept = default;
  PendingAnswer& operator=(PendingAnswer&& o) noexcept;
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer();

  // Blocks until the answer, at most request_timeout() after the request
  // was written; the outcomes are those of RpcClient::one_shot.
  ClientResult<CborValue> wait() &&;

 private:
  friend class RpcClient;
  PendingAnswer(base::Receiver<ReplyItem> rx, std::shared_ptr<detail::PendingTable> pending, uint64_t id,
                std::chrono::steady_clock::time_point deadline)
      : rx_(std::move(rx)), pending_(std::move(pending)), id_(id), deadline_(deadline) {}
  void forget();

  base::Receiver<ReplyItem> rx_;
  std::shared_ptr<detail::PendingTable> pending_;
  uint64_t id_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

class RpcClient {
 public:
  using Clock = std::chrono::steady_clock;

  // A client over `writer`: empty pending table, first id 1.
  explicit RpcClient(FrameWriter writer);
  // The same, its ids starting at `first_id` (a later client of a peer
  // continues where the one before it stopped).
  RpcClient(FrameWriter writer, uint64_t first_id);
  // The core link's client: also keeps the socket writer so the link's
  // reader can put a new socket under it after a reconnect.
  explicit RpcClient(std::shared_ptr<SocketFrameWriter> socket_writer);

  // Blocks until the answer; Timeout after 15 seconds. A fin or a lost link
  // gives Disconnected; a sig gives Decode "unexpected sig frame on
  // one-shot request"; an err gives Rpc {code, msg}.
  ClientResult<CborValue> one_shot(std::string_view op, CborValue args) const;
  // The same request, written now; its answer is taken with wait(). A
  // failed write is the error.
  ClientResult<PendingAnswer> send_one_shot(std::string_view op, CborValue args) const;
  // Returns once the request is written.
  ClientResult<RpcStream> stream(std::string_view op, CborValue args) const;

  // A request whose answer nobody waits for on the writing thread: it is
  // written, and its one answer (an ack, err or sig; a fin or a lost link
  // closes the channel without one; fail_pending puts its error) lands in
  // `answer`, after which `on_answer`, when given, runs on the thread that
  // put it there. The caller keeps its own deadline; forget() drops a
  // request it no longer waits for.
  struct Submitted {
    uint64_t id = 0;
    base::Receiver<ReplyItem> answer;
  };
  ClientResult<Submitted> submit(std::string_view op, CborValue args, std::function<void()> on_answer = {}) const;
  void forget(uint64_t id) const;

  // Routes one reply frame to its pending request; anything else is dropped.
  void dispatch_reply(const CborValue& frame) const;
  // Every open request fails with Rpc 311 "No connection.".
  void fail_pending() const;
  // Every open request's channel closes without an item (callers see
  // Disconnected, streams end).
  void drop_pending() const;

  size_t pending_count() const;
  // The id the next request will get.
  uint64_t next_request_id() const;
  // The socket writer of the core link's client; null on other clients.
  std::shared_ptr<SocketFrameWriter> socket_writer() const;

  // Test seam: the clock the 15-second deadline is taken from.
  void set_clock_for_testing(std::function<Clock::time_point()> now) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline ClientResult<CborValue> rpc_one_shot_request(const RpcClient& client, std::string_view op, CborValue args) {
  return client.one_shot(op, std::move(args));
}
inline ClientResult<RpcStream> rpc_stream_request(const RpcClient& client, std::string_view op, CborValue args) {
  return client.stream(op, std::move(args));
}

// Runs a one-shot request as a job of the runtime's blocking pool, so async
// code never blocks a task worker for up to 15 seconds.
std::future<ClientResult<CborValue>> rpc_call_blocking(base::Runtime& runtime, RpcClient client, std::string op,
                                                       CborValue args);

}  // namespace sdk
