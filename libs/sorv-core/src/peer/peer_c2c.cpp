// Core-to-core RPC: the two servers peer cores call ("core-to-core" on
// authenticated connections, "c2c insecure" on contact-request ones), the
// client every connection uses to call the other core, and the notices that
// tell local apps which services of a peer core are online.
//
// RPC messages ride in {req} and {res} frames. A frame still being written
// would refuse them, and a lost `peers` signal or answer is never sent
// again, so they wait in the connection's queue and leave in order when the
// pending frame drains.
#include <cstdlib>
#include <cstring>

#include "store/store.h"
#include "cbor_helpers.h"
#include "cbor_read.h"
#include "contact_request.h"
#include "platform/platform.h"
#include "peer_seam.h"
#include "peer_state.h"
#include "rpc.h"
#include "peer_c2c.h"
#include "peer_ice.h"
#include "peer_link.h"
#include "peer_msg.h"
#include "wire_codes.h"

// A ring of encoded frames in the order they have to leave. The oldest is at `head`, and a new one
// goes to (head + count) % SORV_C2C_QUEUE, so with head 60 and count 10 the next slot is 6. The
// queue owns the frame copies: sorv_c2c_drain frees a frame once it is sent, free_queue those
// still waiting.
struct sorv_c2c_queue {
  uint8_t* frames[SORV_C2C_QUEUE];
  uint32_t lens[SORV_C2C_QUEUE];
  int head;
  int count;
  uint8_t overflowed;  // the connection is being closed; nothing more is kept
};

namespace {

// The app layer's registry of logged-in apps, to walk with a range for.
struct AppServices {
  sorv_service_entry* first;
  sorv_service_entry* begin() const { return first; }
  sorv_service_entry* end() const { return first + SORV_SERVICES; }
};
AppServices app_services(sorv_core_ctx* core) { return {core->peer_calls.services(core)}; }

// `signals` on the core-to-core server is the app API's own method.
void signals_subscribe(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  sorv_api_core_of(req)->peer_calls.signals_subscribe(req, args, len);
}

// Holds a message of SORV_C2C_MAX_MESSAGE (16352) bytes with 32 bytes to spare for the map, the
// three-letter key and the byte string head that wrap adds. Raising the message limit means
// raising this too.
constexpr size_t kWrapBuffer = 16384;
// Shared by the request we send, the ACL and the searches through open requests, which find
// `peers` requests by comparing this name.
const char kPeersOp[] = "peers";
// Marks the client entries of our own `peers` requests.
char peers_marker;

// Requests and clients hold their connection as an untyped pointer, so it goes through the core's
// validation before its state is read. Keep that order: `c->state` must not be touched for a
// pointer that fails the check.
bool valid_running(sorv_core_ctx* core, sorv_connection* c) {
  return c && sorv_core_connection_validate(core, c) == c && c->state != SORV_CONN_IDLE;
}

// Frees the slots that still hold a frame, wrapping at the end of the ring: head 62 with count 4
// covers slots 62, 63, 0 and 1. Clearing the pointer lets a later enqueue on this context start
// with a fresh queue.
void free_queue(sorv_connection* c) {
  sorv_c2c_queue* q = c->c2c_queue;
  if (!q) return;
  for (int i = 0; i < q->count; i++) free(q->frames[(q->head + i) % SORV_C2C_QUEUE]);
  free(q);
  c->c2c_queue = nullptr;
}

// Copies the frame, because the senders build it in a buffer on their stack. The queue itself is
// allocated on first use, so a connection that never has to wait carries none. False means the
// message was not kept.
bool enqueue(sorv_core_ctx* core, sorv_connection* c, const uint8_t* frame, size_t len) {
  if (!c->c2c_queue) {
    c->c2c_queue = static_cast<sorv_c2c_queue*>(calloc(1, sizeof(sorv_c2c_queue)));
    if (!c->c2c_queue) {
      sorv_platform_printf(core, "Out of memory queueing a core-to-core message\n");
      return false;
    }
  }
  sorv_c2c_queue* q = c->c2c_queue;
  // Once the queue has overflowed, later messages are refused even if draining has made room:
  // sending them after a gap would hide the lost one from the other core. It also keeps the close
  // request from being pushed twice.
  if (q->overflowed) return false;
  if (q->count == SORV_C2C_QUEUE) {
    // Both sides resync on a new connection rather than one of them missing
    // a notice for good.
    sorv_platform_printf(core, "Core-to-core queue full (%d messages), closing connection %d\n", SORV_C2C_QUEUE, c->id);
    q->overflowed = 1;
    sorv_event ev{};
    ev.type = SORV_EVENT_CLOSE_REQUEST;
    ev.connection = c;
    core->peer_calls.event_push(core, &ev);
    return false;
  }
  auto* copy = static_cast<uint8_t*>(malloc(len));
  if (!copy) {
    sorv_platform_printf(core, "Out of memory queueing a core-to-core message\n");
    return false;
  }
  memcpy(copy, frame, len);
  int slot = (q->head + q->count) % SORV_C2C_QUEUE;
  q->frames[slot] = copy;
  q->lens[slot] = static_cast<uint32_t>(len);
  q->count++;
  return true;
}

// One wrapped RPC message onto the connection, behind whatever waits.
void send_wrapped(sorv_core_ctx* core, sorv_connection* c, const uint8_t* frame, size_t len) {
  // A new frame may go straight out only if nothing is queued and no output is pending; otherwise
  // it would overtake older messages, for example an "offline" signal arriving before the "online"
  // one it follows.
  bool waiting = c->c2c_queue && c->c2c_queue->count > 0;
  if (waiting || c->pending || c->output_pending) {
    enqueue(core, c, frame, len);
    return;
  }
  int r = sorv_core_connection_send_frame(core, c, frame, len);
  // SORV_SEND_WAIT means the connection did not take the frame, so it is queued whole and
  // sorv_c2c_drain tries it again.
  if (r == SORV_SEND_WAIT) enqueue(core, c, frame, len);
}

// Wraps bytes as {key: bytes}; 0 on failure.
size_t wrap(const char* key, const uint8_t* bytes, size_t len, uint8_t* out, size_t cap) {
  // The RPC message goes in as an opaque byte string, so the receiving core can hand it to its RPC
  // server or client without decoding it here.
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, out, cap);
  sorv_cbor_writer_put_bytes(&w, key, bytes, len);
  return sorv_cbor_writer_finish(&w);
}

