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
#include "core.h"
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


const sorv_link_ops sorv_peer_layer_link = {
    .c2c_init = sorv_c2c_setup,
    .connmgr_init = sorv_link_connmgr_init,
    .core_connection_alloc = sorv_link_alloc,
    .core_connection_set_send = sorv_link_set_send,
    .core_connection_event = sorv_link_event,
    .core_connection_rx_free = sorv_link_rx_free,
    .core_connection_feed = sorv_link_feed,
    .core_connection_send_frame_pieces = sorv_link_send_frame_pieces,
    .core_connection_input_span = sorv_link_input_span,
    .core_connection_input_commit = sorv_link_input_commit,
    .core_connection_process_input = sorv_link_process_input,
    .core_connection_flush = sorv_link_flush,
    .core_connection_close = sorv_link_close,
    .core_connection_find = sorv_link_find,
    .core_connection_send_frame = sorv_link_send_frame,
    .core_close_all_connections = sorv_link_close_all,
    .peer_tcp_send = sorv_port_tcp_send,
    .peer_tcp_connect = sorv_port_tcp_connect,
    .connmgr_connect_all = sorv_link_connect_all,
    .connmgr_connect_pins = sorv_link_connect_pins,
    .connmgr_connect_pin = sorv_link_connect_pin,
    .connmgr_connect_contact = sorv_link_connect_contact,
    .core_send_contact_request = sorv_contact_request_send,
    .core_send_peers_rpc_req = sorv_c2c_send_peers_rpc_req,
    .core_send_service_online = sorv_c2c_send_service_online,
    .core_request_peers_all = sorv_c2c_request_peers_all,
    .core_announce_service_peers = sorv_c2c_announce_service_peers,
};

const sorv_relay_ops sorv_peer_layer_relay = {
    .relay_init = sorv_link_relay_init,
    .relay_load = sorv_link_relay_load,
    .relay_add_server = sorv_link_relay_add_server,
    .relay_list_addresses = sorv_link_relay_list_addresses,
    .relay_ensure_for_identity = sorv_link_relay_ensure_for_identity,
    .relay_connect = sorv_link_relay_connect,
    .relay_close = sorv_link_relay_close,
    .relay_on_open = sorv_link_relay_on_open,
    .relay_on_fail = sorv_link_relay_on_fail,
    .relay_on_close = sorv_link_relay_on_close,
    .relay_feed = sorv_link_relay_feed,
    .relay_process = sorv_link_relay_process,
};

const sorv_discovery_ops sorv_peer_layer_discovery = {
    .nearby_init = sorv_nearby_setup,
    .nearby_receive = sorv_nearby_handle,
    .nearby_get_table = sorv_nearby_table,
    .nearby_table_add = sorv_nearby_add,
    .nearby_table_clear = sorv_nearby_clear,
    .nearby_announce = sorv_nearby_announce_one,
    .nearby_announce_all = sorv_nearby_announce_every,
    .dht_init = sorv_dht_node_init,
    .dht_bootstrap = sorv_dht_node_bootstrap,
    .dht_is_packet = sorv_dht_node_is_packet,
    .dht_handle_packet = sorv_dht_node_handle_packet,
    .dht_periodic = sorv_dht_node_periodic,
    .dht_get_state = sorv_dht_node_state,
    .dht_get_node_counts = sorv_dht_node_counts,
    .dht_announce_all = sorv_dht_node_announce_all,
    .dht_search = sorv_dht_node_search,
    .dht_lookup_presence = sorv_dht_node_lookup,
    .dht_mutable_count = sorv_dht_node_mutable_count,
    .dht_request_announce = sorv_dht_node_request_announce,
    .dht_foreach_mutable = sorv_dht_node_foreach_mutable,
};

const sorv_ice_utp_ops sorv_peer_layer_ice_utp = {
    .utp_init = sorv_utp_ctx_init,
    .utp_install_accept_handler = sorv_utp_ctx_install_accept_handler,
    .utp_check_timeouts = sorv_utp_ctx_check_timeouts,
    .utp_socket_pool = sorv_utp_ctx_pool,
    .ice_init = sorv_ice_ctx_init,
    .ice_conn_table_init = sorv_ice_ctx_conn_table_init,
    .ice_get_sockets = sorv_ice_ctx_get_sockets,
    .ice_process = sorv_ice_ctx_process,
    .ice_periodic = sorv_ice_ctx_periodic,
    .ice_find_conn = sorv_ice_ctx_find_conn,
    .ice_begin_upgrade = sorv_ice_ctx_begin_upgrade,
    .ice_conn_table = sorv_ice_ctx_conn_table,
    .ice_state_name = sorv_ice_ctx_state_name,
    .stun_server_start = sorv_ice_stun_server_start,
    .stun_server_port = sorv_ice_stun_server_port,
};

const sorv_peer_tables sorv_peer_layer = {
    .link = &sorv_peer_layer_link,
    .relay = &sorv_peer_layer_relay,
    .discovery = &sorv_peer_layer_discovery,
    .ice_utp = &sorv_peer_layer_ice_utp,
};
