/*
 * Redirects the process's stderr descriptor into an unlinked temporary file and restores it at
 * destruction, so output from C stdio, std::cerr and direct writes to the descriptor can be read
 * back as text or lines.
 */
#include "sorv-testing/capture_stderr.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "fixture_support.hpp"

namespace sorv_test {

CaptureStderr::CaptureStderr() {
  std::string tmpl = (temp_root() / "quorin-stderr-XXXXXX").string();
  capture_fd_ = mkstemp(tmpl.data());
  if (capture_fd_ < 0) fail("mkstemp " + tmpl);
  unlink(tmpl.c_str());  // the open descriptor keeps it readable
  // Flushed before the switch, so text buffered earlier goes to the old stderr and not into the
  // capture.
  std::fflush(stderr);
  std::cerr.flush();
  saved_fd_ = dup(STDERR_FILENO);
  if (saved_fd_ < 0 || dup2(capture_fd_, STDERR_FILENO) < 0) fail("redirect stderr");
}

CaptureStderr::~CaptureStderr() {
  std::fflush(stderr);
  std::cerr.flush();
  if (saved_fd_ >= 0) {
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
  }
  if (capture_fd_ >= 0) close(capture_fd_);
}

std::string CaptureStderr::text() const {
  std::fflush(stderr);
  std::cerr.flush();
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so reading does not move the file position that later stderr
    // writes continue from.
    ssize_t n = pread(capture_fd_, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> CaptureStderr::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace sorv_test
