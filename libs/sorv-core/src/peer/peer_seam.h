// What the core's process, loop and app server use of the peer layer
// (authenticated peer connections, the connection manager, relay clients,
// local discovery, DHT, uTP and ICE). This header is the seam: the records
// and calls the loop relies on, and the tables of operations that carry
// them: one for the peer link, one for the relay clients, one for discovery
// and the DHT, one for ICE and uTP. A core starts with the peer layer's own
// tables (peer_layer.cpp), every part of it active; the tables are held per
// core, so a test can install one of its own before the start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "platform/platform.h"
#include "rpc.h"
#include "store/store.h"


struct sorv_core_ctx;
struct sorv_connection;
struct sorv_service_entry;
struct sorv_pin;
struct sorv_utp_socket;

enum { SORV_CONN_IDLE = 0, SORV_CONN_IN_MAKING = 1, SORV_CONN_CONNECTED = 2, SORV_CONN_CLOSING = 3 };
enum { SORV_TRANSPORT_KIND_TCP = 0, SORV_TRANSPORT_KIND_UTP = 1 };
enum { SORV_TSTATE_CONNECTING = 5 };
enum { SORV_CONN_EV_CONNECTED = 0, SORV_CONN_EV_CLOSED = 1, SORV_CONN_EV_ACCEPTED = 2, SORV_CONN_EV_RELAY_SESSION = 4 };

typedef ssize_t (*sorv_send_fn)(sorv_connection* conn, const uint8_t* data, size_t len);

// A TCP peer connection's transport handle. The connection owns it and its
// socket from the accept (or connect) on: whoever moves the connection to
// idle (the closed event) closes the socket and frees the handle, once.
struct sorv_tcp_handle {
  int sock;
};

constexpr int SORV_REMOTE_SERVICES = 16;

// A service a peer core reported (name, rsid, protocol).
struct sorv_remote_service {
  uint8_t in_use;
  char name[32];
  uint8_t rsid[32];
  char protocol[11];
};

// An app logged in to this core, as the registry of the app layer lists it
// (SORV_SERVICES entries, reached through sorv_core_ctx::peer_calls): what
// the peer layer announces to peer cores and delivers their frames to.
constexpr int SORV_SERVICES = 10;
struct sorv_service_entry {
  uint8_t ssid[32];
  char name[32];  // non-empty marks the entry in use
  char protocol1[SORV_PROTO_MAX + 1];
  char protocol2[SORV_PROTO_MAX + 1];
  uint8_t admin;
};
inline bool sorv_service_in_use(const sorv_service_entry* e) { return e && e->name[0] != '\0'; }

struct sorv_relay_client;
struct sorv_c2c_queue;

