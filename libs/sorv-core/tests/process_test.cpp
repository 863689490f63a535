// The core binary itself: command line, start-up lines, its files, its
// unix-socket and standard I/O transports, and starts a supervisor or a
// careless shell makes (standard input closed, the local-discovery port
// taken, a configuration it cannot read). Every run is local: -n (no relay, no ICE), -b and
// -l (no local discovery), and a node port the system picks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sorv-testing/core_process.hpp"
#include "test_util.h"

using sorvtest::Bytes;

namespace {

using sorvtest::host_id_in;
using sorvtest::read_exact;

using Process = sorv_test::CoreProcess;

// The binary run in `dir` with exactly `args` as its command line.
sorv_test::CoreProcessOptions command(const std::vector<std::string>& args, const sorvtest::TempDir& dir,
                                      bool close_stdin = false) {
  sorv_test::CoreProcessOptions o;
  o.args = args;
  o.dir = dir.path();
  o.unix_socket = false;
  o.close_stdin = close_stdin;
  return o;
}

// The same with an app on its standard input and output.
sorv_test::CoreProcessOptions on_stdio(const sorvtest::TempDir& dir) {
  sorv_test::CoreProcessOptions o = command({"-b", "-l", "-n", "-p", "0", "-t", "stdio"}, dir);
  o.stdio = true;
  return o;
}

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

TEST(CoreProcess, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
    int status;
  };
  const std::string core = Process::binary();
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
    Process p(command(c.args, dir));
    EXPECT_EQ(p.wait_exit(), c.status) << c.args.back();
    EXPECT_EQ(p.output().rfind(c.starts_with, 0), 0u) << c.args.back() << ": " << p.output();
    EXPECT_EQ(p.output().find("illegal option -- -"), std::string::npos) << p.output();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("sorv.conf")));
}

// The usage text keeps every one of its option lines as they always read
// (scripts and users match them); what the core does by default, which it
// never said, comes after them, and help asked for is not a failure.
TEST(CoreProcess, HelpKeepsItsOptionLinesThenSaysWhatTheCoreDoesByDefault) {
  const std::string core = Process::binary();
  const std::string options =
      "Sorv Core v0.2.0-45-g1556\n"
      "\n"
      "  Usage: " + core + " [options]\n"
      "    -b don't broadcast own uid over local discovery\n"
      "    -l don't listen to local discovery broadcasts\n"
      "\n"
      "    -s start accepting incoming connections (\"server\" mode)\n"
      "    -p <port> listen for incoming connections at this TCP port; 0 lets\n"
      "              the OS choose (printed as \"Node port <n>\", and in host.get)\n"
      "    -r connect to a relay server, for accepting incoming connections via the relay.\n"
      "    -n no outside services: no relay client, no ICE/STUN (local test kernels;\n"
      "       peers are reached at the transports their contacts carry)\n"
      "    -g bind api to 0.0.0.0\n"
      "    -Q approve every app at login, no quarantine (throwaway test/dev\n"
      "       kernels only, never a core holding real identities)\n"
      "\n"
      "    -a <port> start \"App TCP\" interface server at port (legacy)\n"
      "    -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n"
      "                   (can be specified multiple times for multiple transports)\n"
      "                   Examples: -t tcp:9094 -t unix:/tmp/sorv.sock\n"
      "\n"
      "    -d <port> initialize DHT on specified UDP port (0 = random)\n"
      "    -B <host:port> bootstrap DHT from specified node\n"
      "    -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n"
      "    -T <host:port> use this STUN server for ICE (default: relay.sorv.net:3478)\n"
      "\n"
      "  Direct client connection:\n"
      "    -c <ip_addr> open a direct client connection to this IP addr\n"
      "    -C <port> use specified TCP destination port when connecting as direct client\n"
      "    -R <alias> The remote party's alias name (in local contact DB)\n";
  sorvtest::TempDir dir;
  for (const char* ask : {"-h", "--help"}) {
    Process p(command({ask}, dir));
    EXPECT_EQ(p.wait_exit(), 0) << ask;
    const std::string text = p.output();
    ASSERT_EQ(text.rfind(options, 0), 0u) << text;
    const std::string defaults = text.substr(options.size());
    EXPECT_EQ(defaults.rfind("\n  By default:\n", 0), 0u) << defaults;
    for (const char* says : {"the folder it is started in", "TCP port 37009", "a second core on\n",
                             "UDP port 9090 for people\n             nearby", "relay.sorv.net as its relay (TCP port 40000)",
                             "STUN server (UDP port 3478", "without holding up the start",
                             "-n keeps it on this machine"})
      EXPECT_NE(defaults.find(says), std::string::npos) << says << " in\n" << defaults;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("sorv.conf")));
}

