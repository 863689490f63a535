/*
 * Answers RPC frames by looking up a registered handler, and tracks open requests so that later
 * events can reach them. handle() records a request in two tables, one by session and id and one
 * by method name, then gives the handler a Reply that shares ownership of those tables. A terminal
 * reply, an end frame or closing the session removes the request, while emit() goes from the
 * method table to the session table to find its sinks. Handlers, hooks and sinks are called with
 * no table lock held, so they may call back into the server.
 */
#include "sorv-sdk/rpc_server.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorv-sdk/rpc_frame.hpp"

namespace sdk {

namespace detail {

struct OpenRequest {
  std::string method;
  ReplySink sink;
};

using RequestTable = std::unordered_map<uint64_t, OpenRequest>;
using EndpointSet = std::set<std::pair<uint64_t, uint64_t>>;  // (session, request id)

// The lock order is no order at all: every operation holds one of these
// locks at a time.
struct ServerTables {
  mutable std::shared_mutex methods_lock;
  std::unordered_map<std::string, MethodHandler> methods;
  std::vector<std::string> method_order;  // names by first registration

  mutable std::mutex sessions_lock;
  std::unordered_map<uint64_t, RequestTable> sessions;

  mutable std::mutex endpoints_lock;
  std::unordered_map<std::string, EndpointSet> endpoints;

  std::atomic<uint64_t> next_session{1};

  // A method's set is erased with its last pair, so a name without open requests takes up no
  // entry. Unknown names and pairs are ignored.
  void forget_endpoint(const std::string& method, uint64_t session, uint64_t id) {
    std::lock_guard lk(endpoints_lock);
    auto it = endpoints.find(method);
    if (it == endpoints.end()) return;
    it->second.erase({session, id});
    if (it->second.empty()) endpoints.erase(it);
  }

  // Removes an open request; its method name when it was open.
  std::optional<std::string> take_request(uint64_t session, uint64_t id) {
    ReplySink released;  // released outside the lock
    std::optional<std::string> method;
    {
      std::lock_guard lk(sessions_lock);
      auto s = sessions.find(session);
      if (s == sessions.end()) return std::nullopt;
      auto r = s->second.find(id);
      if (r == s->second.end()) return std::nullopt;
      method = std::move(r->second.method);
      released = std::move(r->second.sink);
      s->second.erase(r);
    }
    return method;
  }

  void end_request(uint64_t session, uint64_t id) {
    auto method = take_request(session, id);
    if (method) forget_endpoint(*method, session, id);
  }

