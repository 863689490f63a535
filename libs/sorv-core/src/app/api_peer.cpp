// peer.send, peer.pin, peer.unpin, peer.pins, and the frames the core pushes
// to apps outside RPC answers.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api.h"
#include "api_util.h"
#include "platform/platform.h"
#include "app_server.h"
#include "store/store.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "wire_codes.h"
#include "app_state.h"


namespace {

// The address of the entry is compared, not its ssid, so the entry must point into the core's own
// services table; a copy gives -1. The index doubles as the bit number in a connection's
// waiting_services.
int registry_index(sorv_core_ctx* core, const sorv_service_entry* e) {
  for (int i = 0; i < SORV_SERVICES; i++)
    if (&core->app->services[i] == e) return i;
  return -1;
}

// An empty a matches nothing, not even an empty b, so an unset protocol slot of a service can't
// pair with a peer that gives an empty name.
bool same_protocol(const char* a, const char* b) { return a[0] && strncmp(a, b, SORV_PROTO_MAX) == 0; }

// The four ids hold garbage until read_peer has returned true. The protocol array is zeroed and
// one byte longer than the longest name, which is what keeps the name terminated after a plain
// memcpy.
struct Peer {
  uint8_t luid[32], ruid[32], rhid[32], rsid[32];
  char protocol[SORV_PROTO_MAX + 1] = {};
};

// Reads the peer map in the order its errors are reported; false when an
// answer was sent.
bool read_peer(sorv_rpc_server_request* req, const CborValue* m, Peer* p) {
  struct Field {
    const char* key;
    uint8_t* out;
    const char* not_buffer;
    const char* length;
  };
  // The rows must stay in the order of keys below: the index i picks the row, the value in vals
  // and the bit in found.
  const Field fields[4] = {
      {"luid", p->luid, "Invalid peer. (luid not Buffer)", "Invalid peer. (luid length)"},
      {"ruid", p->ruid, "Invalid peer. (ruid not Buffer)", "Invalid peer. (ruid length)"},
      {"rhid", p->rhid, "Invalid peer. (rhid not Buffer)", "Invalid peer. (rhid length)"},
      {"rsid", p->rsid, "Invalid peer. (rsid not Buffer)", "Invalid peer. (rsid length)"},
  };
  // One walk over the map; the checks still run field by field in order.
  static const char* const keys[5] = {"luid", "ruid", "rhid", "rsid", "protocol"};
  CborValue vals[5];
  // An argument that is no map arrives as null and leaves found at 0, so it is answered as a luid
  // that is not a Buffer.
  const uint32_t found = m ? sorv_rd_find_many(m, keys, 5, vals) : 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t* b;
    size_t n;
    if (!(found & (1u << i)) || !sorv_rd_bytes(&vals[i], &b, &n)) {
      sorv_api_error(req, SORV_CODE_BAD_PEER, fields[i].not_buffer);
      return false;
    }
    if (n != 32) {
      sorv_api_error(req, SORV_CODE_BAD_PEER, fields[i].length);
      return false;
    }
    memcpy(fields[i].out, b, 32);
    // The grant is checked as soon as luid is known, before ruid is looked at. An app without the
    // grant gets that answer even when later fields are malformed too.
    if (i == 0 && !sorv_api_require_granted(req, p->luid)) return false;
  }
  const char* t;
  size_t n;
  if (!(found & (1u << 4)) || !sorv_rd_text(&vals[4], &t, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_PEER, "Invalid peer. (protocol not String)");
    return false;
  }
  // A name of exactly SORV_PROTO_MAX bytes still fits, because the last byte of the array stays
  // zero.
  if (n > SORV_PROTO_MAX) {
    sorv_api_error(req, SORV_CODE_BAD_PEER, "Invalid peer. (protocol name length)");
    return false;
  }
  memcpy(p->protocol, t, n);
  return true;
}

void put_peer(sorv_cbor_writer* w, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
              const uint8_t rsid[32], const char* protocol) {
  sorv_cbor_writer_begin_map(w, "peer");
  sorv_api_put_id(w, "luid", luid);
  sorv_api_put_id(w, "ruid", ruid);
  sorv_api_put_id(w, "rhid", rhid);
  sorv_api_put_id(w, "rsid", rsid);
  sorv_cbor_writer_put_text(w, "protocol", protocol);
  sorv_cbor_writer_end(w);
}

