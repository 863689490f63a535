// peer.send of 64 KiB payloads between two core processes once their
// relayed connection has moved onto the direct uTP path (cores behind a hub
// of network namespaces, as in the direct-path tests), against the same
// bytes between the same two namespaces over bare TCP and as bare 1,200-byte
// UDP datagrams. Each iteration moves a batch of 16 payloads (1 MiB) and
// waits until the far side has the batch before it, so the path stays busy
// as it would under an app streaming a file; compare bytes_per_second. The
// bare datagrams go at the pace their receiver reads them (it tells the
// sender the highest one it read, and the sender keeps at most what the
// receiver's buffer holds beyond it), so what they move is what the path
// and a receiver that keeps up carry, not what a receiver swamped by a
// sender faster than itself still got. The
// uTP path and the bare datagrams run again with 2 % of the datagrams the
// hub forwards dropped (the /2 runs), and, through the lab's forwarder in
// user space, with 20 ms added each way, without and with 2 % loss (the
// Delayed runs, argument: loss in percent; a second pair of cores whose path
// had the delay from the start). rcvbuf_drops: datagrams the kernel of the
// receiver's namespace dropped at a full socket buffer in the run.
//
// DirectPath_PeerSendRatio (argument: the delay each way, 0 or 20 ms) puts
// the three side by side in one run, each moving the same bytes with eight
// batches on their way, peer.send after a quarter as much again has opened
// its window: peer_MBps ÷ udp_MBps is `ratio`; tcp_MBps (no delay
// only: the forwarder delays UDP alone, and the kernel has no netem) is
// what sending several datagrams per system call would aim at.
//
// The relayed path: peer.send of 64 KiB between two cores whose link stays on
// the test relay (no forwarding between their namespaces, so no direct path),
// against the same bytes spliced by the same relay thread between two bare
// TCP clients in the cores' namespaces (Relayed_BareRelay). Both stream the
// same way: a batch goes out, then the iteration waits until the previous
// batch has arrived, so at most two batches are on their way. The bare
// sender's write returns once the kernel holds the bytes; the app takes the
// answers that have come meanwhile and waits only where a write would block
// (a busy answer: until the link says its output drained). The
// Relayed_PeerSendAnswered run keeps the older shape, where the app waits
// for every answer of a batch before it waits for the previous batch, which
// leaves the sending core idle while the far side catches up.
//
// sender_cpu_ms_per_MiB, in the relayed runs and the bare TCP ones: the CPU
// time (user and system) the sending side spent per MiB that arrived, the
// sending core process for peer.send, the thread that writes for the bare
// streams; receiver_cpu_ms_per_MiB the same of the receiving core process
// (peer.send) or the thread that reads (bare streams), and
// relay_cpu_ms_per_MiB of the relay's thread (relayed runs). On a machine
// whose cores are all busy, throughput follows what the costliest thread
// spends per byte rather than what the path carries.
//
// Needs root (namespaces); run alone:
//   sorv_core_bench --benchmark_filter=DirectPath
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <memory>
#include <sstream>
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

// A count that one thread raises and another waits on. The waiter sleeps
// until the count reaches its target, woken by the raise that gets there,
// so neither side spins and a batch's end is seen as soon as it happens.
class Tally {
 public:
  void add(size_t k) {
    if (n_.fetch_add(k) + k >= want_.load()) {
      std::lock_guard<std::mutex> l(m_);
      cv_.notify_all();
    }
  }
  size_t load() const { return n_.load(); }
  // Waits until the count reaches `target`; false when it stops moving for
  // `idle`.
  bool wait(size_t target, std::chrono::milliseconds idle = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> l(m_);
    want_.store(target);
    size_t last = n_.load();
    bool ok = true;
    while (!cv_.wait_for(l, idle, [&] { return n_.load() >= target; })) {
      size_t now = n_.load();
      if (now == last) {
        ok = false;
        break;
      }
      last = now;
    }
    want_.store(SIZE_MAX);
    return ok;
  }

 private:
  std::atomic<size_t> n_{0};
  std::atomic<size_t> want_{SIZE_MAX};
  std::mutex m_;
  std::condition_variable cv_;
};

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

// CPU time (user and system, all its threads) `pid` has used so far, in
// seconds; -1 when it cannot be read.
double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name may hold spaces: the fields are counted after its
  // closing parenthesis (the state is the third field; utime, stime the
  // 14th and 15th).
  size_t at = line.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(line.substr(at + 1));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double clock_seconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

