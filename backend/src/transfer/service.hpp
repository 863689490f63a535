// The transfer service: it fetches the attached files the blob store lacks
// from the peers that are online, one at a time on its worker thread, and
// keeps a status record for every hash it handled and the table of online
// peers that sync reports to it.
//
// Downloads: `enqueue` queues a hash unless it is held (then it is listed
// completed) or already queued, active or completed. The worker takes the
// queue in order; with no peer online the hash ends "nopeer" ("waiting for
// a peer to come online"), otherwise each online peer is asked in turn
// (download.hpp) until one delivers: "failed" ("all peers failed") when one
// of them failed, "nopeer" ("no online peer has this file") when none held
// it. Either way the hash waits until a peer comes online, which re-queues
// every waiting hash with its retry count raised; a peer that came online
// during an attempt re-queues at once. The priority is kept and listed, and
// never reorders the queue. `retry` re-queues a failed download from a retry
// count of 0; `cancel` drops a queued, active or waiting-for-a-peer one with
// its stream and its partial ingest. Everything is in memory: a new process
// starts with nothing.
//
// Presence: "peer.online" / "peer.offline" carry one map {luid, ruid, rhid,
// rsid, protocol, online}; the online table holds (peer, client) per peer
// key while the peer is online.
//
// Thread safety: every function may be called from any thread. The queue,
// the status table, the online table and the waiting list each have their
// own lock, held only for their own fields, never while a peer is asked, a
// file written or a signal sent; the only nesting is the status lock, then
// the queue lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/rpc.hpp"

namespace transfer {

using cbor::CborValue;

enum class DownloadState : uint8_t { Queued, Active, Completed, Failed, NoPeer };
// "queued", "active", "completed", "failed", "nopeer".
std::string_view state_text(DownloadState state);

// What the service knows of one hash; kept until the process ends (or the
// download is cancelled).
struct TransferStatus {
  std::optional<uint64_t> total_bytes;  // as the serving peer announced it
  std::optional<std::string> error_reason;
  int64_t priority = 0;
  double progress = 0.0;
  uint64_t bytes_transferred = 0;
  uint32_t retry_count = 0;
  DownloadState status = DownloadState::Queued;
};

// A peer as the online table holds it.
using OnlinePeer = std::pair<sdk::Peer, sdk::RpcClient>;

// The attempt the worker is running; `cancel` marks it, and the download
// stops at its next look.
struct Attempt {
  std::string hash;
  std::atomic<bool> cancelled{false};
};

class TransferService : public std::enable_shared_from_this<TransferService> {
 public:
  // Waits for the next item of a reply stream, at most `limit` (the
  // default: RpcStream::next_timeout). Tests put in a wait that moves a
  // fake clock instead of letting time pass.
  using NextItem = std::function<sdk::RpcStream::Next(sdk::RpcStream& stream, std::chrono::steady_clock::duration limit)>;

  // The bus is held weakly: the runner that calls the hooks hangs off the
  // bus itself. Without a blob store nothing counts as held and nothing can
  // be ingested.
  explicit TransferService(std::weak_ptr<app_base::SignalBus> bus,
                           std::shared_ptr<blobstore::BlobStore> blobs = nullptr);
  // Stops the worker and waits for it, unless this runs on the worker
  // itself (its turn held the last reference): then it ends on its own.
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  const std::shared_ptr<blobstore::BlobStore>& blobs() const { return blobs_; }
  const NextItem& next_item() const { return next_item_; }
  void set_next_item(NextItem next) { next_item_ = std::move(next); }

  // Copies of the online table's entries (talk to peers only through these).
  std::vector<OnlinePeer> online_peers() const;
  // How many times a peer came online.
  uint64_t online_generation() const { return generation_.load(); }

  // The presence hooks the sync runner calls. A peer coming online
  // re-queues every waiting download.
  void on_peer_online(const sdk::Peer& peer, const sdk::RpcClient& client);
  void on_peer_offline(const sdk::Peer& peer);

  // ---- The downloads.

  void enqueue(const std::string& hash, int64_t priority);
  // Moves every waiting hash back into the queue (retryCount + 1), except
  // those that became active or completed meanwhile; logs
  // "[transfer] requeueing N waiting download(s)".
  void requeue_waiting();
  std::unordered_map<std::string, TransferStatus> status_snapshot() const;
  // Sets the state and reason, emits "download.failed" or
  // "download.nopeer", puts the hash on the waiting list and re-queues at
  // once when a peer came online since `generation` was read. Nothing at all
  // for an attempt that was cancelled.
  void record_failure(const std::string& hash, DownloadState state, const std::string& message, uint64_t generation,
                      const Attempt* attempt = nullptr);
  // False when the hash has no status. A failed download goes back into the
  // queue with retryCount 0; any other is left as it is.
  bool retry(const std::string& hash);
  // False when the hash has no status. A queued, active or nopeer download
  // is dropped: out of the queue, the waiting list and the status table,
  // and a running attempt stops; any other is left as it is.
  bool cancel(const std::string& hash);

  // The attempt for `hash`: the worker's when it runs that hash, else a new
  // one that becomes the running attempt.
  std::shared_ptr<Attempt> attempt_for(const std::string& hash);
  // Under the status lock, unless the attempt was cancelled: gets or makes
  // the hash's entry and hands it to `change`. False when cancelled.
  bool update_for(const Attempt& attempt, const std::function<void(TransferStatus&)>& change);
  void emit(const std::string& name, CborValue::Array args) const;

  // One turn of the worker: takes the next queued hash and tries the online
  // peers for it. False when the queue was empty.
  bool work_once();
  // The worker thread "quorin-transfer-worker": turns until the service
  // goes; with the queue empty it sleeps until a hash is queued (enqueue,
  // requeue, retry). Fails with "spawn transfer worker: " and the system's
  // text. Started once; later calls do nothing.
  base::Status start_worker();

 private:
  // The front of the queue made the running attempt; null when the queue is
  // empty (`empty` set) or the hash was cancelled while it waited there.
  std::shared_ptr<Attempt> take_next(bool& empty);
  void finish_attempt(const std::shared_ptr<Attempt>& attempt);
  // Wakes the worker after a hash went into the queue.
  void wake_worker();

  // What the worker thread shares with the service; it outlives the
  // service when the service goes on the worker itself.
  struct WorkerControl {
    std::mutex lock;
    std::condition_variable changed;
    bool queued = false;  // a hash went into the queue since the last look
    bool stop = false;
  };

  std::weak_ptr<app_base::SignalBus> bus_;
  std::shared_ptr<blobstore::BlobStore> blobs_;
  NextItem next_item_;

  mutable std::mutex queue_lock_;
  std::deque<std::string> queue_;
  mutable std::mutex status_lock_;
  std::unordered_map<std::string, TransferStatus> status_;
  std::shared_ptr<Attempt> running_;  // under status_lock_
  mutable std::mutex peers_lock_;
  std::unordered_map<std::string, OnlinePeer> peers_;
  mutable std::mutex waiting_lock_;
  std::vector<std::string> waiting_;
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<WorkerControl> control_ = std::make_shared<WorkerControl>();
  std::thread worker_;
};

// [{luid, ruid, rhid, rsid, protocol, online}], `online` as given.
CborValue::Array peer_to_value(const sdk::Peer& peer, bool online);

}  // namespace transfer
