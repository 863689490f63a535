// A sync engine that only records what the runner tells it, in order, so
// tests can see which peers came, went and were asked for a pull. Given a
// store (before the runner starts), the runner's peer methods answer from
// it.
//
// Thread safety: called from the runner's threads, read from the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/runtime.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/runner.hpp"

namespace sorv_test {

class RecordingEngine : public sorv_sync::Engine {
 public:
  struct Call {
    std::string what;  // "online", "offline", "pull"
    sdk::PeerKey key;
    base::Bytes luid;  // online
    bool operator==(const Call&) const = default;
  };

  void peer_online(base::ByteView luid, std::shared_ptr<sorv_sync::PeerCaller> caller) override {
    std::lock_guard lk(m_);
    calls_.push_back({"online", caller->key(), base::Bytes(luid.begin(), luid.end())});
    callers_[caller->key()] = std::move(caller);
    cv_.notify_all();
  }
  void peer_offline(const sdk::PeerKey& key) override { add({"offline", key, {}}); }
  void spawn_pull(const sdk::PeerKey& key) override { add({"pull", key, {}}); }
  const store::Store* store() const override { return store_ ? &*store_ : nullptr; }
  base::Runtime& runtime() const override { return runtime_ ? *runtime_ : sorv_sync::Engine::runtime(); }

  // The store the peer methods answer from, and the runtime their tasks
  // run on; set before the runner starts.
  void serve_from(store::Store store, base::Runtime& runtime) {
    store_ = std::move(store);
    runtime_ = &runtime;
  }

  std::vector<Call> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  // The latest caller handed over for `key`.
  std::shared_ptr<sorv_sync::PeerCaller> caller(const sdk::PeerKey& key) const {
    std::lock_guard lk(m_);
    auto it = callers_.find(key);
    return it == callers_.end() ? nullptr : it->second;
  }
  // Waits until `done` holds for the calls so far; false after `limit`.
  bool wait_until(const std::function<bool(const std::vector<Call>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return done(calls_); });
  }
  size_t count(const std::string& what, const sdk::PeerKey& key) const {
    std::lock_guard lk(m_);
    return count_in(calls_, what, key);
  }
  // Waits until `what` was called for `key` at least `n` times.
  bool wait_for(const std::string& what, const sdk::PeerKey& key, size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&](const std::vector<Call>& calls) { return count_in(calls, what, key) >= n; }, limit);
  }

 private:
  static size_t count_in(const std::vector<Call>& calls, const std::string& what, const sdk::PeerKey& key) {
    size_t n = 0;
    for (const auto& c : calls) n += c.what == what && c.key == key;
    return n;
  }
  void add(Call c) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::unordered_map<sdk::PeerKey, std::shared_ptr<sorv_sync::PeerCaller>, sdk::PeerKeyHash> callers_;
  std::optional<store::Store> store_;
  base::Runtime* runtime_ = nullptr;
};

}  // namespace sorv_test
