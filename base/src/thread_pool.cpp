#include "base/thread_pool.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <system_error>

namespace base {

namespace {
// The pool whose worker the current thread is, and how deep it is in
// blocking regions (only the outermost one counts).
thread_local ThreadPool* tl_pool = nullptr;
thread_local int tl_blocking_depth = 0;
}  // namespace

ThreadPool::ThreadPool(Options options) : opt_(std::move(options)) {
  assert(opt_.max >= 1 && opt_.keep <= opt_.max && opt_.runnable >= 1);
  std::lock_guard lk(m_);
  for (std::size_t i = 0; i < opt_.keep; ++i) spawn_thread_locked();
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(Task task) {
  std::lock_guard lk(m_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ > 0) work_cv_.notify_one();
  maybe_grow_locked();
  return true;
}

void ThreadPool::shutdown() {
  std::unique_lock lk(m_);
  assert(tl_pool != this && "ThreadPool::shutdown called from its own worker");
  stopping_ = true;
  work_cv_.notify_all();
  // Queued tasks may still wait on one another while the pool drains, so
  // stand-ins keep starting until the queue is empty.
  done_cv_.wait(lk, [&] { return live_ == 0; });
  reap_locked();
  for (auto& [id, t] : threads_) t.join();
  threads_.clear();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lk(m_);
  return live_;
}

bool ThreadPool::on_worker() const { return tl_pool == this; }

void ThreadPool::maybe_grow_locked() {
  // Threads that are neither idle nor waiting in a blocking region are busy;
  // start one more when queued work exceeds the idle threads and the pool is
  // below its runnable target.
  if (queue_.size() > idle_ && live_ - blocked_ < opt_.runnable && live_ < opt_.max) {
    spawn_thread_locked();
  }
}

void ThreadPool::spawn_thread_locked() {
  reap_locked();
  std::size_t index = next_index_++;
  try {
    std::thread t([this, index] {
      std::string name = opt_.name + "-" + std::to_string(index);
      if (name.size() > 15) name.resize(15);  // the kernel's limit
      pthread_setname_np(pthread_self(), name.c_str());
      worker_main();
      // A worker that leaves on its own (idle past keep_alive) may do so
      // while the process ends; freeing libcrypto's per-thread state here,
      // on a thread still whole, keeps that state from outliving its owner
      // half torn down.
      OPENSSL_thread_stop();
    });
    threads_.emplace(t.get_id(), std::move(t));
    ++live_;
  } catch (const std::system_error&) {
    // Out of threads: the live ones drain the queue, only slower.
  }
}

void ThreadPool::reap_locked() {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
}

void ThreadPool::worker_main() {
  tl_pool = this;
  std::unique_lock lk(m_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      task = Task();  // destroy captures outside the lock
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = true;
    if (live_ > opt_.keep) {
      woke = work_cv_.wait_for(lk, opt_.keep_alive, [&] { return !queue_.empty() || stopping_; });
    } else {
      work_cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    }
    --idle_;
    if (!woke && queue_.empty() && live_ > opt_.keep) break;
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
  done_cv_.notify_all();
  tl_pool = nullptr;
}

void ThreadPool::enter_blocking() {
  std::lock_guard lk(m_);
  ++blocked_;
  maybe_grow_locked();
}

void ThreadPool::leave_blocking() {
  std::lock_guard lk(m_);
  --blocked_;
}

BlockingRegion::BlockingRegion() {
  if (tl_blocking_depth++ > 0) return;
  if (tl_pool != nullptr && tl_pool->opt_.compensate) {
    pool_ = tl_pool;
    pool_->enter_blocking();
  }
}

BlockingRegion::~BlockingRegion() {
  --tl_blocking_depth;
  if (pool_ != nullptr) pool_->leave_blocking();
}

}  // namespace base