// Opens the "peer" map that names a remote service on a connection; the
// caller may add fields before closing it.
void begin_peer(sorv_cbor_writer* w, const sorv_connection* c, const uint8_t rsid[32], const char* protocol) {
  sorv_cbor_writer_begin_map(w, "peer");
  sorv_api_put_id(w, "luid", c->luid);
  sorv_api_put_id(w, "ruid", c->ruid);
  sorv_api_put_id(w, "rhid", c->rhid);
  sorv_api_put_id(w, "rsid", rsid);
  sorv_cbor_writer_put_text(w, "protocol", protocol);
}

// Builds the {type: "peer", peer: {...}, online} map that apps receive. The ids in it come from
// the connection and only `rsid` and `protocol` from the caller, so a remote core cannot claim
// another identity through a signal. Returns 0 when the map does not fit, and callers then send
// nothing.
size_t build_notice(const sorv_connection* c, const uint8_t rsid[32], const char* protocol, bool online, uint8_t* buf,
                    size_t cap) {
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, cap);
  sorv_cbor_writer_put_text(&w, "type", "peer");
  begin_peer(&w, c, rsid, protocol);
  sorv_cbor_writer_put_bool(&w, "online", online);
  sorv_cbor_writer_end(&w);
  return sorv_cbor_writer_finish(&w);
}

// An empty `mine` matches nothing, so an app that has left a protocol field blank is not matched
// with a remote service whose protocol is blank too.
bool protocol_is(const char* mine, const char* theirs) { return mine[0] && strncmp(mine, theirs, SORV_PROTO_MAX) == 0; }

