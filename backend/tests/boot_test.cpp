// Start-up failures: the refused in-process location, and the `quorin`
// program without a core (one fatal line, status 1, nothing opened past the
// failing step, no window).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <sys/stat.h>

#include "app/boot_steps.hpp"
#include "backend/boot.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-sdk/secrets.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"

// Drives start-up from three sides. An in-process death test calls boot_backend directly. A second
// test has run_program spawn the built program, read its standard error to the end and reap it,
// then compares that text and the status with the files left under a temporary HOME. The last
// opens a vault and calls write_app_id on prepared files. Keystore use is switched off through the
// environment in each test, and files go below a temporary directory.
extern char** environ;

namespace backend {
namespace {

using namespace std::chrono_literals;

TEST(BootDeathTest, InprocLocationStopsTheProcess) {
  // In this style the child starts the test binary afresh and runs this body again up to the death
  // statement, instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sorv_test::TempDir dir;
  ::setenv("SORV_KEYSTORE", "off", 1);
  services::CoreAccess core_access{services::CoreAccess::InprocFd{3, {"quorin"}}};
  EXPECT_DEATH((void)boot_backend(dir.path() / "state", core_access, "Quorin"),
               "InprocFd boot is unix-only; desktop uses Kernel::Socket");
}

struct Ran {
  // The exit code after a normal end, or 128 plus the signal number: a program ended by SIGKILL
  // (9) gives 137.
  int status = -1;
  std::string err;
};

// Runs the program with exactly `env`, collecting standard error, for at
// most 60 seconds.
Ran run_program(const std::vector<std::string>& env) {
  int p[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy made on descriptor 2 does
  // not carry the flag, so standard error stays open there.
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Holds pointers into the strings of `env`, which must stay unchanged until the spawn; the null
  // entry ends the list.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, QUORIN_BINARY, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held a write end, read would never report the end of the stream and the
  // loop would run into its deadline.
  close(p[1]);
  Ran r;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) {
      // The loop is left but not the function: the killed child is still reaped below.
      kill(pid, SIGKILL);
      ADD_FAILURE() << "quorin did not end:\n" << r.err;
      break;
    }
    // Waking every 200 ms lets the deadline be checked even when the program prints nothing.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(QuorinProcessTest, WithoutACoreItSaysWhyAndEndsWithStatusOne) {
  sorv_test::TempDir home;
  std::vector<std::string> env = {"HOME=" + home.path().string(), "QUORIN_SHELL_OPEN=none", "QUORIN_SHELL_PORT=0",
                                  "SORV_KEYSTORE=off", "PATH=/usr/bin:/bin"};
  // The child gets no inherited variables, so sanitizer settings of this run have to be copied
  // over by hand.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  Ran r = run_program(env);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string fatal =
      "[fatal] Quorin failed to start: services init (unix): services: connect to kernel via unix socket: io: ";
  auto at = r.err.find(fatal);
  ASSERT_NE(at, std::string::npos) << r.err;
  // The message must begin a line, not follow other output on the same one.
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
  auto end = r.err.find('\n', at);
  EXPECT_GT(end, at + fatal.size()) << "no cause after the prefix";
  EXPECT_EQ(r.err.find("[fatal]", at + 1), std::string::npos) << "more than one fatal line:\n" << r.err;

  const auto state = home.path() / ".local/share/org.quorin.desktop";
  EXPECT_TRUE(std::filesystem::exists(state / "rendered.db")) << "the steps before the core were not reached";
  EXPECT_FALSE(std::filesystem::exists(state / "ds.db"));
  EXPECT_FALSE(std::filesystem::exists(state / "shell-url")) << "the shell began serving";
  EXPECT_EQ(r.err.find("shell-url"), std::string::npos) << r.err;
  // The app id was written as soon as the vault was open, before the core.
  struct stat st {};
  ASSERT_EQ(::stat((state / "app-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(state / "app-id");
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 64 hex digits and a newline make 65 characters; the first character that is no digit must then
  // be the newline at index 64.
  const bool hex_line = id.size() == 65 && id.back() == '\n' &&
                        id.find_first_not_of("0123456789abcdef") == 64;
  EXPECT_TRUE(hex_line) << id;
}

// The app id file holds the vault's id; an up-to-date file is not touched,
// a stale one is replaced whole.
TEST(AppIdFileTest, HoldsTheVaultsIdAndIsRewrittenOnlyWhenItDiffers) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::TempDir dir;
  sorv_test::CaptureStderr quiet;  // the vault's "unlocked via" line
  auto vault = secrets::open_app_secrets(dir.path() / "state", "Quorin");
  ASSERT_TRUE(vault.ok()) << vault.error().text;
  const std::string want = base::to_hex(base::ByteView(app_credential::public_key_digest(*vault.value()))) + "\n";
  const auto file = dir.path() / "state" / "app-id";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool same_file;                     // the file was left as it was
  } cases[] = {
      {"no file yet", std::nullopt, false},
      {"up to date", want, true},
      {"another id", std::string(64, 'a') + "\n", false},
      {"cut short", want.substr(0, 10), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    // Stays 0 when the case starts without a file, so the new file's inode counts as different.
    ino_t inode = 0;
    if (c.before) {
      // The temporary stream is destroyed at the end of the statement, so the content is written
      // out before stat and write_app_id see the file.
      std::ofstream(file) << *c.before;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      inode = st.st_ino;
    }
    ASSERT_TRUE(write_app_id(dir.path() / "state", *vault.value()).ok()) << c.name;
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), want) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino == inode, c.same_file) << c.name;
    // An untouched file keeps the mode this test's own stream gave it, so the mode is checked just
    // where write_app_id wrote the file.
    if (!c.same_file) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

}  // namespace
}  // namespace backend
