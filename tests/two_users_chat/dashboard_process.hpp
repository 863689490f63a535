// A user's Sorv dashboard beside their `quorin` in the launcher: the same
// home, data folder and core, its page on a free port and shown by nobody
// (its start URL is left in `dashboard-url` for a browser to take).
//
// Thread safety: the launcher's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace two_users {

class DashboardProcess {
 public:
  DashboardProcess(std::string name, std::filesystem::path home, std::filesystem::path data, std::string core_socket);
  ~DashboardProcess();  // SIGKILL when still running
  DashboardProcess(const DashboardProcess&) = delete;
  DashboardProcess& operator=(const DashboardProcess&) = delete;

  base::Status start();
  // Once it wrote a line holding `text`: everything it wrote by then, or why
  // it never did (it ended, or `limit` passed).
  base::Result<std::string> wait_for(const std::string& text, std::chrono::milliseconds limit);
  // The start URL it serves its page on.
  base::Result<std::string> start_url() const;
  // SIGTERM and waits for the end (SIGKILL after `limit`).
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();

  const std::string& name() const { return name_; }
  std::string output() const;

 private:
  std::string name_;
  std::filesystem::path home_, data_;
  std::string socket_;
  sorv_test::TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace two_users
