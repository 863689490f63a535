/*
 * Runs one program as a child process in a throwaway folder and lets a test watch it through the
 * files it leaves there. Starting forks and executes the binary with a hand-built environment, and
 * both output streams go to one log. The waiting methods poll that log or the state files until a
 * deadline, so there is no other channel to the child here. `pid_` ties the process methods
 * together: a positive value means a child that has not been reaped yet, and whichever call reaps
 * it through start, check and stop resets the value to -1.
 */
#include "quorin_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hex.hpp"

namespace sync_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file that is missing or cannot be opened reads as an empty string, which the polling loops
// below take as "not there yet".
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// `state_` is only computed, not created; it lies under `data_` because start() passes that folder
// as XDG_DATA_HOME.
QuorinProcess::QuorinProcess(std::string name, std::string core_socket, std::string session_bus)
    : name_(std::move(name)), socket_(std::move(core_socket)), session_bus_(std::move(session_bus)) {
  home_ = dir_.path() / "home";
  data_ = dir_.path() / "data";
  state_ = data_ / "org.quorin.desktop";
  log_ = dir_.path() / "output.log";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(data_);
}

// The wait after the kill reaps the child before the member `dir_` is destroyed and its folder
// goes away.
QuorinProcess::~QuorinProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

base::Status QuorinProcess::start() {
  if (running()) return base::err(name_ + ": already running");
  // This list is the child's whole environment, since execve inherits nothing beyond it; a
  // variable the test runner has must be named below to get through.
  std::vector<std::string> env = {"HOME=" + home_.string(),  "XDG_DATA_HOME=" + data_.string(),
                                  "SORV_SOCKET=" + socket_,  "SORV_KEYSTORE=off",
                                  "SORV_SYNC_LOG=1",         "QUORIN_SHELL_OPEN=none",
                                  "QUORIN_SHELL_PORT=0"};
  if (!session_bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus_);
  for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SORV_TEST_DEADLINE_SCALE"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // O_APPEND keeps the output of earlier runs, so byte offsets taken before a restart stay valid.
  // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 stay open.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return base::err(name_ + ": cannot open its output file");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(home_.c_str()) != 0) _exit(127);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
    execve(QUORIN_BINARY, argv, envp.data());
    _exit(127);
  }
  close(out);
  if (pid_ < 0) return base::err(name_ + ": fork failed");
  return {};
}

// Noticing the end also reaps the child, so its exit status is gone and a later stop() returns -1.
bool QuorinProcess::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int QuorinProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() > until) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
  return st;
}

// A half-written file fails the check for 32 decoded bytes (64 hex digits) and is read again. The
// process need not be running, so this also works after it has stopped.
base::Result<base::Id32> QuorinProcess::app_id(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::string text = read_all(state_ / "app-id");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (auto raw = base::from_hex(text); raw && raw->size() == 32) {
      base::Id32 id;
      std::copy(raw->begin(), raw->end(), id.begin());
      return id;
    }
    if (Clock::now() > until) return base::err(name_ + ": no app id\n" + output());
    std::this_thread::sleep_for(20ms);
  }
}

base::Result<std::string> QuorinProcess::start_url(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::string url = read_all(state_ / "shell-url");
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    if (!url.empty() && running()) return url;
    // An ended program fails at once instead of using up the limit.
    if (!running()) return base::err(name_ + " ended before serving its page\n" + output());
    if (Clock::now() > until) return base::err(name_ + ": no start URL\n" + output());
    std::this_thread::sleep_for(20ms);
  }
}

// The limit applies to each of the two steps separately.
base::Result<std::unique_ptr<sorv_test::PageClient>> QuorinProcess::open_page(std::chrono::milliseconds limit) {
  auto url = start_url(limit);
  if (!url.ok()) return std::move(url).error();
  return sorv_test::PageClient::open(*url, limit);
}

std::string QuorinProcess::stacks() const {
  if (pid_ <= 0) return {};
  const std::filesystem::path out = dir_.path() / "stacks.txt";
  // Input from /dev/null keeps gdb from waiting on a terminal, and its errors land in the same
  // file as the stacks.
  const std::string command = "gdb -p " + std::to_string(pid_) +
                              " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' > " + out.string() +
                              " 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) return "gdb failed: " + read_all(out);
  return read_all(out);
}

std::string QuorinProcess::output() const { return read_all(log_); }

std::vector<std::string> QuorinProcess::lines(size_t from) const {
  const std::string text = output();
  std::vector<std::string> out;
  // With "ab\ncd" as output, `from` 1 gives "b" and "cd", and 5 or more gives no lines. A last
  // line without its newline yet is included.
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool QuorinProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds limit, size_t from) const {
  const auto until = Clock::now() + limit;
  for (;;) {
    // Each round reads the log anew, and at least one round runs even with a limit of zero.
    for (const auto& l : lines(from))
      if (l.rfind(prefix, 0) == 0) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace sync_e2e
