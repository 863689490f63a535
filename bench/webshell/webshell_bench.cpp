// The shell's two costs against their floors:
//   - 64 KiB channel messages per second to a Beast WebSocket client, sent
//     from another thread through Channel::send, against a bare Beast server
//     writing the same frames;
//   - serving a 1 MiB page file over HTTP (decompressing it per request)
//     against brotli-decoding the same entry alone.
// Ratios: ShellChannel / BareChannel items per second; ServeEntry time /
// DecodeEntry time.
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

#include "webshell/shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each benchmark drives a real client over loopback, or the decoder directly, against state set up
// outside the timed loop. One Shell, built by the first call to shell(), serves ShellChannel and
// ServeEntry; its constructor fills g_table, starts the app's thread and signs in for the cookie
// both clients send. ShellChannel asks for a batch by an invoke and counts the binary messages
// coming back, and BareChannel does the same against a fresh Bare. DecodeEntry needs only the
// table.
constexpr size_t kMessage = 64 * 1024;
// Messages per iteration: 256 * 65536 bytes is 16 MiB, which spreads the cost of the one request
// thinly over the batch.
constexpr int kBatch = 256;

// ---- a running shell -------------------------------------------------------

std::string g_big;  // the 1 MiB entry, compressed
std::vector<webshell::AssetEntry> g_entries;
webshell::AssetTable g_table;

struct Shell {
  Shell() {
    std::string plain(1 << 20, '\0');
    uint32_t x = 1;
    // The fixed start value gives the same text on every run. The index comes from the top byte of
    // x, as the low bits of such a generator repeat quickly: the first step gives x = 1015568748,
    // top byte 60, 60 % 31 = 29, so '/'.
    for (size_t i = 0; i < plain.size(); ++i) {
      x = x * 1664525 + 1013904223;
      plain[i] = "abcdefghijklmnopqrstuvwxyz <>/\n"[(x >> 24) % 31];
    }
    g_big = webshell::compress_asset(plain).value();
    static const char kIndex[] = "<!doctype html><html><head></head><body></body></html>";
    // Static because the entries are built from raw pointers. It is complete before the Shell that
    // shell() holds, so it is destroyed after it.
    static std::string index = webshell::compress_asset(kIndex).value();
    g_entries = {
        {"/big.txt", {reinterpret_cast<const uint8_t*>(g_big.data()), g_big.size()}},
        {"/index.html", {reinterpret_cast<const uint8_t*>(index.data()), index.size()}},
    };
    g_table = webshell::AssetTable{g_entries};

    state = std::filesystem::temp_directory_path() / ("webshell-bench-" + std::to_string(getpid()));
    webshell::Builder b;
    b.context({"Quorin", "webshell-bench", &g_table});
    // Replies first and sends from a thread of its own, so the handler returns at once instead of
    // holding its caller for the whole batch. A call without a count sends nothing, and other
    // commands are declined with false.
    b.invoke_handler([](webshell::Invocation& inv) {
      if (inv.command != "flood") return false;
      auto ch = inv.channel("channel");
      int count = inv.args.value("count", 0);
      inv.reply.ok(nullptr);
      std::thread([ch = ch.value(), count] {
        base::Bytes m(kMessage, 0x5a);
        for (int i = 0; i < count; ++i) ch.send(m);
      }).detach();
      return true;
    });
    webshell::ShellOptions o;
    o.port = 0;
    o.open = webshell::ShellOptions::Open::none;
    o.state_dir = state;
    std::promise<uint16_t> serving;
    auto ready = serving.get_future();
    o.on_serving = [&serving](uint16_t p) { serving.set_value(p); };
    app = std::make_unique<webshell::App>(std::move(std::move(b).build(std::move(o)).value()));
    thread = std::thread([this] { app->run(); });
    // Waits for on_serving to deliver the port the system picked for port 0. It also keeps the
    // promise, captured by reference, alive until it is set.
    port = ready.get();
    std::ifstream in(state / "shell-url");
    std::getline(in, url);
    // Sign in once for the cookie.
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
    // Keeps only the name and value: "a=b; Path=/" becomes "a=b". With no ';' the whole text
    // stays.
    cookie = c.substr(0, c.find(';'));
  }
  // The state folder goes only after the app's thread has ended; the error code keeps a failed
  // removal from throwing out of the destructor.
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

// ---- a bare Beast server writing the same frames ---------------------------

struct Bare {
  // The acceptor already listens when the constructor returns, so a client may connect before the
  // thread reaches accept.
  Bare() : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] {
      tcp::socket sock(ioc);
      acceptor.accept(sock);
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.auto_fragment(false);  // the same frames the shell writes
      ws.accept();
      // 5 + 65536 = 65541 bytes, built once so that the loop below only writes.
      std::string frame(5 + kMessage, '\x5a');
      frame[0] = 2;
      frame[1] = frame[2] = frame[3] = 0;
      frame[4] = 1;
      ws.binary(true);
      beast::flat_buffer buf;
      beast::error_code ec;
      // Each request is a message holding a count in decimal. The client's close arrives as a read
      // error and ends the thread.
      for (;;) {
        ws.read(buf, ec);
        if (ec) return;
        int count = std::stoi(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
        for (int i = 0; i < count && !ec; ++i) ws.write(asio::buffer(frame), ec);
      }
    });
  }
  // Joins a thread that first waits for a client and then for its close, so the owner must connect
  // and close before this runs.
  ~Bare() { thread.join(); }
  // Declared before the acceptor, whose construction uses it.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  uint16_t port;
  std::thread thread;
};

