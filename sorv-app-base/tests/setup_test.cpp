// The set-up step over a shell that is built but not running: one boot per
// process, the core's location it boots with, and the shell objects it
// hands over, in order.
#include <gtest/gtest.h>

#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"
#include "sorv-app-base/setup.hpp"
#include "sorv-testing/recording_sink.hpp"

namespace app_base {
namespace {

notifications::NotifierConfig quorin_config() {
  notifications::NotifierConfig c;
  c.app_name = "Quorin";
  return c;
}

// Carries no data: finding it in the shell's state later proves that manage_rest ran and that its
// handle reached the same shell.
struct BackendMarker {};

// Counts the calls to raise_main, so the test can tell whether a host offered after set-up is ever
// used.
class CountingHost final : public notifications::WindowHost {
 public:
  void raise_main() override { ++raised; }
  int raised = 0;
};

webshell::App build_shell(const std::filesystem::path& dir) {
  // The context takes the table's address, so the table is static and outlives this function along
  // with the shell it returns.
  static const webshell::AssetTable no_files{};
  webshell::ShellOptions options;
  options.port = 0;
  options.open = webshell::ShellOptions::Open::none;
  options.state_dir = dir;
  webshell::Builder b;
  b.context(webshell::Context{"Test", "org.quorin.test", &no_files});
  auto app = std::move(b).build(std::move(options));
  EXPECT_TRUE(app.ok());
  return std::move(app).value();
}

TEST(SetupTest, BootsOnceAndHandsTheShellItsObjectsInOrder) {
  sorv_test::TempDir dir;
  auto shell = build_shell(dir.path());
  auto app = shell.handle();

  int boots = 0;
  std::filesystem::path booted_dir;
  // Starts as the in-process kind, so finding a socket after set-up shows that the value came from
  // the call to boot.
  services::CoreAccess booted_core{services::CoreAccess::InprocFd{}};
  std::string booted_name;
  std::vector<std::string> present_before_rest;
  auto bridge = std::make_shared<Bridge>(sdk::RpcServer());
  auto services = std::make_shared<services::Services>();
  auto bus = std::make_shared<SignalBus>();
  auto kept = std::make_shared<int>(7);
  // The weak pointer watches the object without keeping it alive. The strong one is moved into the
  // booted backend, so what holds it afterwards is up to setup.
  std::weak_ptr<int> kept_weak = kept;
  auto notifier = notifications::Notifier::create(quorin_config(), {},
                                                  std::make_shared<sorv_test::RecordingToastSink>());

  BootFn boot = [&](const std::filesystem::path& d, const services::CoreAccess& k,
                    const std::string& name) -> base::Result<BootedBackend> {
    ++boots;
    booted_dir = d;
    booted_core = k;
    booted_name = name;
    BootedBackend b;
    b.state_dir = d;
    b.services = services;
    b.bridge = bridge;
    b.bus = bus;
    b.manage_rest = [&](const webshell::AppHandle& a) {
      // Notes what the shell already holds at the moment manage_rest runs. Three entries mean the
      // registry, the services and the bus were all in place before the rest was added.
      if (a.state<BridgeRegistry>()) present_before_rest.push_back("registry");
      if (a.state<services::Services>()) present_before_rest.push_back("services");
      if (a.state<SignalBus>()) present_before_rest.push_back("bus");
      a.manage(std::make_shared<BackendMarker>());
    };
    // The move empties the test's own pointer, which suits a function that is expected to run
    // once.
    b.process_lifetime = std::move(kept);
    b.notifier = notifier;
    return b;
  };
  sorv_test::TestEnv env;
  // The variables come from a test environment handed to setup; the socket path given here is the
  // one expected in the core access below.
  env.use_variables({{"SORV_SOCKET", "/run/test/core.sock"}, {"HOME", "/home/nobody"}});

  ASSERT_TRUE(setup(app, "Quorin", boot, env).ok());
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(booted_dir, app.state_dir());
  EXPECT_EQ(booted_name, "Quorin");
  const auto* socket = std::get_if<services::CoreAccess::Socket>(&booted_core.how);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->path, "/run/test/core.sock");
  // The application name is passed as "Quorin", while the protocol is expected in lower case.
  EXPECT_EQ(socket->protocols, std::vector<std::string>{"quorin"});
  EXPECT_FALSE(socket->admin);

  EXPECT_EQ(present_before_rest, (std::vector<std::string>{"registry", "services", "bus"}));
  auto registry = app.state<BridgeRegistry>();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(registry->get("main"), bridge);
  // An unknown label answers null instead of falling back to the main bridge.
  EXPECT_EQ(registry->get("x"), nullptr);
  EXPECT_EQ(app.state<services::Services>(), services);
  EXPECT_EQ(app.state<SignalBus>(), bus);
  EXPECT_TRUE(app.state<BackendMarker>());
  EXPECT_FALSE(kept_weak.expired()) << "what must live with the process was released";
  // The notifier raises the shell's window: a later host is not taken.
  auto later = std::make_shared<CountingHost>();
  notifier->set_window_host(later);
  notifier->open({});
  EXPECT_EQ(later->raised, 0);

  // A second entry only says so.
  ::testing::internal::CaptureStderr();
  // The same arguments succeed again, but the boot count stays at 1 and the registry is still the
  // same object, so the first set-up is left as it was.
  ASSERT_TRUE(setup(app, "Quorin", boot, env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kSetupReentered) + "\n");
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(app.state<BridgeRegistry>(), registry);
}

}  // namespace
}  // namespace app_base
