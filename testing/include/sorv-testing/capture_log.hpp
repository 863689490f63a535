// While alive, the process's diagnostic lines (base::log_line) come here
// instead of standard error; lines() reads back those logged so far, in
// the order they were logged. Captures do not nest, and lines the process's
// other threads log come here too.
//
// Thread safety: lines() may be called while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace sorv_test {

class CaptureLog {
 public:
  CaptureLog();
  // Puts the sink it replaced back.
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<std::string> lines() const;
  // The lines that start with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) const;

 private:
  struct Lines {
    mutable std::mutex mu;
    std::vector<std::string> list;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  base::LogSink previous_;
};

}  // namespace sorv_test
