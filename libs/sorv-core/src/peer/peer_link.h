// The peer link: the pool of peer connection contexts, the bytes of each cut
// into frames, the hello, the Diffie-Hellman key agreement and the identity
// proofs, the encrypted frames with their handshake, and dialling a contact
// over TCP. Every call runs on the core's thread; a connection that fails is
// closed on the spot (its context is vacant, all zeros, when the call
// returns), so callers look at the context's state before they touch it
// again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/store.h"
#include "peer_seam.h"

// Transport states (SORV_TSTATE_CONNECTING, 5, is in peer_seam.h).
enum {
  SORV_TSTATE_INITIAL = 0,
  SORV_TSTATE_WAIT_FRAME_LEN = 1,
  SORV_TSTATE_WAIT_PAYLOAD = 2,
  SORV_TSTATE_SERVER_WAIT_INITIAL = 3,
  SORV_TSTATE_RELAY_SEND_SESSION_ID = 4,
};

// Protocol states.
enum {
  SORV_PSTATE_INITIAL = 0,
  SORV_PSTATE_DH = 1,
  SORV_PSTATE_ID_VERIFY_SEND_CLIENT_HASH = 2,
  SORV_PSTATE_ID_VERIFY_SERVER_HASH = 3,
  SORV_PSTATE_HANDSHAKE = 4,
  SORV_PSTATE_RUNNING = 5,
  SORV_PSTATE_SERVER_DH = 6,
  SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH = 7,
  SORV_PSTATE_SERVER_SEND_HANDSHAKE = 8,
  SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY = 9,
};

// Every connection's input ring: a frame's payload must fit in it whole.
constexpr uint32_t SORV_PEER_RING_BYTES = 4194304;
constexpr size_t SORV_PEER_HELLO_BYTES = 131;
constexpr size_t SORV_DH_BYTES = 384;
constexpr size_t SORV_GCM_TAG_BYTES = 16;
constexpr int32_t SORV_MAX_FRAME_KB = 4096;

// ---- pool (peer_pool.cpp) ----
void sorv_connmgr_init_impl(sorv_core_ctx* core);
sorv_connection* sorv_core_connection_alloc_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_core_connection_set_send_impl(sorv_core_ctx* core, sorv_connection* c, sorv_send_fn fn, void* handle);
void sorv_core_connection_event_impl(sorv_core_ctx* core, sorv_connection* c, int event);
int64_t sorv_core_connection_rx_free_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_feed_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len);
uint8_t* sorv_core_connection_input_span_impl(sorv_core_ctx* core, sorv_connection* c, size_t* room);
void sorv_core_connection_input_commit_impl(sorv_core_ctx* core, sorv_connection* c, size_t len);
void sorv_core_connection_process_input_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_flush_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_connection_close_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_close_all_connections_impl(sorv_core_ctx* core);
// Seconds without input before an idle connection is pinged, and before a
// connection in set-up, an unanswered ping or a stalled write ends it.
constexpr uint32_t SORV_UPKEEP_IDLE_SECONDS = 10;
constexpr int SORV_UPKEEP_DEAD_SECONDS = 40;
// The once-a-second check: pings idle connections, closes dead ones, wakes
// apps waiting on connections that drained.
void sorv_connmgr_check_connections(sorv_core_ctx* core);
sorv_connection* sorv_core_connection_find_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                const uint8_t rhid[32]);
// The pointer when it is exactly one of the 100 contexts, else null.
sorv_connection* sorv_core_connection_validate(sorv_core_ctx* core, const void* p);
// The first non-vacant (closing included), non-contact-request context with
// exactly these ids.
sorv_connection* sorv_core_connection_find_exact(sorv_core_ctx* core, const uint8_t luid[32],
                                                 const uint8_t ruid[32], const uint8_t rhid[32]);
