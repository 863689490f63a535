// Where the app server listens: a TCP transport is reachable from this
// machine only, unless the core was started with -g.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_server.h"
#include "test_util.h"

namespace {

// A loopback port nobody listens on right now.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so bind() lets the system pick a free one;
  // getsockname() below reads back which.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing gives the port up again, so the core under test can bind that number itself.
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(ReviewAppTransports, TcpListensOnLoopbackUnlessAnyInterfaceIsAsked) {
  struct Case {
    bool any_interface;
    uint32_t address;
  };
  for (const Case& c : {Case{false, INADDR_LOOPBACK}, Case{true, INADDR_ANY}}) {
    SCOPED_TRACE(c.any_interface ? "-g" : "default");
    // A fresh core for each case keeps its listener at transport index 0 and its output free of
    // the previous case's line.
    sorvtest::TestCore t;
    t.core->api_any_interface = c.any_interface;
    int port = free_port();
    ASSERT_GT(port, 0);
    const std::string spec = "tcp:" + std::to_string(port);
    ASSERT_EQ(sorv_app_transport_add(t.core, spec.c_str()), 0);
    ASSERT_EQ(sorv_app_transports_setup(t.core), 0) << t.out;
    const int s = t.core->app->server.transports[0].listen_sock;
    ASSERT_GE(s, 0);
    EXPECT_EQ(t.out, "App transport: " + spec + " (fd " + std::to_string(s) + ")\n");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.address);
    EXPECT_EQ(ntohs(a.sin_port), port);
  }
}
