#include "utp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "peer_state.h"
#include "utp/utp.hpp"

namespace {

[[maybe_unused]] constexpr int kStateNew = 0, kStateConnecting = 1, kStateConnected = 2, kStateClosing = 3, kStateClosed = 4,
              kStateError = 5;
constexpr uint32_t kOpenBase = 0x7f000001;    // 127.0.0.1 + index
constexpr uint32_t kAgentBase = 0x7f000100;   // 127.0.1.k
constexpr uint16_t kOpenPort = 10000, kAgentPort = 20000;
constexpr uint32_t kPseudoNet = 0x7f000000, kPseudoMask = 0xfffffe00;  // 127.0.0.0/23

sorv_utp_ctx* ctx_of(sorv_core_ctx* core) { return core ? core->peer->utp : nullptr; }

sorv_core_ctx* core_of(utp_callback_arguments* a) {
  return static_cast<sorv_core_ctx*>(utp_context_get_userdata(a->context));
}

sorv_utp_socket* record_of(utp_callback_arguments* a) {
  return a->socket ? static_cast<sorv_utp_socket*>(utp_get_userdata(a->socket)) : nullptr;
}

sockaddr_in pseudo(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

int agent_index(sorv_core_ctx* core, const sorv_ice_agent* agent) {
  sorv_utp_ctx* u = ctx_of(core);
  return u && u->ice.index ? u->ice.index(core, agent) : 0;
}

void ice_send(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
  sorv_utp_ctx* u = ctx_of(core);
  if (u && u->ice.send) u->ice.send(core, agent, data, len);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// A message that carries several datagrams: at most this many, and no more
// bytes than one IPv4 datagram can hold (the system refuses either).
constexpr size_t kSegmentsMax = 64;
constexpr size_t kSegmentedBytesMax = 65507;

// What a socket or system that cannot segment answers a message of several
// datagrams with.
bool refuses_segments(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// The messages that carry some datagrams of the batch to one address: each
// buffer is one datagram; a message of several names their length in its
// control data.
struct DirectMessages {
  mmsghdr msgs[SORV_UTP_BATCH];
  iovec iov[SORV_UTP_BATCH];
  uint32_t datagrams[SORV_UTP_BATCH];  // how many each message carries
  alignas(cmsghdr) uint8_t control[SORV_UTP_BATCH][CMSG_SPACE(sizeof(uint16_t))];

  // Messages for datagrams [first, n) of iov: one each, or with `segment`
  // one per run of equal length (a shorter one may end a run). Their count.
  unsigned build(size_t first, size_t n, bool segment, sockaddr_storage* addr, unsigned addr_len) {
    unsigned m = 0;
    for (size_t i = first; i < n; m++) {
      size_t size = iov[i].iov_len, bytes = size, j = i + 1;
      while (segment && size > 0 && j < n && j - i < kSegmentsMax && iov[j].iov_len <= size &&
             bytes + iov[j].iov_len <= kSegmentedBytesMax) {
        bytes += iov[j].iov_len;
        if (iov[j++].iov_len < size) break;
      }
      mmsghdr& h = msgs[m];
      h = {};
      h.msg_hdr.msg_name = addr;
      h.msg_hdr.msg_namelen = addr_len;
      h.msg_hdr.msg_iov = &iov[i];
      h.msg_hdr.msg_iovlen = j - i;
      datagrams[m] = uint32_t(j - i);
      if (j - i > 1) {
        h.msg_hdr.msg_control = control[m];
        h.msg_hdr.msg_controllen = sizeof control[m];
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t gso = uint16_t(size);
        memcpy(CMSG_DATA(c), &gso, sizeof gso);
      }
      i = j;
    }
    return m;
  }
};

// Sends out[from, to), all for one agent, over its direct path: the count
// that left or was dropped, fewer only when the socket would block.
size_t send_direct(sorv_core_ctx* core, sorv_utp_ctx* u, size_t from, size_t to, int fd, sockaddr_storage* addr,
                   unsigned addr_len) {
  DirectMessages m;
  size_t n = to - from;
  for (size_t i = 0; i < n; i++) m.iov[i] = {u->out[from + i].bytes, u->out[from + i].len};
  bool segment = sorv_sendmmsg_segments(core) && !u->segments_refused;
  size_t done = 0;
  while (done < n) {
    unsigned count = m.build(done, n, segment, addr, addr_len);
    // A message of several datagrams leads its call: refused behind
    // messages that went out, it would come back only as an error left
    // pending on the socket, for its reader (the ICE library) to meet.
    for (unsigned k = 1; k < count; k++)
      if (m.datagrams[k] > 1) {
        count = k;
        break;
      }
    int r = sorv_sendmmsg(core, fd, m.msgs, count);
    if (r > 0) {
      for (int k = 0; k < r; k++) done += m.datagrams[k];
      continue;
    }
    if (r < 0 && would_block(errno)) break;
    if (r < 0 && m.datagrams[0] > 1) {
      // None of that message left: its datagrams go again, one each.
      if (refuses_segments(errno)) {
        u->segments_refused = 1;
        sorv_platform_printf(core, "uTP: the direct path does not segment datagrams (%s); sending them one by one\n",
                             strerror(errno));
      }
      segment = false;
      continue;
    }
    // A datagram the socket refuses for good is dropped, as the agent's own
    // send drops it; the library sends it again if it mattered.
    static uint32_t refused;
    if (sorv_rate_limit(&refused)) sorv_platform_printf(core, "uTP: direct send failed: %s\n", strerror(errno));
    done++;
  }
  return done;
}

// Sends what the batch holds, in order; what the sockets would not take
// stays at the front for the next one.
void flush_batch(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return;
  u->fed = 0;
  if (u->out_count == 0) return;
  size_t i = 0;
  while (i < u->out_count) {
    sorv_ice_agent* agent = u->out[i].agent;
    size_t end = i + 1;
    while (end < u->out_count && u->out[end].agent == agent) end++;
    int fd = -1;
    sockaddr_storage to{};
    unsigned to_len = 0;
    if (u->ice.direct && u->ice.direct(core, agent, &fd, &to, &to_len) == 0) {
      size_t done = send_direct(core, u, i, end, fd, &to, to_len);
      i += done;
      if (i < end) break;
    } else {
      for (; i < end; i++) ice_send(core, agent, u->out[i].bytes, u->out[i].len);
    }
  }
  if (i > 0 && i < u->out_count) memmove(u->out, u->out + i, (u->out_count - i) * sizeof *u->out);
  u->out_count -= uint32_t(i);
}

// One datagram of the library for an agent: into the batch, or straight to
// the agent when it cannot be held (after what the batch holds, so the
// order stays).
void queue_datagram(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u || !u->ice.send) return;
  if (!u->out || len > SORV_UTP_DATAGRAM_MAX) {
    flush_batch(core);
    ice_send(core, agent, data, len);
    return;
  }
  if (u->out_count == SORV_UTP_BATCH) flush_batch(core);
  if (u->out_count == SORV_UTP_BATCH) return;  // the sockets take nothing now: dropped, as a full socket would
  sorv_utp_outgoing& o = u->out[u->out_count++];
  o.agent = agent;
  o.len = uint32_t(len);
  memcpy(o.bytes, data, len);
  if (u->hold == 0) flush_batch(core);
}

// Holds the batch open for the length of one call into the library.
struct Batch {
  sorv_core_ctx* core;
  explicit Batch(sorv_core_ctx* c) : core(c) { sorv_utp_batch_open(core); }
  ~Batch() { sorv_utp_batch_close(core); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

uint64_t cb_sendto(utp_callback_arguments* a) {
  sorv_core_ctx* core = core_of(a);
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return 0;
  sorv_utp_socket* rec = record_of(a);
  if (rec && rec->ice_agent) {
    queue_datagram(core, rec->ice_agent, a->buf, a->len);
    return 0;
  }
  if (!a->address || a->address->sa_family != AF_INET || a->address_len < socklen_t(sizeof(sockaddr_in))) return 0;
  sockaddr_in to{};
  memcpy(&to, a->address, sizeof to);
  if ((ntohl(to.sin_addr.s_addr) & kPseudoMask) != kPseudoNet) return 0;
  for (sorv_utp_socket& s : u->sockets) {
    if (!s.in_use || s.peer_addr_len < int(sizeof(sockaddr_in))) continue;
    sockaddr_in peer{};
    memcpy(&peer, s.peer_addr, sizeof peer);
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == to.sin_addr.s_addr && peer.sin_port == to.sin_port) {
      if (s.ice_agent) queue_datagram(core, s.ice_agent, a->buf, a->len);
      return 0;
    }
  }
  if (u->pending_agent)
    queue_datagram(core, u->pending_agent, a->buf, a->len);
  else
    sorv_platform_printf(core, "uTP: ICE address but no matching socket\n");
  return 0;
}

uint64_t cb_read(utp_callback_arguments* a) {
  sorv_utp_socket* rec = record_of(a);
  if (!rec) return 0;
  rec->bytes_received += a->len;
  if (rec->on_read) rec->on_read(core_of(a), rec, a->buf, a->len, rec->user);
  utp_read_drained(a->socket);
  return 0;
}

uint64_t cb_state(utp_callback_arguments* a) {
  sorv_utp_socket* rec = record_of(a);
  if (!rec) return 0;
  sorv_core_ctx* core = core_of(a);
  switch (a->state) {
    case UTP_STATE_CONNECT:
      rec->state = kStateConnected;
      if (rec->on_connect) rec->on_connect(core, rec, rec->user);
      break;
    case UTP_STATE_WRITABLE:
      if (rec->on_writable) rec->on_writable(core, rec, rec->user);
      break;
    case UTP_STATE_EOF:
      rec->state = kStateClosing;
      if (rec->on_eof) rec->on_eof(core, rec, rec->user);
      break;
    case UTP_STATE_DESTROYING:
      rec->state = kStateClosed;
      rec->utp = nullptr;
      utp_set_userdata(a->socket, nullptr);
      sorv_utp_socket_free(core, rec);
      break;
  }
  return 0;
}

uint64_t cb_error(utp_callback_arguments* a) {
  sorv_utp_socket* rec = record_of(a);
  if (!rec) return 0;
  rec->state = kStateError;
  if (rec->on_error) rec->on_error(core_of(a), rec, a->error_code, rec->user);
  return 0;
}

uint64_t cb_accept(utp_callback_arguments* a) {
  sorv_core_ctx* core = core_of(a);
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return 0;
  sorv_utp_socket* rec = sorv_utp_socket_alloc(core);
  if (!rec) {
    utp_close(a->socket);  // refused
    u->pending_agent = nullptr;
    return 0;
  }
  rec->utp = a->socket;
  rec->state = kStateConnected;
  utp_set_userdata(a->socket, rec);
  if (a->address && a->address_len <= socklen_t(sizeof rec->peer_addr)) {
    memcpy(rec->peer_addr, a->address, a->address_len);
    rec->peer_addr_len = int(a->address_len);
  }
  if (!u->pending_agent) {
    if (u->accept_handler) u->accept_handler(core, rec, u->accept_user);
    return 0;
  }
  rec->ice_agent = u->pending_agent;
  u->pending_agent = nullptr;
  return 0;
}

uint64_t cb_ms(utp_callback_arguments* a) { return uint64_t(sorv_platform_mono_usec(core_of(a))) / 1000; }
uint64_t cb_us(utp_callback_arguments* a) { return uint64_t(sorv_platform_mono_usec(core_of(a))); }
uint64_t cb_random(utp_callback_arguments* a) { return sorv_platform_random_u32(core_of(a)); }
uint64_t cb_mtu(utp_callback_arguments*) { return 1200; }
uint64_t cb_log(utp_callback_arguments*) { return 0; }

void pump(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  utp_issue_deferred_acks(u->lib);
}

bool is_record(sorv_utp_ctx* u, const sorv_utp_socket* s) {
  if (!u) return false;
  auto p = reinterpret_cast<uintptr_t>(s);
  auto base = reinterpret_cast<uintptr_t>(u->sockets);
  if (p < base || p >= base + sizeof u->sockets) return false;
  return (p - base) % sizeof(sorv_utp_socket) == 0;
}

// The peer connection's end of an accepted socket.
sorv_connection* owner(void* user) { return static_cast<sorv_connection*>(user); }

void on_read(sorv_core_ctx* core, sorv_utp_socket*, const uint8_t* data, size_t len, void* user) {
  sorv_connection* c = owner(user);
  sorv_core_connection_feed(core, c, data, len);
  sorv_core_connection_process_input(core, c);
}

void on_writable(sorv_core_ctx* core, sorv_utp_socket* s, void* user) {
  sorv_connection* c = owner(user);
  if (c->transport == s && c->output_pending) sorv_core_connection_flush(core, c);
}

void on_gone(sorv_core_ctx* core, sorv_connection* c) {
  c->state = SORV_CONN_CLOSING;
  c->transport = nullptr;
  sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
}

void on_error(sorv_core_ctx* core, sorv_utp_socket*, int, void* user) { on_gone(core, owner(user)); }
// The peer ended the stream; our end is closed too, or the record would stay
// taken for good once the connection has let go of it.
void on_eof(sorv_core_ctx* core, sorv_utp_socket* s, void* user) {
  on_gone(core, owner(user));
  sorv_utp_socket_close(core, s);
}

}  // namespace

int sorv_utp_init_impl(sorv_core_ctx* core) {
  if (core->peer->utp && core->peer->utp->initialized) {
    sorv_platform_printf(core, "uTP already initialized\n");
    return -1;
  }
  auto* u = static_cast<sorv_utp_ctx*>(calloc(1, sizeof(sorv_utp_ctx)));
  if (!u) {
    sorv_platform_printf(core, "Failed to allocate uTP context\n");
    return -1;
  }
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) u->sockets[i].index = i;
  // Without room for a batch every datagram goes out on its own.
  u->out = static_cast<sorv_utp_outgoing*>(malloc(SORV_UTP_BATCH * sizeof(sorv_utp_outgoing)));
  u->lib = utp_init(2);
  if (!u->lib) {
    free(u->out);
    free(u);
    sorv_platform_printf(core, "Failed to create uTP context\n");
    return -1;
  }
  utp_set_callback(u->lib, UTP_SENDTO, cb_sendto);
  utp_set_callback(u->lib, UTP_ON_READ, cb_read);
  utp_set_callback(u->lib, UTP_ON_STATE_CHANGE, cb_state);
  utp_set_callback(u->lib, UTP_ON_ERROR, cb_error);
  utp_set_callback(u->lib, UTP_ON_ACCEPT, cb_accept);
  utp_set_callback(u->lib, UTP_GET_MILLISECONDS, cb_ms);
  utp_set_callback(u->lib, UTP_GET_MICROSECONDS, cb_us);
  utp_set_callback(u->lib, UTP_GET_RANDOM, cb_random);
  utp_set_callback(u->lib, UTP_GET_UDP_MTU, cb_mtu);
  utp_set_callback(u->lib, UTP_LOG, cb_log);
  utp_context_set_userdata(u->lib, core);
  u->initialized = 1;
  core->peer->utp = u;
  return 0;
}

void sorv_utp_install_accept_handler_impl(sorv_core_ctx* core) {
  sorv_utp_set_accept_handler(core, sorv_utp_on_accept, nullptr);
}

void sorv_utp_check_timeouts_impl(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return;
  Batch batch(core);
  // The core reads every datagram whatever its apps do; what they leave
  // unread shuts the streams' windows instead, as a paused TCP read would.
  size_t unread = core->peer_calls.app_unread ? core->peer_calls.app_unread(core) : 0;
  for (sorv_utp_socket& s : u->sockets)
    if (s.in_use && s.utp) utp_set_read_held(s.utp, unread);
  utp_check_timeouts(u->lib);
  utp_issue_deferred_acks(u->lib);
}

sorv_utp_socket* sorv_utp_socket_pool_impl(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  return u ? u->sockets : nullptr;
}

void sorv_utp_ctx_free(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return;
  utp_destroy(u->lib);
  free(u->out);
  free(u);
  core->peer->utp = nullptr;
}

void sorv_utp_set_ice_ops(sorv_core_ctx* core, const sorv_utp_ice_ops* ops) {
  if (sorv_utp_ctx* u = ctx_of(core)) u->ice = ops ? *ops : sorv_utp_ice_ops{};
}

void sorv_utp_batch_open(sorv_core_ctx* core) {
  if (sorv_utp_ctx* u = ctx_of(core)) u->hold++;
}

void sorv_utp_batch_close(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u || u->hold == 0) return;
  if (--u->hold == 0) flush_batch(core);
}

void sorv_utp_batch_put(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
  queue_datagram(core, agent, data, len);
}

void sorv_utp_batch_forget(sorv_core_ctx* core, const sorv_ice_agent* agent) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < u->out_count; i++) {
    if (u->out[i].agent == agent) continue;
    if (kept != i) u->out[kept] = u->out[i];
    kept++;
  }
  u->out_count = kept;
}

