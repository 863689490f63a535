// Host settings, the app registry and admin requests.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "api_util.h"
#include "platform/platform.h"
#include "store/store.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "wire_codes.h"
#include "app_state.h"


// A queued request is one node in the singly linked list at core->app->admin_requests. The node
// owns its access buffer, and both strings are kept zero-terminated by the code that fills them.
struct sorv_admin_request {
  uint32_t id;
  uint8_t app_id[32];
  char type[32];
  char app_name[32];
  uint8_t* access;  // encoded CBOR map, or null
  size_t access_len;
  sorv_admin_request* next;
};

namespace {

// An app may not queue questions for the user without bound.
constexpr int kAdminRequestsPerApp = 16;
// Sixteen apps that each fill their own quota reach this total (16 * 16 = 256). From then on an
// app with nothing queued is refused too.
constexpr int kAdminRequestsTotal = 256;
// Bounds the encoded request signal and the encoded response signal, as both are built in buffers
// of this size.
constexpr size_t kSignalMax = 512;

// The index is the stored mode number: the contacts setter saves the index of the matching name
// and the getter looks the name up by it. The order must therefore stay in step with the mode
// values.
const char* kModeNames[4] = {"none", "all", "allow", "deny"};

// The node must be unlinked first, or never linked, because the list is not touched here. A null
// access is fine for free.
void free_admin_request(sorv_admin_request* r) {
  free(r->access);
  free(r);
}

// Encodes the text "admin.request" followed by one map. Callers take a result of 0 as "did not fit
// in cap", which lets the same function serve as a size check before a request is queued.
size_t admin_request_signal(const sorv_admin_request* r, uint8_t* buf, size_t cap) {
  sorv_cbor_writer w;
  sorv_cbor_writer_init_array(&w, buf, cap);
  sorv_cbor_writer_add_text(&w, "admin.request");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_uint64(&w, "id", r->id);
  sorv_api_put_id(&w, "appId", r->app_id);
  sorv_cbor_writer_put_text(&w, "requestType", r->type);
  sorv_cbor_writer_put_text(&w, "appName", r->app_name);
  // The access bytes are already CBOR, so they go in raw and appear as a nested map, not as a byte
  // string.
  if (r->access) sorv_cbor_writer_put_raw(&w, "access", r->access, r->access_len);
  sorv_cbor_writer_end(&w);
  return sorv_cbor_writer_finish(&w);
}

// Each identity keeps its own copy of this host's name in its host list. After a rename the copies
// are compared with the stored name and rewritten where they differ.
void refresh_own_host_name(sorv_core_ctx* core) {
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  bool changed = false;
  for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id)) {
    // Host lists of identities whose private key is not held here are left as they are.
    if (!id->has_privkey) continue;
    for (sorv_host_entry* h = id->hosts; h; h = h->next)
      if (!memcmp(h->host_id, host, 32) && strcmp(h->name, sorv_store_host_name(core)) != 0) {
        snprintf(h->name, sizeof h->name, "%s", sorv_store_host_name(core));
        changed = true;
      }
  }
  // Runs whether or not a name differed. The changed flag covers only the renames made in the loop
  // above, so calling this with the name unchanged skips the save and the signal below.
  sorv_identity_add_own_host(core);
  if (changed) {
    sorv_identity_db_save(core);
    sorv_signals_emit(core, "identity");
  }
}

}  // namespace

// ---- host ---------------------------------------------------------------------------

void sorv_api_host_config(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  uint8_t buf[128];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "version", SORV_VERSION_TEXT);
  sorv_api_put_id(&w, "hid", host);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_host_get(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  uint8_t buf[160];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "hid", host);
  sorv_cbor_writer_put_int(&w, "port", sorv_core_get_node_port(core));
  // An empty name is left out of the map, so a client has to read a missing "name" as not set.
  if (const char* name = sorv_store_host_name(core); name[0]) sorv_cbor_writer_put_text(&w, "name", name);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_host_set_name(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const char* name;
  size_t n;
  if (!a.text(0, &name, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 must be string");
    return;
  }
  // The limit counts bytes, not characters: 47 bytes pass and 48 are refused, before anything is
  // stored. An empty name is accepted.
  if (n > 47) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Name too long");
    return;
  }
  // The store has to be updated first, because refresh_own_host_name reads the new name back from
  // it.
  sorv_store_set_host_name(core, name, n);
  sorv_config_save(core);
  refresh_own_host_name(core);
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "success", 1);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_host_skip_acl(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  bool flag;
  if (!a.boolean(0, &flag)) {
    sorv_api_error(req, SORV_CODE_BAD_RELAY_ARGS, "Argument must be bool");
    return;
  }
  // The flag changes in the running core at once. Unlike the host name handler, this one makes no
  // call to save the configuration.
  core->claim = flag;
  // One text serves both the console line and the reply, so the two cannot disagree about the
  // state.
  const char* msg = flag ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  sorv_platform_printf(core, "%s\n", msg);
  uint8_t buf[128];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "msg", msg);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

