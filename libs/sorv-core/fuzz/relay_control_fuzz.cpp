// What a relay server sends down a control connection, read by the core's
// relay client, and what becomes of the connection, as the loop reports it.
// Byte 0: bits 0-2 cut the relay's bytes into reads of 1 to 8 bytes (the
// loop reads one at a time; a timer pass may find several waiting); bit 3
// picks the scene:
//   clear  the client has announced itself and waits for its session id;
//          the rest is what the relay sends, every read fed and processed
//          and every eighth one followed by the housekeeping;
//   set    the client starts as a new one, and the rest is a list of
//          records, each a kind byte, a 2-byte big-endian length and that
//          many bytes, applied as the loop would see them:
//            kind 0  the bytes arrive from the relay (a connected client)
//            kind 1  the control connection's connect completes
//            kind 2  the connect fails
//            kind 3  the relay hangs up (a connected client)
//            kind 4  the clock moves on by kSteps[first byte % 4] seconds
//                    and the housekeeping runs; a connect it starts is in
//                    progress, done at once or refused as the second byte
//                    % 3 says (0, 1, 2)
// A control connection is one end of a socket pair whose other end the
// target holds for the relay: the hello a completed connect sends must be
// the client's identity and this host, and every socket the client was
// given must be closed once its server is removed. The connections a ':'
// notice opens get no socket and fail at once, so nothing leaves the
// process. One core kept across inputs (fuzz_core.h). The client must stay
// in a state of its table, its ring within its 64 bytes, and no context may
// be left that points at a client that is gone.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fuzz_core.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_link.h"
#include "peer/peer_relay.h"

namespace {

constexpr uint32_t kSteps[4] = {1, SORV_RELAY_RETRY_SECONDS + 1, SORV_RELAY_CONNECT_SECONDS + 1,
                                SORV_RELAY_SILENCE_SECONDS + 1};

sorv_identity local_identity() {
  sorv_identity rec{};
  memset(rec.uid, 0x42, 32);
  rec.signers[0].has_privkey = 1;
  rec.signer_count = 1;
  rec.has_privkey = 1;
  return rec;
}

// The core and its one local identity; the relay's client is added per
// input. A session that started gave the identity this host and its relay
// transport: the identity is stored again as it was, before the core is
// compared with what was kept.
class RelayCore : public sorvfuzz::FuzzCore {
 public:
  RelayCore() {
    init_connections();
    sorv_identity rec = local_identity();
    if (sorv_identity_store(core, &rec) != 0) __builtin_trap();
    core->hooks.sock_socket = [](void* user, int, int, int) { return self(user)->control_socket(); };
    core->hooks.sock_connect = [](void* user, int, const void*, unsigned) {
      switch (self(user)->connect_outcome) {
        case kDone: return 0;
        case kRefused: errno = ECONNREFUSED; return -1;
        default: errno = EINPROGRESS; return -1;
      }
    };
  }
  ~RelayCore() override { close_relay_ends(); }
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  bool back_to_kept_state() {
    sorv_identity rec = local_identity();
    const sorv_identity* now = sorv_identity_find(core, rec.uid);
    if (now && (now->hosts || now->host_count)) sorv_identity_store(core, &rec);
    return FuzzCore::back_to_kept_state();
  }

  // Sockets go to the control connection only, while the housekeeping
  // dials it, and its connect ends as this says.
  bool dialling_control = false;
  enum ConnectOutcome { kInProgress, kDone, kRefused } connect_outcome = kInProgress;

  // The relay's end of the control connection on `fd` (-1: none).
  int relay_end(int fd) const {
    auto it = relay_ends_.find(fd);
    return it == relay_ends_.end() ? -1 : it->second;
  }
  // Every socket the client was given is closed; the relay's ends are
  // closed here.
  bool client_sockets_closed() const {
    for (const auto& [fd, relay] : relay_ends_)
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    return true;
  }
  void close_relay_ends() {
    for (const auto& [fd, relay] : relay_ends_) close(relay);
    relay_ends_.clear();
  }

 private:
  static RelayCore* self(void* user) { return static_cast<RelayCore*>(static_cast<sorvfuzz::FuzzCore*>(user)); }

  int control_socket() {
    int pair[2];
    if (!dialling_control || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      errno = EACCES;
      return -1;
    }
    // The client closed the socket that had this number before.
    if (int old = relay_end(pair[0]); old >= 0) close(old);
    relay_ends_[pair[0]] = pair[1];
    return pair[0];
  }

