// The seam's calls, each through the core's table for its part of the
// peer layer.
#include "peer_seam.h"

#include "platform/platform.h"

// Forwards the core's peer-layer calls to function pointers held in four tables per core: link,
// relay, discovery and ice_utp. Each forwarding call loads its table pointer from the core every
// time, passes its arguments on as they are and hands back the result unchanged, so two cores in
// one process can run different implementations. Nothing is checked on the way: the core, the
// table and the member must all be non-null. sorv_core_set_peer_tables is the one function here
// that writes the table pointers, and it fills any gap from the peer layer's own set, so the
// forwarding calls can do without a null test.
void sorv_c2c_init(sorv_core_ctx* core) { core->peer_tables.link->c2c_init(core); }
void sorv_relay_init(sorv_core_ctx* core) { core->peer_tables.relay->relay_init(core); }
void sorv_nearby_init(sorv_core_ctx* core) { core->peer_tables.discovery->nearby_init(core); }
int sorv_dht_init(sorv_core_ctx* core, uint16_t port) { return core->peer_tables.discovery->dht_init(core, port); }
int sorv_dht_bootstrap(sorv_core_ctx* core, const char* host, uint16_t port) {
  return core->peer_tables.discovery->dht_bootstrap(core, host, port);
}
// uTP, ICE and the STUN responder share one table, so a replacement for any of them has to supply
// all three.
int sorv_utp_init(sorv_core_ctx* core) { return core->peer_tables.ice_utp->utp_init(core); }
void sorv_utp_install_accept_handler(sorv_core_ctx* core) {
  core->peer_tables.ice_utp->utp_install_accept_handler(core);
}
int sorv_ice_init(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port) {
  return core->peer_tables.ice_utp->ice_init(core, stun_host, stun_port);
}
int sorv_ice_conn_table_init(sorv_core_ctx* core) { return core->peer_tables.ice_utp->ice_conn_table_init(core); }
// Start and the port query below go to the same table, so the port reported is that of the
// implementation that was asked to start.
int sorv_stun_server_start(sorv_core_ctx* core, uint16_t port) {
  return core->peer_tables.ice_utp->stun_server_start(core, port);
}
uint16_t sorv_stun_server_port(sorv_core_ctx* core) { return core->peer_tables.ice_utp->stun_server_port(core); }
// The row length of 64 is part of out's type, so an array with rows of another length does not
// compile.
int sorv_relay_list_addresses(sorv_core_ctx* core, char (*out)[64], int capacity) {
  return core->peer_tables.relay->relay_list_addresses(core, out, capacity);
}
void sorv_nearby_receive(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port, const uint8_t* data, size_t len) {
  core->peer_tables.discovery->nearby_receive(core, addr, port, data, len);
}
// The test and the handler that follows sit in the same table, so a replacement discovery table
// decides both which datagrams count as DHT packets and what becomes of them.
bool sorv_dht_is_packet(sorv_core_ctx* core, const uint8_t* data, size_t len) {
  return core->peer_tables.discovery->dht_is_packet(core, data, len);
}
// The sender's address travels as an untyped pointer with its length, so the compiler cannot check
// that the two belong together; the caller must pass the length of the address it really holds.
void sorv_dht_handle_packet(sorv_core_ctx* core, const uint8_t* data, size_t len, const void* from, unsigned from_len) {
  core->peer_tables.discovery->dht_handle_packet(core, data, len, from, from_len);
}
void sorv_dht_periodic(sorv_core_ctx* core) { core->peer_tables.discovery->dht_periodic(core); }
int sorv_ice_get_sockets(sorv_core_ctx* core, int* socks, int max, int* next_deadline_ms) {
  return core->peer_tables.ice_utp->ice_get_sockets(core, socks, max, next_deadline_ms);
}
void sorv_ice_process(sorv_core_ctx* core, int* deadline_ms) {
  core->peer_tables.ice_utp->ice_process(core, deadline_ms);
}
void sorv_ice_periodic(sorv_core_ctx* core) { core->peer_tables.ice_utp->ice_periodic(core); }
// The result is untyped, so the compiler will not catch a cast to the wrong record. The [32] on
// the two ids is no check either: C++ passes plain pointers, and a shorter buffer compiles.
void* sorv_ice_find_conn(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  return core->peer_tables.ice_utp->ice_find_conn(core, luid, ruid);
}
void sorv_ice_begin_upgrade(sorv_core_ctx* core, sorv_connection* conn) {
  core->peer_tables.ice_utp->ice_begin_upgrade(core, conn);
}
void sorv_utp_check_timeouts(sorv_core_ctx* core) { core->peer_tables.ice_utp->utp_check_timeouts(core); }
void sorv_relay_on_open(sorv_core_ctx* core, sorv_relay_client* rc) {
  core->peer_tables.relay->relay_on_open(core, rc);
}
void sorv_relay_on_fail(sorv_core_ctx* core, sorv_relay_client* rc) {
  core->peer_tables.relay->relay_on_fail(core, rc);
}
void sorv_relay_on_close(sorv_core_ctx* core, sorv_relay_client* rc) {
  core->peer_tables.relay->relay_on_close(core, rc);
}
void sorv_relay_feed(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t len) {
  core->peer_tables.relay->relay_feed(core, rc, data, len);
}
void sorv_relay_process(sorv_core_ctx* core, sorv_relay_client* rc) {
  core->peer_tables.relay->relay_process(core, rc);
}
// The link table has an init member but none for teardown: sorv_connmgr_free is called directly. A
// replacement table that allocates something here gets no matching call through the table to
// release it.
void sorv_connmgr_init(sorv_core_ctx* core) { core->peer_tables.link->connmgr_init(core); }
sorv_connection* sorv_core_connection_alloc(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  return core->peer_tables.link->core_connection_alloc(core, luid, ruid);
}
void sorv_core_connection_set_send(sorv_core_ctx* core, sorv_connection* c, sorv_send_fn fn, void* handle) {
  core->peer_tables.link->core_connection_set_send(core, c, fn, handle);
}
// event is one of the SORV_CONN_EV_ values 0, 1, 2 and 4. Connected is 0, so a variable left at
// zero reports a connection rather than no event.
void sorv_core_connection_event(sorv_core_ctx* core, sorv_connection* c, int event) {
  core->peer_tables.link->core_connection_event(core, c, event);
}
int64_t sorv_core_connection_rx_free(sorv_core_ctx* core, sorv_connection* c) {
  return core->peer_tables.link->core_connection_rx_free(core, c);
}
void sorv_core_connection_feed(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len) {
  core->peer_tables.link->core_connection_feed(core, c, data, len);
}
// Returns a sorv_send_result as a plain int, and its sign alone does not tell success from
// failure. Refused is 1, so a test for less than zero misses it; partial is -3 although the frame
// was taken, so sending it again would deliver it twice. Only wait (-2) means that nothing was
// taken and the same frame may be offered again.
int sorv_core_connection_send_frame_pieces(sorv_core_ctx* core, sorv_connection* c, const sorv_frame_piece* pieces,
                                           int count) {
  return core->peer_tables.link->core_connection_send_frame_pieces(core, c, pieces, count);
}
uint8_t* sorv_core_connection_input_span(sorv_core_ctx* core, sorv_connection* c, size_t* room) {
  return core->peer_tables.link->core_connection_input_span(core, c, room);
}
void sorv_core_connection_input_commit(sorv_core_ctx* core, sorv_connection* c, size_t len) {
  core->peer_tables.link->core_connection_input_commit(core, c, len);
}
void sorv_core_connection_process_input(sorv_core_ctx* core, sorv_connection* c) {
  core->peer_tables.link->core_connection_process_input(core, c);
}
void sorv_core_connection_flush(sorv_core_ctx* core, sorv_connection* c) {
  core->peer_tables.link->core_connection_flush(core, c);
}
void sorv_core_connection_close(sorv_core_ctx* core, sorv_connection* c) {
  core->peer_tables.link->core_connection_close(core, c);
}
void sorv_core_send_peers_rpc_req(sorv_core_ctx* core, sorv_connection* c) {
  core->peer_tables.link->core_send_peers_rpc_req(core, c);
}
void sorv_connmgr_connect_all(sorv_core_ctx* core) { core->peer_tables.link->connmgr_connect_all(core); }
// Takes no core argument because its signature has to match sorv_send_fn, which lets it be
// installed as a connection's send routine. The table is found through c->core instead, so that
// field must be set before the first send.
ssize_t sorv_peer_tcp_send(sorv_connection* c, const uint8_t* data, size_t len) {
  return c->core->peer_tables.link->peer_tcp_send(c, data, len);
}
int sorv_peer_tcp_connect(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port) {
  return core->peer_tables.link->peer_tcp_connect(core, c, addr, port);
}
sorv_connection* sorv_core_connection_find(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                           const uint8_t rhid[32]) {
  return core->peer_tables.link->core_connection_find(core, luid, ruid, rhid);
}
int sorv_core_connection_send_frame(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len) {
  return core->peer_tables.link->core_connection_send_frame(core, c, payload, len);
}
void sorv_core_close_all_connections(sorv_core_ctx* core) { core->peer_tables.link->core_close_all_connections(core); }
void sorv_connmgr_connect_pins(sorv_core_ctx* core) { core->peer_tables.link->connmgr_connect_pins(core); }
void sorv_connmgr_connect_pin(sorv_core_ctx* core, const sorv_pin* pin) {
  core->peer_tables.link->connmgr_connect_pin(core, pin);
}
int sorv_connmgr_connect_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                 const uint8_t* rhid) {
  return core->peer_tables.link->connmgr_connect_contact(core, luid, ruid, rhid);
}
void sorv_core_send_contact_request(sorv_core_ctx* core, sorv_connection* c) {
  core->peer_tables.link->core_send_contact_request(core, c);
}
sorv_nearby_entry* sorv_nearby_get_table(sorv_core_ctx* core) {
  return core->peer_tables.discovery->nearby_get_table(core);
}
void sorv_nearby_table_add(sorv_core_ctx* core, const sorv_nearby_entry* entry) {
  core->peer_tables.discovery->nearby_table_add(core, entry);
}
void sorv_nearby_table_clear(sorv_core_ctx* core) { core->peer_tables.discovery->nearby_table_clear(core); }
void sorv_nearby_announce(sorv_core_ctx* core, const uint8_t uid[32]) {
  core->peer_tables.discovery->nearby_announce(core, uid);
}
void sorv_nearby_announce_all(sorv_core_ctx* core) { core->peer_tables.discovery->nearby_announce_all(core); }
// Adding a relay goes through the table, but sorv_relay_remove_server is called directly, so a
// replacement relay table sees servers being added and never sees them removed.
int sorv_relay_add_server(sorv_core_ctx* core, const char* address) {
  return core->peer_tables.relay->relay_add_server(core, address);
}
void sorv_relay_ensure_for_identity(sorv_core_ctx* core, const uint8_t uid[32]) {
  core->peer_tables.relay->relay_ensure_for_identity(core, uid);
}
void sorv_relay_connect(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t uid[32]) {
  core->peer_tables.relay->relay_connect(core, rc, uid);
}
void sorv_relay_close(sorv_core_ctx* core, sorv_relay_client* rc) { core->peer_tables.relay->relay_close(core, rc); }
void sorv_relay_load(sorv_core_ctx* core) { core->peer_tables.relay->relay_load(core); }
int sorv_dht_get_state(sorv_core_ctx* core) { return core->peer_tables.discovery->dht_get_state(core); }
void sorv_dht_get_node_counts(sorv_core_ctx* core, int* good, int* dubious, int* cached) {
  core->peer_tables.discovery->dht_get_node_counts(core, good, dubious, cached);
}
int sorv_dht_announce_all(sorv_core_ctx* core) { return core->peer_tables.discovery->dht_announce_all(core); }
int sorv_dht_search(sorv_core_ctx* core, const uint8_t id[32], sorv_dht_search_cb cb, void* context) {
  return core->peer_tables.discovery->dht_search(core, id, cb, context);
}
int sorv_dht_mutable_count(sorv_core_ctx* core) { return core->peer_tables.discovery->dht_mutable_count(core); }
void sorv_dht_request_announce(sorv_core_ctx* core) { core->peer_tables.discovery->dht_request_announce(core); }
// Unlike the search callback, this one is not given the core, so whatever it needs, the core
// included, has to be reached through ctx.
void sorv_dht_foreach_mutable(sorv_core_ctx* core, sorv_dht_mutable_cb cb, void* ctx) {
  core->peer_tables.discovery->dht_foreach_mutable(core, cb, ctx);
}
// The pointer carries no length. ICE slots have indexes 0 to 7 (SORV_ICE_CONNS) and the sockets of
// the pool below 0 to 31 (SORV_UTP_SOCKETS); a loop over either must take its bound from the
// constant.
sorv_ice_conn* sorv_ice_conn_table(sorv_core_ctx* core) { return core->peer_tables.ice_utp->ice_conn_table(core); }
sorv_utp_socket* sorv_utp_socket_pool(sorv_core_ctx* core) { return core->peer_tables.ice_utp->utp_socket_pool(core); }
const char* sorv_ice_state_name(sorv_core_ctx* core, int state) {
  return core->peer_tables.ice_utp->ice_state_name(core, state);
}
void sorv_core_send_service_online(sorv_core_ctx* core, const sorv_service_entry* entry, bool online) {
  core->peer_tables.link->core_send_service_online(core, entry, online);
}
void sorv_core_request_peers_all(sorv_core_ctx* core) { core->peer_tables.link->core_request_peers_all(core); }
void sorv_core_announce_service_peers(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  core->peer_tables.link->core_announce_service_peers(core, ssid, uid);
}

