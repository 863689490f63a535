// Two real agents in one process over 127.0.0.1, pumped the way the core's
// loop pumps them: descriptors and deadline from get_fds, a poll, process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ice/agent.hpp"
#include "ice/description.hpp"

namespace {

const char* const kLoopback[] = {"127.0.0.1"};

struct Seen {
  std::vector<int> states;
  bool gathered = false;
  std::vector<std::string> received;
  std::function<void(ice::Agent*)> after_recv;
};

void on_state(ice::Agent*, int state, void* user) { static_cast<Seen*>(user)->states.push_back(state); }
void on_gathered(ice::Agent*, void* user) { static_cast<Seen*>(user)->gathered = true; }
void on_recv(ice::Agent* agent, const uint8_t* data, size_t len, void* user) {
  Seen* seen = static_cast<Seen*>(user);
  seen->received.emplace_back(reinterpret_cast<const char*>(data), len);
  if (seen->after_recv) seen->after_recv(agent);
}

bool contains(const std::vector<int>& v, int x) {
  for (int y : v)
    if (y == x) return true;
  return false;
}

uint16_t port_of(const char* address) { return static_cast<uint16_t>(atoi(strrchr(address, ':') + 1)); }

// Sockets on the local port that are connected to a remote, as the system
// lists them.
int connected_sockets_on(uint16_t port) {
  FILE* f = fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned local_port = 0, remote_addr = 0, remote_port = 0;
    if (sscanf(line, " %*d: %*8x:%4x %8x:%4x", &local_port, &remote_addr, &remote_port) == 3 &&
        local_port == port && (remote_addr != 0 || remote_port != 0))
      n++;
  }
  fclose(f);
  return n;
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

class AgentTest : public ::testing::Test {
 protected:
  const ice::Library& lib = ice::libnice();
  ice::Context* ctx = nullptr;

  void SetUp() override {
    ctx = lib.context_new();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { lib.context_free(ctx); }

  ice::Agent* make(Seen* seen, bool controlling) {
    ice::AgentConfig cfg;
    cfg.local_addresses = kLoopback;
    cfg.local_address_count = 1;
    cfg.controlling = controlling;
    cfg.callbacks.on_state = on_state;
    cfg.callbacks.on_gathering_done = on_gathered;
    cfg.callbacks.on_recv = on_recv;
    cfg.user = seen;
    return lib.agent_new(ctx, cfg);
  }

  // One pass of a loop like the core's; with caller_polls, the loop's own
  // poll is all the context learns about its descriptors.
  bool caller_polls = false;
  void pump_once() {
    int fds[32];
    int timeout = -1;
    int n = lib.get_fds(ctx, fds, 32, &timeout);
    std::vector<pollfd> p;
    for (int i = 0; i < n; i++) p.push_back({fds[i], POLLIN, 0});
    if (timeout < 0 || timeout > 50) timeout = 50;
    poll(p.data(), p.size(), timeout);
    if (caller_polls) {
      std::vector<short> revents;
      for (const pollfd& x : p) revents.push_back(x.revents);
      lib.process_polled(ctx, fds, revents.data(), n);
    } else {
      lib.process(ctx);
    }
  }

  // Pumps until the condition holds; generous, the machine may be loaded.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump_once();
    }
    return true;
  }

  std::string description(ice::Agent* a) {
    char buf[4096];
    EXPECT_EQ(lib.get_local_description(a, buf, sizeof buf), 0);
    return buf;
  }

  static bool ready(const Seen& s);

  ice::ReadCounts counts(ice::Agent* a) {
    ice::ReadCounts c;
    EXPECT_EQ(lib.read_counts(a, &c), 0);
    return c;
  }

  // Until both agents' checks are over and each reads its peer past the
  // library.
  void settle(ice::Agent* a, Seen* sa, ice::Agent* b, Seen* sb) {
    ASSERT_TRUE(pump_until([&] {
      return contains(sa->states, ice::kCompleted) && contains(sb->states, ice::kCompleted) && counts(a).fd >= 0 &&
             counts(b).fd >= 0;
    }));
  }

