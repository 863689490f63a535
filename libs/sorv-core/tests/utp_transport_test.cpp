// The core's uTP pool over fake ICE paths: two cores in one process whose
// agents hand datagrams to each other on a virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core.h"
#include "peer/peer.h"
#include "peer/peer_seam.h"
#include "utp/utp.hpp"
#include "peer/utp_transport.h"

namespace utp_transport_test {

using namespace sorvtest;

namespace {

// An ICE agent as the transport sees it: an index, and the agent at the
// other end of its path.
struct FakeAgent {
  int index = 0;
  sorv_core_ctx* core = nullptr;
  FakeAgent* peer = nullptr;
  sorv_ice_agent* ptr() { return reinterpret_cast<sorv_ice_agent*>(this); }
};

struct Datagram {
  FakeAgent* from;
  std::vector<uint8_t> bytes;
};

// Every datagram any agent sent, and those still to be delivered.
struct Paths {
  static inline std::vector<Datagram> sent;
  static inline std::deque<Datagram> queue;
  static const sorv_utp_ice_ops* ops() {
    static const sorv_utp_ice_ops o = {
        [](sorv_core_ctx*, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
          auto* a = reinterpret_cast<FakeAgent*>(agent);
          sent.push_back({a, std::vector<uint8_t>(data, data + len)});
          queue.push_back({a, std::vector<uint8_t>(data, data + len)});
          return 0;
        },
        [](sorv_core_ctx*, const sorv_ice_agent* agent) { return reinterpret_cast<const FakeAgent*>(agent)->index; },
        nullptr,
    };
    return &o;
  }
  Paths() {
    sent.clear();
    queue.clear();
  }
};

sorv_utp_socket* bound_to(sorv_core_ctx* core, FakeAgent* agent) {
  sorv_utp_socket* pool = sorv_utp_ctx_pool(core);
  for (int i = 0; i < SORV_UTP_SOCKETS; i++)
    if (pool[i].in_use && pool[i].ice_agent == agent->ptr()) return &pool[i];
  return nullptr;
}

struct UtpCore {
  TestCore t;
  UtpCore() {
    EXPECT_EQ(sorv_utp_ctx_init(t.core), 0);
    sorv_utp_set_ice_ops(t.core, Paths::ops());
  }
  sorv_core_ctx* core() { return t.core; }
  sorv_utp_socket* pool() { return sorv_utp_ctx_pool(t.core); }
};

// Two cores joined by one path (agent index 0 on A, `b_index` on B).
struct Pair {
  Paths paths;
  UtpCore a, b;
  FakeAgent agent_a, agent_b;
  explicit Pair(int b_index = 0) {
    agent_a = {0, a.core(), &agent_b};
    agent_b = {b_index, b.core(), &agent_a};
  }
  // Delivers what is queued the way the ICE layer does: to the socket bound
  // to the receiving agent, or as a possible new connection.
  void deliver() {
    while (!Paths::queue.empty()) {
      Datagram d = Paths::queue.front();
      Paths::queue.pop_front();
      FakeAgent* to = d.from->peer;
      if (sorv_utp_socket* s = bound_to(to->core, to))
        sorv_utp_feed_ice_datagram(to->core, s, d.bytes.data(), d.bytes.size());
      else
        sorv_utp_accept_ice_datagram(to->core, to->ptr(), d.bytes.data(), d.bytes.size());
    }
  }
  void step(int64_t usec = 10000) {
    a.t.now_usec += usec;
    b.t.now_usec += usec;
    deliver();
    sorv_utp_ctx_check_timeouts(a.core());
    sorv_utp_ctx_check_timeouts(b.core());
  }
  bool run(const std::function<bool()>& done, int steps = 2000) {
    for (int i = 0; i < steps && !done(); i++) step();
    return done();
  }
};

std::string pointer_text(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

sockaddr_in addr_of(const sorv_utp_socket* s) {
  sockaddr_in a{};
  memcpy(&a, s->peer_addr, sizeof a);
  return a;
}

TEST(UtpPool, InitRefusesASecondContext) {
  UtpCore u;
  EXPECT_EQ(sorv_utp_ctx_init(u.core()), -1);
  EXPECT_TRUE(u.t.printed("uTP already initialized\n")) << u.t.out;
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) EXPECT_EQ(u.pool()[i].index, i);
}

TEST(UtpPool, ThirtyTwoOpensFillThePoolAndADestroyedSocketsRecordIsReused) {
  Paths paths;
  UtpCore u;
  FakeAgent agent{0, u.core(), nullptr};
  std::vector<sorv_utp_socket*> opened;
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) {
    sorv_utp_socket* s = sorv_utp_socket_open_ice(u.core(), agent.ptr());
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->index, i);
    EXPECT_EQ(s->state, 1);  // connecting
    EXPECT_EQ(s->ice_agent, agent.ptr());
    opened.push_back(s);
  }
  EXPECT_FALSE(u.t.printed("No free sockets"));
  EXPECT_EQ(sorv_utp_socket_open_ice(u.core(), agent.ptr()), nullptr);
  EXPECT_TRUE(u.t.printed("uTP: No free sockets in pool\n")) << u.t.out;
  EXPECT_EQ(Paths::sent.size(), 32u) << "one SYN per open, each on the path";

