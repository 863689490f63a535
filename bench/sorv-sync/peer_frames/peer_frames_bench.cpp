// 64 KiB request/answer round trips between two app instances through their
// sync runners, per-peer queues and the fake core hub, against the same
// payload bounced with bare `peer.send` calls between two plain apps on the
// same hub (the goal: the echo within 3x of that), and against the bytes
// bounced over a bare AF_UNIX socket pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "sorv-sync/runner.hpp"
#include "sorv-testing/core_hub.hpp"

namespace {

using sorv_test::CoreHub;
using sorv_test::HubIdentity;
constexpr size_t kPayload = 64 * 1024;

void BM_PeerFrameRoundTrip(benchmark::State& state) {
  CoreHub hub;
  const HubIdentity alice = HubIdentity::make("Alice", 0x11), bob = HubIdentity::make("Bob", 0x12);
  const size_t a = hub.add_instance(0x0A), b = hub.add_instance(0x0B);
  hub.add_identity(a, alice);
  hub.add_identity(b, bob);

  std::promise<sdk::RpcClient> to_bob;
  sorv_sync::runner::Options oa;
  oa.on_online = [&to_bob](const sdk::Peer&, const sdk::RpcClient& client) { to_bob.set_value(client); };
  auto runner_a = sorv_sync::runner::spawn(hub.app(a), "quorin", std::move(oa));
  auto runner_b = sorv_sync::runner::spawn(hub.app(b), "quorin", {});
  if (!runner_a.ok() || !runner_b.ok()) return state.SkipWithError("spawn failed");
  (*runner_b)->server().register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) {
    std::move(reply).ack(std::move(call.args));
  });
  hub.link(a, alice.uid, b, bob.uid);
  sdk::RpcClient client = to_bob.get_future().get();

  const auto args = cbor::CborValue::array({cbor::CborValue::bytes(base::Bytes(kPayload, 0x5a))});
  for (auto _ : state) {
    auto r = client.one_shot("echo", args);
    if (!r.ok()) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kPayload);
  runner_a.value().reset();
  runner_b.value().reset();
}
BENCHMARK(BM_PeerFrameRoundTrip)->UseRealTime()->MinTime(2.0);

// The floor of the echo: A's app sends the payload with one `peer.send`, B's
// app sends what it got straight back the same way, A waits for the frame.
void BM_BarePeerSendRoundTrip(benchmark::State& state) {
  CoreHub hub;
  const HubIdentity alice = HubIdentity::make("Alice", 0x11), bob = HubIdentity::make("Bob", 0x12);
  const size_t a = hub.add_instance(0x0A), b = hub.add_instance(0x0B);
  hub.add_identity(a, alice);
  hub.add_identity(b, bob);
  hub.link(a, alice.uid, b, bob.uid);
  const sdk::Peer to_bob = hub.peer_of(a, alice.uid, b, bob.uid);
  sdk::AppHandle app_a = hub.app(a), app_b = hub.app(b);
  // No runner takes the events, so nothing else touches the apps' receivers.
  std::thread echo([app_b] {
    for (;;) {
      auto e = app_b->app->events().recv();
      if (!e) return;
      if (e->kind == sdk::AppEvent::Kind::Disconnected) return;
      if (e->kind != sdk::AppEvent::Kind::Frame) continue;
      if (e->data.size() != kPayload) return;  // the end of the run
      if (!sorv_sync::runner::peer_send(*app_b->app, e->peer, e->data).ok()) return;
    }
  });
  const base::Bytes payload(kPayload, 0x5a);
  auto next_frame = [&]() -> bool {
    for (;;) {
      auto e = app_a->app->events().recv_for(std::chrono::seconds(15));
      if (!e.value) return false;
      if (e.value->kind == sdk::AppEvent::Kind::Frame) return e.value->data.size() == kPayload;
    }
  };
  for (auto _ : state) {
    auto sent = sorv_sync::runner::peer_send(*app_a->app, to_bob, payload);
    if (!sent.ok() || sent.value() != sorv_sync::runner::SendOutcome::Sent) {
      state.SkipWithError("peer.send");
      break;
    }
    if (!next_frame()) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kPayload);
  (void)sorv_sync::runner::peer_send(*app_a->app, to_bob, base::Bytes{0});
  echo.join();
}
BENCHMARK(BM_BarePeerSendRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_SocketPairPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
  auto move_all = [](int fd, uint8_t* p, size_t n, bool out) {
    while (n > 0) {
      ssize_t k = out ? ::write(fd, p, n) : ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  std::thread echo([&] {
    base::Bytes buf(kPayload);
    while (move_all(fds[1], buf.data(), kPayload, false) && move_all(fds[1], buf.data(), kPayload, true)) {
    }
  });
  base::Bytes out(kPayload, 0x5a), in(kPayload);
  for (auto _ : state) {
    if (!move_all(fds[0], out.data(), kPayload, true) || !move_all(fds[0], in.data(), kPayload, false))
      return state.SkipWithError("socket");
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kPayload);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketPairPingPong)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
