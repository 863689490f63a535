// The library's own work per mebibyte moved, on each end, while 64 MiB go
// over an in-memory link on a virtual clock: 200 MB/s with the first
// argument's microseconds each way and a queue of 256 KiB in front of it,
// which drops what overflows it as a socket buffer would; the second adds
// random loss (per mille). At 100 us a window is a few hundred packets,
// at 2 ms some 700. No kernel and no real clock: the same packets,
// acknowledgements and losses in every run. Each end's loop comes round
// every 50 us at most. Its passes (its datagrams, acknowledgements,
// timers, and the sender's writes) run in sender_pass and receiver_pass,
// so the time spent in them is the library's (with the callbacks' copy of
// each datagram into the link and a byte count per read, which a
// program's socket layer does at least).
//
// Counters: sender_ns_per_MiB and receiver_ns_per_MiB (steady clock around
// the passes: pin the run to one core), sender_instr_per_MiB and
// receiver_instr_per_MiB where the processor's counters can be read (perf
// events; a virtual machine often has none), and the sender's acks_per_MiB
// (datagrams it took in), fast_resends (packets taken as lost ahead of
// their timer) and timeouts. For instruction counts where no counter is
// at hand, run the benchmark under callgrind, collecting inside one end's
// passes; the counts are the same in every run:
//
//   valgrind --tool=callgrind --toggle-collect='*sender_pass*' utp_bench --benchmark_filter=UtpCpu/100/0/
//   callgrind_annotate callgrind.out.<pid>
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine.hpp"
#include "harness.hpp"
#include "utp/utp.hpp"

namespace {

constexpr size_t kBytes = 64u << 20;
constexpr uint64_t kRate = 200'000'000;  // bytes per second, each way
constexpr uint64_t kQueueBytes = 256u << 10;
// Each end's loop comes round at most this often, taking in what arrived
// meanwhile (about eight full datagrams at the link's rate) in one pass.
constexpr uint64_t kLoopUs = 50;
constexpr size_t kSlots = 8192;
constexpr size_t kSlotBytes = 1500;

// The processor's count of user-space instructions retired by this thread;
// -1 when the kernel gives no counter (no PMU, or perf events not allowed).
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint64_t read_now() const {
    uint64_t v = 0;
    if (::read(fd_, &v, sizeof v) != ssize_t(sizeof v)) return 0;
    return v;
  }

 private:
  int fd_ = -1;
};

// One direction of the link: a rate, a delay and a queue that drops what
// overflows it, holding datagrams in fixed slots so that sending allocates
// nothing.
struct Lane {
  struct Slot {
    uint64_t at;
    uint32_t len;
    uint8_t bytes[kSlotBytes];
  };
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  size_t head = 0, count = 0;
  uint64_t busy_until = 0;
  uint64_t delay_us = 0;
  double loss = 0;
  std::mt19937_64 rng{7};

  void send(uint64_t now, const uint8_t* buf, size_t len) {
    if (busy_until < now) busy_until = now;
    if ((busy_until - now) * kRate / 1'000'000 + len > kQueueBytes || count == kSlots || len > kSlotBytes) return;
    busy_until += (len * 1'000'000 + kRate - 1) / kRate;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    Slot& s = slots[(head + count++) % kSlots];
    s.at = busy_until + delay_us;
    s.len = uint32_t(len);
    memcpy(s.bytes, buf, len);
  }
  uint64_t next_at() const { return count == 0 ? UINT64_MAX : slots[head].at; }
};

struct End {
  utp_context* ctx = nullptr;
  utp_socket* sock = nullptr;
  sockaddr_in addr{};
  Lane* out = nullptr;
  uint64_t* now = nullptr;
  uint64_t received = 0;
  uint64_t datagrams_in = 0;
  const std::string* data = nullptr;
  size_t off = 0;
  bool connected = false;

  static End& of(utp_callback_arguments* a) { return *static_cast<End*>(utp_context_get_userdata(a->context)); }

