#include "ice/stun_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ice {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kHeader = 20;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

size_t stun_binding_answer(const uint8_t* data, size_t len, uint32_t addr, uint16_t port, uint8_t* out, size_t cap) {
  if (!data || len < kHeader || cap < kHeader + 12) return 0;
  // A STUN message: the two top bits clear and a length that covers the rest
  // in whole 4-byte words. Without the magic cookie it is a request of the
  // older protocol, whose transaction id is all 16 bytes after the length.
  uint16_t type = get16(data);
  uint16_t body = get16(data + 2);
  if (type != kBindingRequest || body % 4 != 0 || kHeader + body != len) return 0;
  bool classic = get32(data + 4) != kMagicCookie;
  // Its attributes must tile the body exactly.
  for (size_t at = kHeader; at < len;) {
    if (len - at < 4) return 0;
    size_t alen = get16(data + at + 2);
    size_t padded = (alen + 3) & ~size_t{3};
    if (padded > len - at - 4) return 0;
    at += 4 + padded;
  }
  put16(out, kBindingSuccess);
  put16(out + 2, 12);
  uint8_t* a = out + kHeader;
  if (classic) {
    // The older form: the id echoed whole and the address in the clear.
    // What such a request asks beyond that (CHANGE-REQUEST) is not served.
    memcpy(out + 4, data + 4, 16);
    put16(a, kMappedAddress);
    put16(a + 2, 8);
    a[4] = 0;
    a[5] = 0x01;  // IPv4
    put16(a + 6, port);
    put32(a + 8, addr);
    return kHeader + 12;
  }
  put32(out + 4, kMagicCookie);
  memcpy(out + 8, data + 8, 12);
  put16(a, kXorMappedAddress);
  put16(a + 2, 8);
  a[4] = 0;
  a[5] = 0x01;  // IPv4
  put16(a + 6, static_cast<uint16_t>(port ^ (kMagicCookie >> 16)));
  put32(a + 8, addr ^ kMagicCookie);
  return kHeader + 12;
}

struct StunResponder::Thread {
  std::thread t;
};

StunResponder::~StunResponder() { stop(); }

bool StunResponder::start(uint16_t port) {
  if (running_) return true;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  socklen_t alen = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(s);
    return false;
  }
  sock_ = s;
  port_ = ntohs(a.sin_port);
  thread_ = new Thread;
  int sock = sock_, wake = wake_[0];
  thread_->t = std::thread([sock, wake] {
    uint8_t in[1500], out[64];
    for (;;) {
      pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(sock, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0 || from.sin_family != AF_INET) continue;
      size_t m = stun_binding_answer(in, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), out,
                                     sizeof out);
      if (m) sendto(sock, out, m, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  running_ = true;
  return true;
}

void StunResponder::stop() {
  if (thread_) {
    char b = 1;
    if (write(wake_[1], &b, 1) < 0) {
      // The pipe cannot be full with one byte in it; nothing else to do.
    }
    thread_->t.join();
    delete thread_;
    thread_ = nullptr;
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
  running_ = false;
  port_ = 0;
}

}  // namespace ice