// Counts the open requests of one caller. With `except_peers_of` set, that caller's other `peers`
// requests are left out, since c2c_peers is about to finish them. Seven sends, an old `peers` and
// the new one thus count as 8, not 9, and stay within SORV_C2C_MAX_OPEN.
int open_count_for(sorv_rpc_server* s, void* caller, const sorv_rpc_server_request* except_peers_of) {
  int n = 0;
  for (sorv_rpc_server_request* r = s->open; r; r = r->next) {
    if (r->caller != caller) continue;
    if (except_peers_of && r != except_peers_of && strcmp(r->op, kPeersOp) == 0) continue;
    n++;
  }
  return n;
}

// ---- servers ----

void server_send(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len, sorv_rpc_server*) {
  sorv_core_connection_send(req, bytes, len);
}

// Answers with one signal per local app this peer may see, and deliberately does not finish the
// request. It stays in the server's open list, where sorv_core_send_service_online_impl finds it
// to report apps that come and go later. Finishing it here would cut the other core off from those
// notices.
void c2c_peers(sorv_rpc_server_request* req, const uint8_t*, size_t) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  auto* c = static_cast<sorv_connection*>(req->caller);
  // A connection asks again whenever an app of its core registers; the older
  // request is finished so signals go out once.
  for (sorv_rpc_server_request* r = req->server->open; r;) {
    // Read before the request is finished, because finishing it may take it out of the list being
    // walked.
    sorv_rpc_server_request* next = r->next;
    if (r != req && r->caller == req->caller && strcmp(r->op, kPeersOp) == 0) sorv_rpc_server_send(r);
    r = next;
  }
  for (auto& e : app_services(core)) {
    if (!sorv_service_in_use(&e) || !e.protocol1[0]) continue;
    // The check is made per app against this connection's pair of identities, so a peer learns
    // nothing about apps that are not open to it.
    if (!sorv_apps_peer_allowed(core, e.ssid, c->luid, c->ruid)) continue;
    uint8_t buf[160];
    sorv_cbor_writer w;
    sorv_cbor_writer_init_map(&w, buf, sizeof buf);
    sorv_api_put_id(&w, "rsid", e.ssid);
    sorv_cbor_writer_put_text(&w, "name", e.name);
    sorv_cbor_writer_put_text(&w, "protocol", e.protocol1);
    sorv_cbor_writer_put_bool(&w, "online", true);
    size_t n = sorv_cbor_writer_finish(&w);
    if (n) sorv_rpc_server_send_sig(req, buf, n);
  }
}

