// One inline method's round trip as the page makes it: a WebSocket client
// (the page's connection) sends `rpc_send` with the CBOR request as a raw
// body; the shell hands it to the command dispatcher, the bridge decodes it
// and the page's server answers on the window's channel. Against the floor:
// RpcServer::handle alone with the decoded request and a sink that encodes
// the answer.
// Ratio: PageRoundTrip time / ServerHandle time.
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend/commands.hpp"
#include "sorv-app-base/bridge.hpp"
#include "webshell/shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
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
    port = ready.get();
    std::ifstream in(state / "shell-url");
    std::getline(in, url);
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, url.substr(url.find('/', 7)), 11);
    req.set(http::field::host, host());
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    std::string c(res[http::field::set_cookie]);
    cookie = c.substr(0, c.find(';'));
  }
  ~Shell() {
    app->stop();
    thread.join();
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::filesystem::path state;
  std::unique_ptr<webshell::App> app;
  std::thread thread;
  uint16_t port = 0;
  std::string url, cookie;
};

Shell& shell() {
  static Shell s;
  return s;
}

void PageRoundTrip(benchmark::State& state) {
  Shell& s = shell();
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  // As a browser does: small writes leave at once.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(http::field::cookie, s.cookie);
    r.set(http::field::origin, "http://" + s.host());
  }));
  ws.handshake(s.host(), "/.shell/ws");
  beast::flat_buffer buf;
  uint32_t call = 1;
  // rpc_init with channel 1, and its answer.
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"invoke","id":)") + std::to_string(call++) +
                        R"(,"cmd":"rpc_init","args":{"channel":{"__channel":1}}})"));
  ws.read(buf);
  buf.consume(buf.size());
  uint64_t id = 1;
  for (auto _ : state) {
    uint32_t c = call++;
    base::Bytes body = cbor::encode_to_vec(request(id++));
    std::string frame(5, '\0');
    frame[0] = 1;
    frame[1] = static_cast<char>(c >> 24);
    frame[2] = static_cast<char>(c >> 16);
    frame[3] = static_cast<char>(c >> 8);
    frame[4] = static_cast<char>(c);
    frame.append(body.begin(), body.end());
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"t":"invoke","id":)") + std::to_string(c) +
                          R"(,"cmd":"rpc_send","headers":{},"body":true})"));
    ws.binary(true);
    ws.write(asio::buffer(frame));
    // The command's answer (text) and the method's answer (channel message),
    // in either order.
    bool answered = false, acked = false;
    while (!answered || !acked) {
      ws.read(buf);
      if (ws.got_text()) {
        answered = true;
      } else {
        acked = true;
      }
      buf.consume(buf.size());
    }
  }
  state.SetItemsProcessed(state.iterations());
  ws.close(websocket::close_code::normal);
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