  sorv_utp_socket_close(u.core(), opened[7]);
  EXPECT_TRUE(opened[7]->in_use) << "taken until the library destroys it";
  sorv_utp_ctx_check_timeouts(u.core());
  EXPECT_FALSE(opened[7]->in_use);
  EXPECT_EQ(opened[7]->state, 4);  // closed
  sorv_utp_socket* again = sorv_utp_socket_open_ice(u.core(), agent.ptr());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 7);
}

TEST(UtpPool, PseudoAddressesFollowTheIndex) {
  Paths paths;
  UtpCore u;
  FakeAgent agent{0, u.core(), nullptr};
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) {
    sorv_utp_socket* s = sorv_utp_socket_open_ice(u.core(), agent.ptr());
    ASSERT_NE(s, nullptr);
    sockaddr_in a = addr_of(s);
    EXPECT_EQ(s->peer_addr_len, 16);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u + uint32_t(i)) << i;
    EXPECT_EQ(ntohs(a.sin_port), 10000 + i) << i;
  }
  sockaddr_in first = addr_of(&u.pool()[0]), last = addr_of(&u.pool()[31]);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &first.sin_addr, text, sizeof text), "127.0.0.1");
  EXPECT_EQ(ntohs(first.sin_port), 10000);
  EXPECT_STREQ(inet_ntop(AF_INET, &last.sin_addr, text, sizeof text), "127.0.0.32");
  EXPECT_EQ(ntohs(last.sin_port), 10031);
}

TEST(UtpPool, ADatagramThatOpensNothingLeavesNoPendingAgent) {
  Paths paths;
  UtpCore u;
  FakeAgent agent{3, u.core(), nullptr};
  // A STATE for a connection nobody has: the library answers with a reset,
  // which goes back on the agent it came from.
  uint8_t state[20] = {0x21, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 7, 0, 9};
  EXPECT_EQ(sorv_utp_accept_ice_datagram(u.core(), agent.ptr(), state, sizeof state), nullptr);
  EXPECT_EQ(u.core()->peer->utp->pending_agent, nullptr);
  ASSERT_EQ(Paths::sent.size(), 1u);
  EXPECT_EQ(Paths::sent[0].from, &agent);
  EXPECT_EQ(Paths::sent[0].bytes[0], 0x31) << "a reset";
  // Bytes that are not uTP at all: nothing opened, nothing sent, nothing pending.
  uint8_t junk[3] = {1, 2, 3};
  EXPECT_EQ(sorv_utp_accept_ice_datagram(u.core(), agent.ptr(), junk, sizeof junk), nullptr);
  EXPECT_EQ(u.core()->peer->utp->pending_agent, nullptr);
  EXPECT_EQ(Paths::sent.size(), 1u);
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) EXPECT_FALSE(u.pool()[i].in_use);
}