// Delivers a payload from a remote service to a local app. The arguments go by position: 0 is the
// sending service (`rsid`), 1 the local app (`lsid`), 2 the protocol and 3 the payload. Each is
// checked before use, and a bad one ends the request with an error that names it.
void c2c_send(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  auto* c = static_cast<sorv_connection*>(req->caller);
  sorv_api_args a(args, len);
  const uint8_t* rsid;
  const uint8_t* lsid;
  const uint8_t* payload;
  const char* proto;
  size_t n;
  auto fail = [&](const char* log, const char* msg) {
    sorv_platform_printf(core, "send_op_handler: %s\n", log);
    sorv_rpc_server_error(req, SORV_CODE_BAD_SEND_ARGS, msg);
  };
  if (!a.bytes(0, &rsid, &n)) return fail("Could not get rsid", "rsid not Buffer.");
  // The id is passed on as a bare 32-byte pointer from here, so a shorter one would be read past
  // its end.
  if (n != 32) return fail("rsid not Buffer(32)", "rsid not Buffer(32).");
  if (!a.bytes(1, &lsid, &n)) return fail("Could not get lsid", "lsid not Buffer.");
  if (n != 32) return fail("lsid not Buffer(32)", "lsid not Buffer(32).");
  if (!a.text(2, &proto, &n)) return fail("Could not get protocol", "Protocol not string.");
  char protocol[SORV_PROTO_MAX + 1];
  // The text comes with a length, so it is copied and terminated here. Longer names are cut to
  // SORV_PROTO_MAX bytes, the same cut peers_callback makes, so both produce the same name for a
  // service.
  size_t pn = n < SORV_PROTO_MAX ? n : SORV_PROTO_MAX;
  memcpy(protocol, proto, pn);
  protocol[pn] = '\0';
  // The type is tested apart from the read below, so that an argument of the wrong type and a byte
  // string that cannot be read get different errors.
  if (!a.is_bytes(3)) return fail("Could not get payload", "payload not Buffer.");
  size_t payload_len;
  if (!a.bytes(3, &payload, &payload_len)) return fail("Invalid payload encoding", "Invalid payload encoding.");
  const sorv_service_entry* to = core->peer_calls.service_find(core, lsid);
  if (to && sorv_apps_peer_allowed(core, lsid, c->luid, c->ruid)) {
    // The app's frame is its envelope up to the head of "data", the payload
    // from where it lies in the received frame, and the envelope's end: the
    // bytes of one encoded map, without a copy of the payload to build it.
    uint8_t envelope[438];
    // A CBOR byte string head is one type byte and up to eight length bytes, nine at most. A
    // payload of 300 bytes takes three: 0x59 0x01 0x2C.
    uint8_t head[9];
    size_t head_len = sorv_cbor_byte_string_head(payload_len, head);
    sorv_cbor_writer w;
    sorv_cbor_writer_init_map(&w, envelope, sizeof envelope);
    sorv_cbor_writer_put_text(&w, "type", "frame");
    begin_peer(&w, c, rsid, protocol);
    sorv_cbor_writer_end(&w);
    // Writes the head alone, with no payload behind it, so the envelope is not valid CBOR by
    // itself. "data" has to be the last field: the split below puts the payload right before the
    // closing byte.
    sorv_cbor_writer_put_raw(&w, "data", head, head_len);
    size_t fn = sorv_cbor_writer_finish(&w);
    // 0xFF is the CBOR byte that closes a map of indefinite length. The split depends on the
    // envelope ending in it; with a map of fixed length the last byte would belong to the content.
    if (fn && envelope[fn - 1] == 0xFF) {
      // With fn = 200, the parts are envelope bytes 0 to 198, the payload, and byte 199, the
      // closing one. All of them point into memory that lives only during this call.
      const sorv_frame_part parts[3] = {{envelope, fn - 1}, {payload, payload_len}, {envelope + fn - 1, 1}};
      core->peer_calls.send_parts_to_app(core, to, parts, 3);
    } else {
      sorv_platform_printf(core, "send_op_handler: Error creating frame for local service\n");
    }
  }
  // The ack also goes out when the app is not found, is not open to this peer or its frame could
  // not be built. To the sender it means the request was handled, not that an app got the payload.
  sorv_rpc_server_send_ack(req, nullptr, 0);
}

// The server is given pointers to these entries, so the table must outlive it. A new method also
// has to be named in `acl` below, which refuses any op it does not list.
sorv_rpc_method_entry c2c_methods[] = {
    {"peers", c2c_peers, nullptr},
    {"signals", signals_subscribe, nullptr},
    {"send", c2c_send, nullptr},
    {"iceOffer", sorv_ice_handle_offer, nullptr},
};

// ---- client ----

int client_send(sorv_rpc_client* client, sorv_rpc_client_entry*, const uint8_t* bytes, size_t len) {
  return sorv_core_rpc_client_send(client, bytes, len);
}

