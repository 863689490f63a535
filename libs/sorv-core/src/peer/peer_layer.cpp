// The tables a core starts with: the peer layer itself. The peer link (the
// connection pool, hello, key agreement, proofs, encrypted frames, dialling a
// contact's direct and relay transports; peer_link.h) with contact requests
// (contact_request.h) and core-to-core RPC (peer_c2c.h); the relay clients
// (peer_relay.h); local discovery (nearby.h) and the DHT node with presence
// (dht_glue.h); the uTP context and pool (utp_transport.h) and the ICE paths
// that carry uTP streams and move relayed connections onto them (peer_ice.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "contact_request.h"
#include "dht_glue.h"
#include "nearby.h"
#include "peer_msg.h"
#include "peer_c2c.h"
#include "peer_ice.h"
#include "peer_link.h"
#include "peer_relay.h"
#include "peer_seam.h"
#include "platform/platform.h"
#include "utp_transport.h"


// Fills four constant tables with the addresses of the peer layer's functions and gathers them in
// sorv_peer_layer, so one pointer hands on the whole layer. No code runs here and no state is
// kept: an entry is the function of the same name with sorv_ before it and _impl after it. Entries
// must stay in the order their ops struct declares them, because C++ rejects designated
// initializers that are out of order. Code that calls an _impl function by name, as the pool does
// when it closes a connection, bypasses these tables, so changing an entry does not reach those
// calls.
const sorv_link_ops sorv_peer_layer_link = {
    .c2c_init = sorv_c2c_init_impl,
    .connmgr_init = sorv_connmgr_init_impl,
    .core_connection_alloc = sorv_core_connection_alloc_impl,
    .core_connection_set_send = sorv_core_connection_set_send_impl,
    .core_connection_event = sorv_core_connection_event_impl,
    .core_connection_rx_free = sorv_core_connection_rx_free_impl,
    .core_connection_feed = sorv_core_connection_feed_impl,
    .core_connection_send_frame_pieces = sorv_core_connection_send_frame_pieces_impl,
    .core_connection_input_span = sorv_core_connection_input_span_impl,
    .core_connection_input_commit = sorv_core_connection_input_commit_impl,
    .core_connection_process_input = sorv_core_connection_process_input_impl,
    .core_connection_flush = sorv_core_connection_flush_impl,
    .core_connection_close = sorv_core_connection_close_impl,
    .core_connection_find = sorv_core_connection_find_impl,
    .core_connection_send_frame = sorv_core_connection_send_frame_impl,
    .core_close_all_connections = sorv_core_close_all_connections_impl,
    .peer_tcp_send = sorv_peer_tcp_send_impl,
    .peer_tcp_connect = sorv_peer_tcp_connect_impl,
    .connmgr_connect_all = sorv_connmgr_connect_all_impl,
    .connmgr_connect_pins = sorv_connmgr_connect_pins_impl,
    .connmgr_connect_pin = sorv_connmgr_connect_pin_impl,
    .connmgr_connect_contact = sorv_connmgr_connect_contact_impl,
    .core_send_contact_request = sorv_core_send_contact_request_impl,
    .core_send_peers_rpc_req = sorv_core_send_peers_rpc_req_impl,
    .core_send_service_online = sorv_core_send_service_online_impl,
    .core_request_peers_all = sorv_core_request_peers_all_impl,
    .core_announce_service_peers = sorv_core_announce_service_peers_impl,
};