// ---- apps -------------------------------------------------------------------------------

void sorv_api_app_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_api_list l;
  // The buffer grows with the registry: three apps give 128 + 426 * 3 = 1406 bytes. On failure the
  // handler only returns, since the list helper was given req and the error reply is left to it.
  if (!sorv_api_list_alloc(&l, req, 128 + 426 * static_cast<size_t>(sorv_apps_count(core)))) return;
  for (const auto& r : sorv_app_records(core)->records) {
    if (!r.in_use) continue;
    // Null when the app is registered but has no live service. Such an app is still listed, with
    // "online" false and no "protocol".
    const sorv_service_entry* s = sorv_service_find(core, r.ssid);
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_api_put_id(&w, "ssid", r.ssid);
    sorv_cbor_writer_put_text(&w, "name", r.name);
    sorv_cbor_writer_put_bool(&w, "admin", r.admin);
    sorv_cbor_writer_put_bool(&w, "denied", r.denied);
    sorv_cbor_writer_put_bool(&w, "online", s != nullptr);
    if (s && s->protocol1[0]) sorv_cbor_writer_put_text(&w, "protocol", s->protocol1);
    sorv_cbor_writer_begin_array(&w, "identities");
    for (int i = 0; i < r.identity_count; i++) sorv_cbor_writer_add_bytes(&w, r.identities[i], 32);
    sorv_cbor_writer_end(&w);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_app_pending(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  sorv_pending_login pending[32];
  // At most 32 waiting logins are fetched, and the returned count bounds the loop below.
  int n = sorv_login_list_pending(core, pending, 32);
  uint8_t buf[4608];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  for (int i = 0; i < n; i++) {
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_api_put_id(&w, "appId", pending[i].app_id);
    sorv_cbor_writer_put_text(&w, "name", pending[i].name);
    sorv_cbor_writer_begin_array(&w, "protocols");
    for (int k = 0; k < pending[i].protocol_count; k++) sorv_cbor_writer_add_text(&w, pending[i].protocols[k]);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_put_bool(&w, "admin", pending[i].admin);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "Internal error");
}

namespace {

// Shared by approve and deny. Any nonzero result is answered as "not found" and sends no signal;
// either decision, once made, emits "app" so that listeners can reload their lists.
void decide_pending(sorv_rpc_server_request* req, sorv_core_ctx* core, const uint8_t id[32], bool approve) {
  int r = approve ? sorv_service_approve(core, id) : sorv_service_deny(core, id);
  if (r != 0) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "No pending app with that id");
    return;
  }
  sorv_signals_emit(core, "app");
  sorv_api_ack_bool(req, true);
}

}  // namespace

// call.id is used unchecked here and in the handlers below, so the ids must have been parsed
// before a handler runs.
void sorv_api_app_approve(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) { decide_pending(req, core, call.id[0], true); }
void sorv_api_app_deny(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) { decide_pending(req, core, call.id[0], false); }

void sorv_api_app_remove(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* ssid = call.id[0];
  // Tested before any change is made, so a refused caller keeps both its service and its record.
  if (!memcmp(ssid, sorv_api_caller_of(req)->ssid, 32)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Cannot remove yourself");
    return;
  }
  if (!sorv_apps_find(core, ssid)) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "App not found");
    return;
  }
  // A live service is taken down while its registry record still exists. An app that is offline
  // has only the record to remove.
  if (sorv_service_find(core, ssid)) sorv_service_remove(core, ssid);
  // The outcome becomes the boolean in the reply, while the "app" signal goes out in either case.
  bool removed = sorv_apps_remove(core, ssid) == 0;
  sorv_signals_emit(core, "app");
  sorv_api_ack_bool(req, removed);
}

void sorv_api_app_grant_identity(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* ssid = call.id[0];
  const uint8_t* uid = call.id[1];
  // A failed grant is answered with a plain false, not an error, and nobody is signalled.
  if (sorv_apps_grant_identity(core, ssid, uid) != 0) {
    sorv_api_ack_bool(req, false);
    return;
  }
  // The app itself hears that its identities changed, and the wider "app" signal covers those who
  // watch the registry.
  sorv_signals_emit_to_app(core, ssid, "identity");
  sorv_signals_emit(core, "app");
  // Remote services on this identity's links, and the local apps of the same
  // protocol both ways.
  sorv_core_announce_service_peers(core, ssid, uid);
  sorv_api_ack_bool(req, true);
}

