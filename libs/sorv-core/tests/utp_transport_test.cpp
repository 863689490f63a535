// The core's uTP pool over fake ICE paths: two cores in one process whose
// agents hand datagrams to each other on a virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  sorv_utp_socket* pool = sorv_utp_socket_pool_impl(core);
  for (int i = 0; i < SORV_UTP_SOCKETS; i++)
    if (pool[i].in_use && pool[i].ice_agent == agent->ptr()) return &pool[i];
  return nullptr;
}

struct UtpCore {
  TestCore t;
  UtpCore() {
    EXPECT_EQ(sorv_utp_init_impl(t.core), 0);
    sorv_utp_set_ice_ops(t.core, Paths::ops());
  }
  sorv_core_ctx* core() { return t.core; }
  sorv_utp_socket* pool() { return sorv_utp_socket_pool_impl(t.core); }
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
    sorv_utp_check_timeouts_impl(a.core());
    sorv_utp_check_timeouts_impl(b.core());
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
  EXPECT_EQ(sorv_utp_init_impl(u.core()), -1);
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
  sorv_utp_check_timeouts_impl(u.core());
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
  sorv_utp_check_timeouts_impl(u.core());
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
  sorv_utp_check_timeouts_impl(p.b.core());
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
  sorv_utp_check_timeouts_impl(p.b.core());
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
  sorv_utp_socket* pool = sorv_utp_socket_pool_impl(c.core());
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
// core's queue as the network would carry it. A message with a UDP_SEGMENT
// control message is cut into datagrams of that size, as the system cuts
// it; with `refuse_segments` set such a message is refused with that error
// instead (in the middle of a call the system would take the messages
// before it and leave the error pending on the socket). A script limits
// how many messages each call takes (a number, or -1 for "would block");
// past its end a call takes everything.
struct DirectSockets {
  static inline std::vector<int> script;
  static inline size_t calls = 0;
  static inline size_t messages = 0;
  static inline size_t datagrams = 0;
  static inline size_t largest = 0;          // datagrams in the fullest call
  static inline size_t largest_message = 0;  // datagrams in the fullest message
  static inline int refuse_segments = 0;
  static inline bool error_left_pending = false;
  // Per call, what its messages carried: "a[1200x3+500] b[20]", the
  // socket's letter and the datagrams' lengths; "!" after a refused
  // message, "-" for a call that would block.
  static inline std::vector<std::string> log;

  static constexpr int kFdBase = 500;
  static FakeAgent* agent_of(int fd, Pair& p) { return fd == kFdBase ? &p.agent_a : &p.agent_b; }
  static inline Pair* pair = nullptr;

