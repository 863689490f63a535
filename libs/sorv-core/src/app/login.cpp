/*
 * Takes an app from its first frame to a registered service, and back out again. Each connection
 * slot has a login record whose state picks the handler for the next frame: hello exchanges keys
 * and nonces, auth proves the key and carries the request, and decide() then admits, refuses or
 * parks the app. A parked login is settled later by sorv_service_approve or sorv_service_deny.
 * Every admission ends in sorv_service_ready, which fills a registry entry from the stored app
 * record; the sending functions address an app by that entry's ssid.
 */
#include "login.h"

#include <cstring>

#include "api.h"
#include "app_server.h"
#include "cbor_helpers.h"
#include "cbor_read.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "store/store.h"
#include "app_state.h"


// ---- app records ----------------------------------------------------------

namespace {

constexpr const char* kRegistryFull = "too many apps are connected to sorv-core";
constexpr const char* kQuarantineFull = "too many apps are waiting for approval; try again later";

// Must be asked before sorv_service_ready, which marks the login ready even when registration
// fails.
bool registry_has_room(sorv_core_ctx* core) {
  for (const auto& e : core->app->services)
    if (!sorv_service_in_use(&e)) return true;
  return false;
}

void save_records(sorv_core_ctx* core) {
  if (sorv_app_records(core)->save) sorv_app_records(core)->save(core);
}

// Records the login's request (name, admin, protocols) as approved.
sorv_app_record* record_approval(sorv_core_ctx* core, const sorv_login_record& rec) {
  // The whole request replaces what was stored, so a protocol the app no longer asks for is
  // dropped, and an earlier denial is lifted. Null means no record could be had and nothing was
  // saved.
  sorv_app_record* r = sorv_app_record_upsert(core, rec.ssid);
  if (!r) return nullptr;
  memcpy(r->name, rec.name, sizeof r->name);
  r->admin = rec.admin;
  r->protocol_count = rec.protocol_count;
  memcpy(r->protocols, rec.protocols, sizeof r->protocols);
  r->denied = 0;
  save_records(core);
  return r;
}

// Tells whether a stored approval covers this request. Protocol order does not matter, but the
// counts must agree: a record of {a, b} covers {b, a}, yet not {a}, as 1 differs from 2. Admin
// counts only when asked for, so an admin record also covers a request without it.
bool record_matches(const sorv_app_record& r, const sorv_login_record& rec) {
  if (r.protocol_count != rec.protocol_count) return false;
  for (int i = 0; i < rec.protocol_count; i++) {
    bool found = false;
    for (int j = 0; j < r.protocol_count; j++)
      if (strncmp(rec.protocols[i], r.protocols[j], SORV_PROTO_MAX) == 0) found = true;
    if (!found) return false;
  }
  return !rec.admin || r.admin;
}

// Reads a byte string of exactly `n` bytes at a path.
bool read_fixed(const uint8_t* frame, size_t len, const char* path, uint8_t* out, size_t n) {
  sorv_cbor_reader r;
  CborValue v;
  if (sorv_cbor_reader_find(&r, frame, len, path, &v) != 0) return false;
  size_t got = 0;
  // The pointer leads into the frame itself. It is null for another type and for a string sent in
  // chunks, so both are refused just like a wrong length.
  const uint8_t* p = sorv_cbor_value_bytes_ptr(&v, &got);
  if (!p || got != n) return false;
  memcpy(out, p, n);
  return true;
}

bool is_map_at(const uint8_t* frame, size_t len, const char* path) {
  sorv_cbor_reader r;
  CborValue v;
  return sorv_cbor_reader_find(&r, frame, len, path, &v) == 0 && sorv_cbor_value_type(&v) == CborMapType;
}

// Stores the app's key, nonce and name, then answers with the core's key and nonce. The record
// moves on to the auth step only once the answer has been built; any failure returns 1 and leaves
// the state as it was.
int handle_hello(sorv_core_ctx* core, int slot, sorv_login_record& rec, const uint8_t* frame, size_t len) {
  uint8_t key[32], nonce[32];
  sorv_cbor_reader r;
  CborValue name_v;
  const char* name = nullptr;
  size_t name_len = 0;
  // The name is read last and stays null if any earlier field is missing or malformed, so the one
  // test below covers the whole message.
  if (is_map_at(frame, len, "hello") && read_fixed(frame, len, "hello.pubkey", key, 32) &&
      read_fixed(frame, len, "hello.nonce", nonce, 32) &&
      sorv_cbor_reader_find(&r, frame, len, "hello.name", &name_v) == 0)
    name = sorv_cbor_value_text_ptr(&name_v, &name_len);
  if (!name) {
    sorv_platform_printf(core, "app auth: slot %d: expected hello { pubkey, nonce, name }\n", slot);
    return 1;
  }
  // A zero byte inside the name is refused because the name is used as a C string from here on:
  // "ab", zero, "cd" would enter the signed digest as "ab" only.
  if (name_len < 1 || name_len > SORV_APP_NAME_MAX || memchr(name, 0, name_len)) {
    sorv_platform_printf(core, "app auth: slot %d: app name must be 1..%d bytes\n", slot, SORV_APP_NAME_MAX);
    return 1;
  }
  memcpy(rec.app_key, key, 32);
  memcpy(rec.app_nonce, nonce, 32);
  // Clearing the field first keeps the name terminated, since at most 31 of its 32 bytes are
  // filled.
  memset(rec.name, 0, sizeof rec.name);
  memcpy(rec.name, name, name_len);
  // A new nonce for each hello ties the signature expected in the auth frame to this one login.
  sorv_platform_fill_random(core, rec.core_nonce, 32);
  uint8_t host_id[32];
  sorv_core_get_host_id(core, host_id);
  // The answer takes 91 bytes: 34 for each of the two 32-byte strings with their heads, 19 for the
  // three keys and 4 for opening and closing two maps.
  uint8_t buf[128];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_begin_map(&w, "hello");
  sorv_cbor_writer_put_bytes(&w, "pubkey", host_id, 32);
  sorv_cbor_writer_put_bytes(&w, "nonce", rec.core_nonce, 32);
  sorv_cbor_writer_end(&w);
  // The writer remembers its first error, so a failure in any of the unchecked calls above shows
  // up here as length 0.
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) return 1;
  sorv_app_server_send_to_slot(core, slot, buf, static_cast<uint32_t>(n));
  rec.state = SORV_LOGIN_AWAIT_AUTH;
  return 0;
}

