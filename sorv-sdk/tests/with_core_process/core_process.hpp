// Test-only: the sorv-core binary run in a temporary folder, listening on a
// local socket only (no nearby broadcast or listen, no ICE, node port 0), so
// no test traffic leaves the machine. It can be killed and started again
// in the same folder, keeping its files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace sdk::testing {

class CoreProcess {
 public:
  // `approve_all`: start with -Q (apps approved at once).
  explicit CoreProcess(bool approve_all = false) : approve_all_(approve_all) {
    sock_ = (dir_.path() / "core.sock").string();
    start();
  }
  ~CoreProcess() { kill(); }

  const std::string& socket_path() const { return sock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void start() {
    text_.clear();
    std::error_code ec;
    std::filesystem::remove(sock_, ec);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      dup2(p[1], 1);
      dup2(p[1], 2);
      std::string t = "unix:" + sock_;
      std::vector<const char*> argv{SORV_CORE_BINARY, "-b", "-l", "-n", "-p", "0", "-t", t.c_str()};
      if (approve_all_) argv.push_back("-Q");
      argv.push_back(nullptr);
      execv(SORV_CORE_BINARY, const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
    wait_for_socket();
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // The core's own output so far.
  std::string output() {
    drain(std::chrono::milliseconds(0));
    return text_;
  }
  bool wait_for_output(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (text_.find(pattern) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      drain(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void drain(std::chrono::milliseconds wait) {
    if (out_ < 0) return;
    pollfd pfd{out_, POLLIN, 0};
    while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<size_t>(n));
      wait = std::chrono::milliseconds(0);
    }
  }
  void wait_for_socket() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(sock_) && std::chrono::steady_clock::now() < until) drain(std::chrono::milliseconds(20));
  }

  base::testing::TempDir dir_;
  bool approve_all_ = false;
  std::string sock_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace sdk::testing
