/*
 * Runs the RPC server that apps call and pushes named signals to its subscribers. A subscription
 * is simply an open request whose op is "signals", so emitting means walking a server's open list
 * and sending on the matching requests. sorv_api_init has to come before sorv_api_register_method,
 * which does nothing while there is no server.
 */
#include "api.h"

#include <cstring>

#include "cbor_helpers.h"
#include "core.h"
#include "login.h"

namespace {

void send_to_app(rpc_server_request* req, const uint8_t* bytes, size_t len, rpc_server* server) {
  auto* entry = static_cast<sorv_service_entry*>(req->caller);
  if (!entry) return;
  send_core_to_app(server->core, entry, bytes, len);
}

rpc_method_entry signals_method = {"signals", sorv_api_signals, nullptr};

// Signal payload: [name] as an indefinite-length array.
size_t signal_payload(const char* name, uint8_t* buf, size_t cap) {
  // Callers take a returned length of 0 as nothing to send.
  cbor_writer w;
  cbor_writer_init(&w, buf, cap);
  cbor_writer_root_array(&w);
  cbor_writer_add_text(&w, name);
  return cbor_writer_finish(&w);
}

bool is_subscription(const rpc_server_request* r) { return strncmp(r->op, "signals", RPC_OP_MAX) == 0; }

// The payload is encoded once and shared by all receivers. The admit test applies to app
// subscribers only; those on c2c_server get the signal unfiltered.
template <typename Pred>
void emit_where(sorv_core_ctx* core, const char* name, Pred admit) {
  uint8_t buf[1024];
  size_t n = signal_payload(name, buf, sizeof buf);
  if (n == 0) return;
  if (core->api_server) {
    for (rpc_server_request* r = core->api_server->open; r;) {
      // Read before the send, so the walk does not depend on r still being linked afterwards.
      rpc_server_request* next = r->next;
      if (is_subscription(r)) {
        auto* entry = sorv_service_find_record(core, r->caller);
        if (entry && admit(entry)) rpc_server_send_sig(r, buf, n);
      }
      r = next;
    }
  }
  if (core->c2c_server) {
    for (rpc_server_request* r = core->c2c_server->open; r;) {
      rpc_server_request* next = r->next;
      if (is_subscription(r)) rpc_server_send_sig(r, buf, n);
      r = next;
    }
  }
}

}  // namespace

void sorv_api_init(sorv_core_ctx* core) {
  if (core->api_server) return;
  core->api_server = rpc_server_new(core, send_to_app);
  if (!core->api_server) return;
  rpc_server_set_name(core->api_server, "core-from-app");
  rpc_server_add_method(core->api_server, &signals_method);
}

void sorv_api_free(sorv_core_ctx* core) {
  rpc_server_free(core->api_server);
  // Cleared so that later emits skip the app side and sorv_api_init can make a new server.
  core->api_server = nullptr;
}

void sorv_api_register_method(sorv_core_ctx* core, rpc_method_entry* entry) {
  if (core->api_server) rpc_server_add_method(core->api_server, entry);
}

void sorv_api_signals(rpc_server_request* req, const uint8_t*, size_t) {
  uint8_t buf[300];
  size_t n = signal_payload("ok", buf, sizeof buf);
  if (n) rpc_server_send_sig(req, buf, n);
}

void sorv_signals_emit(sorv_core_ctx* core, const char* name) {
  emit_where(core, name, [](const sorv_service_entry* e) { return e->admin != 0; });
}

// Admins pass outright; another app needs a record with identity_count above 0, so a count of 1
// admits it for any identity's signal.
void sorv_signals_emit_identity(sorv_core_ctx* core, const char* name) {
  emit_where(core, name, [core](const sorv_service_entry* e) {
    if (e->admin) return true;
    const sorv_app_record* rec = sorv_app_record_find(core, e->ssid);
    return rec && rec->identity_count > 0;
  });
}

void sorv_signals_emit_to_app(sorv_core_ctx* core, const uint8_t ssid[32], const char* name) {
  if (!core->api_server) return;
  uint8_t buf[1024];
  size_t n = signal_payload(name, buf, sizeof buf);
  if (n == 0) return;
  for (rpc_server_request* r = core->api_server->open; r; r = r->next) {
    if (!is_subscription(r)) continue;
    auto* entry = sorv_service_find_record(core, r->caller);
    if (entry && memcmp(entry->ssid, ssid, 32) == 0) {
      rpc_server_send_sig(r, buf, n);
      // Only the first matching subscription of this app is served.
      return;
    }
  }
}

// An ssid with no service entry is refused before grants are consulted, and an admin is accepted
// without asking the app database.
bool sorv_service_may_use_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  const sorv_service_entry* e = sorv_service_find(core, ssid);
  if (!e) return false;
  if (e->admin) return true;
  // Grants per identity are kept by the app database; without it nothing is granted.
  return core->app_records.may_use_identity && core->app_records.may_use_identity(core, ssid, uid);
}