// An app the registry cannot take would be admitted and then never served:
// it is refused, signed, with a reason it can show instead.
int refuse_full(sorv_core_ctx* core, int slot, sorv_login_record& rec) {
  rec.state = SORV_LOGIN_DENIED;
  sorv_platform_printf(core, "App registry full; cannot register %s\n", rec.name);
  // Returning 0 keeps the link open so that the app can read the reason; its later frames are
  // ignored in the denied state.
  return sorv_service_send_auth(core, slot, "denied", kRegistryFull, true) == 0 ? 0 : 1;
}

// Room is checked before the approval is stored, so an app refused here leaves no record behind.
// If the answer cannot be signed or built, the approval is already saved and the next login can be
// admitted from it.
int approve(sorv_core_ctx* core, int slot, sorv_login_record& rec, const char* note) {
  if (!registry_has_room(core)) return refuse_full(core, slot, rec);
  sorv_platform_printf(core, "app auth: %s approved: %s%s\n", rec.name, note, rec.admin ? " (admin)" : "");
  sorv_app_record* r = record_approval(core, rec);
  if (!r) return 1;
  if (sorv_service_send_auth(core, slot, "approved", nullptr, true) != 0) return 1;
  sorv_service_ready(core, slot, r);
  return 0;
}

// The order of the checks matters: a duplicate or an app denied earlier is refused before any rule
// that admits, so a stored denial also holds for in-process apps and in approve-all mode.
int decide(sorv_core_ctx* core, int slot, bool inproc, sorv_login_record& rec) {
  // An app identity may be connected once, whether it is registered or still waiting in another
  // slot. This also means pending_slot has at most one match to find.
  bool taken = sorv_service_find(core, rec.ssid) != nullptr;
  for (int i = 0; i < SORV_LOGIN_RECORDS && !taken; i++)
    if (i != slot && core->app->logins[i].state == SORV_LOGIN_PENDING && memcmp(core->app->logins[i].ssid, rec.ssid, 32) == 0)
      taken = true;
  if (taken) {
    rec.state = SORV_LOGIN_DENIED;
    return sorv_service_send_auth(core, slot, "denied", "this app is already connected", true) == 0 ? 0 : 1;
  }
  sorv_app_record* known = sorv_app_record_find(core, rec.ssid);
  if (known && known->denied) {
    rec.state = SORV_LOGIN_DENIED;
    return sorv_service_send_auth(core, slot, "denied", "denied by the user", true) == 0 ? 0 : 1;
  }
  if (inproc || core->approve_all_apps)
    return approve(core, slot, rec, core->approve_all_apps ? "approve-all (-Q)" : "in-process host");
  // The registry entry is made from the stored record and nothing is saved again. A request that
  // differs, say by one new protocol, falls through and needs approval like that of an unknown
  // app.
  if (known && record_matches(*known, rec)) {
    if (!registry_has_room(core)) return refuse_full(core, slot, rec);
    if (sorv_service_send_auth(core, slot, "approved", nullptr, true) != 0) return 1;
    sorv_service_ready(core, slot, known);
    return 0;
  }
  // With no admin app on record there is nobody to answer a pending request, so the first one
  // asking for admin is let in directly.
  if (rec.admin && !sorv_app_records_any_admin(core)) return approve(core, slot, rec, "first admin app claims the core");
  // This login is not yet pending itself, so the count covers the others only, and no more than
  // SORV_APP_PENDING_MAX can wait at once.
  int waiting = 0;
  for (const auto& other : core->app->logins)
    if (other.state == SORV_LOGIN_PENDING) waiting++;
  if (waiting >= SORV_APP_PENDING_MAX) {
    rec.state = SORV_LOGIN_DENIED;
    sorv_platform_printf(core, "app auth: %s refused: %d apps already wait for an admin app's approval\n", rec.name,
                         waiting);
    return sorv_service_send_auth(core, slot, "denied", kQuarantineFull, true) == 0 ? 0 : 1;
  }
  rec.state = SORV_LOGIN_PENDING;
  sorv_platform_printf(core, "app auth: %s is quarantined until an admin app approves it\n", rec.name);
  if (sorv_service_send_auth(core, slot, "pending", nullptr, true) != 0) return 1;
  // Announces a change of the pending list. The same signal follows when a login leaves the list
  // by approval, denial or reset.
  sorv_signals_emit(core, "app.pending");
  return 0;
}

