// Timer service: runs a callback once after a delay, or repeatedly at a fixed
// period, on the service's one timer thread.
//
// Callbacks run one at a time on that thread, in deadline order (equal
// deadlines in scheduling order), so a periodic callback never overlaps
// itself. They must be short: hand longer work to the task pool. A periodic
// timer keeps a fixed rate; ticks missed while the thread was busy are
// skipped, not bunched.
//
// Thread safety: every member may be called from any thread, callbacks
// included (a callback may schedule or cancel timers, its own too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

namespace detail {
struct TimerState;
}

// Controls one scheduled timer. Destroying the handle cancels the timer
// unless it was detached. Move-only.
class TimerHandle {
 public:
  TimerHandle() = default;
  ~TimerHandle();
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

  // After cancel() returns the callback does not start again; a call
  // running on the timer thread is waited for, unless cancel() is called
  // from that callback itself. Idempotent.
  void cancel();
  // Lets the timer run on its own; the handle no longer controls it.
  void detach();

 private:
  friend class TimerService;
  TimerHandle(std::weak_ptr<detail::TimerState> state, uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::TimerState> state_;
  uint64_t id_ = 0;
};

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  TimerService();
  // Shuts down (see shutdown()).
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `callback` once, `delay` from now.
  [[nodiscard]] TimerHandle after(Clock::duration delay, std::function<void()> callback);
  // Runs `callback` every `period`, the first time one period from now.
  [[nodiscard]] TimerHandle every(Clock::duration period, std::function<void()> callback);

  // Drops every pending timer unrun, waits for a running callback and joins
  // the timer thread. Timers scheduled afterwards never fire. Idempotent;
  // must not be called from a callback.
  void shutdown();

 private:
  TimerHandle schedule(Clock::duration delay, Clock::duration period, std::function<void()> callback);

  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace base
