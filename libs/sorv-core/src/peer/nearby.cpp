/*
 * Each datagram heard goes through one path: sorv_nearby_receive_impl parses it into a
 * sorv_nearby_msg, store records the sender in the table, and dial then decides whether to open a
 * TCP connection to it. In the other direction a timer builds one CBOR datagram per local identity
 * and broadcasts it from a short-lived socket. The table is the shared state: it hangs off
 * core->peer, is allocated on first use, and owns the heap buffers its entries point to. Entries
 * must therefore be emptied through release, and the table itself freed only after that.
 */
#include "nearby.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "store/store.h"
#include "peer_state.h"
#include "peer_link.h"

namespace {

// Each limit plus one for the terminator is the size of the matching sorv_nearby_msg buffer: 63 +
// 1 is transport[64], 47 + 1 is name[48], 255 + 1 is product[256]. A limit and its buffer must
// change together.
constexpr size_t kTransportMax = 63;  // longer first transports count as missing
constexpr size_t kNameMax = 47;
constexpr size_t kProductMax = 255;

void emit(sorv_core_ctx* core) { core->peer_calls.signals_emit(core, "nearby"); }

// Frees the two heap buffers and zeroes the rest, which also clears in_use and so marks the slot
// free. The pointers end up null, so releasing an unused or already released slot does nothing
// harmful.
void release(sorv_nearby_entry* e) {
  free(e->product_meta);
  free(e->meta);
  memset(e, 0, sizeof *e);
}

// A byte string of exactly 32 bytes under key; anything else counts as
// missing.
bool id_field(const CborValue* map, const char* key, uint8_t out[32]) {
  CborValue v;
  return sorv_rd_find(map, key, &v) && sorv_rd_bytes_n(&v, out, 32);
}

bool text_field(const CborValue* map, const char* key, char* out, size_t cap) {
  CborValue v;
  return sorv_rd_find(map, key, &v) && sorv_rd_text_copy(&v, out, cap);
}

// "a.b.c.d" exactly, each part 0..255 in decimal.
bool parse_dotted(const char* p, size_t n, uint8_t out[4]) {
  char text[16];
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, p, n);
  text[n] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  memcpy(out, &a.s_addr, 4);
  return true;
}

// Decimal 1..65535, digits only.
bool parse_port(const char* p, size_t n, uint16_t* out) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow. "70000" passes this
  // test and is refused by the range check after the loop.
  if (n == 0 || n > 5) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  if (v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Tells whether hid is this host. *known separates "another host" from "own id unavailable", since
// both return false.
bool own_host(sorv_core_ctx* core, const uint8_t hid[32], bool* known) {
  uint8_t own[32];
  *known = sorv_core_get_host_id(core, own) == 32;
  return *known && memcmp(own, hid, 32) == 0;
}

// The local identity that dials a sender: the first local one that has it
// as a contact, else the sender itself when it is one of ours (another
// device of the same user).
bool local_for(sorv_core_ctx* core, const uint8_t uid[32], uint8_t luid[32]) {
  // Identities without a private signer are skipped, because the result has to act as the local
  // end of a connection. luid is written only when the function returns true.
  for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id)) {
    if (!sorv_identity_get_private_signer(core, id->uid)) continue;
    if (sorv_identity_has_contact(core, id->uid, uid)) {
      memcpy(luid, id->uid, 32);
      return true;
    }
  }
  if (sorv_identity_get_private_signer(core, uid)) {
    memcpy(luid, uid, 32);
    return true;
  }
  return false;
}