size_t sorv_utp_batch_waiting(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  return u ? u->out_count : 0;
}

int64_t sorv_utp_ctx_pace_wait_us(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  return u ? utp_pace_wait_us(u->lib) : -1;
}

void sorv_utp_set_accept_handler(sorv_core_ctx* core, sorv_utp_accept_fn handler, void* user) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return;
  u->accept_handler = handler;
  u->accept_user = user;
}

sorv_utp_socket* sorv_utp_socket_alloc(sorv_core_ctx* core) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return nullptr;
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) {
    sorv_utp_socket& s = u->sockets[i];
    if (s.in_use) continue;
    memset(&s, 0, sizeof s);
    s.in_use = 1;
    s.index = i;
    s.created = sorv_core_time(core);
    return &s;
  }
  sorv_platform_printf(core, "uTP: No free sockets in pool\n");
  return nullptr;
}

void sorv_utp_socket_set_callbacks(sorv_utp_socket* s, sorv_utp_event_fn on_connect, sorv_utp_read_fn on_read,
                                   sorv_utp_event_fn on_writable, sorv_utp_error_fn on_error,
                                   sorv_utp_event_fn on_eof, void* user) {
  if (!s) return;
  s->on_connect = on_connect;
  s->on_read = on_read;
  s->on_writable = on_writable;
  s->on_error = on_error;
  s->on_eof = on_eof;
  s->user = user;
}

