// A named lock for shared state that must never be seen half-updated. When
// a holder leaves its critical section through an exception, the update was
// cut short and the lock is poisoned: whichever thread takes it next stops
// the process with "<name> poisoned".
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace base {

class NamedMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
      m_->m_.unlock();
    }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    NamedMutex* m_;
    int exceptions_;
  };

  explicit NamedMutex(const char* name) : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  Guard lock() {
    m_.lock();
    if (poisoned_) {
      std::fprintf(stderr, "%s poisoned\n", name_);
      std::abort();
    }
    return Guard(this);
  }

  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex m_;
  bool poisoned_ = false;  // guarded by m_
};

}  // namespace base