// Runs for the signals on our own `peers` request: it records the service on the connection and
// tells the local apps that speak its protocol. Anything that is not a signal is ignored, since
// services come only in signals. The data is from the other core, so each field is checked before
// anything is stored.
void peers_callback(sorv_rpc_client_entry* entry, void* connection, const uint8_t* frame, size_t len) {
  if (!entry->sig) return;
  auto* c = static_cast<sorv_connection*>(connection);
  sorv_core_ctx* core = entry->client->core;
  CborValue data;
  sorv_cbor_reader r;
  if (sorv_cbor_reader_find(&r, frame, len, "data", &data) != 0 || !cbor_value_is_map(&data)) {
    sorv_platform_printf(core, "No data.protocol in peers_callback!\n");
    return;
  }
  CborValue v;
  const char* proto;
  size_t pn;
  if (!sorv_rd_find(&data, "protocol", &v) || !sorv_rd_text(&v, &proto, &pn)) {
    sorv_platform_printf(core, "No data.protocol in peers_callback!\n");
    return;
  }
  const uint8_t* rsid;
  size_t rn;
  if (!sorv_rd_find(&data, "rsid", &v) || !sorv_rd_bytes(&v, &rsid, &rn)) {
    sorv_platform_printf(core, "No data.rsid in peers_callback!\n");
    return;
  }
  bool online = false;
  if (!sorv_rd_find(&data, "online", &v) || !sorv_rd_boolean(&v, &online)) {
    sorv_platform_printf(core, "No data.online in peers_callback!\n");
    return;
  }
  // The name is optional: the answer to `peers` carries one, but the later signals from
  // sorv_core_send_service_online_impl do not.
  const char* name = "";
  size_t nn = 0;
  if (sorv_rd_find(&data, "name", &v)) sorv_rd_text(&v, &name, &nn);
  // Ids are 32 bytes; anything else cannot name a service here.
  if (rn != 32) {
    sorv_platform_printf(core, "No data.rsid in peers_callback!\n");
    return;
  }
  char protocol[SORV_PROTO_MAX + 1];
  size_t plen = pn < SORV_PROTO_MAX ? pn : SORV_PROTO_MAX;
  memcpy(protocol, proto, plen);
  protocol[plen] = '\0';
  // One pass looks for the service and remembers the first free slot on the way. The search must
  // not stop at a free slot, because the same service may be stored behind it. A service is the
  // same only if both `rsid` and protocol match.
  sorv_remote_service* slot = nullptr;
  bool known = false;
  for (auto& s : c->remote_services) {
    if (s.in_use && !memcmp(s.rsid, rsid, 32) && !strcmp(s.protocol, protocol)) {
      known = true;
      break;
    }
    if (!s.in_use && !slot) slot = &s;
  }
  if (!known) {
    // The list is bounded: a peer cannot make this core hold more.
    if (!slot) {
      sorv_platform_printf(core, "Out of memory when adding context peer!\n");
    } else {
      slot->in_use = 1;
      // A name too long for the field is cut, leaving one byte for the terminator.
      size_t k = nn < sizeof slot->name ? nn : sizeof slot->name - 1;
      memcpy(slot->name, name, k);
      slot->name[k] = '\0';
      memcpy(slot->rsid, rsid, 32);
      memcpy(slot->protocol, protocol, plen + 1);
    }
  }
  uint8_t buf[360];
  size_t n = build_notice(c, rsid, protocol, online, buf, sizeof buf);
  if (!n) return;
  for (auto& e : app_services(core)) {
    if (!sorv_service_in_use(&e) || !protocol_is(e.protocol1, protocol)) continue;
    // The permission is checked for each app, so an app with the right protocol still hears
    // nothing of a peer it may not deal with.
    if (!sorv_apps_peer_allowed(core, e.ssid, c->luid, c->ruid)) continue;
    core->peer_calls.send_to_app(core, &e, buf, n);
  }
}

// Decides whether a peer core may call a method. Each path either calls `cont` once with the
// verdict or finishes the request with an error; doing both would answer it twice.
void acl(sorv_rpc_server_request* req, const char* op, const char* action, sorv_rpc_acl_continue cont) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  if (strcmp(action, "call") != 0) {
    sorv_platform_printf(core, "core2core ACL check for op %s, test for illegal permission %s\n", op, action);
    cont(req, false);
    return;
  }
  bool known = !strcmp(op, "send") || !strcmp(op, kPeersOp) || !strcmp(op, "signals") || !strcmp(op, "iceOffer");
  if (!known) {
    cont(req, false);
    return;
  }
  // One connection may not take the whole shared request table: a new
  // `peers` replaces the old one, so that one does not count.
  bool peers = !strcmp(op, kPeersOp);
  // A count of 8 passes and 9 is refused. For `peers`, the request itself is handed over so that
  // the older ones it will replace are left out of the count.
  if (open_count_for(req->server, req->caller, peers ? req : nullptr) > SORV_C2C_MAX_OPEN) {
    sorv_rpc_server_error(req, SORV_CODE_NO_ROOM, "rpc-server request memory full: core-to-core");
    return;
  }
  cont(req, true);
}

}  // namespace