  bool is_open(uint64_t session, uint64_t id) const {
    std::lock_guard lk(sessions_lock);
    auto s = sessions.find(session);
    return s != sessions.end() && s->second.count(id) != 0;
  }
};

}  // namespace detail

namespace {
// A null sink or an empty function drops the frame silently, and the result of a send is ignored,
// so a failed send does not stop the caller's cleanup.
void send(const ReplySink& sink, const CborValue& frame) {
  if (sink && *sink) (void)(*sink)(frame);
}
}  // namespace

// ---- Reply ----

Reply::Reply(ReplySink sink, std::shared_ptr<detail::ServerTables> server, uint64_t id, uint64_t session,
             StreamHook hook)
    : sink_(std::move(sink)),
      server_(std::move(server)),
      done_(std::make_shared<std::atomic<bool>>(false)),
      id_(id),
      session_(session),
      hook_(std::move(hook)) {}

void Reply::finish(CborValue frame) {
  // exchange() returns the old flag, so of several terminal calls, even concurrent ones, only the
  // first sees false and sends; the others drop their frame.
  if (done_->exchange(true)) return;
  send(sink_, frame);
  // The frame goes out before the request leaves the tables.
  server_->end_request(session_, id_);
}

void Reply::ack(CborValue value) && { finish(rpc_response_frame("ack", id_, std::move(value))); }

void Reply::err(CborValue error_value) && { finish(rpc_response_frame("err", id_, std::move(error_value))); }

void Reply::error(int64_t code, std::string_view msg) && { std::move(*this).err(rpc_error_value(code, msg)); }

void Reply::fin() && { finish(rpc_fin_frame(id_)); }

// Sends without consulting done_ or the tables, so a caller that must not signal a closed request
// checks is_open() first, as stream() does.
void Reply::sig(CborValue value) const { send(sink_, rpc_response_frame("sig", id_, std::move(value))); }

// A request can close in two ways: through a terminal call here, which sets done_, or from outside
// through an end frame, end_request() or close_session(), which only shows in the tables.
bool Reply::is_open() const {
  if (done_->load()) return false;
  return server_->is_open(session_, id_);
}

// With a hook the whole stream is handed over, Reply included, and this call does nothing more.
// Without one the items are pulled on the calling thread until the source runs dry or the request
// closes; an empty source counts as dry at once.
void Reply::stream(ItemSource items, StreamOrder order) && {
  order_ = order;
  if (hook_ && *hook_) {
    // The hook is copied first because moving *this takes hook_ along, and the callee must stay
    // alive while it runs.
    StreamHook hook = hook_;
    (*hook)(std::move(*this), std::move(items));
    return;
  }
  while (is_open()) {
    std::optional<CborValue> item = items ? items() : std::nullopt;
    if (!item) break;
    sig(std::move(*item));
  }
  std::move(*this).fin();
}

// ---- RpcServer ----

RpcServer::RpcServer() : t_(std::make_shared<detail::ServerTables>()) {}

// Registering a name again replaces its handler but keeps its place: a, b, a lists as a, b.
void RpcServer::register_method(std::string name, MethodHandlerFn handler) {
  auto shared = std::make_shared<const MethodHandlerFn>(std::move(handler));
  MethodHandler old;  // released outside the lock
  std::unique_lock lk(t_->methods_lock);
  auto [it, fresh] = t_->methods.try_emplace(std::move(name));
  // The key is read back from the map because name has been moved into it.
  if (fresh) t_->method_order.push_back(it->first);
  auto& slot = it->second;
  old = std::move(slot);
  slot = std::move(shared);
}

uint64_t RpcServer::open_session() {
  uint64_t id = t_->next_session.fetch_add(1);
  detail::RequestTable old;
  // The lock is taken after old is declared, so old is destroyed once the lock is free again.
  std::lock_guard lk(t_->sessions_lock);
  auto& table = t_->sessions[id];
  old.swap(table);
  return id;
}

void RpcServer::close_session(uint64_t session) {
  // Taking the whole table out under the lock closes its requests in one step: is_open() is false
  // for each of them from then on. The table is declared before both guards, so its sinks are
  // released with no lock held.
  detail::RequestTable table;
  {
    std::lock_guard lk(t_->sessions_lock);
    auto it = t_->sessions.find(session);
    if (it == t_->sessions.end()) return;
    table = std::move(it->second);
    t_->sessions.erase(it);
  }
  std::lock_guard lk(t_->endpoints_lock);
  for (const auto& [id, request] : table) {
    auto it = t_->endpoints.find(request.method);
    if (it == t_->endpoints.end()) continue;
    it->second.erase({session, id});
    if (it->second.empty()) t_->endpoints.erase(it);
  }
}

void RpcServer::handle(const CborValue& frame, const ReplySink& sink, const StreamHook& hook, uint64_t session) {
  const auto* map = frame.as_map();
  if (map == nullptr || map->empty()) return;

  // The end key is tested before op, so a frame carrying both only ends a request. An id that is
  // not open gets no answer.
  if (auto end = rpc_request_id(frame.get("end"))) {
    auto method = t_->take_request(session, *end);
    if (!method) return;
    t_->forget_endpoint(*method, session, *end);
    // The fin goes through the sink of this frame, not the request's own.
    send(sink, rpc_fin_frame(*end));
    return;
  }

  auto id = rpc_request_id(frame.get("id"));
  const CborValue* op_value = frame.get("op");
  const std::string* op = op_value ? op_value->as_text() : nullptr;
  if (op == nullptr) {
    // Without a usable id there is nothing to address an error to, so such a frame is dropped.
    if (id) send(sink, rpc_error_frame(*id, rpc_code::kInvalid, kInvalidMessageFormat));
    return;
  }
  if (!id) return;

  const CborValue* args_value = frame.get("args");
  // A handler sees an empty array when the request had no args.
  CborValue args = args_value ? *args_value : CborValue::array();

  // Copying the shared handler keeps it alive for the call below even if register_method() swaps
  // in another one meanwhile.
  MethodHandler handler;
  {
    std::shared_lock lk(t_->methods_lock);
    auto it = t_->methods.find(*op);
    if (it != t_->methods.end()) handler = it->second;
  }
  // An unknown method is refused before anything is recorded, so this path has no table entry to
  // undo.
  if (!handler) {
    send(sink, rpc_error_frame(*id, rpc_code::kNoMethod, std::string(kNoMethodFound) + *op));
    return;
  }

  ReplySink replaced;  // an open request under a reused id; released unlocked
  {
    std::lock_guard lk(t_->sessions_lock);
    auto s = t_->sessions.find(session);
    // A session that was never opened or is already closed gets neither a handler call nor a
    // reply.
    if (s == t_->sessions.end()) return;
    auto& slot = s->second[*id];
    replaced = std::move(slot.sink);
    slot = detail::OpenRequest{*op, sink};
  }
  {
    std::lock_guard lk(t_->endpoints_lock);
    t_->endpoints[*op].insert({session, *id});
  }

  // Both tables are filled by now, so a handler that replies before it returns finds its entries
  // there to remove.
  MethodCall call{std::move(args), *id, session, *op};
  Reply reply(sink, t_, *id, session, hook);
  (*handler)(std::move(call), std::move(reply));
}

// Works in three steps so that the two locks are never nested and no sink runs under one: copy the
// pairs, look up their sinks, then send. Requests that end between the steps are skipped if the
// lookup no longer finds them. The set is ordered, so signals go out by ascending session and then
// id.
void RpcServer::emit(std::string_view method, const CborValue& data) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  {
    std::lock_guard lk(t_->endpoints_lock);
    auto it = t_->endpoints.find(std::string(method));
    if (it == t_->endpoints.end()) return;
    pairs.assign(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<uint64_t, ReplySink>> targets;
  targets.reserve(pairs.size());
  {
    std::lock_guard lk(t_->sessions_lock);
    for (const auto& [session, id] : pairs) {
      auto s = t_->sessions.find(session);
      if (s == t_->sessions.end()) continue;
      auto r = s->second.find(id);
      // The endpoint of a request whose id a request of another method
      // took over stays behind: it is not that method's request any more.
      if (r == s->second.end() || r->second.method != method) continue;
      targets.emplace_back(id, r->second.sink);
    }
  }
  for (const auto& [id, sink] : targets) send(sink, rpc_response_frame("sig", id, data));
}

void RpcServer::end_request(uint64_t session, uint64_t id) { t_->end_request(session, id); }

size_t RpcServer::open_requests(uint64_t session) const {
  std::lock_guard lk(t_->sessions_lock);
  auto s = t_->sessions.find(session);
  return s == t_->sessions.end() ? 0 : s->second.size();
}

std::vector<std::string> RpcServer::method_names() const {
  std::shared_lock lk(t_->methods_lock);
  return t_->method_order;
}

// Counts the recorded pairs without checking them against the sessions, so the number can be
// higher than what emit() would reach.
size_t RpcServer::endpoint_size(std::string_view method) const {
  std::lock_guard lk(t_->endpoints_lock);
  auto it = t_->endpoints.find(std::string(method));
  return it == t_->endpoints.end() ? 0 : it->second.size();
}

}  // namespace sdk