// Stores the addresses of the tables, not copies, so each table passed in must outlive its use by
// the core, while the sorv_peer_tables that lists them may be a temporary. The choice is made per
// table, never per operation: a null function pointer inside a supplied table is not filled in and
// would crash when called.
void sorv_core_set_peer_tables(sorv_core_ctx* core, const sorv_peer_tables* tables) {
  const sorv_peer_tables& own = sorv_peer_layer;
  // With null tables t is the peer layer's own set, so the four lines below need no separate case
  // for restoring the defaults.
  const sorv_peer_tables& t = tables ? *tables : own;
  // A gap is filled from own, not from what the core held before, so calls do not add up.
  // Installing only a relay table and then, in a second call, only a discovery table leaves the
  // core with the peer layer's relay table again; to replace both, pass both at once.
  core->peer_tables.link = t.link ? t.link : own.link;
  core->peer_tables.relay = t.relay ? t.relay : own.relay;
  core->peer_tables.discovery = t.discovery ? t.discovery : own.discovery;
  core->peer_tables.ice_utp = t.ice_utp ? t.ice_utp : own.ice_utp;
}
// A result of 1 means skipped within the window, not failed, so test for -1 rather than for
// nonzero. A started lookup can wait for its search after this returns, so context must stay valid
// until cb has run.
int sorv_dht_lookup_presence(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window, sorv_presence_cb cb,
                             void* context) {
  return core->peer_tables.discovery->dht_lookup_presence(core, uid, window, cb, context);
}