// Checks the app's signature, derives its identity and reads what it asks for, then leaves the
// outcome to decide(). A malformed frame or a bad signature returns 1, which closes the link.
int handle_auth(sorv_core_ctx* core, int slot, bool inproc, sorv_login_record& rec, const uint8_t* frame,
                size_t len) {
  uint8_t sig[64];
  if (!is_map_at(frame, len, "auth") || !read_fixed(frame, len, "auth.sig", sig, 64)) {
    sorv_platform_printf(core, "app auth: slot %d: expected auth { sig }\n", slot);
    return 1;
  }
  uint8_t host_id[32];
  sorv_core_get_host_id(core, host_id);
  uint8_t digest[32];
  // The digest is rebuilt from the values kept since hello. Its context differs from the one
  // sorv_service_send_auth uses, so a signature made by one side cannot pass as the other's.
  sorv_service_auth_digest(&rec, host_id, "sorv-app-auth-v1", digest);
  if (sorv_ed25519_verify(sig, digest, 32, rec.app_key) != 1) {
    sorv_platform_printf(core, "app auth: slot %d (%s): bad signature\n", slot, rec.name);
    return 1;
  }
  // The identity is the hash of the key, so an app that changes its name but keeps its key is
  // still the same app to the records and the registry.
  sorv_sha256(rec.app_key, 32, rec.ssid);
  sorv_cbor_reader r;
  CborValue v;
  // Protocols are gathered here and copied to the record only when the entire list is valid. The
  // array starts zeroed and each row has one spare byte, so every entry ends in a zero.
  char protocols[SORV_PROTO_COUNT_MAX][SORV_PROTO_MAX + 1] = {};
  int count = 0;
  // A missing list, or a value that is not an array, counts as no protocols rather than as an
  // error.
  if (sorv_cbor_reader_find(&r, frame, len, "protocols", &v) == 0 && sorv_cbor_value_type(&v) == CborArrayType) {
    CborValue it;
    bool ok = sorv_cbor_value_enter_array(&v, &it) == 0;
    while (ok && !sorv_cbor_value_at_end(&it)) {
      size_t n = 0;
      const char* p = sorv_cbor_value_text_ptr(&it, &n);
      // One bad entry rejects the whole login: not plain text, empty, too long, one too many, or
      // holding a zero byte that would cut it short in later string compares.
      if (!p || n < 1 || n > SORV_PROTO_MAX || count >= SORV_PROTO_COUNT_MAX || memchr(p, 0, n)) {
        ok = false;
        break;
      }
      memcpy(protocols[count], p, n);
      count++;
      if (sorv_cbor_value_advance(&it) != 0) ok = false;
    }
    if (!ok) {
      sorv_platform_printf(core, "app auth: %s: at most %d protocols of 1..%d bytes\n", rec.name,
                           SORV_PROTO_COUNT_MAX, SORV_PROTO_MAX);
      return 1;
    }
  }
  memcpy(rec.protocols, protocols, sizeof rec.protocols);
  rec.protocol_count = static_cast<uint8_t>(count);
  bool admin = false;
  // Admin has to be asked for with a true boolean; a missing or differently typed value leaves it
  // off.
  rec.admin = 0;
  if (sorv_cbor_reader_find(&r, frame, len, "permissions.admin", &v) == 0 && sorv_cbor_value_get_bool(&v, &admin) == 0)
    rec.admin = admin ? 1 : 0;
  return decide(core, slot, inproc, rec);
}

