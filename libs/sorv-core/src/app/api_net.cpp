// Connection, transport and discovery methods (admin only): listings of the
// peer layer's tables and the operations that steer it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api_util.h"
#include "platform/platform.h"
#include "store/store.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "wire_codes.h"


namespace {

// Reports the state of connections, ICE and uTP sockets, relays, nearby entries and the DHT, and
// passes commands on to them. Most listings take one path: walk a table or linked list, skip
// unused slots, write a map per row into a stack buffer of this size and send the array. Numeric
// states become text through name tables indexed by the state value. Commands check their
// arguments first, and a helper that returns false has already sent the error. Many replies then
// say that an action was started, and the listings show what became of it.
constexpr size_t kListBuffer = 16384;

// The range check stands in front of the table access, so a state without a name gives the
// fallback text instead of reading past the end. With the four pool names, 3 gives "closing",
// while 4 and -1 give other.
const char* name_of(const char* const* names, int count, int value, const char* other) {
  return value >= 0 && value < count ? names[value] : other;
}

// The position in these tables is the numeric state, so their order has to follow the peer layer's
// values. Some checks below use the bare numbers: 5 is sorv_running among the protocol states, 4
// is connected among the relay states and 3 is ready among the DHT states.
const char* const kTransportStates[] = {"initial", "wait_frame_len", "wait_payload", "server_wait_initial",
                                        "relay_client_send_session_id", "connecting"};
const char* const kProtocolStates[] = {"initial", "dh", "id_verify_send_client_hash", "id_verify_server_hash",
                                       "sorv_handshake", "sorv_running", "server_dh", "server_verify_client_hash",
                                       "server_sorv_send_handshake", "server_sorv_handshake_read_reply"};
const char* const kPoolStates[] = {"idle", "in_making", "connected", "closing"};
const char* const kIceStates[] = {"IDLE", "GATHERING", "POLLING_ANSWER", "CONNECTING", "CONNECTED", "READY", "FAILED", "CLOSED"};
const char* const kUpgradeStates[] = {"none", "sent_upgrade", "sent_last", "complete"};
const char* const kRelayStates[] = {"initial", "connecting", "open", "read_session_id", "connected", "closing", "wait_reconnect"};
const char* const kDhtStates[] = {"uninit", "starting", "bootstrapping", "ready", "error"};

// N comes from the array type, so a name added to a table widens the accepted range without a
// separate count to update. It needs the array itself; a plain pointer does not compile here.
template <size_t N>
const char* pick(const char* const (&names)[N], int value, const char* other = "unknown") {
  return name_of(names, static_cast<int>(N), value, other);
}

// For replies built with a plain writer instead of sorv_api_list, here the DHT status and the
// mutable item list. The defaults give them the same error as the listings.
void ack_list(sorv_rpc_server_request* req, sorv_cbor_writer* w, int code = SORV_CODE_WRITE_FAILED, const char* msg = "Failed writing response.") {
  sorv_api_ack_writer(req, w, code, msg);
}

// luid / ruid / rhid of a map argument, with the "Argument <key> not Buffer." texts.
bool map_id(sorv_rpc_server_request* req, const CborValue* m, const char* key, uint8_t out[32]) {
  CborValue v;
  char msg[64];
  const uint8_t* p;
  size_t n;
  // A missing key and a value of another type share this error, while a wrong length has its own
  // text below. out is written just on success, so the caller must not read it after false.
  if (!sorv_rd_find(m, key, &v) || !sorv_rd_bytes(&v, &p, &n)) {
    snprintf(msg, sizeof msg, "Argument %s not Buffer.", key);
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, msg);
    return false;
  }
  if (n != 32) {
    snprintf(msg, sizeof msg, "Argument %s not Buffer(32).", key);
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, msg);
    return false;
  }
  memcpy(out, p, 32);
  return true;
}

