// The agent face over libnice: one stream of one component per agent, IPv4
// UDP only (RFC 5245, no ICE-TCP, no UPnP), run from a GLib main context
// that the caller's loop drives without a thread of its own.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ice/agent.hpp"
#include "ice/description.hpp"

namespace ice {

struct Context {
  GMainContext* main = nullptr;
  std::vector<GPollFD> fds;
  int nfds = 0;
  gint max_priority = 0;
  bool prepared = false;
  // Every descriptor of the cycle was handed out by get_fds: a caller that
  // polled them all has the whole picture.
  bool all_handed_out = false;
  bool owned = false;  // acquired by the calling thread for one loop cycle
  int closing = 0;  // agents whose close has not completed
  std::vector<Agent*> agents;
  // Where an agent's datagrams are drained into, shared by the agents as
  // they are drained one after another. Left uninitialised: a slot's pages
  // are only touched, and made resident, as far as datagrams fill them.
  std::unique_ptr<uint8_t[]> inbox;
  std::vector<GInputVector> inbox_vectors;
  std::vector<NiceInputMessage> inbox_messages;
  std::vector<mmsghdr> own_messages;
  std::vector<iovec> own_vectors;
  std::vector<sockaddr_in> own_sources;
  // Room for each message's note of the size of the datagrams the system
  // put together into it (UDP_GRO).
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> own_controls;
  std::vector<int> socket_fds;  // the agents' sockets, each once
  std::vector<pollfd> socket_polls;
  std::map<std::string, std::string> resolved;  // STUN host → IPv4 text
};

struct Agent {
  Context* ctx = nullptr;
  NiceAgent* nice = nullptr;
  guint stream = 0;
  Callbacks cb;
  void* user = nullptr;
  bool gathering_done = false;
  // The component's sockets, watched by the caller's poll: the library
  // reads them only when asked to.
  std::vector<int> fds;
  // A handler that frees the agent while the library is reading for it
  // leaves the teardown to the end of that read.
  bool draining = false;
  bool freed = false;
  // Once the pair is settled on a plain UDP path, a socket of our own bound
  // beside the library's and connected to the peer: the system hands it
  // the peer's datagrams, which it reads many per call, while everything
  // from elsewhere (relay answers, other candidates) still reaches the
  // library. -1 while the library reads alone.
  int own_fd = -1;
  sockaddr_in own_remote{};
  bool controlling = false;
  std::string ufrag;  // our credentials, which the peer's checks carry
  std::string pwd;
  StunAgent stun{};
  ReadCounts counts;
};

namespace {

std::atomic<int> g_log_level{kLogWarn};
std::atomic<bool> g_log_installed{false};

void log_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  int level = kLogDebug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = kLogError;
  else if (flags & G_LOG_LEVEL_WARNING) level = kLogWarn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = kLogInfo;
  if (level < g_log_level.load()) return;
  fprintf(stderr, "%s: %s\n", domain ? domain : "ice", message);
}

void install_log_handler() {
  if (g_log_installed.exchange(true)) return;
  const auto all = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  g_log_set_handler("libnice", all, log_handler, nullptr);
  g_log_set_handler("libnice-stun", all, log_handler, nullptr);
}

void set_log_level(int level) {
  install_log_handler();
  g_log_level = level;
  if (level <= kLogDebug)
    nice_debug_enable(TRUE);
  else
    nice_debug_disable(TRUE);
}

bool usable_local(uint32_t host_order) {
  if ((host_order >> 24) == 127) return false;            // loopback
  if ((host_order & 0xffff0000u) == 0xa9fe0000u) return false;  // link-local 169.254/16
  return host_order != 0;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!usable_local(ntohl(sin->sin_addr.s_addr))) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// The host's IPv4 address as text, looked up once per context and host.
std::string resolve_ipv4(Context* ctx, const char* host) {
  auto it = ctx->resolved.find(host);
  if (it != ctx->resolved.end()) return it->second;
  std::string ip;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) ip = text;
  }
  if (res) freeaddrinfo(res);
  if (!ip.empty()) ctx->resolved[host] = ip;
  return ip;
}

void open_own(Agent* a);
void close_own(Agent* a);