// Refreshes the sender's entry or adds a new one. An entry is identified by uid and host id
// together, so one user on two hosts takes two slots. The walk ends at a match, so slots behind it
// are not checked for age on that datagram.
void store(sorv_core_ctx* core, const sorv_nearby_msg& m) {
  sorv_nearby_entry* table = sorv_nearby_get_table_impl(core);
  if (!table) return;
  uint32_t now = sorv_core_time(core);
  sorv_nearby_entry* free_entry = nullptr;
  for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) {
    sorv_nearby_entry* e = &table[i];
    // Last heard at 100, an entry still stands at 130 (30 is not more than 30) and goes at 131.
    // Only SORV_NEARBY_HOST entries age out. The age test comes before the match, so a sender
    // returning after a long silence is released here and entered afresh below. The released slot
    // becomes a candidate for free_entry at the end of the same pass.
    if (e->in_use && e->kind == SORV_NEARBY_HOST && now - e->last_seen > SORV_NEARBY_STALE_SECONDS) {
      release(e);
      emit(core);
    } else if (e->in_use && !memcmp(e->uid, m.uid, 32) && !memcmp(e->hid, m.shid, 32)) {
      // Hearing a known sender again only moves last_seen; with nothing else changed no signal
      // goes out, otherwise listeners would be woken by every periodic datagram.
      e->last_seen = now;
      if (strcmp(e->name, m.name) != 0) {
        snprintf(e->name, sizeof e->name, "%s", m.name);
        emit(core);
      } else if (e->claim != (m.claim ? 1 : 0)) {
        emit(core);
      }
      return;
    }
    if (!e->in_use) free_entry = e;
  }
  // With every slot in use the newcomer is not recorded. The caller still goes on to dial, so a
  // contact can be reached without having an entry.
  if (!free_entry) return;
  sorv_nearby_entry* e = free_entry;
  e->in_use = 1;
  e->kind = SORV_NEARBY_HOST;
  e->last_seen = now;
  memcpy(e->uid, m.uid, 32);
  memcpy(e->hid, m.shid, 32);
  memcpy(e->signer_id, m.signer_id, 32);
  memcpy(e->signer_key, m.pubkey, 32);
  snprintf(e->name, sizeof e->name, "%s", m.name);
  e->claim = m.claim ? 1 : 0;
  // The entry needs its own heap copy, because m is a local of the receiver and release later
  // calls free on this pointer.
  e->product_meta = m.product[0] ? strdup(m.product) : nullptr;
  memcpy(e->addr, m.addr, 4);
  e->port = m.port;
  emit(core);
}

// Opens a direct connection to the sender if it is a known identity with a known signer, some
// local identity may talk to it, and no direct connection exists. It runs for every accepted
// datagram, so each early return also has to hold when the same sender is heard again seconds
// later.
void dial(sorv_core_ctx* core, const sorv_nearby_msg& m) {
  if (!sorv_identity_find(core, m.uid) || !sorv_identity_find_signer(core, m.uid, m.signer_id)) return;
  uint8_t luid[32];
  if (!local_for(core, m.uid, luid)) return;
  if (sorv_connection* c = sorv_core_connection_find_exact(core, luid, m.uid, m.shid)) {
    // An attempt is already under way; without this return, each further datagram would start
    // another one beside it.
    if (c->state == SORV_CONN_IN_MAKING) return;
    if (c->state == SORV_CONN_CONNECTED && !c->relayed) return;
    if (c->state != SORV_CONN_CONNECTED) {
      sorv_platform_printf(core, "nearby: Unexpected context state\n");
      return;
    }
    // Connected through a relay: a local connection replaces it.
  }
  bool known = false;
  // A core may hear its own broadcast, and its own identity passes the checks above, so this keeps
  // it from dialling itself. If the own host id cannot be read the dial goes ahead after a log
  // line.
  if (own_host(core, m.shid, &known)) return;
  if (!known) sorv_platform_printf(core, "nearby: error obtaining local host id\n");
  // Only a direct transport names a port to dial; the source address of a
  // datagram that announced something else is kept, not dialled.
  if (m.port == 0) return;
  sorv_connection* c = sorv_core_connection_alloc(core, luid, m.uid);
  if (!c) return;
  // The expected signer and host are filled in before the connect starts, so the connection names
  // its intended peer from the outset.
  memcpy(c->remote_signer_id, m.signer_id, 32);
  memcpy(c->rhid, m.shid, 32);
  if (sorv_peer_tcp_connect(core, c, m.addr, m.port) != 0 && c->state != SORV_CONN_IDLE)
    sorv_core_connection_close(core, c);
}