// The receiving app of a local payload must be here, hold the identity the
// payload is addressed to, be allowed to deal with the sender's identity and
// speak the protocol; otherwise there is no connection to it.
sorv_service_entry* local_receiver(sorv_core_ctx* core, const sorv_service_entry* sender, const Peer& p) {
  // The rsid names the receiving app. Its registry entry is where the frame goes and whose two
  // protocol slots are compared at the end.
  sorv_service_entry* to = sorv_service_find(core, p.rsid);
  if (!to) return nullptr;
  // The pairing has to be allowed from both ends: here for the sender with luid as its own side,
  // and below for the receiver with the two identities swapped.
  if (!sorv_apps_peer_allowed(core, sender->ssid, p.luid, p.ruid)) return nullptr;
  if (!sorv_service_may_use_identity(core, to->ssid, p.ruid)) return nullptr;
  if (!sorv_apps_peer_allowed(core, to->ssid, p.ruid, p.luid)) return nullptr;
  if (!same_protocol(to->protocol1, p.protocol) && !same_protocol(to->protocol2, p.protocol)) return nullptr;
  return to;
}

// The reverse of the mapping in sorv_api_peer_pin, where 0 is "always" and 1 is "eager"; any other
// value would also read as "eager".
const char* policy_name(uint8_t p) { return p == 0 ? "always" : "eager"; }

// ruid and rhid of pin and unpin after the granted luid; false when answered.
bool read_pin_ids(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call, sorv_pin* pin,
                  bool contact_rule) {
  // The luid comes from call.id[0], already parsed, so only arguments 1 and 2 are read here. For
  // both, the type is tested before the length so that each mistake gets its own message.
  const sorv_api_args& a = call.args;
  memcpy(pin->luid, call.id[0], 32);
  if (!a.is_bytes(1)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 must be ruid Buffer(32)");
    return false;
  }
  if (!sorv_api_need_id32(req, a, 1, pin->ruid, SORV_CODE_BAD_ARGS, "ruid must be 32 bytes")) return false;
  // Only pinning applies this rule. Unpinning passes false, so a pin can still be removed after
  // its ruid has stopped being a contact. A ruid equal to luid needs no contact entry.
  if (contact_rule && memcmp(pin->luid, pin->ruid, 32) != 0 &&
      !sorv_identity_has_contact(core, pin->luid, pin->ruid)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "ruid must be a contact of luid or same identity");
    return false;
  }
  if (!a.is_bytes(2)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 2 must be rhid Buffer(32)");
    return false;
  }
  if (!sorv_api_need_id32(req, a, 2, pin->rhid, SORV_CODE_BAD_ARGS, "rhid must be 32 bytes")) return false;
  return true;
}

}  // namespace

// ---- peer.send ----------------------------------------------------------------

namespace {

// Writes, just before `at`, the start of the map {"req": <n bytes at at>}
// as the core's CBOR writer would (an indefinite map, the key as text, the
// shortest byte-string head); the bytes written. Up to 14 bytes of room.
size_t wrap_req_head(size_t n, uint8_t* at) {
  // For n = 20 the head is the five fixed bytes and 0x54, six in all. For n = 300 it is the five
  // bytes, 0x59, 0x01, 0x2C, eight in all. The longest length takes 5 + 9 = 14, the size of the
  // array.
  uint8_t head[14] = {0xBF, 0x63, 'r', 'e', 'q'};
  size_t h = 5;
  if (n < 24) {
    head[h++] = uint8_t(0x40 | n);
  } else {
    int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFull ? 4 : 8;
    head[h++] = uint8_t(width == 1 ? 0x58 : width == 2 ? 0x59 : width == 4 ? 0x5A : 0x5B);
    // The length goes out with its highest byte first, as CBOR requires.
    for (int i = width - 1; i >= 0; i--) head[h++] = uint8_t(uint64_t(n) >> (8 * i));
  }
  // The head is built aside because its size depends on n; copying it to end right at `at` leaves
  // no gap before the bytes it wraps.
  memcpy(at - h, head, h);
  return h;
}

}  // namespace

