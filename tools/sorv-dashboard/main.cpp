// sorv-dashboard: the admin app that stays running beside the core, with a
// page of its own (see first_run.hpp for its first start, page_bridge.hpp
// for what the page may do). Built with the tree for scripts/run.sh and the
// tests; never installed. The options are read first, so `--help` and
// `--version` touch nothing.
//
// The page is served by the shell on 127.0.0.1 (SORV_DASHBOARD_PORT, default
// 9124) with the shell's start token, cookie, Host and Origin checks, and
// shown only when the user is needed: on the first start, for an app's
// request, or for `sorv-dashboard --open`. SORV_DASHBOARD_OPEN=none shows
// nothing and writes the start URL to `dashboard-url` in the dashboard's
// folder instead.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "first_run.hpp"
#include "open_request.hpp"
#include "page_bridge.hpp"
#include "quorin-config/config.hpp"
#include "webshell/shell.hpp"

namespace sorv_dashboard {
const webshell::AssetTable& page_assets();
}

namespace {

constexpr uint16_t kDefaultPort = 9124;

constexpr const char* kUsage =
    "Usage: sorv-dashboard [--open | --help | --version]\n"
    "\n"
    "The Sorv dashboard: the admin app of the local Sorv core, with a page of its\n"
    "own. On its first start it logs in with a vault of its own, creates an\n"
    "identity when the core holds none, approves the waiting Quorin and grants\n"
    "it the identity with all its contacts; then it stays running until SIGINT\n"
    "or SIGTERM and shows its page when an app asks for the user.\n"
    "\n"
    "Options:\n"
    "  --open         ask the running dashboard to show its window, and end\n"
    "  -h, --help     print this text and end\n"
    "  --version      print the version and end\n"
    "\n"
    "Environment:\n"
    "  SORV_DASHBOARD_OPEN   \"none\": open no browser; the start URL (one use\n"
    "                        only) is written to dashboard-url in its folder\n"
    "  SORV_DASHBOARD_PORT   the page's loopback port (default 9124, 0 for any)\n"
    "  QUORIN_IDENTITY_NAME  the name of a new identity (default: your login name)\n"
    "  SORV_KEYSTORE         \"off\": keep the vault's key out of the system keyring\n"
    "  SORV_SOCKET           the core's socket (default ~/.sorv/core.sock)\n"
    "  XDG_DATA_HOME         where Quorin's data folder and the dashboard's folder\n"
    "                        live (default ~/.local/share)\n";

void say(const std::string& line) {
  std::fprintf(stderr, "sorv-dashboard: %s\n", line.c_str());
  std::fflush(stderr);
}

enum class Command { run, open, help, version };

}  // namespace

int main(int argc, char** argv) {
  Command command = Command::run;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      command = Command::help;
    } else if (arg == "--version") {
      if (command != Command::help) command = Command::version;
    } else if (arg == "--open") {
      if (command == Command::run) command = Command::open;
    } else {
      const char* what = arg.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument";
      std::fprintf(stderr, "sorv-dashboard: %s '%s'\n\n%s", what, argv[i], kUsage);
      return 2;
    }
  }
  if (command == Command::help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == Command::version) {
    std::printf("sorv-dashboard %.*s\n", static_cast<int>(quorin::config::version.size()),
                quorin::config::version.data());
    return 0;
  }
  auto options = sorv_dashboard::options_from_environment();
  if (!options) {
    say(options.error().text);
    return 1;
  }
  const std::filesystem::path open_socket = options->admin_state / sorv_dashboard::kOpenSocketName;
  if (command == Command::open) {
    auto asked = sorv_dashboard::ask_to_open(open_socket);
    if (!asked.ok()) {
      say(asked.error().text);
      return 1;
    }
    return 0;
  }
  auto shell_options = webshell::ShellOptions::from_environment(
      {.port_variable = "SORV_DASHBOARD_PORT", .open_variable = "SORV_DASHBOARD_OPEN",
       .url_file = "dashboard-url", .cookie = "sorv_dashboard"},
      kDefaultPort, webshell::ShellOptions::Open::on_request);
  if (!shell_options) {
    say(shell_options.error().text);
    return 1;
  }
  shell_options->state_dir = options->admin_state;

  if (auto free = sorv_dashboard::refuse_if_running(open_socket); !free.ok()) {
    say(free.error().text);
    return 1;
  }
  // Without a core one line and status 1, before anything is created.
  auto admin = sorv_dashboard::connect_admin(options.value(), say);
  if (!admin) {
    say(admin.error().text);
    return 1;
  }

  std::atomic<bool> stopping{false};
  options->stopping = &stopping;
  std::unique_ptr<sorv_dashboard::PageBridge> bridge;
  std::unique_ptr<sorv_dashboard::OpenListener> listener;
  std::thread first;
  webshell::Builder builder;
  builder.context({.product_name = "Sorv dashboard",
                   .identifier = std::string(quorin::config::identifier) + "-setup",
                   .assets = &sorv_dashboard::page_assets()});
  builder.invoke_handler([&bridge](webshell::Invocation& call) { return bridge && bridge->handle(call); });
  builder.setup([&](webshell::AppHandle& app) -> base::Status {
    auto l = sorv_dashboard::OpenListener::listen(open_socket, [app] { app.open_window(); });
    if (!l) return std::move(l.error());
    listener = std::move(l).value();
    bridge = std::make_unique<sorv_dashboard::PageBridge>(*admin.value(), [app] { app.open_window(); });
    // The first-run work may wait minutes for Quorin's login; the page is
    // served meanwhile.
    first = std::thread([&, app] {
      auto done = sorv_dashboard::first_run(*admin.value(), options.value(), say);
      if (!done) {
        if (stopping) return;
        say(done.error().text);
        app.exit(1);
        return;
      }
      say("ready");
      // A new identity is a first start: the user meets the dashboard once.
      if (done->created_identity) app.open_window();
    });
    return {};
  });
  auto shell = std::move(builder).build(std::move(shell_options).value());
  if (!shell) {
    say(shell.error().text);
    return 1;
  }
  const int status = shell->run();
  stopping = true;
  if (first.joinable()) first.join();
  bridge.reset();
  listener.reset();
  admin.value().reset();
  if (status == 0) {
    std::fputs("stopped\n", stderr);
    std::fflush(stderr);
  }
  return status;
}
