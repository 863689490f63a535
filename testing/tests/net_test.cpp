// The namespace lab (which paths exist in each layout, names, clean-up)
// and the test relay (what each opening gets, splicing, stopping).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

using sorv_test::NetLab;
using sorv_test::TestRelay;

namespace {

// A TCP connect from inside namespace ns (the test's own when empty), on a
// thread of its own; true when it completes within a second.
bool can_connect(const std::string& ns, const std::string& addr, uint16_t port) {
  return std::async(std::launch::async, [&] {
           if (!ns.empty()) {
             int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
             bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
             if (fd >= 0) close(fd);
             if (!in) return false;
           }
           int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
           sockaddr_in sa{};
           sa.sin_family = AF_INET;
           sa.sin_port = htons(port);
           inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
           // A connect refused at once (no route) leaves no error to read.
           if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
             close(s);
             return false;
           }
           pollfd p{s, POLLOUT, 0};
           int err = -1;
           socklen_t len = sizeof err;
           bool ok = poll(&p, 1, 1000) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
           close(s);
           return ok;
         })
      .get();
}

sockaddr_in ipv4(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

std::string text_of(const sockaddr_in& sa) {
  char a[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, a, sizeof a);
  return std::string(a) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A UDP socket of namespace ns bound to addr (any port); -1 on failure.
int udp_in(const std::string& ns, const std::string& addr) {
  int s = NetLab::socket_in(ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  sockaddr_in sa = ipv4(addr, 0);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

uint16_t port_of(int s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Sends `text` from s to `to` every 50 ms until a datagram arrives on
// `at`; what arrived and its source, or "" when nothing did in time. The
// resends stand in for the retries of a real hole punch: the first
// datagrams may meet a router that has not yet seen traffic the other way.
std::string send_until_received(int s, const sockaddr_in& to, const std::string& text, int at, sockaddr_in* from) {
  // The net library stands on the standard library alone, without the
  // SDK's deadline scale; the bound is wide and the wait ends at arrival.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{at, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      char buf[256];
      socklen_t len = sizeof *from;
      ssize_t n = recvfrom(at, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
  }
  return "";
}

std::string namespaces() {
  std::string out;
  NetLab::run({"ip", "netns", "list"}, &out);
  return out;
}

// A loopback client of a relay in the test's own namespace.
int dial(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::vector<uint8_t> read_n(int s, size_t n) {
  std::vector<uint8_t> b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(s, b.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  b.resize(got);
  return b;
}

bool closed_by_peer(int s) {
  uint8_t b;
  return recv(s, &b, 1, 0) == 0;
}

std::vector<uint8_t> opening(uint8_t type, uint8_t fill, size_t len) {
  std::vector<uint8_t> b(len, fill);
  b[0] = 'S';
  b[1] = '.';
  b[2] = type;
  return b;
}

}  // namespace

TEST(NetLab, HubCoresMeetOnlyThroughTheHubUntilItForwards) {
  NetLab lab(NetLab::Layout::hub, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::string pid = std::to_string(getpid());
  EXPECT_NE(lab.core_namespace(0).find(pid), std::string::npos);
  EXPECT_NE(lab.hub_namespace().find(pid), std::string::npos);
  TestRelay service(lab.hub_namespace()), at_core1(lab.core_namespace(1));
  ASSERT_TRUE(service.start()) << service.error();
  ASSERT_TRUE(at_core1.start()) << at_core1.error();
  EXPECT_TRUE(can_connect(lab.core_namespace(0), lab.services_address(), service.port()));
  EXPECT_TRUE(can_connect(lab.core_namespace(1), lab.services_address(), service.port()));
  EXPECT_FALSE(can_connect(lab.core_namespace(0), lab.core_address(1), at_core1.port()));
  ASSERT_TRUE(lab.set_forwarding(true));
  EXPECT_TRUE(can_connect(lab.core_namespace(0), lab.core_address(1), at_core1.port()));
}

// Each core behind its own masquerading router: the hub sees the router's
// public address, answers reach the core, a core's private address is
// reached by nobody outside, and two cores that learnt their public
// addresses from the hub reach each other once both have sent (a hole
// punch).
TEST(NetLab, NatCoresAreSeenAtTheirRoutersAddressAndMeetByHolePunching) {
  NetLab lab(NetLab::Layout::nat, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  EXPECT_NE(lab.router_address(0), lab.router_address(1));
  int hub = udp_in(lab.hub_namespace(), lab.services_address());
  ASSERT_GE(hub, 0);
  sockaddr_in service = ipv4(lab.services_address(), port_of(hub));
  int core[2];
  sockaddr_in seen[2];
  for (int i = 0; i < 2; i++) {
    core[i] = udp_in(lab.core_namespace(i), lab.core_address(i));
    ASSERT_GE(core[i], 0);
    ASSERT_EQ(send_until_received(core[i], service, "where am i", hub, &seen[i]), "where am i");
    EXPECT_EQ(text_of(seen[i]).substr(0, lab.router_address(i).size() + 1), lab.router_address(i) + ":");
    sockaddr_in from{};
    ASSERT_EQ(send_until_received(hub, seen[i], "there", core[i], &from), "there") << i;
    EXPECT_EQ(text_of(from), text_of(service));
  }
  TestRelay at_core1(lab.core_namespace(1));
  ASSERT_TRUE(at_core1.start()) << at_core1.error();
  EXPECT_FALSE(can_connect(lab.core_namespace(0), lab.core_address(1), at_core1.port()));
  EXPECT_FALSE(can_connect(lab.hub_namespace(), lab.core_address(1), at_core1.port()));
  // Core 0's first datagram to core 1's public address is dropped at core
  // 1's router, but opens core 0's router to it; core 1's then get through,
  // and open its router to core 0's.
  std::string opening = "open";
  sendto(core[0], opening.data(), opening.size(), 0, reinterpret_cast<const sockaddr*>(&seen[1]), sizeof seen[1]);
  sockaddr_in from{};
  EXPECT_EQ(send_until_received(core[1], seen[0], "from 1", core[0], &from), "from 1");
  EXPECT_EQ(text_of(from), text_of(seen[1]));
  EXPECT_EQ(send_until_received(core[0], seen[1], "from 0", core[1], &from), "from 0");
  EXPECT_EQ(text_of(from), text_of(seen[0]));
  for (int s : {hub, core[0], core[1]}) close(s);
}

// A socket whose receive buffer holds about one datagram, sent fifty
// before it reads: the namespace's counters show nearly all of them as
// dropped for a full buffer, and the rest as taken in once read. The
// kernel counts a drop when it delivers the datagram, which may come after
// the send returns: the wait is for the count.
TEST(NetLab, TheKernelsUdpCountersOfANamespaceShowDatagramsDroppedForAFullBuffer) {
  NetLab lab(NetLab::Layout::hub, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string& ns = lab.core_namespace(0);
  int rx = udp_in(ns, lab.core_address(0));
  int tx = udp_in(ns, lab.core_address(0));
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  int tiny = 1;  // the kernel's least
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  NetLab::UdpCounters before, after;
  ASSERT_TRUE(NetLab::udp_counters(ns, &before));
  sockaddr_in to = ipv4(lab.core_address(0), port_of(rx));
  const std::string datagram(1200, 'd');
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1200);
  uint64_t read = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    char buf[2048];
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) read++;
    ASSERT_TRUE(NetLab::udp_counters(ns, &after));
  } while (read + after.rcvbuf_errors - before.rcvbuf_errors < 50 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(read + after.rcvbuf_errors - before.rcvbuf_errors, 50u);
  EXPECT_EQ(after.in_datagrams - before.in_datagrams, read);
  EXPECT_GE(after.rcvbuf_errors - before.rcvbuf_errors, 45u);
  EXPECT_EQ(after.sndbuf_errors, before.sndbuf_errors);
  close(rx);
  close(tx);
}

// Datagrams the hub forwards while it drops all are gone; once it drops
// none, the next one is the first to arrive (a veth path keeps order).
TEST(NetLab, TheHubDropsTheShareOfForwardedDatagramsItIsSetTo) {
  NetLab lab(NetLab::Layout::hub, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.set_forwarding(true));
  int rx = udp_in(lab.core_namespace(1), lab.core_address(1));
  int tx = udp_in(lab.core_namespace(0), lab.core_address(0));
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to = ipv4(lab.core_address(1), port_of(rx));
  EXPECT_FALSE(lab.set_udp_loss(101));
  ASSERT_TRUE(lab.set_udp_loss(100));
  for (int i = 0; i < 20; i++) sendto(tx, "lost", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(lab.set_udp_loss(0));
  sockaddr_in from{};
  EXPECT_EQ(send_until_received(tx, to, "kept", rx, &from), "kept");
  close(rx);
  close(tx);
}

// Datagrams of `each` bytes, the last of `last`, handed to the system as one
// segmented send: true when it took them.
bool send_segmented(int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes, uint16_t each) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof each);
  memcpy(CMSG_DATA(c), &each, sizeof each);
  return sendmsg(fd, &m, 0) == ssize_t(bytes.size());
}

// The forwarder in user space: every datagram it passes arrives no earlier
// than its delay after it was sent (stamped by the sender, read on the same
// clock), in order, and those of a segmented send each on its own with its
// own length; set to drop all, it drops every one it takes and none
// arrives; set back, it passes datagrams again.
TEST(NetLab, TheUserSpaceForwarderDelaysAndDropsTheDatagramsItTakes) {
  for (NetLab::Layout layout : {NetLab::Layout::hub, NetLab::Layout::nat}) {
    SCOPED_TRACE(layout == NetLab::Layout::hub ? "hub" : "nat");
    NetLab lab(layout, 2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_TRUE(lab.set_forwarding(true));
    int rx = udp_in(lab.core_namespace(1), lab.core_address(1));
    int tx = udp_in(lab.core_namespace(0), lab.core_address(0));
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in to = ipv4(lab.core_address(1), port_of(rx));
    if (layout == NetLab::Layout::nat) {
      // Core 1 opens its router towards core 0's public side first.
      sockaddr_in from{};
      int hub = udp_in(lab.hub_namespace(), lab.services_address());
      ASSERT_GE(hub, 0);
      ASSERT_EQ(send_until_received(tx, ipv4(lab.services_address(), port_of(hub)), "hi", hub, &from), "hi");
      sockaddr_in zero_seen = from;
      ASSERT_EQ(send_until_received(rx, ipv4(lab.services_address(), port_of(hub)), "hi", hub, &from), "hi");
      to = from;
      sendto(rx, "open", 4, 0, reinterpret_cast<const sockaddr*>(&zero_seen), sizeof zero_seen);
      close(hub);
    }
    EXPECT_FALSE(lab.impair_udp(20, 101));
    EXPECT_FALSE(lab.impair_udp(-1, 0));
    ASSERT_TRUE(lab.impair_udp(20, 0));
    const int64_t delay_us = 20000;
    auto now_us = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    // 50 datagrams of 16 bytes one by one, then 10 of 100 bytes and one of
    // 40 in one segmented send; each begins with its number and the time.
    const int singles = 50, count = singles + 11;
    auto length_of = [&](int i) -> size_t { return i < singles ? 16 : i < count - 1 ? 100 : 40; };
    for (int i = 0; i < singles; i++) {
      int64_t stamp[2] = {i, now_us()};
      sendto(tx, stamp, sizeof stamp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::vector<uint8_t> run;
    for (int i = singles; i < count; i++) {
      int64_t stamp[2] = {i, now_us()};
      size_t at = run.size();
      run.resize(at + length_of(i), uint8_t(i));
      memcpy(run.data() + at, stamp, sizeof stamp);
    }
    ASSERT_TRUE(send_segmented(tx, to, run, 100)) << strerror(errno);
    int arrived = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived < count && std::chrono::steady_clock::now() < until) {
      pollfd p{rx, POLLIN, 0};
      uint8_t got[2048];
      if (poll(&p, 1, 100) != 1) continue;
      ssize_t n = recv(rx, got, sizeof got, 0);
      int64_t stamp[2];
      ASSERT_GE(n, ssize_t(sizeof stamp));
      memcpy(stamp, got, sizeof stamp);
      EXPECT_GE(now_us() - stamp[1], delay_us) << "datagram " << stamp[0];
      EXPECT_EQ(stamp[0], arrived) << "out of order";
      EXPECT_EQ(size_t(n), length_of(arrived)) << "datagram " << arrived;
      if (arrived >= singles) {
        EXPECT_EQ(got[n - 1], uint8_t(arrived)) << "datagram " << arrived;
      }
      arrived++;
    }
    ASSERT_EQ(arrived, count);
    // The forwarder counts a datagram once its send returns, which can be
    // after the datagram has arrived here.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lab.impaired_counts().forwarded < uint64_t(arrived) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    NetLab::ImpairedCounts before = lab.impaired_counts();
    EXPECT_GE(before.forwarded, uint64_t(arrived));

    ASSERT_TRUE(lab.impair_udp(0, 100));
    for (int i = 0; i < 20; i++) sendto(tx, "lost", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(send_segmented(tx, to, std::vector<uint8_t>(5 * 100, 'x'), 100)) << strerror(errno);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lab.impaired_counts().taken < before.taken + 25 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    NetLab::ImpairedCounts after = lab.impaired_counts();
    EXPECT_EQ(after.taken, before.taken + 25);
    EXPECT_EQ(after.dropped, before.dropped + 25);
    EXPECT_EQ(after.forwarded, before.forwarded);
    char buf[16];
    EXPECT_LT(recv(rx, buf, sizeof buf, MSG_DONTWAIT), 0) << "a dropped datagram arrived";

    ASSERT_TRUE(lab.impair_udp(0, 0));
    sockaddr_in from{};
    EXPECT_EQ(send_until_received(tx, to, "kept", rx, &from), "kept");
    close(rx);
    close(tx);
  }
}

// A socket keeps the namespace it was made in: only one of core 0's binds
// core 0's address.
TEST(NetLab, SocketsMadeInACoresNamespaceBindItsAddress) {
  NetLab lab(NetLab::Layout::hub, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, lab.core_address(0).c_str(), &sa.sin_addr);
  int inside = NetLab::socket_in(lab.core_namespace(0), AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  int outside = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(inside, 0);
  EXPECT_EQ(bind(inside, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_NE(bind(outside, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(inside);
  close(outside);
  EXPECT_EQ(NetLab::socket_in("no-such-namespace", AF_INET, SOCK_DGRAM), -1);
}

TEST(NetLab, LanCoresReachEachOtherAndEveryNameGoesWithTheLab) {
  std::vector<std::string> names;
  {
    NetLab lab(NetLab::Layout::lan, 3);
    ASSERT_TRUE(lab.ok()) << lab.error();
    TestRelay at_core2(lab.core_namespace(2));
    ASSERT_TRUE(at_core2.start()) << at_core2.error();
    EXPECT_TRUE(can_connect(lab.core_namespace(0), lab.core_address(2), at_core2.port()));
    for (int i = 0; i < lab.cores(); i++) names.push_back(lab.core_namespace(i));
  }
  std::string left = namespaces();
  for (const auto& n : names) EXPECT_EQ(left.find(n + " "), std::string::npos) << left;
  EXPECT_EQ(left.find(names[0].substr(0, names[0].size() - 2)), std::string::npos) << left;
}

TEST(NetLab, ANewLabRemovesWhatLabsOfEndedProcessesLeft) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  std::string stale = "qn" + std::to_string(child) + "-0h";
  ASSERT_EQ(NetLab::run({"ip", "netns", "add", stale}), 0);
  // One of a process that still runs (this one) stays.
  std::string alive = "qn" + std::to_string(getpid()) + "-99h";
  ASSERT_EQ(NetLab::run({"ip", "netns", "add", alive}), 0);
  {
    NetLab lab(NetLab::Layout::hub, 1);
    EXPECT_TRUE(lab.ok()) << lab.error();
  }
  std::string left = namespaces();
  EXPECT_EQ(left.find(stale), std::string::npos) << left;
  EXPECT_NE(left.find(alive), std::string::npos) << left;
  NetLab::run({"ip", "netns", "del", alive});
}

TEST(TestRelay, ControlHelloGetsASessionAndKeepAlives) {
  TestRelay relay;
  relay.set_keepalive(std::chrono::milliseconds(50));
  ASSERT_TRUE(relay.start()) << relay.error();
  int control = dial(relay.port());
  ASSERT_GE(control, 0);
  auto hello = opening(0x16, 0x11, sorv_test::kRelayHelloBytes);
  ASSERT_EQ(send(control, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(read_n(control, sorv_test::kSessionIdBytes).size(), sorv_test::kSessionIdBytes);
  EXPECT_EQ(read_n(control, 2), (std::vector<uint8_t>{'.', '.'}));
  EXPECT_EQ(relay.control_hellos(), 1);
  close(control);
}

TEST(TestRelay, OpeningsItCannotServeAreClosed) {
  TestRelay relay;
  ASSERT_TRUE(relay.start()) << relay.error();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"peer hello for nobody", opening(0x12, 0x33, sorv_test::kPeerHelloBytes)},
      {"join of no session", opening(0x17, 0x44, sorv_test::kRelayJoinBytes)},
      {"another version", opening(0x26, 0x11, sorv_test::kRelayHelloBytes)},
      {"not ours", {'G', 'E', 'T', ' '}},
  };
  int refused = 0;
  for (const Case& k : cases) {
    int s = dial(relay.port());
    ASSERT_GE(s, 0);
    send(s, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(s)) << k.name;
    EXPECT_EQ(relay.refused(), ++refused) << k.name;
    close(s);
  }
}

TEST(TestRelay, APeerHelloIsAnnouncedAndSplicedOntoTheJoin) {
  TestRelay relay;
  ASSERT_TRUE(relay.start()) << relay.error();
  int control = dial(relay.port());
  auto hello = opening(0x16, 0x11, sorv_test::kRelayHelloBytes);
  send(control, hello.data(), hello.size(), MSG_NOSIGNAL);
  auto session = read_n(control, sorv_test::kSessionIdBytes);
  ASSERT_EQ(session.size(), sorv_test::kSessionIdBytes);
  // A peer dials the uid of the control connection (any host).
  int peer = dial(relay.port());
  auto peer_hello = opening(0x12, 0x11, sorv_test::kPeerHelloBytes);
  memset(peer_hello.data() + 35, 0, 32);
  send(peer, peer_hello.data(), peer_hello.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_n(control, 1), (std::vector<uint8_t>{':'}));
  int joined = dial(relay.port());
  std::vector<uint8_t> join = {'S', '.', 0x17};
  join.insert(join.end(), session.begin(), session.end());
  send(joined, join.data(), join.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_n(joined, peer_hello.size()), peer_hello);
  EXPECT_EQ(relay.splices(), 1);
  const uint8_t there[] = "there", back[] = "back";
  send(peer, there, sizeof there, MSG_NOSIGNAL);
  EXPECT_EQ(read_n(joined, sizeof there), std::vector<uint8_t>(there, there + sizeof there));
  send(joined, back, sizeof back, MSG_NOSIGNAL);
  EXPECT_EQ(read_n(peer, sizeof back), std::vector<uint8_t>(back, back + sizeof back));
  // One end goes: so does the other, once everything the first one sent
  // before it went is through, even what the relay still held back for a
  // partner that was not reading. The relay stopping ends the rest.
  std::vector<uint8_t> last(4 << 20);
  for (size_t i = 0; i < last.size(); i++) last[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  size_t off = 0;
  while (off < last.size()) {
    ssize_t n = send(peer, last.data() + off, last.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  close(peer);
  EXPECT_TRUE(read_n(joined, last.size()) == last);
  EXPECT_TRUE(closed_by_peer(joined));
  relay.stop();
  EXPECT_TRUE(closed_by_peer(control));
  close(joined);
  close(control);
}
