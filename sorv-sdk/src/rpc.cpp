/*
 * Sends requests over a frame writer and matches the replies to them by id. A call takes the next
 * id, registers a channel in the shared PendingTable and only then writes its frame;
 * dispatch_reply looks up the id of an incoming frame and passes the content to that channel.
 * One-shot calls wait on a PendingAnswer, subscriptions read an RpcStream, and submit hands out
 * the bare receiver with an optional callback. These share the table with the client, its lock
 * guards both maps, and callbacks run after that lock is released.
 */
#include "sorv-sdk/rpc.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/rpc_frame.hpp"

namespace sdk {

namespace {

constexpr std::string_view kUnexpectedSig = "unexpected sig frame on one-shot request";
constexpr std::string_view kNoConnection = "No connection.";

// Ids this client issues run from 1 upward and fit a signed 64-bit number.
std::optional<uint64_t> reply_id(const CborValue* v) {
  auto id = rpc_request_id(v);
  // An id above the signed maximum counts as absent, so dispatch_reply goes on to the frame's next
  // key.
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return id;
}

// Beyond this a wait's end cannot be represented on the clock.
constexpr auto kUnboundedWait = std::chrono::hours(24 * 365 * 100);

base::TryRecv<ReplyItem> recv_until(base::Receiver<ReplyItem>& rx, std::chrono::steady_clock::duration timeout) {
  if (timeout >= kUnboundedWait) {
    auto v = rx.recv();
    if (!v) return {base::RecvStatus::closed, std::nullopt};
    return {base::RecvStatus::ok, std::move(v)};
  }
  // A deadline that has already passed arrives here as a negative wait.
  if (timeout < std::chrono::steady_clock::duration::zero()) timeout = std::chrono::steady_clock::duration::zero();
  return rx.recv_for(timeout);
}

ClientError error_from_err_frame(const CborValue& frame) {
  const CborValue* data = frame.get("data");
  // The defaults stand for whatever is missing or of the wrong type, field by field: data of
  // {"code": 7} gives code 7 with "(no message)".
  int64_t code = 0;
  std::string msg = "(no message)";
  if (data != nullptr && data->is_map()) {
    if (auto c = data->get("code")) {
      if (auto v = c->as_i64()) code = *v;
    }
    if (auto m = data->get("msg")) {
      if (auto t = m->as_text()) msg = *t;
    }
  }
  return ClientError::rpc(code, std::move(msg));
}

CborValue data_of(const CborValue& frame) {
  const CborValue* data = frame.get("data");
  // A missing "data" becomes null, so a bare ack still counts as a successful answer.
  return data ? *data : CborValue::null();
}

}  // namespace

// Discards the notifier without calling it. An unknown id is fine, so handles may call this after
// the answer has already taken the entry out.
void detail::PendingTable::remove(uint64_t id) {
  base::Sender<ReplyItem> dropped;  // closes the channel outside the lock
  // Also declared ahead of the guard: locals are destroyed in reverse order, so whatever the
  // callback captured is released after the lock.
  std::function<void()> notifier;
  std::lock_guard lk(lock);
  if (auto n = notifiers.find(id); n != notifiers.end()) {
    notifier = std::move(n->second);
    notifiers.erase(n);
  }
  auto it = senders.find(id);
  if (it == senders.end()) return;
  dropped = std::move(it->second);
  senders.erase(it);
}

// ---- RpcStream ----

RpcStream& RpcStream::operator=(RpcStream&& o) noexcept {
  if (this != &o) {
    // The current subscription has to end before its id and table are overwritten, or its entry
    // would stay in the table.
    end();
    rx_ = std::move(o.rx_);
    pending_ = std::move(o.pending_);
    writer_ = std::move(o.writer_);
    id_ = o.id_;
  }
  return *this;
}

RpcStream::~RpcStream() { end(); }

// Tells the other side, then drops the table entry. The write's result is ignored, since the
// stream ends here either way. The resets make a second call do nothing.
void RpcStream::end() {
  if (writer_ && *writer_) (void)(*writer_)(rpc_end_frame(id_));
  if (pending_) pending_->remove(id_);
  writer_.reset();
  pending_.reset();
  rx_ = base::Receiver<ReplyItem>();
}

// Blocks until something arrives. An ack, an error and a closed channel all come back as nullopt;
// an error's text goes to stderr, as the caller gets no other sign of it.
std::optional<CborValue> RpcStream::next() {
  auto item = rx_.recv();
  if (!item) return std::nullopt;
  switch (item->kind) {
    case ReplyItem::Kind::Sig: return std::move(item->data);
    case ReplyItem::Kind::Ack: return std::nullopt;
    case ReplyItem::Kind::Failed: {
      std::string line = "[rpc] subscription id=" + std::to_string(id_) +
                         " ended with error: " + item->error->display() + "\n";
      if (std::fputs(line.c_str(), stderr) < 0) {
        std::abort();  // nowhere left to report anything
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Unlike next, passes acks and errors on as items and leaves it to the caller to end the
// subscription on them.
RpcStream::Next RpcStream::next_timeout(std::chrono::steady_clock::duration timeout) {
  auto got = recv_until(rx_, timeout);
  switch (got.status) {
    case base::RecvStatus::ok: return {Next::Status::Item, std::move(got.value)};
    case base::RecvStatus::timed_out: return {Next::Status::TimedOut, std::nullopt};
    default: return {Next::Status::Closed, std::nullopt};
  }
}

// ---- RpcClient ----

struct RpcClient::State {
  FrameWriter writer;
  std::shared_ptr<detail::PendingTable> pending = std::make_shared<detail::PendingTable>();
  std::atomic<uint64_t> next_id{1};
  std::shared_ptr<SocketFrameWriter> socket;
  mutable std::mutex clock_lock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  Clock::time_point clock() const {
    // now() runs with the lock held, so a replacement clock must not call set_clock_for_testing.
    std::lock_guard lk(clock_lock);
    return now();
  }

  base::Receiver<ReplyItem> register_request(uint64_t id) {
    auto [tx, rx] = base::unbounded_channel<ReplyItem>();
    // Takes an older sender under the same id, if there is one, and closes it once the guard is
    // gone.
    base::Sender<ReplyItem> replaced;
    std::lock_guard lk(pending->lock);
    auto& slot = pending->senders[id];
    replaced = std::move(slot);
    slot = std::move(tx);
    return std::move(rx);
  }

  // Registers request `id` and writes it; a request that could not be
  // written leaves no slot behind.
  ClientResult<base::Receiver<ReplyItem>> write_request(uint64_t id, std::string_view op, CborValue args) {
    // Registered before the write, because the reply can be dispatched on another thread before
    // the writer returns and would find no entry.
    auto rx = register_request(id);
    ClientStatus written = (*writer)(rpc_request_frame(op, std::move(args), id));
    if (!written) {
      pending->remove(id);
      return std::move(written.error());
    }
    return rx;
  }
};

RpcClient::RpcClient(FrameWriter writer) : state_(std::make_shared<State>()) { state_->writer = std::move(writer); }

RpcClient::RpcClient(FrameWriter writer, uint64_t first_id) : RpcClient(std::move(writer)) {
  // Ids start at 1, so a first id of 0 is raised to 1.
  state_->next_id.store(first_id == 0 ? 1 : first_id);
}

RpcClient::RpcClient(std::shared_ptr<SocketFrameWriter> socket_writer) : state_(std::make_shared<State>()) {
  state_->socket = std::move(socket_writer);
  state_->writer = state_->socket->frame_writer();
}

void RpcClient::set_clock_for_testing(std::function<Clock::time_point()> now) const {
  // Copies of a client share this state, so they change clock together.
  std::lock_guard lk(state_->clock_lock);
  state_->now = std::move(now);
}

std::chrono::nanoseconds scaled_wait(std::chrono::nanoseconds wait) {
  // Read once, on the first call; later changes to the variable have no effect.
  static const long scale = [] {
    if (const char* text = std::getenv("SORV_TEST_DEADLINE_SCALE")) {
      char* end = nullptr;
      const long n = std::strtol(text, &end, 10);
      // The whole text must be a number from 1 to 20: "3" triples the waits, while "3x", "0" and
      // "21" leave them as they are.
      if (end != text && *end == '\0' && n >= 1 && n <= 20) return n;
    }
    return 1L;
  }();
  return wait * scale;
}

std::chrono::nanoseconds request_timeout() { return scaled_wait(kRequestTimeout); }

// ---- PendingAnswer ----

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& o) noexcept {
  if (this != &o) {
    forget();
    rx_ = std::move(o.rx_);
    // The move leaves `o` with a null table, so its destructor removes nothing.
    pending_ = std::move(o.pending_);
    id_ = o.id_;
    deadline_ = o.deadline_;
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { forget(); }

void PendingAnswer::forget() {
  if (pending_) pending_->remove(id_);
  pending_.reset();
}

ClientResult<CborValue> PendingAnswer::wait() && {
  // Whatever the outcome, the entry goes when the wait ends.
  struct Cleanup {
    PendingAnswer& call;
    ~Cleanup() { call.forget(); }
  } cleanup{*this};
  // The wait itself runs on the real clock.
  auto got = recv_until(rx_, deadline_ - std::chrono::steady_clock::now());
  switch (got.status) {
    case base::RecvStatus::ok:
      switch (got.value->kind) {
        case ReplyItem::Kind::Ack: return std::move(got.value->data);
        case ReplyItem::Kind::Failed: return std::move(*got.value->error);
        case ReplyItem::Kind::Sig: return ClientError::decode(std::string(kUnexpectedSig));
      }
      return ClientError::disconnected();
    case base::RecvStatus::timed_out:
      // Reports the full allowance, not the time spent inside this call.
      return ClientError::timeout(request_timeout());
    default:
      return ClientError::disconnected();
  }
}

ClientResult<CborValue> RpcClient::one_shot(std::string_view op, CborValue args) const {
  auto sent = send_one_shot(op, std::move(args));
  if (!sent) return std::move(sent.error());
  return std::move(sent).value().wait();
}

// Returns as soon as the frame is written, so a caller can have several requests under way before
// waiting for any. The deadline starts after the write.
ClientResult<PendingAnswer> RpcClient::send_one_shot(std::string_view op, CborValue args) const {
  const uint64_t id = state_->next_id.fetch_add(1);
  auto rx = state_->write_request(id, op, std::move(args));
  if (!rx) return std::move(rx.error());
  return PendingAnswer(std::move(rx).value(), state_->pending, id, state_->clock() + request_timeout());
}

// Sets no deadline. The stream also gets the writer, which it needs for its end frame.
ClientResult<RpcStream> RpcClient::stream(std::string_view op, CborValue args) const {
  const uint64_t id = state_->next_id.fetch_add(1);
  auto rx = state_->write_request(id, op, std::move(args));
  if (!rx) return std::move(rx.error());
  return RpcStream(std::move(rx).value(), state_->pending, state_->writer, id);
}

void RpcClient::dispatch_reply(const CborValue& frame) const {
  if (!frame.is_map()) return;
  auto& table = *state_->pending;

  struct Taken {
    base::Sender<ReplyItem> tx;
    std::function<void()> notify;
  };
  // Takes sender and notifier out under one lock, so an id is answered at most once; a second ack
  // finds nothing and is ignored.
  auto take = [&](uint64_t id) -> std::optional<Taken> {
    std::lock_guard lk(table.lock);
    auto it = table.senders.find(id);
    if (it == table.senders.end()) return std::nullopt;
    Taken t{std::move(it->second), {}};
    table.senders.erase(it);
    if (auto n = table.notifiers.find(id); n != table.notifiers.end()) {
      t.notify = std::move(n->second);
      table.notifiers.erase(n);
    }
    return t;
  };
  auto deliver = [](std::optional<Taken> t, ReplyItem item) {
    if (!t) return;
    (void)t->tx.send(std::move(item));
    t->tx = {};  // closed before the notice, so a waiter sees the whole answer
    if (t->notify) t->notify();
  };

  // The keys are tried in the order ack, err, sig, fin, and the first one with a usable id
  // decides.
  if (auto id = reply_id(frame.get("ack"))) {
    deliver(take(*id), ReplyItem{ReplyItem::Kind::Ack, data_of(frame), std::nullopt});
    return;
  }
  if (auto id = reply_id(frame.get("err"))) {
    deliver(take(*id), ReplyItem{ReplyItem::Kind::Failed, CborValue(), error_from_err_frame(frame)});
    return;
  }
  if (auto id = reply_id(frame.get("sig"))) {
    std::function<void()> notify;
    {
      // A signal leaves the entry in place for the next one. Sending under the lock keeps another
      // thread from removing the sender meanwhile, and the notifier is copied, not moved, because
      // it will be needed again.
      std::lock_guard lk(table.lock);
      auto it = table.senders.find(*id);
      if (it != table.senders.end()) {
        (void)it->second.send(ReplyItem{ReplyItem::Kind::Sig, data_of(frame), std::nullopt});
        if (auto n = table.notifiers.find(*id); n != table.notifiers.end()) notify = n->second;
      }
    }
    // Called without the lock, since a callback may well call forget or submit, which take it.
    if (notify) notify();
    return;
  }
  if (auto id = reply_id(frame.get("fin"))) {
    if (auto t = take(*id)) {
      // Closes the channel without an item: a stream simply ends, and a waiting one-shot call gets
      // a disconnected error.
      t->tx = {};
      if (t->notify) t->notify();
    }
  }
}

// Answers all outstanding requests with a no-connection error. The maps are swapped out under the
// lock and handled outside it, so a request registered after the swap is not touched.
void RpcClient::fail_pending() const {
  std::unordered_map<uint64_t, base::Sender<ReplyItem>> taken;
  std::unordered_map<uint64_t, std::function<void()>> notifiers;
  {
    std::lock_guard lk(state_->pending->lock);
    taken.swap(state_->pending->senders);
    notifiers.swap(state_->pending->notifiers);
  }
  for (auto& [id, tx] : taken) {
    (void)tx.send(ReplyItem{ReplyItem::Kind::Failed, CborValue(),
                            ClientError::rpc(rpc_code::kNoConnection, std::string(kNoConnection))});
  }
  // Channels close before the callbacks run, in the same order as for a normal answer.
  taken.clear();
  for (auto& [id, notify] : notifiers)
    if (notify) notify();
}

// Like fail_pending but sends no item, so waiting calls see a closed channel and report
// disconnected instead of an rpc error.
void RpcClient::drop_pending() const {
  std::unordered_map<uint64_t, base::Sender<ReplyItem>> taken;
  std::unordered_map<uint64_t, std::function<void()>> notifiers;
  {
    std::lock_guard lk(state_->pending->lock);
    taken.swap(state_->pending->senders);
    notifiers.swap(state_->pending->notifiers);
  }
  taken.clear();
  for (auto& [id, notify] : notifiers)
    if (notify) notify();
}

// Sets no time limit; a caller that gives up must call forget. `on_answer` can run on the
// dispatching thread before submit has returned the id.
ClientResult<RpcClient::Submitted> RpcClient::submit(std::string_view op, CborValue args,
                                                     std::function<void()> on_answer) const {
  const uint64_t id = state_->next_id.fetch_add(1);
  auto rx = state_->register_request(id);
  if (on_answer) {
    std::lock_guard lk(state_->pending->lock);
    // Stored before the frame is written, so a quick answer already finds it.
    state_->pending->notifiers[id] = std::move(on_answer);
  }
  ClientStatus written = (*state_->writer)(rpc_request_frame(op, std::move(args), id));
  if (!written) {
    // Drops the callback too, so a failed submit reports only through its return value.
    state_->pending->remove(id);
    return std::move(written.error());
  }
  return Submitted{id, std::move(rx)};
}

// An answer that comes later finds no entry and is ignored, without a callback.
void RpcClient::forget(uint64_t id) const { state_->pending->remove(id); }

// Null for a client built from a plain FrameWriter.
std::shared_ptr<SocketFrameWriter> RpcClient::socket_writer() const { return state_->socket; }

// Only a snapshot: another thread may take this id before the caller uses it.
uint64_t RpcClient::next_request_id() const { return state_->next_id.load(); }

size_t RpcClient::pending_count() const {
  std::lock_guard lk(state_->pending->lock);
  // Open subscriptions count here as well as unanswered requests.
  return state_->pending->senders.size();
}

std::future<ClientResult<CborValue>> rpc_call_blocking(base::Runtime& runtime, RpcClient client, std::string op,
                                                       CborValue args) {
  // The job owns its client, operation and arguments, so the caller may drop its own before it
  // runs. The wait blocks the runtime's thread, not the caller's.
  return runtime.spawn_blocking([client = std::move(client), op = std::move(op), args = std::move(args)]() mutable {
    return client.one_shot(op, std::move(args));
  });
}

}  // namespace sdk
