/*
 * Starts background work on the process's runtime and returns without waiting for it. Handles are
 * passed by value from closure to task, so each task owns what it uses and a callable can run
 * again. The restore path goes through auto_enqueue_task, the same start that is used on its own.
 */
#include "sync/pull_finished.hpp"

#include "base/runtime.hpp"

namespace pulls {

backend::PullFinishedCallback invite_signal_closure(invites::FollowUpHandles handles, FollowUp follow_up) {
  return [handles = std::move(handles), follow_up = std::move(follow_up)](bool applied) {
    if (!applied) return;
    // Detached: nothing reads the task's outcome.
    (void)base::Runtime::global().spawn([handles, follow_up]() mutable { follow_up(std::move(handles)); });
  };
}

std::future<void> auto_enqueue_task(services::RenderedDb rendered, std::shared_ptr<transfer::TransferService> transfer,
                                    AttachmentScan scan) {
  return base::Runtime::global().spawn(
      [rendered = std::move(rendered), transfer = std::move(transfer), scan = std::move(scan)]() mutable {
        scan(rendered, transfer);
        // Both handles are released as soon as the scan returns, not when the task object is
        // destroyed.
        rendered.reset();
        transfer.reset();
      });
}

std::function<void()> after_restore_scan(services::RenderedDb rendered, std::shared_ptr<backend::TransferSlot> slot,
                                         AttachmentScan scan) {
  return [rendered = std::move(rendered), slot = std::move(slot), scan = std::move(scan)] {
    // The slot is read at each call, so the callable may be built before the transfer service has
    // started.
    auto transfer = slot ? slot->get() : std::nullopt;
    if (!transfer) return;
    // Detached: the restore's end does not wait for the scan.
    (void)auto_enqueue_task(rendered, std::move(*transfer), scan);
  };
}

}  // namespace pulls
