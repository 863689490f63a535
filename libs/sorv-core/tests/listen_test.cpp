// Listeners and accepts go through the platform hooks: a bind that fails
// ends the start with a clear line and status 1; an accept that fails for
// want of descriptors costs that connection only, and the core serves on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "api_fixture.h"
#include "peer/peer.h"
#include "peer/peer_link.h"

namespace listen_test {

using namespace sorvtest;

namespace {

bool start(TestCore& t) {
  std::string sock = t.dir.file("core.sock");
  std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return sorv_core_parse_options(t.core, static_cast<int>(args.size()), argv.data()) == 0 &&
         sorv_core_start(t.core) == 0;
}

// The n-th bind (1-based) fails with EADDRINUSE; the others bind.
struct FailingBind {
  static inline int fail_at = 0;
  static inline int calls = 0;
  static int bind_hook(void*, int fd, const void* addr, unsigned len) {
    if (++calls == fail_at) {
      errno = EADDRINUSE;
      return -1;
    }
    return bind(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len));
  }
};

// The next `failures` accepts fail with EMFILE.
struct FailingAccept {
  static inline int failures = 0;
  static inline int failed = 0;
  static int accept_hook(void*, int fd) {
    if (failures > 0) {
      failures--;
      failed++;
      errno = EMFILE;
      return -1;
    }
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

}  // namespace

TEST(Listen, AFailedBindEndsTheStartWithStatusOne) {
  struct Case {
    int fail_at;
    std::vector<std::string> lines;
  };
  // The node server binds first, then the app transport.
  const std::vector<Case> cases = {
      {1,
       {"ERROR on binding sorv server socket: Address already in use\n",
        "setup_sorv_server: Trying to bind port 0 failed.\n"}},
      {2, {"Unix transport bind: Address already in use\n", "Failed to setup app transports\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FailingBind::fail_at = c.fail_at;
    FailingBind::calls = 0;
    TestCore t;
    t.core->hooks.sock_bind = FailingBind::bind_hook;
    EXPECT_FALSE(start(t));
    EXPECT_EQ(t.core->exit_status, 1);
    for (const std::string& line : c.lines) EXPECT_TRUE(t.printed(line)) << t.out;
  }
}

TEST(Listen, AcceptsFailingForWantOfDescriptorsKeepTheCoreServing) {
  TestCore t;
  t.core->hooks.sock_accept = FailingAccept::accept_hook;
  FailingAccept::failures = 0;
  FailingAccept::failed = 0;
  ASSERT_TRUE(start(t)) << t.out;
  auto pump = [&t] { sorv_core_run_once(t.core); };
  const std::string sock = t.dir.file("core.sock");

  ApiApp first(pump, sock, "first");
  ASSERT_EQ(first.login({"quorin"}, true), "approved");

  // The next connection meets three failed accepts before one succeeds;
  // the connected app is answered all the while.
  FailingAccept::failures = 3;
  ApiApp second(pump, sock, "second");
  ASSERT_GE(second.fd, 0);
  for (int i = 0; i < 3 && FailingAccept::failures > 0; i++) EXPECT_TRUE(first.call("version").ok());
  EXPECT_EQ(FailingAccept::failed, 3);
  EXPECT_EQ(second.login({"quorin"}), "pending");
  EXPECT_TRUE(first.call("version").ok());
  EXPECT_FALSE(sorv_core_should_exit(t.core));
  EXPECT_TRUE(t.printed("transport accept: Too many open files\n")) << t.out;
}

namespace {

// A port that was free a moment ago.
uint16_t free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A blocking connect that gives up after two seconds (a full accept queue
// on loopback TCP drops the handshake, and the connect would wait).
int connect_to(const sockaddr* addr, socklen_t len) {
  int c = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(c, addr, len) != 0) {
    close(c);
    return -1;
  }
  return c;
}

}  // namespace

// A burst of connects waits in the kernel's queue until the loop accepts:
// none is refused while the core has not yet come round to the listener.
TEST(Listen, AppListenersQueueABurstOfConnects) {
  struct Case {
    const char* name;
    std::function<int(TestCore&)> setup;  // the listener's descriptor
  };
  const Case cases[] = {
      {"tcp transport",
       [](TestCore& t) {
         std::string spec = "tcp:" + std::to_string(free_tcp_port());
         if (sorv_app_transport_add(t.core, spec.c_str()) != 0 || sorv_app_transports_setup(t.core) != 0) return -1;
         return t.core->app->server.transports[0].listen_sock;
       }},
      {"unix transport",
       [](TestCore& t) {
         std::string spec = "unix:" + t.dir.file("core.sock");
         if (sorv_app_transport_add(t.core, spec.c_str()) != 0 || sorv_app_transports_setup(t.core) != 0) return -1;
         return t.core->app->server.transports[0].listen_sock;
       }},
      {"legacy listener",
       [](TestCore& t) {
         if (sorv_app_tcp_listen(t.core, 0) != 0) return -1;
         return t.core->app->server.legacy_listener;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestCore t;
    int ls = k.setup(t);
    ASSERT_GE(ls, 0) << t.out;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> clients;
    for (int i = 0; i < 32; i++) {
      int c = connect_to(reinterpret_cast<sockaddr*>(&addr), len);
      EXPECT_GE(c, 0) << "connect " << i << ": " << strerror(errno);
      if (c < 0) break;
      clients.push_back(c);
    }
    for (int c : clients) close(c);
  }
}

// A peer that connects to the node port gets a link whose socket sends
// each write at once, as a dialled one does.
TEST(Listen, AnAcceptedPeerLinkSendsEachWriteAtOnce) {
  TestCore t;
  ASSERT_TRUE(start(t)) << t.out;
  ASSERT_GE(t.core->node_listener, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(t.core->node_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int peer = connect_to(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ASSERT_GE(peer, 0) << strerror(errno);
  int fd = -1;
  // The pending connect makes the listener readable: the first passes take it.
  for (int pass = 0; pass < 100 && fd < 0; pass++) {
    sorv_core_run_once(t.core);
    for (int i = 0; i < SORV_CONNECTIONS && fd < 0; i++) {
      const sorv_connection& c = t.core->peer->connections[i];
      if (c.state != SORV_CONN_IDLE && c.transport_kind == SORV_TRANSPORT_KIND_TCP && c.transport)
        fd = static_cast<sorv_tcp_handle*>(c.transport)->sock;
    }
  }
  ASSERT_GE(fd, 0) << t.out;
  int on = 0;
  socklen_t on_len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
  EXPECT_NE(on, 0);
  close(peer);
}

}  // namespace listen_test