void sorv_api_peer_send(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  sorv_service_entry* sender = sorv_api_caller_of(req);
  const sorv_api_args& a = call.args;
  Peer p;
  const CborValue* m = a.is_map(0) ? a.at(0) : nullptr;
  if (!read_peer(req, m, &p)) return;
  if (!a.at(1) || !cbor_value_is_byte_string(a.at(1))) {
    sorv_api_error(req, SORV_CODE_BAD_PEER, "Invalid payload.");
    return;
  }
  const uint8_t* payload;
  size_t payload_len;
  // The value is known to be a byte string by now, so a failure here is answered as a matter of
  // encoding, not of type.
  if (!a.bytes(1, &payload, &payload_len)) {
    sorv_api_error(req, SORV_CODE_BAD_PEER, "Invalid payload encoding.");
    return;
  }
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  // A peer on this host is served straight from the services table and needs no sorv_connection.
  if (memcmp(p.rhid, host, 32) == 0) {
    sorv_service_entry* to = local_receiver(core, sender, p);
    if (!to) {
      sorv_api_error(req, SORV_CODE_BAD_PEER, "No connection.");
      return;
    }
    // The frame is its envelope up to the head of "data", the payload from
    // where it lies in the sender's request, and the envelope's end: the
    // same bytes as one encoded map, without copying the payload into it.
    uint8_t envelope[320];
    uint8_t head[9];
    size_t head_len = sorv_cbor_byte_string_head(payload_len, head);
    sorv_cbor_writer w;
    sorv_cbor_writer_init_map(&w, envelope, sizeof envelope);
    sorv_cbor_writer_put_text(&w, "type", "frame");
    // The peer is written as the receiver sees it: its own identity, the sender's ruid, becomes
    // luid, and the sender's luid becomes ruid. The rsid is the calling app's ssid, not a value
    // from the request. The rhid stays, as both ends are on this host.
    put_peer(&w, p.ruid, p.luid, p.rhid, sender->ssid, p.protocol);
    // Only the byte-string head is written as the value, so the envelope alone is not valid CBOR
    // until the payload is put between the head and the map's end. "data" must therefore remain
    // the last key.
    sorv_cbor_writer_put_raw(&w, "data", head, head_len);
    size_t n = sorv_cbor_writer_finish(&w);
    // The split below relies on the last byte being the map's end. An encoder failure, or any
    // other last byte, must stop here.
    if (n == 0 || envelope[n - 1] != 0xFF) {
      sorv_platform_printf(core, "Error creating frame to local service\n");
      sorv_api_error(req, SORV_CODE_LOCAL_DELIVERY, "Error creating frame for local service");
      return;
    }
    // With a 5-byte payload the first part ends in the head 0x45, the 5 bytes follow, and the
    // single 0xFF closes the map: n + 5 bytes in total.
    const sorv_frame_part parts[3] = {{envelope, n - 1}, {payload, payload_len}, {envelope + n - 1, 1}};
    sorv_send_core_to_app_parts(core, to, parts, 3);
    sorv_api_ack_empty(req);
    return;
  }
  sorv_connection* c = sorv_core_connection_find(core, p.luid, p.ruid, p.rhid);
  if (!c || c->state != SORV_CONN_CONNECTED) {
    sorv_api_error(req, SORV_CODE_BAD_PEER, "No connection.");
    return;
  }
  // While earlier output is pending no new frame is started. The sender is marked first, so that
  // sorv_core_writable knows to tell it when to try again.
  if (c->output_pending) {
    sorv_core_connection_mark_service(core, c, sender);
    sorv_api_error(req, SORV_CODE_OUT_BUFFER_FULL, "Out buffer full, wait for writable");
    return;
  }
  // The frame's plaintext is {"req": <the request>}, the request being
  // {op: "send", args: [ssid, rsid, protocol, payload]}: everything but the
  // payload is written here, and the frame is sealed from the three pieces
  // (what comes before the payload, the payload where it lies in the app's
  // request, the ends of the array and the maps), so the payload reaches
  // the cipher without a copy.
  constexpr size_t kWrap = 1 + 4 + 9;  // the map's start, "req", the longest byte-string head
  // Each 2 * 34 term is a 32-byte id with its two-byte head. The last 64 bytes cover the keys,
  // "send", the remaining heads and the closing bytes.
  uint8_t envelope[kWrap + 2 * 34 + SORV_PROTO_MAX + 64];
  // The wrapper's head can be written only once the request's length is known, so the request
  // starts kWrap bytes in and the head is later filled in backwards from here.
  uint8_t* inner = envelope + kWrap;
  uint8_t head[9];
  size_t head_len = sorv_cbor_byte_string_head(payload_len, head);
  sorv_cbor_writer w;
  // One byte less than the room left is offered to the writer; it is kept for the outer map's end,
  // set at inner[e].
  sorv_cbor_writer_init_map(&w, inner, sizeof envelope - kWrap - 1);
  sorv_cbor_writer_put_text(&w, "op", "send");
  sorv_cbor_writer_begin_array(&w, "args");
  sorv_cbor_writer_add_bytes(&w, sender->ssid, 32);
  sorv_cbor_writer_add_bytes(&w, p.rsid, 32);
  sorv_cbor_writer_add_text(&w, p.protocol);
  sorv_cbor_writer_add_raw(&w, head, head_len);
  sorv_cbor_writer_end(&w);
  size_t e = sorv_cbor_writer_finish(&w);
  // The last two bytes must be the ends of the array and the map, since the payload is inserted
  // right before them.
  if (e < 2 || inner[e - 2] != 0xFF || inner[e - 1] != 0xFF) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Send failed");
    return;
  }
  size_t n = e + payload_len;  // the request's length
  // With e = 100 and a payload of 200, n is 300 and the head takes 8 bytes. The pieces are then 8
  // + 98, 200 and 3 bytes, 309 together.
  uint8_t* outer = inner - wrap_req_head(n, inner);
  inner[e] = 0xFF;  // the outer map's end
  const sorv_frame_piece pieces[3] = {
      {outer, size_t(inner + e - 2 - outer)}, {payload, payload_len}, {inner + e - 2, 3}};
  int r = sorv_core_connection_send_frame_pieces(core, c, pieces, 3);
  // A partial send counts as accepted, so the app must not send the frame again.
  if (r == SORV_SEND_DONE || r == SORV_SEND_PARTIAL) {
    sorv_api_ack_empty(req);
  } else if (r == SORV_SEND_WAIT || r == SORV_SEND_WRITE_FAILED) {
    // Both results are reported like a full buffer, and the mark gets the app a "writable" frame
    // later.
    sorv_core_connection_mark_service(core, c, sender);
    sorv_api_error(req, SORV_CODE_OUT_BUFFER_FULL, "Out buffer full, wait for writable");
  } else {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Send failed");
  }
}