// One peer connection context of the core's pool of 100. A vacant context
// is all zeros (its input ring's storage lives apart, in the pool's
// reservation, and is given back rather than zeroed when the context closes).
struct sorv_connection {
  int32_t id;  // from the core's connection counter; never reused in a run
  int state;
  int transport_kind;
  void* transport;  // sorv_tcp_handle* for TCP, sorv_utp_socket* for uTP
  sorv_utp_socket* swapped_output;  // takes the output after a relay-to-uTP swap
  sorv_send_fn send;
  int transport_state;  // 0..5, 5 = connecting
  int protocol_state;   // 0..9, 5 = running
  uint8_t output_pending;
  uint8_t relayed;
  uint8_t outgoing;
  uint8_t contact_request;
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];
  uint8_t remote_addr[4];
  uint16_t remote_port;
  uint32_t created;     // core seconds
  uint32_t last_input;  // core seconds
  uint32_t last_ping;   // 0 = none
  uint32_t bytes_in;
  uint32_t bytes_out;
  uint32_t pending_len;
  uint32_t pending_written;
  uint8_t* meta;  // contact-request meta, owned by the context
  size_t meta_len;
  sorv_remote_service remote_services[SORV_REMOTE_SERVICES];
  uint16_t waiting_services;
  uint8_t start_index;
  sorv_rpc_client client;
  sorv_core_ctx* core;

  // Input: received bytes not yet consumed, and the frame being read.
  sorv_ring_buffer input;
  uint32_t expected_len;
  uint8_t frame_type;  // low nibble of the last 5-byte header
  // The one frame not yet fully sent (pending_len, pending_written above).
  uint8_t* pending;
  // Buffers kept from one frame to the next, so that a busy link does not
  // allocate and give back a frame's worth of memory per frame (which the
  // allocator returned to the system and took back each time). Each is lent
  // out while in use and null meanwhile; see sorv_link_buffer_take.
  uint8_t* rx_spare;
  uint32_t rx_spare_cap;
  uint8_t* tx_spare;
  uint32_t tx_spare_cap;
  // Set-up: signer ids, the server's DH context while the exchange runs, the
  // hashes both sides sign.
  uint8_t local_signer_id[32];
  uint8_t remote_signer_id[32];
  void* dh;  // mbedtls_dhm_context*
  uint8_t client_hash[32];
  uint8_t server_hash[32];
  // Session keys: each direction's GCM context is keyed once, when the
  // shared secret is known; the IVs count up per frame.
  uint8_t keyed;
  uint8_t in_iv[12];
  uint8_t out_iv[12];
  sorv_frame_cipher in_gcm;
  sorv_frame_cipher out_gcm;
  // Names the connection to the peer when it moves off a relay: the first
  // 8 bytes of SHA-256 over the two keys' exclusive-or (the same at both
  // ends), taken when the keys are set so the keys need not be kept.
  uint8_t swap_token[8];
  // The relay client whose session this connection claims.
  sorv_relay_client* relay_client;
  // Core-to-core RPC messages waiting behind the pending frame, or null.
  sorv_c2c_queue* c2c_queue;
  // A contact-request result pushed on this link and not yet acknowledged:
  // the core second after which the link is given up (0: none).
  uint32_t result_deadline;
};

// Writes to a relay client's control connection; 0 whatever happened (a
// failed write is only logged: the idle time-out notices a dead link).
typedef int (*sorv_relay_send_fn)(sorv_core_ctx* core, int sock, const uint8_t* data, size_t len);

// One relay client: the control connection of one local identity to one
// relay server (peer_relay.h). Heap-allocated and zeroed at creation; the
// core keeps them in a list in creation order.
struct sorv_relay_client {
  uint8_t session_id[10];  // the session a relayed peer connection claims
  uint8_t addr[4];
  uint16_t port;
  int state;  // 0 initial, 1 connecting, 2 open, 3 read_session_id, 4 connected, 5 closing, 6 wait_reconnect
  uint8_t uid[32];
  int sock;  // -1 when closed
  sorv_relay_send_fn send;  // set once a connect is under way
  // Control bytes received and not yet consumed.
  sorv_ring_buffer input;
  uint8_t input_storage[64];
  uint32_t last_activity;  // core seconds of the last state change or byte
  sorv_relay_client* next;
};

// The DHT node of a core (dht_glue.h); the loop reads its socket.
struct dht_engine;
constexpr int SORV_DHT_LOOKUP_RING = 16;
struct sorv_dht_lookup;
struct sorv_dht_ctx {
  int sock;  // -1 when none
  uint16_t port;
  bool initialized;
  int32_t state;  // 0 uninit, 1 starting, 2 bootstrapping, 3 ready, 4 error
  uint8_t node_id[32];
  dht_engine* engine;
  int32_t good, dubious, cached;
  // Times in wall-clock seconds; 0: never.
  int64_t last_own_search;
  int64_t last_announce;  // 0: the next housekeeping pass publishes
  int64_t announce_interval;
  char bootstrap_host[64];
  uint16_t bootstrap_port;  // 0: none given
  int64_t last_bootstrap;
  struct {
    uint8_t uid[32];
    int64_t time;  // 0: empty
  } recent[SORV_DHT_LOOKUP_RING];
  int32_t next_slot;
  // Presence lookups still waiting for their search (owned here).
  sorv_dht_lookup* lookups;
};

constexpr int SORV_NEARBY_ENTRIES = 64;
enum { SORV_NEARBY_HOST = 1, SORV_NEARBY_CONTACT_REQUEST = 3 };

