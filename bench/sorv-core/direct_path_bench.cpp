// peer.send of 64 KiB payloads between two core processes once their
// relayed connection has moved onto the direct uTP path (cores behind a hub
// of network namespaces, as in the direct-path tests), against the same
// bytes between the same two namespaces over bare TCP and as bare 1,200-byte
// UDP datagrams. Each iteration moves a batch of 16 payloads (1 MiB) and
// waits until the far side has all of it; compare bytes_per_second. The
// uTP path and the bare datagrams run again with 2 % of the datagrams the
// hub forwards dropped (the /2 runs), and, through the lab's forwarder in
// user space, with 20 ms added each way, without and with 2 % loss (the
// Delayed runs, argument: loss in percent; a second pair of cores whose path
// had the delay from the start; the bare datagrams' time leaves out the
// one-way delay, so that they show the path's rate).
//
// The relayed path the same way: peer.send of 64 KiB between two cores whose
// link stays on the test relay (no forwarding between their namespaces, so no
// direct path), against the same bytes spliced by the same relay thread
// between two bare TCP clients in the cores' namespaces (Relayed_BareRelay).
//
// Needs root (namespaces); run alone:
//   sorv_core_bench --benchmark_filter=DirectPath
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "swapped_pair.hpp"

namespace {

using namespace sorvtest;

constexpr size_t kPayload = 64 * 1024;
constexpr int kBatch = 16;
constexpr size_t kDatagram = 1200;

constexpr int kDelayMs = 20;

SwappedPair& pair() {
  static SwappedPair p;
  return p;
}

// Made only when a Delayed run asks for it.
SwappedPair& delayed_pair() {
  static SwappedPair p(kDelayMs);
  return p;
}

// Waits until `count` reaches `target`; false when it stalls for `idle`.
bool wait_count(const std::atomic<size_t>& count, size_t target,
                std::chrono::milliseconds idle = std::chrono::milliseconds(10000)) {
  size_t last = count.load();
  auto since = std::chrono::steady_clock::now();
  while (count.load() < target) {
    size_t now = count.load();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > idle) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// The two cores on their relayed link, kept there: forwarding is off.
struct RelayedPair {
  IceHubLab lab;
  std::string why;

  RelayedPair() {
    why = lab.start(false);
    if (!why.empty()) return;
    if (!lab.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000))
      why = "no peer notice";
    else if (lab.a->list().boolean("0.relay") != 1)
      why = "not relayed";
  }
};

RelayedPair& relayed() {
  static RelayedPair p;
  return p;
}

void peer_send_batches(benchmark::State& state, IceHubLab& lab);

// The argument is the share of UDP datagrams (percent) the hub drops
// between the namespaces, for the bare datagrams and the uTP path alike.
void BM_DirectPath_PeerSend(benchmark::State& state) {
  SwappedPair& p = pair();
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  if (!p.lab.lab.set_udp_loss(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no loss rule");
    return;
  }
  peer_send_batches(state, p.lab);
  p.lab.lab.set_udp_loss(0);
}

// The argument is the share of datagrams (percent) the forwarder drops.
void BM_DirectPath_PeerSendDelayed(benchmark::State& state) {
  SwappedPair& p = delayed_pair();
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  if (!p.lab.lab.impair_udp(kDelayMs, static_cast<int>(state.range(0)))) {
    state.SkipWithError("no forwarder");
    return;
  }
  peer_send_batches(state, p.lab);
  p.lab.lab.impair_udp(kDelayMs, 0);
}

void BM_Relayed_PeerSend(benchmark::State& state) {
  RelayedPair& p = relayed();
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  peer_send_batches(state, p.lab);
}

void peer_send_batches(benchmark::State& state, IceHubLab& lab) {
  std::vector<uint8_t> payload(kPayload, 0x5a);
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> short_payload{false};
  std::thread receiver([&] {
    while (!stop.load()) {
      Bytes got, data;
      if (!lab.cb->wait_frame(payload_frame, &got, 200)) continue;
      if (!find_bytes(got, "data", &data) || data.size() != kPayload) short_payload = true;
      received++;
    }
  });
  size_t target = 0, busy = 0;
  for (auto _ : state) {
    // The batch's requests go out back to back, as an app streaming a file
    // would send them; their answers are read afterwards. A busy link
    // answers 507 until its output drains: that payload is sent again.
    int ids[kBatch];
    for (int i = 0; i < kBatch; i++) ids[i] = lab.send_request(payload.data(), payload.size());
    for (int i = 0; i < kBatch; i++) {
      for (;;) {
        int id = ids[i];
        Reply r;
        lab.ca->wait_frame([id](const Bytes& f) { return ApiApp::reply_to(f, id); }, &r.frame);
        if (r.ok()) break;
        if (r.code() != 507) {
          state.SkipWithError(("peer.send: " + r.msg()).c_str());
          break;
        }
        busy++;
        std::this_thread::yield();
        ids[i] = lab.send_request(payload.data(), payload.size());
      }
    }
    target += kBatch;
    if (!wait_count(received, target)) {
      state.SkipWithError("payloads stopped arriving");
      break;
    }
  }
  stop = true;
  receiver.join();
  if (short_payload) state.SkipWithError("a payload arrived cut");
  state.SetBytesProcessed(static_cast<int64_t>(received.load() * kPayload));
  state.counters["busy_answers"] = static_cast<double>(busy);
}

// A connected pair between the cores' namespaces: the sender in A's, the
// receiver in B's, bound to B's address.
struct RawPair {
  int tx = -1, rx = -1;
  ~RawPair() {
    if (tx >= 0) close(tx);
    if (rx >= 0) close(rx);
  }
};

sockaddr_in address_of(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

bool bound_port(int fd, const std::string& ip, uint16_t* port) {
  sockaddr_in a = address_of(ip, 0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *port = ntohs(a.sin_port);
  return true;
}

bool tcp_pair(NetLab& lab, RawPair* out) {
  int listener = NetLab::socket_in(lab.core_namespace(1), AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  uint16_t port = 0;
  bool ok = listener >= 0 && bound_port(listener, lab.core_address(1), &port) && listen(listener, 1) == 0;
  out->tx = NetLab::socket_in(lab.core_namespace(0), AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  sockaddr_in to = address_of(lab.core_address(1), port);
  ok = ok && out->tx >= 0 && connect(out->tx, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) out->rx = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (listener >= 0) close(listener);
  return ok && out->rx >= 0;
}

bool udp_pair(NetLab& lab, RawPair* out) {
  out->rx = NetLab::socket_in(lab.core_namespace(1), AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  out->tx = NetLab::socket_in(lab.core_namespace(0), AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  uint16_t port = 0;
  if (out->rx < 0 || out->tx < 0 || !bound_port(out->rx, lab.core_address(1), &port)) return false;
  // Room for a whole batch, so that the receiver's pace drops nothing.
  int room = 8 << 20;
  setsockopt(out->rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  timeval tick{0, 100000};
  setsockopt(out->rx, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  sockaddr_in to = address_of(lab.core_address(1), port);
  return connect(out->tx, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

void BM_DirectPath_RawTcp(benchmark::State& state) {
  SwappedPair& p = pair();
  RawPair s;
  if (!p.why.empty() || !tcp_pair(p.lab.lab, &s)) {
    state.SkipWithError(p.why.empty() ? "no TCP pair" : p.why.c_str());
    return;
  }
  std::atomic<size_t> received{0};
  std::thread receiver([&] {
    std::vector<uint8_t> buf(kPayload);
    for (;;) {
      ssize_t n = recv(s.rx, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      received += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5a);
  size_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      size_t off = 0;
      while (off < payload.size()) {
        ssize_t n = send(s.tx, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    target += kBatch * kPayload;
    if (!wait_count(received, target)) {
      state.SkipWithError("bytes stopped arriving");
      break;
    }
  }
  shutdown(s.tx, SHUT_WR);
  receiver.join();
  state.SetBytesProcessed(static_cast<int64_t>(received.load()));
}

// Bare datagrams through the path as `impair` sets it up; `delay` (one
// way) is taken off each batch's time.
template <class Impair>
void raw_udp_batches(benchmark::State& state, SwappedPair& p, Impair impair, std::chrono::milliseconds delay) {
  RawPair s;
  if (!p.why.empty() || !udp_pair(p.lab.lab, &s)) {
    state.SkipWithError(p.why.empty() ? "no UDP pair" : p.why.c_str());
    return;
  }
  if (!impair(p.lab.lab, true)) {
    state.SkipWithError("no impairment");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::atomic<size_t> received{0};
  std::atomic<Clock::rep> last_arrival{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    uint8_t buf[2048];
    while (!stop.load()) {
      ssize_t n = recv(s.rx, buf, sizeof buf, 0);
      if (n > 0) {
        received += static_cast<size_t>(n);
        last_arrival = Clock::now().time_since_epoch().count();
      }
    }
  });
  std::vector<uint8_t> datagram(kDatagram, 0x5a);
  const size_t per_batch = (kBatch * kPayload + kDatagram - 1) / kDatagram;
  size_t target = 0, sent = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < per_batch; i++)
      if (send(s.tx, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(kDatagram)) sent += kDatagram;
    target += per_batch * kDatagram;
    // A lost datagram never comes: a short stall ends the wait, and the
    // loss shows in the counter. The batch's time ends at its last arrival,
    // so that the stall does not count against the path.
    wait_count(received, target, std::chrono::milliseconds(200) + delay);
    target = received.load();
    Clock::time_point end(Clock::duration(last_arrival.load()));
    end -= delay;
    if (end <= start) end = Clock::now() - delay;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  stop = true;
  receiver.join();
  impair(p.lab.lab, false);
  state.SetBytesProcessed(static_cast<int64_t>(received.load()));
  state.counters["lost_bytes"] = static_cast<double>(sent - received.load());
}

void BM_DirectPath_RawUdp1200(benchmark::State& state) {
  int loss = static_cast<int>(state.range(0));
  raw_udp_batches(
      state, pair(), [loss](NetLab& lab, bool on) { return lab.set_udp_loss(on ? loss : 0); },
      std::chrono::milliseconds(0));
}

void BM_DirectPath_RawUdp1200Delayed(benchmark::State& state) {
  int loss = static_cast<int>(state.range(0));
  raw_udp_batches(
      state, delayed_pair(), [loss](NetLab& lab, bool on) { return lab.impair_udp(kDelayMs, on ? loss : 0); },
      std::chrono::milliseconds(kDelayMs));
}

// A relay session between bare clients: a control connection and the joined
// session in B's namespace, the dialling peer in A's; bytes go A to B.
bool relay_pair(IceHubLab& lab, RawPair* out, int* control) {
  sockaddr_in relay = address_of(lab.lab.services_address(), lab.relay.port());
  auto dial = [&](int core) {
    int s = NetLab::socket_in(lab.lab.core_namespace(core), AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
    if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
      close(s);
      return -1;
    }
    return s;
  };
  auto send_all = [](int s, const std::vector<uint8_t>& b) {
    return send(s, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  auto read_n = [](int s, size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(s, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  };
  auto opening = [](uint8_t type, size_t len) {
    std::vector<uint8_t> b(len, 0x6b);
    b[0] = 'S';
    b[1] = '.';
    b[2] = type;
    return b;
  };
  *control = dial(1);
  if (*control < 0 || !send_all(*control, opening(0x16, sorv_test::kRelayHelloBytes))) return false;
  std::vector<uint8_t> session = read_n(*control, sorv_test::kSessionIdBytes);
  if (session.size() != sorv_test::kSessionIdBytes) return false;
  std::vector<uint8_t> hello = opening(0x12, sorv_test::kPeerHelloBytes);
  std::fill(hello.begin() + 35, hello.begin() + 67, 0);  // any host of that user
  out->tx = dial(0);
  if (out->tx < 0 || !send_all(out->tx, hello)) return false;
  std::vector<uint8_t> join = {'S', '.', 0x17};
  join.insert(join.end(), session.begin(), session.end());
  out->rx = dial(1);
  if (out->rx < 0 || !send_all(out->rx, join)) return false;
  return read_n(out->rx, hello.size()) == hello;
}

void BM_Relayed_BareRelay(benchmark::State& state) {
  RelayedPair& p = relayed();
  RawPair s;
  int control = -1;
  if (!p.why.empty() || !relay_pair(p.lab, &s, &control)) {
    state.SkipWithError(p.why.empty() ? "no relay session" : p.why.c_str());
    if (control >= 0) close(control);
    return;
  }
  std::atomic<size_t> received{0};
  std::thread receiver([&] {
    std::vector<uint8_t> buf(kPayload);
    for (;;) {
      ssize_t n = recv(s.rx, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      received += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5a);
  size_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      size_t off = 0;
      while (off < payload.size()) {
        ssize_t n = send(s.tx, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    target += kBatch * kPayload;
    if (!wait_count(received, target)) {
      state.SkipWithError("bytes stopped arriving");
      break;
    }
  }
  shutdown(s.tx, SHUT_WR);
  receiver.join();
  close(control);
  state.SetBytesProcessed(static_cast<int64_t>(received.load()));
}

}  // namespace

BENCHMARK(BM_Relayed_PeerSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Relayed_BareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_PeerSend)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_RawUdp1200)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_PeerSendDelayed)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_RawUdp1200Delayed)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