  void open(uint8_t last_octet, uint64_t* clock) {
    now = clock;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(4000 + last_octet));
    addr.sin_addr.s_addr = htonl(0x7f000000u | last_octet);
    ctx = utp_init(2);
    utp_context_set_userdata(ctx, this);
    utp_set_callback(ctx, UTP_SENDTO, [](utp_callback_arguments* a) -> uint64_t {
      End& e = of(a);
      e.out->send(*e.now, a->buf, a->len);
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_READ, [](utp_callback_arguments* a) -> uint64_t {
      of(a).received += a->len;
      utp_read_drained(a->socket);
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_STATE_CHANGE, [](utp_callback_arguments* a) -> uint64_t {
      if (a->state == UTP_STATE_CONNECT) of(a).connected = true;
      if (a->state == UTP_STATE_CONNECT || a->state == UTP_STATE_WRITABLE) of(a).pump();
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_ACCEPT, [](utp_callback_arguments* a) -> uint64_t {
      of(a).sock = a->socket;
      return 0;
    });
    utp_set_callback(ctx, UTP_GET_MILLISECONDS, [](utp_callback_arguments* a) -> uint64_t { return *of(a).now / 1000; });
    utp_set_callback(ctx, UTP_GET_MICROSECONDS, [](utp_callback_arguments* a) -> uint64_t { return *of(a).now; });
    utp_set_callback(ctx, UTP_GET_RANDOM, [](utp_callback_arguments*) -> uint64_t { return 12345; });
  }

  void pump() {
    while (sock != nullptr && data != nullptr && off < data->size()) {
      ssize_t n = utp_write(sock, data->data() + off, std::min<size_t>(data->size() - off, 1 << 16));
      if (n <= 0) return;
      off += size_t(n);
    }
  }
};

// One pass of an end's loop: every datagram due, then its acknowledgements
// and timers, and the sender's writes. Kept out of line so that a profile
// names each end's share.
void pass(End& e, Lane& in, const sockaddr_in& from, uint64_t now) {
  while (in.count > 0 && in.slots[in.head].at <= now) {
    const Lane::Slot& s = in.slots[in.head];
    ++e.datagrams_in;
    utp_process_udp(e.ctx, s.bytes, s.len, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    in.head = (in.head + 1) % kSlots;
    --in.count;
  }
  utp_issue_deferred_acks(e.ctx);
  utp_check_timeouts(e.ctx);
  e.pump();
}

[[gnu::noinline]] void sender_pass(End& e, Lane& in, const sockaddr_in& from, uint64_t now) {
  pass(e, in, from, now);
}

[[gnu::noinline]] void receiver_pass(End& e, Lane& in, const sockaddr_in& from, uint64_t now) {
  pass(e, in, from, now);
}

// Time and, where counted, instructions spent in calls on one end.
struct Spent {
  uint64_t ns = 0;
  uint64_t instructions = 0;
};

template <class F>
void measure(const InstructionCounter& counter, Spent& into, F&& f) {
  uint64_t i0 = counter.ok() ? counter.read_now() : 0;
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  into.ns += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  if (counter.ok()) into.instructions += counter.read_now() - i0;
}

void UtpCpu(benchmark::State& state) {
  InstructionCounter counter;
  const std::string data = utptest::pattern(kBytes, 5);
  for (auto _ : state) {
    uint64_t now = 5'000'000'000;
    Lane to_rx, to_tx;
    to_rx.delay_us = to_tx.delay_us = uint64_t(state.range(0));
    to_rx.loss = to_tx.loss = double(state.range(1)) / 1000;
    End tx, rx;
    tx.open(1, &now);
    rx.open(2, &now);
    tx.out = &to_rx;
    rx.out = &to_tx;
    tx.data = &data;
    tx.sock = utp_create_socket(tx.ctx);
    utp_connect(tx.sock, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr);
    Spent sent, received;
    const uint64_t give_up = now + 600'000'000;
    while (rx.received < data.size() && now < give_up) {
      uint64_t next = now + 1000;
      if (to_rx.next_at() < next) next = to_rx.next_at();
      if (to_tx.next_at() < next) next = to_tx.next_at();
      int64_t wait = utp_pace_wait_us(tx.ctx);
      if (wait >= 0 && now + uint64_t(wait) < next) next = now + uint64_t(wait);
      if (next < now + kLoopUs) next = now + kLoopUs;
      now = next;
      measure(counter, received, [&] { receiver_pass(rx, to_rx, tx.addr, now); });
      measure(counter, sent, [&] { sender_pass(tx, to_tx, rx.addr, now); });
    }
    if (rx.received != data.size()) {
      state.SkipWithError("the stream did not arrive whole");
      break;
    }
    const double mib = double(kBytes) / double(1u << 20);
    state.counters["sender_ns_per_MiB"] = double(sent.ns) / mib;
    state.counters["receiver_ns_per_MiB"] = double(received.ns) / mib;
    if (counter.ok()) {
      state.counters["sender_instr_per_MiB"] = double(sent.instructions) / mib;
      state.counters["receiver_instr_per_MiB"] = double(received.instructions) / mib;
    }
    state.counters["acks_per_MiB"] = double(tx.datagrams_in) / mib;
    state.counters["fast_resends"] = double(tx.sock->fast_resends);
    state.counters["timeouts"] = double(tx.sock->timeouts_fired);
    utp_destroy(tx.ctx);
    utp_destroy(rx.ctx);
  }
}

}  // namespace

BENCHMARK(UtpCpu)
    ->Args({100, 0})
    ->Args({100, 10})
    ->Args({2000, 0})
    ->Args({2000, 10})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
