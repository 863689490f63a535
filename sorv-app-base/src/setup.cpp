#include "sorv-app-base/setup.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace app_base {

namespace {

std::atomic<bool> g_setup_entered{false};

// Objects that live until the process ends, never released before: the
// holder is never destroyed, so nothing of the backend is torn down while
// the process's other static objects go (its threads were stopped first).
void keep_for_process(std::shared_ptr<void> object) {
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lk(lock);
  kept->push_back(std::move(object));
}

}  // namespace

services::CoreAccess desktop_core(base::Env& env) {
  return services::CoreAccess{services::CoreAccess::Socket{core_socket_path(env).string(), {kAppProtocol}, false}};
}

base::Status setup(const webshell::AppHandle& app, const std::string& app_name, const BootFn& boot,
                   base::Env& env) {
  if (g_setup_entered.exchange(true)) {
    base::log_line(kSetupReentered);
    return {};
  }
  const std::filesystem::path dir = app.state_dir();
  auto booted = boot(dir, desktop_core(env), app_name);
  if (!booted) {
    base::log_line("[fatal] " + app_name + " failed to start: " + booted.error().text);
    exit_after_flush(1);
  }
  BootedBackend b = std::move(booted).value();
  auto registry = std::make_shared<BridgeRegistry>();
  registry->set("main", b.bridge);
  app.manage(registry);
  app.manage(b.services);
  app.manage(b.bus);
  if (b.manage_rest) b.manage_rest(app);
  if (b.process_lifetime) keep_for_process(std::move(b.process_lifetime));
  if (b.notifier) {
    b.notifier->set_app_handle(app);
    // The notifier holds the shell's handle, so the window holds it weakly.
    if (auto window = app.get_window("main"))
      window->on_event([weak = std::weak_ptr<notifications::Notifier>(b.notifier)](const webshell::WindowEvent& event) {
        if (auto notifier = weak.lock()) notifications::on_window_event(*notifier, event);
      });
  }
  return {};
}

}  // namespace app_base