TEST(UtpPool, AStreamOpensOverAPathAndTheAcceptingSideBindsItToTheAgent) {
  Pair p(3);
  sorv_utp_socket* sa = sorv_utp_socket_open_ice(p.a.core(), p.agent_a.ptr());
  ASSERT_NE(sa, nullptr);
  ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
  sorv_utp_socket* sb = bound_to(p.b.core(), &p.agent_b);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->state, 2);
  sockaddr_in from = addr_of(sb);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7f000103u) << "127.0.1.k for agent k";
  EXPECT_EQ(ntohs(from.sin_port), 20003);

  static std::string got;
  got.clear();
  sorv_utp_socket_set_callbacks(
      sb, nullptr, [](sorv_core_ctx*, sorv_utp_socket*, const uint8_t* d, size_t n, void*) { got.append((const char*)d, n); },
      nullptr, nullptr, nullptr, nullptr);
  const uint8_t hello[] = "hello over ice";
  EXPECT_EQ(sorv_utp_socket_write(sa, hello, sizeof hello), ssize_t(sizeof hello));
  ASSERT_TRUE(p.run([&] { return got.size() == sizeof hello; }));
  EXPECT_EQ(sa->bytes_sent, sizeof hello);
  EXPECT_EQ(sb->bytes_received, sizeof hello);
}

TEST(UtpPool, ASecondCloseDoesNotReachTheLibrary) {
  Pair p;
  sorv_utp_socket* sa = sorv_utp_socket_open_ice(p.a.core(), p.agent_a.ptr());
  ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
  auto fins = [&] {
    int n = 0;
    for (auto& d : Paths::sent)
      if (d.from == &p.agent_a && (d.bytes[0] >> 4) == 1) n++;
    return n;
  };
  sorv_utp_socket_close(p.a.core(), sa);
  EXPECT_EQ(sa->state, 3);  // closing
  EXPECT_EQ(fins(), 1);
  sorv_utp_socket_close(p.a.core(), sa);
  EXPECT_EQ(fins(), 1);
  EXPECT_FALSE(p.a.t.printed("dangling"));
}