// relay.add and relay.remove: the address text; false when answered.
bool relay_arg(sorv_rpc_server_request* req, const sorv_api_args& a, const char* verb, char out[256]) {
  char msg[160];
  // Absent, not text and unreadable are told apart by their error texts. verb is the word put into
  // the first two, so one helper serves both relay calls.
  if (!a.at(0)) {
    snprintf(msg, sizeof msg, "Could not %s relay. Missing parameter 0.", verb);
    sorv_api_error(req, SORV_CODE_BAD_RELAY_ARGS, msg);
    return false;
  }
  if (!a.is_text(0)) {
    snprintf(msg, sizeof msg, "Could not %s relay. Expecting string parameter host: 192.0.2.10:40000.", verb);
    sorv_api_error(req, SORV_CODE_BAD_RELAY_ARGS, msg);
    return false;
  }
  if (!sorv_rd_text_copy(a.at(0), out, 255)) {
    sorv_api_error(req, SORV_CODE_BAD_RELAY_ARGS, "Could not read relay address string.");
    return false;
  }
  return true;
}

// Carries the writer through the void pointer of sorv_dht_foreach_mutable. It sits on the stack of
// sorv_api_dht_mutable_list, so it must not be kept beyond that walk.
struct MutableCtx {
  sorv_cbor_writer* w;
};

// Callback for the walk over mutable items: appends one map to the array that the caller has
// already opened. It reports the length of the value, not the value itself, which keeps a row
// small whatever the item holds.
void put_mutable(const uint8_t target[32], int64_t seq, size_t value_len, uint32_t time, void* ctx) {
  sorv_cbor_writer* w = static_cast<MutableCtx*>(ctx)->w;
  sorv_cbor_writer_begin_map_item(w);
  sorv_cbor_writer_put_bytes(w, "target", target, 32);
  sorv_cbor_writer_put_uint64(w, "seq", static_cast<uint64_t>(seq));
  sorv_cbor_writer_put_int(w, "blobLen", static_cast<int32_t>(value_len));
  sorv_cbor_writer_put_uint64(w, "time", time);
  sorv_cbor_writer_end(w);
}

}  // namespace

// False means that the error has been sent and the caller should just return. No DHT object or
// state 0 counts as not initialized; 1, 2 and 4 (starting, bootstrapping and error) count as not
// ready; just 3 passes.
bool sorv_api_dht_ready(sorv_rpc_server_request* req, sorv_core_ctx* core) {
  int state = sorv_dht_get_state(core);
  if (!sorv_peer_dht(core) || state == 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "DHT not initialized.");
    return false;
  }
  if (state != 3) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "DHT not ready.");
    return false;
  }
  return true;
}

// ---- connections -----------------------------------------------------------------

void sorv_api_connection_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint32_t now = sorv_core_time(core);
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    const sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    // Shows connections whose protocol has reached state 5, sorv_running, so handshakes under way
    // are missing here; the pool listing below includes them. The protocolState text is therefore
    // the same in each row.
    if (c->state == SORV_CONN_IDLE || c->protocol_state != 5) continue;
    char addr[32];
    snprintf(addr, sizeof addr, "%u.%u.%u.%u:%u", c->remote_addr[0], c->remote_addr[1], c->remote_addr[2],
             c->remote_addr[3], c->remote_port);
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    // The slot index, which is also what the disconnect call expects as its argument. It names the
    // slot and not the peer, so luid, ruid and rhid are the fields to identify a connection by.
    sorv_cbor_writer_put_int(&w, "cid", i);
    sorv_api_put_id(&w, "luid", c->luid);
    sorv_api_put_id(&w, "ruid", c->ruid);
    sorv_api_put_id(&w, "rhid", c->rhid);
    sorv_cbor_writer_put_bool(&w, "outgoing", c->outgoing);
    sorv_cbor_writer_put_bool(&w, "relay", c->relayed);
    sorv_cbor_writer_put_text(&w, "transport", c->transport_kind == SORV_TRANSPORT_KIND_UTP ? "utp" : "tcp");
    sorv_cbor_writer_put_text(&w, "remoteAddress", addr);
    sorv_cbor_writer_put_int(&w, "age", static_cast<int32_t>(now - c->created));
    sorv_cbor_writer_put_uint64(&w, "bytesIn", c->bytes_in);
    sorv_cbor_writer_put_uint64(&w, "bytesOut", c->bytes_out);
    sorv_cbor_writer_put_text(&w, "transportState", pick(kTransportStates, c->transport_state));
    sorv_cbor_writer_put_text(&w, "protocolState", pick(kProtocolStates, c->protocol_state));
    sorv_cbor_writer_put_bool(&w, "eagain", c->output_pending);
    // Output still waiting to be written: with 1000 bytes pending and 400 of them written, this
    // reports 600.
    sorv_cbor_writer_put_uint64(&w, "outBufferPending", c->pending_len - c->pending_written);
    sorv_cbor_writer_put_bool(&w, "sendNull", c->send == nullptr);
    sorv_cbor_writer_put_int(&w, "idleInput", static_cast<int32_t>(now - c->last_input));
    // -1 says that no ping has been recorded, which keeps that case apart from a ping sent just
    // now with an age of 0.
    sorv_cbor_writer_put_int(&w, "ageSinceLastPing", c->last_ping ? static_cast<int32_t>(now - c->last_ping) : -1);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

