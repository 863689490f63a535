// Listeners and accepts go through the platform hooks: a bind that fails
// ends the start with a clear line and status 1; an accept that fails for
// want of descriptors costs that connection only, and the core serves on.
#include <gtest/gtest.h>

#include <cerrno>

#include "api_fixture.h"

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
