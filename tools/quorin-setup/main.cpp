// quorin-setup: readies a core for `quorin` (see setup_tool.hpp). Built with
// the tree for scripts/run.sh and the tests; never installed. The options
// are read first, so `--help` and `--version` touch nothing.
#include <cstdio>
#include <string_view>

#include "quorin-config/config.hpp"
#include "setup_tool.hpp"

namespace {

// Goes to standard output when asked for, and to standard error after a bad argument.
constexpr const char* kUsage =
    "Usage: quorin-setup [--help | --version]\n"
    "\n"
    "Readies a Sorv core for Quorin: logs in as an admin app with a vault of its\n"
    "own, creates an identity when the core holds none, approves the waiting\n"
    "Quorin, grants it the identity and ends. A second run changes nothing.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and end\n"
    "  --version      print the version and end\n"
    "\n"
    "Environment:\n"
    "  QUORIN_IDENTITY_NAME  the name of a new identity (default: your login name)\n"
    "  SORV_KEYSTORE         \"off\": keep the vault's key out of the system keyring\n"
    "  SORV_SOCKET           the core's socket (default ~/.sorv/core.sock)\n"
    "  XDG_DATA_HOME         where Quorin's data folder and this tool's vault live\n"
    "                        (default ~/.local/share)\n";

}  // namespace

int main(int argc, char** argv) {
  // The flags are only recorded in the loop and acted on after it, so a bad argument anywhere
  // wins: `--help foo` ends with status 2. With both flags given, in either order, the help is
  // printed.
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // a lone "-" counts as an option, an empty argument does not.
      const char* what = arg.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument";
      std::fprintf(stderr, "quorin-setup: %s '%s'\n\n%s", what, argv[i], kUsage);
      return 2;
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    // The length goes in as the precision, which printf takes as an int, so no terminating null is
    // relied on.
    std::printf("quorin-setup %.*s\n", static_cast<int>(quorin::config::version.size()), quorin::config::version.data());
    return 0;
  }
  auto options = quorin_setup::options_from_environment();
  if (!options) {
    std::fprintf(stderr, "quorin-setup: %s\n", options.error().text.c_str());
    return 1;
  }
  // Flushed line by line, so a reader sees each step while run() is still working.
  auto said = [](const std::string& line) {
    std::fprintf(stderr, "quorin-setup: %s\n", line.c_str());
    std::fflush(stderr);
  };
  // A failure here gives status 1; status 2 is kept for bad arguments.
  auto done = quorin_setup::run(options.value(), said);
  if (!done) {
    std::fprintf(stderr, "quorin-setup: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
