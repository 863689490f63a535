// The thread pool under the runtime's task pool and blocking pool, and the
// blocking-region hook the runtime's waits use.
//
// A ThreadPool runs posted tasks on its own threads in posting order. It
// starts `keep` threads, grows on demand while more tasks are queued than
// threads are idle, and lets surplus threads exit after `keep_alive` without
// work. Thread safety: every member may be called from any thread.
//
// Waiting on a worker: in this tree "await" is a plain blocking call, so a
// task that waits for another task (block_on, a channel, a FIFO mutex) holds
// its thread while it waits. A pool built with `compensate` counts such a
// waiting worker as not runnable and starts a stand-in thread when queued
// work would otherwise find no free thread, so tasks waiting on tasks never
// starve the pool (up to `max` threads). The runtime's waits announce
// themselves with a BlockingRegion; other code that blocks for long on a task
// worker should do the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

// A move-only callable taking nothing and returning nothing.
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    template <typename G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class ThreadPool {
 public:
  struct Options {
    // Prefix of the threads' names, as debuggers and `top -H` show them.
    std::string name = "pool";
    // Threads the pool keeps runnable when work is queued.
    std::size_t runnable = 2;
    // Threads kept alive while idle; started at construction.
    std::size_t keep = 2;
    // Hard cap on threads, stand-ins for waiting workers included.
    std::size_t max = 64;
    // How long a surplus thread waits for work before it exits.
    std::chrono::milliseconds keep_alive{10000};
    // Start stand-in threads for workers waiting in a BlockingRegion.
    bool compensate = false;
  };

  explicit ThreadPool(Options options);
  // Shuts down (see shutdown()).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task. Returns false, and destroys the task unrun, once shutdown
  // has begun.
  bool post(Task task);

  // Refuses new tasks, runs every task queued before the call, and joins all
  // threads. Idempotent. Must not be called from one of this pool's threads.
  void shutdown();

  // Live threads, idle ones included.
  std::size_t thread_count() const;

  // True on a thread of this pool.
  bool on_worker() const;

 private:
  friend class BlockingRegion;

  void worker_main();
  void maybe_grow_locked();
  void spawn_thread_locked();
  void reap_locked();
  void enter_blocking();
  void leave_blocking();

  const Options opt_;
  mutable std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Task> queue_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t next_index_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Marks the current thread as waiting for something other than CPU for the
// scope's lifetime. On a worker of a compensating pool this may start a
// stand-in thread; elsewhere it does nothing. Nested regions count once.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  ThreadPool* pool_ = nullptr;
};

}  // namespace base
