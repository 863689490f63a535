// `sorv-dashboard --open` and the dashboard that runs: a local stream socket
// in the dashboard's state folder (a folder only this user may enter). The
// asking side writes "open\n" and reads "ok\n" once the running dashboard has
// taken the request. The socket also keeps a second dashboard from starting
// beside the first.
//
// Threads: the listener accepts on a thread of its own and calls `on_open`
// there; it ends with the object.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/result.hpp"

namespace sorv_dashboard {

inline constexpr const char* kOpenSocketName = "dashboard.sock";

// Asks the dashboard listening on `socket` to show its window.
base::Status ask_to_open(const std::filesystem::path& socket);

// An error when a dashboard answers on `socket`; checked before anything
// is created, so a second start leaves the first one's files alone.
base::Status refuse_if_running(const std::filesystem::path& socket);

class OpenListener {
 public:
  // Listens on `socket`, replacing a file no dashboard answers on; a
  // dashboard that answers there is an error.
  static base::Result<std::unique_ptr<OpenListener>> listen(const std::filesystem::path& socket,
                                                           std::function<void()> on_open);
  ~OpenListener();
  OpenListener(const OpenListener&) = delete;
  OpenListener& operator=(const OpenListener&) = delete;

 private:
  OpenListener() = default;
  void serve();
  std::filesystem::path path_;
  std::function<void()> on_open_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace sorv_dashboard
