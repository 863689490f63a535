// The core process where the name server does not answer: in a network
// namespace whose only way out leads nowhere, its lookups go to a name
// server the test holds (a UDP socket that reads the queries and answers
// none until the test says). The core starts with its outside services on,
// so it looks up the default relay and STUN server by name; its app
// transport opens and an app's login is answered while those queries are
// still unanswered, which only a start that waits for no name can do. When
// the test then answers "no such name", the core says so for both and runs
// on. Every step waits for an event; no clock decides the order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/netns.hpp"

namespace silent_name_server_test {

using sorv_test::NetLab;

namespace {

// The test's name server: the queries it was sent, answered only on demand.
struct HeldNameServer {
  int sock = -1;
  struct Query {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
  };
  std::vector<Query> queries;

  bool open_in(const std::string& ns) {
    sock = NetLab::socket_in(ns, AF_INET, SOCK_DGRAM);
    if (sock < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HeldNameServer() {
    if (sock >= 0) close(sock);
  }

  // Takes every query waiting, after waiting up to `wait_ms` for the first.
  void take(int wait_ms) {
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      Query q;
      q.bytes.resize(512);
      socklen_t len = sizeof q.from;
      ssize_t n = recvfrom(sock, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n < 12) continue;
      q.bytes.resize(static_cast<size_t>(n));
      queries.push_back(std::move(q));
      wait_ms = 0;
    }
  }

  // The name a query asks for, as text ("relay.sorv.net").
  static std::string name_of(const Query& q) {
    std::string name;
    for (size_t at = 12; at < q.bytes.size() && q.bytes[at] != 0; at += 1 + q.bytes[at]) {
      size_t len = q.bytes[at];
      if (at + 1 + len > q.bytes.size()) return "";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q.bytes[at + 1]), len);
    }
    return name;
  }

  // "No such name" to every query taken: the header with the answer flag
  // and code 3, and the question as it came.
  void answer_no_such_name() {
    for (const Query& q : queries) {
      std::vector<uint8_t> r = q.bytes;
      r[2] = static_cast<uint8_t>(0x80 | (q.bytes[2] & 0x01));  // an answer; recursion desired as asked
      r[3] = 0x83;                                             // recursion available; no such name
      for (size_t i = 6; i < 12; i++) r[i] = 0;               // no answers, authorities or additions
      sendto(sock, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    }
    queries.clear();
  }
};

}  // namespace

TEST(SilentNameServer, TheAppTransportOpensAndALoginIsAnsweredWhileTheRelaysNameIsUnanswered) {
  NetLab lab(NetLab::Layout::alone, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  HeldNameServer dns;
  ASSERT_TRUE(dns.open_in(lab.core_namespace(0))) << std::strerror(errno);
  ASSERT_TRUE(lab.use_name_server(0, "127.0.0.1"));

  sorv_test::CoreProcessOptions o;
  o.netns = lab.core_namespace(0);
  o.args = {"-p", "0", "-Q"};
  sorv_test::CoreProcess core(o);
  ASSERT_TRUE(core.wait_for_output("App transport: unix:" + core.socket_path() + " ")) << core.output();

  // The lookup has begun and stays unanswered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dns.queries.empty() && std::chrono::steady_clock::now() < until) dns.take(100);
  ASSERT_FALSE(dns.queries.empty()) << "no query reached the name server\n" << core.output();
  EXPECT_EQ(HeldNameServer::name_of(dns.queries[0]), "relay.sorv.net");

  sorvtest::ApiApp app(sorvtest::idle, core.socket_path(), "admin");
  ASSERT_EQ(app.login({"quorin"}, true), "approved") << core.output();
  ASSERT_TRUE(app.call("host.get").ok()) << core.output();
  const std::string before = core.output();
  EXPECT_NE(before.find("ICE initialized with STUN server relay.sorv.net:3478\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("address not found"), std::string::npos) << before;
  EXPECT_EQ(before.find("Failed to resolve"), std::string::npos) << before;

  // Answered now: the core hears it and says so for the relay and STUN.
  dns.take(0);
  dns.answer_no_such_name();
  EXPECT_TRUE(core.wait_for_output("Relay relay.sorv.net: address not found, running without it\n")) << core.output();
  EXPECT_TRUE(core.wait_for_output("sorv_ice: Failed to resolve STUN server relay.sorv.net\n")) << core.output();
  ASSERT_TRUE(app.call("host.get").ok()) << core.output();
  EXPECT_TRUE(core.running());
}

}  // namespace silent_name_server_test