// A non-contact-request context for (luid, ruid), any rhid, connected or in
// making.
bool sorv_core_connection_check_existing(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
// Hands set-up bytes (hello, DH values) to the transport; what it does not
// take stays as the pending output. 0, or -1 when the transport failed or
// output is still pending (the caller closes).
int sorv_peer_send_raw(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len);
// A malloc'd buffer of at least n bytes: the spare (*spare, *cap) when it is
// large enough, lent out (the spare becomes null until it is given back),
// else a new one; *got is its size. Null when memory ran out. A nested user
// (a frame handled while another is being read) finds no spare and gets its
// own buffer.
uint8_t* sorv_link_buffer_take(uint8_t** spare, uint32_t* cap, size_t n, size_t* got);
// Keeps `buf` (of `size` bytes) as the spare when it is at most
// SORV_LINK_SPARE_MAX bytes and larger than the spare (which it replaces),
// else frees it.
void sorv_link_buffer_give(uint8_t** spare, uint32_t* cap, uint8_t* buf, size_t size);
// The largest buffer a connection keeps between frames: room for the frames
// of 64 KiB payloads that apps stream, without holding megabytes per context.
constexpr size_t SORV_LINK_SPARE_MAX = 256 * 1024;

// ---- hello, key agreement, proofs (peer_hello.cpp) ----
void sorv_peer_send_hello(sorv_core_ctx* core, sorv_connection* c);
// Reads the 131-byte hello at the head of the input and answers it.
void sorv_peer_read_hello(sorv_core_ctx* core, sorv_connection* c);
// One step of the protocol per received frame payload; the payload is the
// caller's buffer, which the step may decrypt in place.
void sorv_core_protocol_process(sorv_core_ctx* core, sorv_connection* c, uint8_t* payload, size_t len);
// From the 384-byte shared secret: both directions' keys and IVs (by the
// connection's side) and both proof hashes; keys each GCM context once.
void sorv_peer_set_keys(sorv_connection* c, const uint8_t secret[SORV_DH_BYTES]);

// ---- frames and handshake (peer_frame.cpp) ----
// A sorv_send_result (peer_seam.h); after SORV_SEND_WRITE_FAILED nothing is
// kept and the IV is unchanged.
int sorv_core_connection_send_frame_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len);
// The same for a plaintext given in pieces, sealed from where they lie.
int sorv_core_connection_send_frame_pieces_impl(sorv_core_ctx* core, sorv_connection* c, const sorv_frame_piece* pieces,
                                                int count);
// 0 authenticated and decrypted into out; 1 failed (logged).
int sorv_core_connection_decrypt(sorv_core_ctx* core, sorv_connection* c, const uint8_t* ct, size_t ct_len,
                                 const uint8_t* tag, size_t tag_len, uint8_t* out, size_t out_cap);
size_t sorv_core_build_handshake(sorv_core_ctx* core, sorv_connection* c, uint8_t* buf, size_t cap);
// The server's step after the client's proof, run again when it could not
// send: builds and sends the handshake.
void sorv_peer_server_send_handshake(sorv_core_ctx* core, sorv_connection* c);
// Protocol steps of the handshake and the running connection.
void sorv_peer_client_handshake(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len);
void sorv_peer_server_read_reply(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len);
void sorv_peer_running(sorv_core_ctx* core, sorv_connection* c, uint8_t* payload, size_t len);
void sorv_core_handle_wire_message(sorv_core_ctx* core, sorv_connection* c, const uint8_t* pt, size_t len);
int sorv_core_send_pong(sorv_core_ctx* core, sorv_connection* c);
// Adds one to the 64-bit big-endian counter in bytes 4..11.
void sorv_peer_iv_next(uint8_t iv[12]);

// ---- dialling (peer_connect.cpp) ----
// 0 (also when a connection exists already or the pool is full), -1 on an
// unknown identity or a connect that could not start.
int sorv_connmgr_open(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid,
                      const uint8_t addr[4], uint16_t port);
void sorv_connmgr_connect_host(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                               const sorv_host_entry* host);
void sorv_connmgr_connect_all_impl(sorv_core_ctx* core);
void sorv_connmgr_connect_pins_impl(sorv_core_ctx* core);
void sorv_connmgr_connect_pin_impl(sorv_core_ctx* core, const sorv_pin* pin);
// Result of a presence lookup: the found hosts' relays become host entries
// of uid (role "dht"); the next pass dials them.
void sorv_connmgr_presence_found(sorv_core_ctx* core, const uint8_t uid[32], const sorv_presence* presence,
                                 void* context);
// Seconds between two presence lookups of one contact from the passes.
constexpr uint32_t SORV_PRESENCE_WINDOW = 120;
constexpr int SORV_DHT_READY = 3;
int sorv_connmgr_connect_contact_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                              const uint8_t* rhid);
ssize_t sorv_peer_tcp_send_impl(sorv_connection* c, const uint8_t* data, size_t len);
// send(2) until all is taken or the socket would block: the count taken;
// -1 only when the first call failed.
typedef ssize_t (*sorv_sys_send_fn)(int sock, const void* data, size_t len, int flags);
ssize_t sorv_port_send_all(sorv_sys_send_fn send_fn, int sock, const uint8_t* data, size_t len);
int sorv_peer_tcp_connect_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port);

// ---- relay-to-uTP swap hooks (peer_ice.cpp) ----
// Bytes held back for the connection moved into its input; the count moved.
size_t sorv_ice_drain_preswap(sorv_core_ctx* core, sorv_connection* c);
bool sorv_ice_upgrade_in_progress(sorv_core_ctx* core, const sorv_connection* c);
void sorv_ice_on_connection_closed(sorv_core_ctx* core, sorv_connection* c);
void sorv_ice_swap_to_utp(sorv_core_ctx* core, sorv_connection* c);
// The connection's pending output has all been written.
void sorv_ice_output_drained(sorv_core_ctx* core, sorv_connection* c);
// A relay control connection went down: ICE slots waiting to answer an
// offer through it give up.
void sorv_ice_fail_relayed(sorv_core_ctx* core);
