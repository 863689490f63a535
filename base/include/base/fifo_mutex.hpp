// Fair mutexes: waiters are granted the lock strictly in the order they
// asked for it (first come, first served), by direct hand-over from the
// releasing owner, so no late arrival can overtake a waiter.
//
// FifoMutex is the single-permit lock that serialises the statements on one
// database connection. KeyedFifoMutex<Key> is a family of such locks, one per
// key, created on first use and removed when no one holds or waits for it:
// locks of different keys never block each other.
//
// Guards release on destruction; they are move-only and may be released on
// another thread than the one that locked. Neither lock is recursive: locking
// again from the owning thread deadlocks.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/thread_pool.hpp"

namespace base {

namespace detail {
// One blocked locker; lives on its stack while queued.
struct FifoWaiter {
  std::condition_variable cv;
  bool granted = false;
};

// Queue of a single lock; all members are called with the owning object's
// mutex held.
struct FifoSlot {
  bool locked = false;
  std::deque<FifoWaiter*> waiters;

  bool idle() const { return !locked && waiters.empty(); }

  // Takes the lock or waits for it in turn.
  void acquire(std::unique_lock<std::mutex>& lk) {
    if (idle()) {
      locked = true;
      return;
    }
    FifoWaiter me;
    waiters.push_back(&me);
    BlockingRegion region;
    me.cv.wait(lk, [&] { return me.granted; });
  }

  // Hands the lock to the first waiter, or frees it.
  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    FifoWaiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    // Notified under the lock: the waiter cannot leave (and destroy `cv`)
    // before the caller unlocks.
    next->cv.notify_one();
  }
};
}  // namespace detail

class FifoMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Whether this guard holds the lock.
    explicit operator bool() const { return m_ != nullptr; }
    // Releases early; idempotent.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* m) : m_(m) {}
    FifoMutex* m_ = nullptr;
  };

  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits for the lock in arrival order.
  Guard lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) lock_slow();
    return Guard(this);
  }
  // The lock if it is free and no one waits for it, else an empty guard.
  Guard try_lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return Guard(this);
    return Guard();
  }
  // Lockers queued behind the owner.
  std::size_t waiters() const;

 private:
  void release() {
    int expected = kHeld;
    if (!state_.compare_exchange_strong(expected, kFree, std::memory_order_release)) release_slow();
  }
  void lock_slow();
  void release_slow();

  // kFree, kHeld (no one queued) and kQueued (held, waiters may be queued)
  // let an uncontended lock and unlock skip m_. While anyone is queued the
  // state stays kQueued, so a newcomer's fast path cannot overtake them.
  static constexpr int kFree = 0, kHeld = 1, kQueued = 2;
  std::atomic<int> state_{kFree};
  mutable std::mutex m_;                    // guards waiters_
  std::deque<detail::FifoWaiter*> waiters_;
};

template <typename Key, typename Hash = std::hash<Key>, typename Eq = std::equal_to<Key>>
class KeyedFifoMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), key_(std::move(o.key_)) { o.key_.reset(); }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
        key_ = std::move(o.key_);
        o.key_.reset();
      }
      return *this;
    }
    ~Guard() { unlock(); }

    explicit operator bool() const { return m_ != nullptr; }
    // The key this guard locks; only valid while it holds the lock.
    const Key& key() const { return *key_; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release(*key_);
      key_.reset();
    }

   private:
    friend class KeyedFifoMutex;
    Guard(KeyedFifoMutex* m, Key key) : m_(m), key_(std::move(key)) {}
    KeyedFifoMutex* m_ = nullptr;
    std::optional<Key> key_;
  };

  KeyedFifoMutex() = default;
  KeyedFifoMutex(const KeyedFifoMutex&) = delete;
  KeyedFifoMutex& operator=(const KeyedFifoMutex&) = delete;

  // Waits for `key`'s lock in arrival order.
  Guard lock(const Key& key) {
    std::unique_lock lk(m_);
    // Map nodes are stable across rehashing, and this entry cannot be
    // erased while we are queued on it.
    detail::FifoSlot& slot = slots_[key];
    slot.acquire(lk);
    return Guard(this, key);
  }

  // `key`'s lock if it is free and no one waits for it, else an empty guard.
  Guard try_lock(const Key& key) {
    std::lock_guard lk(m_);
    auto it = slots_.find(key);
    if (it != slots_.end()) return Guard();
    slots_[key].locked = true;
    return Guard(this, key);
  }

  // Lockers queued behind `key`'s owner.
  std::size_t waiters(const Key& key) const {
    std::lock_guard lk(m_);
    auto it = slots_.find(key);
    return it == slots_.end() ? 0 : it->second.waiters.size();
  }

  // Keys currently held or waited for.
  std::size_t size() const {
    std::lock_guard lk(m_);
    return slots_.size();
  }

 private:
  void release(const Key& key) {
    std::lock_guard lk(m_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    it->second.release();
    if (it->second.idle()) slots_.erase(it);
  }

  mutable std::mutex m_;
  std::unordered_map<Key, detail::FifoSlot, Hash, Eq> slots_;
};

}  // namespace base
