/*
 * Writes, reads and verifies presence records, which tell which hosts a user has and through which
 * relays they are reached. A record is a CBOR map followed by its signature; the signature covers
 * a fixed prefix, the timestamp and the map. sorv_presence_check ties the parts together: it
 * parses the map, finds the signer it names, rebuilds the signed message and verifies it.
 * sorv_presence_read alone proves nothing about who wrote the record.
 */
#include "presence.h"

#include <cbor.h>

#include <cstdio>
#include <cstring>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "crypto/crypto.h"
#include "store/store.h"

namespace {

constexpr char kPresence[] = "presence";  // 8 bytes, no terminator used
constexpr size_t kRelayTextMax = 127;
constexpr size_t kRelayHostMax = 63;

bool ok(CborError e) { return e == CborNoError; }

// "relay://host:port" (at most 127 characters) into host and port.
bool read_relay(const char* p, size_t n, sorv_presence_host* h) {
  if (n > kRelayTextMax || n < 8 || memcmp(p, "relay://", 8) != 0) return false;
  const char* rest = p + 8;
  size_t rn = n - 8;
  const char* colon = nullptr;
  for (size_t i = rn; i > 0; i--)
    if (rest[i - 1] == ':') {
      colon = rest + i - 1;
      break;
    }
  if (!colon) return false;
  size_t host_len = static_cast<size_t>(colon - rest);
  size_t port_len = rn - host_len - 1;
  // At most five digits keeps the sum below within 99999, so it cannot overflow before the range
  // check.
  if (host_len > kRelayHostMax || port_len == 0 || port_len > 5) return false;
  uint32_t port = 0;
  for (size_t i = 0; i < port_len; i++) {
    char c = colon[1 + i];
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return false;
  // The host entry is written only after every check has passed, so a rejected text leaves it
  // unchanged.
  memcpy(h->relay_host, rest, host_len);
  h->relay_host[host_len] = '\0';
  h->relay_port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

// Hashes the user id followed by the eight letters of the prefix, without its terminator.
void sorv_presence_target(const uint8_t uid[32], uint8_t out[32]) {
  sorv_sha256_ctx c;
  sorv_sha256_start(&c);
  sorv_sha256_update(&c, uid, 32);
  sorv_sha256_update(&c, reinterpret_cast<const uint8_t*>(kPresence), 8);
  sorv_sha256_finish(&c, out);
}

// Encodes the unsigned map. The host count is clamped to 0 through SORV_PRESENCE_HOSTS, and a host
// without a relay name or port still appears, with an empty "t" array.
size_t sorv_presence_encode(const uint8_t sid[32], uint32_t ts, const sorv_presence_host* hosts, int count,
                            uint8_t* out, size_t cap) {
  if (count < 0) count = 0;
  if (count > SORV_PRESENCE_HOSTS) count = SORV_PRESENCE_HOSTS;
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, out, cap);
  sorv_cbor_writer_put_int(&w, "v", SORV_PRESENCE_VERSION);
  sorv_cbor_writer_put_bytes(&w, "sid", sid, 32);
  sorv_cbor_writer_put_uint64(&w, "ts", ts);
  sorv_cbor_writer_put_int(&w, "f", SORV_PRESENCE_FLAGS);
  sorv_cbor_writer_begin_array(&w, "hosts");
  for (int i = 0; i < count; i++) {
    const sorv_presence_host& h = hosts[i];
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "hid", h.host_id, 32);
    sorv_cbor_writer_begin_array(&w, "t");
    if (h.relay_host[0] && h.relay_port) {
      char text[96];
      snprintf(text, sizeof text, "relay://%.63s:%u", h.relay_host, static_cast<unsigned>(h.relay_port));
      sorv_cbor_writer_add_text(&w, text);
    }
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  }
  sorv_cbor_writer_end(&w);
  return sorv_cbor_writer_finish(&w);
}

size_t sorv_presence_message(uint64_t ts, const uint8_t* cbor, size_t cbor_len, uint8_t* out, size_t cap) {
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (cbor_len > cap || cap - cbor_len < SORV_PRESENCE_PREFIX_BYTES) return 0;
  memcpy(out, kPresence, 8);
  // Most significant byte first: a ts of 0x01020304 becomes four zero bytes, then 01 02 03 04.
  for (int i = 0; i < 8; i++) out[8 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  memcpy(out + SORV_PRESENCE_PREFIX_BYTES, cbor, cbor_len);
  return SORV_PRESENCE_PREFIX_BYTES + cbor_len;
}

// The version and a 32-byte "sid" are required. The timestamp, flags and hosts may be missing and
// then stay zero.
bool sorv_presence_read(const uint8_t* cbor, size_t len, uint8_t sid[32], uint64_t* ts, sorv_presence* out) {
  memset(out, 0, sizeof *out);
  *ts = 0;
  CborParser parser;
  CborValue map, v;
  if (!ok(cbor_parser_init(cbor, len, 0, &parser, &map)) || !cbor_value_is_map(&map)) return false;
  int64_t version = 0;
  if (!sorv_rd_find(&map, "v", &v) || !sorv_rd_integer(&v, &version) || version != SORV_PRESENCE_VERSION) return false;
  if (!sorv_rd_find(&map, "sid", &v) || !sorv_rd_bytes_n(&v, sid, 32)) return false;
  uint64_t u = 0;
  if (sorv_rd_find(&map, "ts", &v) && sorv_rd_uinteger(&v, &u)) *ts = u;
  out->ts = static_cast<int32_t>(*ts);
  int64_t f = 0;
  if (sorv_rd_find(&map, "f", &v) && sorv_rd_integer(&v, &f)) out->f = static_cast<uint8_t>(f);
  CborValue hosts, item;
  if (!sorv_rd_find(&map, "hosts", &hosts) || !cbor_value_is_array(&hosts) || !sorv_rd_enter(&hosts, &item))
    return true;
  // Counts every array item, map or not, so host_count cannot pass the size of the hosts array.
  for (int taken = 0; taken < SORV_PRESENCE_HOSTS && !sorv_rd_at_end(&item); taken++) {
    if (cbor_value_is_map(&item)) {
      sorv_presence_host* h = &out->hosts[out->host_count++];
      const uint8_t* p;
      size_t n;
      // A shorter id keeps zeros behind it from the clearing above.
      if (sorv_rd_find(&item, "hid", &v) && sorv_rd_bytes(&v, &p, &n) && n <= 32) memcpy(h->host_id, p, n);
      CborValue t, e;
      if (sorv_rd_find(&item, "t", &t) && cbor_value_is_array(&t) && sorv_rd_enter(&t, &e)) {
        while (!sorv_rd_at_end(&e)) {
          const char* text;
          size_t tn;
          // Parsed into a copy, so a bad entry does not disturb an earlier good one; with several
          // valid relays the last one wins.
          sorv_presence_host found = *h;
          if (sorv_rd_text(&e, &text, &tn) && read_relay(text, tn, &found)) *h = found;
          if (!sorv_rd_next(&e)) break;
        }
      }
    }
    if (!sorv_rd_next(&item)) break;
  }
  return true;
}

// Accepts a record only if a signer listed for this user signed it. The output is filled before
// the signature is checked, so callers may use it only when this returns true.
bool sorv_presence_check(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t* value, size_t len,
                         sorv_presence* out) {
  // Requires at least one byte of CBOR and at most 2048, which also keeps the rebuilt message
  // within its stack buffer.
  if (len < SORV_PRESENCE_SIG_BYTES + 1 || len > SORV_PRESENCE_SIG_BYTES + 2048) return false;
  size_t cbor_len = len - SORV_PRESENCE_SIG_BYTES;
  uint8_t sid[32];
  uint64_t ts = 0;
  if (!sorv_presence_read(value, cbor_len, sid, &ts, out)) return false;
  const sorv_identity* id = sorv_identity_find(core, uid);
  if (!id || id->signer_count == 0) return false;
  const sorv_signer* signer = sorv_identity_find_signer(core, uid, sid);
  if (!signer) return false;
  uint8_t msg[SORV_PRESENCE_PREFIX_BYTES + SORV_PRESENCE_SIG_BYTES + 2048];
  // Uses the timestamp read from the map, so the signature must match that very value.
  size_t n = sorv_presence_message(ts, value, cbor_len, msg, sizeof msg);
  if (n == 0 || sorv_ed25519_verify(value + cbor_len, msg, n, signer->pubkey) != 1) return false;
  memcpy(out->uid, uid, 32);
  return true;
}
