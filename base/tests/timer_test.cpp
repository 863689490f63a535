/*
 * Runs the timer service against short real deadlines. Callbacks send on a channel and the test
 * thread blocks in recv, so a test goes on as soon as the callback has run instead of after a
 * guessed sleep. To show that something did not fire, a test schedules a later sentinel on the
 * same service, waits for it, and then looks at an atomic flag or counter. Dropping a handle
 * cancels its timer, so the tests keep handles in locals for as long as the timer should live.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/timer.hpp"

using namespace base;
using namespace std::chrono_literals;

TEST(TimerService, OneShotsFireInDeadlineOrder) {
  TimerService timers;
  auto [tx, rx] = unbounded_channel<int>();
  // A handle left as a temporary would be destroyed at once and cancel its timer, so all four are
  // held here until the test ends.
  std::vector<TimerHandle> handles;
  // Gaps wide enough that a slow machine scheduling the four cannot reorder them.
  for (int ms : {150, 50, 100, 0}) {
    handles.push_back(timers.after(std::chrono::milliseconds(ms), [tx = tx, ms]() mutable { (void)tx.send(ms); }));
  }
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(*rx.recv());
  EXPECT_EQ(order, (std::vector<int>{0, 50, 100, 150}));
}

TEST(TimerService, HandleControlsWhetherATimerFires) {
  enum class Action { cancel, destroy, detach, keep };
  struct Case {
    const char* name;
    Action action;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"cancelled", Action::cancel, false},
      {"handle destroyed", Action::destroy, false},
      {"detached", Action::detach, true},
      {"kept", Action::keep, true},
  };
  for (const auto& c : cases) {
    TimerService timers;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // Long enough that a loaded machine cannot let the timer fire before the
    // handle is cancelled or dropped on the next line.
    auto handle = std::make_unique<TimerHandle>(timers.after(300ms, [fired] { *fired = true; }));
    switch (c.action) {
      case Action::cancel: handle->cancel(); break;
      case Action::destroy: handle.reset(); break;
      // Detaching comes first, so the reset that follows destroys a handle that no longer controls
      // the timer.
      case Action::detach: handle->detach(); handle.reset(); break;
      case Action::keep: break;
    }
    // A later deadline on the same service fires after the first one would have.
    auto [tx, rx] = unbounded_channel<int>();
    // Counted from a later call, so this deadline lies at least 10 ms after the first one.
    auto sentinel = timers.after(310ms, [tx = tx]() mutable { (void)tx.send(1); });
    ASSERT_TRUE(rx.recv().has_value()) << c.name;
    EXPECT_EQ(fired->load(), c.fires) << c.name;
  }
}

TEST(TimerService, PeriodicTimerRepeatsUntilCancelled) {
  TimerService timers;
  auto [tx, rx] = unbounded_channel<int>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The count is raised before it is sent, so the first tick sends 1. Ticks queue in the unbounded
  // channel and none is lost while the test thread lags.
  TimerHandle tick = timers.every(2ms, [calls, tx = tx]() mutable { (void)tx.send(++*calls); });
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(*rx.recv(), i);
  tick.cancel();
  // Read after cancel has returned. It may be above 5, since ticks went on while the loop was
  // receiving.
  int after_cancel = calls->load();
  auto [done_tx, done_rx] = unbounded_channel<int>();
  // 20 ms spans about ten periods of the cancelled timer, enough for a surviving one to show up in
  // the count.
  auto sentinel = timers.after(20ms, [tx = done_tx]() mutable { (void)tx.send(1); });
  ASSERT_TRUE(done_rx.recv().has_value());
  EXPECT_EQ(calls->load(), after_cancel);
}

TEST(TimerService, CallbackMayCancelItself) {
  TimerService timers;
  struct Shared {
    std::mutex m;  // the handle is stored after the timer may already run
    TimerHandle handle;
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Shared>();
  auto [tx, rx] = unbounded_channel<int>();
  {
    std::lock_guard lk(shared->m);
    // The callback takes a raw pointer, so it does not own the object that holds its own handle.
    shared->handle = timers.every(1ms, [s = shared.get(), tx = tx]() mutable {
      if (++s->calls == 3) {
        std::lock_guard lk(s->m);
        // This runs inside the timer's own callback, so cancel must not wait for that callback to
        // end here, or it would wait for itself.
        s->handle.cancel();
        (void)tx.send(3);
      }
    });
  }
  ASSERT_EQ(*rx.recv(), 3);
  auto [done_tx, done_rx] = unbounded_channel<int>();
  auto sentinel = timers.after(15ms, [tx = done_tx]() mutable { (void)tx.send(1); });
  ASSERT_TRUE(done_rx.recv().has_value());
  EXPECT_EQ(shared->calls.load(), 3);
}

TEST(TimerService, CancelWaitsForARunningCallback) {
  TimerService timers;
  auto [started_tx, started_rx] = unbounded_channel<int>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  TimerHandle h = timers.after(0ms, [tx = started_tx, finished]() mutable {
    (void)tx.send(1);
    std::this_thread::sleep_for(30ms);
    *finished = true;
  });
  // Makes sure the callback has begun, so the cancel below meets it during its 30 ms sleep and not
  // before it started.
  ASSERT_TRUE(started_rx.recv().has_value());
  h.cancel();
  EXPECT_TRUE(finished->load());
}

TEST(TimerService, ShutdownDropsPendingTimers) {
  auto fired = std::make_shared<std::atomic<int>>(0);
  TimerService timers;
  auto pending = timers.after(10s, [fired] { ++*fired; });
  auto periodic = timers.every(10s, [fired] { ++*fired; });
  // Practically-never deadlines saturate instead of overflowing.
  auto never = timers.after(TimerService::Clock::duration::max(), [fired] { ++*fired; });
  auto rare = timers.every(TimerService::Clock::duration::max(), [fired] { ++*fired; });
  timers.shutdown();
  // The timer thread is gone: nothing scheduled from now on can run.
  auto late = timers.after(0ms, [fired] { ++*fired; });
  EXPECT_EQ(fired->load(), 0);
  // Five callbacks copied the pointer, the late one included. A count of 1 means all five are
  // destroyed although their handles are still in scope.
  EXPECT_EQ(fired.use_count(), 1) << "dropped timers must release their captures";
  pending.cancel();  // harmless after shutdown
}