// Lists slots in whatever state but idle, including those being set up or closing, with fewer
// fields than the connection list. It shows which slots are taken when no vacant connection can be
// had.
void sorv_api_connection_pool(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint32_t now = sorv_core_time(core);
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    const sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    if (c->state == SORV_CONN_IDLE) continue;
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_cbor_writer_put_int(&w, "cid", i);
    sorv_cbor_writer_put_text(&w, "state", c->state >= 1 ? pick(kPoolStates, c->state) : "unknown");
    sorv_api_put_id(&w, "luid", c->luid);
    sorv_api_put_id(&w, "ruid", c->ruid);
    sorv_cbor_writer_put_bool(&w, "outgoing", c->outgoing);
    sorv_cbor_writer_put_bool(&w, "relay", c->relayed);
    sorv_cbor_writer_put_int(&w, "idle", static_cast<int32_t>(now - c->last_input));
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_connection_apps(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  if (!a.is_map(0)) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 0 not object.");
    return;
  }
  uint8_t luid[32], ruid[32], rhid[32];
  // map_id sends the error for the first bad key, and the || chain stops there, so the request is
  // answered once even if several keys are wrong.
  if (!map_id(req, a.at(0), "luid", luid) || !map_id(req, a.at(0), "ruid", ruid) ||
      !map_id(req, a.at(0), "rhid", rhid))
    return;
  const sorv_connection* c = sorv_core_connection_find(core, luid, ruid, rhid);
  if (!c) {
    sorv_api_error(req, SORV_CODE_NO_SUCH_CONNECTION, "Connection not found.");
    return;
  }
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  // Free service slots are skipped. A slot holds a single protocol, so the protocols array written
  // for it has exactly one item.
  for (const auto& s : c->remote_services) {
    if (!s.in_use) continue;
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_cbor_writer_put_text(&w, "name", s.name);
    sorv_api_put_id(&w, "rsid", s.rsid);
    sorv_cbor_writer_begin_array(&w, "protocols");
    sorv_cbor_writer_add_text(&w, s.protocol);
    sorv_cbor_writer_end(&w);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_connection_disconnect(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  int64_t id;
  if (!a.integer(0, &id)) {
    sorv_api_error(req, SORV_CODE_BAD_CONNECTION_ARGS, "Invalid argument. Int index required.");
    return;
  }
  // The index is used on the pool further down, so it is checked first. Valid values are 0 to
  // SORV_CONNECTIONS - 1, the cid values of the listings.
  if (id < 0 || id >= SORV_CONNECTIONS) {
    sorv_api_error(req, SORV_CODE_REPLY_FAILED, "Invalid connection index");
    return;
  }
  if (sorv_core_get_connection_pool(core)) {
    sorv_connection* c = &sorv_core_get_connection_pool(core)[id];
    // Idle and already closing slots are left alone, so closing is not started twice. The reply is
    // true in those cases as well, which means a repeated disconnect gets the same answer.
    if (c->state != SORV_CONN_IDLE && c->state != SORV_CONN_CLOSING) sorv_core_connection_close(core, c);
  }
  sorv_api_ack_bool(req, true);
}

void sorv_api_connection_connect(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  uint8_t rhid[32];
  bool has_rhid = false;
  // The host id is optional: anything but a byte string counts as not given, and null is passed
  // on. A byte string of the wrong length is refused instead of ignored, so the call does not go
  // ahead without the host the caller named.
  if (a.is_bytes(2)) {
    if (!sorv_api_need_id32(req, a, 2, rhid, SORV_CODE_BAD_CONNECTION_ARGS, "Invalid argument. rhid must be Buffer of SORV_SHID_LEN.")) return;
    has_rhid = true;
  }
  int attempts = sorv_connmgr_connect_contact(core, call.id[0], call.id[1], has_rhid ? rhid : nullptr);
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_int(&w, "attempts", attempts);
  sorv_api_ack_writer(req, &w, SORV_CODE_REPLY_FAILED, "Failed writing response.");
}

void sorv_api_connection_disconnect_all(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_core_close_all_connections(core);
  sorv_api_ack_bool(req, true);
}

// True says that the connection manager was asked to connect, not that a peer was reached. The
// connection list shows the outcome.
void sorv_api_connection_check(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_connmgr_connect_all(core);
  sorv_api_ack_bool(req, true);
}

// ---- transports -------------------------------------------------------------------

void sorv_api_ice_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint32_t now = sorv_core_time(core);
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  // A null table ends the loop before the first row, so the caller gets an empty list, not an
  // error.
  const sorv_ice_conn* table = sorv_ice_conn_table(core);
  for (int i = 0; table && i < SORV_ICE_CONNS; i++) {
    const sorv_ice_conn& c = table[i];
    if (!c.in_use) continue;
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_cbor_writer_put_int(&w, "slot", i);
    sorv_cbor_writer_put_text(&w, "state", pick(kIceStates, c.ice_state, "UNKNOWN"));
    sorv_cbor_writer_put_text(&w, "upgradeState", pick(kUpgradeStates, c.upgrade_state));
    sorv_api_put_id(&w, "luid", c.luid);
    sorv_api_put_id(&w, "ruid", c.ruid);
    sorv_cbor_writer_put_bool(&w, "initiator", c.initiator);
    sorv_cbor_writer_put_bool(&w, "outgoingSwapped", c.outgoing_swapped);
    sorv_cbor_writer_put_bool(&w, "incomingSwapped", c.incoming_swapped);
    sorv_cbor_writer_put_bool(&w, "hasUtpSocket", c.utp != nullptr);
    sorv_cbor_writer_put_bool(&w, "hasRelayConn", c.relay_conn != nullptr);
    sorv_cbor_writer_put_bool(&w, "awaitingUtpAccept", c.awaiting_utp_accept);
    sorv_cbor_writer_put_bool(&w, "pendingClose", c.pending_close);
    sorv_cbor_writer_put_int(&w, "retryCount", c.retries);
    sorv_cbor_writer_put_int(&w, "age", static_cast<int32_t>(now - c.created));
    // -1 marks a connection whose upgrade has not started, as opposed to one that started just now
    // with an age of 0.
    sorv_cbor_writer_put_int(&w, "upgradeAge", c.upgrade_started ? static_cast<int32_t>(now - c.upgrade_started) : -1);
    sorv_cbor_writer_put_uint64(&w, "pendingUtpBytes", c.pending_utp_bytes);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_utp_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint32_t now = sorv_core_time(core);
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  // As in the ICE listing, a missing pool gives an empty list. The state text comes from
  // sorv_connection_state_name, so these states have no name table in this namespace.
  const sorv_utp_socket* pool = sorv_utp_socket_pool(core);
  for (int i = 0; pool && i < SORV_UTP_SOCKETS; i++) {
    const sorv_utp_socket& s = pool[i];
    if (!s.in_use) continue;
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_cbor_writer_put_int(&w, "slot", i);
    sorv_cbor_writer_put_text(&w, "state", sorv_connection_state_name(s.state));
    sorv_cbor_writer_put_bool(&w, "hasLibutp", s.utp != nullptr);
    sorv_cbor_writer_put_bool(&w, "hasIceAgent", s.ice_agent != nullptr);
    sorv_cbor_writer_put_uint64(&w, "bytesSent", s.bytes_sent);
    sorv_cbor_writer_put_uint64(&w, "bytesRecv", s.bytes_received);
    sorv_cbor_writer_put_int(&w, "age", static_cast<int32_t>(now - s.created));
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_relay_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  // Relay clients form a linked list, not a slot table, so a row has no index. Host and uid
  // together tell rows apart, as clients are held per identity uid.
  for (const sorv_relay_client* rc = sorv_peer_relay_clients(core); rc; rc = rc->next) {
    char host[32];
    snprintf(host, sizeof host, "%d.%d.%d.%d:%d", rc->addr[0], rc->addr[1], rc->addr[2], rc->addr[3], rc->port);
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_cbor_writer_put_text(&w, "host", host);
    // 4 is the position of "connected" in kRelayStates, so the flag and the state text agree. A
    // relay in state 2, "open", still reports false.
    sorv_cbor_writer_put_bool(&w, "connected", rc->state == 4);
    sorv_cbor_writer_put_text(&w, "state", pick(kRelayStates, rc->state));
    sorv_api_put_id(&w, "uid", rc->uid);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_CBOR_FAILED, "Failed writing cbor.");
}

void sorv_api_relay_add(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  char addr[256];
  if (!relay_arg(req, a, "add", addr)) return;
  sorv_relay_add_server(core, addr);
  sorv_api_ack_bool(req, true);
  // The reply has gone out before the configuration is written, so it says nothing about the
  // outcome of the save.
  sorv_config_save(core);
}

void sorv_api_relay_remove(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  char text[256];
  if (!relay_arg(req, a, "remove", text)) return;
  uint8_t addr[4];
  uint16_t port = 0;
  bool removed = false;
  // If the text leaves the port at 0, the default relay port is used for the match. The result is
  // true when at least one relay was removed; text that cannot be parsed and an address that is
  // not in the list both give false.
  if (sorv_parse_address(core, text, strlen(text), addr, &port) == 0)
    removed = sorv_relay_remove_server(core, addr, port ? port : SORV_DEFAULT_RELAY_PORT) > 0;
  sorv_api_ack_bool(req, removed);
  sorv_config_save(core);
}

// ---- local discovery ------------------------------------------------------------

void sorv_api_nearby_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  uint8_t buf[kListBuffer];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  const sorv_nearby_entry* table = sorv_nearby_get_table(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++) {
    const sorv_nearby_entry& e = table[i];
    // Entries that carry this host's own id are left out, so the list shows other hosts only,
    // whichever identities they announce.
    if (!e.in_use || !memcmp(e.hid, host, 32)) continue;
    // Two kinds are listed, told apart by the type field, and an entry of another kind is skipped.
    // A host row carries its transport address; a contact request row carries an rsid instead.
    if (e.kind == SORV_NEARBY_HOST) {
      char transport[40];
      snprintf(transport, sizeof transport, "sorv://%hhu.%hhu.%hhu.%hhu:%d", e.addr[0], e.addr[1], e.addr[2], e.addr[3],
               e.port);
      sorv_cbor_writer& w = *sorv_api_list_item(&l);
      sorv_cbor_writer_put_text(&w, "type", "local");
      sorv_cbor_writer_put_text(&w, "name", e.name);
      sorv_api_put_id(&w, "ruid", e.uid);
      sorv_api_put_id(&w, "rhid", e.hid);
      sorv_api_put_id(&w, "pubkey", e.signer_key);
      sorv_cbor_writer_begin_array(&w, "transports");
      sorv_cbor_writer_add_text(&w, transport);
      sorv_cbor_writer_end(&w);
      // claim and class are written just when the entry has them, so a reader has to treat them as
      // optional.
      if (e.claim) sorv_cbor_writer_put_bool(&w, "claim", 1);
      if (e.product_meta) sorv_cbor_writer_put_text(&w, "class", e.product_meta);
      sorv_api_list_item_end(&l);
    } else if (e.kind == SORV_NEARBY_CONTACT_REQUEST) {
      sorv_cbor_writer& w = *sorv_api_list_item(&l);
      sorv_cbor_writer_put_text(&w, "type", "contactReq");
      sorv_cbor_writer_put_text(&w, "name", e.name);
      sorv_api_put_id(&w, "ruid", e.uid);
      sorv_api_put_id(&w, "rhid", e.hid);
      sorv_api_put_id(&w, "rsid", e.rsid);
      sorv_api_put_id(&w, "pubkey", e.signer_key);
      sorv_api_list_item_end(&l);
    }
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_nearby_clear(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_nearby_table_clear(core);
  sorv_api_ack_bool(req, true);
}

// Triggers the announcement for this core at once. The reply confirms the call and does not tell
// whether another host heard it.
void sorv_api_nearby_announce(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_nearby_announce_all(core);
  sorv_api_ack_bool(req, true);
}

void sorv_api_nearby_contact_request(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* luid = call.id[0];
  const uint8_t* ruid = call.id[1];
  const uint8_t* rhid = call.id[2];
  const sorv_nearby_entry* table = sorv_nearby_get_table(core);
  const sorv_nearby_entry* entry = nullptr;
  // Uid and host id must both match, since the same identity may be heard from more than one host.
  // Testing !entry in the loop condition stops the search at the first hit.
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES && !entry; i++)
    if (table[i].in_use && !memcmp(table[i].uid, ruid, 32) && !memcmp(table[i].hid, rhid, 32)) entry = &table[i];
  if (!entry) {
    sorv_api_error(req, SORV_CODE_DISCOVERY_FAILED, "Nearby entry not found.");
    return;
  }
  // Port 0 marks an entry heard with a transport that is not a direct one:
  // its address is only where the datagram came from, nothing listens there.
  if (entry->port == 0) {
    sorv_platform_printf(core, "nearby: '%s' advertises unusable transport \xE2\x80\x94 not dialling\n", entry->name);
    sorv_api_error(req, SORV_CODE_DISCOVERY_FAILED, "Nearby entry has an unusable transport.");
    return;
  }
  const uint8_t* meta = nullptr;
  size_t meta_len = 0;
  // The meta argument is optional: another type counts as not given. The limit is inclusive, so
  // 512 bytes pass and 513 are refused, and the length is checked before the bytes are read.
  if (a.is_bytes(3)) {
    size_t total = 0;
    if (cbor_value_calculate_string_length(a.at(3), &total) != CborNoError || total > 512) {
      sorv_api_error(req, SORV_CODE_BAD_META, "Argument 4 too big");
      return;
    }
    if (!a.bytes(3, &meta, &meta_len)) {
      sorv_api_error(req, SORV_CODE_BAD_META, "Failed reading contact request meta.");
      return;
    }
  }
  uint8_t* copy = nullptr;
  if (meta_len) {
    // The connection keeps the meta beyond this call, so it gets a heap copy of its own. Copying
    // before a connection is taken means that running out of memory leaves no half-filled slot
    // behind. Empty meta needs no allocation and stays null.
    copy = static_cast<uint8_t*>(malloc(meta_len));
    if (!copy) {
      sorv_api_error(req, SORV_CODE_BAD_META, "Failed allocating memory for contact request meta.");
      return;
    }
    memcpy(copy, meta, meta_len);
  }
  sorv_connection* c = sorv_core_connection_alloc(core, luid, ruid);
  if (!c) {
    // Until c->meta is set the copy belongs to this function and has to be freed on this path.
    // Once it is assigned the connection owns it, and nothing below may free it.
    free(copy);
    sorv_api_error(req, SORV_CODE_DISCOVERY_FAILED, "No vacant connection available.");
    return;
  }
  c->contact_request = 1;
  c->meta = copy;
  c->meta_len = meta_len;
  memcpy(c->rhid, rhid, 32);
  // A failed dial gives the slot back by closing the connection. The reply is true either way: it
  // says that a connection was taken and the dial was tried, not that the peer answered.
  if (sorv_peer_tcp_connect(core, c, entry->addr, entry->port) != 0) sorv_core_connection_close(core, c);
  sorv_api_ack_bool(req, true);
}

// ---- DHT ------------------------------------------------------------------------------

void sorv_api_dht_bootstrap(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  if (!a.is_text(0)) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 0 (host) must be string.");
    return;
  }
  char host[256];
  if (!sorv_rd_text_copy(a.at(0), host, sizeof host)) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Failed to read host string.");
    return;
  }
  // The type is tested apart from reading the value, so a port that is missing or not an integer
  // gets a different text from one that cannot be read.
  if (!a.at(1) || !cbor_value_is_integer(a.at(1))) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 1 (port) must be int.");
    return;
  }
  int64_t port;
  if (!a.integer(1, &port)) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Failed to read port.");
    return;
  }
  // Checked on the 64-bit value before it is narrowed: 65536 cast to uint16_t would turn into 0
  // and pass on a port nobody asked for.
  if (port < 1 || port > 65535) {
    sorv_api_error(req, SORV_CODE_BAD_DISCOVERY_ARGS, "Invalid port number.");
    return;
  }
  // Starts the DHT on demand. Init runs when there is no DHT object or its state is 0, "uninit"; a
  // DHT that is already up is kept, and the new host is simply used as another bootstrap node.
  if ((!sorv_peer_dht(core) || sorv_dht_get_state(core) == 0) && sorv_dht_init(core, 0) != 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to initialize DHT.");
    return;
  }
  // Success means that the bootstrap call was accepted, not that the host replied. The status call
  // shows the later progress through its state and node counts.
  bool sent = sorv_dht_bootstrap(core, host, static_cast<uint16_t>(port)) == 0;
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "success", sent);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_dht_status(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  // A missing DHT is reported as state 0, "uninit", with all counts at zero. Unlike the ready
  // check, this call sends no error for it, so it can be used before the first bootstrap.
  int state = sorv_peer_dht(core) ? sorv_dht_get_state(core) : 0;
  int good = 0, dubious = 0, cached = 0;
  if (sorv_peer_dht(core)) sorv_dht_get_node_counts(core, &good, &dubious, &cached);
  uint8_t buf[128];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "state", pick(kDhtStates, state));
  sorv_cbor_writer_put_int(&w, "goodNodes", good);
  sorv_cbor_writer_put_int(&w, "dubiousNodes", dubious);
  sorv_cbor_writer_put_int(&w, "cachedNodes", cached);
  ack_list(req, &w);
}

void sorv_api_dht_announce(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  int n = sorv_dht_announce_all(core);
  // A negative result is folded into 0, so the announced count is not negative. Success is then
  // false both after a failure and when there was nothing to announce.
  if (n < 0) n = 0;
  uint8_t buf[48];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "success", n > 0);
  sorv_cbor_writer_put_int(&w, "announced", n);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_dht_search(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  // The reply tells whether the search could be started. It carries no results, and the null
  // arguments mean that this handler does not wait for them.
  bool started = sorv_dht_search(core, call.id[0], nullptr, nullptr) == 0;
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "success", started);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_dht_mutable_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t buf[kListBuffer];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // The count comes from the DHT and is written ahead of the rows, not derived from them. A reader
  // gets the total before the items array begins.
  sorv_cbor_writer_put_int(&w, "count", sorv_dht_mutable_count(core));
  sorv_cbor_writer_begin_array(&w, "items");
  MutableCtx ctx{&w};
  // The walk has to run between opening and closing the array, because put_mutable writes its rows
  // into whatever container is open. It must also be finished when it returns, since ctx and the
  // writer are locals.
  sorv_dht_foreach_mutable(core, put_mutable, &ctx);
  sorv_cbor_writer_end(&w);
  ack_list(req, &w);
}