// Gives -1 when the app has gone or was already answered, so an admin's late answer changes
// nothing.
int pending_slot(sorv_core_ctx* core, const uint8_t app_id[32]) {
  for (int i = 0; i < SORV_LOGIN_RECORDS; i++)
    if (core->app->logins[i].state == SORV_LOGIN_PENDING && memcmp(core->app->logins[i].ssid, app_id, 32) == 0) return i;
  return -1;
}

}  // namespace

// ---- login ----------------------------------------------------------------

void sorv_service_auth_digest(const sorv_login_record* rec, const uint8_t host_id[32], const char* context,
                              uint8_t out[32]) {
  // Both sides must hash the same bytes in this order, without separators or terminating zeros.
  // For the app's 16-byte context and a 4-byte name that is 16 + 4 * 32 + 4 = 148 bytes. The name,
  // the only part that varies under a given context, comes last.
  sorv_sha256_ctx c;
  sorv_sha256_start(&c);
  sorv_sha256_update(&c, reinterpret_cast<const uint8_t*>(context), strlen(context));
  sorv_sha256_update(&c, rec->core_nonce, 32);
  sorv_sha256_update(&c, rec->app_nonce, 32);
  sorv_sha256_update(&c, host_id, 32);
  sorv_sha256_update(&c, rec->app_key, 32);
  sorv_sha256_update(&c, reinterpret_cast<const uint8_t*>(rec->name), strnlen(rec->name, SORV_APP_NAME_MAX));
  sorv_sha256_finish(&c, out);
}

