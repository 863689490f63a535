#include "fifo_mutex.hpp"

namespace base {

FifoMutex::Guard FifoMutex::lock() {
  std::unique_lock lk(m_);
  slot_.acquire(lk);
  return Guard(this);
}

FifoMutex::Guard FifoMutex::try_lock() {
  std::lock_guard lk(m_);
  if (!slot_.idle()) return Guard();
  slot_.locked = true;
  return Guard(this);
}

std::size_t FifoMutex::waiters() const {
  std::lock_guard lk(m_);
  return slot_.waiters.size();
}

void FifoMutex::release() {
  std::lock_guard lk(m_);
  slot_.release();
}

}  // namespace base
