// Our uTP library to a receiver of our own library between two namespaces of
// the lab's hub (each end a context on its own socket and thread), every
// datagram held by the lab's forwarder for the argument's milliseconds each
// way (0: the kernel forwards at once), both sockets at the system's default
// buffer sizes. Beside the rate, what the kernel dropped at the sockets in
// the run (its counters: rcvbuf_drops in the receiver's namespace,
// sndbuf_drops in the sender's) and the datagrams the sender's socket would
// not take (refused): a sender that puts its window on the wire at once
// overflows a default receive buffer. rcvbuf_bytes is the receive buffer the
// system gave the receiver. smooth_drops is the control: the same number of
// bare datagrams, sent evenly spaced at the rate the transfer reached, to a
// receiver on the same path with the same buffer; what it loses is lost to
// the host (a receiving thread or the forwarder that did not run in time),
// not to how the sender spaced its packets.
//
// Beside them, a trace of the transfers (path_trace.hpp) says who lost
// what the receiver's socket dropped: lost_<phase> are the sent datagrams
// that never reached it, by what the sender was doing when it sent them
// (unpaced: before it knew the round trip; slow_start; resend; regrowing:
// winning back a window it halved for a loss; steady), socket_drops what
// the socket itself counted; send_burst_1ms the most the sender put out
// within a millisecond, beside sends_per_ms, its mean pace;
// arrive_burst_1ms the same as the receiver's socket took them in (more
// than the sender's: the forwarder held them and let them go at once);
// lost_burst_1ms the most the sender put out in the millisecond up to a
// lost one; lost_in_reader_stall the lost datagrams that were due at the
// receiver while its thread, with datagrams waiting, read nothing for a
// millisecond or more (reader_stalls such stretches): the host held the
// reader up, which the evenly spaced control survives only while its rate,
// the transfer's mean, is low enough for the socket to hold a stall's
// arrivals (a paced sender runs faster than its mean for part of each
// round trip); receiver_late_us and forwarder_late_us the longest a datagram
// waited in the receiver's socket to be read and beyond the path's delay
// to be forwarded; first_loss_ms and slow_start_end_ms after the
// connection opened (the last run's), narrowest_MBps what the sender
// measured of the path's narrowest point by then (how the receiver spread
// packets sent together; 0: nothing); loss_episodes the runs of losses
// and halvings the sender's window reductions for loss.
//
// The forwarder's own counters say whether it kept the delay (0 when the
// kernel forwards): fwd_late_us the longest a datagram left past its time,
// fwd_late_1ms how many left a millisecond or more past it, fwd_most_held
// the most it held at once, and fwd_burst the most it sent back to back
// in one pass (what it lets go at once when it catches up).
// rx_cpu_us_per_MiB is the receiving thread's processor time (user and
// system) per MiB it took in, rx_faults its page faults per run (on a
// virtual machine a page first touched may cost tens of microseconds).
//
// With UTP_STALL_PROBE set in the environment, the receiving thread's
// stalls are also split (stall_probe.hpp) into its own processor time,
// time waiting to run and time asleep, by the step of its loop, each
// stall on a line of the standard error: stall_ms and stall_processor_ms,
// stall_waiting_ms, stall_asleep_ms, stall_faults in them, and stalls_<what>
// and lost_stalled_<what> by what took most of a stall's time. The probe
// costs the thread a few system calls per step, so the rates are then not
// comparable with a run without it. The receiving thread is named utp-rx,
// for the scheduler's trace.
//
// Needs root (namespaces); run alone:
//   utp_bench --benchmark_filter=Path
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "sorv-testing/netns.hpp"
#include "path_trace.hpp"
#include "stall_probe.hpp"
#include "utp/utp.hpp"
#include "utp_side.hpp"

