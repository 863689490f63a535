/*
 * Collects log lines by installing a sink for the object's lifetime and putting the previous one
 * back at destruction.
 */
#include "sorv-testing/capture_log.hpp"

namespace sorv_test {

CaptureLog::CaptureLog() {
  // The sink captures lines_ rather than this, so it does not refer to the object itself.
  previous_ = base::set_log_sink([lines = lines_](std::string_view line) {
    std::lock_guard lk(lines->mu);
    lines->list.emplace_back(line);
  });
}

CaptureLog::~CaptureLog() { base::set_log_sink(std::move(previous_)); }

std::vector<std::string> CaptureLog::lines() const {
  std::lock_guard lk(lines_->mu);
  return lines_->list;
}

std::vector<std::string> CaptureLog::lines_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(std::move(l));
  return out;
}

}  // namespace sorv_test