TEST(UtpPool, NothingIsSentToAnAddressOutsideThePseudoNetwork) {
  Paths paths;
  UtpCore u;
  FakeAgent agent{0, u.core(), nullptr};
  // A socket bound to a path, to show where its datagrams would go.
  ASSERT_NE(sorv_utp_socket_open_ice(u.core(), agent.ptr()), nullptr);
  Paths::sent.clear();
  struct Case {
    const char* addr;
    uint16_t port;
    bool inside;
  };
  const Case cases[] = {
      {"10.1.2.3", 1000, false}, {"127.0.2.1", 20000, false}, {"126.255.255.255", 10000, false},
      {"192.168.0.1", 10000, false}, {"127.0.1.200", 20200, true}, {"127.0.0.1", 9999, true},
  };
  for (const Case& c : cases) {
    u.t.take();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c.port);
    inet_pton(AF_INET, c.addr, &to.sin_addr);
    utp_socket* raw = utp_create_socket(u.core()->peer->utp->lib);
    ASSERT_EQ(utp_connect(raw, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(Paths::sent.empty()) << c.addr;
    EXPECT_EQ(u.t.printed("uTP: ICE address but no matching socket\n"), c.inside) << c.addr << u.t.out;
    utp_close(raw);
  }
  sorv_utp_ctx_check_timeouts(u.core());
}

TEST(UtpPool, CloseOfAPointerThatIsNoLiveRecordIsLoggedAndIgnored) {
  Paths paths;
  UtpCore u, other;
  FakeAgent agent{0, u.core(), nullptr};
  sorv_utp_socket* live = sorv_utp_socket_open_ice(u.core(), agent.ptr());
  ASSERT_NE(live, nullptr);
  sorv_utp_socket outside{};
  struct Case {
    const char* name;
    sorv_utp_socket* p;
  };
  const Case cases[] = {
      {"a record outside the pool", &outside},
      {"inside the pool, off a record boundary",
       reinterpret_cast<sorv_utp_socket*>(reinterpret_cast<uint8_t*>(&u.pool()[2]) + 4)},
      {"a free record", &u.pool()[5]},
      {"another core's record", &other.pool()[0]},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    u.t.take();
    sorv_utp_socket_close(u.core(), c.p);
    EXPECT_EQ(u.t.out, "uTP: close on non-pool/freed socket " + pointer_text(c.p) +
                           " — dangling reference, ignoring\n")
        << c.name;
  }
  EXPECT_EQ(live->state, 1);
  EXPECT_FALSE(live->close_requested);
}

TEST(UtpPool, FreeingASocketAConnectedConnectionStillUsesLetsGoOfIt) {
  struct Case {
    const char* name;
    bool swapped;
  };
  for (const Case& c : {Case{"transport", false}, Case{"swapped output", true}}) {
    SCOPED_TRACE(c.name);
    Paths paths;
    UtpCore u;
    FakeAgent agent{0, u.core(), nullptr};
    sorv_peer_layer_link.connmgr_init(u.core());
    sorv_connection* conn = &sorv_core_get_connection_pool(u.core())[5];
    conn->core = u.core();
    conn->id = 42;
    conn->state = SORV_CONN_CONNECTED;
    conn->transport_kind = SORV_TRANSPORT_KIND_UTP;
    conn->luid[0] = 0xab;
    conn->luid[1] = 0xcd;
    conn->ruid[0] = 0x12;
    conn->ruid[1] = 0x34;
    sorv_utp_socket* s = sorv_utp_socket_open_ice(u.core(), agent.ptr());
    ASSERT_NE(s, nullptr);
    (c.swapped ? conn->swapped_output : reinterpret_cast<sorv_utp_socket*&>(conn->transport)) = s;
    u.t.take();
    sorv_utp_socket_free(u.core(), s);
    EXPECT_EQ(u.t.out, "uTP: freeing socket " + pointer_text(s) +
                           " still owned by CONNECTED connection 42 (luid=abcd ruid=1234, upgraded=" +
                           (c.swapped ? "1" : "0") + ")\n");
    EXPECT_EQ(conn->transport, nullptr);
    EXPECT_EQ(conn->swapped_output, nullptr);
    EXPECT_FALSE(s->in_use);
    u.t.take();
    const uint8_t x[1] = {'x'};
    EXPECT_EQ(sorv_write_to_utp(conn, x, 1), -1);
    EXPECT_EQ(u.t.out, "write_to_utp: no utp_sock!\n");
  }
}

TEST(UtpPool, WriteToADeadSocketDropsBothReferences) {
  Paths paths;
  UtpCore u;
  FakeAgent agent{0, u.core(), nullptr};
  sorv_utp_socket* s = sorv_utp_socket_open_ice(u.core(), agent.ptr());
  ASSERT_NE(s, nullptr);
  sorv_connection conn{};
  conn.core = u.core();
  conn.luid[0] = 0x0f;
  conn.luid[1] = 0xa0;
  conn.transport_kind = SORV_TRANSPORT_KIND_UTP;
  conn.transport = s;
  conn.swapped_output = s;
  s->state = 5;  // error
  const uint8_t x[1] = {'x'};
  EXPECT_EQ(sorv_write_to_utp(&conn, x, 1), -1);
  EXPECT_EQ(u.t.out, "write_to_utp: socket dead (luid=0fa0)\n");
  EXPECT_EQ(conn.transport, nullptr);
  EXPECT_EQ(conn.swapped_output, nullptr);
}

TEST(UtpPool, AShortWriteMarksTheConnectionsOutputPending) {
  Pair p;
  sorv_utp_socket* sa = sorv_utp_socket_open_ice(p.a.core(), p.agent_a.ptr());
  ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
  sorv_connection conn{};
  conn.core = p.a.core();
  conn.transport_kind = SORV_TRANSPORT_KIND_UTP;
  conn.transport = sa;
  // Far more than a new stream's window and its queue beyond it take.
  std::vector<uint8_t> big(8 << 20, 7);
  ssize_t n = sorv_write_to_utp(&conn, big.data(), big.size());
  EXPECT_GT(n, 0);
  EXPECT_LT(size_t(n), big.size());
  EXPECT_EQ(conn.output_pending, 1);
  EXPECT_EQ(sa->bytes_sent, uint64_t(n));
}

// A connect that no ICE path claims on B, from A's socket on the path:
// B's accept handler gets it. Returns A's record.
sorv_utp_socket* connect_unclaimed(Pair& p) {
  utp_socket* raw = utp_create_socket(p.a.core()->peer->utp->lib);
  sorv_utp_socket* rec = sorv_utp_socket_alloc(p.a.core());
  rec->ice_agent = p.agent_a.ptr();
  rec->utp = raw;
  rec->state = 1;
  utp_set_userdata(raw, rec);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  to.sin_addr.s_addr = htonl(0x7f000001);
  memcpy(rec->peer_addr, &to, sizeof to);
  rec->peer_addr_len = sizeof to;
  EXPECT_EQ(utp_connect(raw, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(Paths::queue.size(), 1u);
  Datagram syn = Paths::queue.front();
  Paths::queue.pop_front();
  utp_process_udp(p.b.core()->peer->utp->lib, syn.bytes.data(), syn.bytes.size(),
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return rec;
}

TEST(UtpPool, AnAcceptWithEveryConnectionContextTakenIsRejected) {
  Pair p;
  sorv_utp_set_accept_handler(p.b.core(), sorv_utp_on_accept, nullptr);
  // The peer link's pool, every context taken.
  sorv_peer_layer_link.connmgr_init(p.b.core());
  sorv_connection* pool = sorv_core_get_connection_pool(p.b.core());
  for (int i = 0; i < SORV_CONNECTIONS; i++) pool[i].state = SORV_CONN_CONNECTED;
  connect_unclaimed(p);
  EXPECT_TRUE(p.b.t.printed("uTP: No free connection slots, rejecting\n")) << p.b.t.out;
  sorv_utp_ctx_check_timeouts(p.b.core());
  for (int i = 0; i < SORV_UTP_SOCKETS; i++) EXPECT_FALSE(p.b.pool()[i].in_use) << i;
}

TEST(UtpPool, AnAcceptedStreamThatThePeerEndsGivesItsRecordBack) {
  Pair p;
  sorv_utp_set_accept_handler(p.b.core(), sorv_utp_on_accept, nullptr);
  sorv_peer_layer_link.connmgr_init(p.b.core());
  sorv_utp_socket* sa = connect_unclaimed(p);
  sorv_connection* conn = &sorv_core_get_connection_pool(p.b.core())[0];
  ASSERT_EQ(conn->transport_kind, SORV_TRANSPORT_KIND_UTP);
  auto* sb = static_cast<sorv_utp_socket*>(conn->transport);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->user, conn);
  EXPECT_EQ(conn->remote_port, 1);
  sb->ice_agent = p.agent_b.ptr();  // its answers go back on the path
  sorv_utp_ctx_check_timeouts(p.b.core());
  ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
  sorv_utp_socket_close(p.a.core(), sa);
  // B's connection goes on the end of stream, and so does B's socket: its
  // record is free again, not held by a socket nobody will close.
  ASSERT_TRUE(p.run([&] { return !sb->in_use && !sa->in_use; }));
  EXPECT_EQ(conn->state, SORV_CONN_IDLE);
}

TEST(UtpPool, TheListMethodShowsEachRecordInUse) {
  ApiCore c{{"-Q"}};
  ASSERT_TRUE(c.started);
  ApiApp admin{c, "admin"};
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  // The start brought the uTP context up.
  ASSERT_TRUE(c.t.printed("uTP initialized (ICE-only mode)\n"));
  Paths paths;
  sorv_utp_set_ice_ops(c.core(), Paths::ops());
  FakeAgent agent{0, c.core(), nullptr};
  for (int i = 0; i < 4; i++) ASSERT_NE(sorv_utp_socket_open_ice(c.core(), agent.ptr()), nullptr);
  sorv_utp_socket* pool = sorv_utp_ctx_pool(c.core());
  pool[1].state = 5;
  pool[2].state = 9;
  pool[3].ice_agent = nullptr;
  pool[3].bytes_sent = 1234;
  pool[3].bytes_received = 77;
  c.run_seconds(3);

  Reply r = admin.call("utp.list");
  ASSERT_EQ(r.array_size(""), 4u);
  EXPECT_EQ(r.integer("0.slot"), 0);
  EXPECT_EQ(r.text("0.state"), "connecting");
  EXPECT_EQ(r.text("1.state"), "error");
  EXPECT_EQ(r.text("2.state"), "unknown");
  EXPECT_EQ(r.boolean("0.hasLibutp"), 1);
  EXPECT_EQ(r.boolean("0.hasIceAgent"), 1);
  EXPECT_EQ(r.boolean("3.hasIceAgent"), 0);
  EXPECT_EQ(r.integer("3.bytesSent"), 1234);
  EXPECT_EQ(r.integer("3.bytesRecv"), 77);
  EXPECT_GE(r.integer("3.age"), 3);
}

}  // namespace

// ---- batched output over a direct path ----

// The sockets of the agents' direct paths as the platform's datagram hooks
// see them: every call is recorded, and what a call takes reaches the other
// core's queue as the network would carry it. A script limits what each
// call takes (a number, or -1 for "would block"); past its end a call
// takes everything.
struct DirectSockets {
  static inline std::vector<int> script;
  static inline size_t calls = 0;
  static inline size_t datagrams = 0;
  static inline size_t largest = 0;  // datagrams in the fullest call

  static constexpr int kFdBase = 500;
  static FakeAgent* agent_of(int fd, Pair& p) { return fd == kFdBase ? &p.agent_a : &p.agent_b; }
  static inline Pair* pair = nullptr;

  static void reset(Pair& p, std::vector<int> s) {
    pair = &p;
    script = std::move(s);
    calls = datagrams = largest = 0;
  }
  static void carry(int fd, const void* buf, size_t len) {
    FakeAgent* from = agent_of(fd, *pair);
    auto* b = static_cast<const uint8_t*>(buf);
    Paths::sent.push_back({from, std::vector<uint8_t>(b, b + len)});
    Paths::queue.push_back({from, std::vector<uint8_t>(b, b + len)});
  }
  static int sendmmsg(void*, int fd, mmsghdr* msgs, unsigned count) {
    calls++;
    int limit = script.empty() ? int(count) : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (limit < 0) {
      errno = EAGAIN;
      return -1;
    }
    unsigned n = std::min(count, unsigned(limit));
    for (unsigned i = 0; i < n; i++) {
      carry(fd, msgs[i].msg_hdr.msg_iov[0].iov_base, msgs[i].msg_hdr.msg_iov[0].iov_len);
      msgs[i].msg_len = unsigned(msgs[i].msg_hdr.msg_iov[0].iov_len);
    }
    datagrams += n;
    largest = std::max(largest, size_t(n));
    return int(n);
  }
  static ssize_t sendto(void*, int fd, const void* buf, size_t len, const void*, unsigned) {
    calls++;
    datagrams++;
    largest = std::max(largest, size_t(1));
    carry(fd, buf, len);
    return ssize_t(len);
  }
  static const sorv_utp_ice_ops* ops() {
    static const sorv_utp_ice_ops o = {
        Paths::ops()->send,
        Paths::ops()->index,
        [](sorv_core_ctx*, sorv_ice_agent* agent, int* fd, sockaddr_storage* to, unsigned* to_len) {
          *fd = reinterpret_cast<FakeAgent*>(agent) == &pair->agent_a ? kFdBase : kFdBase + 1;
          memset(to, 0, sizeof *to);
          *to_len = sizeof(sockaddr_in);
          return 0;
        },
    };
    return &o;
  }
};

// Sequence numbers of the data packets in what A sent, in order.
std::vector<uint16_t> data_seqs(const Pair& p) {
  std::vector<uint16_t> out;
  for (const Datagram& d : Paths::sent)
    if (d.from == &p.agent_a && d.bytes.size() > 20 && (d.bytes[0] >> 4) == 0)  // ST_DATA
      out.push_back(uint16_t(d.bytes[16] << 8 | d.bytes[17]));
  return out;
}

TEST(UtpBatch, AFrameLeavesInWholeBatchesAndEveryShortOrRefusedCallIsContinuedInOrder) {
  struct Case {
    const char* name;
    std::vector<int> script;
    bool with_sendmmsg;
    bool fewer_calls;  // fewer calls than datagrams
  };
  const Case cases[] = {
      {"whole batches", {}, true, true},
      {"each call takes five", std::vector<int>(200, 5), true, true},
      {"the first call would block", {-1}, true, true},
      {"a short call, then would block twice", {3, -1, -1}, true, true},
      {"no sendmmsg: one sendto per datagram", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (UtpCore* u : {&p.a, &p.b}) {
      sorv_utp_set_ice_ops(u->core(), DirectSockets::ops());
      u->t.core->hooks.sock_sendmmsg = c.with_sendmmsg ? DirectSockets::sendmmsg : nullptr;
      u->t.core->hooks.sock_sendto = DirectSockets::sendto;
    }
    DirectSockets::reset(p, {});
    sorv_utp_socket* sa = sorv_utp_socket_open_ice(p.a.core(), p.agent_a.ptr());
    ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
    sorv_utp_socket* sb = bound_to(p.b.core(), &p.agent_b);
    ASSERT_NE(sb, nullptr);
    static std::string got;
    got.clear();
    sorv_utp_socket_set_callbacks(
        sb, nullptr,
        [](sorv_core_ctx*, sorv_utp_socket*, const uint8_t* d, size_t n, void*) { got.append((const char*)d, n); },
        nullptr, nullptr, nullptr, nullptr);

    std::string frame(64 * 1024, '\0');
    for (size_t i = 0; i < frame.size(); i++) frame[i] = char(i * 7 + i / 251);
    DirectSockets::reset(p, c.script);
    Paths::sent.clear();
    size_t written = 0;
    // The receiving side takes a pass's datagrams in one batch, as the
    // loop's pass over the ICE agents does.
    auto pass = [&] {
      for (UtpCore* u : {&p.a, &p.b}) sorv_utp_batch_open(u->core());
      p.deliver();
      for (UtpCore* u : {&p.a, &p.b}) sorv_utp_batch_close(u->core());
      p.a.t.now_usec += 1000;
      p.b.t.now_usec += 1000;
      sorv_utp_ctx_check_timeouts(p.a.core());
      sorv_utp_ctx_check_timeouts(p.b.core());
      if (written < frame.size()) {
        ssize_t n = sorv_utp_socket_write(sa, reinterpret_cast<const uint8_t*>(frame.data()) + written,
                                          frame.size() - written);
        if (n > 0) written += size_t(n);
      }
    };
    ssize_t first = sorv_utp_socket_write(sa, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    ASSERT_GT(first, 0);
    written = size_t(first);
    if (!c.script.empty() && c.script.front() < 0) {
      EXPECT_GT(sorv_utp_batch_waiting(p.a.core()), 0u) << "a socket that would block keeps the batch";
    }
    for (int i = 0; i < 2000 && got.size() < frame.size(); i++) pass();
    ASSERT_EQ(got.size(), frame.size());
    EXPECT_TRUE(got == frame) << "bytes arrive whole and in order";
    EXPECT_EQ(sorv_utp_batch_waiting(p.a.core()), 0u);

    std::vector<uint16_t> seqs = data_seqs(p);
    ASSERT_FALSE(seqs.empty());
    for (size_t i = 1; i < seqs.size(); i++)
      ASSERT_EQ(seqs[i], uint16_t(seqs[i - 1] + 1)) << "no datagram sent twice, skipped or reordered, at " << i;
    const size_t full = (frame.size() + 1179) / 1180;  // 1,180 payload bytes a datagram
    EXPECT_GE(seqs.size(), full) << "full-size datagrams";
    EXPECT_LE(seqs.size(), full + 1);
    if (c.fewer_calls) {
      EXPECT_LT(DirectSockets::calls, DirectSockets::datagrams);
      if (c.script.empty()) {
        EXPECT_GE(DirectSockets::largest, 8u) << "one write's datagrams leave together";
      }
    } else {
      EXPECT_EQ(DirectSockets::calls, DirectSockets::datagrams);
    }
  }
}

}  // namespace utp_transport_test