// The compiler checks each function's signature against its member, but it does not report a
// member that is missing here: without a default in the struct, that member is a null pointer and
// fails only when it is called. The join message the pool sends on a relay session is built by
// sorv_relay_build_join, called by name and without an entry.
const sorv_relay_ops sorv_peer_layer_relay = {
    .relay_init = sorv_relay_init_impl,
    .relay_load = sorv_relay_load_impl,
    .relay_add_server = sorv_relay_add_server_impl,
    .relay_list_addresses = sorv_relay_list_addresses_impl,
    .relay_ensure_for_identity = sorv_relay_ensure_for_identity_impl,
    .relay_connect = sorv_relay_connect_impl,
    .relay_close = sorv_relay_close_impl,
    .relay_on_open = sorv_relay_on_open_impl,
    .relay_on_fail = sorv_relay_on_fail_impl,
    .relay_on_close = sorv_relay_on_close_impl,
    .relay_feed = sorv_relay_feed_impl,
    .relay_process = sorv_relay_process_impl,
};

// Two subsystems share this table, local discovery and the DHT, each with its own init entry. The
// receiving side of a presence lookup, sorv_connmgr_presence_found, belongs to the dialling code
// and so has no entry here.
const sorv_discovery_ops sorv_peer_layer_discovery = {
    .nearby_init = sorv_nearby_init_impl,
    .nearby_receive = sorv_nearby_receive_impl,
    .nearby_get_table = sorv_nearby_get_table_impl,
    .nearby_table_add = sorv_nearby_table_add_impl,
    .nearby_table_clear = sorv_nearby_table_clear_impl,
    .nearby_announce = sorv_nearby_announce_impl,
    .nearby_announce_all = sorv_nearby_announce_all_impl,
    .dht_init = sorv_dht_init_impl,
    .dht_bootstrap = sorv_dht_bootstrap_impl,
    .dht_is_packet = sorv_dht_is_packet_impl,
    .dht_handle_packet = sorv_dht_handle_packet_impl,
    .dht_periodic = sorv_dht_periodic_impl,
    .dht_get_state = sorv_dht_get_state_impl,
    .dht_get_node_counts = sorv_dht_get_node_counts_impl,
    .dht_announce_all = sorv_dht_announce_all_impl,
    .dht_search = sorv_dht_search_impl,
    .dht_lookup_presence = sorv_dht_lookup_presence_impl,
    .dht_mutable_count = sorv_dht_mutable_count_impl,
    .dht_request_announce = sorv_dht_request_announce_impl,
    .dht_foreach_mutable = sorv_dht_foreach_mutable_impl,
};

// The hooks that tie a relay-to-uTP swap to a connection's input, output and end
// (sorv_ice_drain_preswap, sorv_ice_output_drained, sorv_ice_on_connection_closed) are not
// entries: the pool calls them by name. It also calls sorv_utp_socket_pool_impl directly, to tell
// a pool socket from any other handle.
const sorv_ice_utp_ops sorv_peer_layer_ice_utp = {
    .utp_init = sorv_utp_init_impl,
    .utp_install_accept_handler = sorv_utp_install_accept_handler_impl,
    .utp_check_timeouts = sorv_utp_check_timeouts_impl,
    .utp_socket_pool = sorv_utp_socket_pool_impl,
    .ice_init = sorv_ice_init_impl,
    .ice_conn_table_init = sorv_ice_conn_table_init_impl,
    .ice_get_sockets = sorv_ice_get_sockets_impl,
    .ice_process = sorv_ice_process_impl,
    .ice_periodic = sorv_ice_periodic_impl,
    .ice_find_conn = sorv_ice_find_conn_impl,
    .ice_begin_upgrade = sorv_ice_begin_upgrade_impl,
    .ice_conn_table = sorv_ice_conn_table_impl,
    .ice_state_name = sorv_ice_state_name_impl,
    .stun_server_start = sorv_stun_server_start_impl,
    .stun_server_port = sorv_stun_server_port_impl,
};

// Holds addresses, not copies, of the four tables above. They have static storage, so the pointers
// stay valid for the whole run of the program.
const sorv_peer_tables sorv_peer_layer = {
    .link = &sorv_peer_layer_link,
    .relay = &sorv_peer_layer_relay,
    .discovery = &sorv_peer_layer_discovery,
    .ice_utp = &sorv_peer_layer_ice_utp,
};