void sorv_api_app_revoke_identity(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* ssid = call.id[0];
  const uint8_t* uid = call.id[1];
  // As with a grant, failure gives false and no signals.
  if (sorv_apps_revoke_identity(core, ssid, uid) != 0) {
    sorv_api_ack_bool(req, false);
    return;
  }
  sorv_signals_emit_to_app(core, ssid, "identity");
  sorv_signals_emit(core, "app");
  sorv_api_ack_bool(req, true);
}

void sorv_api_app_set_admin(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* ssid = call.id[0];
  bool flag;
  // Index 1, because the app id takes the first argument.
  if (!a.boolean(1, &flag)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 must be boolean");
    return;
  }
  const sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) {
    sorv_api_ack_bool(req, false);
    return;
  }
  // Keeps at least one admin app when a flag is cleared. With two admins one may be cleared; with
  // one left the call is refused. Setting the flag, or clearing it on an app that is not an admin,
  // passes this test.
  if (!flag && r->admin && sorv_apps_count_admins(core) < 2) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Cannot remove admin from the last admin app");
    return;
  }
  sorv_api_ack_bool(req, sorv_apps_set_admin(core, ssid, flag) == 0);
}

void sorv_api_app_peers(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  uint8_t buf[16384];
  sorv_api_list l;
  sorv_api_list_init(&l, req, buf, sizeof buf);
  const sorv_service_entry* s = sorv_service_find(core, call.id[0]);
  // The conditions on s, its protocol and the pool sit in the loop test, so an offline app, one
  // without a protocol or a missing pool yields an empty list, not an error.
  for (int i = 0; s && s->protocol1[0] && sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    const sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    if (c->state != SORV_CONN_CONNECTED || c->protocol_state != 5) continue;
    for (const auto& rs : c->remote_services) {
      // A connection counts as a peer when the remote side offers a service with the app's own
      // first protocol.
      if (!rs.in_use || strncmp(rs.protocol, s->protocol1, SORV_PROTO_MAX) != 0) continue;
      sorv_cbor_writer* w = sorv_api_list_item(&l);
      sorv_api_put_id(w, "ruid", c->ruid);
      sorv_api_put_id(w, "rhid", c->rhid);
      sorv_cbor_writer_put_uint64(w, "bytesIn", c->bytes_in);
      sorv_cbor_writer_put_uint64(w, "bytesOut", c->bytes_out);
      sorv_cbor_writer_put_text(w, "transport", c->transport_kind == SORV_TRANSPORT_KIND_UTP ? "utp" : "tcp");
      sorv_api_list_item_end(&l);
      // One row per connection is enough, even if several of its remote services match.
      break;
    }
  }
  sorv_api_list_answer(&l, SORV_CODE_WRITE_FAILED, "Failed writing response.");
}

void sorv_api_app_set_contacts(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* ssid = call.id[0];
  const uint8_t* uid = call.id[1];
  if (!a.is_map(2)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 2 must be settings object");
    return;
  }
  CborValue v, it;
  const char* t;
  size_t n;
  if (!sorv_rd_find(a.at(2), "mode", &v) || !sorv_rd_text(&v, &t, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "settings.mode must be string");
    return;
  }
  // An unknown mode name is not an error; it falls back to none, the starting value here.
  int mode = SORV_CONTACTS_NONE;
  // The length is compared first, so "all" cannot match the start of "allow". For "allow", n is 5
  // and index 2 matches, giving mode 2. The comparison is case-sensitive, so "Allow" ends up as
  // none.
  for (int i = 0; i < 4 && n <= 15; i++)
    if (n == strlen(kModeNames[i]) && !memcmp(t, kModeNames[i], n)) mode = i;
  uint8_t contacts[SORV_APP_MAX_CONTACTS][32];
  int count = 0;
  // A missing contacts entry leaves count at 0, and the settings are then stored with an empty
  // list.
  if (sorv_rd_find(a.at(2), "contacts", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && count < SORV_APP_MAX_CONTACTS) {
      // An item that is not a 32-byte string is skipped: count stays put and the next item reuses
      // the slot. Items beyond SORV_APP_MAX_CONTACTS are dropped without an error.
      if (sorv_rd_bytes_n(&it, contacts[count], 32)) count++;
      // Leaving when the reader cannot advance keeps a malformed array from looping forever on one
      // item.
      if (!sorv_rd_next(&it)) break;
    }
  }
  int r = sorv_apps_set_contacts(core, ssid, uid, mode, contacts, count);
  if (r == -1) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "App not found");
    return;
  }
  if (r == -2) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Identity not granted to app");
    return;
  }
  if (r != 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to set contact settings");
    return;
  }
  // Reached only once the settings are stored. The app is told first, then the peers are announced
  // again under the new settings, and a running service is sent as online again.
  sorv_signals_emit_to_app(core, ssid, "identity");
  sorv_core_announce_service_peers(core, ssid, uid);
  if (const sorv_service_entry* s = sorv_service_find(core, ssid)) sorv_core_send_service_online(core, s, true);
  sorv_api_ack_bool(req, true);
}

