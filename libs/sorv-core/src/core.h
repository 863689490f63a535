// The core's process: options, start-up and the one loop, on top of every
// other layer of the core. The instance these run (sorv_core_ctx), with its
// timers, event queue and the services every layer uses of it, is declared
// beneath them all, in platform/platform.h.
//
// Fatal conditions do not exit from deep inside the core: they set
// `exit_status` and the function returns; the loop stops at the end of the
// pass and sorv_core_main ends the process with that status.
#pragma once

#include <cstdint>

#include "app/app.h"
#include "platform/platform.h"

// A fresh core with the default hooks; free with sorv_core_free. Large
// buffers are allocated when they are first needed.
sorv_core_ctx* sorv_core_new();
sorv_core_ctx* sorv_core_new_with_hooks(const sorv_hooks& hooks);
void sorv_core_free(sorv_core_ctx* core);

// The process entry: parses, starts and loops until a fatal condition; the
// return value is the exit status.
int sorv_core_main(int argc, char** argv);

// The pieces of sorv_core_main, for hosts and tests.
// Parses the command line; 0, or -1 with exit_status set (usage, bad option).
int sorv_core_parse_options(sorv_core_ctx* core, int argc, char** argv);
// Start-up steps after the options: initialisation, listeners, transports.
// 0, or -1 with exit_status set.
int sorv_core_start(sorv_core_ctx* core);
// The state kept on disk, as start-up loads it: identities, then apps, then
// this host in every local identity, then the relays. Returns the identity
// load result.
int sorv_core_load_state(sorv_core_ctx* core);
// One pass of the loop.
void sorv_core_run_once(sorv_core_ctx* core);
// Passes until exit_status is set (or a stop is requested); returns it.
//
// A host that runs the core on a thread of its own parses and starts it on
// its own thread first (sorv_core_parse_options, sorv_core_start, then
// sorv_inproc_slot_fd for its end of the in-process pair), then calls
// sorv_core_run on the core's thread. sorv_core_request_stop is the one
// call another thread may make while the loop runs; the loop ends within a
// pass (at most ~100 ms) and returns 0.
//
// A requested stop (or SIGTERM or SIGINT to the core's own process) ends the
// loop between two passes: the listeners close so nothing new comes in, the
// peer links close, and 0 is returned; the databases were written whole at
// every change, so there is nothing left half-written. sorv_core_free then
// closes the app links and what remains.
int sorv_core_run(sorv_core_ctx* core);
void sorv_core_request_stop(sorv_core_ctx* core);
// The stdio transport's early step is wanted ("-t" followed by "stdio").
bool sorv_core_args_want_stdio(int argc, char** argv);
void sorv_core_print_usage(sorv_core_ctx* core, const char* argv0);

// One tick of the core clock: the clock's second, due timers, redialling.
void sorv_core_periodic(sorv_core_ctx* core);

// The event queue's end (sorv_event_push in platform/platform.h).
sorv_event* sorv_event_pop(sorv_core_ctx* core);
void sorv_event_dispatch(sorv_core_ctx* core, sorv_event* ev);

