// quorin-setup: readies a core for `quorin` (see setup_tool.hpp). Built with
// the tree for scripts/run.sh and the tests; never installed.
#include <cstdio>

#include "setup_tool.hpp"

int main() {
  auto options = quorin_setup::options_from_environment();
  if (!options) {
    std::fprintf(stderr, "quorin-setup: %s\n", options.error().text.c_str());
    return 1;
  }
  auto said = [](const std::string& line) {
    std::fprintf(stderr, "quorin-setup: %s\n", line.c_str());
    std::fflush(stderr);
  };
  auto done = quorin_setup::run(options.value(), said);
  if (!done) {
    std::fprintf(stderr, "quorin-setup: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