namespace {

using sorv_test::NetLab;
using utpbench::PathTrace;
using utpbench::Side;

constexpr size_t kPathBytes = 64u << 20;

const std::string& path_payload() {
  static const std::string data = [] {
    std::string s(kPathBytes, '\0');
    std::mt19937_64 r(2);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = r();
      memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

// The hub with forwarding on, made once: a lab takes a while to build.
NetLab& lab() {
  static NetLab l(NetLab::Layout::hub, 2);
  static bool forwarding = l.ok() && l.set_forwarding(true);
  (void)forwarding;
  return l;
}

// A non-blocking UDP socket of core i's namespace bound to its address, at
// the system's default buffer sizes; -1 on failure.
int socket_of(NetLab& l, int i, sockaddr_in* bound) {
  int fd = NetLab::socket_in(l.core_namespace(i), AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, l.core_address(i).c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The two ends stand for two hosts, which share no processor. Left to the
// scheduler on one machine, the receiving thread is woken on the processor
// of the thread whose send woke it and waits there behind the sender, for
// milliseconds, while its socket overflows, however the packets were
// spaced. The processors the process may use are therefore split between
// the ends, half each, when there are two or more; the forwarder and the
// system run on any. Each end keeps more than one processor where there
// are four or more, so that a processor the host holds up does not hold up
// the end with it. The control below keeps to no processors: its sender
// waits for each datagram on the processor, and kept to half of them
// (where the forwarder's thread, which runs ahead of ordinary ones, lands
// too) it lost tens of thousands of datagrams in some runs, against at
// most hundreds on any processor.
class EndsApart {
 public:
  EndsApart() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    CPU_ZERO(&sender_);
    CPU_ZERO(&receiver_);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const int half = CPU_COUNT(&allowed) / 2;
    for (int c = 0, seen = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &allowed)) CPU_SET(c, seen++ < half ? &sender_ : &receiver_);
    apart_ = half > 0;
  }
  // Keeps the calling thread to the receiving end's processors.
  void receiving() const {
    if (apart_) pthread_setaffinity_np(pthread_self(), sizeof receiver_, &receiver_);
  }
  // Keeps the calling thread to the sending end's processors until the
  // guard is gone.
  class Sending {
   public:
    explicit Sending(const EndsApart& ends) {
      if (!ends.apart_) return;
      CPU_ZERO(&before_);
      bound_ = pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0 &&
               pthread_setaffinity_np(pthread_self(), sizeof ends.sender_, &ends.sender_) == 0;
    }
    ~Sending() {
      if (bound_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    cpu_set_t before_;
    bool bound_ = false;
  };

 private:
  cpu_set_t sender_, receiver_;
  bool apart_ = false;
};

// The control: `count` bare datagrams from core 0's namespace to a socket of
// core 1's, evenly spaced over `seconds` (the sender waits for each on the
// processor, and sends every one that is due when it gets it back), while
// a thread reads them as the uTP receiver does; *drops is what the kernel of core 1's namespace
// dropped at a full socket buffer meanwhile.
bool smooth_drops(NetLab& l, size_t count, double seconds, uint64_t* drops) {
  sockaddr_in rx_addr{}, tx_addr{};
  int rx = socket_of(l, 1, &rx_addr), tx = socket_of(l, 0, &tx_addr);
  NetLab::UdpCounters before, after;
  bool ok = rx >= 0 && tx >= 0 && NetLab::udp_counters(l.core_namespace(1), &before);
  if (ok) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[2048];
      while (!stop.load()) {
        pollfd p{rx, POLLIN, 0};
        ::poll(&p, 1, 1);
        while (recv(rx, buf, sizeof buf, 0) > 0) {
        }
      }
    });
    std::string datagram(utpbench::kDatagram, 'x');
    const double spacing_us = seconds * 1e6 / double(count);
    const uint64_t start = utpbench::mono_us();
    for (size_t n = 0; n < count; n++) {
      const uint64_t due = start + uint64_t(double(n) * spacing_us);
      // A sleep on a busy host ends late by a millisecond or more, and the
      // datagrams due meanwhile would leave together: the last stretch
      // before each is waited for on the processor.
      for (uint64_t now = utpbench::mono_us(); now < due; now = utpbench::mono_us())
        if (due - now > 2000) usleep(static_cast<useconds_t>(due - now - 1000));
      if (sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr) < 0)
        ok = false;
    }
    // The forwarder's delay, and then some, for the last ones to arrive.
    usleep(200000);
    stop = true;
    reader.join();
    ok = ok && NetLab::udp_counters(l.core_namespace(1), &after);
    if (ok) *drops = after.rcvbuf_errors - before.rcvbuf_errors;
  }
  if (rx >= 0) close(rx);
  if (tx >= 0) close(tx);
  return ok;
}

void UtpPath(benchmark::State& state) {
  NetLab& l = lab();
  if (!l.ok()) {
    state.SkipWithError(l.error().c_str());
    return;
  }
  const int delay_ms = static_cast<int>(state.range(0));
  if (!l.impair_udp(delay_ms, 0)) {
    state.SkipWithError("no forwarder");
    return;
  }
  const std::string& data = path_payload();
  NetLab::UdpCounters rx_before, tx_before, rx_after, tx_after;
  uint64_t refused = 0;
  int rcvbuf = 0;
  bool counted = NetLab::udp_counters(l.core_namespace(1), &rx_before) &&
                 NetLab::udp_counters(l.core_namespace(0), &tx_before);
  PathTrace trace;
  PathTrace::Summary traced;
  // Made only when asked for: its marks cost the receiving thread.
  std::unique_ptr<utpbench::StallProbe> probe;
  if (getenv("UTP_STALL_PROBE") != nullptr) probe = std::make_unique<utpbench::StallProbe>();
  utpbench::StallProbe::Summary stalled;
  uint64_t receiver_cpu_us = 0;
  uint64_t receiver_faults = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::atomic<size_t> received{0};
    std::atomic<bool> done{false};
    Side rx, tx;
    rx.received = &received;
    tx.received = &received;
    sockaddr_in rx_addr{}, tx_addr{};
    int rx_fd = socket_of(l, 1, &rx_addr), tx_fd = socket_of(l, 0, &tx_addr);
    if (rx_fd < 0 || tx_fd < 0) {
      if (rx_fd >= 0) close(rx_fd);
      if (tx_fd >= 0) close(tx_fd);
      state.SkipWithError("no sockets");
      break;
    }
    socklen_t len = sizeof rcvbuf;
    getsockopt(rx_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    int on = 1;
    setsockopt(rx_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(rx_fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    rx.open(rx_fd);
    tx.open(tx_fd);
    tx.on_send = [&](utp_socket* s, const uint8_t* buf, size_t n) { trace.sent(s, buf, n); };
    rx.on_read = [&](const uint8_t* buf, size_t n, uint64_t arrived_us, uint64_t read_us, uint32_t dropped) {
      trace.read(buf, n, arrived_us, read_us, dropped);
    };
    if (probe) rx.on_mark = [&](Side::Mark m, int got, uint64_t at_us) { probe->mark(m, got, at_us); };
    tx.out = &data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const EndsApart ends;
    const EndsApart::Sending sending(ends);
    std::thread receiver([&] {
      pthread_setname_np(pthread_self(), "utp-rx");
      ends.receiving();
      while (received.load(std::memory_order_relaxed) < data.size() && !rx.failed &&
             std::chrono::steady_clock::now() < deadline)
        rx.poll_once();
      rusage used{};
      getrusage(RUSAGE_THREAD, &used);
      receiver_cpu_us += uint64_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000 +
                         uint64_t(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
      receiver_faults += uint64_t(used.ru_minflt + used.ru_majflt);
      done = true;
    });
    const uint64_t opened_us = utpbench::mono_us();
    tx.sock = utp_create_socket(tx.ctx);
    utp_connect(tx.sock, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr);
    while (!done) tx.poll_once();
    receiver.join();
    bool ok = received == data.size() && !rx.failed && !tx.failed;
    refused += tx.refused + rx.refused;
    tx.close();
    rx.close();
    const size_t first_stall = traced.stalls.size();
    trace.summarise(opened_us, delay_ms, &traced);
    if (probe) probe->account(traced.stalls, first_stall, stderr, &stalled);
    if (!ok) {
      state.SkipWithError("uTP transfer did not complete");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const NetLab::ImpairedCounts forwarder = l.impaired_counts();
  counted = counted && NetLab::udp_counters(l.core_namespace(1), &rx_after) &&
            NetLab::udp_counters(l.core_namespace(0), &tx_after);
  uint64_t smooth = 0;
  if (counted && state.iterations() > 0 &&
      !smooth_drops(l, size_t(state.iterations()) * (kPathBytes / utpbench::kDatagram), seconds, &smooth)) {
    state.SkipWithError("no control run");
    counted = false;
  }
  l.impair_udp(0, 0);
  if (!counted) {
    if (!state.error_occurred()) state.SkipWithError("no kernel counters");
    return;
  }
  state.counters["smooth_drops"] = double(smooth);
  state.SetBytesProcessed(int64_t(state.iterations() * kPathBytes));
  state.counters["rcvbuf_drops"] = double(rx_after.rcvbuf_errors - rx_before.rcvbuf_errors);
  state.counters["sndbuf_drops"] = double(tx_after.sndbuf_errors - tx_before.sndbuf_errors);
  state.counters["refused"] = double(refused);
  state.counters["rcvbuf_bytes"] = double(rcvbuf);
  for (int p = 0; p < PathTrace::kPhases; ++p)
    state.counters[std::string("lost_") + PathTrace::kPhaseNames[p]] = double(traced.lost[p]);
  state.counters["socket_drops"] = double(traced.socket_drops);
  state.counters["send_burst_1ms"] = double(traced.send_burst_1ms);
  state.counters["arrive_burst_1ms"] = double(traced.arrive_burst_1ms);
  state.counters["lost_burst_1ms"] = double(traced.lost_burst_1ms);
  state.counters["lost_in_reader_stall"] = double(traced.lost_in_reader_stall);
  state.counters["reader_stalls"] = double(traced.reader_stalls);
  if (probe) {
    using utpbench::StallProbe;
    state.counters["stall_ms"] = double(stalled.all.wall_us) / 1000;
    state.counters["stall_processor_ms"] = double(stalled.all.cpu_us) / 1000;
    state.counters["stall_waiting_ms"] = double(stalled.all.runq_us) / 1000;
    state.counters["stall_asleep_ms"] = double(stalled.all.asleep_us()) / 1000;
    state.counters["stall_faults"] = double(stalled.all.faults);
    for (int c = 0; c < StallProbe::kCauses; ++c) {
      state.counters[std::string("stalls_") + StallProbe::kCauseNames[c]] = double(stalled.stalls[c]);
      state.counters[std::string("lost_stalled_") + StallProbe::kCauseNames[c]] = double(stalled.lost[c]);
    }
  }
  state.counters["sends_per_ms"] = traced.sends_per_ms;
  state.counters["receiver_late_us"] = double(traced.receiver_late_us);
  state.counters["forwarder_late_us"] = double(traced.forwarder_late_us);
  state.counters["first_loss_ms"] = traced.first_loss_ms == UINT64_MAX ? -1.0 : double(traced.first_loss_ms);
  state.counters["slow_start_end_ms"] = double(traced.slow_start_end_ms);
  state.counters["narrowest_MBps"] = double(traced.narrowest_at_slow_start_end) / 1e6;
  state.counters["halvings"] = double(traced.halvings);
  state.counters["loss_episodes"] = double(traced.loss_episodes);
  state.counters["fwd_late_us"] = double(forwarder.most_late_us);
  state.counters["fwd_late_1ms"] = double(forwarder.late_1ms);
  state.counters["fwd_most_held"] = double(forwarder.most_held);
  state.counters["fwd_burst"] = double(forwarder.most_per_pass);
  state.counters["rx_faults"] = double(receiver_faults) / double(state.iterations());
  state.counters["rx_cpu_us_per_MiB"] = double(receiver_cpu_us) / double(state.iterations() * (kPathBytes >> 20));
}

// The path itself, without uTP: the control's evenly spaced bare datagrams
// at a set rate (the second argument, MB/s) through the forwarder's delay
// (the first, ms), to a receiver at the default buffer size. Where
// rcvbuf_drops rises, the host (the forwarder's thread or the reading
// one) stops keeping up at that rate, whatever a sender does; the
// forwarder's counters say whether it was the one.
void PathCeiling(benchmark::State& state) {
  NetLab& l = lab();
  if (!l.ok()) {
    state.SkipWithError(l.error().c_str());
    return;
  }
  if (!l.impair_udp(static_cast<int>(state.range(0)), 0)) {
    state.SkipWithError("no forwarder");
    return;
  }
  const double rate = double(state.range(1)) * 1e6;
  const size_t count = kPathBytes / utpbench::kDatagram;
  uint64_t drops = 0;
  bool ok = true;
  for (auto _ : state) {
    uint64_t run = 0;
    ok = ok && smooth_drops(l, count, double(kPathBytes) / rate, &run);
    drops += run;
  }
  const NetLab::ImpairedCounts forwarder = l.impaired_counts();
  l.impair_udp(0, 0);
  if (!ok) {
    state.SkipWithError("no control run");
    return;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPathBytes));
  state.counters["rcvbuf_drops"] = double(drops);
  state.counters["fwd_late_us"] = double(forwarder.most_late_us);
  state.counters["fwd_late_1ms"] = double(forwarder.late_1ms);
  state.counters["fwd_burst"] = double(forwarder.most_per_pass);
}

}  // namespace

BENCHMARK(PathCeiling)
    ->ArgsProduct({{20}, {40, 80, 160, 320}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(UtpPath)->Arg(20)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