  // Two agents on loopback through their checks: a controls.
  void connect(ice::Agent** a, Seen* sa, ice::Agent** b, Seen* sb) {
    *a = make(sa, true);
    *b = make(sb, false);
    ASSERT_TRUE(*a && *b);
    ASSERT_EQ(lib.gather(*a), 0);
    ASSERT_EQ(lib.gather(*b), 0);
    ASSERT_TRUE(pump_until([&] { return sa->gathered && sb->gathered; }));
    ASSERT_EQ(lib.set_remote_description(*b, description(*a).c_str()), 0);
    ASSERT_EQ(lib.set_remote_description(*a, description(*b).c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return ready(*sa) && ready(*sb); }));
  }

  // Sends the datagrams from a to b in one system call past the library, so
  // that they wait on b's socket together.
  void burst(ice::Agent* a, const std::vector<std::string>& datagrams) {
    int fd = -1;
    sockaddr_storage to{};
    unsigned to_len = 0;
    ASSERT_EQ(lib.direct_path(a, &fd, &to, &to_len), 0);
    std::vector<mmsghdr> msgs(datagrams.size());
    std::vector<iovec> iov(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); i++) {
      iov[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = to_len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    ASSERT_EQ(sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0), static_cast<int>(msgs.size()));
  }
};

bool AgentTest::ready(const Seen& s) {
  return contains(s.states, ice::kConnected) || contains(s.states, ice::kCompleted);
}

// Run with the context polling its descriptors itself, and with it taking
// the caller's poll as theirs.
class AgentPumpTest : public AgentTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    caller_polls = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Polls, AgentPumpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ByCaller" : "ByContext"; });

TEST_P(AgentPumpTest, TwoAgentsExchangeDescriptionsAndCarryDatagramsBothWays) {
  Seen sa, sb;
  ice::Agent* a = make(&sa, true);
  ice::Agent* b = make(&sb, false);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(lib.gather(a), 0);
  ASSERT_EQ(lib.gather(b), 0);
  ASSERT_TRUE(pump_until([&] { return sa.gathered && sb.gathered; }));

  std::string da = description(a), db = description(b);
  // The text form: credentials, a host candidate on the given address, the
  // end of candidates, the options line, every line ended by CR LF.
  for (const std::string* d : {&da, &db}) {
    EXPECT_NE(d->find("a=ice-ufrag:"), std::string::npos) << *d;
    EXPECT_NE(d->find("a=ice-pwd:"), std::string::npos) << *d;
    EXPECT_NE(d->find("a=candidate:"), std::string::npos) << *d;
    EXPECT_NE(d->find("127.0.0.1"), std::string::npos) << *d;
    EXPECT_NE(d->find("typ host"), std::string::npos) << *d;
    EXPECT_NE(d->find("a=end-of-candidates\r\n"), std::string::npos) << *d;
    EXPECT_NE(d->find("a=ice-options:ice2\r\n"), std::string::npos) << *d;
    for (size_t i = d->find('\n'); i != std::string::npos; i = d->find('\n', i + 1)) ASSERT_EQ((*d)[i - 1], '\r');
  }

  int fd = -1;
  sockaddr_storage to{};
  unsigned to_len = 0;
  EXPECT_EQ(lib.direct_path(a, &fd, &to, &to_len), -1) << "no pair selected yet";

  ASSERT_EQ(lib.set_remote_description(b, da.c_str()), 0);
  ASSERT_EQ(lib.set_remote_description(a, db.c_str()), 0);
  auto ready = [](const Seen& s) { return contains(s.states, ice::kConnected) || contains(s.states, ice::kCompleted); };
  ASSERT_TRUE(pump_until([&] { return ready(sa) && ready(sb); }));

  ASSERT_TRUE(pump_until([&] {
    lib.send(a, reinterpret_cast<const uint8_t*>("from a"), 6);
    lib.send(b, reinterpret_cast<const uint8_t*>("from b"), 6);
    return !sa.received.empty() && !sb.received.empty();
  }));
  EXPECT_EQ(sb.received.front(), "from a");
  EXPECT_EQ(sa.received.front(), "from b");
  ASSERT_TRUE(pump_until([&] { return contains(sa.states, ice::kCompleted) && contains(sb.states, ice::kCompleted); }));
  for (const Seen* s : {&sa, &sb})
    for (int st : {ice::kGathering, ice::kConnecting, ice::kConnected, ice::kCompleted})
      EXPECT_TRUE(contains(s->states, st)) << "state " << st;

  ice::SelectedPair pair{};
  ASSERT_EQ(lib.get_selected_pair(a, &pair), 0);
  EXPECT_NE(std::string(pair.local_candidate).find("typ host"), std::string::npos);
  EXPECT_EQ(std::string(pair.local_address).rfind("127.0.0.1:", 0), 0u) << pair.local_address;
  EXPECT_EQ(std::string(pair.remote_address).rfind("127.0.0.1:", 0), 0u) << pair.remote_address;

  // The selected pair's own socket and remote address: a burst sent on it
  // in one call past the library reaches the other agent, in order.
  ASSERT_EQ(lib.direct_path(a, &fd, &to, &to_len), 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(to_len, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&to);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(sin->sin_port)), std::string(pair.remote_address));
  const std::string burst[] = {"burst 1", "burst 2", "burst 3"};
  mmsghdr msgs[3] = {};
  iovec iov[3];
  for (int i = 0; i < 3; i++) {
    iov[i] = {const_cast<char*>(burst[i].data()), burst[i].size()};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = to_len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  ASSERT_EQ(sendmmsg(fd, msgs, 3, MSG_DONTWAIT), 3);
  // Greetings of the earlier exchange may still be on their way.
  std::vector<std::string> bursts;
  ASSERT_TRUE(pump_until([&] {
    bursts.clear();
    for (const std::string& d : sb.received)
      if (d.rfind("burst", 0) == 0) bursts.push_back(d);
    return bursts.size() >= 3;
  }));
  EXPECT_EQ(bursts, std::vector<std::string>(burst, burst + 3));
  lib.agent_free(a);
  lib.agent_free(b);
}

