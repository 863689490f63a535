#include "backend/app.hpp"

#include <cstdio>

#include "backend/boot.hpp"
#include "backend/commands.hpp"
#include "quorin-config/config.hpp"

namespace backend {

int run_app(const webshell::AssetTable& page) {
  auto options = webshell::ShellOptions::from_environment();
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().text.c_str());
    return 1;
  }
  webshell::Builder builder;
  // Stored files are served by the blob store's routes once they exist;
  // until then every media request is answered 404.
  builder.register_scheme("quorin", [](webshell::SchemeRequest, webshell::SchemeResponder responder) {
    responder.respond(webshell::SchemeResponse{404, {}, {}});
  });
  // Set by the boot (on the shell's thread, inside run), stopped once the
  // shell has ended: the backend's loops end before the process does.
  auto owner = std::make_shared<std::shared_ptr<BackendOwner>>();
  builder.setup([owner](webshell::AppHandle& app) {
    return app_base::setup(app, kAppName,
                           [owner](const std::filesystem::path& dir, const services::Kernel& kernel,
                                   const std::string& name) -> base::Result<app_base::BootedBackend> {
                             auto handles = boot_backend(dir, kernel, name);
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
  if (*owner) (*owner)->stop();
  return status;
}

}  // namespace backend