// Our reader is set up only once the checks are over: while they run, the
// library's own checks on the pair are answered on the pair's path, and
// those answers must reach the library.
void on_state_changed(NiceAgent*, guint, guint component, guint state, gpointer data) {
  auto* a = static_cast<Agent*>(data);
  if (component != 1) return;
  if (state == NICE_COMPONENT_STATE_READY) {
    if (a->own_fd < 0) open_own(a);
  } else {
    close_own(a);
  }
  if (a->cb.on_state) a->cb.on_state(a, static_cast<int>(state), a->user);
}

void on_selected_pair(NiceAgent* nice, guint stream, guint component, NiceCandidate*, NiceCandidate*,
                      gpointer data) {
  auto* a = static_cast<Agent*>(data);
  if (component != 1) return;
  close_own(a);
  if (nice_agent_get_component_state(nice, stream, component) == NICE_COMPONENT_STATE_READY) open_own(a);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* a = static_cast<Agent*>(data);
  a->gathering_done = true;
  if (a->cb.on_gathering_done) a->cb.on_gathering_done(a, a->user);
}

void on_new_candidate(NiceAgent* nice, NiceCandidate* cand, gpointer data) {
  auto* a = static_cast<Agent*>(data);
  if (!a->cb.on_candidate) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(nice, cand);
  if (line) a->cb.on_candidate(a, line, a->user);
  g_free(line);
}

void on_closed(GObject* source, GAsyncResult*, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  ctx->closing--;
  g_object_unref(source);
}

// The context is held only from the descriptors' query to the dispatch, so
// the thread that runs the loop need not be the one that created or frees it.
bool own(Context* ctx) {
  if (!ctx->owned) ctx->owned = g_main_context_acquire(ctx->main);
  return ctx->owned;
}

void disown(Context* ctx) {
  if (!ctx->owned) return;
  g_main_context_release(ctx->main);
  ctx->owned = false;
}

void finish_cycle(Context* ctx) {
  if (!ctx->prepared) return;
  g_main_context_check(ctx->main, ctx->max_priority, ctx->fds.data(), ctx->nfds);
  g_main_context_dispatch(ctx->main);
  ctx->prepared = false;
}

void prepare(Context* ctx, gint* timeout) {
  finish_cycle(ctx);
  g_main_context_prepare(ctx->main, &ctx->max_priority);
  if (ctx->fds.size() < 16) ctx->fds.resize(16);
  for (;;) {
    int n = g_main_context_query(ctx->main, ctx->max_priority, timeout, ctx->fds.data(),
                                 static_cast<gint>(ctx->fds.size()));
    if (n <= static_cast<int>(ctx->fds.size())) {
      ctx->nfds = n;
      break;
    }
    ctx->fds.resize(static_cast<size_t>(n));
  }
  ctx->prepared = true;
  ctx->all_handed_out = false;
}

Context* context_new() {
  install_log_handler();
  auto* ctx = new Context;
  ctx->main = g_main_context_new();
  return ctx;
}

void agent_free(Agent* a);

void context_free(Context* ctx) {
  if (!ctx) return;
  own(ctx);
  while (!ctx->agents.empty()) agent_free(ctx->agents.back());
  finish_cycle(ctx);
  // Closing an agent completes on the context; a bounded number of turns
  // lets each finish and drop its last reference.
  for (int i = 0; i < 10000 && ctx->closing > 0; i++) g_main_context_iteration(ctx->main, FALSE);
  disown(ctx);
  g_main_context_unref(ctx->main);
  delete ctx;
}

// Datagrams taken per call into the library: each call also costs the
// library a poll and a wake-up of its own, so a call should take what a
// pass of the loop finds. Each slot holds the largest datagram there can
// be, as the library cuts a longer one without a word.
constexpr guint kDrainBatch = 64;
constexpr size_t kDatagramMax = 65536;

void make_inbox(Context* ctx) {
  if (ctx->inbox) return;
  ctx->inbox.reset(new uint8_t[kDrainBatch * kDatagramMax]);
  ctx->inbox_vectors.resize(kDrainBatch);
  ctx->inbox_messages.resize(kDrainBatch);
  for (guint i = 0; i < kDrainBatch; i++) {
    ctx->inbox_vectors[i] = {ctx->inbox.get() + i * kDatagramMax, kDatagramMax};
    ctx->inbox_messages[i] = {&ctx->inbox_vectors[i], 1, nullptr, 0};
  }
}