// A pass takes every datagram waiting on the socket, several per call into
// the library, each whole whatever its size, in the order sent.
TEST_P(AgentPumpTest, DatagramsWaitingTogetherArriveWholeAndInOrder) {
  Seen sa, sb;
  ice::Agent *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect(&a, &sa, &b, &sb));
  // More than a call takes, and no more than a socket buffer of the
  // system's default size holds.
  std::vector<std::string> sent;
  for (int i = 0; i < 80; i++) sent.push_back(std::string(599, static_cast<char>('a' + i % 26)) + "|");
  for (size_t size : {1, 1500, 9000, 65507})
    for (int i = 0; i < 2; i++) sent.push_back(std::string(size - 1, static_cast<char>('A' + i)) + "|");
  ASSERT_NO_FATAL_FAILURE(burst(a, sent));
  std::vector<std::string> got;
  ASSERT_TRUE(pump_until([&] {
    got.clear();
    for (const std::string& d : sb.received)
      if (!d.empty() && d.back() == '|') got.push_back(d);
    return got.size() >= sent.size();
  }));
  EXPECT_TRUE(got == sent);
  lib.agent_free(a);
  lib.agent_free(b);
}

// A handler may free its own agent while more datagrams wait behind the one
// it was given: none of them reaches it afterwards.
TEST_P(AgentPumpTest, AHandlerFreesItsAgentWithDatagramsStillWaiting) {
  Seen sa, sb;
  ice::Agent *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect(&a, &sa, &b, &sb));
  ASSERT_NO_FATAL_FAILURE(settle(a, &sa, b, &sb));
  ice::SelectedPair pair{};
  ASSERT_EQ(lib.get_selected_pair(b, &pair), 0);
  const uint16_t b_port = port_of(pair.local_address);
  ASSERT_EQ(connected_sockets_on(b_port), 1) << "the reader of b's peer";
  sb.received.clear();
  bool freed = false;
  sb.after_recv = [&](ice::Agent* agent) {
    if (!freed) lib.agent_free(agent);
    freed = true;
  };
  ASSERT_NO_FATAL_FAILURE(burst(a, std::vector<std::string>(100, "after the free")));
  ASSERT_TRUE(pump_until([&] { return freed; }));
  EXPECT_EQ(sb.received.size(), 1u);
  EXPECT_EQ(connected_sockets_on(b_port), 0) << "the freed agent's reader is closed";
  lib.agent_free(a);
}

