// RPC costs against the bare transport:
//   BM_ServerHandleAck   RpcServer::handle of {op, args, id} for a method
//                        that acks inline, the ack encoded by the sink.
//   BM_ClientRoundTrip   one-shot calls over a socket pair: the client's
//                        frame writer, a serving thread that reads frames,
//                        dispatches them to an RpcServer and writes the ack,
//                        and a reader thread handing replies to the client.
//   BM_RawPingPong       the same request and answer bytes over a socket
//                        pair with no RPC layer: the floor for the above.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace {

using cbor::CborValue;
using sdk::UniqueFd;

CborValue request(uint64_t id) {
  return sdk::rpc_request_frame("ping", CborValue::array({CborValue::text("hello")}), id);
}

void register_ping(sdk::RpcServer& server) {
  server.register_method("ping", [](sdk::MethodCall call, sdk::Reply reply) {
    std::move(reply).ack(std::move(call.args));
  });
}

void BM_ServerHandleAck(benchmark::State& state) {
  sdk::RpcServer server;
  register_ping(server);
  uint64_t session = server.open_session();
  base::Bytes out;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    out.clear();
    cbor::encode_append(frame, out);
    return base::Status();
  });
  uint64_t id = 1;
  for (auto _ : state) {
    server.handle(request(id++), sink, nullptr, session);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ServerHandleAck);

std::pair<UniqueFd, UniqueFd> pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void BM_ClientRoundTrip(benchmark::State& state) {
  auto [app, core] = pair();
  const int app_read = ::dup(app.get());
  const int core_fd = core.get();

  // The serving end: frames in, RpcServer, acks out.
  std::thread serving([core_fd] {
    sdk::RpcServer server;
    register_ping(server);
    uint64_t session = server.open_session();
    auto sink = sdk::make_reply_sink([core_fd](const CborValue& frame) {
      auto r = sdk::write_frame(core_fd, frame);
      return r.ok() ? base::Status() : base::Status(r.error().to_error());
    });
    for (;;) {
      auto frame = sdk::read_frame(core_fd);
      if (!frame.ok()) return;
      server.handle(*frame, sink, nullptr, session);
    }
  });

  auto writer = std::make_shared<sdk::SocketFrameWriter>(std::move(app));
  sdk::RpcClient client(writer);
  std::thread reader([app_read, client] {
    for (;;) {
      auto frame = sdk::read_frame(app_read);
      if (!frame.ok()) return;
      client.dispatch_reply(*frame);
    }
  });

  for (auto _ : state) {
    auto r = client.one_shot("ping", CborValue::array({CborValue::text("hello")}));
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  ::shutdown(core_fd, SHUT_RDWR);
  ::shutdown(app_read, SHUT_RDWR);
  serving.join();
  reader.join();
  ::close(app_read);
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  auto [app, core] = pair();
  const base::Bytes req = sdk::encode_app_frame(request(1)).value();
  const base::Bytes ack =
      sdk::encode_app_frame(sdk::rpc_response_frame("ack", 1, CborValue::array({CborValue::text("hello")}))).value();
  const int core_fd = core.get();
  std::thread echo([&, core_fd] {
    base::Bytes buf(req.size());
    for (;;) {
      if (!sdk::recv_exact(core_fd, buf.data(), buf.size()).ok()) return;
      if (!sdk::send_all(core_fd, ack).ok()) return;
    }
  });
  base::Bytes in(ack.size());
  for (auto _ : state) {
    if (!sdk::send_all(app.get(), req).ok() || !sdk::recv_exact(app.get(), in.data(), in.size()).ok()) {
      state.SkipWithError("link failed");
      break;
    }
  }
  ::shutdown(core_fd, SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
