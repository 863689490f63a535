// Presence items: what an identity publishes in the DHT so that contacts who
// know no address of it can reach it through a relay. An item is the bytes
// of a CBOR map {v: 3, sid, ts, f: 3, hosts: [{hid, t: ["relay://h:p"]}]}
// followed by a 64-byte Ed25519 signature, by the identity's signer, over
// "presence" || ts (8 bytes, big-endian) || the CBOR bytes as stored. It is
// stored as a mutable item under SHA-256(uid || "presence") with the
// publication time as its sequence number.
//
// Items are written like every other core message, with containers of
// indefinite length; readers take counted containers as well, the form of
// items that older cores published and that still live in the DHT.
//
// Pure functions over bytes; the DHT glue (dht_glue.h) publishes and looks
// items up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_seam.h"

constexpr int SORV_PRESENCE_VERSION = 3;
constexpr int SORV_PRESENCE_FLAGS = 3;
// The CBOR part is written into this many bytes, so the whole value stays
// within the engine's item limit.
constexpr size_t SORV_PRESENCE_CBOR_MAX = 800;
constexpr size_t SORV_PRESENCE_SIG_BYTES = 64;
// "presence" and ts.
constexpr size_t SORV_PRESENCE_PREFIX_BYTES = 16;

void sorv_presence_target(const uint8_t uid[32], uint8_t out[32]);

// The CBOR map of an item with these hosts (host id, relay host text and
// port each; an empty host text or port 0 gives an empty `t`): its length,
// or 0 when it does not fit in cap.
size_t sorv_presence_encode(const uint8_t sid[32], uint32_t ts, const sorv_presence_host* hosts, int count,
                            uint8_t* out, size_t cap);

// The bytes a signature covers: "presence" || ts || cbor; its length, or 0
// when it does not fit.
size_t sorv_presence_message(uint64_t ts, const uint8_t* cbor, size_t cbor_len, uint8_t* out, size_t cap);

// Reads the CBOR part of a found item. False when `v` is not 3 or `sid` is
// not 32 bytes; otherwise sid, *ts (0 when absent) and out's hosts, count,
// ts and f are filled. Host texts over 127 characters, or whose host part
// exceeds 63, are skipped.
bool sorv_presence_read(const uint8_t* cbor, size_t len, uint8_t sid[32], uint64_t* ts, sorv_presence* out);

// A found value (CBOR then signature) checked against the signers the core
// holds for uid: true with *out filled (uid included) when it is readable,
// signed by the signer it names and that signer is one of uid's.
bool sorv_presence_check(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t* value, size_t len,
                         sorv_presence* out);