int sorv_service_login(sorv_core_ctx* core, int slot, bool inproc, const uint8_t* frame, size_t len) {
  if (slot < 0 || slot >= SORV_LOGIN_RECORDS) return 1;
  sorv_login_record& rec = core->app->logins[slot];
  // A frame sent out of turn fails in the handler of the current state: an auth frame sent first
  // has no hello map, so handle_hello returns 1.
  switch (rec.state) {
    case SORV_LOGIN_AWAIT_HELLO: return handle_hello(core, slot, rec, frame, len);
    case SORV_LOGIN_AWAIT_AUTH: return handle_auth(core, slot, inproc, rec, frame, len);
    default: return 0;  // pending, denied: the app waits or closes
  }
}

int sorv_service_send_auth(sorv_core_ctx* core, int slot, const char* status, const char* reason, bool sign) {
  if (slot < 0 || slot >= SORV_LOGIN_RECORDS) return -1;
  const sorv_login_record& rec = core->app->logins[slot];
  uint8_t sig[64];
  // Answers given while the auth frame is being handled are signed; those that follow an admin's
  // decision are sent without a signature.
  if (sign) {
    uint8_t host_id[32], digest[32];
    sorv_core_get_host_id(core, host_id);
    sorv_service_auth_digest(&rec, host_id, "sorv-core-auth-v1", digest);
    if (sorv_core_host_sign(core, digest, 32, sig) != 0) {
      sorv_platform_printf(core, "app auth: %s: the host key could not sign the answer\n", rec.name);
      return -1;
    }
  }
  // The longest answer used here, a signed denial with the 55-byte quarantine reason, takes 197
  // bytes. A reason too long for the buffer makes the writer report 0, and nothing is sent.
  uint8_t buf[256];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_begin_map(&w, "auth");
  sorv_cbor_writer_put_text(&w, "status", status);
  sorv_cbor_writer_put_bytes(&w, "appId", rec.ssid, 32);
  if (sign) sorv_cbor_writer_put_bytes(&w, "sig", sig, 64);
  if (reason) sorv_cbor_writer_put_text(&w, "reason", reason);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) return -1;
  sorv_app_server_send_to_slot(core, slot, buf, static_cast<uint32_t>(n));
  return 0;
}

// Completes an admission; callers send the approved status first, so the app sees that before the
// ready signal. A failed registration is only logged and the state still becomes ready.
void sorv_service_ready(sorv_core_ctx* core, int slot, const sorv_app_record* record) {
  sorv_login_record& rec = core->app->logins[slot];
  sorv_app_slot_set_login(core, slot, record->ssid);
  if (sorv_service_register(core, record) != 1) sorv_platform_printf(core, "app auth: could not register %s\n", rec.name);
  rec.state = SORV_LOGIN_READY;
  uint8_t buf[64];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "type", "signal");
  sorv_cbor_writer_put_text(&w, "signal", "ready");
  size_t n = sorv_cbor_writer_finish(&w);
  if (n) sorv_app_server_send_to_slot(core, slot, buf, static_cast<uint32_t>(n));
}

int sorv_service_approve(sorv_core_ctx* core, const uint8_t app_id[32]) {
  int slot = pending_slot(core, app_id);
  if (slot < 0) return -1;
  sorv_login_record& rec = core->app->logins[slot];
  // The approval is stored before the room check, unlike in approve(). If the registry is full the
  // app is refused now, but an unchanged request is admitted at a later login without asking
  // again.
  sorv_app_record* r = record_approval(core, rec);
  if (!r) return -1;
  if (!registry_has_room(core)) {
    sorv_platform_printf(core, "App registry full; cannot register %s\n", rec.name);
    rec.state = SORV_LOGIN_DENIED;
    sorv_app_slot_login_refused(core, slot);
    sorv_service_send_auth(core, slot, "denied", kRegistryFull, false);
    sorv_signals_emit(core, "app.pending");
    return 0;
  }
  sorv_platform_printf(core, "app auth: %s approved by an admin app%s\n", rec.name, rec.admin ? " (admin)" : "");
  sorv_service_send_auth(core, slot, "approved", nullptr, false);
  sorv_service_ready(core, slot, r);
  sorv_signals_emit(core, "app.pending");
  return 0;
}