// Once the checks are over, what the peer sends is read many datagrams per
// system call, each whole and in order, whatever its first byte (STUN's
// first bytes are also those of uTP's packets).
TEST_P(AgentPumpTest, ThePeersDatagramsAreReadInBatchesOnceTheChecksAreOver) {
  Seen sa, sb;
  ice::Agent *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect(&a, &sa, &b, &sb));
  ASSERT_NO_FATAL_FAILURE(settle(a, &sa, b, &sb));
  const ice::ReadCounts before = counts(b);
  std::vector<std::string> sent;
  for (int i = 0; i < 80; i++) sent.push_back("batched " + std::to_string(i));
  for (char first : {0, 1, 2, 3}) sent.push_back(std::string(1, first) + "batched, a STUN-like first byte");
  ASSERT_NO_FATAL_FAILURE(burst(a, sent));
  std::vector<std::string> got;
  ASSERT_TRUE(pump_until([&] {
    got.clear();
    for (const std::string& d : sb.received)
      if (d.find("batched") <= 1) got.push_back(d);
    return got.size() >= sent.size();
  }));
  EXPECT_TRUE(got == sent);
  const ice::ReadCounts after = counts(b);
  EXPECT_GE(after.datagrams - before.datagrams, sent.size());
  // The burst waited whole on the socket: two calls of 64 take it.
  EXPECT_LE(after.reads - before.reads, 3u);
  lib.agent_free(a);
  lib.agent_free(b);
}

// A peer that hands the system a stream's packets in one buffer to cut
// into datagrams (UDP_SEGMENT) may have them reach us put together in one
// message: each still reaches the handler on its own, whole and in order,
// the shorter last one too.
TEST_P(AgentPumpTest, DatagramsTheSystemPutTogetherReachTheHandlerOneByOne) {
  Seen sa, sb;
  ice::Agent *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect(&a, &sa, &b, &sb));
  ASSERT_NO_FATAL_FAILURE(settle(a, &sa, b, &sb));
  int fd = -1;
  sockaddr_storage to{};
  unsigned to_len = 0;
  ASSERT_EQ(lib.direct_path(a, &fd, &to, &to_len), 0);
  struct Case {
    size_t segment;
    size_t count;
    size_t tail;  // 0: every datagram of the segment's size
  };
  const Case cases[] = {{1200, 40, 0}, {1200, 20, 700}, {1, 5, 0}, {9000, 7, 1}};
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    std::string buffer;
    for (size_t i = 0; i < c.count + (c.tail ? 1 : 0); i++) {
      const size_t size = i < c.count ? c.segment : c.tail;
      std::string d = std::to_string(sent.size()) + "|";
      d.resize(size, static_cast<char>('a' + sent.size() % 26));
      d.back() = '#';
      sent.push_back(d);
      buffer += d;
    }
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = to_len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(c.segment);
    memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    ASSERT_EQ(sendmsg(fd, &h, 0), static_cast<ssize_t>(buffer.size())) << strerror(errno);
  }
  std::vector<std::string> got;
  ASSERT_TRUE(pump_until([&] {
    got.clear();
    for (const std::string& d : sb.received)
      if (!d.empty() && d.back() == '#') got.push_back(d);
    return got.size() >= sent.size();
  }));
  EXPECT_TRUE(got == sent);
  lib.agent_free(a);
  lib.agent_free(b);
}