void release(Agent* a);

// Asked of every socket of a stream, ours and the library's. A stream over
// the selected pair arrives in bursts of a whole send window, faster than
// one pass of the loop reads them; at the system's default receive buffer
// the tail of each burst was dropped, which the sender takes as congestion.
// The system caps what is asked for at its own maximum.
constexpr int kSocketBuffer = 4 << 20;

void note_fallback(const char* why, int err) {
  if (g_log_level.load() > kLogWarn) return;
  fprintf(stderr, "ice: the selected pair is read through the library, one datagram per call: %s (%s)\n", why,
          strerror(err));
}

void close_own(Agent* a) {
  if (a->own_fd < 0) return;
  close(a->own_fd);
  a->own_fd = -1;
}

void open_own(Agent* a) {
  close_own(a);
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(a->nice, a->stream, 1, &l, &r) || !l || !r) return;
  // A relayed pair's datagrams come wrapped from the relay, which the
  // library unwraps: it keeps reading those.
  if (l->type == NICE_CANDIDATE_TYPE_RELAYED || r->type == NICE_CANDIDATE_TYPE_RELAYED) return;
  if (r->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&r->addr) != 4) return;
  GSocket* sock = nice_agent_get_selected_socket(a->nice, a->stream, 1);
  if (!sock) return;
  int base = g_socket_get_fd(sock);
  g_object_unref(sock);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  sockaddr_in remote{};
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&remote));
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  const char* why = nullptr;
  int fd = -1;
  if (base < 0 || getsockname(base, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      local.sin_family != AF_INET) {
    why = "the pair's socket has no address";
  } else if (!nice_agent_get_local_credentials(a->nice, a->stream, &ufrag, &pwd)) {
    why = "no local credentials";
  } else if ((fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) < 0) {
    why = "no socket";
  } else {
    // The port is shared only for the moment of our bind: cleared again on
    // both, nobody else can bind it beside them afterwards.
    const int on = 1, off = 0;
    setsockopt(base, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    // The peer's datagrams of one size that arrive together may come to
    // us as one message (see drain_own): a stream's packets then cost the
    // system one buffer and one copy per message rather than per datagram.
    // Without it the system splits them first, as before.
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    const int bind_err = errno;
    setsockopt(base, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    errno = bind_err;
    if (!bound)
      why = "the pair's port cannot be shared";
    else if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      why = "the peer cannot be connected to";
  }
  if (why) {
    note_fallback(why, errno);
    if (fd >= 0) close(fd);
  } else {
    gboolean controlling = FALSE;
    g_object_get(G_OBJECT(a->nice), "controlling-mode", &controlling, nullptr);
    a->controlling = controlling;
    a->ufrag = ufrag;
    a->pwd = pwd;
    a->own_remote = remote;
    a->own_fd = fd;
  }
  g_free(ufrag);
  g_free(pwd);
}

// The peer's checks name us as "our-ufrag:their-ufrag" and are signed with
// our password.
bool check_credentials(StunAgent*, StunMessage*, uint8_t* username, uint16_t username_len, uint8_t** password,
                       size_t* password_len, void* user) {
  auto* a = static_cast<Agent*>(user);
  const size_t n = a->ufrag.size();
  if (username_len <= n || memcmp(username, a->ufrag.data(), n) != 0 || username[n] != ':') return false;
  *password = reinterpret_cast<uint8_t*>(a->pwd.data());
  *password_len = a->pwd.size();
  return true;
}

// The peer's data may begin with any byte (a uTP data packet begins with
// 1), so a STUN message is told by its whole shape: the cookie, and a
// length that is the datagram's.
bool is_stun(const uint8_t* d, size_t len) {
  return len >= 20 && (d[0] & 0xc0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xa4 && d[7] == 0x42 &&
         stun_message_validate_buffer_length(d, len, true) == static_cast<int>(len);
}

// A STUN message from the peer on our reader: a check is answered as the
// library would answer it, keepalives and anything else are dropped.
void answer_check(Agent* a, const uint8_t* data, size_t len) {
  StunMessage req;
  if (stun_agent_validate(&a->stun, &req, data, len, check_credentials, a) != STUN_VALIDATION_SUCCESS) return;
  if (stun_message_get_class(&req) != STUN_REQUEST || stun_message_get_method(&req) != STUN_BINDING) return;
  uint8_t out[STUN_MAX_MESSAGE_SIZE_IPV4];
  size_t out_len = sizeof out;
  StunMessage reply;
  sockaddr_storage from{};
  memcpy(&from, &a->own_remote, sizeof a->own_remote);
  bool control = a->controlling;
  stun_usage_ice_conncheck_create_reply(&a->stun, &req, &reply, out, &out_len, &from, sizeof a->own_remote,
                                        &control, 0, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (out_len > 0) ::send(a->own_fd, out, out_len, MSG_DONTWAIT);
}

void make_own_batch(Context* ctx) {
  if (!ctx->own_messages.empty()) return;
  ctx->own_messages.resize(kDrainBatch);
  ctx->own_vectors.resize(kDrainBatch);
  ctx->own_sources.resize(kDrainBatch);
  ctx->own_controls.resize(kDrainBatch);
  for (guint i = 0; i < kDrainBatch; i++) {
    ctx->own_vectors[i] = {ctx->inbox.get() + i * kDatagramMax, kDatagramMax};
    ctx->own_messages[i] = {};
    ctx->own_messages[i].msg_hdr.msg_name = &ctx->own_sources[i];
    ctx->own_messages[i].msg_hdr.msg_iov = &ctx->own_vectors[i];
    ctx->own_messages[i].msg_hdr.msg_iovlen = 1;
  }
}

// Hands what waits on our reader to the agent's handler, a batch per system
// call.
void drain_own(Agent* a) {
  Context* ctx = a->ctx;
  make_inbox(ctx);
  make_own_batch(ctx);
  a->draining = true;
  while (a->own_fd >= 0 && !a->freed) {
    for (size_t i = 0; i < kDrainBatch; i++) {
      msghdr& h = ctx->own_messages[i].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_control = ctx->own_controls[i].data();
      h.msg_controllen = ctx->own_controls[i].size();
    }
    const int n = recvmmsg(a->own_fd, ctx->own_messages.data(), kDrainBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An error the peer's side sent back is taken by the call that
      // reports it; what waits behind it is read by the next.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      break;
    }
    if (n == 0) break;
    a->counts.reads++;
    for (int i = 0; i < n && !a->freed && a->own_fd >= 0; i++) {
      mmsghdr& m = ctx->own_messages[static_cast<size_t>(i)];
      const sockaddr_in& from = ctx->own_sources[static_cast<size_t>(i)];
      // Anything that reached the socket between its bind and its connect
      // may be someone else's.
      if (from.sin_port != a->own_remote.sin_port || from.sin_addr.s_addr != a->own_remote.sin_addr.s_addr)
        continue;
      const auto* d = static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base);
      if (m.msg_len == 0) continue;
      // Datagrams put together come one after another, each of the noted
      // size but the last, which may be shorter; the handler takes each
      // on its own, as they were sent.
      size_t each = m.msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
        int size = 0;
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof size)) continue;
        memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) each = static_cast<size_t>(size);
      }
      for (size_t at = 0; at < m.msg_len && !a->freed && a->own_fd >= 0; at += each) {
        const size_t len = std::min(each, m.msg_len - at);
        a->counts.datagrams++;
        if (is_stun(d + at, len))
          answer_check(a, d + at, len);
        else if (a->cb.on_recv)
          a->cb.on_recv(a, d + at, len, a->user);
      }
    }
    if (n < static_cast<int>(kDrainBatch)) break;
  }
  a->draining = false;
  if (a->freed) release(a);
}

