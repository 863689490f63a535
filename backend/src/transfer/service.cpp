/*
 * Queues file downloads and runs them one at a time on a worker thread, trying the online peers in
 * turn. enqueue writes a status entry, pushes the hash and wakes the worker; work_once takes it,
 * and record_failure parks it on the waiting list until on_peer_online moves it back to the queue.
 * The status entry is what makes a queued hash valid: cancel erases it, and take_next drops a hash
 * without one. The generation counter closes the gap between a failing attempt and a peer arriving
 * meanwhile. The service must be owned by a shared_ptr before start_worker, because the thread
 * reaches it through weak_from_this.
 */
#include "transfer/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "transfer/download.hpp"

namespace transfer {

namespace {

// Names the calling thread, so it has to run inside the thread to be named.
void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---- presence ----

CborValue::Array peer_to_value(const sdk::Peer& peer, bool online) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(peer.luid));
  m.emplace_back(CborValue::text("ruid"), CborValue::bytes(peer.ruid));
  m.emplace_back(CborValue::text("rhid"), CborValue::bytes(peer.rhid));
  m.emplace_back(CborValue::text("rsid"), CborValue::bytes(peer.rsid));
  m.emplace_back(CborValue::text("protocol"), CborValue::text(peer.protocol));
  m.emplace_back(CborValue::text("online"), CborValue::boolean(online));
  // Wrapped in an array because emit takes a signal's argument list.
  return {CborValue::map(std::move(m))};
}

void TransferService::emit(const std::string& name, CborValue::Array args) const {
  if (auto bus = bus_.lock()) bus->emit_signal(name, args);
}

// Returns copies so that peers can be asked without the lock. The map is unordered, so the order
// in which peers are tried is unspecified.
std::vector<OnlinePeer> TransferService::online_peers() const {
  std::lock_guard lk(peers_lock_);
  std::vector<OnlinePeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, entry] : peers_) out.push_back(entry);
  return out;
}

void TransferService::on_peer_online(const sdk::Peer& peer, const sdk::RpcClient& client) {
  {
    std::lock_guard lk(peers_lock_);
    // A peer that is already listed gets its client replaced by the new one.
    peers_.insert_or_assign(sdk::peer_key(peer), std::make_pair(peer, client));
  }
  // Raised after the peer is in the table and before the waiting list is emptied. An attempt that
  // missed the peer in its snapshot then sees a changed number, and a hash parked too late for the
  // requeue below is caught by record_failure's own check.
  generation_.fetch_add(1);
  requeue_waiting();
  emit("peer.online", peer_to_value(peer, true));
}

// Only the table changes: an attempt under way keeps its copy of the client and goes on.
void TransferService::on_peer_offline(const sdk::Peer& peer) {
  {
    std::lock_guard lk(peers_lock_);
    peers_.erase(sdk::peer_key(peer));
  }
  emit("peer.offline", peer_to_value(peer, false));
}

// ---- the downloads ----

std::string_view state_text(DownloadState state) {
  switch (state) {
    case DownloadState::Queued: return "queued";
    case DownloadState::Active: return "active";
    case DownloadState::Completed: return "completed";
    case DownloadState::Failed: return "failed";
    case DownloadState::NoPeer: return "nopeer";
  }
  // Reached only by a value outside the enum.
  return "queued";
}

TransferService::TransferService(std::weak_ptr<app_base::SignalBus> bus, std::shared_ptr<blobstore::BlobStore> blobs)
    : bus_(std::move(bus)), blobs_(std::move(blobs)) {}

TransferService::~TransferService() {
  {
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lk(control_->lock);
    control_->stop = true;
  }
  control_->changed.notify_all();
  if (!worker_.joinable()) return;
  // A thread cannot join itself. This case arises when the worker's temporary reference was the
  // last one; the loop then goes on with its own copy of control_ and no longer touches the
  // service.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();  // it sees the stop once this turn returns
  else
    worker_.join();
}

// Call this after the push. A notification sent while the worker is busy is lost, but the flag
// stays set and keeps it from sleeping.
void TransferService::wake_worker() {
  {
    std::lock_guard lk(control_->lock);
    control_->queued = true;
  }
  control_->changed.notify_all();
}

void TransferService::enqueue(const std::string& hash, int64_t priority) {
  if (blobs_ && blobs_->has(hash)) {
    std::lock_guard lk(status_lock_);
    // An entry that already exists is left as it stands.
    if (!status_.count(hash)) {
      TransferStatus held;
      held.status = DownloadState::Completed;
      held.progress = 1.0;
      status_.emplace(hash, held);
    }
    return;
  }
  {
    std::lock_guard lk(status_lock_);
    auto it = status_.find(hash);
    if (it != status_.end() && (it->second.status == DownloadState::Queued || it->second.status == DownloadState::Active ||
                                it->second.status == DownloadState::Completed))
      return;
    // A failed or nopeer hash starts over here with a retry count of 0 and the new priority. The
    // entry must be in place before the push, or take_next would take the hash for a cancelled one
    // and drop it.
    TransferStatus fresh;
    fresh.priority = priority;
    status_.insert_or_assign(hash, fresh);
  }
  {
    std::lock_guard lk(queue_lock_);
    queue_.push_back(hash);
  }
  wake_worker();
}