  std::map<int, int> relay_ends_;  // the client's end → the relay's
};

void check_client(const sorv_relay_client* rc) {
  if (rc->state < SORV_RELAY_INITIAL || rc->state > SORV_RELAY_WAIT_RECONNECT) abort();
  if (sorv_ring_buffer_used(&rc->input) > sizeof rc->input_storage) abort();
}

// The relay's bytes, in reads of `step`, as the loop hands them over.
void relay_sends(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t size, size_t step,
                 bool housekeeping) {
  int reads = 0;
  for (size_t at = 0; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    sorv_relay_feed(core, rc, data + at, n);
    sorv_relay_process(core, rc);
    if (housekeeping && ++reads % 8 == 0) sorv_relay_timer(core, nullptr);
    check_client(rc);
  }
}

// What a completed connect made the client send: its hello, naming the
// client's identity and this host, and nothing else.
void require_hello(RelayCore& f, const sorv_relay_client* rc) {
  uint8_t expected[SORV_RELAY_HELLO_BYTES];
  uint8_t hid[32];
  sorv_core_get_host_id(f.core, hid);
  sorv_relay_build_hello(rc->uid, hid, expected);
  uint8_t got[SORV_RELAY_HELLO_BYTES + 1];
  const ssize_t n = recv(f.relay_end(rc->sock), got, sizeof got, 0);
  if (n != static_cast<ssize_t>(sizeof expected) || memcmp(got, expected, sizeof expected) != 0) abort();
}

// The records of the scene that starts with a new client.
void from_the_start(RelayCore& f, sorv_relay_client* rc, const uint8_t* data, size_t size, size_t step) {
  sorv_core_ctx* core = f.core;
  for (size_t i = 0; i + 3 <= size;) {
    const uint8_t kind = data[i] % 5;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    i += 3 + len;
    const bool connecting = rc->state == SORV_RELAY_CONNECTING && rc->sock >= 0;
    const bool open = rc->state != SORV_RELAY_INITIAL && rc->sock >= 0;
    switch (kind) {
      case 0:
        if (open) relay_sends(core, rc, bytes, len, step, false);
        break;
      case 1:
        if (!connecting) break;
        sorv_relay_on_open(core, rc);
        sorv_relay_process(core, rc);
        require_hello(f, rc);
        break;
      case 2:
        if (!connecting) break;
        close(rc->sock);
        rc->sock = -1;
        sorv_relay_on_fail(core, rc);
        break;
      case 3:
        if (!open) break;
        close(rc->sock);
        rc->sock = -1;
        sorv_relay_on_close(core, rc);
        break;
      case 4: {
        const int before = rc->state;
        core->seconds += kSteps[(len ? bytes[0] : 0) % 4];
        f.connect_outcome = static_cast<RelayCore::ConnectOutcome>((len > 1 ? bytes[1] : 0) % 3);
        f.dialling_control = true;
        sorv_relay_timer(core, nullptr);
        f.dialling_control = false;
        if (before == SORV_RELAY_INITIAL && rc->state == SORV_RELAY_READ_SESSION_ID) require_hello(f, rc);
        break;
      }
    }
    check_client(rc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sorvfuzz::KeptFixture<RelayCore> kept;
  RelayCore& f = *kept;
  sorv_core_ctx* core = f.core;
  const uint32_t seconds = core->seconds;
  if (sorv_relay_add_client(core, "10.0.0.1:40000", local_identity().uid) != 0) return 0;
  sorv_relay_client* rc = core->peer->relay_clients;
  const size_t step = (data[0] & 7) + 1;
  if (data[0] & 8) {
    from_the_start(f, rc, data + 1, size - 1, step);
  } else {
    rc->state = SORV_RELAY_READ_SESSION_ID;
    relay_sends(core, rc, data + 1, size - 1, step, true);
  }
  sorv_relay_remove_server(core, rc->addr, rc->port);
  for (int i = 0; i < SORV_CONNECTIONS; i++)
    if (core->peer->connections[i].state != SORV_CONN_IDLE && core->peer->connections[i].relay_client) abort();
  if (!f.client_sockets_closed()) abort();
  f.close_relay_ends();
  core->seconds = seconds;
  return 0;
}