// Hands what waits on the agent's sockets to its handler, several datagrams
// per call into the library: one agent lock and one pass over its sockets
// per call rather than per datagram. The library answers and uses the
// connectivity checks among them itself and passes on only the rest.
void drain(Agent* a) {
  Context* ctx = a->ctx;
  make_inbox(ctx);
  a->draining = true;
  for (;;) {
    GError* err = nullptr;
    gint n = nice_agent_recv_messages_nonblocking(a->nice, a->stream, 1, ctx->inbox_messages.data(), kDrainBatch,
                                                  nullptr, &err);
    if (err) g_error_free(err);
    for (gint i = 0; i < n && !a->freed; i++) {
      const NiceInputMessage& m = ctx->inbox_messages[static_cast<size_t>(i)];
      if (a->cb.on_recv && m.length > 0)
        a->cb.on_recv(a, static_cast<const uint8_t*>(m.buffers[0].buffer), m.length, a->user);
    }
    if (a->freed || n < static_cast<gint>(kDrainBatch)) break;
  }
  a->draining = false;
  if (a->freed) release(a);
}

bool watched_by(const Agent* a, int fd) {
  for (int x : a->fds)
    if (x == fd) return true;
  return false;
}

bool present(const Context* ctx, const Agent* a) {
  return std::find(ctx->agents.begin(), ctx->agents.end(), a) != ctx->agents.end();
}