// One entry of the local discovery table (nearby.h), identified by (uid,
// hid). The table owns product_meta and meta.
struct sorv_nearby_entry {
  uint8_t in_use;
  uint8_t kind;
  uint8_t uid[32];
  uint8_t hid[32];
  uint8_t rsid[32];        // contact-request entries: the requesting app's service id
  uint8_t signer_id[32];   // heard entries: the announced signer id, as received
  uint8_t signer_key[32];
  char name[48];
  uint8_t addr[4];
  uint16_t port;  // 0: no direct transport was announced
  uint8_t claim;
  uint32_t last_seen;  // core seconds of the last datagram
  char* product_meta;  // or null
  uint8_t* meta;       // contact-request entries: the request's meta, or null
  size_t meta_len;
};

constexpr int SORV_ICE_CONNS = 8;
struct sorv_utp_socket;
struct sorv_ice_agent;  // an ICE path (the ICE layer's)
struct sorv_rpc_server_request;

// One ICE connection slot: the attempt to move the relayed connection of a
// pair (luid, ruid) onto a direct uTP stream (peer_ice.h).
struct sorv_ice_conn {
  uint8_t in_use;
  int index;      // 0..7
  int ice_state;  // SORV_ICE_IDLE..SORV_ICE_CLOSED
  int upgrade_state;  // 0..3
  uint8_t luid[32];
  uint8_t ruid[32];
  sorv_ice_agent* agent;
  sorv_utp_socket* utp;
  sorv_connection* reading_conn;  // reads from the uTP stream (incoming swap done)
  uint8_t initiator;
  uint32_t created;
  sorv_rpc_server_request* pending_offer;  // responder: the offer still to answer
  uint8_t awaiting_utp_accept;
  uint8_t pending_close;
  int retries;
  uint8_t outgoing_swapped;
  uint8_t incoming_swapped;
  // uTP bytes that arrived before the relay's last frame.
  uint8_t* preswap;
  uint64_t pending_utp_bytes;
  uint64_t preswap_cap;
  uint8_t swap_token[8];
  sorv_connection* relay_conn;
  sorv_connection* swap_target;
  uint32_t upgrade_started;  // 0 = none
  uint8_t swap_request[11];
  int swap_request_len;
  // The last frame is queued behind relay output not yet written: the send
  // routine switches once that has drained.
  uint8_t swap_after_drain;
};

constexpr int SORV_UTP_SOCKETS = 32;
struct utp_socket;      // the uTP library's socket

typedef void (*sorv_utp_event_fn)(sorv_core_ctx* core, sorv_utp_socket* s, void* user);
typedef void (*sorv_utp_read_fn)(sorv_core_ctx* core, sorv_utp_socket* s, const uint8_t* data, size_t len,
                                 void* user);
typedef void (*sorv_utp_error_fn)(sorv_core_ctx* core, sorv_utp_socket* s, int error, void* user);

// One record of the core's pool of uTP sockets (utp_transport.h).
struct sorv_utp_socket {
  uint8_t in_use;
  int index;         // 0..31
  utp_socket* utp;   // the library's socket; null once the library destroyed it
  int state;         // sorv_connection_state_name
  uint8_t peer_addr[128];  // the (pseudo) address of the other end
  int peer_addr_len;
  sorv_ice_agent* ice_agent;  // the path that carries it, or null
  sorv_utp_event_fn on_connect;
  sorv_utp_read_fn on_read;
  sorv_utp_event_fn on_writable;
  sorv_utp_error_fn on_error;
  sorv_utp_event_fn on_eof;
  void* user;  // the owner: a peer connection or an ICE connection slot
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint32_t created;  // core seconds
  uint8_t close_requested;
};

typedef void (*sorv_dht_search_cb)(sorv_core_ctx* core, const uint8_t id[32], void* context);
// What a presence lookup found of an identity: its hosts and the relay each
// one is reachable through.
constexpr int SORV_PRESENCE_HOSTS = 8;
struct sorv_presence_host {
  uint8_t host_id[32];
  char relay_host[64];  // empty: none
  uint16_t relay_port;
};
struct sorv_presence {
  uint8_t uid[32];
  int host_count;
  sorv_presence_host hosts[SORV_PRESENCE_HOSTS];
  int32_t ts;
  uint8_t f;
};
// presence is null when the lookup ended without a result.
typedef void (*sorv_presence_cb)(sorv_core_ctx* core, const uint8_t uid[32], const sorv_presence* presence,
                                 void* context);
