// Local discovery: cores on one local network find each other without a
// server. Every 5 seconds a core broadcasts one datagram per local identity
// to UDP port 9090 ("S." and a CBOR map naming the identity, this host and a
// direct TCP transport), keeps what it hears in a table of 64 entries
// (sorv_nearby_entry, peer_seam.h), emits "nearby" when the table changes
// and dials, at once, a contact (or another device of one of its own
// identities) that it hears and is not yet connected to directly.
//
// A datagram carries no signature: an entry is a hint, and the peer
// connection it leads to proves the identity in its own handshake.
//
// Everything runs on the core's thread (timer, loop, API handlers); every
// socket call goes through the platform hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_seam.h"

// "S." and the map: the map is written into at most this many bytes.
constexpr size_t SORV_NEARBY_MAP_BYTES = 330;
constexpr uint32_t SORV_NEARBY_INTERVAL = 5;
// An entry heard from no datagram for longer than this goes at the next
// datagram's walk.
constexpr uint32_t SORV_NEARBY_STALE_SECONDS = 30;
// With more local identities than this nothing is announced.
constexpr int SORV_NEARBY_MAX_IDENTITIES = 10;

// One datagram as read: the fields the receiver takes, the first transport
// as text and, when it was a direct one, its address and port (port 0: the
// datagram's source address stands in, and nothing is dialled).
struct sorv_nearby_msg {
  uint8_t uid[32];
  uint8_t signer_id[32];
  uint8_t shid[32];
  uint8_t pubkey[32];
  char name[48];
  bool claim;
  char product[256];  // empty: none
  char transport[64];
  uint8_t addr[4];
  uint16_t port;
};

enum {
  SORV_NEARBY_OK = 0,
  SORV_NEARBY_IGNORED = 1,  // too short, or not "S.": dropped without a word
  SORV_NEARBY_MALFORMED = 2,
};

// Reads a datagram received from src_addr. SORV_NEARBY_OK with *out filled;
// SORV_NEARBY_MALFORMED with the line to log in why (at most why_cap bytes,
// with its line end).
int sorv_nearby_parse(const uint8_t* data, size_t len, const uint8_t src_addr[4], sorv_nearby_msg* out, char* why,
                      size_t why_cap);

// The operations of the peer table (peer_seam.h).
void sorv_nearby_init_impl(sorv_core_ctx* core);
void sorv_nearby_receive_impl(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port, const uint8_t* data,
                              size_t len);
sorv_nearby_entry* sorv_nearby_get_table_impl(sorv_core_ctx* core);
void sorv_nearby_table_add_impl(sorv_core_ctx* core, const sorv_nearby_entry* entry);
void sorv_nearby_table_clear_impl(sorv_core_ctx* core);
// One identity's datagram, unless broadcasting is off (-b).
void sorv_nearby_announce_impl(sorv_core_ctx* core, const uint8_t uid[32]);
// Every local identity's datagram, also when broadcasting is off (an
// admin's nearby.announce).
void sorv_nearby_announce_all_impl(sorv_core_ctx* core);

// The dotted IPv4 text of this host on the local network: 0, or 1 with an
// empty buffer.
int sorv_nearby_local_address(sorv_core_ctx* core, char* buf, size_t size);
// One datagram to 255.255.255.255 port 9090 from a fresh socket.
void sorv_nearby_send_broadcast(sorv_core_ctx* core, const uint8_t* data, size_t len);
// The first entry in use with that uid (and host id), or null.
sorv_nearby_entry* sorv_nearby_find(sorv_core_ctx* core, const uint8_t uid[32]);
sorv_nearby_entry* sorv_nearby_find_host(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t hid[32]);
