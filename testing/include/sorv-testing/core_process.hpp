// The sorv-core binary of this build, run in a temporary folder for one
// test, listening on a local socket only (by default no nearby broadcast or
// listen, no ICE, node port 0), so no test traffic leaves the machine; a
// core with outside services runs only inside a network namespace. It can be
// killed and started again in the same folder, keeping its files.
//
// The constructor returns once the socket exists (or after 10 s); the
// destructor kills the process. Only in builds that include the core.
//
// Thread safety: one object per test; not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sorv-testing/temp_dir.hpp"

namespace sorv_test {

// How the process starts: its options (the unix socket and -Q are added),
// and the network namespace it runs in (see netns.hpp; empty: the test's
// own), where it starts as `ip netns exec <netns> sorv-core …`.
struct CoreProcessOptions {
  bool approve_all = false;
  std::string netns;
  std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0"};
};

class CoreProcess {
 public:
  // `approve_all`: start with -Q (apps approved at once).
  explicit CoreProcess(bool approve_all = false);
  explicit CoreProcess(CoreProcessOptions options);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  const std::string& socket_path() const { return sock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Starts the process (again) and waits for its socket.
  void start();
  // SIGKILL, then reaps it; the folder stays.
  void kill();

  // The core's own output (standard output and error) so far.
  std::string output();
  // Reads output until `pattern` appears or `limit` passes.
  bool wait_for_output(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void drain(std::chrono::milliseconds wait);
  void wait_for_socket();

  sorv_test::TempDir dir_;
  CoreProcessOptions options_;
  std::string sock_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace sorv_test
