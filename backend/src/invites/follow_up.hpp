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

// Acts on the invitations a pull brought in. This build accepts none on its
// own: it reads and writes nothing.
void on_invite_signal(FollowUpHandles handles);

}  // namespace invites
