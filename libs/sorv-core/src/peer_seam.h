// What the core's process, loop and app server use of the peer layer
// (authenticated peer connections, the connection manager, relay clients,
// local discovery, DHT, uTP and ICE). This header is the seam: the records
// and calls the loop relies on. peer_stub.cpp implements it with no peers at
// all (no connection is ever made, DHT/ICE/uTP are inactive) until the peer
// layer replaces it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

struct sorv_core_ctx;
struct sorv_connection;
struct sorv_service_entry;

enum { SORV_CONN_IDLE = 0, SORV_CONN_IN_MAKING = 1, SORV_CONN_CONNECTED = 2, SORV_CONN_CLOSING = 3 };
enum { SORV_TRANSPORT_KIND_TCP = 0, SORV_TRANSPORT_KIND_UTP = 1 };
enum { SORV_TSTATE_CONNECTING = 5 };
enum { SORV_CONN_EV_CONNECTED = 0, SORV_CONN_EV_CLOSED = 1, SORV_CONN_EV_ACCEPTED = 2, SORV_CONN_EV_RELAY_SESSION = 4 };

typedef ssize_t (*sorv_send_fn)(sorv_connection* conn, const uint8_t* data, size_t len);

// A TCP peer connection's transport handle.
struct sorv_tcp_handle {
  int sock;
};

struct sorv_connection {
  int state;
  int transport_kind;
  void* transport;  // sorv_tcp_handle* for TCP
  sorv_send_fn send;
  int transport_state;
  int protocol_state;
  uint8_t output_pending;
  uint8_t relayed;
  uint8_t outgoing;
  uint8_t contact_request;
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];
  uint8_t remote_addr[4];
  uint16_t remote_port;
  sorv_core_ctx* core;
};

struct sorv_relay_client {
  uint8_t addr[4];
  uint16_t port;
  int state;  // 0 initial, 1 connecting, 2 open, 3 read_session_id, 4 connected, 5 closing, 6 wait_reconnect
  uint8_t uid[32];
  int sock;  // -1 when closed
  sorv_relay_client* next;
};

struct sorv_dht_ctx {
  int sock;  // -1 when none
  uint16_t port;
};

// Start-up.
void sorv_c2c_init(sorv_core_ctx* core);
void sorv_relay_init(sorv_core_ctx* core);
void sorv_requests_load(sorv_core_ctx* core);
void sorv_nearby_init(sorv_core_ctx* core);
void sorv_core_load_state(sorv_core_ctx* core);
void sorv_identity_add_own_host(sorv_core_ctx* core);
int sorv_dht_init(sorv_core_ctx* core, uint16_t port);
int sorv_dht_bootstrap(sorv_core_ctx* core, const char* host, uint16_t port);
int sorv_utp_init(sorv_core_ctx* core);
void sorv_utp_install_accept_handler(sorv_core_ctx* core);
int sorv_ice_init(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port);
int sorv_ice_conn_table_init(sorv_core_ctx* core);
int stun_server(sorv_core_ctx* core, uint16_t port);
uint16_t sorv_stun_server_port(sorv_core_ctx* core);
// The relay clients' server addresses as "a.b.c.d:port", in list order.
int sorv_relay_list_addresses(sorv_core_ctx* core, char (*out)[32], int capacity);

// Loop.
void sorv_nearby_receive(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port, const uint8_t* data, size_t len);
bool sorv_dht_is_packet(const uint8_t* data, size_t len);
void sorv_dht_handle_packet(sorv_core_ctx* core, const uint8_t* data, size_t len, const void* from, unsigned from_len);
void sorv_dht_periodic(sorv_core_ctx* core);
int sorv_ice_get_sockets(sorv_core_ctx* core, int* socks, int max, int* next_deadline_ms);
void sorv_ice_process(sorv_core_ctx* core, int* deadline_ms);
void sorv_ice_periodic(sorv_core_ctx* core);
void* sorv_ice_find_conn(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_ice_begin_upgrade(sorv_core_ctx* core, sorv_connection* conn);
void sorv_utp_check_timeouts(sorv_core_ctx* core);
void sorv_relay_on_open(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_on_fail(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_on_close(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_feed(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t len);
void sorv_relay_process(sorv_core_ctx* core, sorv_relay_client* rc);

// Connections.
void sorv_connmgr_init(sorv_core_ctx* core);
sorv_connection* sorv_core_connection_alloc(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_core_connection_set_send(sorv_core_ctx* core, sorv_connection* c, sorv_send_fn fn, void* handle);
void sorv_core_connection_event(sorv_core_ctx* core, sorv_connection* c, int event);
int64_t sorv_core_connection_rx_free(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_feed(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len);
void sorv_core_connection_process_input(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_flush(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_close(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_send_peers_rpc_req(sorv_core_ctx* core, sorv_connection* c);
void sorv_connmgr_connect_all(sorv_core_ctx* core);
ssize_t port_tcp_send(sorv_connection* c, const uint8_t* data, size_t len);

// Services (called by the login and the app-frame handler).
void sorv_core_send_service_online(sorv_core_ctx* core, const sorv_service_entry* entry, bool online);
void sorv_core_announce_local_service(sorv_core_ctx* core, const sorv_service_entry* entry, bool online);
void sorv_core_request_peers_all(sorv_core_ctx* core);
