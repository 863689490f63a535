/*
 * Runs the core binary as a child process for a test and gathers what it prints. Constructing the
 * object picks or makes a working directory and launches the child there; the destructor kills it
 * and removes the directory if it was made here. A pipe from the child feeds text_, but only when
 * drain() runs, which output() and the waiting methods call, so nothing is collected in the
 * background. pid_ above zero means a child not yet reaped, and ended_ means the pipe gives no
 * more.
 */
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

#include "fixture_support.hpp"

namespace sorv_test {

namespace {

CoreProcessOptions approving(bool approve_all) {
  CoreProcessOptions o;
  o.approve_all = approve_all;
  return o;
}

}  // namespace

CoreProcess::CoreProcess(bool approve_all) : CoreProcess(approving(approve_all)) {}

CoreProcess::CoreProcess(CoreProcessOptions options) : options_(std::move(options)) {
  if (options_.dir.empty()) {
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    std::string tmpl = (temp_root() / "quorin-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
    dir_ = tmpl;
    own_dir_ = true;
  } else {
    dir_ = options_.dir;
  }
  if (options_.unix_socket) sock_ = (dir_ / "core.sock").string();
  start();
}

CoreProcess::~CoreProcess() {
  // The child is reaped first, so that it no longer writes into the directory being removed.
  kill();
  if (own_dir_) {
    std::error_code ec;
    // A test may have taken permissions away from the directory; without them back, remove_all
    // could not empty it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
}

const char* CoreProcess::binary() { return SORV_CORE_BINARY; }

void CoreProcess::start() {
  close_pipes();
  text_.clear();
  ended_ = false;
  if (!sock_.empty()) {
    std::error_code ec;
    // A socket file left by an earlier run would make the new bind fail.
    std::filesystem::remove(sock_, ec);
  }
  int p[2], in[2] = {-1, -1}, frames[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the core; the copies dup2 makes in the
  // child lack the flag and survive.
  if (pipe2(p, O_CLOEXEC) != 0) return;
  if (options_.stdio && (pipe2(in, O_CLOEXEC) != 0 || pipe2(frames, O_CLOEXEC) != 0)) return;
  std::vector<std::string> args;
  // "ip netns exec" replaces itself with the command, so pid_ still names the core.
  if (!options_.netns.empty()) args = {"ip", "netns", "exec", options_.netns};
  args.push_back(binary());
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  if (!sock_.empty()) {
    args.push_back("-t");
    args.push_back("unix:" + sock_);
  }
  if (options_.approve_all) args.push_back("-Q");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not grow or change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) envp.push_back(*e);
  for (auto& e : options_.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    // With stdio, standard output carries frames on a pipe of its own, and only standard error
    // reaches output().
    if (options_.stdio) {
      dup2(in[0], 0);
      dup2(frames[1], 1);
    } else {
      dup2(p[1], 1);
    }
    dup2(p[1], 2);
    if (options_.close_stdin) close(0);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held this write end, read would never report the end of the output.
  close(p[1]);
  out_ = p[0];
  if (options_.stdio) {
    close(in[0]);
    close(frames[1]);
    in_ = in[1];
    frames_ = frames[0];
  }
  if (!sock_.empty()) wait_for_socket();
}

void CoreProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  drain(std::chrono::milliseconds(0));  // its last lines stay in output()
  close_pipes();
}

void CoreProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Finding the child ended also reaps it and discards its status, so a later wait_exit() returns
// -1.
bool CoreProcess::running() {
  int status = 0;
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int CoreProcess::wait_exit() {
  // A pattern not expected in the output keeps this reading until the pipe ends or the default
  // limit passes, so a full pipe does not block the core meanwhile.
  wait_for_output("\x01never");
  // At most 1200 waits of 50 ms, about 60 s; running out of them gives -1, as does death by a
  // signal.
  for (int i = 0; i < 1200 && pid_ > 0; i++) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(50 * 1000);
  }
  return -1;
}

void CoreProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void CoreProcess::close_frames() {
  if (frames_ >= 0) close(frames_);
  frames_ = -1;
}

void CoreProcess::close_pipes() {
  if (out_ >= 0) close(out_);
  out_ = -1;
  close_input();
  close_frames();
}

const std::string& CoreProcess::output() {
  drain(std::chrono::milliseconds(0));
  return text_;
}

bool CoreProcess::wait_for_output(const std::string& pattern, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Searches all text since start(), so a pattern printed earlier matches at once, even after the
  // pipe has ended.
  while (text_.find(pattern) == std::string::npos) {
    if (ended_ || out_ < 0 || std::chrono::steady_clock::now() > until) return false;
    drain(std::chrono::milliseconds(50));
  }
  return true;
}

void CoreProcess::drain(std::chrono::milliseconds wait) {
  if (out_ < 0 || ended_) return;
  pollfd pfd{out_, POLLIN, 0};
  while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    text_.append(buf, static_cast<size_t>(n));
    // Only the first poll waits; later rounds take what is already there.
    wait = std::chrono::milliseconds(0);
  }
}

namespace {

// The socket file appears at bind, a moment before the core listens; a
// connect in between is refused. The kernel's table of unix sockets says
// when the path is listening, without a probe connection the core would see.
// The table is the process's own: one in another network namespace lists
// only that namespace's sockets.
bool listening(pid_t pid, const std::string& path) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // The path must end the line after a space, or a longer path with the same ending would match.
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

// Draining doubles as the pause between looks at the table; the wait gives up after 10 s or when
// the output ends.
void CoreProcess::wait_for_socket() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listening(pid_, sock_) && !ended_ && std::chrono::steady_clock::now() < until) drain(std::chrono::milliseconds(20));
}

}  // namespace sorv_test
