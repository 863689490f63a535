// The peer layer's state: what it keeps per core, from the connection pool
// to the ICE paths. A core holds it through one pointer (sorv_core_ctx::peer)
// from its creation to its teardown; only the peer layer's files read or
// write it. The loop, the API and the databases reach what they need of it
// through the calls below.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct sorv_connection;
struct sorv_dht_ctx;
struct sorv_utp_ctx;
struct sorv_relay_client;
struct sorv_nearby_entry;
struct sorv_rpc_server;

// The ICE layer's descriptors as this pass's poll saw them: the loop fills
// it, the ICE layer reads it; polled is false when the poll did not cover
// them all.
struct sorv_ice_poll {
  int fds[SORV_ICE_POLL_MAX] = {};
  short revents[SORV_ICE_POLL_MAX] = {};
  int count = 0;
  bool polled = false;
};

struct sorv_peer_state {
  // The two core-to-core RPC servers: for authenticated links, and for
  // contact-request links.
  sorv_rpc_server* c2c_server = nullptr;
  sorv_rpc_server* c2c_insecure_server = nullptr;

  // Peer connection pool, allocated by sorv_connmgr_init.
  sorv_connection* connections = nullptr;
  bool connections_present = false;
  // Ids given to new connections, from 1; and the address space of their
  // 100 input rings (4 MiB each), reserved with the pool.
  int32_t connection_counter = 0;
  uint8_t* connection_rings = nullptr;
  // Frames of each context being handled where they lie in its input ring.
  // While any is, the context's ring is neither discarded nor given to a
  // new connection, even when the connection closes meanwhile: the frame's
  // handler may still be reading it.
  uint16_t input_loans[SORV_CONNECTIONS] = {};

  // Modules, each null until started.
  sorv_dht_ctx* dht = nullptr;
  sorv_utp_ctx* utp = nullptr;  // uTP over ICE paths (utp_transport.h)
  void* ice = nullptr;
  void* ice_conns = nullptr;
  void* stun = nullptr;  // the STUN responder of -S (peer_ice.h)
  sorv_relay_client* relay_clients = nullptr;
  // The default relay server's address, looked up once at start.
  uint8_t relay_default_addr[4] = {};
  uint8_t relay_default_known = 0;
  sorv_nearby_entry* nearby_table = nullptr;  // 64 entries, allocated on first use
  // The most an ICE slot's pre-swap buffer holds; 0: SORV_ICE_PRESWAP_MAX.
  // A test lowers it to reach the limit without that much memory.
  uint64_t preswap_limit = 0;

  sorv_ice_poll ice_poll;
  // The upkeep of the stored contact requests' links (contact_request.h).
  sorv_timer* requests_timer = nullptr;
};

// A core's peer state, empty (null when out of memory); given back with
// sorv_peer_state_free once every module has been torn down.
sorv_peer_state* sorv_peer_state_new();
void sorv_peer_state_free(sorv_peer_state* state);

// The core's 100 peer connection contexts (null before the connection manager starts).
sorv_connection* sorv_core_get_connection_pool(sorv_core_ctx* core);
// The DHT node (null until started); the loop reads its socket.
sorv_dht_ctx* sorv_peer_dht(sorv_core_ctx* core);
// The relay clients in creation order (null: none).
sorv_relay_client* sorv_peer_relay_clients(sorv_core_ctx* core);
// The ICE layer has started, and its connection table.
bool sorv_peer_ice_started(const sorv_core_ctx* core);
bool sorv_peer_ice_conns_ready(const sorv_core_ctx* core);
// What the loop's poll saw of the ICE layer's descriptors this pass.
sorv_ice_poll* sorv_peer_ice_poll(sorv_core_ctx* core);
// The core-to-core RPC server of authenticated links (null until started).
sorv_rpc_server* sorv_peer_c2c_server(sorv_core_ctx* core);