void TransferService::requeue_waiting() {
  std::vector<std::string> taken;
  {
    std::lock_guard lk(waiting_lock_);
    // Swapped out so that the waiting lock is free again before the status lock is taken.
    taken.swap(waiting_);
  }
  if (taken.empty()) return;
  base::log_line("[transfer] requeueing " + std::to_string(taken.size()) + " waiting download(s)");
  {
    // Both locks are held across the loop, so cancel sees a hash either before its state changes
    // or after it is in the queue, not in between.
    std::lock_guard status_lk(status_lock_);
    std::lock_guard queue_lk(queue_lock_);
    for (auto& hash : taken) {
      auto it = status_.find(hash);
      // A hash whose entry was cancelled is still pushed; take_next discards it.
      if (it != status_.end()) {
        if (it->second.status == DownloadState::Active || it->second.status == DownloadState::Completed) continue;
        it->second.status = DownloadState::Queued;
        it->second.error_reason.reset();
        // Progress and byte counts from the last attempt stay; only the state, the reason and the
        // count change, for instance from 2 to 3 retries.
        ++it->second.retry_count;
      }
      queue_.push_back(std::move(hash));
    }
  }
  wake_worker();
}

std::unordered_map<std::string, TransferStatus> TransferService::status_snapshot() const {
  std::lock_guard lk(status_lock_);
  return status_;
}

void TransferService::record_failure(const std::string& hash, DownloadState state, const std::string& message,
                                     uint64_t generation, const Attempt* attempt) {
  CborValue::Map m;
  {
    std::lock_guard lk(status_lock_);
    // cancel sets the mark under this same lock. Without the check, the lookup below would bring
    // the erased entry back.
    if (attempt && attempt->cancelled.load()) return;
    auto& s = status_[hash];
    s.status = state;
    s.error_reason = message;
    m.emplace_back(CborValue::text("hash"), CborValue::text(hash));
    m.emplace_back(CborValue::text("status"), CborValue::text(std::string(state_text(state))));
    m.emplace_back(CborValue::text("progress"), CborValue::floating(s.progress));
    m.emplace_back(CborValue::text("retryCount"), CborValue::uinteger(s.retry_count));
    m.emplace_back(CborValue::text("bytesTransferred"), CborValue::uinteger(s.bytes_transferred));
    // The key is left out while the size is unknown.
    if (s.total_bytes) m.emplace_back(CborValue::text("totalBytes"), CborValue::uinteger(*s.total_bytes));
    m.emplace_back(CborValue::text("errorReason"), CborValue::text(message));
  }
  // Sent after the status lock is released, from the values copied under it.
  emit(state == DownloadState::NoPeer ? "download.nopeer" : "download.failed", {CborValue::map(std::move(m))});
  {
    std::lock_guard lk(waiting_lock_);
    // Listed once at most, since each listing would become a separate push into the queue.
    if (std::find(waiting_.begin(), waiting_.end(), hash) == waiting_.end()) waiting_.push_back(hash);
  }
  // A peer that came online during the attempt emptied the waiting list
  // before this hash was on it.
  if (generation_.load() != generation) requeue_waiting();
}

bool TransferService::retry(const std::string& hash) {
  {
    std::lock_guard lk(status_lock_);
    auto it = status_.find(hash);
    if (it == status_.end()) return false;
    // A nopeer hash also returns true untouched, as it waits for a peer and not for a retry.
    if (it->second.status != DownloadState::Failed) return true;
    TransferStatus fresh;
    // Only the priority survives: priority 5 with 3 retries becomes priority 5 with 0.
    fresh.priority = it->second.priority;
    it->second = fresh;
  }
  {
    std::lock_guard lk(waiting_lock_);
    // Taken off the list so that the next peer coming online does not queue it a second time.
    std::erase(waiting_, hash);
  }
  {
    std::lock_guard lk(queue_lock_);
    queue_.push_back(hash);
  }
  wake_worker();
  return true;
}

bool TransferService::cancel(const std::string& hash) {
  {
    std::lock_guard status_lk(status_lock_);
    auto it = status_.find(hash);
    if (it == status_.end()) return false;
    const DownloadState state = it->second.status;
    if (state != DownloadState::Queued && state != DownloadState::Active && state != DownloadState::NoPeer) return true;
    status_.erase(it);
    // Erasing the entry and marking the attempt happen under one lock, so update_for and
    // record_failure cannot recreate the entry for this attempt.
    if (running_ && running_->hash == hash) running_->cancelled.store(true);
    std::lock_guard queue_lk(queue_lock_);
    std::erase(queue_, hash);
  }
  std::lock_guard lk(waiting_lock_);
  std::erase(waiting_, hash);
  return true;
}

