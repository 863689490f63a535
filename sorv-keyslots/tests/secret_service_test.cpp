#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/hex.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "sorv-testing/private_bus.hpp"
#include "sorv-testing/temp_dir.hpp"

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

// Where the test runs without any session bus (a bare `ctest`), a
// throw-away keyring of its own on a private bus, so the check runs there
// too; it ends with the object. Started before anything in this process
// looks for the session bus.
class OwnKeyring {
 public:
  OwnKeyring() {
    if (bus_.address().empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    const std::string data = (home_ / "data").string(), runtime = (home_ / "run").string();
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      // An empty password from an empty input unlocks a new keyring.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~OwnKeyring() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OwnKeyring(const OwnKeyring&) = delete;
  OwnKeyring& operator=(const OwnKeyring&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  sorv_test::PrivateBus bus_;
  sorv_test::TempDir home_;
  pid_t pid_ = -1;
};

bool has_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

}  // namespace

// A secret written by one process is read back by another, through the
// session's Secret Service.
TEST(SecretService, SecretRoundTripsBetweenProcesses) {
  std::optional<OwnKeyring> own;
  if (!has_session_bus()) {
    own.emplace();
    ASSERT_TRUE(own->started()) << "no session bus here, and no keyring could be started on a bus of the test's own";
  }
  // The user's default keyring when there is one; a bare test session
  // (dbus-run-session with a fresh daemon, or the test's own) has only the
  // in-memory "session" collection, which every process of the session
  // shares just the same. A keyring just started takes a moment to answer.
  std::string collection;
  std::string why;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto probe = keystore::make_secret_service_store("default");
    if (probe.ok()) {
      collection = "default";
      break;
    }
    auto session = keystore::make_secret_service_store("session");
    if (session.ok()) {
      collection = "session";
      break;
    }
    why = probe.error().text() + "; " + session.error().text();
    if (!own || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A session without a Secret Service cannot run the check: that fails.
  ASSERT_FALSE(collection.empty()) << "no Secret Service reachable in this session: " << why;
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
