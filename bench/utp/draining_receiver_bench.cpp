// Our uTP sender against a receiver that drains its socket at a fixed rate,
// on the library tests' in-memory link and virtual clock: 20 ms each way,
// nothing lost on the way, the receiver's socket buffer holding 90
// datagrams (what a buffer of the system's default 212,992 bytes holds of
// full 1,200-byte datagrams, at the kernel's charge for each) and its loop
// reading one datagram each argument's microseconds (10, 20, 40: about
// 118, 59 and 29 MB/s). A host plays no part: every datagram dropped here
// was dropped because of how the sender sent, the same in every run, so a
// change to the window or the pace can be judged by it where the path
// benchmark (UtpPath) on a busy machine varies several times over from run
// to run.
//
// Counters: dropped (at the receiver's socket), of them slow_start_dropped
// (sent before slow start first ended, or within the round trip after it,
// which the sender took to notice), halvings (window reductions for loss),
// most_queued (the most datagrams the socket held), and MBps in the link's
// time; the benchmark's own time is only the simulation's.
//
//   utp_bench --benchmark_filter=DrainingReceiver
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "engine.hpp"
#include "harness.hpp"

namespace {

using utptest::Net;
using utptest::Node;
using utptest::Stream;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint32_t kDelayUs = 20000;
constexpr size_t kBuffered = 90;
constexpr size_t kBytes = 32u << 20;

void UtpDrainingReceiver(benchmark::State& state) {
  const std::string data = utptest::pattern(kBytes, 3);
  for (auto _ : state) {
    Net net;
    net.imp = {0, 0, 0, kDelayUs};
    Node& a = net.add_node(1, 4000);
    Node& b = net.add_node(2, 5000);
    b.socket.capacity = kBuffered;
    b.socket.read_us = uint64_t(state.range(0));
    Stream& sa = a.connect_to(b);
    sa.out = data;
    if (!net.run_until([&] { return sa.connected; }, 10 * kSecond)) {
      state.SkipWithError("no connection");
      return;
    }
    const uint64_t start = net.now_us;
    auto arrived = [&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= data.size(); };
    net.run_until([&] { return arrived() || !sa.sock->slow_start; }, 600 * kSecond);
    const uint64_t noticed = net.now_us + 2 * kDelayUs;
    net.run_until([&] { return arrived() || net.now_us >= noticed; }, 600 * kSecond);
    const uint64_t slow_start_dropped = b.socket.dropped;
    if (!net.run_until(arrived, 600 * kSecond) || b.streams[0]->got != data) {
      state.SkipWithError("the stream did not arrive whole");
      return;
    }
    const double seconds = double(net.now_us - start) / double(kSecond);
    state.counters["dropped"] = double(b.socket.dropped);
    state.counters["slow_start_dropped"] = double(slow_start_dropped);
    state.counters["halvings"] = double(sa.sock->halvings);
    state.counters["most_queued"] = double(b.socket.most);
    state.counters["MBps"] = double(kBytes) / seconds / 1e6;
  }
}

}  // namespace

BENCHMARK(UtpDrainingReceiver)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);
