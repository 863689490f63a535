// What every handler of the app API shares: reading the positional
// arguments, the caller and its rights, and writing answers. Internal to
// the api_*.cpp files. Core thread only.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "login.h"
#include "peer/peer.h"

struct sorv_core_ctx;
struct sorv_identity;



// ---- the method table -----------------------------------------------------------
//
// Every method of the app API is declared with what it needs before its
// handler may run; the checks run once, in this order, and the first that
// fails answers the request:
//   1. SORV_API_ADMIN: the caller is an admin app (403 "Admin permission required");
//   2. SORV_API_DHT_READY: the DHT runs and is bootstrapped (500 "DHT not initialized." / "DHT not ready.");
//   3. the leading 32-byte id arguments, in order (`ids`); right after the
//      first one, SORV_API_GRANTED: the caller may use that identity
//      (403 "Identity not granted");
//   4. SORV_API_FOUND: the identity named by the first id exists (404 "Identity not found").
// SORV_API_ARGS parses the arguments for handlers that read more of them
// (declaring ids implies it). What a handler checks beyond these it checks
// itself, after them.

enum : uint8_t {
  SORV_API_ADMIN = 1,
  SORV_API_ARGS = 2,
  SORV_API_GRANTED = 4,
  SORV_API_FOUND = 8,
  SORV_API_DHT_READY = 16,
};

constexpr int SORV_API_MAX_IDS = 3;

// A positional argument that must be a 32-byte id. A value that is not a
// byte string is answered `not_bytes` when given, `bad` otherwise; a byte
// string of another length is answered `bad`. `log` (when given) is printed
// before a failure is answered.
struct sorv_api_id_arg {
  int code;
  const char* not_bytes;
  const char* bad;
  const char* log = nullptr;
};

// What the checks found, for the handler: its arguments (parsed when the
// method reads any), the ids read from them, and the identity of id 0 when
// the method asked for SORV_API_FOUND.
struct sorv_api_call {
  sorv_api_args args;
  uint8_t id[SORV_API_MAX_IDS][32];
  sorv_identity* identity = nullptr;
};

typedef void (*sorv_api_fn)(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call);

struct sorv_api_method {
  const char* name;
  sorv_api_fn fn;
  const char* args;  // the texts `methods` reports; may be null
  const char* doc;
  uint8_t needs = 0;
  sorv_api_id_arg ids[SORV_API_MAX_IDS] = {};
};

inline sorv_service_entry* sorv_api_caller_of(sorv_rpc_server_request* req) { return static_cast<sorv_service_entry*>(req->caller); }
inline bool sorv_api_is_admin(sorv_rpc_server_request* req) { return sorv_api_caller_of(req) && sorv_api_caller_of(req)->admin; }

// Answers 403 "Admin permission required" and returns false for other apps.
bool sorv_api_require_admin(sorv_rpc_server_request* req);
// Admin, or the caller's app record grants the uid.
bool sorv_api_may_use(sorv_rpc_server_request* req, const uint8_t uid[32]);
// Answers 403 "Identity not granted" and returns false when not may_use.
bool sorv_api_require_granted(sorv_rpc_server_request* req, const uint8_t uid[32]);

void sorv_api_error(sorv_rpc_server_request* req, int code, const char* msg);
void sorv_api_ack_empty(sorv_rpc_server_request* req);
void sorv_api_ack_bool(sorv_rpc_server_request* req, bool value);
void sorv_api_ack_null(sorv_rpc_server_request* req);
// Answers the finished writer's document; when it failed, `code`/`msg`
// (and the log line, when one is given).
void sorv_api_ack_writer(sorv_rpc_server_request* req, sorv_cbor_writer* w, int code, const char* msg, const char* log = nullptr);

// A list answer: a root array with one map per item. Over a buffer the
// caller lends (sorv_api_list_init) or over `cap` bytes of the heap
// (sorv_api_list_alloc, false after answering 500 `no_memory` when there is
// no memory). Each item is begun with sorv_api_list_item, which returns the
// writer for its fields, and closed with sorv_api_list_item_end;
// sorv_api_list_answer answers the array (or `code`/`msg`, and the log line
// when one is given, when the writer ran out of room) and frees the buffer.
struct sorv_api_list {
  sorv_rpc_server_request* req;
  sorv_cbor_writer w;
  uint8_t* heap;
};
void sorv_api_list_init(sorv_api_list* l, sorv_rpc_server_request* req, uint8_t* buf, size_t cap);
bool sorv_api_list_alloc(sorv_api_list* l, sorv_rpc_server_request* req, size_t cap, const char* no_memory = "Internal error");
inline sorv_cbor_writer* sorv_api_list_item(sorv_api_list* l) {
  sorv_cbor_writer_begin_map_item(&l->w);
  return &l->w;
}
inline void sorv_api_list_item_end(sorv_api_list* l) { sorv_cbor_writer_end(&l->w); }
void sorv_api_list_answer(sorv_api_list* l, int code, const char* msg, const char* log = nullptr);

// Reads argument i as a 32-byte id; otherwise answers `code`/`msg` and
// returns false.
inline bool sorv_api_need_id32(sorv_rpc_server_request* req, const sorv_api_args& a, int i, uint8_t out[32], int code, const char* msg) {
  if (a.id32(i, out)) return true;
  sorv_api_error(req, code, msg);
  return false;
}