typedef void (*sorv_dht_mutable_cb)(const uint8_t target[32], int64_t seq, size_t value_len, uint32_t time, void* ctx);

// What a frame send came to; the frame writers return these.
enum sorv_send_result : int {
  SORV_SEND_DONE = 0,           // written whole
  SORV_SEND_REFUSED = 1,        // not connected, or the frame could not be made
  SORV_SEND_WAIT = -2,          // output still pending or the transport not ready: nothing taken
  SORV_SEND_PARTIAL = -3,       // taken; partly written, the rest goes out with the pending output
  SORV_SEND_WRITE_FAILED = -4,  // the transport's write failed
};

// The peer layer as the loop sees it: every call the loop, the API and the
// databases make into it, in four tables, one per part of the layer. Each
// operation has one name: the call below is sorv_<name>, the table's member
// <name> (same signature), and the peer layer's own implementation, which
// its table holds, sorv_<name>_impl. Every member must be set.

// The peer link: the connection pool, hello, key agreement, proofs and
// encrypted frames, dialling a contact's transports, contact requests, and
// the core-to-core RPC and service announcements carried on links.
struct sorv_link_ops {
  void (*c2c_init)(sorv_core_ctx* core);
  void (*connmgr_init)(sorv_core_ctx* core);
  sorv_connection* (*core_connection_alloc)(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
  void (*core_connection_set_send)(sorv_core_ctx* core, sorv_connection* c, sorv_send_fn fn, void* handle);
  void (*core_connection_event)(sorv_core_ctx* core, sorv_connection* c, int event);
  int64_t (*core_connection_rx_free)(sorv_core_ctx* core, sorv_connection* c);
  void (*core_connection_feed)(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len);
  int (*core_connection_send_frame_pieces)(sorv_core_ctx* core, sorv_connection* c, const sorv_frame_piece* pieces,
                                           int count);
  uint8_t* (*core_connection_input_span)(sorv_core_ctx* core, sorv_connection* c, size_t* room);
  void (*core_connection_input_commit)(sorv_core_ctx* core, sorv_connection* c, size_t len);
  void (*core_connection_process_input)(sorv_core_ctx* core, sorv_connection* c);
  void (*core_connection_flush)(sorv_core_ctx* core, sorv_connection* c);
  void (*core_connection_close)(sorv_core_ctx* core, sorv_connection* c);
  sorv_connection* (*core_connection_find)(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32]);
  int (*core_connection_send_frame)(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len);
  void (*core_close_all_connections)(sorv_core_ctx* core);
  ssize_t (*peer_tcp_send)(sorv_connection* c, const uint8_t* data, size_t len);
  int (*peer_tcp_connect)(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port);
  void (*connmgr_connect_all)(sorv_core_ctx* core);
  void (*connmgr_connect_pins)(sorv_core_ctx* core);
  void (*connmgr_connect_pin)(sorv_core_ctx* core, const sorv_pin* pin);
  int (*connmgr_connect_contact)(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid);
  void (*core_send_contact_request)(sorv_core_ctx* core, sorv_connection* c);
  void (*core_send_peers_rpc_req)(sorv_core_ctx* core, sorv_connection* c);
  void (*core_send_service_online)(sorv_core_ctx* core, const sorv_service_entry* entry, bool online);
  void (*core_request_peers_all)(sorv_core_ctx* core);
  void (*core_announce_service_peers)(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
};

// The relay clients: one control connection per local identity and relay
// server, and the sessions relayed peer connections claim.
struct sorv_relay_ops {
  void (*relay_init)(sorv_core_ctx* core);
  void (*relay_load)(sorv_core_ctx* core);
  int (*relay_add_server)(sorv_core_ctx* core, const char* address);
  int (*relay_list_addresses)(sorv_core_ctx* core, char (*out)[64], int capacity);
  void (*relay_ensure_for_identity)(sorv_core_ctx* core, const uint8_t uid[32]);
  void (*relay_connect)(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t uid[32]);
  void (*relay_close)(sorv_core_ctx* core, sorv_relay_client* rc);
  void (*relay_on_open)(sorv_core_ctx* core, sorv_relay_client* rc);
  void (*relay_on_fail)(sorv_core_ctx* core, sorv_relay_client* rc);
  void (*relay_on_close)(sorv_core_ctx* core, sorv_relay_client* rc);
  void (*relay_feed)(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t len);
  void (*relay_process)(sorv_core_ctx* core, sorv_relay_client* rc);
};

// Finding peers: local discovery (the nearby table and its datagrams) and
// the DHT node with presence.
struct sorv_discovery_ops {
  void (*nearby_init)(sorv_core_ctx* core);
  void (*nearby_receive)(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port, const uint8_t* data, size_t len);
  sorv_nearby_entry* (*nearby_get_table)(sorv_core_ctx* core);
  void (*nearby_table_add)(sorv_core_ctx* core, const sorv_nearby_entry* entry);
  void (*nearby_table_clear)(sorv_core_ctx* core);
  void (*nearby_announce)(sorv_core_ctx* core, const uint8_t uid[32]);
  void (*nearby_announce_all)(sorv_core_ctx* core);
  int (*dht_init)(sorv_core_ctx* core, uint16_t port);
  int (*dht_bootstrap)(sorv_core_ctx* core, const char* host, uint16_t port);
  bool (*dht_is_packet)(sorv_core_ctx* core, const uint8_t* data, size_t len);
  void (*dht_handle_packet)(sorv_core_ctx* core, const uint8_t* data, size_t len, const void* from, unsigned from_len);
  void (*dht_periodic)(sorv_core_ctx* core);
  int (*dht_get_state)(sorv_core_ctx* core);
  void (*dht_get_node_counts)(sorv_core_ctx* core, int* good, int* dubious, int* cached);
  int (*dht_announce_all)(sorv_core_ctx* core);
  int (*dht_search)(sorv_core_ctx* core, const uint8_t id[32], sorv_dht_search_cb cb, void* context);
  int (*dht_lookup_presence)(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window, sorv_presence_cb cb,
                             void* context);
  int (*dht_mutable_count)(sorv_core_ctx* core);
  void (*dht_request_announce)(sorv_core_ctx* core);
  void (*dht_foreach_mutable)(sorv_core_ctx* core, sorv_dht_mutable_cb cb, void* ctx);
};

// Direct paths: the uTP context and socket pool, the ICE paths that carry
// uTP streams and move relayed connections onto them, and the STUN
// responder.
struct sorv_ice_utp_ops {
  int (*utp_init)(sorv_core_ctx* core);
  void (*utp_install_accept_handler)(sorv_core_ctx* core);
  void (*utp_check_timeouts)(sorv_core_ctx* core);
  sorv_utp_socket* (*utp_socket_pool)(sorv_core_ctx* core);
  int (*ice_init)(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port);
  int (*ice_conn_table_init)(sorv_core_ctx* core);
  int (*ice_get_sockets)(sorv_core_ctx* core, int* socks, int max, int* next_deadline_ms);
  void (*ice_process)(sorv_core_ctx* core, int* deadline_ms);
  void (*ice_periodic)(sorv_core_ctx* core);
  void* (*ice_find_conn)(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
  void (*ice_begin_upgrade)(sorv_core_ctx* core, sorv_connection* conn);
  sorv_ice_conn* (*ice_conn_table)(sorv_core_ctx* core);
  const char* (*ice_state_name)(sorv_core_ctx* core, int state);
  int (*stun_server_start)(sorv_core_ctx* core, uint16_t port);
  uint16_t (*stun_server_port)(sorv_core_ctx* core);
};

// A core holds one of each (sorv_peer_tables, core.h).
struct sorv_peer_tables;

// The peer layer itself (peer_layer.cpp), table by table, and all four
// together: what a core starts with.
extern const sorv_link_ops sorv_peer_layer_link;
extern const sorv_relay_ops sorv_peer_layer_relay;
extern const sorv_discovery_ops sorv_peer_layer_discovery;
extern const sorv_ice_utp_ops sorv_peer_layer_ice_utp;
extern const sorv_peer_tables sorv_peer_layer;

// What the peer layer calls back into the loop: sorv_peer_callbacks (core.h).

// Installs peer tables before sorv_core_start, so that a test can put one
// of its own in place of the peer layer's: a null member keeps the peer
// layer's table, and null tables restore all four.
void sorv_core_set_peer_tables(sorv_core_ctx* core, const sorv_peer_tables* tables);

// The calls themselves: each goes through the core's table.
// Start-up.
void sorv_c2c_init(sorv_core_ctx* core);
void sorv_relay_init(sorv_core_ctx* core);
void sorv_nearby_init(sorv_core_ctx* core);
int sorv_dht_init(sorv_core_ctx* core, uint16_t port);
int sorv_dht_bootstrap(sorv_core_ctx* core, const char* host, uint16_t port);
int sorv_utp_init(sorv_core_ctx* core);
void sorv_utp_install_accept_handler(sorv_core_ctx* core);
int sorv_ice_init(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port);
int sorv_ice_conn_table_init(sorv_core_ctx* core);
int sorv_stun_server_start(sorv_core_ctx* core, uint16_t port);
uint16_t sorv_stun_server_port(sorv_core_ctx* core);
// The relay servers to keep in sorv.conf (as configured, then those the
// clients use), each once.
int sorv_relay_list_addresses(sorv_core_ctx* core, char (*out)[64], int capacity);

// Loop.
void sorv_nearby_receive(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port, const uint8_t* data, size_t len);
bool sorv_dht_is_packet(sorv_core_ctx* core, const uint8_t* data, size_t len);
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
// Core teardown: closes what the pool still holds and frees it (no events,
// no signals).
void sorv_connmgr_free(sorv_core_ctx* core);
sorv_connection* sorv_core_connection_alloc(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_core_connection_set_send(sorv_core_ctx* core, sorv_connection* c, sorv_send_fn fn, void* handle);
void sorv_core_connection_event(sorv_core_ctx* core, sorv_connection* c, int event);
int64_t sorv_core_connection_rx_free(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_feed(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len);
// Where a transport may put received bytes straight into the connection's
// input, and how many fit there in one piece (null and 0 when none do); the
// commit then counts len of them as received, as a feed of them would.
uint8_t* sorv_core_connection_input_span(sorv_core_ctx* core, sorv_connection* c, size_t* room);
// sorv_core_connection_send_frame for a plaintext given in pieces.
int sorv_core_connection_send_frame_pieces(sorv_core_ctx* core, sorv_connection* c, const sorv_frame_piece* pieces,
                                           int count);
void sorv_core_connection_input_commit(sorv_core_ctx* core, sorv_connection* c, size_t len);
void sorv_core_connection_process_input(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_flush(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_close(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_send_peers_rpc_req(sorv_core_ctx* core, sorv_connection* c);
void sorv_connmgr_connect_all(sorv_core_ctx* core);
ssize_t sorv_peer_tcp_send(sorv_connection* c, const uint8_t* data, size_t len);
// Opens the outgoing TCP connection of a peer connection context; 0 when the
// connect was started, -1 when it could not be (the caller closes the context).
int sorv_peer_tcp_connect(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port);

sorv_connection* sorv_core_connection_find(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                           const uint8_t rhid[32]);
// What the send came to: a sorv_send_result.
int sorv_core_connection_send_frame(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len);
void sorv_core_close_all_connections(sorv_core_ctx* core);
void sorv_connmgr_connect_pins(sorv_core_ctx* core);
void sorv_connmgr_connect_pin(sorv_core_ctx* core, const sorv_pin* pin);
int sorv_connmgr_connect_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                 const uint8_t* rhid);
void sorv_core_send_contact_request(sorv_core_ctx* core, sorv_connection* c);

// Local discovery.
sorv_nearby_entry* sorv_nearby_get_table(sorv_core_ctx* core);
void sorv_nearby_table_add(sorv_core_ctx* core, const sorv_nearby_entry* entry);
void sorv_nearby_table_clear(sorv_core_ctx* core);
void sorv_nearby_announce(sorv_core_ctx* core, const uint8_t uid[32]);
void sorv_nearby_announce_all(sorv_core_ctx* core);

// Relays.
int sorv_relay_add_server(sorv_core_ctx* core, const char* address);
void sorv_relay_ensure_for_identity(sorv_core_ctx* core, const uint8_t uid[32]);
void sorv_relay_connect(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t uid[32]);
void sorv_relay_close(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_load(sorv_core_ctx* core);

// DHT.
int sorv_dht_get_state(sorv_core_ctx* core);  // 0 uninit, 1 starting, 2 bootstrapping, 3 ready, 4 error
void sorv_dht_get_node_counts(sorv_core_ctx* core, int* good, int* dubious, int* cached);
int sorv_dht_announce_all(sorv_core_ctx* core);
int sorv_dht_search(sorv_core_ctx* core, const uint8_t id[32], sorv_dht_search_cb cb, void* context);
// Looks up uid's presence; with a window (seconds) not when the last lookup
// of uid started less than that long ago (0: always). 0 started, 1 skipped
// within the window, -1 failed.
int sorv_dht_lookup_presence(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window, sorv_presence_cb cb,
                             void* context);
int sorv_dht_mutable_count(sorv_core_ctx* core);
// The next housekeeping pass publishes presence.
void sorv_dht_request_announce(sorv_core_ctx* core);
void sorv_dht_foreach_mutable(sorv_core_ctx* core, sorv_dht_mutable_cb cb, void* ctx);

// ICE and uTP tables (null when the module is off).
sorv_ice_conn* sorv_ice_conn_table(sorv_core_ctx* core);
sorv_utp_socket* sorv_utp_socket_pool(sorv_core_ctx* core);
const char* sorv_ice_state_name(sorv_core_ctx* core, int state);

// Services (called by the login and the app-frame handler).
void sorv_core_send_service_online(sorv_core_ctx* core, const sorv_service_entry* entry, bool online);
void sorv_core_request_peers_all(sorv_core_ctx* core);
void sorv_core_announce_service_peers(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);

// Called directly, not through the tables: a test's table replaces how the
// peer layer reaches the network, not what the API and the loop ask of the
// state it keeps.
//
// The port local discovery's datagrams go to (the loop listens on it).
constexpr uint16_t SORV_NEARBY_PORT = 9090;
// The largest identity document a core takes in a contact request (the app
// API refuses a larger one before it is sent).
constexpr size_t SORV_CERT_DOCUMENT_MAX = 2048;

// Every remote service of the connection that an app of this host may use
// hears that it came online (or went offline; the connection then forgets
// them).
void sorv_core_notify_peer_online(sorv_core_ctx* core, sorv_connection* c, bool online);

// Closes and frees every relay client of that address and port, after
// closing every peer connection context that still refers to one of them;
// the address is no longer a configured relay either. The number of clients
// removed.
int sorv_relay_remove_server(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port);

// The stored contact and join requests' links (the requests themselves are
// the store's, store/requests_db.h). Start starts their upkeep; a retry
// dials the request's link again unless one is open.
void sorv_requests_start(sorv_core_ctx* core);
void sorv_requests_retry(sorv_core_ctx* core, sorv_contact_request* req);
// Incoming requests of the identity that its state now satisfies (a
// contact or signer added) are answered and dropped; a declined one is
// marked and answered. Both save and signal.
void sorv_requests_answer_satisfied(sorv_core_ctx* core, const uint8_t luid[32]);
bool sorv_requests_decline(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);

// uTP datagrams still waiting for their socket to take them.
size_t sorv_utp_batch_waiting(sorv_core_ctx* core);
// Microseconds until a datagram that a stream's pace held back is due (0:
// now), or -1 when none waits: the loop sleeps no longer than this, and its
// pass's time-outs send it.
int64_t sorv_utp_ctx_pace_wait_us(sorv_core_ctx* core);

// Core teardown, module by module; none runs a handler or emits a signal.
// The core-to-core RPC servers.
void sorv_c2c_free(sorv_core_ctx* core);
// Every relay client, closed and freed.
void sorv_relay_free_all(sorv_core_ctx* core);
// The discovery table and what its entries own.
void sorv_nearby_free(sorv_core_ctx* core);
// The DHT engine, its socket and open lookups.
void sorv_dht_free(sorv_core_ctx* core);
// The uTP context and the library's.
void sorv_utp_ctx_free(sorv_core_ctx* core);
// ICE agents closed, the library's context given back, slots and their
// buffers freed, the STUN responder stopped.
void sorv_ice_free(sorv_core_ctx* core);