// Drains every agent one of whose sockets is readable; ready(fd) says.
template <class Ready>
void drain_ready(Context* ctx, Ready ready) {
  if (ctx->agents.empty()) return;
  // A handler may free agents or make new ones.
  std::vector<Agent*> agents = ctx->agents;
  for (Agent* a : agents) {
    if (!present(ctx, a)) continue;
    const int own = a->own_fd;
    for (int fd : a->fds)
      if (ready(fd)) {
        drain(a);
        break;
      }
    if (own >= 0 && present(ctx, a) && a->own_fd == own && ready(own)) drain_own(a);
  }
}

void collect_socket_fds(Context* ctx) {
  std::vector<int>& out = ctx->socket_fds;
  out.clear();
  for (const Agent* a : ctx->agents) {
    for (int fd : a->fds)
      if (std::find(out.begin(), out.end(), fd) == out.end()) out.push_back(fd);
    if (a->own_fd >= 0) out.push_back(a->own_fd);
  }
}

// For a caller that did not poll the agents' sockets.
void poll_and_drain(Context* ctx) {
  collect_socket_fds(ctx);
  if (ctx->socket_fds.empty()) return;
  ctx->socket_polls.clear();
  for (int fd : ctx->socket_fds) ctx->socket_polls.push_back({fd, POLLIN, 0});
  if (poll(ctx->socket_polls.data(), ctx->socket_polls.size(), 0) <= 0) return;
  drain_ready(ctx, [ctx](int fd) {
    for (const pollfd& p : ctx->socket_polls)
      if (p.fd == fd) return p.revents != 0;
    return false;
  });
}

int get_fds(Context* ctx, int* fds, int max, int* timeout_ms) {
  gint timeout = -1;
  if (!own(ctx)) {
    if (timeout_ms) *timeout_ms = -1;
    return 0;
  }
  prepare(ctx, &timeout);
  int written = 0;
  bool all = true;
  for (int i = 0; i < ctx->nfds; i++) {
    const GPollFD& p = ctx->fds[static_cast<size_t>(i)];
    if ((p.events & G_IO_IN) && !(p.events & G_IO_OUT) && written < max)
      fds[written++] = p.fd;
    else
      all = false;
  }
  collect_socket_fds(ctx);
  for (int fd : ctx->socket_fds) {
    if (written < max)
      fds[written++] = fd;
    else
      all = false;
  }
  ctx->all_handed_out = all;
  if (timeout_ms) *timeout_ms = timeout;
  return written;
}

void process(Context* ctx) {
  if (!own(ctx)) return;
  if (!ctx->prepared) {
    gint timeout = -1;
    prepare(ctx, &timeout);
  }
  for (int i = 0; i < ctx->nfds; i++) ctx->fds[static_cast<size_t>(i)].revents = 0;
  if (ctx->nfds > 0) g_poll(ctx->fds.data(), static_cast<guint>(ctx->nfds), 0);
  finish_cycle(ctx);
  poll_and_drain(ctx);
  disown(ctx);
}

