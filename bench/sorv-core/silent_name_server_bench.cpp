// How long a core process takes from its start until an app's login and
// first call are answered, where the name server never answers, against the
// same start with no outside services (-n), which looks no name up: the
// floor of a start in that namespace.
//   - StartToLogin/SilentNameServer: the core with its outside services on
//     (it looks up the default relay and STUN server by name), in a network
//     namespace whose only way out leads nowhere and whose name server
//     reads no query (a UDP socket that is never read);
//   - StartToLogin/NoOutsideServices: the same core, folder and namespace,
//     with -n.
// Each iteration times spawning the core in a fresh folder (a host key is
// made), its app transport listening, an admin app's login approved and a
// `host.get` answered; killing the core is outside the timed part. The
// start must not wait on the names: SilentNameServer stays under half a
// second, about the floor; a start that waited for them would take the
// resolver's time-outs, seconds.
//
// Needs root (namespaces); run alone:
//   sorv_core_bench --benchmark_filter=StartToLogin
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/netns.hpp"

namespace {

using sorv_test::NetLab;

// One namespace for every run, with the name server that never answers.
struct SilentLab {
  NetLab lab{NetLab::Layout::alone, 1};
  int name_server = -1;
  std::string error;

  SilentLab() {
    if (!lab.ok()) {
      error = lab.error();
      return;
    }
    name_server = NetLab::socket_in(lab.core_namespace(0), AF_INET, SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (name_server < 0 || bind(name_server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      error = "no name server socket";
    else if (!lab.use_name_server(0, "127.0.0.1"))
      error = "the name server could not be set";
  }
  ~SilentLab() {
    if (name_server >= 0) close(name_server);
  }
};

SilentLab& silent_lab() {
  static SilentLab lab;
  return lab;
}

void StartToLogin(benchmark::State& state, bool outside_services) {
  SilentLab& lab = silent_lab();
  if (!lab.error.empty()) {
    state.SkipWithError(lab.error.c_str());
    return;
  }
  for (auto _ : state) {
    sorv_test::CoreProcessOptions o;
    o.netns = lab.lab.core_namespace(0);
    o.args = {"-p", "0", "-Q"};
    if (!outside_services) o.args.push_back("-n");
    const auto start = std::chrono::steady_clock::now();
    auto core = std::make_unique<sorv_test::CoreProcess>(o);
    sorvtest::ApiApp app(sorvtest::idle, core->socket_path(), "admin");
    if (app.login({"quorin"}, true) != "approved" || !app.call("host.get").ok()) {
      state.SkipWithError(("no login: " + core->output()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    app.disconnect();
    core.reset();
  }
}

BENCHMARK_CAPTURE(StartToLogin, SilentNameServer, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(StartToLogin, NoOutsideServices, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
