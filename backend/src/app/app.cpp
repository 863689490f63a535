#include "backend/app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/boot_steps.hpp"
#include "backend/boot.hpp"
#include "backend/commands.hpp"
#include "base/runtime.hpp"
#include "files/media.hpp"
#include "quorin-config/config.hpp"

namespace backend {

namespace {

// How long the stop may take before the process ends without it.
constexpr std::chrono::seconds kDrainLimit{20};

}  // namespace

int run_app(const webshell::AssetTable& page) {
  auto options = webshell::ShellOptions::from_environment();
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().text.c_str());
    return 1;
  }
  webshell::Builder builder;
  // The media routes need the application's handle, which exists once the
  // shell is built; the set-up below hands it over before anything is
  // served.
  auto shell = std::make_shared<webshell::AppHandle>();
  builder.register_scheme("quorin", [shell](webshell::SchemeRequest request, webshell::SchemeResponder responder) {
    files::file_protocol_handler(*shell, std::move(request), std::move(responder));
  });
  // Set by the boot (on the shell's thread, inside run), stopped once the
  // shell has ended: the backend's loops end before the process does.
  auto owner = std::make_shared<std::shared_ptr<BackendOwner>>();
  builder.setup([owner, shell](webshell::AppHandle& app) {
    *shell = app;
    return app_base::setup(app, std::string(quorin::config::product_name),
                           [owner](const std::filesystem::path& dir, const services::CoreAccess& core_access,
                                   const std::string& name) -> base::Result<app_base::BootedBackend> {
                             auto handles = boot_backend(dir, core_access, name);
                             if (!handles) return std::move(handles.error());
                             *owner = std::make_shared<BackendOwner>(std::move(handles).value());
                             return to_booted(*owner);
                           });
  });
  builder.invoke_handler(backend::invoke_handler);
  builder.context(webshell::Context{std::string(quorin::config::product_name),
                                    std::string(quorin::config::identifier), &page});
  auto app = std::move(builder).build(std::move(options).value());
  if (!app) {
    std::fprintf(stderr, "running the application failed: %s\n", app.error().text.c_str());
    return 1;
  }
  const int status = app.value().run();
  // Tasks the peers or the page started (a pull being served, a scan) may
  // still run on the shared runtime; the process's statics and databases
  // must outlive them, so they end here, before the exit tears those down.
  // A task can also wait on something that never comes once the program
  // stops (a timer, a peer's answer), and a program that never exits is
  // worse than one that leaves such a task behind: after a bounded wait the
  // process ends at once, without running the teardown the task could meet.
  auto drained = std::async(std::launch::async, [owner] {
    if (*owner) (*owner)->stop();
    base::Runtime::global().shutdown();
  });
  if (drained.wait_for(kDrainLimit) != std::future_status::ready) {
    std::fprintf(stderr, "quorin: the stop has not ended after %lld s; exiting without waiting further\n",
                 static_cast<long long>(kDrainLimit.count()));
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace backend
