// sorv-netlab: the namespace fixture for tests that are not C++ programs.
// It builds a LAN of N core namespaces, prints one line per core
// ("core <i> <namespace> <address>") and then "ready", and holds the lab
// until its standard input ends (the test closed it, or the test ended),
// when it deletes everything it made. A lab that could not be built is one
// "error: …" line and exit 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "sorv-testing/netns.hpp"

int main(int argc, char** argv) {
  int cores = argc > 1 ? std::atoi(argv[1]) : 2;
  if (argc > 2 || cores < 1 || cores > 200) {
    std::fprintf(stderr, "usage: %s [cores (1-200, default 2)]\n", argv[0]);
    return 2;
  }
  sorv_test::NetLab lab(sorv_test::NetLab::Layout::lan, cores);
  if (!lab.ok()) {
    std::printf("error: %s\n", lab.error().c_str());
    return 1;
  }
  for (int i = 0; i < lab.cores(); i++) {
    std::printf("core %d %s %s\n", i, lab.core_namespace(i).c_str(), lab.core_address(i).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return 0;
}
