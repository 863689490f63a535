// Attaching to a running core and opening the document store:
//   BM_ServicesStart  services::start in the socket mode (login on the
//                     blocking pool, the store with the core's signer and
//                     verifier, the progress lines)
//   BM_DirectOpen     the floor: App::connect over a fresh socket, then
//                     SqlitePersistence::open_encrypted with the same key
// Both log in with vaults taken in turn from a pool, so the core has let go
// of a vault's previous link before it is used again; the core approves
// every app at once (-Q), so no approval is waited for. One untimed round
// over the pool first creates each ds.db: the figures are those of a start
// with the stores in place, as every start after the first one is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "sorv-testing/core_process.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kVaults = 8;

struct Pool {
  sorv_test::CoreProcess core{/*approve_all=*/true};
  sorv_test::TempDir dir;
  std::vector<std::filesystem::path> states;
  std::vector<std::shared_ptr<keyslots::AppSecrets>> vaults;
  int next = 0;

  explicit Pool(const std::string& tag) {
    ::setenv("SORV_KEYSTORE", "off", 1);
    for (int i = 0; i < kVaults; ++i) {
      states.push_back(dir / (tag + std::to_string(i)));
      auto vault = keyslots::open_or_create_vault_in(states.back(), "Quorin");
      if (!vault.ok()) std::abort();
      vaults.push_back(std::move(vault).value());
    }
  }
  int take() { return next++ % kVaults; }
};

// The progress lines would drown the figures.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// One attach with the pool's next vault; the error text, or empty.
std::string start_once(Pool& pool) {
  const int i = pool.take();
  const services::CoreAccess core_access{services::CoreAccess::Socket{pool.core.socket_path(), {"quorin"}, false}};
  auto started = services::start(core_access, pool.states[i], "Quorin", pool.vaults[i], {});
  if (!started.ok()) return started.error().text;
  benchmark::DoNotOptimize(started.value()->store.get());
  return {};
}

std::string open_directly_once(Pool& pool) {
  const int i = pool.take();
  const std::string path = pool.core.socket_path();
  sdk::ConnectOptions options;
  options.credential = pool.vaults[i];
  options.protocols = {"quorin"};
  auto socket = sdk::connect_local(path);
  if (!socket.ok()) return socket.error().display();
  auto app = sdk::App::connect(std::move(socket).value(), "Quorin", options, sdk::ReconnectInfo{options, path, "Quorin"});
  if (!app.ok()) return app.error().display();
  auto key = keyslots::at_rest_key(pool.vaults[i]->master_key(), "ds");
  auto sql = sqlite::SqlitePersistence::open_encrypted(pool.states[i] / "ds.db", key);
  if (!sql.ok()) return sql.error().text();
  benchmark::DoNotOptimize(sql.value().get());
  return {};
}

void run(benchmark::State& state, const std::string& tag, std::string (*once)(Pool&)) {
  Pool pool(tag);
  QuietStderr quiet;
  for (int i = 0; i < kVaults; ++i) {
    if (auto e = once(pool); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (auto e = once(pool); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
}

void BM_ServicesStart(benchmark::State& state) { run(state, "start", start_once); }
void BM_DirectOpen(benchmark::State& state) { run(state, "direct", open_directly_once); }

BENCHMARK(BM_ServicesStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
