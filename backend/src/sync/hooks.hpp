// What the sync engine and the transfer service ask of the backend, as the
// features that answer them and the boot that wires them both see it. The
// roots a local identity pulls are pulls::PullRoots, beside their reader.
//
// Thread safety: the slot is a OnceCell; the callback may be called from
// any thread.
#pragma once

#include <functional>
#include <memory>

#include "shared_state/shared_state.hpp"

namespace transfer {
// The running transfer service.
class TransferService;
}

namespace backend {

// Filled with the transfer service's state once the service has started;
// whatever reads it must allow for it being empty.
using TransferSlot = OnceCell<std::shared_ptr<transfer::TransferService>>;

// What the sync engine asks of the backend when a pull from a peer has run
// its course (true when it applied at least one received envelope).
using PullFinishedCallback = std::function<void(bool applied)>;

}  // namespace backend