ssize_t sorv_utp_socket_write(sorv_utp_socket* s, const uint8_t* data, size_t len) {
  if (!s || !s->utp || s->state != kStateConnected) return -1;
  Batch batch(static_cast<sorv_core_ctx*>(utp_context_get_userdata(utp_get_context(s->utp))));
  ssize_t n = utp_write(s->utp, data, len);
  if (n > 0) s->bytes_sent += uint64_t(n);
  return n;
}

void sorv_utp_socket_close(sorv_core_ctx* core, sorv_utp_socket* s) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!is_record(u, s) || !s->in_use) {
    sorv_platform_printf(core, "uTP: close on non-pool/freed socket %p — dangling reference, ignoring\n",
                         static_cast<void*>(s));
    return;
  }
  if (!s->utp || s->close_requested) return;
  s->close_requested = 1;
  if (s->state < kStateClosing) s->state = kStateClosing;
  Batch batch(core);
  utp_close(s->utp);
}

void sorv_utp_close_for_agent(sorv_core_ctx* core, sorv_ice_agent* agent) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u || !agent) return;
  for (sorv_utp_socket& s : u->sockets) {
    if (!s.in_use || s.ice_agent != agent) continue;
    sorv_utp_socket_close(core, &s);
    sorv_utp_socket_set_callbacks(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    s.ice_agent = nullptr;
  }
}

