// The backend's two background starts around sync.
//
// invite_signal_closure builds the callable the boot hands to
// the sync engine as its pull-finished callback: on true (the pull applied
// an envelope) it spawns, detached, one invitation follow-up task with its
// own copies of the five handles it holds; on false it does nothing. It
// never waits.
//
// auto_enqueue_task spawns, once per process start and detached, the scan
// for attachments that are referenced but not held; the task lets go of
// both handles when the scan ends. after_restore_scan builds what a
// restore runs once its files are in: the same scan, so files a backup
// left out are fetched from peers like any missing attachment.
//
// Thread safety: the callable may be called from any thread, many times.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "sync/hooks.hpp"
#include "invites/follow_up.hpp"

namespace pulls {

using FollowUp = std::function<void(invites::FollowUpHandles)>;

backend::PullFinishedCallback invite_signal_closure(invites::FollowUpHandles handles,
                                                    FollowUp follow_up = &invites::on_invite_signal);

using AttachmentScan =
    std::function<void(const services::RenderedDb&, const std::shared_ptr<transfer::TransferService>&)>;

// The scan's task; nothing needs to wait for it.
std::future<void> auto_enqueue_task(services::RenderedDb rendered, std::shared_ptr<transfer::TransferService> transfer,
                                    AttachmentScan scan);

// Spawns auto_enqueue_task with the transfer service's state when the slot
// holds it; does nothing while the slot is empty.
std::function<void()> after_restore_scan(services::RenderedDb rendered, std::shared_ptr<backend::TransferSlot> slot,
                                         AttachmentScan scan);

}  // namespace pulls
