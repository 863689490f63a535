// What follows a pull that brought documents in: the invitation follow-up,
// started as a detached task with its own handles.
//
// Thread safety: runs on the shared runtime; the handles are shared.
#pragma once

#include <memory>

#include "backend/shared_state.hpp"
#include "backend/sync_hooks.hpp"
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

// Acts on what a pull brought in: once the transfer service runs (the slot
// is filled), queues the attachments the documents reference and this
// device lacks; with the slot empty it does nothing.
void on_invite_signal(FollowUpHandles handles);

}  // namespace invites