// Builds and sends one identity's datagram. False means the identity is unknown or has no private
// signer, no local address was found, or the writer produced no map. True does not mean the
// datagram left the host, since the send reports no result.
bool announce(sorv_core_ctx* core, const uint8_t uid[32]) {
  const sorv_identity* id = sorv_identity_find(core, uid);
  const sorv_signer* signer = sorv_identity_get_private_signer(core, uid);
  if (!id || !signer) return false;
  uint8_t msg[2 + SORV_NEARBY_MAP_BYTES];
  msg[0] = 'S';
  msg[1] = '.';
  uint8_t signer_id[32], hid[32];
  sorv_signer_id(signer, signer_id);
  sorv_core_get_host_id(core, hid);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, msg + 2, SORV_NEARBY_MAP_BYTES);
  sorv_cbor_writer_put_text(&w, "name", id->name);
  sorv_cbor_writer_put_bytes(&w, "uid", uid, 32);
  // The same signer id goes out under two keys; sorv_nearby_parse accepts either and tries
  // "signerId" first.
  sorv_cbor_writer_put_bytes(&w, "signerId", signer_id, 32);
  sorv_cbor_writer_put_bytes(&w, "suid", signer_id, 32);
  sorv_cbor_writer_put_bytes(&w, "shid", hid, 32);
  sorv_cbor_writer_put_bytes(&w, "pubkey", signer->pubkey, 32);
  sorv_cbor_writer_begin_array(&w, "transports");
  char address[16];
  if (sorv_nearby_local_address(core, address, sizeof address) != 0) {
    sorv_platform_printf(core, "Could not get Host IP addr\n");
    return false;
  }
  char transport[48];
  snprintf(transport, sizeof transport, "sorv://%s:%d", address, sorv_core_get_node_port(core));
  sorv_cbor_writer_add_text(&w, transport);
  sorv_cbor_writer_end(&w);
  // Written only when set; a receiver reads a missing "claim" as false.
  if (core->claim) sorv_cbor_writer_put_bool(&w, "claim", 1);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) return false;
  sorv_nearby_send_broadcast(core, msg, 2 + n);
  return true;
}

// The broadcast switch is tested here and not in sorv_nearby_announce_all_impl, which must also
// work on request while periodic broadcasting is off.
void on_timer(sorv_core_ctx* core, void*) {
  if (!core->nearby_broadcast) return;
  sorv_nearby_announce_all_impl(core);
}

}  // namespace

// Required fields are checked in turn and the first one missing decides the line in why. On any
// result but SORV_NEARBY_OK, *out may be partly filled and must not be used.
int sorv_nearby_parse(const uint8_t* data, size_t len, const uint8_t src_addr[4], sorv_nearby_msg* out, char* why,
                      size_t why_cap) {
  // Zeroing first lets the optional fields keep a defined value when absent: claim false, product
  // empty.
  memset(out, 0, sizeof *out);
  if (why_cap) why[0] = '\0';
  if (len < 3 || data[0] != 'S' || data[1] != '.') return SORV_NEARBY_IGNORED;
  CborParser parser;
  CborValue map;
  bool is_map = cbor_parser_init(data + 2, len - 2, 0, &parser, &map) == CborNoError && cbor_value_is_map(&map);
  auto malformed = [&](const char* line) {
    snprintf(why, why_cap, "%s\n", line);
    return SORV_NEARBY_MALFORMED;
  };
  if (!is_map || (!id_field(&map, "signerId", out->signer_id) && !id_field(&map, "suid", out->signer_id)))
    return malformed("Malformed nearby message (no signerId or suid)");
  if (!id_field(&map, "shid", out->shid)) return malformed("Malformed nearby message (no shid)");
  if (!id_field(&map, "pubkey", out->pubkey)) return malformed("Malformed nearby message (no pubkey)");
  if (!text_field(&map, "name", out->name, kNameMax + 1)) return malformed("Malformed nearby message (no name)");
  // The uid is optional: a sender that gives none is identified by its signer id.
  if (!id_field(&map, "uid", out->uid)) memcpy(out->uid, out->signer_id, 32);
  CborValue v;
  bool b = false;
  if (sorv_rd_find(&map, "claim", &v) && sorv_rd_boolean(&v, &b)) out->claim = b;
  CborValue meta;
  if (sorv_rd_find(&map, "meta", &meta) && cbor_value_is_map(&meta))
    text_field(&meta, "product", out->product, kProductMax + 1);
  CborValue list, first;
  if (!sorv_rd_find(&map, "transports", &list) || !cbor_value_is_array(&list) || !sorv_rd_enter(&list, &first) ||
      sorv_rd_at_end(&first) || !sorv_rd_text_copy(&first, out->transport, kTransportMax + 1))
    return malformed("No transport in nearby discovery message");

  const char* t = out->transport;
  size_t tn = strlen(t);
  if (tn >= 8 && !strncmp(t, "sorv://", 7)) {
    const char* host = t + 7;
    const char* colon = strrchr(host, ':');
    size_t host_len = colon ? static_cast<size_t>(colon - host) : strlen(host);
    if (!parse_dotted(host, host_len, out->addr)) {
      snprintf(why, why_cap, "nearby: '%s' advertises unusable transport '%s' \xE2\x80\x94 ignoring\n", out->name, t);
      return SORV_NEARBY_MALFORMED;
    }
    if (!colon || !parse_port(colon + 1, strlen(colon + 1), &out->port)) {
      snprintf(why, why_cap, "nearby: '%s' advertises transport '%s' with unparseable port \xE2\x80\x94 ignoring\n",
               out->name, t);
      return SORV_NEARBY_MALFORMED;
    }
  } else {
    memcpy(out->addr, src_addr, 4);
    out->port = 0;
  }
  return SORV_NEARBY_OK;
}

