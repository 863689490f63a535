// The peer layer's state, and what others read of it.
#include "peer_state.h"

#include <new>

// Allocates and frees the peer layer's state and lets other layers read chosen parts of it through
// the core. Creation gives null rather than throwing when memory runs out. Of the readers, only
// the connection pool's accepts a null core, and all of them need core->peer set.
sorv_peer_state* sorv_peer_state_new() { return new (std::nothrow) sorv_peer_state(); }
void sorv_peer_state_free(sorv_peer_state* state) { delete state; }

sorv_connection* sorv_core_get_connection_pool(sorv_core_ctx* core) { return core ? core->peer->connections : nullptr; }
sorv_dht_ctx* sorv_peer_dht(sorv_core_ctx* core) { return core->peer->dht; }
sorv_relay_client* sorv_peer_relay_clients(sorv_core_ctx* core) { return core->peer->relay_clients; }
bool sorv_peer_ice_started(const sorv_core_ctx* core) { return core->peer->ice != nullptr; }
bool sorv_peer_ice_conns_ready(const sorv_core_ctx* core) { return core->peer->ice_conns != nullptr; }
sorv_ice_poll* sorv_peer_ice_poll(sorv_core_ctx* core) { return &core->peer->ice_poll; }
sorv_rpc_server* sorv_peer_c2c_server(sorv_core_ctx* core) { return core->peer->c2c_server; }
