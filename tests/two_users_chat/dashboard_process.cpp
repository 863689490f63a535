/*
 * Runs the dashboard binary as a child process with a fixed environment, its output going to a log
 * file. Waiting for a line means polling that file, and the start URL is read from a file under
 * the data folder. `pid_` is the shared state: positive while a child is still to be reaped,
 * otherwise none.
 */
#include "dashboard_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace two_users {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file that is missing or cannot be opened reads as an empty string, which start_url() relies
// on.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

DashboardProcess::DashboardProcess(std::string name, std::filesystem::path home, std::filesystem::path data,
                                   std::string core_socket)
    : name_(std::move(name)), home_(std::move(home)), data_(std::move(data)), socket_(std::move(core_socket)) {
  log_ = dir_.path() / "output.log";
}

DashboardProcess::~DashboardProcess() {
  // A child not yet stopped is killed at once, without the grace period of stop(), and reaped so
  // no zombie stays.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

base::Status DashboardProcess::start() {
  if (running()) return base::err(name_ + "'s dashboard: already running");
  // The child sees only these variables and the few passed on below, so other settings of the
  // test's shell cannot reach it.
  std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + data_.string(),
                                  "SORV_SOCKET=" + socket_, "SORV_KEYSTORE=off",
                                  "SORV_DASHBOARD_OPEN=none", "SORV_DASHBOARD_PORT=0",
                                  "QUORIN_IDENTITY_NAME=" + name_};
  for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SORV_TEST_DEADLINE_SCALE"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // Appending keeps the output of an earlier start() on the same object, so output() covers all
  // its runs.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return base::err(name_ + "'s dashboard: cannot open its output file");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(out, 2);
    // A failed chdir or exec shows up as exit code 127; `_exit` skips the exit handlers and stdio
    // buffers copied from the test process.
    if (chdir(home_.c_str()) != 0) _exit(127);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SORV_DASHBOARD_BINARY), nullptr};
    execve(SORV_DASHBOARD_BINARY, argv, envp.data());
    _exit(127);
  }
  close(out);
  if (pid_ < 0) return base::err(name_ + "'s dashboard: fork failed");
  return {};
}

bool DashboardProcess::running() {
  if (pid_ <= 0) return false;
  // With WNOHANG the result is 0 while the child runs and its pid once it has ended. That call
  // reaps it, so the pid is dropped at once: the system may reuse the number.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

base::Result<std::string> DashboardProcess::wait_for(const std::string& line, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::string text = output();
    if (text.find(line) != std::string::npos) return text;
    // The log is read again here, so the message includes what the program wrote just before it
    // ended.
    if (!running()) return base::err(name_ + "'s dashboard ended before it said \"" + line + "\"\n" + output());
    if (Clock::now() > until) return base::err(name_ + "'s dashboard did not say \"" + line + "\"\n" + text);
    std::this_thread::sleep_for(20ms);
  }
}

base::Result<std::string> DashboardProcess::start_url() const {
  const auto file = data_ / "org.quorin.desktop-setup" / "dashboard-url";
  std::string url = read_all(file);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.empty()) return base::err(name_ + "'s dashboard wrote no start URL to " + file.string());
  return url;
}

void DashboardProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + limit;
  for (;;) {
    const pid_t r = waitpid(pid_, nullptr, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() > until) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

std::string DashboardProcess::output() const { return read_all(log_); }

}  // namespace two_users
