#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fifo_mutex.hpp"

using namespace base;
using namespace std::chrono_literals;

namespace {

// A lock to test for arrival order: lock() returns a releaser, waiters()
// counts queued lockers.
struct Lockable {
  const char* name;
  std::function<std::function<void()>()> lock;
  std::function<std::size_t()> waiters;
};

template <typename Guard>
std::function<void()> releaser(Guard g) {
  auto held = std::make_shared<Guard>(std::move(g));
  return [held] { held->unlock(); };
}

}  // namespace

// Lockers queue up one after another behind the owner (each starts only once
// the previous one is queued) and must be served exactly in that order.
TEST(FifoMutex, GrantsWaitersInArrivalOrder) {
  FifoMutex single;
  KeyedFifoMutex<std::string> keyed;
  const std::vector<Lockable> locks = {
      {"FifoMutex", [&] { return releaser(single.lock()); }, [&] { return single.waiters(); }},
      {"KeyedFifoMutex", [&] { return releaser(keyed.lock("root")); }, [&] { return keyed.waiters("root"); }},
  };
  constexpr int kWaiters = 32;
  for (const auto& l : locks) {
    auto release_owner = l.lock();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        auto release = l.lock();
        {
          std::lock_guard lk(m);
          order.push_back(i);
        }
        release();
      });
      while (l.waiters() != std::size_t(i + 1)) std::this_thread::yield();
    }
    release_owner();
    for (auto& t : threads) t.join();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected) << l.name;
  }
}

TEST(FifoMutex, ExcludesAndTriesWithoutWaiting) {
  FifoMutex mu;
  long counter = 0;  // deliberately plain: the lock alone protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = mu.lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);

  auto held = mu.lock();
  EXPECT_FALSE(mu.try_lock());
  FifoMutex::Guard moved = std::move(held);
  EXPECT_FALSE(held);
  EXPECT_TRUE(moved);
  moved.unlock();
  moved.unlock();  // idempotent
  auto again = mu.try_lock();
  EXPECT_TRUE(again);
}

// Release hands the lock straight to the first waiter, even before that
// thread runs again, so a newcomer cannot slip in between.
TEST(FifoMutex, ReleaseHandsOverWithoutBarging) {
  FifoMutex mu;
  KeyedFifoMutex<int> keyed;
  auto owner = mu.lock();
  auto keyed_owner = keyed.lock(1);
  std::promise<void> checked;
  std::thread waiter([&] {
    auto g = mu.lock();
    auto k = keyed.lock(1);
    checked.get_future().wait();
  });
  while (mu.waiters() != 1) std::this_thread::yield();
  owner.unlock();
  EXPECT_FALSE(mu.try_lock());
  while (keyed.waiters(1) != 1) std::this_thread::yield();
  keyed_owner.unlock();
  EXPECT_FALSE(keyed.try_lock(1));
  checked.set_value();
  waiter.join();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_EQ(keyed.size(), 0u);
}

TEST(KeyedFifoMutex, KeysAreIndependent) {
  KeyedFifoMutex<std::string> mu;
  auto a = mu.lock("a");
  EXPECT_FALSE(mu.try_lock("a"));
  std::thread other([&] {
    auto b = mu.lock("b");  // must not wait for "a"
    EXPECT_EQ(b.key(), "b");
  });
  other.join();
  auto c = mu.try_lock("c");
  EXPECT_TRUE(c);
  EXPECT_EQ(mu.size(), 2u);
  c.unlock();
  a.unlock();
  EXPECT_EQ(mu.size(), 0u);
}

// Under contention on a few keys each key is held by one thread at a time,
// and once everything is released no entry is left behind.
TEST(KeyedFifoMutex, ExcludesPerKeyAndForgetsIdleKeys) {
  KeyedFifoMutex<int> mu;
  constexpr int kKeys = 5;
  std::vector<std::atomic<int>> holders(kKeys);
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1000; ++i) {
        int key = static_cast<int>(rng() % kKeys);
        auto g = mu.lock(key);
        if (++holders[key] != 1) overlap = true;
        if (i % 100 == 0) std::this_thread::sleep_for(50us);
        --holders[key];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(mu.size(), 0u);
}
