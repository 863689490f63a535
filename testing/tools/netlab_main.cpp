// sorv-netlab: the namespace fixture for tests that are not C++ programs.
// It builds a LAN of N core namespaces, prints one line per core
// ("core <i> <namespace> <address>") and then "ready", and holds the lab
// until its standard input ends (the test closed it, or the test ended),
// when it deletes everything it made. With "relay" the LAN has one more
// namespace, where a test relay serves every core ("relay <address>:<port>"
// before "ready"). A lab that could not be built is one "error: …" line and
// exit 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

int main(int argc, char** argv) {
  int cores = argc > 1 ? std::atoi(argv[1]) : 2;
  bool with_relay = argc > 2 && std::strcmp(argv[2], "relay") == 0;
  if (argc > (with_relay ? 3 : 2) || cores < 1 || cores > 199) {
    std::fprintf(stderr, "usage: %s [cores (1-199, default 2) [relay]]\n", argv[0]);
    return 2;
  }
  sorv_test::NetLab lab(sorv_test::NetLab::Layout::lan, cores + (with_relay ? 1 : 0));
  if (!lab.ok()) {
    std::printf("error: %s\n", lab.error().c_str());
    return 1;
  }
  std::unique_ptr<sorv_test::TestRelay> relay;
  if (with_relay) {
    relay = std::make_unique<sorv_test::TestRelay>(lab.core_namespace(cores));
    // Cores notice a lost relay within a keep-alive or two; tests stay quick.
    relay->set_keepalive(std::chrono::seconds(2));
    if (!relay->start()) {
      std::printf("error: the relay: %s\n", relay->error().c_str());
      return 1;
    }
  }
  for (int i = 0; i < cores; i++) {
    std::printf("core %d %s %s\n", i, lab.core_namespace(i).c_str(), lab.core_address(i).c_str());
  }
  if (relay) std::printf("relay %s:%u\n", lab.core_address(cores).c_str(), relay->port());
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (relay) relay->stop();
  return 0;
}