// May be called again: a server that exists is kept, and one that could not be created before is
// tried once more. The ACL and methods are set only when the server is new, so they are not
// registered twice.
void sorv_c2c_init_impl(sorv_core_ctx* core) {
  if (!core->peer->c2c_server) {
    core->peer->c2c_server = sorv_rpc_server_new(core, server_send);
    if (core->peer->c2c_server) {
      sorv_rpc_server_set_name(core->peer->c2c_server, "core-to-core");
      sorv_rpc_server_set_acl(core->peer->c2c_server, acl);
      for (auto& m : c2c_methods) sorv_rpc_server_add_method(core->peer->c2c_server, &m);
    }
  }
  // This server is given none of c2c_methods, only what the contact request module registers. A
  // connection that is there for a contact request therefore cannot reach `peers` or `send`.
  if (!core->peer->c2c_insecure_server) {
    core->peer->c2c_insecure_server = sorv_rpc_server_new(core, server_send);
    if (core->peer->c2c_insecure_server) {
      sorv_rpc_server_set_name(core->peer->c2c_insecure_server, "c2c insecure");
      sorv_contact_request_register(core->peer->c2c_insecure_server);
    }
  }
}

void sorv_c2c_free(sorv_core_ctx* core) {
  sorv_rpc_server_free(core->peer->c2c_server);
  sorv_rpc_server_free(core->peer->c2c_insecure_server);
  // With the pointers cleared, sorv_core_c2c_receive drops messages that still arrive, and
  // sorv_c2c_init_impl can build the servers anew.
  core->peer->c2c_server = nullptr;
  core->peer->c2c_insecure_server = nullptr;
}

void sorv_c2c_install_client(sorv_connection* c) { c->client.send = client_send; }

int sorv_core_rpc_client_send(sorv_rpc_client* client, const uint8_t* bytes, size_t len) {
  if (!client) return -1;
  auto* c = static_cast<sorv_connection*>(client->owner);
  sorv_core_ctx* core = client->core;
  if (!c) {
    sorv_platform_printf(core, "sorv_core_rpc_client_send: req->client->context is NULL\n");
    return -1;
  }
  if (!c->core) {
    sorv_platform_printf(core, "sorv_core_rpc_client_send: connection->core is NULL\n");
    return -1;
  }
  if (!valid_running(c->core, c)) {
    sorv_platform_printf(core, "sorv_core_rpc_client_send: connection is invalid\n");
    return -1;
  }
  // Checked on the bare message, before wrapping, so that an oversized request gets its own log
  // line rather than a CBOR error.
  if (len > SORV_C2C_MAX_MESSAGE) {
    sorv_platform_printf(core, "sorv_core_rpc_client_send: request too large\n");
    return -1;
  }
  uint8_t buf[kWrapBuffer];
  size_t n = wrap("req", bytes, len, buf, sizeof buf);
  if (!n) {
    sorv_platform_printf(core, "sorv_core_rpc_client_send: CBOR error\n");
    return -1;
  }
  send_wrapped(c->core, c, buf, n);
  return 0;
}

