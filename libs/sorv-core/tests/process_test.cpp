// The core binary itself: command line, start-up lines, its files and its
// unix-socket transport. Every run is local: -n (no relay, no ICE), -b and
// -l (no local discovery), and a node port the system picks.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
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

using Process = sorvtest::CoreBinary;

}  // namespace

TEST(CoreProcess, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
    int status;
  };
  const std::string core = sorvtest::core_binary_path();
  const std::string usage = "Sorv Core v0.2.0-45-g1556\n\n  Usage: " + core + " [options]\n";
  const std::vector<Case> cases = {
      {{"-h"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"-b", "--help"}, usage, 0},
      {{"--version"}, "Sorv Core v0.2.0-45-g1556\n", 0},
      // An option's argument spelled like a long option is that argument.
      {{"-R", "--help", "-z"}, core + ": illegal option -- z\n", 1},
      {{"-z"}, core + ": illegal option -- z\nSorv Core v0.2.0-45-g1556\n", 1},
      {{"-p"}, core + ": option requires an argument -- p\nSorv Core", 1},
      {{"-B", "foo"}, "Invalid bootstrap format, expected host:port\n", 1},
      {{"-T", "stun"}, "Invalid -T format, expected host:port\n", 1},
      {{"-c", "1.2.3"}, "Invalid IP address format\n", 1},
      {{"-t", "bogus"}, "Error: Unknown transport spec 'bogus'\n", 1},
  };
  sorvtest::TempDir dir;
  for (const auto& c : cases) {
    Process p(c.args, dir.path());
    EXPECT_EQ(p.wait_exit(), c.status) << c.args.back();
    EXPECT_EQ(p.text.rfind(c.starts_with, 0), 0u) << c.args.back() << ": " << p.text;
    EXPECT_EQ(p.text.find("illegal option -- -"), std::string::npos) << p.text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("sorv.conf")));
}

TEST(CoreProcess, ServesUnixSocketAndKeepsItsHostId) {
  sorvtest::TempDir dir;
  std::string sock = dir.file("core.sock");
  std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  Bytes first_id;
  for (int run = 0; run < 2; run++) {
    Process p(args, dir.path());
    ASSERT_TRUE(p.wait_for("App transport: unix:" + sock + " (fd ")) << p.text;
    ASSERT_TRUE(p.wait_for("ICE off (-n)\n")) << p.text;
    size_t at = p.text.find("Node port ");
    ASSERT_NE(at, std::string::npos) << p.text;
    EXPECT_GT(atoi(p.text.c_str() + at + 10), 0);
    at = p.text.find("App transport: unix:" + sock + " (fd ");
    ASSERT_NE(at, std::string::npos);
    const char* fd_text = p.text.c_str() + at + 25 + sock.size();
    EXPECT_GT(atoi(fd_text), 2);
    EXPECT_EQ(p.text.find(")\n", at), at + 25 + sock.size() + std::to_string(atoi(fd_text)).size());
    EXPECT_EQ(p.text.find("Nearby broadcast disabled\nNearby listen disabled\n"), 0u);
    EXPECT_EQ(p.text.find("Creating new host key") != std::string::npos, run == 0) << p.text;

    struct stat st {};
    ASSERT_EQ(stat(dir.file("sorv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bytes id = host_id_in(dir.file("sorv.conf"));
    ASSERT_EQ(id.size(), 32u);
    if (run == 0)
      first_id = id;
    else
      EXPECT_EQ(id, first_id);

    // An app connects and gets the core's hello with that host id.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sorvtest::TestApp app;
    Bytes out = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(app.hello());
    out.insert(out.end(), f.begin(), f.end());
    ASSERT_EQ(send(s, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    uint8_t head[5];
    ASSERT_TRUE(read_exact(s, head, 5));
    EXPECT_EQ(head[0], 0x20);
    Bytes payload(static_cast<size_t>(head[3]) << 8 | head[4]);
    ASSERT_TRUE(read_exact(s, payload.data(), payload.size()));
    ASSERT_TRUE(app.read_core_hello(payload));
    EXPECT_EQ(app.core_key, first_id);

    // A signed auth without -Q leaves a non-admin app pending, signed by the host key.
    f = sorvtest::frame(app.auth());
    ASSERT_EQ(send(s, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    ASSERT_TRUE(read_exact(s, head, 5));
    payload.assign(static_cast<size_t>(head[3]) << 8 | head[4], 0);
    ASSERT_TRUE(read_exact(s, payload.data(), payload.size()));
    std::string status;
    sorvtest::find_text(payload, "auth.status", &status);
    EXPECT_EQ(status, "pending");
    EXPECT_TRUE(app.core_sig_valid(payload));
    ASSERT_TRUE(p.wait_for("app auth: testapp is quarantined until an admin app approves it\n")) << p.text;
    close(s);
    p.stop();
  }
}

TEST(CoreProcess, StdioTransportCarriesFramesOnStdinAndStdout) {
  sorvtest::TempDir dir;
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl(sorvtest::core_binary_path(), sorvtest::core_binary_path(), "-b", "-l", "-n", "-p", "0", "-t", "stdio", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Log lines go to standard error; standard output carries frames only.
  Process logs(err[0]);
  ASSERT_TRUE(logs.wait_for("App transport: stdio\n")) << logs.text;
  EXPECT_TRUE(logs.wait_for("Nearby broadcast disabled\n"));

  sorvtest::TestApp app;
  Bytes msg = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(app.hello());
  msg.insert(msg.end(), f.begin(), f.end());
  ASSERT_EQ(write(in[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  uint8_t head[5];
  auto read_fd = [](int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  ASSERT_TRUE(read_fd(out[0], head, 5)) << logs.text;
  EXPECT_EQ(head[0], 0x20);
  Bytes payload(static_cast<size_t>(head[3]) << 8 | head[4]);
  ASSERT_TRUE(read_fd(out[0], payload.data(), payload.size()));
  EXPECT_TRUE(app.read_core_hello(payload));
  EXPECT_EQ(app.core_key, host_id_in(dir.file("sorv.conf")));
  EXPECT_EQ(logs.text.find("bad fd"), std::string::npos) << logs.text;

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(in[1]);
  close(out[0]);
}
