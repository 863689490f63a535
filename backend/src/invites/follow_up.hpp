// What follows a pull that brought documents in: the invitation follow-up,
// started as a detached task with its own handles. It admits accepted
// invitees, makes the members' profiles pull roots, and then, once the
// transfer service runs, has it queue the attachments nobody fetched yet.
//
// Thread safety: runs on the shared runtime; the handles are shared, and
// several follow-ups may run at once.
#pragma once

#include <functional>
#include <memory>

#include "shared_state/shared_state.hpp"
#include "sync/hooks.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"

namespace invites {

struct FollowUpHandles {
  services::RenderedDb rendered;
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<backend::TransferSlot> transfer;
  std::shared_ptr<backend::SharedState> shared;
};

// The scan for attachments that are referenced but not held.
using MissingScan =
    std::function<void(const services::RenderedDb&, const std::shared_ptr<transfer::TransferService>&)>;

// Admission, then member profiles, then `scan` with the transfer service's
// state when the slot holds it. Writes nothing of its own to standard error.
void follow_up_with_scan(FollowUpHandles handles, const MissingScan& scan);
// follow_up_with_scan with the transfer service's own scan.
void on_invite_signal(FollowUpHandles handles);

}  // namespace invites
