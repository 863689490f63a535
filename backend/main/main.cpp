// The `quorin` program: the command line, then the application. The options
// are read before anything else happens, so `--help` and `--version` touch
// no folder and start nothing.
#include <cstdio>
#include <string_view>

#include "backend/app.hpp"
#include "document-store/settle.hpp"
#include "quorin-config/config.hpp"
#include "webshell/dist.hpp"

namespace {

// Goes to standard output when asked for with `--help`, and to standard error below the complaint
// when an argument is refused.
constexpr const char* kUsage =
    "Usage: quorin [--help | --version]\n"
    "\n"
    "Quorin, the peer-to-peer desktop application. It needs a running Sorv core,\n"
    "serves its page on 127.0.0.1 and opens it in Chromium.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and end\n"
    "  --version      print the version and end\n"
    "\n"
    "Environment:\n"
    "  QUORIN_SHELL_OPEN     \"none\": open no browser; the start URL (one use only)\n"
    "                        is written to shell-url in the data folder\n"
    "  QUORIN_SHELL_PORT     the page's loopback port (default 9123, 0 for any free one)\n"
    "  QUORIN_IDENTITY_NAME  the name the setup tool gives a new identity\n"
    "                        (default: your login name)\n"
    "  SORV_KEYSTORE         \"off\": keep the vault's key out of the system keyring\n"
    "  SORV_SOCKET           the core's socket (default ~/.sorv/core.sock)\n"
    "  XDG_DATA_HOME         where the data folder org.quorin.desktop lives\n"
    "                        (default ~/.local/share)\n";

enum class Command { run, help, version, refused };

// Scans the whole command line before deciding, so a bad argument wins even after a valid option:
// `--help foo` is refused. `refused` is set only together with Command::refused and points into
// argv, so nothing is copied.
Command read_command(int argc, char** argv, std::string_view& refused) {
  Command command = Command::run;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      command = Command::help;
    } else if (arg == "--version") {
      // Help outranks version in either order: `--help --version` and `--version --help` both give
      // help.
      if (command == Command::run) command = Command::version;
    } else {
      refused = arg;
      return Command::refused;
    }
  }
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view refused;
  switch (read_command(argc, argv, refused)) {
    case Command::help:
      std::fputs(kUsage, stdout);
      return 0;
    case Command::version:
      // A string_view need not end in a NUL, so the length is passed as the precision, which
      // printf takes as an int.
      std::printf("%.*s %.*s\n", static_cast<int>(quorin::config::product_name.size()),
                  quorin::config::product_name.data(), static_cast<int>(quorin::config::version.size()),
                  quorin::config::version.data());
      return 0;
    case Command::refused:
      // rfind with position 0 tests only the first character: `-x` is an unknown option, while `x`
      // or an empty argument is an unexpected one.
      std::fprintf(stderr, "quorin: %s '%.*s'\n\n%s",
                   refused.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument",
                   static_cast<int>(refused.size()), refused.data(), kUsage);
      return 2;
    case Command::run:
      break;
  }
  // The shell keeps a pointer to this table while it runs; even a temporary would last until
  // run_app returns.
  const int status = backend::run_app(webshell::dist_assets());
  // A start that failed has said why in its own line. A clean stop leaves
  // each database whole in its one file, then says so.
  if (status == 0) {
    // Runs only after run_app has stopped the backend and drained the runtime. If that drain
    // exceeds its limit, the process ends inside run_app and this step is skipped. A failure here
    // is printed but leaves the exit status at 0.
    for (const auto& failure : sqlite::settle_for_exit())
      std::fprintf(stderr, "quorin: a database kept its write-ahead log: %s\n", failure.c_str());
    std::fputs("stopped\n", stderr);
    std::fflush(stderr);
  }
  return status;
}
