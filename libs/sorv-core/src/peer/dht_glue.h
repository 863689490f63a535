// The core's DHT node: one engine (libs/dht) on one IPv4 UDP socket, driven
// by the core's clock, random source and socket hooks. The core uses it for
// presence only: every local identity publishes a signed item naming its
// public hosts and the relay each is reachable through (presence.h), and a
// contact with no usable address is looked up and reached through the
// relay its item names.
//
// States: none (no sorv_dht_ctx) -> starting -> bootstrapping; ready once
// the routing table holds 4 good nodes (every contact is then dialled), back
// to bootstrapping when none is left. Presence is published on the first
// pass in state ready, then every 900 s, and at the next pass after
// sorv_dht_request_announce.
//
// Lookup records belong to the glue: each lives until its search ends, a
// verified item was reported to it, or 120 s have passed. Results that the
// engine reports later (from housekeeping or a received reply) reach every
// open lookup of that target, so the first lookup of a contact finds it.
//
// Everything runs on the core's thread; wall-clock seconds throughout (the
// engine's clock and the items' `ts`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_seam.h"

constexpr int64_t SORV_DHT_ANNOUNCE_INTERVAL = 900;
constexpr int64_t SORV_DHT_OWN_SEARCH_INTERVAL = 15;
constexpr int64_t SORV_DHT_BOOTSTRAP_RETRY = 30;
constexpr int SORV_DHT_READY_NODES = 4;
constexpr int64_t SORV_DHT_LOOKUP_LIFETIME = 120;

enum {
  SORV_DHT_UNINIT = 0,
  SORV_DHT_STARTING = 1,
  SORV_DHT_BOOTSTRAPPING = 2,
  SORV_DHT_STATE_READY = 3,
  SORV_DHT_ERROR = 4,
};

// What a presence publication is given.
struct sorv_presence_signer {
  uint8_t uid[32];
  uint8_t pubkey[32];
  uint8_t privkey[64];  // seed || public key
  bool has_private;
};

// The operations of the peer table (peer_seam.h).
int sorv_dht_init_impl(sorv_core_ctx* core, uint16_t port);
int sorv_dht_bootstrap_impl(sorv_core_ctx* core, const char* host, uint16_t port);
bool sorv_dht_is_packet_impl(sorv_core_ctx* core, const uint8_t* data, size_t len);
void sorv_dht_handle_packet_impl(sorv_core_ctx* core, const uint8_t* data, size_t len, const void* from,
                                 unsigned from_len);
void sorv_dht_periodic_impl(sorv_core_ctx* core);
int sorv_dht_get_state_impl(sorv_core_ctx* core);
void sorv_dht_get_node_counts_impl(sorv_core_ctx* core, int* good, int* dubious, int* cached);
// Publishes every local identity: the number whose publication succeeded
// (one without a public host counts), or -1 when not ready.
int sorv_dht_announce_all_impl(sorv_core_ctx* core);
// A plain search for the id (no announce); 0 started, -1 not ready or failed.
int sorv_dht_search_impl(sorv_core_ctx* core, const uint8_t id[32], sorv_dht_search_cb cb, void* context);
// window 0: the plain lookup; else the rate-limited one with that interval.
int sorv_dht_lookup_presence_impl(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window, sorv_presence_cb cb,
                         void* context);
int sorv_dht_mutable_count_impl(sorv_core_ctx* core);
void sorv_dht_foreach_mutable_impl(sorv_core_ctx* core, sorv_dht_mutable_cb cb, void* ctx);
void sorv_dht_request_announce_impl(sorv_core_ctx* core);

// 0 published (or nothing to publish: no public host), -1 failed.
int sorv_dht_publish_presence(sorv_core_ctx* core, const sorv_presence_signer* signer);
// 0 started, -1 not ready, unknown contact or failure.
int sorv_dht_lookup_presence_now(sorv_core_ctx* core, const uint8_t uid[32], sorv_presence_cb cb, void* data);
// 0 started, 1 skipped (the same uid was looked up less than `interval`
// seconds ago), -1 failure. The time is noted before the lookup starts.
int sorv_dht_lookup_presence_limited(sorv_core_ctx* core, const uint8_t uid[32], sorv_presence_cb cb, void* data,
                                     uint32_t interval);
