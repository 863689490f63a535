// The app API server ("core-from-app") and the signals pushed to apps.
//
// sorv_api_init creates the server and registers the 70 methods; its replies go back to the calling app
// through sorv_send_core_to_app. Method handlers register through
// sorv_api_register_method (the API's method families plug in there); this
// module itself serves `signals`, the subscription every signal travels on.
// Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer/peer.h"

struct sorv_core_ctx;

void sorv_api_init(sorv_core_ctx* core);
void sorv_api_free(sorv_core_ctx* core);
void sorv_api_register_method(sorv_core_ctx* core, sorv_rpc_method_entry* entry);
// A frame of a logged-in app (not its ready message): to the server with the
// app's service entry as caller; dropped when the ssid has no service.
void sorv_api_receive(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* frame, size_t len);
// Ends every open request of a departing app (and drops its admin requests).
void sorv_api_cancel_for_service(sorv_core_ctx* core, struct sorv_service_entry* entry);

// Handler of `signals`: answers {data: ["ok"], sig: id} and keeps the request open.
void sorv_api_signals(sorv_rpc_server_request* req, const uint8_t* args, size_t args_len);

// To every `signals` subscriber of an admin app, then to peer cores.
void sorv_signals_emit(sorv_core_ctx* core, const char* name);
// As above, but also apps that hold at least one granted identity.
void sorv_signals_emit_identity(sorv_core_ctx* core, const char* name);
// To every `signals` subscription of one app, and nobody else.
void sorv_signals_emit_to_app(sorv_core_ctx* core, const uint8_t ssid[32], const char* name);
// A prepared sig payload to every `signals` subscription of an admin app;
// returns how many received it.
int sorv_signals_send_admin(sorv_core_ctx* core, const uint8_t* payload, size_t len);
// A prepared sig payload to the first subscription of one app; false when it has none.
bool sorv_signals_send_to_app(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, size_t len);
// The service of the ssid is registered and is admin or was granted the identity.
bool sorv_service_may_use_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
