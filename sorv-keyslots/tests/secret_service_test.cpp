#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/hex.hpp"
#include "sorv-keyslots/keystore.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libsecret-1\n";
}

namespace {

// Runs the helper and returns its exit status and first output line.
int run_tool(const std::string& op, const std::string& service, const std::string& account,
             const std::string& collection, std::string& out) {
  std::string cmd =
      std::string(SECRET_TOOL_PATH) + " " + op + " '" + service + "' '" + account + "' " + collection + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 512> buf{};
  out.clear();
  if (std::fgets(buf.data(), buf.size(), p)) out = buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The conditions under which the test runner starts a throw-away keyring.
bool keyring_expected() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus && ::system("command -v gnome-keyring-daemon >/dev/null 2>&1") == 0;
}

}  // namespace

// A secret written by one process is read back by another, through the
// session's Secret Service.
TEST(SecretService, SecretRoundTripsBetweenProcesses) {
  // The user's default keyring when there is one; a bare test session
  // (dbus-run-session with a fresh daemon) has only the in-memory "session"
  // collection, which every process of the session shares just the same.
  std::string collection = "default";
  auto probe = keystore::make_secret_service_store(collection);
  if (!probe.ok()) {
    collection = "session";
    auto session = keystore::make_secret_service_store(collection);
    if (!session.ok()) {
      std::string why = "no Secret Service reachable in this session: " + probe.error().text() + "; " +
                        session.error().text();
      // Where the test runner starts a keyring (a session bus and the
      // daemon installed), a silent skip would hide a broken backend.
      if (keyring_expected()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  keystore::set_platform_store_factory([collection] { return keystore::make_secret_service_store(collection); });
  auto st = keystore::install_store();
  ASSERT_TRUE(st.ok()) << st.error().text();

  const std::string service = "quorin-keyslots-test";
  const std::string account = "keyslots/" + base::to_hex(base::random_bytes(16));

  auto written = keystore::set_secret_on_thread(service, account);
  ASSERT_TRUE(written.ok()) << written.error().text();
  std::string out;
  ASSERT_EQ(run_tool("get", service, account, collection, out), 0) << out;
  EXPECT_EQ(out, base::to_hex(written->view()));

  ASSERT_EQ(run_tool("set", service, account, collection, out), 0) << out;
  auto read = keystore::get_secret_on_thread(service, account);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(base::to_hex(read->view()), out);
  EXPECT_FALSE(*read == *written);

  // Another account of the same service is another entry.
  auto missing = keystore::get_secret_on_thread(service, "keyslots/" + base::to_hex(base::random_bytes(16)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "platform keystore: No matching credential found");

  // A second vault of the same app (same service, its own account) gets an
  // entry of its own and leaves the first vault's secret as it was.
  const std::string second = "keyslots/" + base::to_hex(base::random_bytes(16));
  auto other = keystore::set_secret_on_thread(service, second);
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto first_again = keystore::get_secret_on_thread(service, account);
  ASSERT_TRUE(first_again.ok()) << first_again.error().text();
  EXPECT_EQ(base::to_hex(first_again->view()), base::to_hex(read->view()));
  ASSERT_EQ(run_tool("get", service, second, collection, out), 0) << out;
  EXPECT_EQ(out, base::to_hex(other->view()));

  run_tool("clear", service, second, collection, out);
  run_tool("clear", service, account, collection, out);
  keystore::set_platform_store_factory(nullptr);
  keystore::reset_for_testing();
}
