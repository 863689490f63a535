#include "sorv-testing/core_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace sorv_test {

CoreProcess::CoreProcess(bool approve_all) : CoreProcess(CoreProcessOptions{approve_all, "", {"-b", "-l", "-n", "-p", "0"}}) {}

CoreProcess::CoreProcess(CoreProcessOptions options) : options_(std::move(options)) {
  sock_ = (dir_.path() / "core.sock").string();
  start();
}

CoreProcess::~CoreProcess() { kill(); }

void CoreProcess::start() {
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
    std::vector<std::string> args;
    if (!options_.netns.empty()) args = {"ip", "netns", "exec", options_.netns};
    args.push_back(SORV_CORE_BINARY);
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    args.push_back("-t");
    args.push_back("unix:" + sock_);
    if (options_.approve_all) args.push_back("-Q");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  out_ = p[0];
  wait_for_socket();
}

void CoreProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

std::string CoreProcess::output() {
  drain(std::chrono::milliseconds(0));
  return text_;
}

bool CoreProcess::wait_for_output(const std::string& pattern, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (text_.find(pattern) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    drain(std::chrono::milliseconds(50));
  }
  return true;
}

void CoreProcess::drain(std::chrono::milliseconds wait) {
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

namespace {

// The socket file appears at bind, a moment before the core listens; a
// connect in between is refused. The kernel's table of unix sockets says
// when the path is listening, without a probe connection the core would see.
bool listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    if (line.size() < path.size() + 1 || line.compare(line.size() - path.size(), path.size(), path) != 0 ||
        line[line.size() - path.size() - 1] != ' ')
      continue;
    std::istringstream fields(line);
    std::string num, refs, protocol, flags;
    fields >> num >> refs >> protocol >> flags;
    if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) return true;  // accepts connections
  }
  return false;
}

}  // namespace

void CoreProcess::wait_for_socket() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listening(sock_) && std::chrono::steady_clock::now() < until) drain(std::chrono::milliseconds(20));
}

}  // namespace sorv_test
