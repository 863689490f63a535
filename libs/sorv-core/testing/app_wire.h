// What the core's tests and benchmarks use to talk to a core as an app does
// over a socket or pipe: whole writes, exact reads, one app frame, and a byte
// string read out of a CBOR answer.
//
// Blocking or non-blocking descriptors alike: a read or write that would
// block waits for the descriptor (at most `wait_ms` at a time; -1: as long
// as it takes). Every function returns false when the other end closed,
// failed or went quiet for longer than that.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "cbor_helpers.h"

namespace sorvtest {

// Writes all `n` bytes to a socket (no SIGPIPE when the other end left).
inline bool write_all(int fd, const uint8_t* p, size_t n, int wait_ms = 5000) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, wait_ms) <= 0) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly `n` bytes.
inline bool read_exact(int fd, uint8_t* p, size_t n, int wait_ms = 5000) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One app frame (5-byte head: version, 32-bit length); its payload.
inline bool read_frame(int fd, std::vector<uint8_t>* payload, int wait_ms = 5000) {
  uint8_t head[5];
  if (!read_exact(fd, head, 5, wait_ms)) return false;
  uint32_t len = static_cast<uint32_t>(head[1]) << 24 | static_cast<uint32_t>(head[2]) << 16 |
                 static_cast<uint32_t>(head[3]) << 8 | head[4];
  payload->assign(len, 0);
  return read_exact(fd, payload->data(), len, wait_ms);
}

// The byte string at `path` ("a.b.0") of a CBOR document.
inline bool find_bytes(const std::vector<uint8_t>& doc, const char* path, std::vector<uint8_t>* out) {
  sorv_cbor_reader r;
  CborValue v;
  if (sorv_cbor_reader_find(&r, doc.data(), doc.size(), path, &v) != 0) return false;
  size_t n = 0;
  const uint8_t* p = sorv_cbor_value_bytes_ptr(&v, &n);
  if (!p) return false;
  out->assign(p, p + n);
  return true;
}

}  // namespace sorvtest