int sorv_service_deny(sorv_core_ctx* core, const uint8_t app_id[32]) {
  int slot = pending_slot(core, app_id);
  if (slot < 0) return -1;
  sorv_login_record& rec = core->app->logins[slot];
  sorv_app_record* r = sorv_app_record_upsert(core, rec.ssid);
  if (!r) return -1;
  // A name already on record is kept; only a record without one takes the name from this login.
  if (!r->name[0]) memcpy(r->name, rec.name, sizeof r->name);
  // The denial outlives this connection: decide() finds it at the next login and refuses without
  // asking an admin.
  r->denied = 1;
  r->admin = 0;
  save_records(core);
  // The state changes before the signal goes out, so a listener that fetches the pending list no
  // longer finds this login.
  rec.state = SORV_LOGIN_DENIED;
  sorv_app_slot_login_refused(core, slot);
  sorv_service_send_auth(core, slot, "denied", "denied by the user", false);
  sorv_signals_emit(core, "app.pending");
  return 0;
}

void sorv_login_reset(sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_LOGIN_RECORDS) return;
  // Has to be read before the wipe, which sets the state to zero, SORV_LOGIN_AWAIT_HELLO, and so
  // readies the slot for its next app.
  bool was_pending = core->app->logins[slot].state == SORV_LOGIN_PENDING;
  sorv_zeroize(&core->app->logins[slot], sizeof(sorv_login_record));
  if (was_pending) sorv_signals_emit(core, "app.pending");
}

// Copies at most `capacity` waiting logins and returns how many were written, so a full result may
// mean that more are waiting.
int sorv_login_list_pending(const sorv_core_ctx* core, sorv_pending_login* out, int capacity) {
  int n = 0;
  for (const auto& rec : core->app->logins) {
    if (rec.state != SORV_LOGIN_PENDING || n >= capacity) continue;
    sorv_pending_login& p = out[n++];
    memcpy(p.app_id, rec.ssid, 32);
    memcpy(p.name, rec.name, sizeof p.name);
    memcpy(p.protocols, rec.protocols, sizeof p.protocols);
    p.protocol_count = rec.protocol_count;
    p.admin = rec.admin;
  }
  return n;
}

// ---- service registry -----------------------------------------------------

sorv_service_entry* sorv_core_get_service_registry(sorv_core_ctx* core) { return core->app->services; }

sorv_service_entry* sorv_service_find(sorv_core_ctx* core, const uint8_t ssid[32]) {
  for (auto& e : core->app->services)
    if (sorv_service_in_use(&e) && memcmp(e.ssid, ssid, 32) == 0) return &e;
  return nullptr;
}

// Checks a kept pointer by comparing addresses, without reading through it. A match says the slot
// is in use, not that it still belongs to the same app.
sorv_service_entry* sorv_service_find_record(sorv_core_ctx* core, const void* ptr) {
  for (auto& e : core->app->services)
    if (&e == ptr && sorv_service_in_use(&e)) return &e;
  return nullptr;
}

