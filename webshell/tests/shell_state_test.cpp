// The shared-object store and the set-up step: one object per type with the
// first kept; the set-up runs once, before anything is answered.
#include <atomic>

#include "shell_fixture.hpp"

namespace {

using webshell_test::raw_http;
using webshell_test::RunningShell;

// Two separate types, because the store keeps its objects by type: a second Registry is turned
// away while an Other is still taken.
struct Registry {
  std::string name;
};
struct Other {
  int n = 0;
};

TEST(ShellState, OneObjectPerTypeTheFirstKept) {
  // A weak pointer does not keep the object alive, so expired() later tells whether anyone still
  // owns the refused one.
  std::weak_ptr<Registry> second_seen;
  RunningShell shell([&](webshell::Builder& b) {
    b.setup([&](webshell::AppHandle& app) -> base::Status {
      EXPECT_EQ(app.state<Registry>(), nullptr);
      EXPECT_TRUE(app.manage(std::make_shared<Registry>(Registry{"first"})));
      auto second = std::make_shared<Registry>(Registry{"second"});
      second_seen = second;
      // Moved in, so the test keeps no owning pointer of its own that would hide a leftover one.
      EXPECT_FALSE(app.manage(std::move(second)));
      EXPECT_TRUE(app.manage(std::make_shared<Other>(Other{7})));
      return {};
    });
  });
  webshell::AppHandle app = shell.handle();
  ASSERT_NE(app.state<Registry>(), nullptr);
  EXPECT_EQ(app.state<Registry>()->name, "first");
  EXPECT_EQ(app.state<Other>()->n, 7);
  EXPECT_TRUE(second_seen.expired());  // released, not kept aside
  // The main window exists before any page connects; others do not.
  ASSERT_TRUE(app.get_window("main").has_value());
  EXPECT_EQ(app.get_window("main")->label(), "main");
  EXPECT_FALSE(app.get_window("x").has_value());
  EXPECT_FALSE(app.get_window("main")->set_decorations(false).ok());
}

TEST(ShellState, SetupRunsOnceBeforeAnyAnswer) {
  // The client connects from inside the set-up, before the fixture knows its port, so the port has
  // to be chosen beforehand.
  uint16_t port = webshell_test::free_port();
  std::atomic<int> runs{0};
  std::atomic<bool> setup_done{false};
  std::atomic<bool> answered_after_setup{false};
  std::thread client;
  RunningShell shell(
      [&](webshell::Builder& b) {
        b.setup([&](webshell::AppHandle&) -> base::Status {
          ++runs;
          // A request that arrives while the set-up still runs.
          std::promise<void> sent;
          auto sent_f = sent.get_future();
          client = std::thread([&, port, sent = std::move(sent)]() mutable {
            int fd = webshell_test::connect_loopback(port);
            std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
            // A failed connection or write leads to an answer without status 403, so the flag
            // stays false. The promise is fulfilled either way, so the set-up does not wait for
            // ever.
            if (fd >= 0) (void)!write(fd, req.data(), req.size());
            sent.set_value();
            auto a = webshell_test::read_answer(fd);
            // 403 is the normal answer without a cookie. setup_done is read after the answer has
            // come, so an answer given too early leaves the flag false.
            answered_after_setup = a.status == 403 && setup_done.load();
            close(fd);
          });
          // Holds the set-up until the request is on its way, so it really is waiting when the
          // set-up ends.
          sent_f.wait();
          setup_done = true;
          return {};
        });
      },
      port);
  ASSERT_EQ(shell.port(), port);
  // The flag is final only once the client thread has ended.
  client.join();
  EXPECT_TRUE(answered_after_setup.load());
  shell.sign_in();
  // Further requests, the sign-in included, must not run the set-up again.
  EXPECT_EQ(runs.load(), 1);
}

TEST(ShellState, AFailedSetupIsOneLineAndExitStatusOne) {
  sorv_test::TempDir dir;
  webshell::Builder b;
  b.context({"Quorin", "webshell-test", &webshell_test::fixture_assets()});
  b.setup([](webshell::AppHandle&) -> base::Status { return base::Error("no core"); });
  webshell::ShellOptions o;
  o.port = 0;
  o.open = webshell::ShellOptions::Open::none;
  o.state_dir = dir.path();
  auto app = std::move(b).build(std::move(o));
  ASSERT_TRUE(app.ok());
  sorv_test::CaptureStderr log;
  EXPECT_EQ(app->run(), 1);
  // Compares the whole log, so any extra line fails the test too.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"webshell: set-up failed: no core"});
}

TEST(ShellState, BuildNeedsAnAssetTable) {
  webshell::Builder b;
  // No context() was given, so build() must report an error instead of returning an app.
  auto app = std::move(b).build(webshell::ShellOptions{});
  ASSERT_FALSE(app.ok());
}

}  // namespace
