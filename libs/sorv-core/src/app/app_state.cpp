/*
 * Creates and frees the app layer's state, giving null instead of an exception when memory runs
 * out, and opens its service table and login deadline to other code.
 */
#include "app_state.h"

#include <cstring>
#include <new>

#include "platform/platform.h"

sorv_app_state* sorv_app_state_new() { return new (std::nothrow) sorv_app_state(); }

void sorv_app_state_free(sorv_app_state* state) { delete state; }

sorv_service_entry (&sorv_service_table(sorv_core_ctx* core))[SORV_SERVICES] { return core->app->services; }

void sorv_service_table_clear(sorv_core_ctx* core) { memset(core->app->services, 0, sizeof core->app->services); }

void sorv_app_set_login_deadline(sorv_core_ctx* core, uint32_t ms) { core->app->server.login_deadline_ms = ms; }
