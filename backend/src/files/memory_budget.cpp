/*
 * Reserves bytes in ticket order, with the counters guarded by one mutex and one condition
 * variable waking takers after each change.
 */
#include "files/memory_budget.hpp"

namespace files {

bool MemoryBudget::take(uint64_t bytes) {
  // Refused before a ticket is drawn, as one that could never be served would block every later
  // taker.
  if (bytes > total_) return false;
  std::unique_lock<std::mutex> hold(lock_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(hold, [&] { return serving_ == ticket && free_ >= bytes; });
  free_ -= bytes;
  ++serving_;
  changed_.notify_all();
  return true;
}

void MemoryBudget::give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_ += bytes;
  }
  changed_.notify_all();
}

uint64_t MemoryBudget::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return next_ticket_ - serving_;
}

uint64_t MemoryBudget::taken() {
  std::lock_guard<std::mutex> hold(lock_);
  return total_ - free_;
}

}  // namespace files
