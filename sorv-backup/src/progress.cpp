// Progress of a byte stream read through a phase (a restore's file
// content): counted on every read, reported at most once per interval.
#include "base/env.hpp"
#include "sorv-backup/lib.hpp"

namespace backup {

ProgressReader::ProgressReader(ByteSource& inner, store::BackupProgress progress, store::BackupProgressFn report,
                               std::chrono::steady_clock::time_point last_report)
    : inner_(inner), progress_(progress), report_(std::move(report)), last_report_(last_report) {}

IoResult<size_t> ProgressReader::read(std::span<uint8_t> out) {
  auto n = inner_.read(out);
  if (!n.ok()) return n;
  progress_.bytes += *n;
  const auto now = base::env().monotonic_now();
  if (now - last_report_ >= kInterval) {
    if (report_) report_(progress_);
    last_report_ = now;
  }
  return n;
}

}  // namespace backup