void sorv_api_app_get_contacts(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* ssid = call.id[0];
  const uint8_t* uid = call.id[1];
  if (!sorv_apps_has_identity(core, ssid, uid)) {
    // The registry lookup only picks the error: an unknown app is told apart from a known app that
    // lacks this identity.
    if (!sorv_apps_find(core, ssid))
      sorv_api_error(req, SORV_CODE_NOT_FOUND, "App not found");
    else
      sorv_api_error(req, SORV_CODE_BAD_ARGS, "Identity not granted to app");
    return;
  }
  // May be null for a granted identity without contact settings; the reply is then mode "none"
  // with an empty list.
  const sorv_contact_settings* s = sorv_apps_get_contacts(core, ssid, uid);
  uint8_t buf[1280];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  int mode = s ? s->mode : SORV_CONTACTS_NONE;
  // The range test guards the table index, so a stored value outside 0 to 3 is reported as "none".
  sorv_cbor_writer_put_text(&w, "mode", mode >= 0 && mode < 4 ? kModeNames[mode] : "none");
  sorv_cbor_writer_begin_array(&w, "contacts");
  for (int i = 0; s && i < s->contact_count; i++) sorv_cbor_writer_add_bytes(&w, s->contacts[i], 32);
  sorv_cbor_writer_end(&w);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

// ---- admin requests -------------------------------------------------------------------------

void sorv_api_admin_request(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  sorv_service_entry* caller = sorv_api_caller_of(req);
  const sorv_api_args& a = call.args;
  const char* type;
  size_t type_len;
  if (!a.text(0, &type, &type_len)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 0 (type) must be string");
    return;
  }
  // A type of 31 bytes is the longest accepted, which leaves room for the terminating zero in the
  // 32-byte field.
  if (type_len == 0 || type_len >= 32) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Invalid type length");
    return;
  }
  int mine = 0, total = 0;
  for (sorv_admin_request* r = core->app->admin_requests; r; r = r->next) {
    total++;
    if (!memcmp(r->app_id, caller->ssid, 32)) mine++;
  }
  // Checked before adding: with 15 queued the sixteenth is accepted, and the next one is refused
  // until an earlier request is answered or dropped.
  if (mine >= kAdminRequestsPerApp || total >= kAdminRequestsTotal) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Too many pending admin requests");
    return;
  }
  // The zeroed memory matters: type is copied without a terminator, and access stays null when no
  // map is given.
  auto* r = static_cast<sorv_admin_request*>(calloc(1, sizeof(sorv_admin_request)));
  if (!r) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Memory allocation failed");
    return;
  }
  memcpy(r->app_id, caller->ssid, 32);
  memcpy(r->type, type, type_len);
  snprintf(r->app_name, sizeof r->app_name, "%s", caller->name);
  // The access argument is optional, and a value that is not a map is ignored instead of refused.
  if (a.is_map(1)) {
    size_t n;
    const uint8_t* enc = sorv_rd_encoded(a.at(1), &n);
    // The queued request outlives this call, so it needs its own copy of the encoded map. A
    // missing encoding and a failed allocation share the branch below; the node is not linked yet,
    // so freeing it is enough.
    r->access = enc ? static_cast<uint8_t*>(malloc(n)) : nullptr;
    if (!r->access) {
      free_admin_request(r);
      sorv_api_error(req, SORV_CODE_INTERNAL, "Memory allocation failed");
      return;
    }
    memcpy(r->access, enc, n);
    r->access_len = n;
  }
  // The signal that carries the request must fit its buffer; an access map
  // too large for it would leave the admin app never told.
  uint8_t sig[kSignalMax];
  r->id = UINT32_MAX;  // the widest id the signal can carry
  // A trial run before queueing. In CBOR this id takes five bytes where id 7 takes one, so a
  // request that fits now also fits with its real id.
  if (admin_request_signal(r, sig, sizeof sig) == 0) {
    free_admin_request(r);
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 (access) too large");
    return;
  }
  // Numbers are taken only after all checks, so refused requests use none up. When the counter
  // wraps from 4294967295 to 0 it is moved on to 1, and 0 is never handed out.
  if (++core->app->admin_request_counter == 0) core->app->admin_request_counter = 1;
  r->id = core->app->admin_request_counter;
  // Appending at the tail keeps the queue in order of arrival, which is also the order in which
  // the list handler reports it.
  sorv_admin_request** tail = &core->app->admin_requests;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
  // The buffer still holds the trial encoding with the placeholder id, so the signal is built
  // again with the real one.
  size_t n = admin_request_signal(r, sig, sizeof sig);
  if (n) sorv_signals_send_admin(core, sig, n);
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // The caller needs this id to match the later "admin.response" signal to its request.
  sorv_cbor_writer_put_uint64(&w, "id", r->id);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_admin_response(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  int64_t id;
  if (!a.integer(0, &id)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 0 (id) must be int");
    return;
  }
  bool success;
  if (!a.boolean(1, &success)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 (success) must be bool");
    return;
  }
  // The message is optional; if it stays empty, the field is left out of the signal.
  char message[256] = {};
  if (a.at(2)) sorv_rd_text_copy(a.at(2), message, sizeof message);
  // pp points at the link that leads to the node, so the head is unlinked like any other entry.
  // Ids are compared as 64-bit values: 4294967297 matches nothing, whereas cut to 32 bits it would
  // match id 1.
  sorv_admin_request** pp = &core->app->admin_requests;
  while (*pp && static_cast<int64_t>((*pp)->id) != id) pp = &(*pp)->next;
  if (!*pp) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Request not found");
    return;
  }
  sorv_admin_request* r = *pp;
  uint8_t buf[kSignalMax];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_array(&w, buf, sizeof buf);
  sorv_cbor_writer_add_text(&w, "admin.response");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_uint64(&w, "id", r->id);
  sorv_cbor_writer_put_text(&w, "requestType", r->type);
  sorv_cbor_writer_put_bool(&w, "success", success);
  if (message[0]) sorv_cbor_writer_put_text(&w, "message", message);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  // Only the app that made the request is told. This has to come before the node is freed, as
  // app_id is read from it.
  if (n) sorv_signals_send_to_app(core, r->app_id, buf, n);
  *pp = r->next;
  // An answer settles the request for good, so a second response with the same id gets "Request
  // not found".
  free_admin_request(r);
  sorv_api_ack_bool(req, true);
}

