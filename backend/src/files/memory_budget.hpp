// A budget of bytes that callers take before they allocate and give back
// after: a counting semaphore whose units are bytes, served in arrival order
// so that a large taker is not passed over forever by small ones.
//
// Thread safety: any number of threads take and give at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace files {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total), free_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const { return total_; }

  // Waits until `bytes` are free and every earlier taker is served, then
  // takes them. False at once, taking nothing, when `bytes` exceeds the
  // whole budget.
  bool take(uint64_t bytes);
  void give(uint64_t bytes);

  // Bytes taken and not given back, and takers waiting.
  uint64_t taken();
  uint64_t waiting();

  // Takes on construction and gives back on destruction.
  class [[nodiscard]] Hold {
   public:
    Hold(MemoryBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes), held_(budget.take(bytes)) {}
    ~Hold() {
      if (held_) budget_.give(bytes_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return held_; }

   private:
    MemoryBudget& budget_;
    uint64_t bytes_;
    bool held_;
  };

 private:
  const uint64_t total_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t free_;
  uint64_t next_ticket_ = 0;  // tickets handed out
  uint64_t serving_ = 0;      // tickets served
};

}  // namespace files