// The CPU clock of another thread of this process.
clockid_t cpu_clock_of(std::thread& t) {
  clockid_t c = CLOCK_THREAD_CPUTIME_ID;
  if (pthread_getcpuclockid(t.native_handle(), &c) != 0) return CLOCK_THREAD_CPUTIME_ID;
  return c;
}

// Milliseconds of CPU per MiB of `bytes`; 0 when either is unknown.
double cpu_ms_per_mib(double seconds, size_t bytes) {
  return seconds > 0 && bytes > 0 ? seconds * 1e3 / (static_cast<double>(bytes) / (1 << 20)) : 0;
}

void peer_send_batches(benchmark::State& state, IceHubLab& lab);
void peer_send_stream(benchmark::State& state, IceHubLab& lab);

bool writable_notice(const Bytes& f) {
  std::string t;
  return find_text(f, "type", &t) && t == "writable";
}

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
  peer_send_stream(state, p.lab);
}

void BM_Relayed_PeerSendAnswered(benchmark::State& state) {
  RelayedPair& p = relayed();
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  peer_send_batches(state, p.lab);
}

// Counts the payloads B's app receives, checking each one's length where it
// lies, as an app would read it.
class PayloadCounter {
 public:
  explicit PayloadCounter(IceHubLab& lab) : lab_(lab), thread_([this] { run(); }) {}
  ~PayloadCounter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Tally received;
  std::atomic<bool> short_payload{false};

 private:
  void run() {
    while (!stop_.load()) {
      Bytes got;
      if (!lab_.cb->wait_frame(payload_frame, &got, 200)) continue;
      sorv_cbor_reader r;
      CborValue v;
      size_t n = 0;
      if (sorv_cbor_reader_find(&r, got.data(), got.size(), "data", &v) != 0 || !cbor_value_is_byte_string(&v) ||
          cbor_value_get_string_length(&v, &n) != CborNoError || n != kPayload)
        short_payload = true;
      received.add(1);
    }
  }
  IceHubLab& lab_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The requests of A's app that have no answer yet, and what it does with the
// answers as they come: a busy answer's payload goes out again once the link
// says its output has drained (a notice that comes after the busy answer).
class Answers {
 public:
  Answers(IceHubLab& lab, const std::vector<uint8_t>& payload) : lab_(lab), payload_(payload) {}

  void send() { open_.push_back(lab_.send_request(payload_.data(), payload_.size())); }

  // Takes the answers that have come, in order, without waiting for more;
  // a busy link is waited out, as a write to a full socket would be. With
  // `all`, waits until every request has its answer. False (and error())
  // on an error answer or an answer that does not come.
  bool take(bool all) {
    ApiApp& app = *lab_.ca;
    app.drain();
    size_t i = 0;
    while (error_.empty()) {
      while (i < app.inbox.size() && !relevant(app.inbox[i])) i++;
      if (i < app.inbox.size()) {
        Bytes f = std::move(app.inbox[i]);
        app.inbox.erase(app.inbox.begin() + static_cast<long>(i));
        handle(f);
        continue;
      }
      if (!want_writable_ && !(all && !open_.empty())) return true;
      Bytes f;
      if (!app.wait_frame([this](const Bytes& x) { return relevant(x); }, &f)) {
        error_ = want_writable_ ? "no writable notice after a busy answer" : "peer.send: no answer";
        break;
      }
      handle(f);
      i = 0;
    }
    return false;
  }
  const std::string& error() const { return error_; }
  size_t busy() const { return busy_; }

 private:
  static int answered(const Bytes& f, bool* ok) {
    for (const char* k : {"ack", "err"}) {
      sorv_cbor_reader r;
      CborValue v;
      int32_t id;
      if (sorv_cbor_reader_find(&r, f.data(), f.size(), k, &v) == 0 && sorv_cbor_value_get_int(&v, &id) == 0) {
        *ok = k[0] == 'a';
        return id;
      }
    }
    return -1;
  }
  bool relevant(const Bytes& f) const {
    if (writable_notice(f)) return true;
    bool ok = false;
    int id = answered(f, &ok);
    return id >= 0 && std::find(open_.begin(), open_.end(), id) != open_.end();
  }
  void handle(const Bytes& f) {
    if (writable_notice(f)) {
      // A notice from before the busy answer says nothing about it.
      if (!want_writable_) return;
      want_writable_ = false;
      for (; turned_away_ > 0; turned_away_--) send();
      return;
    }
    bool ok = false;
    int id = answered(f, &ok);
    open_.erase(std::find(open_.begin(), open_.end(), id));
    if (ok) return;
    Reply r{f};
    if (r.code() != 507) {
      error_ = "peer.send: " + r.msg();
      return;
    }
    turned_away_++;
    busy_++;
    want_writable_ = true;
  }