// Returns 1 only when a new entry was made; an app already present and a full table both give 0.
int sorv_service_register(sorv_core_ctx* core, const sorv_app_record* record) {
  if (sorv_service_find(core, record->ssid)) {
    sorv_platform_printf(core, "App %s was already registered\n", record->name);
    return 0;
  }
  for (auto& e : core->app->services) {
    if (sorv_service_in_use(&e)) continue;
    e = sorv_service_entry{};
    memcpy(e.ssid, record->ssid, 32);
    snprintf(e.name, sizeof e.name, "%s", record->name[0] ? record->name : "?");
    // The entry takes the first two protocols only; any further ones remain in the app record.
    if (record->protocol_count > 0) snprintf(e.protocol1, sizeof e.protocol1, "%s", record->protocols[0]);
    if (record->protocol_count > 1) snprintf(e.protocol2, sizeof e.protocol2, "%s", record->protocols[1]);
    e.admin = record->admin;
    sorv_core_request_peers_all(core);
    return 1;
  }
  sorv_platform_printf(core, "App registry full; cannot register %s\n", record->name);
  return 0;
}

void sorv_service_remove(sorv_core_ctx* core, const uint8_t ssid[32]) {
  sorv_service_entry* e = sorv_service_find(core, ssid);
  if (!e) {
    sorv_platform_printf(core, "Error: Could not find a service entry with the specified ssid\n");
    return;
  }
  sorv_signals_emit(core, "app");
  // This call and those after it are given the entry itself, so it may be cleared only once they
  // are done.
  sorv_core_send_service_online(core, e, false);
  sorv_core_announce_local_service(core, e, false);
  // Requests end while their caller still reads as in use (end callbacks may look).
  sorv_api_cancel_for_service(core, e);
  *e = sorv_service_entry{};
}

void sorv_send_core_to_app(sorv_core_ctx* core, const sorv_service_entry* entry, const uint8_t* data, size_t len) {
  if (len == 0) {
    sorv_platform_printf(core, "send_core_to_app with data length 0!\n");
    return;
  }
  if (!sorv_app_transports_configured(core))
    sorv_send_core_to_app_via_tcp(core, entry->ssid, data, static_cast<uint32_t>(len));
  else
    sorv_app_send_by_ssid(core, entry->ssid, data, static_cast<uint32_t>(len));
}

void sorv_send_core_to_app_parts(sorv_core_ctx* core, const sorv_service_entry* entry, const sorv_frame_part* parts,
                            int count) {
  size_t len = 0;
  // The sum serves only to refuse an empty payload. Single empty parts are fine: lengths 0, 5 and
  // 0 add up to 5 and are sent.
  for (int i = 0; i < count; i++) len += parts[i].len;
  if (len == 0) {
    sorv_platform_printf(core, "send_core_to_app with data length 0!\n");
    return;
  }
  // The legacy listener and the transports both hand the frame to the first
  // slot of this app.
  sorv_app_send_parts_by_ssid(core, entry->ssid, parts, count);
}

// On {ready: true} the app is announced as online, is told about connected peers, and is then
// announced as a local service.
void sorv_core_handle_app_frame(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* frame, size_t len) {
  static const char* const ready_key = "ready";
  CborParser parser;
  CborValue v;
  bool ready = false;
  if (sorv_rd_find_many_in(frame, len, &ready_key, 1, &parser, &v, nullptr) == 1 &&
      sorv_cbor_value_get_bool(&v, &ready) == 0) {
    if (!ready) {
      sorv_platform_printf(core, "'ready: false' from service, what does that mean?!\n");
      return;
    }
    core->app->app_ready_count++;
    sorv_signals_emit(core, "app");
    if (sorv_service_entry* e = sorv_service_find(core, ssid)) sorv_core_send_service_online(core, e, true);
    // Every entitled app hears about every remote service again.
    for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
      if (c->state == SORV_CONN_CONNECTED) sorv_core_notify_peer_online(core, c, true);
    }
    // Looked up afresh after the notifications instead of relying on the entry found before them.
    sorv_service_entry* e = sorv_service_find(core, ssid);
    if (!e) {
      sorv_platform_printf(core, "Error getting service entry\n");
      return;
    }
    sorv_core_announce_local_service(core, e, true);
    return;
  }
  // A frame whose "ready" is not a boolean, such as {ready: 1}, also ends up here.
  sorv_api_receive(core, ssid, frame, len);
}
