// One inline method's round trip as the page makes it: the page's client
// (the tests' own) sends `rpc_send` with the CBOR request as a raw body; the
// shell hands it to the command dispatcher, the bridge decodes it and the
// page's server answers on the window's channel. Against the floor:
// RpcServer::handle alone with the decoded request and a sink that encodes
// the answer.
// Ratio: PageRoundTrip time / ServerHandle time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend/commands.hpp"
#include "sorv-app-base/bridge.hpp"
#include "sorv-testing/page_client.hpp"
#include "webshell/shell.hpp"

namespace {

using cbor::CborValue;

void register_ping(sdk::RpcServer& server) {
  server.register_method("ping", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(call.args); });
}

CborValue request(uint64_t id) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("op"), CborValue::text("ping"));
  m.emplace_back(CborValue::text("args"), CborValue::array({CborValue::uinteger(id), CborValue::text("payload")}));
  m.emplace_back(CborValue::text("id"), CborValue::uinteger(id));
  return CborValue::map(std::move(m));
}

webshell::AssetTable g_table;

struct Shell {
  Shell() {
    static std::string index = webshell::compress_asset("<!doctype html><html></html>").value();
    static std::vector<webshell::AssetEntry> entries = {
        {"/index.html", {reinterpret_cast<const uint8_t*>(index.data()), index.size()}}};
    g_table = webshell::AssetTable{entries};
    state = std::filesystem::temp_directory_path() / ("app-base-bench-" + std::to_string(getpid()));
    webshell::Builder b;
    b.context({"Quorin", "app-base-bench", &g_table});
    b.setup([](webshell::AppHandle& app) {
      auto bridge = std::make_shared<app_base::Bridge>(sdk::RpcServer());
      register_ping(bridge->server());
      auto registry = std::make_shared<app_base::BridgeRegistry>();
      registry->set("main", bridge);
      app.manage(registry);
      return base::Status{};
    });
    b.invoke_handler(backend::invoke_handler);
    webshell::ShellOptions o;
    o.port = 0;
    o.open = webshell::ShellOptions::Open::none;
    o.state_dir = state;
    std::promise<uint16_t> serving;
    auto ready = serving.get_future();
    o.on_serving = [&serving](uint16_t p) { serving.set_value(p); };
    app = std::make_unique<webshell::App>(std::move(std::move(b).build(std::move(o)).value()));
    thread = std::thread([this] { app->run(); });
    ready.get();
    std::ifstream in(state / "shell-url");
    std::getline(in, url);
  }
  ~Shell() {
    app->stop();
    thread.join();
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
  std::filesystem::path state;
  std::unique_ptr<webshell::App> app;
  std::thread thread;
  std::string url;  // the start URL with its one-time token
};

Shell& shell() {
  static Shell s;
  return s;
}

// The page's one client: the start token is spent on the first sign-in, and
// the benchmark runs its function several times.
sorv_test::PageClient* page() {
  using sorv_test::PageClient;
  static auto client =
      PageClient::open(shell().url, sorv_test::scaled(std::chrono::seconds(15)), PageClient::Sending::AtOnce);
  return client.ok() ? client.value().get() : nullptr;
}

void PageRoundTrip(benchmark::State& state) {
  sorv_test::PageClient* client = page();
  if (!client) {
    state.SkipWithError("the page client did not sign in");
    return;
  }
  uint64_t id = 1;
  for (auto _ : state) {
    auto answer = client->call("ping", CborValue::array({CborValue::uinteger(id++), CborValue::text("payload")}));
    if (!answer) {
      state.SkipWithError("ping failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PageRoundTrip)->UseRealTime();

void ServerHandle(benchmark::State& state) {
  sdk::RpcServer server;
  register_ping(server);
  uint64_t session = server.open_session();
  size_t bytes = 0;
  auto sink = sdk::make_reply_sink([&bytes](const CborValue& frame) {
    bytes += cbor::encode_to_vec(frame).size();
    return base::Status{};
  });
  uint64_t id = 1;
  for (auto _ : state) server.handle(request(id++), sink, nullptr, session);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ServerHandle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
