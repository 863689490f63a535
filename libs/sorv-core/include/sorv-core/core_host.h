// A core hosted on a thread of an app's own process.
//
// The app talks to such a core only over the in-process transport: the core
// makes a socket pair per in-process slot and keeps the app's ends in its
// own tables, which no other thread may read while the loop runs. The host
// routine therefore hands the app end of slot 0 out through an atomic the
// host owns: -1 until the core has started, the descriptor from then on,
// and -1 again once the core has ended and closed it.
#pragma once

#include <atomic>

// Parses `argv`, starts the core, publishes the app end of in-process slot 0
// into `slot0_app_fd` (when the command line made one), then runs the loop
// on the calling thread until the core stops. Returns the core's exit
// status, as sorv_core_main would. The process's signal dispositions and
// standard streams are left as the host set them.
int sorv_core_host_run(int argc, char** argv, std::atomic<int>* slot0_app_fd);
