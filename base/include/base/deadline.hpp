// Deadlines on the steady clock that saturate instead of overflowing, so a
// caller may pass a huge timeout ("wait practically forever") safely.
#pragma once

#include <chrono>

namespace base {

inline std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                            std::chrono::steady_clock::duration d) {
  using TP = std::chrono::steady_clock::time_point;
  if (d <= std::chrono::steady_clock::duration::zero()) return t;
  if (t.time_since_epoch() > TP::max().time_since_epoch() - d) return TP::max();
  return t + d;
}

// now + d, clamped to the clock's range; negative durations count as zero.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  return saturating_add(std::chrono::steady_clock::now(), d);
}

}  // namespace base