void sorv_utp_socket_free(sorv_core_ctx* core, sorv_utp_socket* s) {
  if (!s) return;
  if (sorv_connection* pool = sorv_core_get_connection_pool(core)) {
    for (int i = 0; i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &pool[i];
      bool upgraded = c->swapped_output == s;
      bool carried = c->transport_kind == SORV_TRANSPORT_KIND_UTP && c->transport == s;
      if (!upgraded && !carried) continue;
      if (c->state == SORV_CONN_CONNECTED)
        sorv_platform_printf(core,
                             "uTP: freeing socket %p still owned by CONNECTED connection %d (luid=%02x%02x "
                             "ruid=%02x%02x, upgraded=%d)\n",
                             static_cast<void*>(s), c->id, c->luid[0], c->luid[1], c->ruid[0], c->ruid[1],
                             upgraded ? 1 : 0);
      if (upgraded) c->swapped_output = nullptr;
      if (carried) c->transport = nullptr;
    }
  }
  if (sorv_ice_conn* slots = sorv_ice_conn_table(core)) {
    for (int i = 0; i < SORV_ICE_CONNS; i++)
      if (slots[i].utp == s) slots[i].utp = nullptr;
  }
  s->in_use = 0;
  s->utp = nullptr;
  s->state = kStateClosed;
}

