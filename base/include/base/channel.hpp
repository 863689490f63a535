// Multi-producer multi-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = base::channel<int>(16);   // or unbounded_channel<int>()
//   tx.send(1);                                // blocks while 16 are queued
//   std::optional<int> v = rx.recv();         // blocks; nullopt once closed
//
// Senders and Receivers are cheap copyable handles on one shared queue. The
// channel closes when close() is called on any handle, when the last Sender
// is destroyed, or when the last Receiver is destroyed. Once closed, sends
// fail with "channel closed" and wake any blocked sender; receivers still
// get every value queued before the close, then see the channel closed.
// Values are received in the order they were sent (per sender, and overall
// in the order the sends took the channel's lock).
//
// Thread safety: every member may be called from any thread; a handle object
// itself is not to be assigned while another thread uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/deadline.hpp"
#include "base/result.hpp"
#include "base/thread_pool.hpp"

namespace base {

enum class RecvStatus { ok, empty, timed_out, closed };

// Outcome of a non-blocking or timed receive: a value, or why there is none.
template <typename T>
struct TryRecv {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> value;

  explicit operator bool() const { return status == RecvStatus::ok; }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

namespace detail {

template <typename T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  Status send(T value) {
    std::unique_lock lk(m_);
    if (!closed_ && full()) {
      BlockingRegion region;
      not_full_.wait(lk, [&] { return closed_ || !full(); });
    }
    if (closed_) return err("channel closed");
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  std::optional<T> recv() {
    std::unique_lock lk(m_);
    if (queue_.empty() && !closed_) {
      BlockingRegion region;
      not_empty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    }
    return take_locked();
  }

  TryRecv<T> try_recv() {
    std::lock_guard lk(m_);
    if (queue_.empty()) return {closed_ ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
    return {RecvStatus::ok, take_locked()};
  }

  TryRecv<T> recv_for(std::chrono::steady_clock::duration timeout) {
    auto deadline = deadline_after(timeout);
    std::unique_lock lk(m_);
    if (queue_.empty() && !closed_) {
      BlockingRegion region;
      if (!not_empty_.wait_until(lk, deadline, [&] { return closed_ || !queue_.empty(); })) {
        return {RecvStatus::timed_out, std::nullopt};
      }
    }
    if (queue_.empty()) return {RecvStatus::closed, std::nullopt};
    return {RecvStatus::ok, take_locked()};
  }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

  void add_sender() { std::lock_guard lk(m_); ++senders_; }
  void add_receiver() { std::lock_guard lk(m_); ++receivers_; }
  void drop_sender() { drop(senders_); }
  void drop_receiver() { drop(receivers_); }

 private:
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }

  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ != 0) not_full_.notify_one();
    return v;
  }

  void drop(std::size_t& count) {
    std::lock_guard lk(m_);
    if (--count == 0) {
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }

  const std::size_t capacity_;  // 0: unbounded
  mutable std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  bool closed_ = false;
};

// Copy/move plumbing shared by Sender and Receiver: each live handle counts
// once in the core, under the given add/drop members.
template <typename T, void (ChannelCore<T>::*Add)(), void (ChannelCore<T>::*Drop)()>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) (core_.get()->*Add)();
  }
  Handle(const Handle& o) : Handle(o.core_) {}
  Handle(Handle&& o) noexcept : core_(std::move(o.core_)) {}
  Handle& operator=(Handle o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Handle() {
    if (core_) (core_.get()->*Drop)();
  }

  // Closes the channel for every handle.
  void close() {
    if (core_) core_->close();
  }
  bool closed() const { return !core_ || core_->closed(); }
  // Values queued now.
  std::size_t size() const { return core_ ? core_->size() : 0; }

 protected:
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <typename T>
class Sender : public detail::Handle<T, &detail::ChannelCore<T>::add_sender,
                                     &detail::ChannelCore<T>::drop_sender> {
  using Base = detail::Handle<T, &detail::ChannelCore<T>::add_sender, &detail::ChannelCore<T>::drop_sender>;

 public:
  using Base::Base;
  // Queues `value`, waiting while a bounded channel is full. Fails with
  // "channel closed" once the channel is closed; the value is then dropped.
  Status send(T value) {
    if (!this->core_) return err("channel closed");
    return this->core_->send(std::move(value));
  }
};

template <typename T>
class Receiver : public detail::Handle<T, &detail::ChannelCore<T>::add_receiver,
                                       &detail::ChannelCore<T>::drop_receiver> {
  using Base =
      detail::Handle<T, &detail::ChannelCore<T>::add_receiver, &detail::ChannelCore<T>::drop_receiver>;

 public:
  using Base::Base;
  // Waits for the next value; nullopt once the channel is closed and empty.
  std::optional<T> recv() { return this->core_ ? this->core_->recv() : std::nullopt; }
  // The next value if one is queued, else empty or closed.
  TryRecv<T> try_recv() {
    if (!this->core_) return {RecvStatus::closed, std::nullopt};
    return this->core_->try_recv();
  }
  // Like recv(), giving up with timed_out after `timeout`.
  TryRecv<T> recv_for(std::chrono::steady_clock::duration timeout) {
    if (!this->core_) return {RecvStatus::closed, std::nullopt};
    return this->core_->recv_for(timeout);
  }
};

// A channel holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel whose sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace base
