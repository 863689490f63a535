// The backend's process-wide shared state: this device's host id and name
// as the core reports them, the services once the application has started,
// and the users whose state documents were prepared in this run.
//
// Each cell is set at most once: the first value set stays, a later one is
// discarded, and a reader sees either nothing or that final value without
// waiting for it. The boot creates the record empty; the backend set-up
// fills the services cell; the first successful preparation of a user's
// state documents fills the host cells.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/fifo_mutex.hpp"
#include "base/result.hpp"
#include "sorv-core-services/services.hpp"

namespace backend {

// A cell that is either unset or holds its final value.
template <typename T>
class OnceCell {
 public:
  // Stores `value` when the cell is unset; false (and `value` dropped) when
  // it already held one.
  bool set(T value) {
    std::lock_guard lk(lock_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  // A copy of the value, or none while unset.
  std::optional<T> get() const {
    std::lock_guard lk(lock_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lk(lock_);
    return value_.has_value();
  }

 private:
  mutable std::mutex lock_;  // held only to copy the value in or out
  std::optional<T> value_;
};

struct SharedState {
  // This host's id from the core's `host.get`.
  OnceCell<base::Bytes> host_id;
  // This host's name from the same answer, or none when it had no text name.
  OnceCell<std::optional<std::string>> host_name;
  // Set by the backend set-up; while unset the shared state has not started.
  OnceCell<services::SharedServices> services;

  // Users whose state documents were prepared and whose facts were handled
  // in this run. The lock is held only to add one user.
  std::mutex prepared_lock;
  std::set<base::Bytes> prepared;

  // One turn per user (keyed by the uid's bytes), so two first uses of a
  // user never both create the same state document.
  base::KeyedFifoMutex<std::string> ensure_turns;

  // Where `host.get` is asked: empty asks the core through the services.
  // Tests answer it themselves.
  std::function<base::Result<cbor::CborValue>()> host_get;
};

}  // namespace backend