void process_polled(Context* ctx, const int* fds, const short* revents, int n) {
  if (!ctx->prepared || !ctx->all_handed_out) {
    process(ctx);
    return;
  }
  if (!own(ctx)) return;
  // The caller's poll already asked the kernel; asking again for every
  // pass of its loop cost a system call each time, mostly to hear that
  // nothing was ready.
  for (int i = 0; i < ctx->nfds; i++) {
    GPollFD& p = ctx->fds[static_cast<size_t>(i)];
    p.revents = 0;
    for (int k = 0; k < n; k++)
      if (fds[k] == p.fd) p.revents = static_cast<gushort>(revents[k] & (p.events | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
  }
  finish_cycle(ctx);
  drain_ready(ctx, [fds, revents, n](int fd) {
    for (int k = 0; k < n; k++)
      if (fds[k] == fd) return revents[k] != 0;
    return false;
  });
  disown(ctx);
}

Agent* agent_new(Context* ctx, const AgentConfig& cfg) {
  NiceAgent* nice = nice_agent_new_full(ctx->main, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!nice) return nullptr;
  g_object_set(G_OBJECT(nice), "controlling-mode", cfg.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp",
               TRUE, "upnp", FALSE, nullptr);
  if (cfg.stun_host && cfg.stun_host[0]) {
    std::string ip = resolve_ipv4(ctx, cfg.stun_host);
    if (!ip.empty())
      g_object_set(G_OBJECT(nice), "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(cfg.stun_port),
                   nullptr);
  }
  std::vector<std::string> locals;
  if (cfg.local_address_count > 0) {
    for (int i = 0; i < cfg.local_address_count; i++) locals.emplace_back(cfg.local_addresses[i]);
  } else {
    locals = interface_addresses();
  }
  for (const std::string& l : locals) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, l.c_str()) && nice_address_ip_version(&addr) == 4)
      nice_agent_add_local_address(nice, &addr);
  }
  guint stream = nice_agent_add_stream(nice, 1);
  if (stream == 0) {
    g_object_unref(nice);
    return nullptr;
  }
  if (cfg.turn_host && cfg.turn_host[0]) {
    std::string ip = resolve_ipv4(ctx, cfg.turn_host);
    if (!ip.empty())
      nice_agent_set_relay_info(nice, stream, 1, ip.c_str(), cfg.turn_port, cfg.turn_user ? cfg.turn_user : "",
                                cfg.turn_password ? cfg.turn_password : "", NICE_RELAY_TYPE_TURN_UDP);
  }
  auto* a = new Agent;
  a->ctx = ctx;
  a->nice = nice;
  a->stream = stream;
  a->cb = cfg.callbacks;
  a->user = cfg.user;
  g_signal_connect(G_OBJECT(nice), "component-state-changed", G_CALLBACK(on_state_changed), a);
  g_signal_connect(G_OBJECT(nice), "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
  g_signal_connect(G_OBJECT(nice), "new-candidate-full", G_CALLBACK(on_new_candidate), a);
  g_signal_connect(G_OBJECT(nice), "new-selected-pair-full", G_CALLBACK(on_selected_pair), a);
  static const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_USERNAME,        STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                              STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_PRIORITY,
                                              STUN_ATTRIBUTE_USE_CANDIDATE,    STUN_ATTRIBUTE_ICE_CONTROLLED,
                                              STUN_ATTRIBUTE_ICE_CONTROLLING,  0};
  stun_agent_init(&a->stun, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  // No receive callback: the caller's poll watches the sockets and drain
  // reads them, several datagrams per call.
  ctx->agents.push_back(a);
  return a;
}

// Gathering makes the component's sockets: they are remembered here for
// the caller's poll, as the library reads them only when drained.
void take_sockets(Agent* a) {
  GPtrArray* sockets = nice_agent_get_sockets(a->nice, a->stream, 1);
  if (!sockets) return;
  for (guint i = 0; i < sockets->len; i++) {
    int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)));
    if (fd < 0) continue;
    if (!watched_by(a, fd)) a->fds.push_back(fd);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  g_ptr_array_unref(sockets);
}

int gather(Agent* a) {
  if (!nice_agent_gather_candidates(a->nice, a->stream)) return -1;
  take_sockets(a);
  return 0;
}

int get_local_description(Agent* a, char* buf, size_t cap) {
  Description d;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a->nice, a->stream, &ufrag, &pwd)) return -1;
  d.ufrag = ufrag;
  d.pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  GSList* cands = nice_agent_get_local_candidates(a->nice, a->stream, 1);
  for (GSList* i = cands; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    gchar* line = nice_agent_generate_local_candidate_sdp(a->nice, c);
    if (line) d.candidates.emplace_back(line);
    g_free(line);
  }
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  d.end_of_candidates = a->gathering_done;
  std::string text = format_description(d);
  if (text.size() + 1 > cap) return -1;
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