sorv_utp_socket* sorv_utp_socket_open_ice(sorv_core_ctx* core, sorv_ice_agent* agent) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u) return nullptr;
  sorv_utp_socket* s = sorv_utp_socket_alloc(core);
  if (!s) return nullptr;
  s->ice_agent = agent;
  sockaddr_in to = pseudo(kOpenBase + uint32_t(s->index), uint16_t(kOpenPort + s->index));
  memcpy(s->peer_addr, &to, sizeof to);
  s->peer_addr_len = sizeof to;
  s->utp = utp_create_socket(u->lib);
  if (!s->utp) {
    sorv_utp_socket_free(core, s);
    return nullptr;
  }
  utp_set_userdata(s->utp, s);
  s->state = kStateConnecting;
  Batch batch(core);
  if (utp_connect(s->utp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    s->state = kStateClosing;
    s->close_requested = 1;
    utp_close(s->utp);
    return nullptr;
  }
  return s;
}

void sorv_utp_feed_ice_datagram(sorv_core_ctx* core, sorv_utp_socket* s, const uint8_t* data, size_t len) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u || !s || !data || len == 0) return;
  {
    Batch batch(core);
    // The acknowledgement waits for the end of the loop's pass: one answers
    // every datagram the ICE library handed over in it, not one per datagram.
    utp_process_udp(u->lib, data, len, reinterpret_cast<const sockaddr*>(s->peer_addr), socklen_t(s->peer_addr_len));
  }
  // A pass that takes in datagrams as fast as they come lasts as long as
  // the sender keeps sending. What they made the library answer leaves
  // every batch's worth of datagrams taken in, rather than once the answers
  // fill a batch of their own: at an acknowledgement every eighth packet
  // that is some 500 packets later, about as much as a fast sender's
  // window, which stayed shut until then.
  if (++u->fed >= SORV_UTP_BATCH) flush_batch(core);
}