// Allocating here is only a head start: the result is ignored because each user of the table asks
// for it again and copes with null.
void sorv_nearby_init_impl(sorv_core_ctx* core) {
  sorv_nearby_get_table_impl(core);
  core->peer_calls.add_timer(core, on_timer, nullptr, SORV_NEARBY_INTERVAL);
}

// Returns the table, creating it on first use, or null when memory is short; a later call then
// tries again. calloc leaves in_use at 0, so a new table is entirely free.
sorv_nearby_entry* sorv_nearby_get_table_impl(sorv_core_ctx* core) {
  if (!core->peer->nearby_table)
    core->peer->nearby_table = static_cast<sorv_nearby_entry*>(calloc(SORV_NEARBY_ENTRIES, sizeof(sorv_nearby_entry)));
  return core->peer->nearby_table;
}

// The entries are released first, since freeing the table alone would leak their product_meta and
// meta buffers. The pointer is reset so that a later sorv_nearby_get_table_impl allocates anew.
void sorv_nearby_free(sorv_core_ctx* core) {
  if (!core->peer->nearby_table) return;
  sorv_nearby_table_clear_impl(core);
  free(core->peer->nearby_table);
  core->peer->nearby_table = nullptr;
}

// Copies the entry into the first free slot, without looking for a duplicate and without emitting
// "nearby". last_seen is taken from the caller, so a SORV_NEARBY_HOST entry with an old value can
// be dropped when store next walks the table.
void sorv_nearby_table_add_impl(sorv_core_ctx* core, const sorv_nearby_entry* entry) {
  sorv_nearby_entry* table = sorv_nearby_get_table_impl(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++) {
    sorv_nearby_entry* e = &table[i];
    if (e->in_use) continue;
    *e = *entry;
    e->in_use = 1;
    // The table owns its buffers: the caller keeps its own.
    e->product_meta = entry->product_meta ? strdup(entry->product_meta) : nullptr;
    // The struct copy above brought over the caller's pointer and length. Both are cleared before
    // the allocation, so a failed malloc leaves an entry without meta, not one sharing the
    // caller's buffer.
    e->meta = nullptr;
    e->meta_len = 0;
    if (entry->meta && entry->meta_len) {
      e->meta = static_cast<uint8_t*>(malloc(entry->meta_len));
      if (e->meta) {
        memcpy(e->meta, entry->meta, entry->meta_len);
        e->meta_len = entry->meta_len;
      }
    }
    return;
  }
  sorv_platform_printf(core, "Dropped a nearby entry due to memory being full.\n");
}

void sorv_nearby_table_clear_impl(sorv_core_ctx* core) {
  if (!core->peer->nearby_table) return;
  for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) release(&core->peer->nearby_table[i]);
}