// A peer played by a socket of the test's, speaking STUN through the
// library's own codec.
const char kPeerUfrag[] = "peerufrag";
const char kPeerPwd[] = "peerpasswordpeerpasswordpeer";
const uint16_t kPeerKnown[] = {STUN_ATTRIBUTE_USERNAME,         STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                               STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_PRIORITY,
                               STUN_ATTRIBUTE_USE_CANDIDATE,     STUN_ATTRIBUTE_ICE_CONTROLLING,
                               STUN_ATTRIBUTE_ICE_CONTROLLED,    0};

bool peer_credentials(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* password_len,
                      void*) {
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPeerPwd));
  *password_len = strlen(kPeerPwd);
  return true;
}

// Answers every check waiting on the peer's socket.
void peer_answers_checks(int s, StunAgent* stun) {
  uint8_t buf[STUN_MAX_MESSAGE_SIZE_IPV4];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  while ((n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len)) > 0) {
    StunMessage req, reply;
    if (stun_agent_validate(stun, &req, buf, static_cast<size_t>(n), peer_credentials, nullptr) ==
            STUN_VALIDATION_SUCCESS &&
        stun_message_get_class(&req) == STUN_REQUEST) {
      uint8_t out[STUN_MAX_MESSAGE_SIZE_IPV4];
      size_t out_len = sizeof out;
      bool control = false;
      stun_usage_ice_conncheck_create_reply(stun, &req, &reply, out, &out_len, &from, from_len, &control, 0,
                                            STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
      if (out_len > 0) sendto(s, out, out_len, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
    from_len = sizeof from;
  }
}

// The peer's checks on the selected pair reach our reader rather than the
// library: each is answered there, signed with our password; keepalives and
// checks signed otherwise get no answer and are not taken for data; the
// path stays up.
TEST_F(AgentTest, APeersCheckOnTheSelectedPairIsAnsweredPastTheLibrary) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in peer = loopback_address(0);
  socklen_t peer_len = sizeof peer;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  StunAgent stun;
  stun_agent_init(&stun, kPeerKnown, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));

  Seen sa;
  ice::Agent* a = make(&sa, true);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(lib.gather(a), 0);
  ASSERT_TRUE(pump_until([&] { return sa.gathered; }));
  ice::Description da, dp;
  std::string ta = description(a);
  ASSERT_TRUE(ice::parse_description(ta.c_str(), ta.size(), &da));
  dp.ufrag = kPeerUfrag;
  dp.pwd = kPeerPwd;
  dp.candidates.push_back("a=candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(ntohs(peer.sin_port)) +
                          " typ host");
  dp.end_of_candidates = true;
  ASSERT_EQ(lib.set_remote_description(a, ice::format_description(dp).c_str()), 0);
  ASSERT_TRUE(pump_until([&] {
    peer_answers_checks(s, &stun);
    return contains(sa.states, ice::kCompleted) && counts(a).fd >= 0;
  }));
  ice::SelectedPair pair{};
  ASSERT_EQ(lib.get_selected_pair(a, &pair), 0);
  const sockaddr_in a_addr = loopback_address(port_of(pair.local_address));
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a_addr), sizeof a_addr), 0);
  ASSERT_EQ(fcntl(s, F_SETFL, O_NONBLOCK), 0);

  const std::string username = da.ufrag + ":" + kPeerUfrag;
  auto check = [&](const std::string& password, StunMessage* msg, uint8_t* buf, size_t cap) {
    size_t len = stun_usage_ice_conncheck_create(
        &stun, msg, buf, cap, reinterpret_cast<const uint8_t*>(username.data()), username.size(),
        reinterpret_cast<const uint8_t*>(password.data()), password.size(), false, false, 0x6e0001ff, 1, nullptr,
        STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(send(s, buf, len, 0), static_cast<ssize_t>(len));
  };
  uint8_t keepalive[STUN_MAX_MESSAGE_SIZE_IPV4];
  StunMessage keepalive_msg;
  size_t keepalive_len = stun_usage_bind_keepalive(&stun, &keepalive_msg, keepalive, sizeof keepalive);
  ASSERT_GT(keepalive_len, 0u);
  ASSERT_EQ(send(s, keepalive, keepalive_len, 0), static_cast<ssize_t>(keepalive_len));
  uint8_t wrong_buf[STUN_MAX_MESSAGE_SIZE_IPV4], right_buf[STUN_MAX_MESSAGE_SIZE_IPV4];
  StunMessage wrong, right;
  check("not-the-password-of-a-at-all", &wrong, wrong_buf, sizeof wrong_buf);
  check(da.pwd, &right, right_buf, sizeof right_buf);

  // Keepalives of a's own may come in between.
  uint8_t reply_buf[STUN_MAX_MESSAGE_SIZE_IPV4];
  ssize_t n = -1;
  ASSERT_TRUE(pump_until([&] {
    n = recv(s, reply_buf, sizeof reply_buf, 0);
    return n >= 20 && (reply_buf[0] & 0x01);  // a success or an error
  }));
  StunMessage reply;
  ASSERT_EQ(stun_agent_validate(&stun, &reply, reply_buf, static_cast<size_t>(n), nullptr, nullptr),
            STUN_VALIDATION_SUCCESS)
      << "the answer is signed with a's password";
  StunTransactionId want, got;
  stun_message_id(&right, want);
  stun_message_id(&reply, got);
  EXPECT_EQ(memcmp(want, got, sizeof want), 0) << "the first answer is to the check signed with a's password";
  EXPECT_EQ(stun_message_get_class(&reply), STUN_RESPONSE);
  sockaddr_storage mapped{};
  socklen_t mapped_len = sizeof mapped;
  ASSERT_EQ(stun_message_find_xor_addr(&reply, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &mapped, &mapped_len),
            STUN_MESSAGE_RETURN_SUCCESS);
  const auto* m = reinterpret_cast<const sockaddr_in*>(&mapped);
  EXPECT_EQ(m->sin_addr.s_addr, peer.sin_addr.s_addr);
  EXPECT_EQ(m->sin_port, peer.sin_port);

  const ice::ReadCounts before = counts(a);
  ASSERT_EQ(send(s, "still up", 8, 0), 8);
  ASSERT_TRUE(pump_until([&] { return !sa.received.empty() && sa.received.back() == "still up"; }));
  EXPECT_GT(counts(a).datagrams, before.datagrams);
  for (const std::string& d : sa.received) EXPECT_NE(d.size() >= 8 && d.compare(4, 4, "\x21\x12\xa4\x42") == 0, true)
      << "a STUN message taken for data";
  EXPECT_FALSE(contains(sa.states, ice::kFailed));
  close(s);
  lib.agent_free(a);
}