  IceHubLab& lab_;
  const std::vector<uint8_t>& payload_;
  std::deque<int> open_;
  size_t turned_away_ = 0, busy_ = 0;
  bool want_writable_ = false;
  std::string error_;
};

// Waits until `target` payloads have arrived, taking A's answers meanwhile,
// as an app streaming a file reads its link while it writes: payloads a busy
// link turned away after the last look at the answers go out again once it
// says it drained, so the wait never hangs on a payload nobody resends. The
// answers are looked at whenever no payload has come for a short while.
// False (and *why) on an error answer, or when nothing arrives for 10 s.
bool await_payloads(PayloadCounter& counter, Answers& answers, size_t target, std::string* why) {
  auto stalled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.received.load() < target) {
    if (!answers.take(false)) {
      *why = answers.error();
      return false;
    }
    size_t before = counter.received.load();
    counter.received.wait(target, std::chrono::milliseconds(2));
    if (counter.received.load() > before) stalled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (std::chrono::steady_clock::now() > stalled) {
      *why = "payloads stopped arriving";
      return false;
    }
  }
  return true;
}

// Streams batches of payloads as stream_batches does with bare bytes: a batch
// goes out, the answers that have come are taken, and the iteration waits
// until the previous batch has arrived, taking the answers that come
// meanwhile. The bytes counted are those that arrived while the clock ran.
void peer_send_stream(benchmark::State& state, IceHubLab& lab) {
  std::vector<uint8_t> payload(kPayload, 0x5a);
  lab.ca->set_send_buffer(kBatch * static_cast<int>(kPayload) * 2);
  PayloadCounter counter(lab);
  Answers answers(lab, payload);
  size_t sent = 0;
  bool failed = false;
  const pid_t sender = lab.a->proc->pid(), receiver = lab.b->proc->pid();
  const double cpu_before = process_cpu_seconds(sender);
  const double rx_cpu_before = process_cpu_seconds(receiver);
  const double relay_cpu_before = lab.relay.cpu_seconds();
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) answers.send();
    sent += kBatch;
    if (!await_payloads(counter, answers, sent - kBatch, &why)) {
      state.SkipWithError(why.c_str());
      failed = true;
      break;
    }
  }
  size_t in_time = counter.received.load();
  const double cpu = process_cpu_seconds(sender) - cpu_before;
  const double rx_cpu = process_cpu_seconds(receiver) - rx_cpu_before;
  const double relay_cpu = lab.relay.cpu_seconds() - relay_cpu_before;
  if (!failed && !answers.take(true)) {
    state.SkipWithError(answers.error().c_str());
    failed = true;
  }
  if (!failed && !counter.received.wait(sent)) state.SkipWithError("payloads stopped arriving");
  counter.stop();
  if (counter.short_payload) state.SkipWithError("a payload arrived cut");
  state.SetBytesProcessed(static_cast<int64_t>(in_time * kPayload));
  state.counters["busy_answers"] = static_cast<double>(answers.busy());
  state.counters["sender_cpu_ms_per_MiB"] = cpu_before < 0 ? 0 : cpu_ms_per_mib(cpu, in_time * kPayload);
  state.counters["receiver_cpu_ms_per_MiB"] = rx_cpu_before < 0 ? 0 : cpu_ms_per_mib(rx_cpu, in_time * kPayload);
  state.counters["relay_cpu_ms_per_MiB"] = relay_cpu_before < 0 ? 0 : cpu_ms_per_mib(relay_cpu, in_time * kPayload);
}

