// The sorv-core binary of this build, run by a test: in a temporary folder
// of its own or in one the test gives, listening on a local socket only (by
// default no nearby broadcast or listen, no ICE, node port 0), so no test
// traffic leaves the machine; a core with outside services runs only inside
// a network namespace. It can be killed and started again in the same
// folder, keeping its files. Its standard output and error are read back
// together as one text, unless standard I/O carries an app's frames.
//
// The constructor returns once the socket listens (or the process ended, or
// after 10 s); without the socket it returns at once. The destructor kills
// the process. Standard library only, so the core's own tests use it too;
// only in builds that include the core.
//
// Thread safety: one object per test; not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sorv_test {

// How the process starts: its options (the unix socket and -Q are added),
// and the network namespace it runs in (see netns.hpp; empty: the test's
// own), where it starts as `ip netns exec <netns> sorv-core …`.
struct CoreProcessOptions {
  bool approve_all = false;
  std::string netns;
  std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0"};
  // The folder it runs and keeps its files in; empty: a temporary folder of
  // its own, removed with the object.
  std::filesystem::path dir;
  // Adds `-t unix:<dir>/core.sock` and waits at each start until it
  // listens. Off: `args` are the whole command line.
  bool unix_socket = true;
  // Starts it with standard input closed, as a careless shell may.
  bool close_stdin = false;
  // "NAME=value" settings added to the test's own environment.
  std::vector<std::string> env;
  // Standard input and output are pipes of the test's (an app on `-t
  // stdio`, see input_fd() and frames_fd()); output() is standard error.
  bool stdio = false;
};

class CoreProcess {
 public:
  // `approve_all`: start with -Q (apps approved at once).
  explicit CoreProcess(bool approve_all = false);
  explicit CoreProcess(CoreProcessOptions options);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // The binary the tests start.
  static const char* binary();

  const std::string& socket_path() const { return sock_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The running process (-1 once it was reaped).
  pid_t pid() const { return pid_; }

  // Starts the process (again) and waits for its socket.
  void start();
  // SIGKILL, then reaps it; the folder stays.
  void kill();
  // SIGTERM, then reaps it; the folder stays.
  void stop();
  // True while the process has not ended (one that ended is reaped).
  bool running();
  // The exit status once the process ends by itself (-1: killed by a
  // signal, or still running after a minute).
  int wait_exit();

  // The core's own output (standard output and error) so far.
  const std::string& output();
  // Reads output until `pattern` appears, the output ends or `limit`
  // passes. The bound only stops a hung process: a busy machine can hold a
  // sanitized core's start or its last lines for many seconds.
  bool wait_for_output(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // With `stdio`: the core's standard input (the test's end) and its frames
  // (its standard output); -1 once closed.
  int input_fd() const { return in_; }
  int frames_fd() const { return frames_; }
  void close_input();
  void close_frames();

 private:
  void drain(std::chrono::milliseconds wait);
  void wait_for_socket();
  void close_pipes();

  CoreProcessOptions options_;
  std::filesystem::path dir_;
  bool own_dir_ = false;
  std::string sock_;
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int frames_ = -1;
  bool ended_ = false;  // the output reached its end
  std::string text_;
};

}  // namespace sorv_test
