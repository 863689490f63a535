// Core side of the app login: one login record per app slot, the decision
// (admitted, quarantined until an admin approves, refused) and the registry
// of logged-in apps ("services").
//
// Wire messages, over the app frames of app_server.h:
//   app  -> core  {hello: {pubkey, nonce, name}}
//   core -> app   {hello: {pubkey: host id, nonce}}
//   app  -> core  {auth: {sig}, protocols: [..], permissions: {admin}}
//   core -> app   {auth: {status, appId, sig?, reason?}}
//   core -> app   {type: "signal", signal: "ready"}
//   app  -> core  {ready: true}
// Both signatures cover SHA-256("sorv-app-auth-v1" or "sorv-core-auth-v1" ||
// core nonce || app nonce || core key || app key || app name).
//
// Approvals are remembered in the app records (sorv_app_record_table, kept by
// the store: store/apps_db.h). Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer/peer.h"
#include "store/store.h"

struct sorv_core_ctx;

constexpr int SORV_LOGIN_RECORDS = 32;
constexpr int SORV_APP_NAME_MAX = 31;

// An app's login, one record per app slot: hello (the app's key and nonce)
// → auth (its signature over both nonces, its name and protocols) → ready,
// or pending (waiting for an admin app's answer; the link stays open and
// moves on to ready or denied) or denied (the signed answer says why and
// nothing else is served). No frame other than the login's is taken before
// ready; a slot freed mid-login resets its record, so the next app in that
// slot never inherits a state.
enum sorv_login_state {
  SORV_LOGIN_AWAIT_HELLO = 0,
  SORV_LOGIN_AWAIT_AUTH = 1,
  SORV_LOGIN_PENDING = 2,
  SORV_LOGIN_DENIED = 3,
  SORV_LOGIN_READY = 4,
};

struct sorv_login_record {
  int32_t state;
  uint8_t app_key[32];
  uint8_t app_nonce[32];
  uint8_t core_nonce[32];
  char name[32];
  uint8_t ssid[32];
  char protocols[SORV_PROTO_COUNT_MAX][SORV_PROTO_MAX + 1];
  uint8_t protocol_count;
  uint8_t admin;
};



// One frame of a slot that is not logged in. 0: taken, the link stays; 1:
// the app server closes the link.
int sorv_service_login(sorv_core_ctx* core, int slot, bool inproc, const uint8_t* frame, size_t len);
void sorv_service_auth_digest(const sorv_login_record* rec, const uint8_t host_id[32], const char* context,
                              uint8_t out[32]);
// Sends {auth: {status, appId, sig?, reason?}}; 0, or -1 when it could not be
// built or signed.
int sorv_service_send_auth(sorv_core_ctx* core, int slot, const char* status, const char* reason, bool sign);
void sorv_service_ready(sorv_core_ctx* core, int slot, const sorv_app_record* record);
int sorv_service_approve(sorv_core_ctx* core, const uint8_t app_id[32]);
int sorv_service_deny(sorv_core_ctx* core, const uint8_t app_id[32]);
void sorv_login_reset(sorv_core_ctx* core, int slot);

struct sorv_pending_login {
  uint8_t app_id[32];
  char name[32];
  char protocols[SORV_PROTO_COUNT_MAX][SORV_PROTO_MAX + 1];
  uint8_t protocol_count;
  uint8_t admin;
};
int sorv_login_list_pending(const sorv_core_ctx* core, sorv_pending_login* out, int capacity);

// Service registry.
sorv_service_entry* sorv_core_get_service_registry(sorv_core_ctx* core);
sorv_service_entry* sorv_service_find(sorv_core_ctx* core, const uint8_t ssid[32]);
sorv_service_entry* sorv_service_find_record(sorv_core_ctx* core, const void* ptr);
int sorv_service_register(sorv_core_ctx* core, const sorv_app_record* record);
void sorv_service_remove(sorv_core_ctx* core, const uint8_t ssid[32]);
// Delivers one payload to the app of a service entry.
void sorv_send_core_to_app(sorv_core_ctx* core, const sorv_service_entry* entry, const uint8_t* data, size_t len);
// The same for a payload given in pieces (see sorv_frame_part).
void sorv_send_core_to_app_parts(sorv_core_ctx* core, const sorv_service_entry* entry, const sorv_frame_part* parts,
                            int count);

// A logged-in app's frame: {ready: true/false} is handled here, everything
// else goes to the app API server with the service entry as caller.
void sorv_core_handle_app_frame(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* frame, size_t len);
