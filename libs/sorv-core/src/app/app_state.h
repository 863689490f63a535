// The app layer's state: one sorv_app_state per core, reached through the
// core's one pointer sorv_core_ctx::app, made with the core
// (sorv_app_state_new) and freed with it; only the files of the app layer
// touch its fields. The rest of the core reaches the registry of services
// and the login deadline through the functions at the end of this header.
// Core thread only.
#pragma once

#include <cstdint>

#include "app_server.h"
#include "login.h"
#include "peer/peer.h"

struct sorv_core_ctx;
struct sorv_rpc_server;
struct sorv_rpc_method_entry;
struct sorv_admin_request;
struct sorv_verify_pending;

struct sorv_app_state {
  sorv_app_server server;

  // Login records and service registry.
  sorv_login_record logins[SORV_LOGIN_RECORDS] = {};
  sorv_service_entry services[SORV_SERVICES] = {};
  // {ready: true} frames received from logged-in apps.
  uint32_t app_ready_count = 0;

  // The app API ("core-from-app") and its method entries.
  sorv_rpc_server* api_server = nullptr;
  sorv_rpc_method_entry* api_methods = nullptr;

  // Admin requests waiting for the admin app, and the verify bridge's open
  // questions.
  sorv_admin_request* admin_requests = nullptr;
  uint32_t admin_request_counter = 0;
  sorv_verify_pending* verify_pending = nullptr;
  int32_t verify_counter = 0;
};

// Null when there is no memory. The API server and its questions are
// released by sorv_api_free before the state is.
sorv_app_state* sorv_app_state_new();
void sorv_app_state_free(sorv_app_state* state);

// The registry of logged-in services, SORV_SERVICES entries (slots not in
// use are zero).
sorv_service_entry (&sorv_service_table(sorv_core_ctx* core))[SORV_SERVICES];
// Forgets every registered service (at start, before any app logs in).
void sorv_service_table_clear(sorv_core_ctx* core);
// The deadline a connected app has to log in, in milliseconds.
void sorv_app_set_login_deadline(sorv_core_ctx* core, uint32_t ms);
