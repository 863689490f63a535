// One end of a uTP transfer for the library's benchmarks: a context on its
// own UDP socket, driven by the thread that calls poll_once, as a program's
// loop drives it: datagrams in, acknowledgements, time-outs, and a wait no
// longer than the library's pace asks. The sender side writes `out` as the
// window takes it; every side counts the bytes it read into `received`.
//
// Thread safety: one thread per side; `received` may be read from any.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "utp/utp.hpp"

namespace utpbench {

constexpr size_t kDatagram = 1200;

inline uint64_t mono_us() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Side {
  int fd = -1;
  utp_context* ctx = nullptr;
  utp_socket* sock = nullptr;
  std::mt19937 rng{std::random_device{}()};
  const std::string* out = nullptr;  // the sender's bytes
  size_t off = 0;
  std::atomic<size_t>* received = nullptr;
  uint64_t refused = 0;  // datagrams the socket would not take (a loss like any other)
  bool failed = false;
  // Optional watchers, for a trace of the run. on_send sees every datagram
  // the library hands this side's socket. on_read sees every datagram read,
  // with when the kernel took it in (on mono_us's clock; the socket must
  // have SO_TIMESTAMPNS set, else 0), when it was read, and how many the
  // kernel had dropped at this socket for a full buffer by then (the
  // socket must have SO_RXQ_OVFL set, else 0).
  std::function<void(utp_socket*, const uint8_t*, size_t)> on_send;
  std::function<void(const uint8_t*, size_t, uint64_t arrived_us, uint64_t read_us, uint32_t dropped)> on_read;
  // Optional: told as the thread passes each step of its loop (with what a
  // read took in, and the read's time as on_read has it), for an account
  // of where the thread's time goes.
  enum Mark : uint8_t { kPassStart, kPolled, kRead, kFed, kAcked, kTimed, kPumped, kSendBegin, kSendEnd, kMarks };
  std::function<void(Mark, int got, uint64_t at_us)> on_mark;

  void pump() {
    while (sock != nullptr && out != nullptr && off < out->size()) {
      ssize_t n = utp_write(sock, out->data() + off, std::min<size_t>(out->size() - off, 1 << 16));
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  static Side& of(utp_callback_arguments* a) { return *static_cast<Side*>(utp_context_get_userdata(a->context)); }

  // Takes a bound, non-blocking UDP socket.
  void open(int socket_fd) {
    fd = socket_fd;
    ctx = utp_init(2);
    utp_context_set_userdata(ctx, this);
    utp_set_callback(ctx, UTP_SENDTO, [](utp_callback_arguments* a) -> uint64_t {
      if (of(a).on_send) of(a).on_send(a->socket, a->buf, a->len);
      if (of(a).on_mark) of(a).on_mark(kSendBegin, 0, 0);
      if (sendto(of(a).fd, a->buf, a->len, 0, a->address, a->address_len) < 0) of(a).refused++;
      if (of(a).on_mark) of(a).on_mark(kSendEnd, 0, 0);
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_READ, [](utp_callback_arguments* a) -> uint64_t {
      of(a).received->fetch_add(a->len, std::memory_order_relaxed);
      utp_read_drained(a->socket);
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_STATE_CHANGE, [](utp_callback_arguments* a) -> uint64_t {
      if (a->state == UTP_STATE_CONNECT || a->state == UTP_STATE_WRITABLE) of(a).pump();
      if (a->state == UTP_STATE_DESTROYING) of(a).sock = nullptr;
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_ERROR, [](utp_callback_arguments* a) -> uint64_t {
      of(a).failed = true;
      return 0;
    });
    utp_set_callback(ctx, UTP_ON_ACCEPT, [](utp_callback_arguments* a) -> uint64_t {
      of(a).sock = a->socket;
      return 0;
    });
    utp_set_callback(ctx, UTP_GET_MILLISECONDS, [](utp_callback_arguments*) -> uint64_t { return mono_us() / 1000; });
    utp_set_callback(ctx, UTP_GET_MICROSECONDS, [](utp_callback_arguments*) -> uint64_t { return mono_us(); });
    utp_set_callback(ctx, UTP_GET_RANDOM, [](utp_callback_arguments* a) -> uint64_t { return of(a).rng(); });
    utp_set_callback(ctx, UTP_GET_UDP_MTU, [](utp_callback_arguments*) -> uint64_t { return kDatagram; });
  }

  void close() {
    utp_destroy(ctx);
    ::close(fd);
  }

  // One pass of the loop: wait for datagrams (a millisecond at most, less
  // when a paced packet is due sooner), feed them all, then acknowledgements
  // and timers. The side owns its socket, so it takes what waits in batches
  // (recvmmsg): a datagram at a time costs a system call each, the most of
  // a receiver's work at these rates.
  void poll_once() {
    if (on_mark) on_mark(kPassStart, 0, 0);
    pollfd p{fd, POLLIN, 0};
    int64_t wait_us = utp_pace_wait_us(ctx);
    if (wait_us < 0 || wait_us > 1000) wait_us = 1000;
    timespec wait{0, long(wait_us) * 1000};
    ::ppoll(&p, 1, &wait, nullptr);
    if (on_mark) on_mark(kPolled, 0, 0);
    for (int batches = 0; batches < kBatchesPerPass; ++batches) {
      int got = recvmmsg(fd, inbox_->ready(), kBatch, MSG_DONTWAIT, nullptr);
      const uint64_t read_us = (on_read && got > 0) || on_mark ? mono_us() : 0;
      if (on_mark) on_mark(kRead, got, read_us);
      if (got <= 0) break;
      for (int k = 0; k < got; ++k) {
        const uint8_t* buf = inbox_->bytes[k];
        size_t n = inbox_->msgs[k].msg_len;
        if (on_read) watch(k, buf, n, read_us);
        utp_process_udp(ctx, buf, n, reinterpret_cast<sockaddr*>(&inbox_->from[k]), inbox_->msgs[k].msg_hdr.msg_namelen);
      }
      if (on_mark) on_mark(kFed, got, 0);
      if (got < int(kBatch)) break;
    }
    utp_issue_deferred_acks(ctx);
    if (on_mark) on_mark(kAcked, 0, 0);
    utp_check_timeouts(ctx);
    if (on_mark) on_mark(kTimed, 0, 0);
    pump();
    if (on_mark) on_mark(kPumped, 0, 0);
  }

 private:
  // Datagrams a pass reads at most (before its acknowledgements and
  // timers), in batches of kBatch.
  static constexpr unsigned kBatch = 64;
  static constexpr int kBatchesPerPass = 8;

  struct Inbox {
    uint8_t bytes[kBatch][2048];
    iovec io[kBatch];
    mmsghdr msgs[kBatch];
    sockaddr_storage from[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];

    // Resets what the last call changed.
    mmsghdr* ready() {
      for (unsigned k = 0; k < kBatch; ++k) {
        io[k] = {bytes[k], sizeof bytes[k]};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_name = &from[k];
        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
        msgs[k].msg_hdr.msg_iov = &io[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_control = control[k];
        msgs[k].msg_hdr.msg_controllen = sizeof control[k];
      }
      return msgs;
    }
  };

  // Passes datagram k of the batch, with its kernel notes, to on_read.
  void watch(int k, const uint8_t* buf, size_t n, uint64_t read_us) {
    msghdr& m = inbox_->msgs[k].msg_hdr;
    uint64_t arrived_us = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_TIMESTAMPNS) {
        timespec at;
        memcpy(&at, CMSG_DATA(c), sizeof at);
        // The stamp is wall-clock time; moved onto the monotonic clock.
        timespec wall, mono;
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        int64_t offset_ns = (int64_t(wall.tv_sec) - mono.tv_sec) * 1'000'000'000 + (wall.tv_nsec - mono.tv_nsec);
        int64_t ns = int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec - offset_ns;
        arrived_us = ns > 0 ? uint64_t(ns / 1000) : 0;
      } else if (c->cmsg_type == SO_RXQ_OVFL) {
        memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
      }
    }
    on_read(buf, n, arrived_us, read_us, dropped_);
  }

  std::unique_ptr<Inbox> inbox_ = std::make_unique<Inbox>();
  uint32_t dropped_ = 0;
};

}  // namespace utpbench
