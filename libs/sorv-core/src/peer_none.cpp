// The table a core starts with: the peer link itself (the connection pool,
// hello, key agreement, proofs, encrypted frames, dialling a contact's direct
// and relay transports; peer_link.h), contact requests (contact_request.h),
// the relay clients (peer_relay.h), the uTP context and pool
// (utp_transport.h), the ICE paths that carry uTP streams and move relayed
// connections onto them (peer_ice.h), and nothing yet of the rest: no local
// discovery, and no DHT (its set-up reports failure, so the core runs
// without it; the API's "not connected"/"not initialised" answers come from
// here).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "contact_request.h"
#include "core.h"
#include "peer_msg.h"
#include "peer_c2c.h"
#include "peer_ice.h"
#include "peer_link.h"
#include "peer_relay.h"
#include "peer_seam.h"
#include "platform.h"
#include "utp_transport.h"

namespace {

// Discovery has no state to prepare, so the core is left as it was and nothing is reported: the
// return type is void, unlike the DHT's set-up below.
void none_nearby_init(sorv_core_ctx*) {}
// Fails before opening a socket or touching the core, so a failed start leaves nothing to undo.
int none_dht_init(sorv_core_ctx*, uint16_t) { return -1; }
// Neither the host nor the port is looked at, so no name lookup starts here; a caller sees the
// same -1 for a good node as for a bad one.
int none_dht_bootstrap(sorv_core_ctx*, const char*, uint16_t) { return -1; }

void none_nearby_receive(sorv_core_ctx*, const uint8_t*, uint16_t, const uint8_t*, size_t) {}
// Looks at the first byte alone: 'd' is how a bencoded dictionary opens. The length is tested
// first, so an empty datagram answers false without a read. A datagram such as "d1:" still counts
// as a DHT packet although no DHT runs, and none_dht_handle_packet then drops it.
bool none_dht_is_packet(sorv_core_ctx*, const uint8_t* data, size_t len) { return len > 0 && data[0] == 'd'; }
void none_dht_handle_packet(sorv_core_ctx*, const uint8_t*, size_t, const void*, unsigned) {}
void none_dht_periodic(sorv_core_ctx*) {}


// Allocates the table on the first call and keeps it in the core, so later calls hand out the same
// pointer; the caller must not free it. calloc leaves each of the SORV_NEARBY_ENTRIES entries
// zeroed. If memory runs out the result is null and the field stays null, so the next call tries
// again.
sorv_nearby_entry* none_nearby_get_table(sorv_core_ctx* core) {
  // No discovery runs: the table stays empty.
  if (!core->nearby_table)
    core->nearby_table = static_cast<sorv_nearby_entry*>(calloc(SORV_NEARBY_ENTRIES, sizeof(sorv_nearby_entry)));
  return core->nearby_table;
}
// Drops the entry, which keeps the table returned by none_nearby_get_table zeroed however often
// this is called.
void none_nearby_table_add(sorv_core_ctx*, const sorv_nearby_entry*) {}
void none_nearby_table_clear(sorv_core_ctx*) {}
void none_nearby_announce(sorv_core_ctx*, const uint8_t*) {}
void none_nearby_announce_all(sorv_core_ctx*) {}


// State 0 goes with the zero counts below, so the state and the numbers agree with each other.
int none_dht_get_state(sorv_core_ctx*) { return 0; }
// Each pointer may be null when the caller does not want that count; the others are still set, so
// no caller reads an uninitialised number.
void none_dht_get_node_counts(sorv_core_ctx*, int* good, int* dubious, int* cached) {
  if (good) *good = 0;
  if (dubious) *dubious = 0;
  if (cached) *cached = 0;
}
// Returns 0, not -1: nothing was announced, and that is not reported as an error, whereas a search
// below is refused.
int none_dht_announce_all(sorv_core_ctx*) { return 0; }
// The callback is never called, now or later. The -1 is the caller's one sign of that, so anything
// passed as its argument stays with the caller to release.
int none_dht_search(sorv_core_ctx*, const uint8_t*, sorv_dht_search_cb, void*) { return -1; }
// Refused in the same way as none_dht_search: -1 at once and no callback, so a caller must not
// wait for a presence answer.
int none_dht_lookup_presence(sorv_core_ctx*, const uint8_t*, uint32_t, sorv_presence_cb, void*) { return -1; }
int none_dht_mutable_count(sorv_core_ctx*) { return 0; }
// Visits nothing, in step with the count of 0 from none_dht_mutable_count.
void none_dht_foreach_mutable(sorv_core_ctx*, sorv_dht_mutable_cb, void*) {}



}  // namespace

