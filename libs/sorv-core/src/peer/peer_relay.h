// Relay clients: a core that peers cannot reach directly keeps, for each
// local identity and relay server, a TCP control connection on which it
// announces the identity and this host, receives a session id, and then
// hears one byte per peer that waits at the relay for it. For each such
// notice it opens a new connection to the relay and joins it with the
// session id; the relay splices the waiting peer onto it, and from then on
// that connection is an ordinary accepting-side peer connection.
//
// Everything runs on the core's thread: the loop watches the control
// sockets (core.cpp), these calls run the records, the protocol and the
// once-a-second housekeeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_seam.h"

enum {
  SORV_RELAY_INITIAL = 0,
  SORV_RELAY_CONNECTING = 1,
  SORV_RELAY_OPEN = 2,
  SORV_RELAY_READ_SESSION_ID = 3,
  SORV_RELAY_CONNECTED = 4,
  SORV_RELAY_CLOSING = 5,  // reported, never entered
  SORV_RELAY_WAIT_RECONNECT = 6,
};

constexpr size_t SORV_RELAY_HELLO_BYTES = 67;
constexpr size_t SORV_RELAY_JOIN_BYTES = 13;
constexpr size_t SORV_RELAY_SESSION_ID_BYTES = 10;
constexpr uint8_t SORV_RELAY_HELLO_TYPE = 0x16;
constexpr uint8_t SORV_RELAY_JOIN_TYPE = 0x17;
// Seconds: a connect that has not completed, a connected link that has
// heard nothing, and the pause before the next attempt.
constexpr uint32_t SORV_RELAY_CONNECT_SECONDS = 30;
constexpr uint32_t SORV_RELAY_SILENCE_SECONDS = 45;
constexpr uint32_t SORV_RELAY_RETRY_SECONDS = 10;
// With more local identities than this no client is made for any of them.
constexpr int SORV_RELAY_MAX_IDENTITIES = 3;
constexpr int SORV_RELAY_MAX_UIDS = 8;

// The control hello ("S.", 0x16, uid, host id) and the session join ("S.",
// 0x17, session id).
void sorv_relay_build_hello(const uint8_t uid[32], const uint8_t host_id[32], uint8_t out[SORV_RELAY_HELLO_BYTES]);
void sorv_relay_build_join(const uint8_t session_id[SORV_RELAY_SESSION_ID_BYTES], uint8_t out[SORV_RELAY_JOIN_BYTES]);

// ---- members of the peer table ----
void sorv_relay_init_impl(sorv_core_ctx* core);
// After the identities are loaded: the configured relays, or the default
// relay when none is configured; nothing with -n. A relay named by its
// address gets its clients here; one named by a host name gets them when
// the name's address comes back to the loop (platform/lookup.h), so the
// start waits for no name server.
void sorv_relay_load_impl(sorv_core_ctx* core);
// A relay server (a.b.c.d:port, with or without a scheme) for every local
// identity; it is also kept among the configured relays. 0, or -1 when the
// address does not parse.
int sorv_relay_add_server_impl(sorv_core_ctx* core, const char* address);
void sorv_relay_ensure_for_identity_impl(sorv_core_ctx* core, const uint8_t uid[32]);
void sorv_relay_connect_impl(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t uid[32]);
void sorv_relay_close_impl(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_on_open_impl(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_on_fail_impl(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_on_close_impl(sorv_core_ctx* core, sorv_relay_client* rc);
void sorv_relay_feed_impl(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t len);
void sorv_relay_process_impl(sorv_core_ctx* core, sorv_relay_client* rc);
// The relay servers to keep in sorv.conf: those the clients use, then the
// configured ones no client uses yet, each once.
int sorv_relay_list_addresses_impl(sorv_core_ctx* core, char (*out)[64], int capacity);

// ---- the rest ----
// One client for (address, uid); with no uid the first local identity's.
// 0 added, 1 nothing to add (relays off, no identity, a client for the same
// address, port and uid exists), -1 the address does not parse.
int sorv_relay_add_client(sorv_core_ctx* core, const char* address, const uint8_t* uid);
// Closes the clients of uid that are connecting or connected.
void sorv_relay_close_for_identity(sorv_core_ctx* core, const uint8_t uid[32]);
// The send routine of a control connection: one send; an error is printed
// ("ERROR writing to relay: %d") and otherwise ignored. Always 0.
int sorv_relay_send(sorv_core_ctx* core, int sock, const uint8_t* data, size_t len);
// The once-a-second housekeeping.
void sorv_relay_timer(sorv_core_ctx* core, void* context);
// "sorv://a.b.c.d:40000" of the default relay; 0, or -1 when its address is
// not known (not looked up, or the lookup failed).
int sorv_relay_default_url(sorv_core_ctx* core, char* buf, size_t size);
// "sorv://a.b.c.d:port"; the length written, as snprintf.
int sorv_format_direct_url(char* buf, size_t size, const uint8_t addr[4], uint16_t port);