// The identity with this uid; otherwise answers 404 "Identity not found"
// and returns null.
sorv_identity* sorv_api_find_identity(sorv_rpc_server_request* req, const uint8_t uid[32]);

// The DHT runs and has bootstrapped; otherwise answers 500 "DHT not
// initialized." or "DHT not ready." and returns false.
bool sorv_api_dht_ready(sorv_rpc_server_request* req, sorv_core_ctx* core);



// Handlers, by family; api.cpp's table names them.
#define SORV_API_HANDLER(fn) void fn(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call)
SORV_API_HANDLER(sorv_api_methods);
SORV_API_HANDLER(sorv_api_version);
SORV_API_HANDLER(sorv_api_permissions);
SORV_API_HANDLER(sorv_api_peer_send);
SORV_API_HANDLER(sorv_api_peer_pin);
SORV_API_HANDLER(sorv_api_peer_unpin);
SORV_API_HANDLER(sorv_api_peer_pins);
SORV_API_HANDLER(sorv_api_identity_export);
SORV_API_HANDLER(sorv_api_identity_signer_create);
SORV_API_HANDLER(sorv_api_identity_signer_remove);
SORV_API_HANDLER(sorv_api_identity_signer_add);
SORV_API_HANDLER(sorv_api_identity_sign);
SORV_API_HANDLER(sorv_api_identity_verify);
SORV_API_HANDLER(sorv_api_identity_verify_genesis);
SORV_API_HANDLER(sorv_api_identity_verify_raw);
SORV_API_HANDLER(sorv_api_identity_verify_response);
SORV_API_HANDLER(sorv_api_identity_create);
SORV_API_HANDLER(sorv_api_identity_list);
SORV_API_HANDLER(sorv_api_identity_get);
SORV_API_HANDLER(sorv_api_identity_update);
SORV_API_HANDLER(sorv_api_identity_remove);
SORV_API_HANDLER(sorv_api_contact_list);
SORV_API_HANDLER(sorv_api_contact_import);
SORV_API_HANDLER(sorv_api_contact_request_send);
SORV_API_HANDLER(sorv_api_contact_request_list);
SORV_API_HANDLER(sorv_api_contact_request_accept);
SORV_API_HANDLER(sorv_api_contact_request_decline);
SORV_API_HANDLER(sorv_api_contact_add);
SORV_API_HANDLER(sorv_api_join_enable);
SORV_API_HANDLER(sorv_api_join_disable);
SORV_API_HANDLER(sorv_api_connection_list);
SORV_API_HANDLER(sorv_api_connection_pool);
SORV_API_HANDLER(sorv_api_connection_apps);
SORV_API_HANDLER(sorv_api_connection_disconnect);
SORV_API_HANDLER(sorv_api_connection_connect);
SORV_API_HANDLER(sorv_api_connection_disconnect_all);
SORV_API_HANDLER(sorv_api_connection_check);
SORV_API_HANDLER(sorv_api_ice_list);
SORV_API_HANDLER(sorv_api_utp_list);
SORV_API_HANDLER(sorv_api_relay_list);
SORV_API_HANDLER(sorv_api_relay_add);
SORV_API_HANDLER(sorv_api_relay_remove);
SORV_API_HANDLER(sorv_api_nearby_list);
SORV_API_HANDLER(sorv_api_nearby_clear);
SORV_API_HANDLER(sorv_api_nearby_announce);
SORV_API_HANDLER(sorv_api_nearby_contact_request);
SORV_API_HANDLER(sorv_api_dht_bootstrap);
SORV_API_HANDLER(sorv_api_dht_status);
SORV_API_HANDLER(sorv_api_dht_announce);
SORV_API_HANDLER(sorv_api_dht_search);
SORV_API_HANDLER(sorv_api_dht_mutable_list);
SORV_API_HANDLER(sorv_api_host_config);
SORV_API_HANDLER(sorv_api_host_get);
SORV_API_HANDLER(sorv_api_host_set_name);
SORV_API_HANDLER(sorv_api_host_skip_acl);
SORV_API_HANDLER(sorv_api_app_list);
SORV_API_HANDLER(sorv_api_app_remove);
SORV_API_HANDLER(sorv_api_app_pending);
SORV_API_HANDLER(sorv_api_app_approve);
SORV_API_HANDLER(sorv_api_app_deny);
SORV_API_HANDLER(sorv_api_app_grant_identity);
SORV_API_HANDLER(sorv_api_app_revoke_identity);
SORV_API_HANDLER(sorv_api_app_set_admin);
SORV_API_HANDLER(sorv_api_app_peers);
SORV_API_HANDLER(sorv_api_app_set_contacts);
SORV_API_HANDLER(sorv_api_app_get_contacts);
SORV_API_HANDLER(sorv_api_admin_request);
SORV_API_HANDLER(sorv_api_admin_response);
SORV_API_HANDLER(sorv_api_admin_requests);

// Admin requests and verify-bridge questions of an app that leaves.
void sorv_api_admin_requests_drop_app(sorv_core_ctx* core, const uint8_t ssid[32]);
void sorv_api_admin_requests_free(sorv_core_ctx* core);
void sorv_api_verify_free(sorv_core_ctx* core);
