// App: everything between the core and the apps on its own host. It owns the
// app server (the transports apps connect over, the slots with their buffers
// and flow control, the frame parser), the login (the decision on each app
// and the registry of logged-in apps), the RPC engine and the app API with
// its methods and signals, and the core's end of the login as a library of
// its own (sorv-core/app_auth.h).
//
// The other subsystems get from here: sending frames to an app slot, the
// login's records of apps and services, the RPC engine (a peer connection
// carries core-to-core RPC over it), the API's signals, and the handler kit
// of the API for the methods whose handlers live beside the state they
// report.
#pragma once

#include "app_server.h"
#include "login.h"
#include "rpc.h"
#include "api.h"
// Last: the handler kit reaches back to the loop's context and the store.
#include "api_util.h"