void ShellChannel(benchmark::State& state) {
  Shell& s = shell();
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(http::field::cookie, s.cookie);
    r.set(http::field::origin, "http://" + s.host());
  }));
  ws.read_message_max(128 << 20);
  ws.handshake(s.host(), "/.shell/ws");
  beast::flat_buffer buf;
  uint32_t id = 1;
  for (auto _ : state) {
    std::string call = R"({"t":"invoke","id":)" + std::to_string(id++) +
                       R"(,"cmd":"flood","args":{"channel":{"__channel":1},"count":)" +
                       std::to_string(kBatch) + "}}";
    ws.text(true);
    ws.write(asio::buffer(call));
    int got = 0;
    while (got < kBatch) {
      ws.read(buf);
      // The reply to the invoke is text and may fall anywhere among the data, so only binary
      // messages count.
      if (!ws.got_text()) ++got;
      buf.consume(buf.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kMessage));
  ws.close(websocket::close_code::normal);
}
// Wall-clock time, since much of the work runs on threads whose CPU time this one's does not
// include.
BENCHMARK(ShellChannel)->UseRealTime();

void BareChannel(benchmark::State& state) {
  // Made anew for each run, as it serves a single connection.
  Bare bare;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bare.port));
  ws.read_message_max(128 << 20);
  ws.handshake("127.0.0.1", "/");
  beast::flat_buffer buf;
  for (auto _ : state) {
    ws.text(true);
    ws.write(asio::buffer(std::to_string(kBatch)));
    for (int got = 0; got < kBatch; ++got) {
      ws.read(buf);
      buf.consume(buf.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kMessage));
  ws.close(websocket::close_code::normal);
}
BENCHMARK(BareChannel)->UseRealTime();

void ServeEntry(benchmark::State& state) {
  Shell& s = shell();
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  // Kept across requests, since a read may take in bytes beyond the response it parses.
  beast::flat_buffer buf;
  for (auto _ : state) {
    http::request<http::empty_body> req(http::verb::get, "/big.txt", 11);
    req.set(http::field::host, s.host());
    req.set(http::field::cookie, s.cookie);
    http::write(stream, req);
    http::response_parser<http::string_body> res;
    res.body_limit(8 << 20);
    http::read(stream, buf, res);
    // Anything but the full 1048576 plain bytes, such as an error page, must not be timed as a
    // served entry.
    if (res.get().body().size() != (1u << 20)) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));
}
BENCHMARK(ServeEntry)->UseRealTime();

void DecodeEntry(benchmark::State& state) {
  // Called only to have g_table filled.
  shell();
  const webshell::AssetEntry* e = g_table.find("/big.txt");
  for (auto _ : state) {
    auto bytes = webshell::decompress_asset(*e);
    benchmark::DoNotOptimize(bytes.value().data());
  }
  // Counts decompressed bytes, as ServeEntry does, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));
}
BENCHMARK(DecodeEntry)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
