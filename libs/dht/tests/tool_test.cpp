// The dht-node tool: one engine on a real UDP socket, driven over its
// standard input and output.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace dhttest;

namespace {

// Runs the dht-node binary as a child process and checks it from outside. Tool owns the child and
// the parent's ends of its two pipes, while the test stands in for the bootstrap node with a UDP
// socket on loopback. It reads the announced port, compares the first ping byte for byte, then
// sends commands. Answers are matched by position only, so every line the child prints has to be
// taken before the next Ask.
struct Tool {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Bytes read beyond the last line returned; one read can bring several lines, and poll does not
  // report those again.
  std::string buffered;

  explicit Tool(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // If the child kept this write end, it would never see end of input on its own standard
      // input.
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv{const_cast<char*>(DHT_NODE_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(DHT_NODE_BINARY, argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~Tool() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  // One line of output, waiting at most 10 s; "" on time-out or end.
  std::string Line() {
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "";
      char chunk[4096];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }
  // Returns just the first line printed; when an event precedes the answer, the rest is taken with
  // Line.
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return Line();
  }
  // Tries 1000 times, 10 ms apart: the exit code, -1 after death by signal, -2 if still running.
  // Clearing pid keeps the destructor from killing a reaped process.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 1000; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -2;
  }
};

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(DhtNodeTool, BindsPingsItsBootstrapAndAnswersCommands) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in here = V4("127.0.0.1", 0);
  ASSERT_EQ(bind(s, SA(here), sizeof here), 0);
  socklen_t len = sizeof here;
  getsockname(s, reinterpret_cast<sockaddr*>(&here), &len);

  std::string id = Id(0x5c);
  Tool tool({"-a", "127.0.0.1", "-p", "0", "-i", Hex(id), "-B", "127.0.0.1:" + std::to_string(ntohs(here.sin_port))});
  std::string first = tool.Line();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  int port = atoi(first.c_str() + 5);
  EXPECT_GT(port, 0);

  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[2048];
  sockaddr_in from{};
  len = sizeof from;
  ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // The zero bytes are added by length because a NUL inside the literal would cut the string
  // short.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "d1:ad2:id32:" + id + "e1:q4:ping1:t4:pn" + std::string(2, '\0') + "1:v4:SV" + std::string(2, '\0') +
                "1:y1:qe");
  EXPECT_EQ(ntohs(from.sin_port), port);

  EXPECT_EQ(tool.Ask("nodes"), "nodes 0 0 0");
  std::string target = Hex(Sha256("tool item"));
  // With no node to write to, the put finishes inside the call.
  EXPECT_EQ(tool.Ask("put " + target + " 5 " + Hex("value")), "event 7 " + target + " ");
  EXPECT_EQ(tool.Line(), "ok 1");
  EXPECT_EQ(tool.Ask("items"), "items 1");
  // The stored item is reported at once; the search rejoins the finished
  // put, which reports its end again.
  EXPECT_EQ(tool.Ask("get " + target), "event 5 " + target + " " + Hex("value"));
  std::string line;
  // Skips up to five event lines; the first other line stays in line for the check.
  for (int i = 0; i < 5 && (line = tool.Line()).rfind("event", 0) == 0;) i++;
  EXPECT_EQ(line, "ok 1");
  EXPECT_EQ(tool.Ask("bogus"), "error unknown command");
  std::string quit = "quit\n";
  // quit prints nothing, so it bypasses Ask, which would wait for a line.
  ASSERT_EQ(write(tool.in, quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  EXPECT_EQ(tool.Wait(), 0);
  close(s);
}

}  // namespace