sorv_utp_socket* sorv_utp_accept_ice_datagram(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data,
                                              size_t len) {
  sorv_utp_ctx* u = ctx_of(core);
  if (!u || !agent || !data) return nullptr;
  int k = agent_index(core, agent);
  Batch batch(core);
  u->pending_agent = agent;
  sockaddr_in from = pseudo(kAgentBase + uint32_t(k & 0xff), uint16_t(kAgentPort + k));
  utp_process_udp(u->lib, data, len, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  pump(core);
  if (u->pending_agent) {
    u->pending_agent = nullptr;
    return nullptr;
  }
  for (sorv_utp_socket& s : u->sockets)
    if (s.in_use && s.ice_agent == agent) return &s;
  return nullptr;
}


void sorv_utp_on_accept(sorv_core_ctx* core, sorv_utp_socket* s, void*) {
  static const uint8_t zero[32] = {};
  sorv_connection* c = sorv_core_connection_alloc(core, zero, zero);
  if (!c) {
    sorv_platform_printf(core, "uTP: No free connection slots, rejecting\n");
    sorv_utp_socket_close(core, s);
    return;
  }
  c->transport_kind = SORV_TRANSPORT_KIND_UTP;
  if (s->peer_addr_len >= int(sizeof(sockaddr_in))) {
    sockaddr_in peer{};
    memcpy(&peer, s->peer_addr, sizeof peer);
    if (peer.sin_family == AF_INET) {
      memcpy(c->remote_addr, &peer.sin_addr.s_addr, 4);
      c->remote_port = ntohs(peer.sin_port);
    }
  }
  sorv_utp_socket_set_callbacks(s, nullptr, on_read, on_writable, on_error, on_eof, c);
  sorv_core_connection_set_send(core, c, sorv_write_to_utp, s);
  sorv_core_connection_event(core, c, SORV_CONN_EV_ACCEPTED);
}

ssize_t sorv_write_to_utp(sorv_connection* c, const uint8_t* data, size_t len) {
  auto* s = c->swapped_output ? c->swapped_output : static_cast<sorv_utp_socket*>(c->transport);
  if (!s) {
    sorv_platform_printf(c->core, "write_to_utp: no utp_sock!\n");
    return -1;
  }
  if (s->state == kStateClosed || s->state == kStateError || !s->utp) {
    sorv_platform_printf(c->core, "write_to_utp: socket dead (luid=%02x%02x)\n", c->luid[0], c->luid[1]);
    c->swapped_output = nullptr;
    c->transport = nullptr;
    return -1;
  }
  ssize_t n = sorv_utp_socket_write(s, data, len);
  if (n >= 0 && size_t(n) < len) c->output_pending = 1;
  return n;
}
