// services::start with the core on a thread of the test's own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "sorv-testing/login_fixtures.hpp"
#include "sorv-core-services/services.hpp"

namespace services {
namespace {

// The start makes the state folder the working directory; put it back.
struct KeepWorkingDirectory {
  std::filesystem::path saved = std::filesystem::current_path();
  ~KeepWorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(saved, ec);
  }
};

TEST(ServicesEmbeddedTest, LogsInWithAdminRightsOverSlotZero) {
  KeepWorkingDirectory keep;
  sorv_test::TempDir dir;
  const auto state = dir / "state";
  auto vault = sorv_test::test_vault(state, "Quorin");
  // The default command line plus what keeps a test core on this machine
  // (no node port of its own, no outside services).
  CoreAccess core_access{CoreAccess::Embedded{{"quorin"}, std::vector<std::string>{"-t", "inproc", "-b", "-l", "-n", "-p", "0"}}};
  sorv_test::CaptureStderr err;
  auto started = start(core_access, state, "Quorin", vault, {});
  ASSERT_TRUE(started.ok()) << started.error().text << "\n" << err.text();
  const Services& s = *started.value();
  auto lines = err.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sorv-app-base: services initialised (embedded)");
  EXPECT_NE(err.text().find("sorv-app-base: kernel inproc fd = "), std::string::npos);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(state));

  auto identities = s.call_core("identity.list", cbor::CborValue::array());
  ASSERT_TRUE(identities.ok()) << identities.error().text;
  EXPECT_TRUE(identities->as_array());
  // An admin-only method answers: the app holds admin rights.
  auto pending = s.call_core("app.pending", cbor::CborValue::array());
  EXPECT_TRUE(pending.ok()) << pending.error().text;
  EXPECT_EQ(s.login->get(), LoginState::normal());
  EXPECT_TRUE(std::filesystem::exists(state / "ds.db"));
}

}  // namespace
}  // namespace services
