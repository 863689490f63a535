// The program's start as the page sees it, against its floor:
//   - QuorinToFirstStatus: from starting `quorin` (core running, the app
//     approved, an identity granted) until the page's first `core.status`
//     is answered: the start URL is read, the token exchanged for the
//     cookie, the WebSocket opened, `rpc_init` and `rpc_send` sent, the
//     answer received on the channel; `quorin` is stopped outside the
//     measured time;
//   - BareLogin: `App::connect` of an approved app to the same core.
// Ratio: QuorinToFirstStatus time / BareLogin time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/page_client.hpp"
#include "sorv-testing/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// Waits for a condition, at most `limit`.
template <typename F>
void wait_until(F&& done, std::chrono::milliseconds limit, const char* what) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) fail(std::string("no ") + what);
    std::this_thread::sleep_for(1ms);
  }
}

struct World {
  sorv_test::CoreProcess core;
  sorv_test::TempDir home;
  std::unique_ptr<sorv_test::AdminClient> admin;
  std::filesystem::path state = home / "data/org.quorin.desktop";
  std::vector<std::string> env;
  std::shared_ptr<const keyslots::AppCredential> bare = sorv_test::test_credential(0x5b);
  base::Id32 quorin_id{};

  World() {
    ::setenv("SORV_KEYSTORE", "off", 1);
    env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
           "SORV_SOCKET=" + core.socket_path(), "SORV_KEYSTORE=off", "QUORIN_SHELL_OPEN=none",
           "QUORIN_SHELL_PORT=0", "PATH=/usr/bin:/bin"};
    auto a = sorv_test::AdminClient::login(core.socket_path());
    if (!a.ok()) fail("admin login: " + a.error().display());
    admin = std::move(a).value();
    // The program once, to approve it and grant it an identity.
    pid_t pid = spawn_quorin();
    auto approved = admin->approve_when_pending(60s);
    if (!approved.ok() || approved.value() != 1) fail("quorin was not approved");
    auto id = admin->create_identity("bench");
    if (!id.ok()) fail("identity: " + id.error().display());
    std::ifstream in(state / "app-id");
    std::string hex;
    in >> hex;
    auto raw = base::from_hex(hex);
    if (!raw || raw->size() != 32) fail("no app id");
    base::Id32 app_id;
    std::copy(raw->begin(), raw->end(), app_id.begin());
    if (!admin->grant(app_id, id->uid).ok()) fail("grant");
    quorin_id = app_id;
    wait_until([&] { return std::filesystem::exists(state / "shell-url"); }, 120s, "start URL");
    stop(pid);
    // The bare app, approved once.
    std::thread login([this] { (void)connect_bare(); });
    if (!admin->approve_when_pending(60s).ok()) fail("bare app not approved");
    login.join();
    wait_offline(app_credential::public_key_digest(*bare));
  }

  pid_t spawn_quorin() {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, QUORIN_BINARY, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail("cannot start quorin");
    return pid;
  }

  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // It removes the start URL when it ends.
    wait_until([&] { return !std::filesystem::exists(state / "shell-url"); }, 30s, "shell-url removed");
    wait_offline(quorin_id);
  }

  // The core takes a new login of an app only once it saw the last one go.
  void wait_offline(const base::Id32& id) {
    wait_until(
        [&] {
          auto list = admin->app().client().one_shot("app.list", cbor::CborValue::array());
          if (!list.ok() || !list->as_array()) return false;
          for (const auto& a : *list->as_array()) {
            const auto* ssid = a.get("ssid");
            const auto* online = a.get("online");
            if (ssid && ssid->as_bytes() && *ssid->as_bytes() == base::Bytes(id.begin(), id.end()))
              return online && online->as_bool() && !*online->as_bool();
          }
          return true;
        },
        30s, "app offline");
  }

  sdk::ClientResult<std::unique_ptr<sdk::App>> connect_bare() {
    auto fd = sdk::connect_local(core.socket_path());
    if (!fd.ok()) return fd.error();
    sdk::ConnectOptions o;
    o.credential = bare;
    o.protocols = {"bench"};
    return sdk::App::connect(std::move(fd).value(), "bench-bare", o, std::nullopt);
  }
};

World& world() {
  static World w;
  return w;
}

// The page's first request over the shell, through the page's client: the
// token exchanged for the cookie, the WebSocket, `rpc_init`, one
// `rpc_send` and its answer on the channel.
void first_status(const std::string& url) {
  auto page = sorv_test::PageClient::open(url);
  if (!page.ok()) fail("page client: " + page.error().text);
  auto status = page.value()->call("core.status");
  if (!status.ok()) fail("core.status: " + status.error().display());
}

void QuorinToFirstStatus(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    pid_t pid = w.spawn_quorin();
    std::string url;
    wait_until(
        [&] {
          std::ifstream in(w.state / "shell-url");
          return static_cast<bool>(std::getline(in, url)) && !url.empty();
        },
        120s, "start URL");
    first_status(url);
    state.PauseTiming();
    w.stop(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(QuorinToFirstStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BareLogin(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto app = w.connect_bare();
    if (!app.ok()) {
      state.SkipWithError(app.error().display().c_str());
      break;
    }
    state.PauseTiming();
    app.value().reset();
    w.wait_offline(app_credential::public_key_digest(*w.bare));
    state.ResumeTiming();
  }
}
BENCHMARK(BareLogin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
