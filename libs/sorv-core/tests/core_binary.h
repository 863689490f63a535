// The sorv-core binary run by a test: started in a folder with the given
// arguments, standard output and error read back together as one text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace sorvtest {

// The built core's path, compiled into one small source of its own so the
// files that include this header stay the same in every checkout and build
// folder (and so come from the compiler cache).
const char* core_binary_path();

class CoreBinary {
 public:
  // Only reads the output stream of a process started elsewhere.
  explicit CoreBinary(int output_fd) : out(output_fd) {}
  // `env` holds "NAME=value" settings added to the test's own environment;
  // `prefix` a command that runs the binary (such as `ip netns exec <ns>`),
  // which must replace itself with it so that pid stays the core's.
  CoreBinary(const std::vector<std::string>& args, const std::string& cwd, bool close_stdin = false,
             const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {}) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_store = env;
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) envp.push_back(*e);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      dup2(p[1], 1);
      dup2(p[1], 2);
      if (close_stdin) close(0);
      std::vector<std::string> store = args;
      store.insert(store.begin(), core_binary_path());
      store.insert(store.begin(), prefix.begin(), prefix.end());
      std::vector<char*> argv;
      for (auto& s : store) argv.push_back(s.data());
      argv.push_back(nullptr);
      if (prefix.empty())
        execve(argv[0], argv.data(), envp.data());
      else
        execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  ~CoreBinary() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  CoreBinary(const CoreBinary&) = delete;
  CoreBinary& operator=(const CoreBinary&) = delete;

  // Reads output until `pattern` appears, the output ends or a minute
  // passes. The bound only stops a hung process: a busy machine can hold a
  // sanitized core's start or its last lines for many seconds.
  bool wait_for(const std::string& pattern) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find(pattern) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{out, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status once the process ends by itself (-1: killed or hung).
  int wait_exit() {
    wait_for("\x01never");
    for (int i = 0; i < 1200; i++) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(50 * 1000);
    }
    return -1;
  }

  // Asks the process to end and waits for it.
  void stop() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
  int out = -1;
  std::string text;
};

}  // namespace sorvtest
