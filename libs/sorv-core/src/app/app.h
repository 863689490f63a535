// App: everything between the core and the apps on its own host. It owns the
// app server (the transports apps connect over, the slots with their buffers
// and flow control, the frame parser), the login (the decision on each app
// and the registry of logged-in apps) and the app API with its methods and
// signals, served with the peer layer's RPC engine. The core's end of the
// login as a library of its own (sorv-core/app_auth.h) runs a whole core,
// so the loop makes it.
//
// Only the loop, above it, includes this folder, and it calls the app
// server (app_server.h: transports, slots, the frame parser), the login's
// registry and delivery (login.h), the API's creation and signals (api.h)
// and the state's creation, teardown and registry of services
// (app_state.h). What the API's handlers share (api_util.h) is the folder's
// alone. The layers below reach the app layer through the calls the loop
// fills in at creation (sorv_core_ctx::peer_calls and store_calls,
// platform/platform.h): the signals, the registry of logged-in apps and
// delivery of frames to them. Files in this folder include the headers they
// use, never this one. Core thread only.
#pragma once

#include "api.h"
#include "app_server.h"
#include "app_state.h"
#include "login.h"