TEST(CoreProcess, ServesUnixSocketAndKeepsItsHostId) {
  sorvtest::TempDir dir;
  std::string sock = dir.file("core.sock");
  std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  Bytes first_id;
  for (int run = 0; run < 2; run++) {
    Process p(command(args, dir));
    ASSERT_TRUE(p.wait_for_output("App transport: unix:" + sock + " (fd ")) << p.output();
    ASSERT_TRUE(p.wait_for_output("ICE off (-n)\n")) << p.output();
    // The start-up lines as they stood once it was ready.
    const std::string text = p.output();
    size_t at = text.find("Node port ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(atoi(text.c_str() + at + 10), 0);
    at = text.find("App transport: unix:" + sock + " (fd ");
    ASSERT_NE(at, std::string::npos);
    const char* fd_text = text.c_str() + at + 25 + sock.size();
    EXPECT_GT(atoi(fd_text), 2);
    EXPECT_EQ(text.find(")\n", at), at + 25 + sock.size() + std::to_string(atoi(fd_text)).size());
    EXPECT_EQ(text.find("Nearby broadcast disabled\nNearby listen disabled\n"), 0u);
    EXPECT_EQ(text.find("Creating new host key") != std::string::npos, run == 0) << text;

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
    ASSERT_TRUE(p.wait_for_output("app auth: testapp is quarantined until an admin app approves it\n")) << p.output();
    close(s);
    p.stop();
  }
}

TEST(CoreProcess, StdioTransportCarriesFramesOnStdinAndStdout) {
  sorvtest::TempDir dir;
  Process logs(on_stdio(dir));
  // Log lines go to standard error; standard output carries frames only.
  ASSERT_TRUE(logs.wait_for_output("App transport: stdio\n")) << logs.output();
  EXPECT_TRUE(logs.wait_for_output("Nearby broadcast disabled\n"));

  sorvtest::TestApp app;
  Bytes msg = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(app.hello());
  msg.insert(msg.end(), f.begin(), f.end());
  ASSERT_EQ(write(logs.input_fd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  uint8_t head[5];
  ASSERT_TRUE(read_exact(logs.frames_fd(), head, 5)) << logs.output();
  EXPECT_EQ(head[0], 0x20);
  Bytes payload(static_cast<size_t>(head[3]) << 8 | head[4]);
  ASSERT_TRUE(read_exact(logs.frames_fd(), payload.data(), payload.size()));
  EXPECT_TRUE(app.read_core_hello(payload));
  EXPECT_EQ(app.core_key, host_id_in(dir.file("sorv.conf")));
  EXPECT_EQ(logs.output().find("bad fd"), std::string::npos) << logs.output();

  logs.stop();
}

// A core started with standard input closed gets descriptor 0 for the first
// thing it opens. It must still read its own sorv.conf (no new host key),
// write it, and serve apps under the same host id.
TEST(CoreProcess, StandardInputClosedKeepsTheHostId) {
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
    Process run(command(args, dir, c.close_stdin));
    ASSERT_TRUE(run.wait_for_output("App transport: unix:" + sock + " (fd ")) << run.output();
    ASSERT_TRUE(run.wait_for_output("ICE off (-n)\n")) << run.output();
    EXPECT_EQ(run.output().find("Creating new host key") != std::string::npos, c.creates_key) << run.output();
    Bytes id = host_id_in(dir.file("sorv.conf"));
    ASSERT_EQ(id.size(), 32u) << run.output();
    if (first_id.empty()) first_id = id;
    EXPECT_EQ(id, first_id);
    EXPECT_EQ(hello_key(sock), first_id) << run.output();
    EXPECT_EQ(run.output().find("bad fd"), std::string::npos) << run.output();
  }
}

// A core asked to listen for local discovery that cannot bind its port does
// not run half-started: it stops with a failure status.
TEST(CoreProcess, LocalDiscoveryPortTakenEndsWithStatusOne) {
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(9090);
  // Taken by another program here is just as taken: the check still runs.
  if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    close(holder);
    holder = -1;
    ASSERT_EQ(err, EADDRINUSE) << "cannot hold the port: " << strerror(err);
  }
  sorvtest::TempDir dir;
  Process run(command({"-b", "-n", "-p", "0", "-t", "unix:" + dir.file("core.sock")}, dir));
  EXPECT_EQ(run.wait_exit(), 1) << run.output();
  EXPECT_NE(run.output().find("local discovery bind()"), std::string::npos) << run.output();
  if (holder >= 0) close(holder);
}

// A sorv.conf that exists but cannot be read (here a folder in its place)
// ends the core with status 1 before any new host key is made; the path is
// left as it was.
TEST(CoreProcess, UnreadableConfigurationEndsWithStatusOne) {
  sorvtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sorv.conf").c_str(), 0700), 0);
  Process run(command({"-b", "-l", "-n", "-p", "0", "-t", "unix:" + dir.file("core.sock")}, dir));
  EXPECT_EQ(run.wait_exit(), 1) << run.output();
  EXPECT_NE(run.output().find("Cannot read sorv.conf: Is a directory."), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("Creating new host key"), std::string::npos) << run.output();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("sorv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

namespace {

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
TEST(CoreProcess, StdioAppThatLeavesEndsItsSlotNotTheCore) {
  struct Case {
    const char* name;
    bool close_input;         // the app closes the core's standard input
    bool close_frame_reader;  // the app stops reading the core's frames
  };
  for (const Case& c : {Case{"input ends", true, false}, Case{"frame reader gone", false, true}}) {
    SCOPED_TRACE(c.name);
    sorvtest::TempDir dir;
    Process core(on_stdio(dir));
    ASSERT_TRUE(core.wait_for_output("App transport: stdio\n")) << core.output();
    ASSERT_TRUE(core.wait_for_output("ICE off (-n)\n")) << core.output();
    if (c.close_frame_reader) {
      core.close_frames();
      Bytes msg = preamble_and_hello();
      ASSERT_EQ(write(core.input_fd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    }
    if (c.close_input) {
      core.close_input();
    }
    if (c.close_frame_reader) {
      // The failed write marks the queue dead; the once-a-second check drops it.
      EXPECT_TRUE(core.wait_for_output("App slot 0 stopped reading (0 bytes queued)")) << core.output();
    }
    usleep(500 * 1000);
    EXPECT_TRUE(core.running()) << core.output();
    if (core.frames_fd() >= 0) {
      // Nothing was written and the frame stream is still open.
      pollfd pfd{core.frames_fd(), POLLIN, 0};
      EXPECT_EQ(poll(&pfd, 1, 0), 0) << "revents " << pfd.revents;
    }
  }
}
