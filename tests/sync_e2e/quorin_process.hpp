// One `quorin` program of a test as a real process: its own home, data and
// state folder in a temporary folder, the core's socket in SORV_SOCKET, the
// key store off, the sync lines on (SORV_SYNC_LOG), no browser opened, a
// free port for its shell and the session bus the test gives it, if any. Its standard output and error are appended to
// one file across its starts, so a test reads what every run wrote.
//
// Thread safety: one test thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sorv-testing/page_client.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace sync_e2e {

class QuorinProcess {
 public:
  // `name` only labels its output in failure messages. `session_bus` is
  // the address its DBUS_SESSION_BUS_ADDRESS names; empty: it has none.
  QuorinProcess(std::string name, std::string core_socket, std::string session_bus = {});
  ~QuorinProcess();  // SIGKILL when still running
  QuorinProcess(const QuorinProcess&) = delete;
  QuorinProcess& operator=(const QuorinProcess&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& state() const { return state_; }
  // Its HOME and XDG_DATA_HOME, for a program that runs beside it as its user.
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data() const { return data_; }

  base::Status start();
  // SIGTERM and waits for the end (SIGKILL after `limit`); its exit status
  // as waitpid gives it, -1 when it was not running.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();
  // The process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  // The app id the program wrote in its state folder, once it is there.
  base::Result<base::Id32> app_id(std::chrono::milliseconds limit);
  // The start URL once the shell serves (its state file written).
  base::Result<std::string> start_url(std::chrono::milliseconds limit);
  // A page client on the running program.
  base::Result<std::unique_ptr<sorv_test::PageClient>> open_page(std::chrono::milliseconds limit);

  // Everything the program wrote so far, over all its runs.
  std::string output() const;
  // Its lines from byte `from` of output() on.
  std::vector<std::string> lines(size_t from = 0) const;
  // Reads output until a line starting with `prefix` (from byte `from` on)
  // appears or `limit` passes.
  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit, size_t from = 0) const;
  // Every thread's stack of the running program as gdb prints it, for a
  // failure message when the program stops answering; empty when it is not
  // running or gdb cannot attach.
  std::string stacks() const;

 private:
  std::string name_;
  std::string socket_;
  std::string session_bus_;
  sorv_test::TempDir dir_;
  std::filesystem::path home_, data_, state_, log_;
  pid_t pid_ = -1;
};

}  // namespace sync_e2e
