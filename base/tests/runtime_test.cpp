#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"

using namespace base;
using namespace std::chrono_literals;

namespace {

// Polls `pred` until it holds or a generous deadline passes.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(TaskPool, RunsEveryTaskAndReturnsResults) {
  TaskPool pool(3);
  EXPECT_EQ(pool.workers(), 3u);
  std::vector<std::future<int>> futures;
  for (int i = 1; i <= 500; ++i) futures.push_back(pool.spawn([i] { return i; }));
  int sum = 0;
  for (auto& f : futures) sum += *block_on(std::move(f));
  EXPECT_EQ(sum, 500 * 501 / 2);
  // Move-only captures and results pass through.
  auto owned = std::make_unique<int>(9);
  auto moved = block_on(pool.spawn([p = std::move(owned)]() mutable { return std::move(p); }));
  EXPECT_EQ(**moved, 9);
  EXPECT_GE(TaskPool().workers(), 2u);
}

TEST(TaskPool, ShutdownRunsQueuedTasksAndRefusesLaterOnes) {
  TaskPool pool(2);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> ran{0};
  // Both workers wait at the gate, so everything after them is still queued
  // when shutdown begins.
  for (int i = 0; i < 2; ++i) pool.spawn([opened] { opened.wait(); });
  for (int i = 0; i < 50; ++i) pool.spawn([&] { ++ran; });
  std::thread stopper([&] { pool.shutdown(); });
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(pool.thread_count(), 0u);

  auto refused = block_on(pool.spawn([] { return 1; }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "task was cancelled");
}

TEST(BlockOn, ReportsValuesAndFailures) {
  TaskPool pool(2);
  struct Case {
    const char* name;
    std::function<int()> fn;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {"value", [] { return 7; }, true, ""},
      {"std exception", []() -> int { throw std::runtime_error("boom"); }, false, "task panicked: boom"},
      {"other exception", []() -> int { throw 5; }, false, "task panicked"},
  };
  for (auto& c : cases) {
    auto r = block_on(pool.spawn(c.fn));
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*r, 7) << c.name;
    else EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  Status done = block_on(pool.spawn([] {}));
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(block_on(std::future<int>()).error().text, "task was cancelled");
}

// With two workers, tasks that wait on other tasks would deadlock a plain
// fixed pool; waiting workers get stand-ins instead.
TEST(TaskPool, TasksWaitingOnTasksDoNotStarveThePool) {
  TaskPool pool(2);
  std::vector<std::future<int>> outer;
  for (int i = 0; i < 8; ++i) {
    outer.push_back(pool.spawn([&pool, i] { return *block_on(pool.spawn([i] { return i * 10; })) + 1; }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*block_on(std::move(outer[i])), i * 10 + 1);

  // Six tasks that all must be running at once before any can finish.
  auto [arrived_tx, arrived_rx] = unbounded_channel<int>();
  auto [go_tx, go_rx] = unbounded_channel<int>();
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(pool.spawn([tx = arrived_tx, rx = go_rx, i]() mutable {
      (void)tx.send(i);
      return rx.recv().has_value();
    }));
  }
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(arrived_rx.recv().has_value());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(go_tx.send(i).ok());
  for (auto& f : waiting) EXPECT_TRUE(*block_on(std::move(f)));
  // Stand-ins are surplus once the waits end and leave after their idle time;
  // the fixed workers stay.
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(BlockingPool, GrowsUpToItsCapThenShrinksWhenIdle) {
  BlockingPool pool(3, 20ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> active{0}, peak{0}, done{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 9; ++i) {
    jobs.push_back(pool.spawn_blocking([&, opened] {
      int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      opened.wait();
      --active;
      ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return active.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.set_value();
  for (auto& j : jobs) EXPECT_TRUE(block_on(std::move(j)).ok());
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // And it grows again on demand.
  EXPECT_EQ(*block_on(pool.spawn_blocking([] { return 4; })), 4);
}

TEST(Runtime, TasksHandBlockingWorkToTheBlockingPool) {
  Runtime rt(Runtime::Options{2, 4, std::chrono::milliseconds(50)});
  auto result = block_on(rt.spawn([&rt]() -> Result<std::string> {
    auto inner = block_on(rt.spawn_blocking([] { return std::string("row"); }));
    if (!inner.ok()) return inner.error().prefixed("spawn_blocking: ");
    return *inner + "s";
  }));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok());
  EXPECT_EQ(result->value(), "rows");

  // The shared runtime is usable from anywhere.
  EXPECT_EQ(*block_on(Runtime::global().spawn([] { return 3; })), 3);
  EXPECT_TRUE(Runtime::global().tasks().workers() >= 2);
}

TEST(Runtime, ShutdownLetsRunningTasksFinishTheirBlockingWorkThenRefusesMore) {
  Runtime rt(Runtime::Options{2, 4, std::chrono::milliseconds(50)});
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> started;
  // A task already running when the program stops still reaches the
  // blocking pool and ends before shutdown returns.
  auto running = rt.spawn([&rt, opened, &started]() -> std::string {
    started.set_value();
    opened.wait();
    auto row = block_on(rt.spawn_blocking([] { return std::string("row"); }));
    return row.ok() ? *row : row.error().text;
  });
  started.get_future().wait();
  std::thread stopper([&rt] { rt.shutdown(); });
  gate.set_value();
  stopper.join();
  auto ended = block_on(std::move(running));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, "row");
  EXPECT_EQ(rt.tasks().thread_count(), 0u);
  EXPECT_EQ(rt.blocking().thread_count(), 0u);

  for (auto refused : {block_on(rt.spawn([] { return 1; })), block_on(rt.spawn_blocking([] { return 1; }))}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "task was cancelled");
  }
  rt.shutdown();  // a second call, and the destructor after it, do nothing
}
