// The shell's shared state behind App and AppHandle: the pieces the builder
// collected, the shared-object store, the windows, and the page links. The
// loopback server (server.cpp, the only file that sees Beast) drives it.
//
// Thread safety: objects and windows are behind their own locks; a Link may
// be used from any thread; the handlers are called on the event loop only.
#pragma once

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "webshell/shell.hpp"

namespace webshell::detail {

// One page's connection as the rest of the shell sees it. Sends queue the
// frame for the event loop and return false once the connection is gone.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool send_text(std::string frame) = 0;
  virtual bool send_binary(std::string frame) = 0;
  virtual std::string window() const = 0;
};

struct WindowState {
  std::string label;
  std::mutex mu;
  std::vector<std::function<void(const WindowEvent&)>> listeners;
  std::vector<std::weak_ptr<Link>> links;

  // Calls every listener (on the event loop).
  void emit(const WindowEvent& event);
  std::vector<std::shared_ptr<Link>> live_links();
};

class Server;  // server.cpp

class Core {
 public:
  Core();
  ~Core();

  std::shared_ptr<WindowState> window(std::string_view label, bool create);
  std::filesystem::path state_dir() const;

  // Builder pieces, fixed once built.
  SchemeHandler scheme;
  std::shared_ptr<DialogProvider> dialogs;
  std::function<base::Status(AppHandle&)> setup;
  InvokeHandler invoke;
  Context context;
  ShellOptions options;

  std::mutex objects_mu;
  std::unordered_map<std::type_index, std::any> objects;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  std::unique_ptr<Server> server;
  // The server while App::run serves; guarded so any thread may end it.
  std::mutex running_mu;
  Server* running = nullptr;
  std::weak_ptr<Core> self;
};

}  // namespace webshell::detail
