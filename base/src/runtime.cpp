#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace base {

namespace {

std::size_t default_workers(std::size_t requested) {
  if (requested != 0) return requested;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that too.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

ThreadPool::Options task_options(std::size_t workers) {
  ThreadPool::Options o;
  o.name = "quorin-task";
  o.runnable = workers;
  o.keep = workers;
  // Stand-ins for waiting workers: generous, but bounded so a runaway chain
  // of waits cannot exhaust the process.
  o.max = std::max<std::size_t>(workers * 4, 256);
  o.keep_alive = std::chrono::seconds(10);
  o.compensate = true;
  return o;
}

ThreadPool::Options blocking_options(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  ThreadPool::Options o;
  o.name = "quorin-blocking";
  o.max = std::max<std::size_t>(1, max_threads);
  o.runnable = o.max;
  o.keep = 0;
  o.keep_alive = keep_alive;
  o.compensate = false;
  return o;
}

}  // namespace

TaskPool::TaskPool(std::size_t workers)
    : workers_(default_workers(workers)), pool_(task_options(workers_)) {}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : pool_(blocking_options(max_threads, keep_alive)) {}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : tasks_(options.workers),
      blocking_(options.blocking_max_threads, options.blocking_keep_alive) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Timers stop first, so no timer callback runs once the pools go down; draining tasks can still
  // post blocking work.
  timers_.shutdown();
  tasks_.shutdown();
  blocking_.shutdown();
}

Runtime& Runtime::global() {
  // Never deleted, so its destructor does not run at process exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace base