void sorv_api_admin_requests(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  size_t cap = 4096;
  // Allows 160 bytes for the fixed fields of each request plus its access map. Two requests, one
  // with 100 bytes of access and one with none, give 4096 + 260 + 160 = 4516.
  for (sorv_admin_request* r = core->app->admin_requests; r; r = r->next) cap += 160 + r->access_len;
  sorv_api_list l;
  if (!sorv_api_list_alloc(&l, req, cap, "CBOR error in admin.requests")) return;
  for (sorv_admin_request* r = core->app->admin_requests; r; r = r->next) {
    sorv_cbor_writer* w = sorv_api_list_item(&l);
    sorv_cbor_writer_put_uint64(w, "id", r->id);
    sorv_api_put_id(w, "appId", r->app_id);
    sorv_cbor_writer_put_text(w, "requestType", r->type);
    sorv_cbor_writer_put_text(w, "appName", r->app_name);
    if (r->access) sorv_cbor_writer_put_raw(w, "access", r->access, r->access_len);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "CBOR error in admin.requests");
}

// Drops each request queued by one app without sending a response signal; requests of other apps
// keep their order.
void sorv_api_admin_requests_drop_app(sorv_core_ctx* core, const uint8_t ssid[32]) {
  for (sorv_admin_request** pp = &core->app->admin_requests; *pp;) {
    sorv_admin_request* r = *pp;
    if (!memcmp(r->app_id, ssid, 32)) {
      *pp = r->next;
      free_admin_request(r);
    } else {
      // pp moves on only past a node that is kept. After a removal it already leads to the next
      // node, so advancing there would skip one, for instance when two requests of the same app
      // stand side by side.
      pp = &r->next;
    }
  }
}

// Empties the whole queue, so core->app must still exist when this is called. The head ends up
// null, and a second call does nothing.
void sorv_api_admin_requests_free(sorv_core_ctx* core) {
  while (sorv_admin_request* r = core->app->admin_requests) {
    // The next pointer is read before the node is freed, and the head never points at freed
    // memory.
    core->app->admin_requests = r->next;
    free_admin_request(r);
  }
}
