/*
 * Connects an app to the core over a Unix socket and turns the frames that arrive into events.
 * App::connect logs in and then splits the link: requests go out through the App's RpcClient,
 * while one thread runs Reader::run on a duplicate descriptor and hands replies to a copy of that
 * client. Both sides share Shared, which holds the closed flag, the hooks and a further duplicate
 * used to shut the link down. After a loss the reader reports its known peers as offline and, if
 * it was given ReconnectInfo, logs in again and swaps the new socket into the existing writer.
 */
#include "sorv-sdk/app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sorv-keyslots/app_credential.hpp"
#include "base/env.hpp"
#include "base/cbor_reader.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/vault.hpp"
#include "sorv-sdk/peer_key.hpp"

namespace sdk {

namespace {

// Tags may nest, so this follows them down to the first untagged item. The result refers into `v`
// and must not outlive it.
const CborValue& untag(const CborValue& v) {
  const CborValue* p = &v;
  while (const auto* t = p->as_tag()) p = &*t->value;
  return *p;
}

using cbor::ReadError;
using cbor::ReadResult;
using Need = cbor::Reader::Need;

cbor::ReadError type_error(const CborValue& found, std::string_view wanted) {
  return ReadError::invalid_type(found, wanted, cbor::KindNames::Found::Short);
}

// Every record of the core is read looking through tags; a key that is no
// text is refused.
cbor::Reader::Options record_options() {
  cbor::Reader::Options o;
  o.untag = true;
  return o;
}

// Big-endian magnitude of a bignum's byte string, when it fits 64 bits.
std::optional<uint64_t> bignum_u64(const CborValue& inner) {
  const auto* b = inner.as_bytes();
  if (!b) return std::nullopt;
  uint64_t v = 0;
  // Leading zeros carry no value and are skipped before the length is measured: 00 01 00 gives
  // 256, while nine significant bytes give nullopt. An empty string gives 0.
  size_t i = 0;
  while (i < b->size() && (*b)[i] == 0) ++i;
  if (b->size() - i > 8) return std::nullopt;
  for (; i < b->size(); ++i) v = (v << 8) | (*b)[i];
  return v;
}
// Takes a plain integer or a tag 2 bignum that fits 64 bits. A negative integer or another tag is
// a type error.
ReadResult<uint64_t> read_u64(const CborValue& v) {
  if (const auto* i = v.as_integer()) {
    if (i->negative) return type_error(v, "unsigned integer");
    return i->arg;
  }
  if (const auto* t = v.as_tag(); t && t->tag == 2) {
    if (auto n = bignum_u64(*t->value)) return *n;
    return ReadError::invalid("invalid type: large integer, expected unsigned integer");
  }
  return type_error(v, "unsigned integer");
}
ReadResult<int64_t> read_i64(const CborValue& v) {
  if (v.is_integer()) {
    if (auto s = v.as_i64()) return *s;
    return ReadError::invalid("invalid type: large integer, expected i64");
  }
  if (const auto* t = v.as_tag(); t && (t->tag == 2 || t->tag == 3)) {
    // A tag 3 bignum with magnitude n means -1 - n, so both tags share the bound INT64_MAX: n = 0
    // gives -1, and n = INT64_MAX gives INT64_MIN without overflow.
    auto n = bignum_u64(*t->value);
    if (n && t->tag == 2 && *n <= uint64_t(INT64_MAX)) return static_cast<int64_t>(*n);
    if (n && t->tag == 3 && *n <= uint64_t(INT64_MAX)) return -1 - static_cast<int64_t>(*n);
    return ReadError::invalid("invalid type: large integer, expected i64");
  }
  return type_error(v, "i64");
}
ReadResult<std::string> read_text(const CborValue& raw) {
  const auto& v = untag(raw);
  if (const auto* t = v.as_text()) return *t;
  return type_error(v, "text");
}

// A field read by one of the value readers above into `out`.
template <typename T, typename R>
cbor::Reader::FieldReader into(T& out, R read) {
  // The closure keeps a reference to `out`, so the field must still exist when the record is read.
  // A failed read leaves it unchanged.
  return [&out, read](const CborValue& v) -> ReadResult<void> {
    auto r = read(v);
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return {};
  };
}

// Tag 2 is part of the number and has to stay for read_u64 to see it; other tags are stripped
// first.
ReadResult<uint64_t> read_u64_untagged(const CborValue& raw) {
  return read_u64(raw.is_tag() && raw.as_tag()->tag != 2 ? untag(raw) : raw);
}

ReadResult<IdentityHost> decode_host(const CborValue& v) {
  IdentityHost h;
  cbor::Reader r(record_options());
  r.bytes("hostId", h.host_id)
      .text("name", h.name)
      .text("role", h.role)
      .list<std::string>("transports", h.transports, read_text, Need::Optional)
      .field("lastSeen", into(h.last_seen, [](const CborValue& val) { return read_i64(untag(val)); }), Need::Optional)
      .boolean("public", h.is_public, Need::Optional);
  if (auto st = r.read(v, "map (host)"); !st.ok()) return std::move(st).error();
  return h;
}

ReadResult<SignerInfo> decode_signer(const CborValue& v) {
  SignerInfo s;
  cbor::Reader r(record_options());
  r.bytes("signerId", s.signer_id).text("name", s.name).text("fingerprint", s.fingerprint);
  if (auto st = r.read(v, "map (signer)"); !st.ok()) return std::move(st).error();
  return s;
}

ReadResult<IdentityInfo> decode_identity(const CborValue& v) {
  IdentityInfo id;
  cbor::Reader r(record_options());
  r.bytes("uid", id.uid)
      .text("name", id.name)
      .boolean("privkey", id.privkey, Need::Optional)
      .list<IdentityHost>("hosts", id.hosts, decode_host, Need::Optional)
      .list<SignerInfo>("signers", id.signers, decode_signer, Need::Optional)
      .boolean("joinMode", id.join_mode, Need::Optional)
      .text("joinCode", id.join_code)
      .field("joinExpires", into(id.join_expires, read_u64_untagged), Need::OptionalOrNull);
  if (auto st = r.read(v, "map (identity)"); !st.ok()) return std::move(st).error();
  return id;
}

// The duplicate refers to the same socket: a shutdown through one descriptor ends the link for all
// of them, yet each is closed separately. Gives -1 on failure.
int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

base::Result<HostInfo> decode_host_info(const CborValue& value) {
  HostInfo h;
  cbor::Reader r(record_options());
  r.bytes("hid", h.hid).text("name", h.name);
  if (auto st = r.read(value, "map (host.get)"); !st.ok()) return base::Error(st.error().text());
  return h;
}

base::Result<std::vector<IdentityInfo>> decode_identity_list(const CborValue& value) {
  cbor::Reader r(record_options());
  return r.read_list<IdentityInfo>(value, decode_identity).to_result();
}

ClientResult<Peer> Peer::from_value(const CborValue& value) {
  Peer p;
  cbor::Reader r(record_options());
  r.bytes("luid", p.luid)
      .bytes("ruid", p.ruid)
      .bytes("rhid", p.rhid)
      .bytes("rsid", p.rsid)
      .text("protocol", p.protocol)
      .boolean("online", p.online, Need::Optional);
  if (auto st = r.read(value, "map (peer)"); !st.ok()) return ClientError::decode(st.error().text());
  return p;
}

std::string peer_key(const Peer& p) { return PeerKey::of(p).text(); }

ClientResult<UniqueFd> connect_local(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ClientError::io(std::strerror(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `>=` leaves one byte for the terminating NUL, which the zeroed struct supplies. With Linux's
  // 108-byte sun_path the longest path accepted is 107 bytes.
  if (path.size() >= sizeof a.sun_path) return ClientError::io("socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ClientError::io(std::strerror(errno));
  return fd;
}

// State the reader thread shares with the App.
struct App::Shared {
  // Guards shutdown_socket, since ~App may shut it down while the reader puts in the socket of a
  // new link.
  std::mutex shutdown_lock;
  UniqueFd shutdown_socket;  // a duplicate of the current link, only to shut it down
  // Set by ~App and never cleared; the reader checks it at each stage of a reconnect.
  std::atomic<bool> closed{false};
  std::mutex hook_lock;
  std::function<void()> event_hook;
  std::shared_ptr<const FrameFilter> frame_filter;  // under hook_lock
  // Online notices per peer, repeats included; only ever grows.
  mutable std::mutex notices_lock;
  std::unordered_map<PeerKey, uint64_t, PeerKeyHash> notices;

  void count_notice(const PeerKey& key) {
    std::lock_guard lk(notices_lock);
    ++notices[key];
  }
  uint64_t notices_of(const PeerKey& key) const {
    std::lock_guard lk(notices_lock);
    auto it = notices.find(key);
    return it == notices.end() ? 0 : it->second;
  }

  // Returns a shared copy, so the filter runs outside hook_lock, and one that is replaced
  // meanwhile lives until its call ends.
  std::shared_ptr<const FrameFilter> filter() {
    std::lock_guard lk(hook_lock);
    return frame_filter;
  }

  // Calls a copy of the hook with the lock released, so a hook may itself call set_event_hook
  // without a deadlock. A hook just replaced may therefore still run once.
  void notify() {
    std::function<void()> hook;
    {
      std::lock_guard lk(hook_lock);
      hook = event_hook;
    }
    if (hook) hook();
  }

  void replace_shutdown(UniqueFd fd) {
    std::lock_guard lk(shutdown_lock);
    shutdown_socket = std::move(fd);
  }
  // A shutdown, unlike closing this duplicate, wakes a reader blocked on another descriptor of the
  // same socket.
  void shut_down() {
    std::lock_guard lk(shutdown_lock);
    if (shutdown_socket.valid()) ::shutdown(shutdown_socket.get(), SHUT_RDWR);
  }
};

namespace {

// State of the reader thread, unrelated to cbor::Reader. `peers` is used by that thread alone and
// holds the peers reported online on the current link, so a repeated notice raises no second
// event.
struct Reader {
  base::Sender<AppEvent> events;
  std::optional<ReconnectInfo> reconnect;
  RpcClient client{FrameWriter{}};
  std::shared_ptr<App::Shared> shared;
  UniqueFd socket;
  Backoff backoff;
  std::unordered_map<PeerKey, Peer, PeerKeyHash> peers;

  // Queues the event before calling the hook, so a hook that looks at the queue can find it. False
  // means the channel refused the event, which callers take as the App being gone.
  bool send(AppEvent e) {
    if (!events.send(std::move(e)).ok()) return false;
    shared->notify();
    return true;
  }

  // False when the App is gone.
  bool handle(const CborValue& v) {
    const CborValue* type = v.is_map() ? v.get("type") : nullptr;
    const std::string* name = type ? type->as_text() : nullptr;
    if (!name || (*name != "peer" && *name != "frame" && *name != "writable")) {
      // Whatever is not one of the three pushed kinds is offered to the client as a reply, even a
      // value that is no map.
      client.dispatch_reply(v);
      return true;
    }
    const CborValue* pv = v.get("peer");
    if (*name == "peer") {
      // Notices that do not decode are skipped and the link stays up; false is kept for a failed
      // send.
      if (!pv) return true;
      auto peer = Peer::from_value(*pv);
      if (!peer.ok()) return true;
      auto key = PeerKey::of(peer.value());
      if (peer->online) {
        // Counted ahead of the duplicate check so that online_notices includes repeats. A repeat
        // queues no event but still calls the hook, so a waiter can look at the count again.
        shared->count_notice(key);
        if (peers.count(key)) {
          shared->notify();
          return true;
        }
        peers.emplace(key, peer.value());
        return send({AppEvent::Kind::PeerOnline, std::move(peer).value(), {}, {}, {}, {}});
      }
      // erase gives 0 for a peer not known as online, so an offline event always follows an online
      // one.
      if (!peers.erase(key)) return true;
      return send({AppEvent::Kind::PeerOffline, std::move(peer).value(), {}, {}, {}, {}});
    }
    if (*name == "frame") {
      const CborValue* data = v.get("data");
      if (!pv || !data || !data->as_bytes()) return true;
      auto peer = Peer::from_value(*pv);
      if (!peer.ok()) return true;
      // A filter that returns true has consumed the frame on this thread: no event is queued and
      // the hook is not called.
      if (auto filter = shared->filter(); filter && *filter && (*filter)(peer.value(), *data->as_bytes())) return true;
      return send({AppEvent::Kind::Frame, std::move(peer).value(), *data->as_bytes(), {}, {}, {}});
    }
    // writable
    if (!pv) return true;
    const CborValue* l = pv->get("luid");
    const CborValue* r = pv->get("ruid");
    const CborValue* h = pv->get("rhid");
    if (!l || !r || !h || !l->as_bytes() || !r->as_bytes() || !h->as_bytes()) return true;
    return send({AppEvent::Kind::Writable, {}, {}, *l->as_bytes(), *r->as_bytes(), *h->as_bytes()});
  }

  // Waits `delay`, checking `closed` every step. False when closed.
  bool wait(std::chrono::milliseconds delay) {
    base::Env& env = base::env();
    auto until = env.monotonic_now() + delay;
    while (env.monotonic_now() < until) {
      if (shared->closed) return false;
      // Sleeps at most one step at a time so that a close is noticed soon: a step of 100 ms and a
      // delay of 250 ms give sleeps of about 100, 100 and 50 ms.
      env.sleep_for(std::min<std::chrono::steady_clock::duration>(backoff.step, until - env.monotonic_now()));
    }
    return !shared->closed;
  }

  // True with `socket` on a new logged-in link; false when the thread ends.
  bool reconnect_loop() {
    auto delay = backoff.initial;
    while (!shared->closed) {
      auto fd = connect_local(reconnect->socket_path);
      if (fd.ok()) {
        UniqueFd sock = std::move(fd).value();
        // The duplicate must be in Shared before `closed` is read. ~App sets `closed` first and
        // shuts down second, so either the check below sees the flag or the shutdown reaches this
        // socket and ends a blocked handshake.
        shared->replace_shutdown(UniqueFd(dup_fd(sock.get())));
        if (shared->closed) {
          ::shutdown(sock.get(), SHUT_RDWR);
          return false;
        }
        auto st = app_handshake(sock.get(), reconnect->app_name, reconnect->options);
        if (st.ok()) {
          // The writer gets a descriptor of its own, put into the existing client, so the App's
          // copy goes on working over the new link.
          int w = dup_fd(sock.get());
          if (w >= 0) {
            if (auto sw = client.socket_writer()) sw->replace_socket(UniqueFd(w));
            else ::close(w);
          }
          int s = dup_fd(sock.get());
          if (s >= 0) shared->replace_shutdown(UniqueFd(s));
          socket = std::move(sock);
          return true;
        }
        const auto& e = st.error();
        // The core may not have noticed the old link's end yet; that
        // refusal passes once it has, so it is retried like a failed connect.
        const bool still_connected = e.kind == ClientError::Kind::Refused && e.text == "this app is already connected";
        // Waiting does not cure these two, so the thread ends. Other failures, such as a read
        // error during the login, fall through to the wait and are tried again.
        if (!still_connected &&
            (e.kind == ClientError::Kind::Refused || e.kind == ClientError::Kind::HostKeyChanged)) {
          std::string line = "[sorv-sdk] " + reconnect->app_name + ": " + e.display() + "; not reconnecting\n";
          std::fputs(line.c_str(), stderr);
          std::fflush(stderr);
          return false;
        }
        if (shared->closed) return false;
      }
      if (!wait(delay)) return false;
      // Doubles up to the cap: with an initial 100 ms and a maximum of 1 s the waits are 100, 200,
      // 400, 800 and then 1000 ms. Each new loss starts again from the initial delay.
      delay = std::min(delay * 2, backoff.max);
    }
    return false;
  }

  // Alternates between reading a link until it fails and replacing it. Receivers can rely on the
  // order Disconnected, PeerOffline for each known peer, then Reconnected before any event of the
  // new link.
  void run() {
    for (;;) {
      for (;;) {
        auto frame = read_frame(socket.get());
        // Every read error counts as a loss, a bad version or undecodable payload as much as a
        // closed socket, because the next frame boundary is then unknown.
        if (!frame.ok()) break;
        if (!handle(frame.value())) {
          client.drop_pending();
          return;
        }
      }
      // Loss: the old link is shut down in both directions first, so the
      // core sees it end and frees the app's slot before we log in again;
      // writes on it fail at once instead of going nowhere.
      ::shutdown(socket.get(), SHUT_RDWR);
      shared->shut_down();
      client.drop_pending();
      (void)send({AppEvent::Kind::Disconnected, {}, {}, {}, {}, {}});
      for (auto& [key, peer] : peers) {
        Peer p = peer;
        p.online = false;
        if (!send({AppEvent::Kind::PeerOffline, std::move(p), {}, {}, {}, {}})) return;
      }
      // Forgetting the peers makes their first online notice on the new link raise PeerOnline
      // again instead of passing as a repeat.
      peers.clear();
      if (shared->closed || !reconnect) return;
      if (!reconnect_loop()) return;
      if (!send({AppEvent::Kind::Reconnected, {}, {}, {}, {}, {}})) {
        client.drop_pending();
        return;
      }
    }
  }
};

}  // namespace

ClientResult<std::unique_ptr<App>> App::connect(UniqueFd socket, std::string app_name, ConnectOptions options,
                                                std::optional<ReconnectInfo> reconnect, Backoff backoff) {
  // app_handshake refuses options without a credential, so the app's vault is opened, or created,
  // here first.
  if (!options.resolved()) {
    auto vault = keyslots::open_or_create_vault(app_name);
    if (!vault.ok()) return ClientError::app_credential(vault.error().text);
    options.credential = std::move(vault).value();
  }
  // Runs on the caller's thread before the reader exists, so nothing else reads the socket. The
  // call blocks while the core's answer is pending.
  auto st = app_handshake(socket.get(), app_name, options);
  if (!st.ok()) return st.error();

  auto app = std::unique_ptr<App>(new App());
  if (const auto* v = std::get_if<std::shared_ptr<keyslots::AppSecrets>>(&options.credential))
    app->app_id_ = app_credential::public_key_digest(**v);
  else
    app->app_id_ = app_credential::public_key_digest(*std::get<std::shared_ptr<const keyslots::AppCredential>>(options.credential));

  // One socket gets three descriptors: this one for reading, the next for shutting down, and the
  // original for the writer. Both duplicates must be made before the move below empties `socket`.
  UniqueFd read_fd(dup_fd(socket.get()));
  if (!read_fd.valid()) return ClientError::io(std::strerror(errno));
  UniqueFd shut_fd(dup_fd(socket.get()));
  if (!shut_fd.valid()) return ClientError::io(std::strerror(errno));

  app->shared_ = std::make_shared<Shared>();
  app->shared_->shutdown_socket = std::move(shut_fd);
  app->client_ = RpcClient(std::make_shared<SocketFrameWriter>(std::move(socket)));
  auto [tx, rx] = base::unbounded_channel<AppEvent>();
  app->events_ = std::move(rx);

  auto reader = std::make_shared<Reader>();
  reader->events = std::move(tx);
  reader->reconnect = std::move(reconnect);
  reader->client = app->client_;
  reader->shared = app->shared_;
  reader->socket = std::move(read_fd);
  reader->backoff = backoff;
  app->reader_ = std::thread([reader]() mutable {
    reader->run();
    // Lets go of the sender and the read socket as soon as run returns, without waiting for the
    // App to join the thread.
    reader.reset();
  });
  return app;
}

App::~App() {
  // connect can fail between creating the App and setting shared_; there is then no thread to
  // stop.
  if (!shared_) return;
  // The order matters: with `closed` set first, a reader woken by the shutdown does not log in
  // again, and without the shutdown the join could wait for ever on a blocked read. The hook and
  // the filter run on the joined thread, so neither may destroy the App.
  shared_->closed = true;
  shared_->shut_down();
  client_.drop_pending();
  if (reader_.joinable()) reader_.join();
}

// The hook runs on the reader thread. Events queued earlier do not trigger it, so look at the
// queue once after setting it.
void App::set_event_hook(std::function<void()> hook) {
  std::lock_guard lk(shared_->hook_lock);
  shared_->event_hook = std::move(hook);
}

// The count spans reconnects, because Shared outlives a single link; a peer never announced gives
// 0.
uint64_t App::online_notices(const Peer& peer) const {
  return shared_ ? shared_->notices_of(PeerKey::of(peer)) : 0;
}

void App::set_frame_filter(FrameFilter filter) {
  // An empty filter is stored as null, which handle reads as no filter.
  auto shared = filter ? std::make_shared<const FrameFilter>(std::move(filter)) : nullptr;
  std::lock_guard lk(shared_->hook_lock);
  shared_->frame_filter = std::move(shared);
}

ClientResult<HostInfo> App::host_get() {
  auto v = client_.one_shot("host.get", CborValue::array());
  if (!v.ok()) return v.error();
  auto h = decode_host_info(v.value());
  if (!h.ok()) return ClientError::decode(h.error().text);
  return std::move(h).value();
}

ClientResult<std::vector<IdentityInfo>> App::identity_list() {
  auto v = client_.one_shot("identity.list", CborValue::array());
  if (!v.ok()) return v.error();
  auto l = decode_identity_list(v.value());
  if (!l.ok()) return ClientError::decode(l.error().text);
  return std::move(l).value();
}

// Builds the whole map before storing it, so a failed request leaves the old cache in place.
// Success destroys the old entries and with them the pointers cached_identity gave out. If a uid
// occurs twice, the later entry wins.
ClientStatus App::load_identity_cache() {
  auto list = identity_list();
  if (!list.ok()) return list.error();
  std::unordered_map<std::string, IdentityInfo> map;
  map.reserve(list->size());
  for (auto& id : list.value()) {
    // The key is copied out before the next statement moves `id` away.
    std::string key(id.uid.begin(), id.uid.end());
    map.insert_or_assign(std::move(key), std::move(id));
  }
  identity_cache_ = std::move(map);
  return {};
}

// Loads the list on first use and then answers from memory, so later changes in the core show only
// after load_identity_cache. An unknown uid is a success holding nullptr.
ClientResult<const IdentityInfo*> App::cached_identity(base::ByteView uid) {
  if (!identity_cache_) {
    auto st = load_identity_cache();
    if (!st.ok()) return st.error();
  }
  auto it = identity_cache_->find(std::string(uid.begin(), uid.end()));
  return it == identity_cache_->end() ? nullptr : &it->second;
}

}  // namespace sdk