// Carries answers and signals of both servers back to the calling core as {res}. There is no
// result to return: a message that cannot go out is logged and dropped.
void sorv_core_connection_send(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len) {
  sorv_core_ctx* core = req->server->core;
  auto* c = static_cast<sorv_connection*>(req->caller);
  if (!valid_running(core, c)) {
    sorv_platform_printf(core, "sorv_core_connection_send: The connection is null, bailing.\n");
    return;
  }
  if (len > SORV_C2C_MAX_MESSAGE) {
    sorv_platform_printf(core, "sorv_core_connection_send: response too large\n");
    return;
  }
  uint8_t buf[kWrapBuffer];
  size_t n = wrap("res", bytes, len, buf, sizeof buf);
  if (!n) {
    sorv_platform_printf(core, "sorv_core_connection_send: CBOR error\n");
    return;
  }
  send_wrapped(core, c, buf, n);
}

// Sends from the head until the queue is empty or the transport stops taking frames. The
// conditions are tested again before each frame, because sending one may leave output pending or
// change the connection's state.
bool sorv_c2c_drain(sorv_core_ctx* core, sorv_connection* c) {
  sorv_c2c_queue* q = c->c2c_queue;
  while (q && q->count > 0 && !c->pending && !c->output_pending && c->state != SORV_CONN_IDLE) {
    int slot = q->head;
    int r = sorv_core_connection_send_frame(core, c, q->frames[slot], q->lens[slot]);
    // The frame stays at the head, uncopied and unfreed, so the next drain begins with the same
    // message and the order holds.
    if (r == SORV_SEND_WAIT) return false;
    free(q->frames[slot]);
    q->frames[slot] = nullptr;
    q->head = (q->head + 1) % SORV_C2C_QUEUE;
    q->count--;
    // The frame has already left the queue here, so a failed message is dropped and not tried
    // again. SORV_SEND_PARTIAL counts as taken, like SORV_SEND_DONE.
    if (r != SORV_SEND_DONE && r != SORV_SEND_PARTIAL) sorv_platform_printf(core, "Core-to-core message could not be sent (ret=%d)\n", r);
  }
  return !(q && q->count > 0) && !c->pending && !c->output_pending;
}

int sorv_c2c_queued(const sorv_connection* c) { return c->c2c_queue ? c->c2c_queue->count : 0; }

void sorv_c2c_release(sorv_connection* c) { free_queue(c); }

// The kind of connection picks the server: a contact-request connection gets the insecure one, any
// other the authenticated one. Without a server the message is dropped.
void sorv_core_c2c_receive(sorv_core_ctx* core, sorv_connection* c, const uint8_t* bytes, size_t len) {
  sorv_rpc_server* s = c->contact_request ? core->peer->c2c_insecure_server : core->peer->c2c_server;
  if (s) sorv_rpc_server_receive(s, c, c, bytes, len);
}

void sorv_core_c2c_response(sorv_core_ctx*, sorv_connection* c, const uint8_t* bytes, size_t len) {
  sorv_rpc_client_receive(&c->client, c, bytes, len);
}

void sorv_core_send_peers_rpc_req_impl(sorv_core_ctx* core, sorv_connection* c) {
  // The answer to an older request is finished by the peer; its entry here
  // goes now so the client's table never fills with them.
  sorv_rpc_client_cancel_for(&c->client, &peers_marker);
  // Must come after the cancel above: both requests carry the same marker, so cancelling
  // afterwards would remove the new one as well. The request stays open and peers_callback runs
  // for its signals.
  if (!sorv_rpc_client_request(&c->client, kPeersOp, nullptr, 0, peers_callback, &peers_marker))
    sorv_platform_printf(core, "sorv_core_send_peers_rpc_req: rpc_client_request failed\n");
}

void sorv_core_request_peers_all_impl(sorv_core_ctx* core) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    // Asks only where the link is connected, is not there for a contact request and has its
    // protocol running.
    if (c->state == SORV_CONN_CONNECTED && !c->contact_request && c->protocol_state == SORV_PSTATE_RUNNING)
      sorv_core_send_peers_rpc_req(core, c);
  }
}

