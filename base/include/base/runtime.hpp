// The application's small concurrency runtime: a task pool for short work,
// a blocking pool for work that waits (SQL, file I/O, calls to the core), a
// timer service, and block_on, the blocking wait on a task's result.
//
// "await" in this tree is a plain blocking call: a task that needs another
// task's result calls block_on on its future. Waits of the runtime's own
// primitives free the worker's slot for a stand-in thread (see
// thread_pool.hpp), so tasks may wait on tasks.
//
// Shutdown: both pools refuse new work once shutdown begins, run every task
// queued before it, and join their threads. A future whose task was refused
// reports "task was cancelled" through block_on.
//
// Thread safety: every member may be called from any thread, except that a
// pool must not be shut down (or destroyed) from one of its own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/thread_pool.hpp"
#include "base/timer.hpp"

namespace base {

namespace detail {
// Wraps a callable so its result lands in a future; a task dropped unrun
// leaves the future with a broken promise.
template <typename F>
auto package(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  std::packaged_task<R()> task(std::forward<F>(f));
  auto future = task.get_future();
  return std::make_pair(std::move(task), std::move(future));
}
}  // namespace detail

// Fixed set of worker threads for tasks (default: one per hardware thread,
// at least two), plus temporary stand-ins for workers waiting in the runtime.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workers = 0);

  template <typename F>
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto [task, future] = detail::package(std::forward<F>(f));
    pool_.post(Task(std::move(task)));
    return std::move(future);
  }

  void shutdown() { pool_.shutdown(); }
  std::size_t workers() const { return workers_; }
  std::size_t thread_count() const { return pool_.thread_count(); }
  bool on_worker() const { return pool_.on_worker(); }

 private:
  std::size_t workers_;
  ThreadPool pool_;
};

// Threads for blocking work: started on demand up to `max_threads`; a thread
// idle for `keep_alive` exits. Jobs beyond the cap wait in order.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;
  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));

  template <typename F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto [task, future] = detail::package(std::forward<F>(f));
    pool_.post(Task(std::move(task)));
    return std::move(future);
  }
  // Queues `f` for nobody to wait on: false, with `f` destroyed unrun, once
  // shutdown has begun, so the caller can still report what never started.
  template <typename F>
  bool post(F&& f) {
    return pool_.post(Task(std::forward<F>(f)));
  }

  void shutdown() { pool_.shutdown(); }
  std::size_t thread_count() const { return pool_.thread_count(); }

 private:
  ThreadPool pool_;
};

// One task pool, one blocking pool and one timer service. The process shares
// Runtime::global(); tests build their own.
class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per hardware thread, at least 2
    std::size_t blocking_max_threads = BlockingPool::kDefaultMaxThreads;
    std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the timers (pending ones never fire), then drains the task pool,
  // then the blocking pool, so tasks can still hand work to the blocking pool
  // while they finish.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // What the destructor does, for a runtime that is never destroyed: a
  // program calls it on the global runtime once its own loops have ended,
  // so no task still runs while the process exits and its statics go.
  // Later calls do nothing.
  void shutdown();

  // The process-wide runtime, built on first use and never torn down, so
  // nothing waits on it during process exit unless the program shuts it
  // down first.
  static Runtime& global();

  template <typename F>
  auto spawn(F&& f) {
    return tasks_.spawn(std::forward<F>(f));
  }
  template <typename F>
  auto spawn_blocking(F&& f) {
    return blocking_.spawn_blocking(std::forward<F>(f));
  }
  // See BlockingPool::post.
  template <typename F>
  bool post_blocking(F&& f) {
    return blocking_.post(std::forward<F>(f));
  }

  TaskPool& tasks() { return tasks_; }
  BlockingPool& blocking() { return blocking_; }
  TimerService& timers() { return timers_; }

 private:
  TaskPool tasks_;
  BlockingPool blocking_;
  TimerService timers_;
};

// Waits for a task's result. The error is "task was cancelled" when the task
// was refused or dropped unrun, and "task panicked: <what>" when it threw.
template <typename T>
Result<T> block_on(std::future<T> future) {
  if (!future.valid()) return err("task was cancelled");
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    BlockingRegion region;
    future.wait();
  }
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return Result<T>();
    } else {
      return Result<T>(future.get());
    }
  } catch (const std::future_error&) {
    return err("task was cancelled");
  } catch (const std::exception& e) {
    return err(std::string("task panicked: ") + e.what());
  } catch (...) {
    return err("task panicked");
  }
}

}  // namespace base