// ---- pins -------------------------------------------------------------------------

void sorv_api_peer_pin(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  // Zeroing matters for priority, which stays 0 when argument 4 is missing or no integer.
  sorv_pin pin{};
  if (!read_pin_ids(req, core, call, &pin, true)) return;
  const char* t;
  size_t n;
  if (!a.text(3, &t, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 3 must be policy string");
    return;
  }
  if (n == 6 && memcmp(t, "always", 6) == 0) {
    pin.policy = 0;
  } else if (n == 5 && memcmp(t, "eager", 5) == 0) {
    pin.policy = 1;
  } else {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Policy must be 'always' or 'eager'");
    return;
  }
  int64_t prio = 0;
  // Values are clamped before the narrowing: -5 becomes 0 and 300 becomes 255, where a bare cast
  // would turn 300 into 44.
  if (a.integer(4, &prio)) pin.priority = static_cast<uint8_t>(prio < 0 ? 0 : prio > 255 ? 255 : prio);
  if (sorv_apps_pin(core, sorv_api_caller_of(req)->ssid, &pin) < 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to add pin");
    return;
  }
  // This runs after the pin has been stored, so that the pass over the connections can take it
  // into account.
  sorv_connmgr_connect_all(core);
  sorv_api_ack_bool(req, true);
}

void sorv_api_peer_unpin(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  sorv_pin pin{};
  if (!read_pin_ids(req, core, call, &pin, false)) return;
  // The three ids and the caller's ssid select the pin; policy and priority play no part, and an
  // app reaches only pins under its own ssid.
  if (sorv_apps_unpin(core, sorv_api_caller_of(req)->ssid, pin.luid, pin.ruid, pin.rhid) != 0) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Pin not found");
    return;
  }
  sorv_api_ack_bool(req, true);
}

void sorv_api_peer_pins(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  const sorv_app_record* rec = sorv_apps_find(core, sorv_api_caller_of(req)->ssid);
  size_t count = 0;
  // The pins are walked twice: this count sizes the answer's buffer, 448 bytes for two pins, and
  // the second walk writes them. An app without a record gets an empty list.
  for (const sorv_pin* p = rec ? rec->pins : nullptr; p; p = p->next) count++;
  sorv_api_list l;
  if (!sorv_api_list_alloc(&l, req, 64 + 192 * count, "Memory allocation failed")) return;
  for (const sorv_pin* p = rec ? rec->pins : nullptr; p; p = p->next) {
    sorv_cbor_writer* w = sorv_api_list_item(&l);
    sorv_api_put_id(w, "luid", p->luid);
    sorv_api_put_id(w, "ruid", p->ruid);
    sorv_api_put_id(w, "rhid", p->rhid);
    sorv_cbor_writer_put_text(w, "policy", policy_name(p->policy));
    sorv_cbor_writer_put_int(w, "priority", p->priority);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "Memory allocation failed");
}

// ---- pushed frames ------------------------------------------------------------------