TEST_F(AgentTest, AgentWhosePeerNeverAnswersFails) {
  // A peer that holds a port and never answers a check.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen), 0);

  Seen seen;
  ice::Agent* agent = make(&seen, true);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(lib.gather(agent), 0);
  ASSERT_TRUE(pump_until([&] { return seen.gathered; }));
  ice::Description silent;
  silent.ufrag = "silentufrag";
  silent.pwd = "silentpasswordsilentpassword";
  silent.candidates.push_back("a=candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(ntohs(a.sin_port)) +
                              " typ host");
  silent.end_of_candidates = true;
  ASSERT_EQ(lib.set_remote_description(agent, ice::format_description(silent).c_str()), 0);
  EXPECT_TRUE(pump_until([&] { return contains(seen.states, ice::kFailed); }, std::chrono::seconds(180)));
  close(s);
}

TEST_F(AgentTest, RemoteDescriptionWithoutCredentialsIsRefused) {
  Seen seen;
  ice::Agent* agent = make(&seen, false);
  ASSERT_NE(agent, nullptr);
  for (const char* bad : {"", "a=ice-ufrag:x\r\n", "a=ice-pwd:y\r\n", "garbage"})
    EXPECT_NE(lib.set_remote_description(agent, bad), 0) << bad;
}

}  // namespace
