// While alive, everything written to file descriptor 2 (C stdio, iostreams
// and raw writes alike) goes to a private file instead of the terminal;
// lines() reads back what was written so far. Captures do not nest, and the
// process's other threads write into the capture too.
//
// Thread safety: one object per test; not shared between threads.
#pragma once

#include <string>
#include <vector>

namespace sorv_test {

class CaptureStderr {
 public:
  CaptureStderr();
  // Puts the original stderr back.
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Everything captured so far.
  std::string text() const;
  // The captured text split at newlines; a last line without one counts.
  std::vector<std::string> lines() const;

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

}  // namespace sorv_test
