/*
 * Runs callbacks at their deadlines on one dedicated thread. Scheduling stores an entry in timers
 * and its (deadline, id) pair in queue; run() sleeps until the smallest pair is due, then calls
 * the callback with the mutex released. Handles refer weakly to the shared state and cancel their
 * timer when destroyed, unless detached. The two containers change together under m, so a queued
 * id is always found in timers.
 */
#include "base/timer.hpp"

#include "base/deadline.hpp"

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace detail {

struct TimerState {
  using Clock = TimerService::Clock;
  struct Entry {
    // Shared so that run() keeps the function alive while it executes, even if cancel() or
    // shutdown() removes the entry meanwhile.
    std::shared_ptr<std::function<void()>> callback;
    Clock::duration period{};  // zero for a one-shot timer
    Clock::time_point deadline;
  };

  std::mutex m;
  std::condition_variable wake;      // the timer thread: new earliest deadline or stop
  std::condition_variable finished;  // cancellers: the running callback returned
  std::map<uint64_t, Entry> timers;
  // Ids grow, so equal deadlines fire in scheduling order.
  std::set<std::pair<Clock::time_point, uint64_t>> queue;
  uint64_t next_id = 1;
  // Id of the callback executing now; ids start at 1, so 0 means none.
  uint64_t running = 0;
  bool stopping = false;
  std::thread thread;
  std::thread::id thread_id;

  void run();
  void cancel(uint64_t id);
};

void TimerState::run() {
  pthread_setname_np(pthread_self(), "quorin-timers");
  std::unique_lock lk(m);
  while (!stopping) {
    if (queue.empty()) {
      wake.wait(lk);
      continue;
    }
    auto [when, id] = *queue.begin();
    if (Clock::now() < when) {
      wake.wait_until(lk, when);
      continue;
    }
    queue.erase(queue.begin());
    auto it = timers.find(id);
    std::shared_ptr<std::function<void()>> callback = it->second.callback;
    if (it->second.period == Clock::duration::zero()) {
      timers.erase(it);
    } else {
      auto next = saturating_add(when, it->second.period);
      auto now = Clock::now();
      // A late timer skips missed turns instead of firing them in a burst: when 100 ms, period 10
      // ms and now 135 ms give 110, already past, so next becomes 145.
      if (next <= now) next = saturating_add(now, it->second.period);
      it->second.deadline = next;
      // Requeued before the call, so cancel() from inside the callback finds and removes the next
      // turn.
      queue.emplace(next, id);
    }
    running = id;
    lk.unlock();
    (*callback)();
    callback.reset();  // a one-shot's captures die outside the lock
    lk.lock();
    running = 0;
    finished.notify_all();
  }
}

void TimerState::cancel(uint64_t id) {
  std::shared_ptr<std::function<void()>> doomed;
  std::unique_lock lk(m);
  auto it = timers.find(id);
  if (it != timers.end()) {
    queue.erase({it->second.deadline, id});
    doomed = std::move(it->second.callback);
    timers.erase(it);
  }
  // Other threads return only once the callback is over. On the timer thread the wait would never
  // end, since running is reset only after the callback returns.
  if (running == id && std::this_thread::get_id() != thread_id) {
    finished.wait(lk, [&] { return running != id; });
  }
  lk.unlock();
  // `doomed` (possibly the last owner of the captures) is released here,
  // outside the lock.
}

}  // namespace detail

TimerHandle::~TimerHandle() { cancel(); }

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TimerHandle::cancel() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->cancel(id_);
  state_.reset();
  id_ = 0;
}

void TimerHandle::detach() {
  state_.reset();
  id_ = 0;
}

TimerService::TimerService() : state_(std::make_shared<detail::TimerState>()) {
  auto* s = state_.get();
  // Held until thread_id is set: run() locks m first, so no callback can run while thread_id is
  // still empty.
  std::lock_guard lk(s->m);
  s->thread = std::thread([s] { s->run(); });
  s->thread_id = s->thread.get_id();
}

TimerService::~TimerService() { shutdown(); }

TimerHandle TimerService::after(Clock::duration delay, std::function<void()> callback) {
  return schedule(delay, Clock::duration::zero(), std::move(callback));
}

TimerHandle TimerService::every(Clock::duration period, std::function<void()> callback) {
  // A zero period would spin the timer thread.
  if (period <= Clock::duration::zero()) period = std::chrono::nanoseconds(1);
  return schedule(period, period, std::move(callback));
}

TimerHandle TimerService::schedule(Clock::duration delay, Clock::duration period,
                                   std::function<void()> callback) {
  auto* s = state_.get();
  std::unique_lock lk(s->m);
  if (s->stopping || !callback) return TimerHandle();
  uint64_t id = s->next_id++;
  auto deadline = deadline_after(delay);
  s->timers.emplace(id, detail::TimerState::Entry{
                            std::make_shared<std::function<void()>>(std::move(callback)), period, deadline});
  // A later or equal deadline needs no wake, since the thread is already due to wake by then.
  bool earliest = s->queue.empty() || deadline < s->queue.begin()->first;
  s->queue.emplace(deadline, id);
  if (earliest) s->wake.notify_one();
  return TimerHandle(state_, id);
}

void TimerService::shutdown() {
  auto* s = state_.get();
  std::map<uint64_t, detail::TimerState::Entry> dropped;
  {
    std::lock_guard lk(s->m);
    assert(std::this_thread::get_id() != s->thread_id && "TimerService::shutdown from a callback");
    s->stopping = true;
    s->wake.notify_all();
    // Destroying captures may run code of their own, so the entries are moved out and die after
    // the lock is released and the thread joined.
    dropped.swap(s->timers);
    s->queue.clear();
  }
  if (s->thread.joinable()) s->thread.join();
}

}  // namespace base
