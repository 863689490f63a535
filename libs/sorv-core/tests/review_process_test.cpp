// The core binary started the ways a supervisor or a careless shell starts
// it: with standard input closed, and with the local-discovery port already
// taken. Every run stays on this machine (-n, -b, a node port the system
// picks, a Unix-socket app transport).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core_binary.h"
#include "test_util.h"

using sorvtest::Bytes;

namespace {

using sorvtest::host_id_in;
using sorvtest::read_exact;

using CoreRun = sorvtest::CoreBinary;

// Connects as an app, sends preamble and hello, and returns the host key of
// the core's hello (empty when none came).
Bytes hello_key(const std::string& sock) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return {};
  }
  sorvtest::TestApp app;
  Bytes out = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(app.hello());
  out.insert(out.end(), f.begin(), f.end());
  Bytes key;
  uint8_t head[5];
  if (send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) && read_exact(s, head, 5)) {
    Bytes payload(static_cast<size_t>(head[3]) << 8 | head[4]);
    if (read_exact(s, payload.data(), payload.size()) && app.read_core_hello(payload)) key = app.core_key;
  }
  close(s);
  return key;
}

}  // namespace

// A core started with standard input closed gets descriptor 0 for the first
// thing it opens. It must still read its own sorv.conf (no new host key),
// write it, and serve apps under the same host id.
TEST(ReviewCoreProcess, StandardInputClosedKeepsTheHostId) {
  sorvtest::TempDir dir;
  const std::string sock = dir.file("core.sock");
  const std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  struct Case {
    const char* name;
    bool close_stdin;
    bool creates_key;
  };
  const std::vector<Case> cases = {
      {"first start, stdin closed", true, true},
      {"restart, stdin closed", true, false},
      {"restart, stdin open", false, false},
  };
  Bytes first_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRun run(args, dir.path(), c.close_stdin);
    ASSERT_TRUE(run.wait_for("App transport: unix:" + sock + " (fd ")) << run.text;
    ASSERT_TRUE(run.wait_for("ICE off (-n)\n")) << run.text;
    EXPECT_EQ(run.text.find("Creating new host key") != std::string::npos, c.creates_key) << run.text;
    Bytes id = host_id_in(dir.file("sorv.conf"));
    ASSERT_EQ(id.size(), 32u) << run.text;
    if (first_id.empty()) first_id = id;
    EXPECT_EQ(id, first_id);
    EXPECT_EQ(hello_key(sock), first_id) << run.text;
    EXPECT_EQ(run.text.find("bad fd"), std::string::npos) << run.text;
  }
}

// A core asked to listen for local discovery that cannot bind its port does
// not run half-started: it stops with a failure status.
TEST(ReviewCoreProcess, LocalDiscoveryPortTakenEndsWithStatusOne) {
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(9090);
  if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(holder);
    GTEST_SKIP() << "port 9090 is in use by another program here";
  }
  sorvtest::TempDir dir;
  CoreRun run({"-b", "-n", "-p", "0", "-t", "unix:" + dir.file("core.sock")}, dir.path(), false);
  EXPECT_EQ(run.wait_exit(), 1) << run.text;
  EXPECT_NE(run.text.find("local discovery bind()"), std::string::npos) << run.text;
  close(holder);
}

// A sorv.conf that exists but cannot be read (here a folder in its place)
// ends the core with status 1 before any new host key is made; the path is
// left as it was.
TEST(ReviewCoreProcess, UnreadableConfigurationEndsWithStatusOne) {
  sorvtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sorv.conf").c_str(), 0700), 0);
  CoreRun run({"-b", "-l", "-n", "-p", "0", "-t", "unix:" + dir.file("core.sock")}, dir.path(), false);
  EXPECT_EQ(run.wait_exit(), 1) << run.text;
  EXPECT_NE(run.text.find("Cannot read sorv.conf: Is a directory."), std::string::npos) << run.text;
  EXPECT_EQ(run.text.find("Creating new host key"), std::string::npos) << run.text;
  struct stat st {};
  ASSERT_EQ(stat(dir.file("sorv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

namespace {

struct StdioCore {
  pid_t pid = -1;
  int in = -1, out = -1;  // the core's standard input (our end) and its frames
  int logs = -1;

  explicit StdioCore(const std::string& cwd) {
    int i[2], o[2], e[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      execl(sorvtest::core_binary_path(), sorvtest::core_binary_path(), "-b", "-l", "-n", "-p", "0", "-t", "stdio",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    close(e[1]);
    in = i[1];
    out = o[0];
    logs = e[0];
  }
  ~StdioCore() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, logs})
      if (fd >= 0) close(fd);
  }
  // True while the process has not ended.
  bool alive() {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  // Reads the log stream until `pattern` shows up (10 s at most).
  bool log_has(const std::string& pattern) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(pattern) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{logs, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(logs, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string text;
};

Bytes preamble_and_hello() {
  sorvtest::TestApp app;
  Bytes msg = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(app.hello());
  msg.insert(msg.end(), f.begin(), f.end());
  return msg;
}

}  // namespace

// The app on standard I/O goes away in either direction: its slot ends, the
// core goes on running, and it never closes the frame stream it was given.
TEST(ReviewCoreProcess, StdioAppThatLeavesEndsItsSlotNotTheCore) {
  struct Case {
    const char* name;
    bool close_input;         // the app closes the core's standard input
    bool close_frame_reader;  // the app stops reading the core's frames
  };
  for (const Case& c : {Case{"input ends", true, false}, Case{"frame reader gone", false, true}}) {
    SCOPED_TRACE(c.name);
    sorvtest::TempDir dir;
    StdioCore core(dir.path());
    ASSERT_TRUE(core.log_has("App transport: stdio\n")) << core.text;
    ASSERT_TRUE(core.log_has("ICE off (-n)\n")) << core.text;
    if (c.close_frame_reader) {
      close(core.out);
      core.out = -1;
      Bytes msg = preamble_and_hello();
      ASSERT_EQ(write(core.in, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    }
    if (c.close_input) {
      close(core.in);
      core.in = -1;
    }
    if (c.close_frame_reader) {
      // The failed write marks the queue dead; the once-a-second check drops it.
      EXPECT_TRUE(core.log_has("App slot 0 stopped reading (0 bytes queued)")) << core.text;
    }
    usleep(500 * 1000);
    EXPECT_TRUE(core.alive()) << core.text;
    if (core.out >= 0) {
      // Nothing was written and the frame stream is still open.
      pollfd pfd{core.out, POLLIN, 0};
      EXPECT_EQ(poll(&pfd, 1, 0), 0) << "revents " << pfd.revents;
    }
  }
}