  static void reset(Pair& p, std::vector<int> s, int refuse = 0) {
    pair = &p;
    script = std::move(s);
    calls = messages = datagrams = largest = largest_message = 0;
    refuse_segments = refuse;
    error_left_pending = false;
    log.clear();
  }
  static void carry(int fd, const void* buf, size_t len) {
    FakeAgent* from = agent_of(fd, *pair);
    auto* b = static_cast<const uint8_t*>(buf);
    Paths::sent.push_back({from, std::vector<uint8_t>(b, b + len)});
    Paths::queue.push_back({from, std::vector<uint8_t>(b, b + len)});
  }
  static size_t segment_size(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
        uint16_t size;
        memcpy(&size, CMSG_DATA(c), sizeof size);
        return size;
      }
    return 0;
  }
  // "1200x3+500": runs of equal lengths.
  static std::string lengths_text(const std::vector<size_t>& lens) {
    std::string out;
    for (size_t i = 0; i < lens.size();) {
      size_t j = i;
      while (j < lens.size() && lens[j] == lens[i]) j++;
      out += (out.empty() ? "" : "+") + std::to_string(lens[i]) + (j - i > 1 ? "x" + std::to_string(j - i) : "");
      i = j;
    }
    return out;
  }
  static int sendmmsg(void*, int fd, mmsghdr* msgs, unsigned count) {
    calls++;
    int limit = script.empty() ? int(count) : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (limit < 0) {
      log.push_back("-");
      errno = EAGAIN;
      return -1;
    }
    std::string call;
    size_t in_call = 0;
    unsigned taken = 0;
    for (; taken < std::min(count, unsigned(limit)); taken++) {
      msghdr& h = msgs[taken].msg_hdr;
      std::vector<uint8_t> bytes;
      for (size_t k = 0; k < h.msg_iovlen; k++) {
        auto* b = static_cast<const uint8_t*>(h.msg_iov[k].iov_base);
        bytes.insert(bytes.end(), b, b + h.msg_iov[k].iov_len);
      }
      size_t size = segment_size(h);
      if (size == 0) size = bytes.size();
      std::vector<size_t> lens;
      for (size_t at = 0; at < bytes.size() || lens.empty(); at += size) lens.push_back(std::min(size, bytes.size() - at));
      std::string text = std::string(call.empty() ? "" : " ") + (fd == kFdBase ? "a[" : "b[") + lengths_text(lens) + "]";
      if (lens.size() > 1 && refuse_segments) {
        if (taken > 0) {
          error_left_pending = true;
          break;
        }
        log.push_back(text + "!");
        errno = refuse_segments;
        return -1;
      }
      call += text;
      size_t at = 0;
      for (size_t len : lens) {
        carry(fd, bytes.data() + at, len);
        at += len;
      }
      msgs[taken].msg_len = unsigned(bytes.size());
      messages++;
      in_call += lens.size();
      largest_message = std::max(largest_message, lens.size());
    }
    log.push_back(call);
    datagrams += in_call;
    largest = std::max(largest, in_call);
    return int(taken);
  }
  static ssize_t sendto(void*, int fd, const void* buf, size_t len, const void*, unsigned) {
    calls++;
    messages++;
    datagrams++;
    largest = std::max(largest, size_t(1));
    largest_message = std::max(largest_message, size_t(1));
    carry(fd, buf, len);
    return ssize_t(len);
  }
  static void install(UtpCore& u, bool with_sendmmsg, bool segments) {
    sorv_utp_set_ice_ops(u.core(), ops());
    u.t.core->hooks.sock_sendmmsg = with_sendmmsg ? sendmmsg : nullptr;
    u.t.core->hooks.sock_sendmmsg_segments = segments;
    u.t.core->hooks.sock_sendto = sendto;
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

// A receiver's pass that takes in datagrams as fast as a sender sends them
// (the ICE layer reads its socket until it is empty): the acknowledgements
// leave every batch's worth of datagrams taken in, not only once they fill
// a batch of their own, some 500 packets in, which held a fast sender's
// window shut until then.
TEST(UtpBatch, AcknowledgementsLeaveEveryBatchOfDatagramsAPassTakesIn) {
  Pair p;
  sorv_utp_socket* sa = sorv_utp_socket_open_ice(p.a.core(), p.agent_a.ptr());
  ASSERT_TRUE(p.run([&] { return sa->state == 2; }));
  sorv_utp_socket* sb = bound_to(p.b.core(), &p.agent_b);
  ASSERT_NE(sb, nullptr);
  // A's first data packet, kept from B; the pass's packets follow it in
  // sequence (the header's sequence number is bytes 16 and 17).
  Paths::queue.clear();
  const std::string piece(1000, 'p');
  ASSERT_GT(sorv_utp_socket_write(sa, reinterpret_cast<const uint8_t*>(piece.data()), piece.size()), 0);
  ASSERT_FALSE(Paths::queue.empty());
  const std::vector<uint8_t> first = Paths::queue.back().bytes;
  ASSERT_EQ(first[0] >> 4, 0) << "a data packet";
  Paths::queue.clear();
  const uint16_t seq0 = uint16_t(first[16] << 8 | first[17]);
  constexpr size_t kTaken = 5 * SORV_UTP_BATCH;  // 40 acknowledgements: fewer than a batch
  auto sent_by_b = [&] {
    return size_t(std::count_if(Paths::sent.begin(), Paths::sent.end(),
                                [&](const Datagram& d) { return d.from == &p.agent_b; }));
  };
  const size_t before = sent_by_b();
  sorv_utp_batch_open(p.b.core());
  for (size_t i = 0; i < kTaken; i++) {
    std::vector<uint8_t> d = first;
    const uint16_t seq = uint16_t(seq0 + i);
    d[16] = uint8_t(seq >> 8);
    d[17] = uint8_t(seq);
    sorv_utp_feed_ice_datagram(p.b.core(), sb, d.data(), d.size());
  }
  const size_t during = sent_by_b() - before;
  sorv_utp_batch_close(p.b.core());
  EXPECT_GE(during, kTaken / 8 - kTaken / SORV_UTP_BATCH) << "acknowledgements sent while the pass ran";
  EXPECT_EQ(sb->bytes_received, kTaken * piece.size());
}

TEST(UtpBatch, AFrameLeavesInWholeBatchesAndEveryShortOrRefusedCallIsContinuedInOrder) {
  struct Case {
    const char* name;
    std::vector<int> script;
    bool with_sendmmsg;
    bool segments;         // the hook cuts messages of several datagrams
    int refuse_segments;   // ... or refuses them with this error
    bool fewer_calls;      // fewer calls than datagrams
    bool fewer_messages;   // fewer messages than datagrams
  };
  const Case cases[] = {
      {"whole batches", {}, true, false, 0, true, false},
      {"each call takes five", std::vector<int>(200, 5), true, false, 0, true, false},
      {"the first call would block", {-1}, true, false, 0, true, false},
      {"a short call, then would block twice", {3, -1, -1}, true, false, 0, true, false},
      {"no sendmmsg: one sendto per datagram", {}, false, true, 0, false, false},
      {"runs of equal datagrams in one message", {}, true, true, 0, true, true},
      {"runs in one message, each call takes one", std::vector<int>(200, 1), true, true, 0, true, true},
      {"runs in one message, the first call would block", {-1}, true, true, 0, true, true},
      {"runs in one message refused", {}, true, true, EIO, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (UtpCore* u : {&p.a, &p.b}) DirectSockets::install(*u, c.with_sendmmsg, c.segments);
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
    DirectSockets::reset(p, c.script, c.refuse_segments);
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
      sorv_utp_check_timeouts_impl(p.a.core());
      sorv_utp_check_timeouts_impl(p.b.core());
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
    for (const Datagram& d : Paths::sent) ASSERT_LE(d.bytes.size(), SORV_UTP_DATAGRAM_MAX);
    if (c.fewer_calls) {
      EXPECT_LT(DirectSockets::calls, DirectSockets::datagrams);
      if (c.script.empty()) {
        EXPECT_GE(DirectSockets::largest, 8u) << "one write's datagrams leave together";
      }
    } else {
      EXPECT_EQ(DirectSockets::calls, DirectSockets::datagrams);
    }
    if (c.fewer_messages) {
      EXPECT_LT(DirectSockets::messages, DirectSockets::datagrams);
      EXPECT_GE(DirectSockets::largest_message, 8u) << "a run of full datagrams shares a message";
    } else {
      EXPECT_EQ(DirectSockets::messages, DirectSockets::datagrams);
    }
    EXPECT_FALSE(DirectSockets::error_left_pending);
    EXPECT_EQ(p.a.t.printed("does not segment"), c.refuse_segments != 0) << p.a.t.out;
  }
}

// Datagrams put into batches of one core by hand, each for agent a or b
// with a length: which ones share a message, and that each arrives once, in
// the order it was put, with its own bytes.
TEST(UtpBatch, RunsOfOneLengthShareAMessageAndEveryDatagramArrivesAsPut) {
  struct Put {
    char to;
    size_t len, times;
  };
  struct Case {
    const char* name;
    std::vector<Put> first, second;  // two batches, one after the other
    std::vector<int> script;
    int refuse;  // the error a message of several gets, 0: taken
    std::vector<std::string> calls;
    size_t waiting;  // what the first batch left for the second
  };
  const Case cases[] = {
      {"a shorter last datagram ends the run", {{'a', 1200, 3}, {'a', 500, 1}}, {}, {}, 0, {"a[1200x3+500]"}, 0},
      {"a longer one starts a run", {{'a', 500, 1}, {'a', 1200, 2}}, {}, {}, 0, {"a[500]", "a[1200x2]"}, 0},
      {"a shorter one in the middle", {{'a', 1200, 1}, {'a', 500, 1}, {'a', 1200, 2}}, {}, {}, 0,
       {"a[1200+500]", "a[1200x2]"}, 0},
      {"a full batch is cut where one datagram would overflow", {{'a', 1200, 64}}, {}, {}, 0,
       {"a[1200x54]", "a[1200x10]"}, 0},
      {"small equal datagrams", {{'a', 20, 64}}, {}, {}, 0, {"a[20x64]"}, 0},
      {"two destinations", {{'a', 1200, 2}, {'b', 1200, 2}, {'a', 1200, 1}}, {}, {}, 0,
       {"a[1200x2]", "b[1200x2]", "a[1200]"}, 0},
      {"a message of several leads its call, single ones may follow it",
       {{'a', 20, 1}, {'a', 1200, 2}, {'a', 20, 1}, {'a', 500, 1}}, {}, {}, 0, {"a[20]", "a[1200x2+20] a[500]"}, 0},
      {"refused (EIO): one by one, and so from then on", {{'a', 1200, 3}}, {{'a', 1200, 2}}, {}, EIO,
       {"a[1200x3]!", "a[1200] a[1200] a[1200]", "a[1200] a[1200]"}, 0},
      {"refused (EOPNOTSUPP) behind a single one: nothing left pending on the socket",
       {{'a', 20, 1}, {'a', 1200, 3}}, {{'a', 1200, 2}}, {}, EOPNOTSUPP,
       {"a[20]", "a[1200x3]!", "a[1200] a[1200] a[1200]", "a[1200] a[1200]"}, 0},
      {"another error: that run one by one, the next tried again", {{'a', 1200, 3}}, {{'a', 1200, 2}}, {},
       ENETUNREACH, {"a[1200x3]!", "a[1200] a[1200] a[1200]", "a[1200x2]!", "a[1200] a[1200]"}, 0},
      {"a short call, then would block: the rest leads the next batch",
       {{'a', 1200, 3}, {'a', 20, 1}, {'a', 1200, 1}, {'a', 700, 1}}, {{'a', 20, 1}}, {1, -1}, 0,
       {"a[1200x3+20]", "-", "a[1200+700] a[20]"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    DirectSockets::install(p.a, true, true);
    sorv_core_ctx* core = p.a.core();
    std::vector<uint8_t> datagram;
    std::vector<std::vector<uint8_t>> put_for[2];
    uint16_t number = 0;
    auto batch = [&](const std::vector<Put>& puts) {
      sorv_utp_batch_open(core);
      for (const Put& put : puts)
        for (size_t k = 0; k < put.times; k++, number++) {
          datagram.assign(put.len, uint8_t(number * 13 + 7));
          datagram[0] = uint8_t(number >> 8);
          datagram[1] = uint8_t(number);
          put_for[put.to - 'a'].push_back(datagram);
          FakeAgent* agent = put.to == 'a' ? &p.agent_a : &p.agent_b;
          sorv_utp_batch_put(core, agent->ptr(), datagram.data(), datagram.size());
        }
      sorv_utp_batch_close(core);
    };
    DirectSockets::reset(p, c.script, c.refuse);
    Paths::sent.clear();
    batch(c.first);
    EXPECT_EQ(sorv_utp_batch_waiting(core), c.waiting);
    if (!c.second.empty()) batch(c.second);
    EXPECT_EQ(sorv_utp_batch_waiting(core), 0u);
    EXPECT_EQ(DirectSockets::log, c.calls);
    EXPECT_FALSE(DirectSockets::error_left_pending);
    for (int side = 0; side < 2; side++) {
      std::vector<std::vector<uint8_t>> got;
      for (const Datagram& d : Paths::sent)
        if (d.from == (side == 0 ? &p.agent_a : &p.agent_b)) got.push_back(d.bytes);
      EXPECT_TRUE(got == put_for[side]) << "socket " << char('a' + side) << ": " << got.size() << " of "
                                        << put_for[side].size() << " datagrams, each once, in order, as put";
    }
    bool for_good = c.refuse == EIO || c.refuse == EOPNOTSUPP;
    EXPECT_EQ(p.a.t.printed("uTP: the direct path does not segment datagrams"), for_good) << p.a.t.out;
  }
}

// The sending socket, the receiver's address, and the messages the
// platform's own sendmmsg took.
struct Loopback {
  static inline int fd = -1;
  static inline sockaddr_in to{};
  static inline size_t messages = 0;
  static int sendmmsg(void*, int fd, mmsghdr* msgs, unsigned count) {
    int r = sorv_platform_default_hooks().sock_sendmmsg(nullptr, fd, msgs, count);
    if (r > 0) messages += size_t(r);
    return r;
  }
};

// Batches sent through the platform's own datagram hooks to a UDP socket
// on loopback: the system cuts each message of several into the datagrams
// that were put, and the receiver reads them back one by one.
TEST(UtpBatch, OverLoopbackTheReceiverReadsTheDatagramsAsPut) {
  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Loopback::fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(Loopback::fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  Loopback::to = at;
  int room = 4 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  // A safety net only: every datagram is on the socket before the send returns.
  timeval patience{30, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  UtpCore u;
  u.t.core->hooks.sock_sendmmsg = Loopback::sendmmsg;
  static const sorv_utp_ice_ops ops = {
      Paths::ops()->send,
      Paths::ops()->index,
      [](sorv_core_ctx*, sorv_ice_agent*, int* fd, sockaddr_storage* to, unsigned* to_len) {
        *fd = Loopback::fd;
        memset(to, 0, sizeof *to);
        memcpy(to, &Loopback::to, sizeof Loopback::to);
        *to_len = sizeof Loopback::to;
        return 0;
      },
  };
  sorv_utp_set_ice_ops(u.core(), &ops);
  FakeAgent agent{0, u.core(), nullptr};
  std::vector<std::vector<uint8_t>> put;
  // Two batches: a full one of full datagrams and a shorter tail, then
  // mixed lengths.
  const std::vector<std::vector<size_t>> batches = {
      std::vector<size_t>(63, 1200), {20, 1200, 1200, 1200, 700, 20, 20, 1100}};
  for (const std::vector<size_t>& lens : batches) {
    sorv_utp_batch_open(u.core());
    for (size_t len : lens) {
      std::vector<uint8_t> d(len);
      for (size_t i = 0; i < len; i++) d[i] = uint8_t(put.size() * 31 + i);
      put.push_back(d);
      sorv_utp_batch_put(u.core(), agent.ptr(), d.data(), d.size());
    }
    if (lens.size() == 63) {
      std::vector<uint8_t> tail(300, 0x5a);
      put.push_back(tail);
      sorv_utp_batch_put(u.core(), agent.ptr(), tail.data(), tail.size());
    }
    sorv_utp_batch_close(u.core());
    EXPECT_EQ(sorv_utp_batch_waiting(u.core()), 0u);
  }
  EXPECT_EQ(u.core()->peer->utp->segments_refused, 0) << u.t.out;
  EXPECT_LT(Loopback::messages, put.size() / 4) << "runs of one length share a message";
  std::vector<uint8_t> buf(65536);
  for (size_t i = 0; i < put.size(); i++) {
    ssize_t n = recv(receiver, buf.data(), buf.size(), 0);
    ASSERT_EQ(n, ssize_t(put[i].size())) << "datagram " << i;
    ASSERT_TRUE(std::equal(put[i].begin(), put[i].end(), buf.begin())) << "datagram " << i;
  }
  EXPECT_LT(recv(receiver, buf.data(), buf.size(), MSG_DONTWAIT), 0) << "nothing more";
  close(receiver);
  close(Loopback::fd);
}

}  // namespace utp_transport_test
