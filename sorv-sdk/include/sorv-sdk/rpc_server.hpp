// RpcServer: serves RPC frames on the app side (the page through the bridge,
// peers through the sync engine). It keeps three tables: registered methods,
// the open requests of every session, and per method the set of its open
// requests (so `emit` can push an event to every subscriber of a method).
//
// The server never closes a request by itself: a request ends with a final
// answer through its Reply (ack, err, fin), with the requester's {end: id},
// or with its session. Every request gets at most one final answer; a Reply
// dropped unanswered sends nothing and leaves the request open (that is how
// a subscription stays registered).
//
// Thread safety: every operation may be called from any thread at any time.
// The three tables have one lock each and no two are ever held together;
// handlers and sinks run with no server lock held, so a handler may answer
// inline, register methods or emit. RpcServer and Reply are cheap handles:
// copies share the same tables / the same request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cbor.hpp"
#include "base/result.hpp"

namespace sdk {

using cbor::CborValue;

// Delivers one response frame to the requester. Its result is never
// examined: a failed send loses that frame and changes no table.
using ReplySinkFn = std::function<base::Status(const CborValue& frame)>;
using ReplySink = std::shared_ptr<const ReplySinkFn>;
inline ReplySink make_reply_sink(ReplySinkFn fn) { return std::make_shared<const ReplySinkFn>(std::move(fn)); }

// Yields the next item of a stream, or nullopt at its end.
using ItemSource = std::function<std::optional<CborValue>()>;

// Whether a stream's items must reach the requester in the order they were
// made (InOrder), or each carries its own place so that the requester puts
// them back in order (Numbered): a transport may then keep several items on
// their way at once, and one it has to send again may arrive after items
// made later.
enum class StreamOrder : uint8_t { InOrder, Numbered };

class Reply;
class RpcServer;

// Per-transport stream delivery (peer links bring one); Reply::stream hands
// the reply and its item source to it instead of sending items itself.
using StreamHookFn = std::function<void(Reply reply, ItemSource items)>;
using StreamHook = std::shared_ptr<const StreamHookFn>;

// What a handler receives besides its Reply.
struct MethodCall {
  CborValue args;  // an empty array when the frame had none
  uint64_t id = 0;
  uint64_t session = 0;
  std::string method;
};

using MethodHandlerFn = std::function<void(MethodCall call, Reply reply)>;
using MethodHandler = std::shared_ptr<const MethodHandlerFn>;

namespace detail {
struct ServerTables;
}

// The answering handle of one request. The final operations (ack, err,
// error, fin, stream) consume the reply: call them on an rvalue,
// `std::move(reply).ack(v)`. Copies share one done flag, so among all copies
// only the first final answer is sent, even when threads race.
class Reply {
 public:
  // {ack: id, data: value}, then the request leaves the server's tables.
  void ack(CborValue value) &&;
  // {err: id, data: value} where value is an {code, msg} map.
  void err(CborValue error_value) &&;
  // err with {code, msg}.
  void error(int64_t code, std::string_view msg) &&;
  // {fin: id}
  void fin() &&;
  // {sig: id, data: value}; the request stays open. Sent even when the
  // request is no longer open: check is_open() to stop feeding it.
  void sig(CborValue value) const;
  // False after a final answer, the requester's end frame, or the close of
  // the session.
  bool is_open() const;
  // Sends every item as sig while the request is open, then fin; with a
  // stream hook, hands both to the hook instead (the hook reads `order`
  // from stream_order()).
  void stream(ItemSource items, StreamOrder order = StreamOrder::InOrder) &&;

  uint64_t id() const { return id_; }
  uint64_t session() const { return session_; }
  // What the reply's stream allows, as given to stream().
  StreamOrder stream_order() const { return order_; }

 private:
  friend class RpcServer;
  Reply(ReplySink sink, std::shared_ptr<detail::ServerTables> server, uint64_t id, uint64_t session,
        StreamHook hook);
  void finish(CborValue frame);

  ReplySink sink_;
  std::shared_ptr<detail::ServerTables> server_;
  std::shared_ptr<std::atomic<bool>> done_;
  uint64_t id_;
  uint64_t session_;
  StreamHook hook_;
  StreamOrder order_ = StreamOrder::InOrder;
};

class RpcServer {
 public:
  // Empty tables; the first session opened is 1.
  RpcServer();

  // Installs `handler` under `name`, replacing an earlier one; calls that
  // already run keep the handler they started with.
  void register_method(std::string name, MethodHandlerFn handler);

  uint64_t open_session();
  // Forgets the session and its open requests; sends nothing.
  void close_session(uint64_t session);

  // Processes one incoming frame of `session`. For a call, returns when the
  // handler has returned. Malformed frames with a valid id are answered 400
  // "Invalid message format", unknown methods 300 "No method found: <op>";
  // frames without a valid id are dropped.
  void handle(const CborValue& frame, const ReplySink& sink, const StreamHook& hook, uint64_t session);

  // Sends {sig: id, data} to every open request of `method`.
  void emit(std::string_view method, const CborValue& data);

  // Forgets one request without sending anything.
  void end_request(uint64_t session, uint64_t id);

  // Introspection for tests and diagnostics.
  size_t open_requests(uint64_t session) const;
  size_t endpoint_size(std::string_view method) const;
  // Registered names in the order they were first registered (a name
  // registered again keeps its place).
  std::vector<std::string> method_names() const;

 private:
  friend class WeakRpcServer;
  explicit RpcServer(std::shared_ptr<detail::ServerTables> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::ServerTables> t_;
};

// A handle to a server that does not keep it alive: for something the
// server's own handlers hold (the signal bus the page's methods use), which
// would otherwise keep the server, and itself through it, for ever.
class WeakRpcServer {
 public:
  WeakRpcServer() = default;
  explicit WeakRpcServer(const RpcServer& server) : t_(server.t_) {}
  // The server while anything else keeps it; none once it is gone.
  std::optional<RpcServer> lock() const {
    if (auto t = t_.lock()) return RpcServer(std::move(t));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::ServerTables> t_;
};

}  // namespace sdk