// The functions in the unnamed namespace can be reached from other files only through these
// pointers. C++ requires designated initialisers to follow the order in which sorv_peer_ops
// declares its members, so a new operation goes in at its matching place. A pointer member left
// out without a default of its own becomes null, which a caller would then jump through.
const sorv_peer_ops sorv_peer_none_ops = {
    .c2c_init = sorv_c2c_setup,
    .relay_init = sorv_link_relay_init,
    .nearby_init = none_nearby_init,
    .dht_init = none_dht_init,
    .dht_bootstrap = none_dht_bootstrap,
    .utp_init = sorv_utp_ctx_init,
    .utp_install_accept_handler = sorv_utp_ctx_install_accept_handler,
    .ice_init = sorv_ice_ctx_init,
    .ice_conn_table_init = sorv_ice_ctx_conn_table_init,
    .stun_server_start = sorv_ice_stun_server_start,
    .stun_server_port = sorv_ice_stun_server_port,
    .relay_list_addresses = sorv_link_relay_list_addresses,
    .nearby_receive = none_nearby_receive,
    .dht_is_packet = none_dht_is_packet,
    .dht_handle_packet = none_dht_handle_packet,
    .dht_periodic = none_dht_periodic,
    .ice_get_sockets = sorv_ice_ctx_get_sockets,
    .ice_process = sorv_ice_ctx_process,
    .ice_periodic = sorv_ice_ctx_periodic,
    .ice_find_conn = sorv_ice_ctx_find_conn,
    .ice_begin_upgrade = sorv_ice_ctx_begin_upgrade,
    .utp_check_timeouts = sorv_utp_ctx_check_timeouts,
    .relay_on_open = sorv_link_relay_on_open,
    .relay_on_fail = sorv_link_relay_on_fail,
    .relay_on_close = sorv_link_relay_on_close,
    .relay_feed = sorv_link_relay_feed,
    .relay_process = sorv_link_relay_process,
    .connmgr_init = sorv_link_connmgr_init,
    .core_connection_alloc = sorv_link_alloc,
    .core_connection_set_send = sorv_link_set_send,
    .core_connection_event = sorv_link_event,
    .core_connection_rx_free = sorv_link_rx_free,
    .core_connection_feed = sorv_link_feed,
    .core_connection_process_input = sorv_link_process_input,
    .core_connection_flush = sorv_link_flush,
    .core_connection_close = sorv_link_close,
    .core_send_peers_rpc_req = sorv_c2c_send_peers_rpc_req,
    .connmgr_connect_all = sorv_link_connect_all,
    .peer_tcp_send = sorv_port_tcp_send,
    .peer_tcp_connect = sorv_port_tcp_connect,
    .core_connection_find = sorv_link_find,
    .core_connection_send_frame = sorv_link_send_frame,
    .core_close_all_connections = sorv_link_close_all,
    .connmgr_connect_pins = sorv_link_connect_pins,
    .connmgr_connect_pin = sorv_link_connect_pin,
    .connmgr_connect_contact = sorv_link_connect_contact,
    .core_send_contact_request = sorv_contact_request_send,
    .nearby_get_table = none_nearby_get_table,
    .nearby_table_add = none_nearby_table_add,
    .nearby_table_clear = none_nearby_table_clear,
    .nearby_announce = none_nearby_announce,
    .nearby_announce_all = none_nearby_announce_all,
    .relay_add_server = sorv_link_relay_add_server,
    .relay_ensure_for_identity = sorv_link_relay_ensure_for_identity,
    .relay_connect = sorv_link_relay_connect,
    .relay_close = sorv_link_relay_close,
    .relay_load = sorv_link_relay_load,
    .dht_get_state = none_dht_get_state,
    .dht_get_node_counts = none_dht_get_node_counts,
    .dht_announce_all = none_dht_announce_all,
    .dht_search = none_dht_search,
    .dht_lookup_presence = none_dht_lookup_presence,
    .dht_mutable_count = none_dht_mutable_count,
    .dht_foreach_mutable = none_dht_foreach_mutable,
    .ice_conn_table = sorv_ice_ctx_conn_table,
    .utp_socket_pool = sorv_utp_ctx_pool,
    .ice_state_name = sorv_ice_ctx_state_name,
    .core_send_service_online = sorv_c2c_send_service_online,
    .core_request_peers_all = sorv_c2c_request_peers_all,
    .core_announce_service_peers = sorv_c2c_announce_service_peers,
};
