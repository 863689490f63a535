// Moving 64 MiB over loopback three ways, each side on its own thread:
//   Utp      two library contexts, each on its own UDP socket;
//   Tcp      one TCP connection (the kernel's reliable stream);
//   Udp1200  raw 1,200-byte datagrams sent one at a time, the receiver
//            draining them: the rate at which datagrams of that size can go
//            out at all, the ceiling for any protocol built on them.
// Compare bytes_per_second of Utp with the other two.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "utp/utp.hpp"
#include "utp_side.hpp"

namespace {

using utpbench::kDatagram;
using utpbench::Side;

constexpr size_t kBytes = 64u << 20;

// The block is built on the first call and then shared. Each benchmark calls this before its
// timing loop, so generating the data is not in the measured time. The seed is fixed, so every run
// sends the same bytes, and kBytes is a multiple of 8, so the 8-byte steps fill the string to its
// end.
const std::string& payload() {
  static const std::string data = [] {
    std::string s(kBytes, '\0');
    std::mt19937_64 r(1);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = r();
      memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

// The caller owns the returned descriptor. The kernel may grant less than the 4 MiB asked for,
// since it caps both sizes at the system's limits.
int udp_socket(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind left the port at zero, so the kernel chose one; the address has to be read back
  // before a peer can send to it.
  socklen_t len = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  return fd;
}

void Utp(benchmark::State& state) {
  const std::string& data = payload();
  for (auto _ : state) {
    std::atomic<size_t> received{0};
    // Set by the receiving thread however its loop ends: all bytes in, a failure or the deadline.
    // The sending loop watches only this flag, so it cannot outlast the receiver.
    std::atomic<bool> done{false};
    Side rx, tx;
    rx.received = &received;
    tx.received = &received;
    sockaddr_in rx_addr{}, tx_addr{};
    rx.open(udp_socket(&rx_addr));
    tx.open(udp_socket(&tx_addr));
    tx.out = &data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::thread receiver([&] {
      while (received.load(std::memory_order_relaxed) < data.size() && !rx.failed &&
             std::chrono::steady_clock::now() < deadline)
        rx.poll_once();
      done = true;
    });
    // From here until the join each context is driven by one thread only, tx by this one and rx by
    // the receiver; what they share are the two atomics.
    tx.sock = utp_create_socket(tx.ctx);
    utp_connect(tx.sock, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr);
    while (!done) tx.poll_once();
    receiver.join();
    bool ok = received == data.size() && !rx.failed && !tx.failed;
    tx.close();
    rx.close();
    if (!ok) {
      state.SkipWithError("uTP transfer did not complete");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void Tcp(benchmark::State& state) {
  const std::string& data = payload();
  for (auto _ : state) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // A plain integer is enough: only the receiver writes it, and this thread reads it after the
    // join.
    size_t got = 0;
    std::thread receiver([&] {
      int fd = accept(lfd, nullptr, nullptr);
      static thread_local char buf[1 << 16];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero is the end of the stream, which comes once the sender closes its descriptor; that
        // close has to precede the join, or both threads would wait on each other.
        if (n <= 0) break;
        got += size_t(n);
      }
      ::close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    size_t off = 0;
    while (off < data.size()) {
      // A write may take less than it was offered, so the offset moves by what was taken.
      ssize_t n = write(fd, data.data() + off, std::min<size_t>(data.size() - off, 1 << 16));
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
    receiver.join();
    ::close(lfd);
    if (got != data.size()) {
      state.SkipWithError("TCP transfer did not complete");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void Udp1200(benchmark::State& state) {
  const std::string& data = payload();
  for (auto _ : state) {
    sockaddr_in rx_addr{}, tx_addr{};
    int rx = udp_socket(&rx_addr);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);  // blocking: each datagram waits for buffer room
    int buf = 4 << 20;
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    (void)tx_addr;
    std::atomic<bool> sent_all{false};
    size_t got = 0;
    std::thread receiver([&] {
      char b[2048];
      for (;;) {
        // A datagram socket has no end of stream, so the wait is limited to 1 ms to let the loop
        // look at sent_all again.
        pollfd p{rx, POLLIN, 0};
        ::poll(&p, 1, 1);
        ssize_t n;
        bool any = false;
        while ((n = recv(rx, b, sizeof b, 0)) > 0) {
          got += size_t(n);
          any = true;
        }
        // An empty pass alone is no reason to stop, as the reader may simply be ahead of the
        // sender.
        if (!any && sent_all) break;
      }
    });
    for (size_t off = 0; off < data.size(); off += kDatagram) {
      // At 1,200 bytes, 64 MiB makes 55,924 full datagrams and a last one of 64 bytes.
      size_t n = std::min(kDatagram, data.size() - off);
      (void)sendto(tx, data.data() + off, n, 0, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr);
    }
    sent_all = true;
    receiver.join();
    ::close(tx);
    ::close(rx);
    state.counters["delivered"] = double(got) / double(data.size());
  }
  // This counts the bytes offered to the socket, dropped or not; the share that arrived is in
  // delivered, which holds the last iteration's value.
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

}  // namespace

// The work is spread over two threads, so the rate is taken from wall time and not from the main
// thread's processor time.
BENCHMARK(Utp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Udp1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