void sorv_nearby_announce_impl(sorv_core_ctx* core, const uint8_t uid[32]) {
  if (!core->nearby_broadcast) return;
  announce(core, uid);
}

void sorv_nearby_announce_all_impl(sorv_core_ctx* core) {
  int n = sorv_identity_count_local(core);
  // uids has room for SORV_NEARBY_MAX_IDENTITIES entries, so this test must come before the list
  // is filled. n is then replaced by the number the listing returns.
  if (n <= 0 || n > SORV_NEARBY_MAX_IDENTITIES) return;
  uint8_t uids[SORV_NEARBY_MAX_IDENTITIES][32];
  n = sorv_identity_list_local_uids(core, uids, n);
  for (int i = 0; i < n; i++) announce(core, uids[i]);
}

// The sender's UDP port is ignored: a port to dial comes only from the transport text. Storing
// comes before dialling, so a sender that is not dialled is still listed.
void sorv_nearby_receive_impl(sorv_core_ctx* core, const uint8_t addr[4], uint16_t, const uint8_t* data, size_t len) {
  sorv_nearby_msg m;
  // With a name of at most 47 and a transport of at most 63 characters, the longest line stays
  // below 200 bytes and is not cut.
  char why[256];
  int r = sorv_nearby_parse(data, len, addr, &m, why, sizeof why);
  if (r == SORV_NEARBY_MALFORMED) sorv_platform_printf(core, "%s", why);
  if (r != SORV_NEARBY_OK) return;
  store(core, m);
  dial(core, m);
}

int sorv_nearby_local_address(sorv_core_ctx* core, char* buf, size_t size) {
  if (size) buf[0] = '\0';
  uint8_t a[4];
  int r = sorv_local_ipv4(core, a);
  // Only -2 is logged with errno; any other non-zero result returns 1 without a log line.
  if (r == -2) sorv_platform_printf(core, "nearby: interface address list query failed (errno %d)\n", errno);
  if (r != 0) return 1;
  snprintf(buf, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return 0;
}

void sorv_nearby_send_broadcast(sorv_core_ctx* core, const uint8_t* data, size_t len) {
  // A socket that cannot be made or set up costs this announcement only:
  // the next timer tick tries again.
  int s = sorv_udp_socket(core);
  if (s < 0) {
    sorv_platform_perror(core, "Could not create socket for broadcasting");
    return;
  }
  int one = 1;
  // Without SO_BROADCAST the system refuses a send to the broadcast address.
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    sorv_platform_perror(core, "set sock opt");
    close(s);
    return;
  }
  // Port 0 on any address: the system picks a free source port, so sending does not compete for
  // SORV_NEARBY_PORT.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (sorv_bind(core, s, &any, sizeof any) != 0) {
    sorv_platform_perror(core, "Send local discovery: bind()");
    close(s);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SORV_NEARBY_PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (sorv_sendto(core, s, data, len, &to, sizeof to) < 0) {
    // ENETUNREACH and ENETDOWN are passed over in silence, since a host without a network would
    // otherwise log them at every timer tick.
    if (errno == EPERM)
      sorv_platform_printf(core, "nearby: Network returned EPERM\n");
    else if (errno != ENETUNREACH && errno != ENETDOWN)
      sorv_platform_perror(core, "sendto()");
  }
  close(s);
}

// A user heard from several hosts has several entries, and this returns the one in the lowest
// slot; use sorv_nearby_find_host for a particular host. The pointer leads into the table, so do
// not keep it: the slot can be released or reused when the next datagram is stored.
sorv_nearby_entry* sorv_nearby_find(sorv_core_ctx* core, const uint8_t uid[32]) {
  sorv_nearby_entry* table = sorv_nearby_get_table_impl(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++)
    if (table[i].in_use && !memcmp(table[i].uid, uid, 32)) return &table[i];
  return nullptr;
}

sorv_nearby_entry* sorv_nearby_find_host(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t hid[32]) {
  sorv_nearby_entry* table = sorv_nearby_get_table_impl(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++)
    if (table[i].in_use && !memcmp(table[i].uid, uid, 32) && !memcmp(table[i].hid, hid, 32)) return &table[i];
  return nullptr;
}