// Keeps the link busy the way an app streaming a file would: a batch's
// requests go out back to back and their answers are read afterwards, while
// the previous batch is still on its way; an iteration waits only until that
// previous batch has arrived, so the path never runs dry between batches.
// The bytes counted are those that arrived while the clock ran.
void peer_send_batches(benchmark::State& state, IceHubLab& lab) {
  std::vector<uint8_t> payload(kPayload, 0x5a);
  lab.ca->set_send_buffer(kBatch * static_cast<int>(kPayload) * 2);
  PayloadCounter counter(lab);
  Tally& received = counter.received;
  size_t sent = 0, busy = 0;
  bool failed = false;
  for (auto _ : state) {
    // Notices of drained output that no busy answer waited for.
    std::erase_if(lab.ca->inbox, writable_notice);
    std::vector<int> ids;
    for (int i = 0; i < kBatch; i++) ids.push_back(lab.send_request(payload.data(), payload.size()));
    while (!ids.empty() && !failed) {
      size_t turned_away = 0;
      for (int id : ids) {
        Reply r;
        lab.ca->wait_frame([id](const Bytes& f) { return ApiApp::reply_to(f, id); }, &r.frame);
        if (r.ok()) continue;
        if (r.code() != 507) {
          state.SkipWithError(("peer.send: " + r.msg()).c_str());
          failed = true;
          break;
        }
        turned_away++;
      }
      ids.clear();
      if (failed || turned_away == 0) break;
      // A busy link says when its output has drained (at least once after
      // its last busy answer); what it turned away goes out again then.
      busy += turned_away;
      if (!lab.ca->wait_frame(writable_notice, nullptr)) {
        state.SkipWithError("no writable notice after a busy answer");
        failed = true;
        break;
      }
      for (size_t i = 0; i < turned_away; i++) ids.push_back(lab.send_request(payload.data(), payload.size()));
    }
    if (failed) break;
    sent += kBatch;
    if (!received.wait(sent - kBatch)) {
      state.SkipWithError("payloads stopped arriving");
      failed = true;
      break;
    }
  }
  size_t in_time = received.load();
  if (!failed && !received.wait(sent)) state.SkipWithError("payloads stopped arriving");
  counter.stop();
  if (counter.short_payload) state.SkipWithError("a payload arrived cut");
  state.SetBytesProcessed(static_cast<int64_t>(in_time * kPayload));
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

// Batches of payloads through a bare byte stream, paced like
// peer_send_batches: an iteration waits until the previous batch has
// arrived, and the bytes counted are those that arrived while the clock ran.
void stream_batches(benchmark::State& state, RawPair& s, const TestRelay* relay = nullptr) {
  Tally received;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(kPayload);
    for (;;) {
      ssize_t n = recv(s.rx, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      received.add(static_cast<size_t>(n));
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5a);
  size_t target = 0;
  bool failed = false;
  const clockid_t receiver_clock = cpu_clock_of(receiver);
  const double cpu_before = thread_cpu_seconds();
  const double rx_cpu_before = clock_seconds(receiver_clock);
  const double relay_cpu_before = relay ? relay->cpu_seconds() : -1;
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
    if (!received.wait(target - kBatch * kPayload)) {
      state.SkipWithError("bytes stopped arriving");
      failed = true;
      break;
    }
  }
  size_t in_time = received.load();
  const double cpu = thread_cpu_seconds() - cpu_before;
  const double rx_cpu = clock_seconds(receiver_clock) - rx_cpu_before;
  const double relay_cpu = relay ? relay->cpu_seconds() - relay_cpu_before : 0;
  if (!failed && !received.wait(target)) state.SkipWithError("bytes stopped arriving");
  shutdown(s.tx, SHUT_WR);
  receiver.join();
  state.SetBytesProcessed(static_cast<int64_t>(in_time));
  state.counters["sender_cpu_ms_per_MiB"] = cpu_ms_per_mib(cpu, in_time);
  state.counters["receiver_cpu_ms_per_MiB"] = cpu_ms_per_mib(rx_cpu, in_time);
  if (relay) state.counters["relay_cpu_ms_per_MiB"] = relay_cpu_before < 0 ? 0 : cpu_ms_per_mib(relay_cpu, in_time);
}

void BM_DirectPath_RawTcp(benchmark::State& state) {
  SwappedPair& p = pair();
  RawPair s;
  if (!p.why.empty() || !tcp_pair(p.lab.lab, &s)) {
    state.SkipWithError(p.why.empty() ? "no TCP pair" : p.why.c_str());
    return;
  }
  stream_batches(state, s);
}

// Bare datagrams from s.tx to s.rx at the pace the receiver reads them:
// each carries its number, and the sender keeps at most `window` of them
// beyond the highest one read, so a receiver whose buffer holds the window
// never drops one, and what the path loses does not hold the sender back.
// The count of those read is `read`.
class PacedDatagrams {
 public:
  PacedDatagrams(const RawPair& s, size_t window) : s_(s), window_(window), thread_([this] { receive(); }) {}
  ~PacedDatagrams() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Sends n more; false when the receiver stopped reading for seconds.
  bool send(size_t n) {
    std::vector<uint8_t> datagram(kDatagram, 0x5a);
    for (size_t i = 0; i < n; i++, next_++) {
      if (next_ >= window_ && !front_.wait(next_ - window_ + 1)) return false;
      memcpy(datagram.data(), &next_, sizeof next_);
      if (::send(s_.tx, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(kDatagram)) return false;
    }
    return true;
  }
  size_t sent() const { return next_; }
  Tally read;

 private:
  void receive() {
    uint8_t buf[2048];
    while (!stop_.load()) {
      ssize_t n = recv(s_.rx, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(size_t))) continue;
      size_t number;
      memcpy(&number, buf, sizeof number);
      read.add(1);
      size_t front = front_.load();
      if (number >= front) front_.add(number + 1 - front);
    }
  }
  const RawPair& s_;
  const size_t window_;
  size_t next_ = 0;
  Tally front_;  // one past the highest number read
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams the kernel of B's namespace dropped at a full socket buffer, so
// far.
uint64_t rcvbuf_drops(NetLab& lab) {
  NetLab::UdpCounters c;
  return NetLab::udp_counters(lab.core_namespace(1), &c) ? c.rcvbuf_errors : 0;
}

// What the receiver's buffer (8 MiB, doubled by the kernel for its own
// overhead) holds of 1,200-byte datagrams with room to spare.
constexpr size_t kDatagramWindow = 4096;

// Bare datagrams through the path as `impair` sets it up, paced like
// peer_send_batches: an iteration sends a batch at the pace the receiver
// reads (PacedDatagrams) and waits until the previous batch has arrived;
// the bytes counted are those that arrived while the clock ran.
template <class Impair>
void raw_udp_batches(benchmark::State& state, SwappedPair& p, Impair impair) {
  RawPair s;
  if (!p.why.empty() || !udp_pair(p.lab.lab, &s)) {
    state.SkipWithError(p.why.empty() ? "no UDP pair" : p.why.c_str());
    return;
  }
  if (!impair(p.lab.lab, true)) {
    state.SkipWithError("no impairment");
    return;
  }
  uint64_t drops = rcvbuf_drops(p.lab.lab);
  PacedDatagrams d(s, kDatagramWindow);
  const size_t per_batch = (kBatch * kPayload + kDatagram - 1) / kDatagram;
  size_t target = 0;
  for (auto _ : state) {
    if (!d.send(per_batch)) {
      state.SkipWithError("datagrams stopped arriving");
      break;
    }
    // A lost datagram never comes: a short stall ends the wait.
    d.read.wait(target, std::chrono::milliseconds(200));
    target = d.sent();
  }
  size_t in_time = d.read.load();
  d.read.wait(d.sent(), std::chrono::milliseconds(200));
  d.stop();
  impair(p.lab.lab, false);
  state.SetBytesProcessed(static_cast<int64_t>(in_time * kDatagram));
  state.counters["lost_bytes"] = static_cast<double>((d.sent() - d.read.load()) * kDatagram);
  state.counters["rcvbuf_drops"] = static_cast<double>(rcvbuf_drops(p.lab.lab) - drops);
}

void BM_DirectPath_RawUdp1200(benchmark::State& state) {
  int loss = static_cast<int>(state.range(0));
  raw_udp_batches(state, pair(), [loss](NetLab& lab, bool on) { return lab.set_udp_loss(on ? loss : 0); });
}

void BM_DirectPath_RawUdp1200Delayed(benchmark::State& state) {
  int loss = static_cast<int>(state.range(0));
  raw_udp_batches(state, delayed_pair(),
                  [loss](NetLab& lab, bool on) { return lab.impair_udp(kDelayMs, on ? loss : 0); });
}

// Streams the bytes of `batches` batches through peer.send, keeping
// `ahead` batches on their way; MB/s from the first send to the last
// arrival, or 0 with *why.
double stream_peer_send(IceHubLab& lab, int batches, int ahead, std::string* why) {
  std::vector<uint8_t> payload(kPayload, 0x5a);
  lab.ca->set_send_buffer(ahead * kBatch * static_cast<int>(kPayload));
  PayloadCounter counter(lab);
  Answers answers(lab, payload);
  auto arrived = [&](size_t target) { return await_payloads(counter, answers, target, why); };
  auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < batches && why->empty(); b++) {
    for (int i = 0; i < kBatch; i++) answers.send();
    if (b >= ahead) arrived(static_cast<size_t>((b - ahead + 1) * kBatch));
  }
  if (why->empty() && arrived(static_cast<size_t>(batches * kBatch)) && !answers.take(true)) *why = answers.error();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  counter.stop();
  if (counter.short_payload) *why = "a payload arrived cut";
  return why->empty() ? static_cast<double>(batches) * kBatch * kPayload / seconds / 1e6 : 0;
}

// The same bytes as bare datagrams at the pace the receiver reads them.
double stream_datagrams(NetLab& lab, int batches, std::string* why) {
  RawPair s;
  if (!udp_pair(lab, &s)) {
    *why = "no UDP pair";
    return 0;
  }
  const size_t total = (static_cast<size_t>(batches) * kBatch * kPayload + kDatagram - 1) / kDatagram;
  PacedDatagrams d(s, kDatagramWindow);
  auto start = std::chrono::steady_clock::now();
  if (!d.send(total) || !d.read.wait(total)) *why = "datagrams stopped arriving";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return why->empty() ? static_cast<double>(total) * kDatagram / seconds / 1e6 : 0;
}

// The same bytes over one TCP connection.
double stream_tcp(NetLab& lab, int batches, std::string* why) {
  RawPair s;
  if (!tcp_pair(lab, &s)) {
    *why = "no TCP pair";
    return 0;
  }
  const size_t total = static_cast<size_t>(batches) * kBatch * kPayload;
  Tally received;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(kPayload);
    for (;;) {
      ssize_t n = recv(s.rx, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      received.add(static_cast<size_t>(n));
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5a);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total;) {
    ssize_t n = send(s.tx, payload.data(), std::min(payload.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (!received.wait(total)) *why = "bytes stopped arriving";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shutdown(s.tx, SHUT_WR);
  receiver.join();
  return why->empty() ? static_cast<double>(total) / seconds / 1e6 : 0;
}

void BM_DirectPath_PeerSendRatio(benchmark::State& state) {
  const int delay = static_cast<int>(state.range(0));
  SwappedPair& p = delay ? delayed_pair() : pair();
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  if (delay ? !p.lab.lab.impair_udp(kDelayMs, 0) : !p.lab.lab.set_udp_loss(0)) {
    state.SkipWithError("no path");
    return;
  }
  constexpr int kBatches = 128, kAhead = 8;
  std::string why;
  double peer = 0, udp = 0, tcp = 0;
  uint64_t drops = 0;
  // The link's window opens first, as on a link that has been carrying
  // traffic: bare datagrams and TCP have no window to open.
  stream_peer_send(p.lab, kBatches / 4, kAhead, &why);
  for (auto _ : state) {
    if (!why.empty()) break;
    uint64_t before = rcvbuf_drops(p.lab.lab);
    peer = stream_peer_send(p.lab, kBatches, kAhead, &why);
    drops = rcvbuf_drops(p.lab.lab) - before;
    if (why.empty()) udp = stream_datagrams(p.lab.lab, kBatches, &why);
    if (why.empty() && delay == 0) tcp = stream_tcp(p.lab.lab, kBatches, &why);
  }
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.counters["peer_MBps"] = peer;
  state.counters["udp_MBps"] = udp;
  state.counters["tcp_MBps"] = tcp;
  state.counters["ratio"] = udp > 0 ? peer / udp : 0;
  state.counters["peer_rcvbuf_drops"] = static_cast<double>(drops);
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
  stream_batches(state, s, &p.lab.relay);
  close(control);
}

}  // namespace

BENCHMARK(BM_Relayed_PeerSend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Relayed_PeerSendAnswered)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Relayed_BareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_PeerSend)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_RawUdp1200)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_PeerSendDelayed)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectPath_PeerSendRatio)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DirectPath_RawUdp1200Delayed)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