std::shared_ptr<Attempt> TransferService::attempt_for(const std::string& hash) {
  std::lock_guard lk(status_lock_);
  // A cancelled attempt is not reused, so a hash queued again after a cancel does not inherit the
  // mark.
  if (running_ && running_->hash == hash && !running_->cancelled.load()) return running_;
  running_ = std::make_shared<Attempt>();
  running_->hash = hash;
  return running_;
}

// `change` runs with the status lock held: it must not call back into a method that takes that
// lock, nor keep the reference.
bool TransferService::update_for(const Attempt& attempt, const std::function<void(TransferStatus&)>& change) {
  std::lock_guard lk(status_lock_);
  if (attempt.cancelled.load()) return false;
  change(status_[attempt.hash]);
  return true;
}

std::shared_ptr<Attempt> TransferService::take_next(bool& empty) {
  // Held from the pop until running_ is set. Otherwise a cancel could fall in between, find the
  // hash neither queued nor running, and leave the attempt unmarked.
  std::lock_guard status_lk(status_lock_);
  std::string hash;
  {
    std::lock_guard queue_lk(queue_lock_);
    empty = queue_.empty();
    if (empty) return nullptr;
    hash = std::move(queue_.front());
    queue_.pop_front();
  }
  // Only a cancel takes a queued hash's entry away.
  if (!status_.count(hash)) return nullptr;
  running_ = std::make_shared<Attempt>();
  running_->hash = std::move(hash);
  return running_;
}

void TransferService::finish_attempt(const std::shared_ptr<Attempt>& attempt) {
  std::lock_guard lk(status_lock_);
  // attempt_for may have put another attempt in its place, which must stay.
  if (running_ == attempt) running_.reset();
}

bool TransferService::work_once() {
  bool empty = false;
  auto attempt = take_next(empty);
  // A cancelled hash gives null with `empty` false, so this returns true and the worker looks at
  // the queue again instead of sleeping.
  if (!attempt) return !empty;
  const std::string& hash = attempt->hash;
  // Read before the peers are copied. In the other order, a peer arriving between the two steps
  // would be missing from the copy while the number already counted it, and the hash would wait
  // for yet another peer.
  const uint64_t generation = generation_.load();
  const auto peers = online_peers();
  if (peers.empty()) {
    base::log_line("[transfer] no peers for " + hash + "; waiting for a peer");
    record_failure(hash, DownloadState::NoPeer, "waiting for a peer to come online", generation, attempt.get());
    finish_attempt(attempt);
    return true;
  }
  base::log_line("[transfer] downloading " + hash + " from " + std::to_string(peers.size()) + " peer(s)");
  bool any_failed = false;
  for (const auto& peer : peers) {
    auto result = download_from_peer(*this, peer, hash);
    switch (result.kind) {
      case DownloadResult::Kind::Fetched:
      // A cancelled download ends the turn, so the remaining peers are not asked.
      case DownloadResult::Kind::Cancelled:
        finish_attempt(attempt);
        return true;
      case DownloadResult::Kind::NotHeld:
        base::log_line("[transfer] peer " + sdk::peer_key(peer.first) + " does not have " + hash);
        break;
      case DownloadResult::Kind::Failed:
        base::log_line("[transfer] peer " + sdk::peer_key(peer.first) + " failed for " + hash + ": " + result.error);
        // One failure outweighs any number of peers without the file: not held, failed, not held
        // ends as Failed, which retry accepts.
        any_failed = true;
        break;
    }
  }
  if (any_failed)
    record_failure(hash, DownloadState::Failed, "all peers failed", generation, attempt.get());
  else
    record_failure(hash, DownloadState::NoPeer, "no online peer has this file", generation, attempt.get());
  finish_attempt(attempt);
  return true;
}

base::Status TransferService::start_worker() {
  if (worker_.joinable()) return {};
  try {
    // Owned and joined: a thread still running at exit would hold its
    // per-thread crypto state past the end of the process.
    worker_ = std::thread([weak = weak_from_this(), control = control_] {
      set_thread_name("quorin-transfer");  // the kernel keeps 15 characters
      for (;;) {
        {
          std::lock_guard lk(control->lock);
          if (control->stop) return;
          // Cleared before the queue is looked at: a push during the turn sets it again, and the
          // wait below returns at once.
          control->queued = false;
        }
        bool worked = false;
        {
          // The strong reference lasts for one turn and is dropped before the wait. If it is the
          // last one, the destructor runs here, on this thread.
          auto self = weak.lock();
          if (!self) return;  // the service is gone (only tests let it go)
          worked = self->work_once();
        }
        if (worked) continue;
        std::unique_lock lk(control->lock);
        // Testing the flags covers spurious wake-ups and a wake sent before the wait began.
        control->changed.wait(lk, [&] { return control->stop || control->queued; });
      }
    });
  } catch (const std::system_error& e) {
    return base::err(std::string("spawn transfer worker: ") + e.what());
  }
  return {};
}

}  // namespace transfer