void sorv_core_connection_mark_service(sorv_core_ctx* core, sorv_connection* c, const sorv_service_entry* entry) {
  // Setting a bit twice has no effect, so a service that fails repeatedly still gets one
  // "writable" frame. The mask has 16 bits, so the cast would drop any index above 15. An entry
  // outside the table is ignored.
  int i = registry_index(core, entry);
  if (i >= 0 && sorv_service_in_use(entry)) c->waiting_services = static_cast<uint16_t>(c->waiting_services | (1u << i));
}

void sorv_core_writable(sorv_core_ctx* core, sorv_connection* c) {
  if (!c || c->waiting_services == 0) return;
  uint16_t mask = c->waiting_services;
  // The mask is taken and cleared before anything is sent, so a mark set while the frames go out
  // is kept for the next round.
  c->waiting_services = 0;
  uint8_t buf[160];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "type", "writable");
  sorv_cbor_writer_begin_map(&w, "peer");
  sorv_api_put_id(&w, "luid", c->luid);
  sorv_api_put_id(&w, "ruid", c->ruid);
  sorv_api_put_id(&w, "rhid", c->rhid);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) {
    sorv_platform_printf(core, "writable: cbor encode failed\n");
    return;
  }
  // The start moves on by one each time so that the same app is not always told first. With four
  // slots and a start of 2 the order is 2, 3, 0, 1, and the next round starts at 3.
  int s = c->start_index % SORV_SERVICES;
  for (int k = 0; k < SORV_SERVICES; k++) {
    int i = (s + k) % SORV_SERVICES;
    // A slot may have been vacated since it was marked, so it is tested again before sending.
    if ((mask & (1u << i)) && sorv_service_in_use(&core->app->services[i])) sorv_send_core_to_app(core, &core->app->services[i], buf, n);
  }
  c->start_index = static_cast<uint8_t>((s + 1) % SORV_SERVICES);
}

void sorv_core_report_local_peer(sorv_core_ctx* core, const sorv_service_entry* to, const sorv_service_entry* other,
                                 bool online) {
  // An app is not reported to itself, even when two entries carry the same ssid.
  if (to == other || !memcmp(to->ssid, other->ssid, 32)) return;
  uint8_t uids[64][32];
  int count = sorv_identity_list_local_uids(core, uids, 64);
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  // One frame goes out for each pair of an identity `to` may use and one `other` may use: with 2
  // and 3 of them, six frames. The same identity can stand on both sides.
  for (int i = 0; i < count; i++) {
    if (!sorv_service_may_use_identity(core, to->ssid, uids[i])) continue;
    for (int j = 0; j < count; j++) {
      if (!sorv_service_may_use_identity(core, other->ssid, uids[j])) continue;
      uint8_t buf[338];
      sorv_cbor_writer w;
      sorv_cbor_writer_init_map(&w, buf, sizeof buf);
      sorv_cbor_writer_put_text(&w, "type", "peer");
      sorv_cbor_writer_begin_map(&w, "peer");
      sorv_api_put_id(&w, "luid", uids[i]);
      sorv_api_put_id(&w, "ruid", uids[j]);
      sorv_api_put_id(&w, "rsid", other->ssid);
      sorv_api_put_id(&w, "rhid", host);
      // The callers report only services whose protocol1 is equal, so this name is also the
      // receiver's own.
      sorv_cbor_writer_put_text(&w, "protocol", other->protocol1);
      sorv_cbor_writer_put_text(&w, "type", "N");
      sorv_cbor_writer_put_bool(&w, "online", online);
      sorv_cbor_writer_end(&w);
      size_t n = sorv_cbor_writer_finish(&w);
      if (n) sorv_send_core_to_app(core, to, buf, n);
    }
  }
}

// The services already present learn that entry came or went. When it comes online, it is also
// told about each of them; when it goes, only the others are told. Matching uses protocol1 alone,
// unlike local_receiver, which also accepts protocol2.
void sorv_core_announce_local_service(sorv_core_ctx* core, const sorv_service_entry* entry, bool online) {
  if (!entry->protocol1[0]) return;
  for (auto& s : core->app->services) {
    if (!sorv_service_in_use(&s) || &s == entry || !same_protocol(s.protocol1, entry->protocol1)) continue;
    sorv_core_report_local_peer(core, &s, entry, online);
    if (online) sorv_core_report_local_peer(core, entry, &s, true);
  }
}

// Just the one direction of an announcement: `to` is told who is online, and the other services
// hear nothing.
void sorv_core_report_local_peers_to(sorv_core_ctx* core, const sorv_service_entry* to) {
  if (!to->protocol1[0]) return;
  for (auto& s : core->app->services)
    if (sorv_service_in_use(&s) && &s != to && same_protocol(s.protocol1, to->protocol1))
      sorv_core_report_local_peer(core, to, &s, true);
}