int set_remote_description(Agent* a, const char* text) {
  Description d;
  if (!text || !parse_description(text, strlen(text), &d)) return -1;
  if (!nice_agent_set_remote_credentials(a->nice, a->stream, d.ufrag.c_str(), d.pwd.c_str())) return -2;
  GSList* list = nullptr;
  for (const std::string& line : d.candidates) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->nice, a->stream, line.c_str());
    if (!c) continue;
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4) {
      nice_candidate_free(c);
      continue;
    }
    list = g_slist_append(list, c);
  }
  int r = 0;
  if (list && nice_agent_set_remote_candidates(a->nice, a->stream, 1, list) < 0) r = -3;
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (r == 0 && d.end_of_candidates) nice_agent_peer_candidate_gathering_done(a->nice, a->stream);
  return r;
}

int send(Agent* a, const uint8_t* data, size_t len) {
  gint n = nice_agent_send(a->nice, a->stream, 1, static_cast<guint>(len), reinterpret_cast<const gchar*>(data));
  return n == static_cast<gint>(len) ? 0 : -1;
}

int direct_path(Agent* a, int* fd, sockaddr_storage* to, unsigned* to_len) {
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(a->nice, a->stream, 1, &l, &r) || !l || !r) return -1;
  if (r->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&r->addr) != 4) return -1;
  GSocket* sock = nice_agent_get_selected_socket(a->nice, a->stream, 1);
  if (!sock) return -1;
  *fd = g_socket_get_fd(sock);
  g_object_unref(sock);  // the component keeps its own reference
  if (*fd < 0) return -1;
  memset(to, 0, sizeof *to);
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(to));
  *to_len = sizeof(sockaddr_in);
  return 0;
}

void describe(NiceAgent* nice, NiceCandidate* c, char* line, size_t line_cap, char* addr, size_t addr_cap) {
  gchar* sdp = nice_agent_generate_local_candidate_sdp(nice, c);
  snprintf(line, line_cap, "%s", sdp ? sdp : "");
  g_free(sdp);
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, ip);
  snprintf(addr, addr_cap, "%s:%u", ip, nice_address_get_port(&c->addr));
}

int get_selected_pair(Agent* a, SelectedPair* out) {
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(a->nice, a->stream, 1, &l, &r) || !l || !r) return -1;
  describe(a->nice, l, out->local_candidate, sizeof out->local_candidate, out->local_address,
           sizeof out->local_address);
  describe(a->nice, r, out->remote_candidate, sizeof out->remote_candidate, out->remote_address,
           sizeof out->remote_address);
  return 0;
}

void agent_free(Agent* a) {
  if (!a) return;
  Context* ctx = a->ctx;
  for (auto it = ctx->agents.begin(); it != ctx->agents.end(); ++it) {
    if (*it == a) {
      ctx->agents.erase(it);
      break;
    }
  }
  g_signal_handlers_disconnect_by_data(G_OBJECT(a->nice), a);
  close_own(a);
  a->freed = true;
  if (!a->draining) release(a);
}

int read_counts(Agent* a, ReadCounts* out) {
  *out = a->counts;
  out->fd = a->own_fd;
  return 0;
}

void release(Agent* a) {
  close_own(a);
  a->ctx->closing++;
  nice_agent_close_async(a->nice, on_closed, a->ctx);
  delete a;
}

const Library kLibnice = {
    .context_new = context_new,
    .context_free = context_free,
    .get_fds = get_fds,
    .process = process,
    .agent_new = agent_new,
    .gather = gather,
    .get_local_description = get_local_description,
    .set_remote_description = set_remote_description,
    .send = send,
    .get_selected_pair = get_selected_pair,
    .agent_free = agent_free,
    .set_log_level = set_log_level,
    .direct_path = direct_path,
    .process_polled = process_polled,
    .read_counts = read_counts,
};

}  // namespace

const Library& libnice() { return kLibnice; }

}  // namespace ice
