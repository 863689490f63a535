/*
 * Runs queued batches on one background thread, with a single mutex guarding the queue, the flags
 * and the thread handle. `hand_over` queues and wakes, `run` takes batches out and calls the
 * handler with the mutex released, and the destructor sets `stopping`, which `run` obeys only once
 * the queue is empty.
 */
#include "notify/worker.hpp"

#include <string>
#include <system_error>

#include "base/log.hpp"

namespace notify {

BatchWorker::~BatchWorker() {
  {
    std::lock_guard lk(shared_->lock);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself. After detaching, `run` still has its own reference to the shared
  // state.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void BatchWorker::hand_over(Batch batch) {
  std::unique_lock lk(shared_->lock);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([s = shared_] { run(s); });
    } catch (const std::system_error& e) {
      lk.unlock();
      base::log_line(std::string("[render] notification thread: ") + e.what());
      return;
    }
    ++shared_->started;
  }
  shared_->queue.push_back(std::move(batch));
  lk.unlock();
  shared_->wake.notify_one();
}

int BatchWorker::threads_started() const {
  std::lock_guard lk(shared_->lock);
  return shared_->started;
}

void BatchWorker::drain() {
  std::unique_lock lk(shared_->lock);
  shared_->idle.wait(lk, [&] { return shared_->queue.empty() && !shared_->busy; });
}

void BatchWorker::run(const std::shared_ptr<Shared>& s) {
  std::unique_lock lk(s->lock);
  for (;;) {
    s->wake.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopping with nothing left
    Batch batch = std::move(s->queue.front());
    s->queue.pop_front();
    // Set before unlocking, so `drain` cannot take an empty queue for finished work.
    s->busy = true;
    lk.unlock();
    s->handler(batch);
    lk.lock();
    s->busy = false;
    if (s->queue.empty()) s->idle.notify_all();
  }
}

}  // namespace notify
