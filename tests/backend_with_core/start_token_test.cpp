// The program hands the browser the address of a private page, never the
// start token: a stand-in browser records what it was given and signs in
// the way the browser does, while every process the program started is
// searched for the token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until `path` exists, for as long as a loaded machine may need.
bool wait_for_file(const fs::path& path, pid_t still_running) {
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    if (::waitpid(still_running, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The pid and every descendant of it that runs now.
std::set<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent_of)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

int http_status(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
}

TEST(StartTokenTest, TheBrowserGetsAPrivatePageAndNoProcessHoldsTheToken) {
  sorv_test::CoreProcess core(true);
  sorv_test::TempDir home;
  const fs::path runtime = home.path() / "run", bin = home.path() / "bin", record = home.path() / "record";
  for (const auto& d : {runtime, bin, record}) fs::create_directories(d);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_symlink(CHROMIUM_STANDIN, bin / "chromium");
  const fs::path log = home.path() / "quorin.log";

  std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "SORV_SOCKET=" + core.socket_path(), "SORV_KEYSTORE=off",
                                  "QUORIN_SHELL_PORT=0", "DISPLAY=:99",
                                  "PATH=" + bin.string() + ":/usr/bin:/bin", "STANDIN_RECORD=" + record.string()};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
  pid_t quorin = -1;
  ASSERT_EQ(posix_spawn(&quorin, QUORIN_BINARY, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  const bool signed_in = wait_for_file(record / "done", quorin);
  const fs::path state = home.path() / ".local/share/org.quorin.desktop";
  const std::string url = read_all(state / "shell-url");
  if (!signed_in || url.find("token=") == std::string::npos) {
    ::kill(quorin, SIGKILL);
    ::waitpid(quorin, nullptr, 0);
    FAIL() << "the stand-in did not sign in\n" << read_all(log) << core.output();
  }
  const std::string target = url.substr(url.find('/', 7), url.find_last_not_of("\n") + 1 - url.find('/', 7));
  const std::string token = url.substr(url.find("token=") + 6, 32);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << url;

  // The browser was given a private page's address, the token nowhere.
  const std::string args = read_all(record / "args");
  EXPECT_EQ(args.find(token), std::string::npos) << args;
  EXPECT_EQ(read_all(record / "env").find(token), std::string::npos);
  const std::string app = "--app=file://" + runtime.string() + "/";
  EXPECT_NE(args.find(app), std::string::npos) << args;
  // It opened the page, which moved on; the token answer set the cookie and
  // moved on to "/" from the page's origin, where the page loaded with it.
  EXPECT_EQ(read_all(record / "done"), "launch-mode 600\nauth 200\ncookie set\nlaunch-page gone\nthen /\npage 200\n");
  const size_t at = args.find(app) + std::string("--app=file://").size();
  EXPECT_FALSE(fs::exists(args.substr(at, args.find('\n', at) - at))) << "the launch page is left";

  // No process of the program holds the token in its command line or its
  // environment, and no line of its log does.
  const std::set<pid_t> tree = process_tree(quorin);
  const pid_t standin = std::stoi(read_all(record / "pid"));
  EXPECT_TRUE(tree.count(standin));
  for (pid_t pid : tree) {
    for (const char* what : {"cmdline", "environ"}) {
      const std::string text = read_all(fs::path("/proc") / std::to_string(pid) / what);
      EXPECT_EQ(text.find(token), std::string::npos) << what << " of " << pid;
    }
  }
  EXPECT_EQ(read_all(log).find(token), std::string::npos);

  // The start URL serves once.
  const int port = std::atoi(url.c_str() + std::string("http://127.0.0.1:").size());
  EXPECT_EQ(http_status(port, target), 403);

  ASSERT_EQ(::kill(quorin, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(quorin, &status, 0), quorin);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_all(log);
}

}  // namespace
}  // namespace backend
