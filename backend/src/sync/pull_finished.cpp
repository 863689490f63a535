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
        rendered.reset();
        transfer.reset();
      });
}

}  // namespace pulls
