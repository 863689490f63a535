#include "base/fifo_mutex.hpp"

namespace base {

void FifoMutex::lock_slow() {
  std::unique_lock lk(m_);
  for (;;) {
    int expected = state_.load(std::memory_order_relaxed);
    if (expected == kFree) {
      // Freed meanwhile, and no one is queued (a queue keeps it kQueued).
      if (state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire)) return;
      continue;
    }
    if (expected == kHeld &&
        !state_.compare_exchange_weak(expected, kQueued, std::memory_order_relaxed)) {
      continue;
    }
    break;  // kQueued: the owner's release goes through m_ and hands over
  }
  detail::FifoWaiter me;
  waiters_.push_back(&me);
  BlockingRegion region;
  me.cv.wait(lk, [&] { return me.granted; });
}

std::size_t FifoMutex::waiters() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

void FifoMutex::release_slow() {
  std::lock_guard lk(m_);
  if (waiters_.empty()) {
    state_.store(kFree, std::memory_order_release);
    return;
  }
  detail::FifoWaiter* next = waiters_.front();
  waiters_.pop_front();
  // Ownership passes directly; the state stays held.
  state_.store(waiters_.empty() ? kHeld : kQueued, std::memory_order_relaxed);
  next->granted = true;
  // Notified under m_: the waiter cannot return (and destroy its cv) before
  // we unlock.
  next->cv.notify_one();
}

}  // namespace base
