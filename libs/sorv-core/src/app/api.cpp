/*
 * Answers the RPC calls that apps make to the core and pushes named signals back to them. A frame
 * enters through sorv_api_receive, the RPC server matches it to a registered entry, and run_method
 * applies the checks declared in that method's kMethods row before calling its handler. Replies
 * leave through send_to_app, which takes the destination from the request's caller. Signals travel
 * on requests opened with `signals`: the emit and send functions walk the server's open list and
 * pick subscribers by the caller's service entry. The server and its method array hang off
 * core->app, so sorv_api_init must run before frames are served, and without a server the signal
 * functions reach no app.
 */
#include "api.h"

#include <cstdlib>
#include <cstring>

#include "api_util.h"
#include "store/store.h"
#include "cbor_helpers.h"
#include "platform/platform.h"
#include "login.h"
#include "peer/peer.h"
#include "wire_codes.h"
#include "app_state.h"

namespace {

// Output callback handed to sorv_rpc_server_new. The caller stored on the request is the service
// entry that sorv_api_receive passed in, so a reply returns to the app that asked.
void send_to_app(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len, sorv_rpc_server* server) {
  auto* entry = static_cast<sorv_service_entry*>(req->caller);
  // A request without a caller has no app to answer, so its bytes are dropped.
  if (!entry) return;
  sorv_send_core_to_app(server->core, entry, bytes, len);
}

// The id arguments several methods share, and their texts.
constexpr sorv_api_id_arg kPinLuid = {SORV_CODE_BAD_ARGS, "Argument 0 must be luid Buffer(32)", "luid must be 32 bytes"};
// The number in a text is not the argument index: here "Argument 1" is index 0, while kAppUid's
// "Argument 1" really is index 1. The index comes from the position in a row's id list.
constexpr sorv_api_id_arg kSignerIdentity = {SORV_CODE_BAD_ARGS, "Argument 1 (identityUid) must be Buffer(32)", "Argument 1 (identityUid) must be 32 bytes"};
// A null first text merges both failures: a value of the wrong type and one of the wrong length
// get the same message.
constexpr sorv_api_id_arg kInvalidUid = {SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Invalid uid."};
constexpr sorv_api_id_arg kUidArgument = {SORV_CODE_BAD_ARGS, nullptr, "Argument 1 must be Buffer(32)"};
constexpr sorv_api_id_arg kRequestLuid = {SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Invalid luid."};
constexpr sorv_api_id_arg kRequestRuid = {SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Invalid ruid."};
constexpr sorv_api_id_arg kJoinUid = {SORV_CODE_UNKNOWN_METHOD, nullptr, "Invalid uid argument"};
constexpr sorv_api_id_arg kSsid = {SORV_CODE_BAD_ARGS, nullptr, "Argument 0 must be ssid Buffer(32)"};
constexpr sorv_api_id_arg kAppUid = {SORV_CODE_BAD_ARGS, nullptr, "Argument 1 must be uid Buffer(32)"};
constexpr sorv_api_id_arg kPendingAppId = {SORV_CODE_BAD_ARGS, nullptr, "Argument 0 must be an app id Buffer(32)"};

// Short flag names keep the table rows readable. A asks for an admin caller.
constexpr uint8_t A = SORV_API_ADMIN;
// Needed only in rows that declare no id arguments but whose handler reads arguments; run_method
// parses them anyway once a row lists an id. That is why identity.sign works without it.
constexpr uint8_t ARGS = SORV_API_ARGS;

// Adapts the public `signals` handler to the signature the table expects. It passes no arguments
// on, and sorv_api_signals reads none.
void api_signals(sorv_rpc_server_request* req, sorv_core_ctx*, const sorv_api_call&) { sorv_api_signals(req, nullptr, 0); }

// The app API in slot order, with the texts `methods` reports and what each
// method needs before its handler runs.
const sorv_api_method kMethods[] = {
    {"methods", sorv_api_methods, "(void): string", nullptr, A},  // 0
    {"signals", api_signals, "(filter?: string): Signal", nullptr},  // 1
    {"version", sorv_api_version, "(void): string", "Returns core version."},  // 2
    {"permissions", sorv_api_permissions, "(void): Permissions", "Get this app's granted permissions."},  // 3
    {"peer.send", sorv_api_peer_send, "(peer: Peer, payload: Buffer): bool", "Send payload to peer.", ARGS},  // 4
    {"peer.pin", sorv_api_peer_pin, "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool", "Pin a peer — keep connected.", ARGS | SORV_API_GRANTED, {kPinLuid}},  // 5
    {"peer.unpin", sorv_api_peer_unpin, "(luid: Uid, ruid: Uid, rhid: Hid): bool", "Remove a peer pin.", ARGS | SORV_API_GRANTED, {kPinLuid}},  // 6
    {"peer.pins", sorv_api_peer_pins, "(void): Pin[]", "List this app's peer pins."},  // 7
    {"identity.export", sorv_api_identity_export, "(uid: Uid): Document", nullptr, A,
     {{SORV_CODE_UNKNOWN_METHOD, nullptr, "Missing export uid argument, expecting Buffer(32)", "Could not get argument[0]: uid, expecting Buffer(32)"}}},  // 8
    {"identity.signer.create", sorv_api_identity_signer_create, "(identityUid: Uid, name?: string): { signerId, pubkey }", "Create new signer for existing identity", A | SORV_API_FOUND, {kSignerIdentity}},  // 9
    {"identity.signer.remove", sorv_api_identity_signer_remove, "(identityUid: Uid, signerId: Uid): bool", "Remove signer from identity (signer is destroyed)", A | SORV_API_FOUND,
     {kSignerIdentity, {SORV_CODE_BAD_ARGS, "Argument 2 (signerId) must be Buffer(32)", "Argument 2 (signerId) must be 32 bytes"}}},  // 10
    {"identity.signer.add", sorv_api_identity_signer_add, "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }", "Add remote signer (no privkey) to identity. Idempotent.", A | SORV_API_FOUND,
     {kSignerIdentity, {SORV_CODE_BAD_ARGS, "Argument 2 (pubkey) must be Buffer(32)", "Argument 2 (pubkey) must be 32 bytes"}}},  // 11
    {"identity.sign", sorv_api_identity_sign, "(uid: Uid, document: Document, claim: Buffer): Document", nullptr, SORV_API_GRANTED, {kInvalidUid}},  // 12
    {"identity.verify", sorv_api_identity_verify, "(document: Document): Document", nullptr, 0, {kInvalidUid}},  // 13
    {"identity.verifyGenesis", sorv_api_identity_verify_genesis, "(data: Buffer, sign: Buffer, claim: Buffer): bool", "Verify identity genesis using embedded pubkey.", ARGS},  // 14
    {"identity.verifyRaw", sorv_api_identity_verify_raw, "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool", "Verify signature with explicit pubkey. Admin only.", A,
     {{SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Invalid pubkey: expected Buffer(32)."}, {SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Invalid hash: expected Buffer(32)."}}},  // 15
    {"identity.verify.response", sorv_api_identity_verify_response, "(id: int, result: bool): bool", "Respond to verify bridge request. Admin only.", A | ARGS},  // 16
    {"identity.create", sorv_api_identity_create, "(name: string): { uid, data, signed }", "Create new identity. Returns genesis CBOR for ds.inject.", A | ARGS},  // 17
    {"identity.list", sorv_api_identity_list, "(void): Identity[]", "List all identities (own + contacts)."},  // 18
    {"identity.get", sorv_api_identity_get, "(uid: Uid): Identity", "Get identity with signers and contacts.", 0,
     {{SORV_CODE_BAD_ARGS, "Argument 1 must be Buffer", "Argument 1 must be Buffer(32)"}}},  // 19
    {"identity.update", sorv_api_identity_update, "(uid: Uid, { name?, hosts? }): { success: bool }", "Update identity metadata or host list.", A, {kUidArgument}},  // 20
    {"identity.remove", sorv_api_identity_remove, "(uid: Uid): bool", "Remove identity and close all its connections.", A | SORV_API_FOUND,
     {{SORV_CODE_BAD_ARGS, "Argument 1 (uid) must be Buffer(32)", "Argument 1 (uid) must be 32 bytes"}}},  // 21
    {"identity.contact.list", sorv_api_contact_list, "(uid: Uid): Contact[]", "List contacts of an identity.", A | SORV_API_FOUND, {kUidArgument}},  // 22
    {"identity.contact.import", sorv_api_contact_import, "(document: Document): Contact", nullptr, A | ARGS},  // 23
    {"identity.contact.request.send", sorv_api_contact_request_send, "(luid: Uid, contact: Contact): bool", nullptr, A, {{SORV_CODE_BAD_SIGNING_ARGS, nullptr, "Expected luid: Buffer(32)"}}},  // 24
    {"identity.contact.request.list", sorv_api_contact_request_list, "(void): ContactRequest[]", nullptr, A},  // 25
    {"identity.contact.request.accept", sorv_api_contact_request_accept, "(luid: Uid, ruid: Uid): bool", nullptr, A, {kRequestLuid, kRequestRuid}},  // 26
    {"identity.contact.request.decline", sorv_api_contact_request_decline, "(luid: Uid, ruid: Uid): bool", nullptr, A, {kRequestLuid, kRequestRuid}},  // 27
    {"identity.contact.add", sorv_api_contact_add, "(luid: Uid, ruid: Uid): bool", "Directly add a contact (bypasses contact request flow).", A,
     {{SORV_CODE_BAD_ARGS, nullptr, "Expected luid: Buffer(32)"}, {SORV_CODE_BAD_ARGS, nullptr, "Expected ruid: Buffer(32)"}}},  // 28
    {"identity.join.enable", sorv_api_join_enable, "(uid: Uid, opts?: { ttl?: int }): { code: string, expires: int, ttl: int }", "Open a join window: for ttl seconds (default 600) accept join-identity requests carrying the returned code. Single use; closes on expiry or 5 wrong codes.", A | SORV_API_FOUND, {kJoinUid}},  // 29
    {"identity.join.disable", sorv_api_join_disable, "(uid: Uid): void", "Close the join window — reject join-identity requests.", A | SORV_API_FOUND, {kJoinUid}},  // 30
    {"connection.list", sorv_api_connection_list, "(void): Connection[]", nullptr, A},  // 31
    {"connection.pool", sorv_api_connection_pool, "(void): PoolEntry[]", nullptr, A},  // 32
    {"connection.apps", sorv_api_connection_apps, "(host: Host): App[]", nullptr, A | ARGS},  // 33
    {"connection.disconnect", sorv_api_connection_disconnect, "(id: number): bool", nullptr, A | ARGS},  // 34
    {"connection.connect", sorv_api_connection_connect, "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }", "Targeted connect attempt to a host. Counterpart of connection.disconnect.", A,
     {{SORV_CODE_BAD_CONNECTION_ARGS, nullptr, "Invalid argument. luid (Buffer of SORV_ID_LEN) required."}, {SORV_CODE_BAD_CONNECTION_ARGS, nullptr, "Invalid argument. ruid (Buffer of SORV_ID_LEN) required."}}},  // 35
    {"connection.disconnectAll", sorv_api_connection_disconnect_all, "(): bool", nullptr, A},  // 36
    {"connection.check", sorv_api_connection_check, "(id: number): bool", nullptr, A},  // 37
    {"ice.list", sorv_api_ice_list, "(void): IceConn[]", "List ICE connection pool slots — state, role, swap progress, peer UIDs. Admin only.", A},  // 38
    {"utp.list", sorv_api_utp_list, "(void): UtpSocket[]", "List uTP socket pool slots — state, transport linkage, byte counters, age. Admin only.", A},  // 39
    {"relay.list", sorv_api_relay_list, "(void): Relay[]", nullptr, A},  // 40
    {"relay.add", sorv_api_relay_add, "(relay: string): bool", nullptr, A | ARGS},  // 41
    {"relay.remove", sorv_api_relay_remove, "(relay: string): bool", nullptr, A | ARGS},  // 42
    {"nearby.list", sorv_api_nearby_list, "(void): Identity[]", nullptr, A},  // 43
    {"nearby.clear", sorv_api_nearby_clear, "(void): bool", nullptr, A},  // 44
    {"nearby.announce", sorv_api_nearby_announce, "(void): bool", nullptr, A},  // 45
    {"nearby.contactRequest", sorv_api_nearby_contact_request, "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool", nullptr, A,
     {{SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 1 not Buffer.", "Argument 1 not Buffer(32)."}, {SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 2 not Buffer.", "Argument 2 not Buffer(32)."},
      {SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 3 not Buffer.", "Argument 3 not Buffer(32)."}}},  // 46
    {"dht.bootstrap", sorv_api_dht_bootstrap, "(host: string, port: int): { success: bool }", nullptr, A | ARGS},  // 47
    {"dht.status", sorv_api_dht_status, "(void): { state: string, goodNodes: int, ... }", nullptr, A},  // 48
    {"dht.announce", sorv_api_dht_announce, "(void): { success: bool, announced: int }", nullptr, A | SORV_API_DHT_READY},  // 49
    {"dht.search", sorv_api_dht_search, "(signerId: Buffer): { success: bool }", nullptr, A | SORV_API_DHT_READY,
     {{SORV_CODE_BAD_DISCOVERY_ARGS, "Argument 0 (signerId) must be Buffer.", "Argument 0 (signerId) must be Buffer(32)."}}},  // 50
    {"dht.mutable.list", sorv_api_dht_mutable_list, "(void): { count: int, items: [...] }", nullptr, A},  // 51
    {"host.config", sorv_api_host_config, nullptr, nullptr, A},  // 52
    {"host.get", sorv_api_host_get, "(void): { hid, port, name? }", "Get host ID and name."},  // 53
    {"host.setName", sorv_api_host_set_name, "(name: string): { success: bool }", "Set this host's display name.", A | ARGS},  // 54
    {"host.skipConnectionAcl", sorv_api_host_skip_acl, "(bool): string", nullptr, A | ARGS},  // 55
    {"app.list", sorv_api_app_list, "(void): App[]", nullptr, A},  // 56
    {"app.remove", sorv_api_app_remove, "(ssid: Buffer): bool", "Remove app and its permissions (also forgets a denial).", A, {kSsid}},  // 57
    {"app.pending", sorv_api_app_pending, "(void): { appId, name, protocols, admin }[]", "Apps waiting in quarantine for approval.", A},  // 58
    {"app.approve", sorv_api_app_approve, "(appId: Buffer(32)): bool", "Approve a pending app as it asked (protocols, admin).", A, {kPendingAppId}},  // 59
    {"app.deny", sorv_api_app_deny, "(appId: Buffer(32)): bool", "Deny a pending app; remembered until app.remove.", A, {kPendingAppId}},  // 60
    {"app.grantIdentity", sorv_api_app_grant_identity, "(ssid: Buffer, uid: Buffer): bool", nullptr, A, {kSsid, kAppUid}},  // 61
    {"app.revokeIdentity", sorv_api_app_revoke_identity, "(ssid: Buffer, uid: Buffer): bool", nullptr, A, {kSsid, kAppUid}},  // 62
    {"app.setAdmin", sorv_api_app_set_admin, "(ssid: Buffer, admin: bool): bool", nullptr, A, {kSsid}},  // 63
    {"app.peers", sorv_api_app_peers, "(ssid: Buffer): Peer[]", nullptr, A, {kSsid}},  // 64
    {"app.setContacts", sorv_api_app_set_contacts, "(ssid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool", nullptr, A, {kSsid, kAppUid}},  // 65
    {"app.getContacts", sorv_api_app_get_contacts, "(ssid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }", nullptr, A, {kSsid, kAppUid}},  // 66
    {"admin.request", sorv_api_admin_request, "(type: string, reason?: string): { id: int }", "Request something from admin app.", ARGS},  // 67
    {"admin.response", sorv_api_admin_response, "(id: int, success: bool, message?: string): bool", "Respond to an admin request (admin only).", A | ARGS},  // 68
    {"admin.requests", sorv_api_admin_requests, "(): [{ id, appId, requestType, appName, access? }]", "List pending admin requests (admin only).", A},  // 69
};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];
// registration_slot and the slot numbers beside the rows assume 70 entries, so adding or removing
// a row stops the build here until they are checked again.
static_assert(kMethodCount == 70);

// Reads argument i into out, or sends the error itself and returns false, so the caller must not
// reply again. The id at position i in a row is read from argument i, which means declared ids
// have to be a method's leading arguments.
bool read_id(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_args& a, int i, const sorv_api_id_arg& spec,
             uint8_t out[32]) {
  // Tells a wrong type apart from a wrong length when the spec has a text for it. With
  // kSignerIdentity, a string gets "must be Buffer(32)", while a 31-byte buffer passes this test
  // and gets "must be 32 bytes" below.
  if (spec.not_bytes && !a.is_bytes(i)) {
    sorv_api_error(req, spec.code, spec.not_bytes);
    return false;
  }
  if (a.id32(i, out)) return true;
  // The log text goes to the core's own log in addition to the error reply, and only for specs
  // that carry one.
  if (spec.log) sorv_platform_printf(core, "%s\n", spec.log);
  sorv_api_error(req, spec.code, spec.bad);
  return false;
}

// The one handler every app API method is registered with: the checks its
// table entry declares, then its own handler.
void run_method(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  // sorv_api_init stored the address of the table row as the entry's ctx, which is how one handler
  // serves the whole table.
  const auto* m = static_cast<const sorv_api_method*>(req->method->ctx);
  sorv_core_ctx* core = sorv_api_core_of(req);
  // The admin check comes before parsing, so a caller without the right is refused whatever its
  // arguments look like. The helper has already sent the error, hence the bare return.
  if ((m->needs & SORV_API_ADMIN) && !sorv_api_require_admin(req)) return;
  if ((m->needs & SORV_API_DHT_READY) && !sorv_api_dht_ready(req, core)) return;
  sorv_api_call call;
  // Methods with neither the flag nor an id skip parsing, and their handlers receive call.args as
  // default-constructed. A new handler that reads arguments needs ARGS or an id in its row.
  if ((m->needs & SORV_API_ARGS) || m->ids[0].bad) call.args.parse(args, len);
  // An entry with a null `bad` text ends the id list, so a spec must have that text to be enforced
  // at all.
  for (int i = 0; i < SORV_API_MAX_IDS && m->ids[i].bad; i++) {
    if (!read_id(req, core, call.args, i, m->ids[i], call.id[i])) return;
    // The grant is checked against the first id as soon as it is read. For a caller without the
    // grant, the refusal therefore comes before any complaint about later arguments.
    if (i == 0 && (m->needs & SORV_API_GRANTED) && !sorv_api_require_granted(req, call.id[0])) return;
  }
  // Needs id[0], so it follows the loop, and a row with this flag must declare at least one id.
  // Handlers of such rows can use call.identity without a null check.
  if (m->needs & SORV_API_FOUND) {
    call.identity = sorv_api_find_identity(req, call.id[0]);
    if (!call.identity) return;
  }
  // From here the handler owns the reply; nothing is sent on its behalf after it returns.
  m->fn(req, core, call);
}

// Registration order: slots 0 to 7, then 9, 11, 8, 10, then 12 to 69.
int registration_slot(int i) {
  // A reordering of slots 8 to 11, so each of the four is still registered exactly once.
  static const int kMiddle[4] = {9, 11, 8, 10};
  if (i < 8) return i;
  // For example, i = 10 gives kMiddle[2] = 8, so identity.export is the eleventh method
  // registered.
  if (i < 12) return kMiddle[i - 8];
  return i;
}

// Signal payload: [name] as an indefinite-length array.
size_t signal_payload(const char* name, uint8_t* buf, size_t cap) {
  // Returns the encoded length, or 0 when the name does not fit in cap. Callers treat 0 as nothing
  // to send.
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, buf, cap);
  sorv_cbor_writer_root_array(&w);
  sorv_cbor_writer_add_text(&w, name);
  return sorv_cbor_writer_finish(&w);
}

// The comparison includes the terminator, so an op that merely starts with "signals" does not
// count as a subscription.
bool is_subscription(const sorv_rpc_server_request* r) { return strncmp(r->op, "signals", RPC_OP_MAX) == 0; }

// Encodes the signal once and sends the same bytes to each receiver. The predicate filters the
// core's own apps; subscribers on the peer-core server are not passed through it.
template <typename Pred>
void emit_where(sorv_core_ctx* core, const char* name, Pred admit) {
  uint8_t buf[1024];
  size_t n = signal_payload(name, buf, sizeof buf);
  if (n == 0) return;
  if (core->app->api_server) {
    for (sorv_rpc_server_request* r = core->app->api_server->open; r;) {
      // Taken before sending, so the walk stays valid even if the send closes r and unlinks it
      // from the open list.
      sorv_rpc_server_request* next = r->next;
      if (is_subscription(r)) {
        // The caller pointer is looked up before its fields are read, and a request whose caller
        // has no service record is skipped.
        auto* entry = sorv_service_find_record(core, r->caller);
        if (entry && admit(entry)) sorv_rpc_server_send_sig(r, buf, n);
      }
      r = next;
    }
  }
  // Peer cores have no app entry here to test, so each of their `signals` requests receives the
  // name, including signals that are limited to admin apps locally.
  if (sorv_peer_c2c_server(core)) {
    for (sorv_rpc_server_request* r = sorv_peer_c2c_server(core)->open; r;) {
      sorv_rpc_server_request* next = r->next;
      if (is_subscription(r)) sorv_rpc_server_send_sig(r, buf, n);
      r = next;
    }
  }
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------


sorv_identity* sorv_api_find_identity(sorv_rpc_server_request* req, const uint8_t uid[32]) {
  // A null result means the error reply has already gone out, so callers only need to return.
  sorv_identity* id = sorv_identity_find(sorv_api_core_of(req), uid);
  if (!id) sorv_api_error(req, SORV_CODE_NOT_FOUND, "Identity not found");
  return id;
}

// Combines the test with the refusal: false means the caller has been answered with FORBIDDEN.
bool sorv_api_require_admin(sorv_rpc_server_request* req) {
  if (sorv_api_is_admin(req)) return true;
  sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Admin permission required");
  return false;
}

// An admin app may use any identity; another app needs the uid among the identities held for its
// ssid. Sends no reply, so it suits handlers that want to decide the answer themselves.
bool sorv_api_may_use(sorv_rpc_server_request* req, const uint8_t uid[32]) {
  sorv_service_entry* e = sorv_api_caller_of(req);
  if (!e) return false;
  return e->admin || sorv_apps_has_identity(sorv_api_core_of(req), e->ssid, uid);
}

// The replying form of sorv_api_may_use, used by run_method for rows marked SORV_API_GRANTED.
bool sorv_api_require_granted(sorv_rpc_server_request* req, const uint8_t uid[32]) {
  if (sorv_api_may_use(req, uid)) return true;
  sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Identity not granted");
  return false;
}

void sorv_api_error(sorv_rpc_server_request* req, int code, const char* msg) { sorv_rpc_server_error(req, code, msg); }

// Acknowledges with zero payload bytes, which differs from the explicit CBOR null of
// sorv_api_ack_null.
void sorv_api_ack_empty(sorv_rpc_server_request* req) { sorv_rpc_server_send_ack(req, nullptr, 0); }

// CBOR encodes true as the single byte 0xF5 and false as 0xF4, so no writer is needed.
void sorv_api_ack_bool(sorv_rpc_server_request* req, bool value) {
  uint8_t b = value ? 0xF5 : 0xF4;
  sorv_rpc_server_send_ack(req, &b, 1);
}

// 0xF6 is CBOR null, a real one-byte value for clients that decode the payload.
void sorv_api_ack_null(sorv_rpc_server_request* req) {
  uint8_t b = 0xF6;
  sorv_rpc_server_send_ack(req, &b, 1);
}

// Finishes the writer and sends exactly one reply: the encoded bytes, or the given error when
// finishing returns 0 because the content did not fit. Handlers can therefore skip checking each
// put. The buffer given to the writer must still be alive here.
void sorv_api_ack_writer(sorv_rpc_server_request* req, sorv_cbor_writer* w, int code, const char* msg, const char* log) {
  size_t n = sorv_cbor_writer_finish(w);
  if (n == 0) {
    if (log) sorv_platform_printf(sorv_api_core_of(req), "%s\n", log);
    sorv_rpc_server_error(req, code, msg);
    return;
  }
  sorv_rpc_server_send_ack(req, sorv_cbor_writer_buffer(w), n);
}



// For a buffer the caller owns, often on the stack. The null heap pointer makes
// sorv_api_list_answer free nothing.
void sorv_api_list_init(sorv_api_list* l, sorv_rpc_server_request* req, uint8_t* buf, size_t cap) {
  l->req = req;
  l->heap = nullptr;
  sorv_cbor_writer_init_array(&l->w, buf, cap);
}

// On false the error has been sent and there is nothing to free. On true the handler must reach
// sorv_api_list_answer on every path, since that is where the buffer is released.
bool sorv_api_list_alloc(sorv_api_list* l, sorv_rpc_server_request* req, size_t cap, const char* no_memory) {
  auto* buf = static_cast<uint8_t*>(malloc(cap));
  if (!buf) {
    sorv_api_error(req, SORV_CODE_INTERNAL, no_memory);
    return false;
  }
  // Init clears l->heap, so the pointer has to be stored after this call or the buffer would leak.
  sorv_api_list_init(l, req, buf, cap);
  l->heap = buf;
  return true;
}

// Sends the reply first, because the ack reads from the buffer that is freed next.
void sorv_api_list_answer(sorv_api_list* l, int code, const char* msg, const char* log) {
  sorv_api_ack_writer(l->req, &l->w, code, msg, log);
  free(l->heap);
  l->heap = nullptr;
}

// ---- server -------------------------------------------------------------------

void sorv_api_init(sorv_core_ctx* core) {
  // A repeated call leaves the running server and its registered methods alone.
  if (core->app->api_server) return;
  core->app->api_server = sorv_rpc_server_new(core, send_to_app);
  if (!core->app->api_server) return;
  sorv_rpc_server_set_name(core->app->api_server, "core-from-app");
  // Entries belong to this core: several cores in one process each link their own.
  core->app->api_methods = static_cast<sorv_rpc_method_entry*>(calloc(kMethodCount, sizeof(sorv_rpc_method_entry)));
  if (!core->app->api_methods) return;
  // i is the registration position and registration_slot turns it into the table row. Entry 8 of
  // the array therefore describes row 9, identity.signer.create.
  for (int i = 0; i < kMethodCount; i++) {
    const sorv_api_method& m = kMethods[registration_slot(i)];
    sorv_rpc_method_entry* e = &core->app->api_methods[i];
    *e = sorv_rpc_method_entry{m.name, run_method, nullptr, m.args, m.doc, &m};
    // The server links the entry itself into its method list, so the array must live as long as
    // the server does. The row behind ctx is static and outlives both.
    sorv_rpc_server_add_method(core->app->api_server, e);
  }
}

// Tears down in dependency order: the server goes before the method array, because its list still
// points into that array.
void sorv_api_free(sorv_core_ctx* core) {
  sorv_api_verify_free(core);
  sorv_api_admin_requests_free(core);
  sorv_rpc_server_free(core->app->api_server);
  // Clearing the pointer turns later emits, receives and registrations into no-ops and lets
  // sorv_api_init build a new server.
  core->app->api_server = nullptr;
  free(core->app->api_methods);
  core->app->api_methods = nullptr;
}

// Without a server the entry is silently not registered, so sorv_api_init has to come first. The
// entry stays the caller's property and must remain valid while the server exists.
void sorv_api_register_method(sorv_core_ctx* core, sorv_rpc_method_entry* entry) {
  if (core->app->api_server) sorv_rpc_server_add_method(core->app->api_server, entry);
}

// The service entry found here becomes the request's caller. Both the reply path and the
// permission checks depend on it, so an unknown ssid cannot reach a handler.
void sorv_api_receive(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* frame, size_t len) {
  sorv_service_entry* e = sorv_service_find(core, ssid);
  if (!e || !core->app->api_server) return;
  sorv_rpc_server_receive(core->app->api_server, nullptr, e, frame, len);
}

// Must run while the entry is still valid: its address identifies the open requests, and its ssid
// is read afterwards to drop the admin requests.
void sorv_api_cancel_for_service(sorv_core_ctx* core, sorv_service_entry* entry) {
  if (core->app->api_server) sorv_rpc_server_finish_caller(core->app->api_server, entry);
  sorv_api_admin_requests_drop_app(core, entry->ssid);
}

// ---- signals --------------------------------------------------------------------

void sorv_api_signals(sorv_rpc_server_request* req, const uint8_t*, size_t) {
  uint8_t buf[300];
  // Sent as a sig rather than an ack, so the request stays in the server's open list, where the
  // emit functions find it later.
  size_t n = signal_payload("ok", buf, sizeof buf);
  if (n) sorv_rpc_server_send_sig(req, buf, n);
}

// Among local apps, only admins pass the predicate.
void sorv_signals_emit(sorv_core_ctx* core, const char* name) {
  emit_where(core, name, [](const sorv_service_entry* e) { return e->admin != 0; });
}

// Admins are admitted without looking up a record. Other apps need a record with at least one
// identity, but it need not be the identity that changed, since the signal carries only its name.
void sorv_signals_emit_identity(sorv_core_ctx* core, const char* name) {
  emit_where(core, name, [core](const sorv_service_entry* e) {
    if (e->admin) return true;
    const sorv_app_record* rec = sorv_app_record_find(core, e->ssid);
    return rec && rec->identity_count > 0;
  });
}

// Matches subscribers by ssid and ignores admin rights, so an admin app does not overhear signals
// meant for another app. Peer cores are not notified either.
void sorv_signals_emit_to_app(sorv_core_ctx* core, const uint8_t ssid[32], const char* name) {
  if (!core->app->api_server) return;
  uint8_t buf[1024];
  size_t n = signal_payload(name, buf, sizeof buf);
  if (n == 0) return;
  // An app may hold several subscriptions (its signal pump and a page's
  // own relay): each of them hears what concerns the app.
  for (sorv_rpc_server_request* r = core->app->api_server->open; r;) {
    sorv_rpc_server_request* next = r->next;
    if (is_subscription(r)) {
      auto* entry = sorv_service_find_record(core, r->caller);
      if (entry && memcmp(entry->ssid, ssid, 32) == 0) sorv_rpc_server_send_sig(r, buf, n);
    }
    r = next;
  }
}

// The payload is sent as given, so the caller must have encoded it. The count is per subscription,
// not per app: one admin app with two open subscriptions adds 2. A result of 0 tells the caller
// that nobody was listening.
int sorv_signals_send_admin(sorv_core_ctx* core, const uint8_t* payload, size_t len) {
  int sent = 0;
  if (!core->app->api_server) return 0;
  for (sorv_rpc_server_request* r = core->app->api_server->open; r;) {
    sorv_rpc_server_request* next = r->next;
    if (is_subscription(r)) {
      auto* entry = sorv_service_find_record(core, r->caller);
      if (entry && entry->admin) {
        sorv_rpc_server_send_sig(r, payload, len);
        sent++;
      }
    }
    r = next;
  }
  return sent;
}

// Stops after one delivery, unlike sorv_signals_emit_to_app, so an app with several subscriptions
// gets the payload once. No next pointer is saved because the loop returns right after sending.
bool sorv_signals_send_to_app(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, size_t len) {
  if (!core->app->api_server) return false;
  for (sorv_rpc_server_request* r = core->app->api_server->open; r; r = r->next) {
    if (!is_subscription(r)) continue;
    auto* entry = sorv_service_find_record(core, r->caller);
    if (entry && memcmp(entry->ssid, ssid, 32) == 0) {
      sorv_rpc_server_send_sig(r, payload, len);
      return true;
    }
  }
  return false;
}

// The counterpart of sorv_api_may_use for code that holds an ssid instead of a request.
bool sorv_service_may_use_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  const sorv_service_entry* e = sorv_service_find(core, ssid);
  if (!e) return false;
  if (e->admin) return true;
  // The grant lookup is a callback on the app records. While it is unset, apps that are not admin
  // are refused.
  return sorv_app_records(core)->may_use_identity && sorv_app_records(core)->may_use_identity(core, ssid, uid);
}

// ---- methods, version, permissions ----------------------------------------------

void sorv_api_methods(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t buf[8192];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // Walks the server's live list rather than kMethods, so entries added through
  // sorv_api_register_method are reported too. A method with neither text, such as host.config,
  // appears as an empty map.
  for (sorv_rpc_method_entry* e = req->server->methods; e; e = e->next) {
    sorv_cbor_writer_begin_map(&w, e->name);
    if (e->args) sorv_cbor_writer_put_text(&w, "args", e->args);
    if (e->doc) sorv_cbor_writer_put_text(&w, "doc", e->doc);
    sorv_cbor_writer_end(&w);
  }
  size_t n = sorv_cbor_writer_finish(&w);
  // The whole listing has to fit in buf: one text too many turns the complete reply into an error
  // instead of shortening it. Enlarge buf when adding long texts.
  if (n == 0) {
    sorv_platform_printf(core, "methods: CBOR buffer overflow (buf=%zu)\n", sizeof buf);
    sorv_api_error(req, SORV_CODE_INTERNAL, "methods response too large");
    return;
  }
  sorv_rpc_server_send_ack(req, buf, n);
}

void sorv_api_version(sorv_rpc_server_request* req, sorv_core_ctx*, const sorv_api_call&) {
  uint8_t buf[64];
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, buf, sizeof buf);
  // The version is a bare CBOR text, not a map, and has to fit in 64 bytes together with its
  // length header.
  sorv_cbor_writer_root_text(&w, SORV_VERSION_TEXT);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_permissions(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  // A caller without an app record still gets an answer: admin false and an empty identities
  // array.
  const sorv_app_record* rec = sorv_api_caller_of(req) ? sorv_apps_find(core, sorv_api_caller_of(req)->ssid) : nullptr;
  // Each identity takes 34 bytes, a 2-byte CBOR header and the 32-byte id, so ten of them use 340
  // of the 384. A list that does not fit is answered with the error below.
  uint8_t buf[384];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "admin", rec && rec->admin);
  sorv_cbor_writer_begin_array(&w, "identities");
  // rec is tested in the loop condition because it may be null here.
  for (int i = 0; rec && i < rec->identity_count; i++) sorv_cbor_writer_add_bytes(&w, rec->identities[i], 32);
  sorv_cbor_writer_end(&w);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error", "CBOR error in permissions");
}
