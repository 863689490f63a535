// A notification sink that stands in for the session's notification server:
// it records every notification and withdrawal, numbers notifications as a
// server does (a replaced one keeps its id), and lets the test play the
// user's click or dismissal back to the delivery. Header only: the tests of
// the app base and of the backend use it.
//
// Thread safety: any thread; waits take generous time-outs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorv-app-base/notification_sink.hpp"

namespace sorv_test {

class RecordingToastSink final : public notifications::Sink {
 public:
  struct Shown {
    notifications::ToastRequest request;
    uint32_t server_id = 0;
  };

  void listen(notifications::SinkEvents events) override {
    std::lock_guard lk(m_);
    events_ = std::move(events);
  }
  base::Result<uint32_t> notify(const notifications::ToastRequest& request) override {
    std::lock_guard lk(m_);
    ++calls_;
    cv_.notify_all();
    if (!failure_.empty()) return base::err(failure_);
    uint32_t id = request.replaces_id != 0 && open_.count(request.replaces_id) ? request.replaces_id : ++last_id_;
    open_.insert(id);
    shown_.push_back(Shown{request, id});
    return id;
  }
  base::Status close(uint32_t server_id) override {
    std::lock_guard lk(m_);
    ++calls_;
    closed_.push_back(server_id);
    open_.erase(server_id);
    cv_.notify_all();
    return {};
  }
  bool body_markup() override {
    std::lock_guard lk(m_);
    return markup_;
  }

  // ---- the test's side

  void set_markup(bool on) {
    std::lock_guard lk(m_);
    markup_ = on;
  }
  // Every later notification fails with `text` (empty: none fails).
  void fail_with(std::string text) {
    std::lock_guard lk(m_);
    failure_ = std::move(text);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lk(m_);
    return shown_;
  }
  std::vector<uint32_t> closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  // Waits until notify and close together were called `n` times.
  bool wait_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return calls_ >= n; });
  }
  size_t calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  // The user clicks, or the server closes, the notification `server_id`.
  void click(uint32_t server_id) {
    notifications::SinkEvents e = events();
    if (e.activated) e.activated(server_id);
  }
  void server_closed(uint32_t server_id, std::optional<uint32_t> reason) {
    notifications::SinkEvents e = events();
    if (e.closed) e.closed(server_id, reason);
  }

 private:
  notifications::SinkEvents events() const {
    std::lock_guard lk(m_);
    return events_;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  notifications::SinkEvents events_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  std::set<uint32_t> open_;
  uint32_t last_id_ = 0;
  size_t calls_ = 0;
  bool markup_ = false;
  std::string failure_;
};

}  // namespace sorv_test