// Tells the peer cores that one local app came or went, by a signal on the `peers` requests
// c2c_peers left open. The entry must still be in use when this is called, also for going offline,
// as it supplies the id and protocol.
void sorv_core_send_service_online_impl(sorv_core_ctx* core, const sorv_service_entry* e, bool online) {
  if (!core->peer->c2c_server || !sorv_service_in_use(e) || !e->protocol1[0]) return;
  uint8_t buf[96];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "rsid", e->ssid);
  sorv_cbor_writer_put_text(&w, "protocol", e->protocol1);
  sorv_cbor_writer_put_bool(&w, "online", online);
  size_t n = sorv_cbor_writer_finish(&w);
  if (!n) return;
  for (sorv_rpc_server_request* r = core->peer->c2c_server->open; r;) {
    sorv_rpc_server_request* next = r->next;
    auto* c = static_cast<sorv_connection*>(r->caller);
    if (strcmp(r->op, kPeersOp) == 0 && valid_running(core, c) && sorv_apps_peer_allowed(core, e->ssid, c->luid, c->ruid))
      sorv_rpc_server_send_sig(r, buf, n);
    r = next;
  }
}

// Tells one local app about the services already known on one connection. It serves an app that
// appears after the peer's signals have arrived and so missed the notices peers_callback sent.
void sorv_core_report_remote_peers(sorv_core_ctx* core, sorv_connection* c, const sorv_service_entry* e, bool online) {
  for (auto& s : c->remote_services) {
    if (!s.in_use) continue;
    if (!protocol_is(e->protocol1, s.protocol) && !protocol_is(e->protocol2, s.protocol)) continue;
    if (!sorv_apps_contact_allowed(core, e->ssid, c->luid, c->ruid)) continue;
    uint8_t buf[360];
    size_t n = build_notice(c, s.rsid, s.protocol, online, buf, sizeof buf);
    if (n) core->peer_calls.send_to_app(core, e, buf, n);
  }
}

// Reports all services of a connection to the local apps whose first or second protocol matches.
// An app must also be allowed to use the connection's local identity and to deal with this
// contact.
void sorv_core_notify_peer_online(sorv_core_ctx* core, sorv_connection* c, bool online) {
  for (auto& s : c->remote_services) {
    if (!s.in_use) continue;
    if (s.protocol[0]) {
      uint8_t buf[360];
      size_t n = build_notice(c, s.rsid, s.protocol, online, buf, sizeof buf);
      for (auto& e : app_services(core)) {
        if (!n || !sorv_service_in_use(&e)) continue;
        if (!protocol_is(e.protocol1, s.protocol) && !protocol_is(e.protocol2, s.protocol)) continue;
        if (!core->peer_calls.service_may_use_identity(core, e.ssid, c->luid)) continue;
        if (!sorv_apps_contact_allowed(core, e.ssid, c->luid, c->ruid)) continue;
        core->peer_calls.send_to_app(core, &e, buf, n);
      }
    }
    // Cleared only after the notices, which are built from this entry. An emptied list also means
    // that a second offline call finds nothing to report.
    if (!online) s = sorv_remote_service{};
  }
}

// Brings an app up to date for one local identity, in both directions: the app hears of the
// services on connections made as `uid`, then the app itself is announced as online.
void sorv_core_announce_service_peers_impl(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  sorv_service_entry* e = core->peer_calls.service_find(core, ssid);
  if (!e) return;
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (c->state == SORV_CONN_CONNECTED && !memcmp(c->luid, uid, 32)) sorv_core_report_remote_peers(core, c, e, true);
  }
  sorv_core_announce_local_service(core, e, true);
}

void sorv_c2c_connection_closed(sorv_core_ctx* core, sorv_connection* c) {
  // Another connection to the same host keeps its services online.
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* o = &core->peer->connections[i];
    if (o == c || o->state != SORV_CONN_CONNECTED || o->contact_request) continue;
    if (!memcmp(o->luid, c->luid, 32) && !memcmp(o->ruid, c->ruid, 32) && !memcmp(o->rhid, c->rhid, 32)) {
      // If two connections lead to the same host and one closes, its list is emptied silently. The
      // offline notices come when the second closes, from that connection's own list.
      for (auto& s : c->remote_services) s = sorv_remote_service{};
      return;
    }
  }
  sorv_core_notify_peer_online(core, c, false);
}
