// The transfer family's page methods, registered at the end of the boot,
// after the backend set-up. For now the family holds `peer.self` alone: this
// app instance's address as a peer, answered inline from the core link.
//
// Thread safety: register once, from the boot's thread.
#pragma once

#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace transfer {

// Registers `peer.self` with a closure that holds `services`.
void register_methods(sdk::RpcServer& server, const services::SharedServices& services);

}  // namespace transfer
