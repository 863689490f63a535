// The one thread that turns rendered comments into notifications: the
// render hook hands it each batch's comment documents and goes on without
// waiting; the thread handles the batches one after another, in the order
// they were handed over. A pull of many comments thus keeps one thread
// waiting for `rendered.db`, not one per batch.
//
// The thread starts with the first batch. When it cannot be started, the
// batch is dropped with one "[render] notification thread: …" line on
// standard error and the next batch tries again.
//
// Thread safety: `hand_over` may be called from any thread. The destructor
// lets the thread finish the batches already handed over and joins it
// (detaches it when run on that thread itself).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cbor.hpp"

namespace notify {

class BatchWorker {
 public:
  using Batch = std::vector<cbor::CborValue>;
  using Handler = std::function<void(const Batch&)>;

  explicit BatchWorker(Handler handler) : shared_(std::make_shared<Shared>(std::move(handler))) {}
  ~BatchWorker();
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Queues `batch` for the thread, starting it if it is not running.
  void hand_over(Batch batch);

  // How many threads were started (tests).
  int threads_started() const;
  // Waits until every batch handed over so far was handled (tests).
  void drain();

 private:
  // Shared with the thread, which may outlive the worker when the worker's
  // owner goes away on that very thread.
  struct Shared {
    explicit Shared(Handler h) : handler(std::move(h)) {}
    const Handler handler;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Batch> queue;
    bool busy = false;
    bool stopping = false;
    int started = 0;
  };
  static void run(const std::shared_ptr<Shared>& s);

  const std::shared_ptr<Shared> shared_;
  std::thread thread_;  // behind shared_->lock
};

}  // namespace notify
