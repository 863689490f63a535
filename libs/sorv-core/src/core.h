// The core instance and its process: options, start-up, timers, the event
// queue and the one loop.
//
// One sorv_core_ctx owns every table of the core (fixed-capacity arrays,
// searched linearly; a full table is reported, never grown). Nothing is
// process-wide, so tests create fresh cores side by side. A core is used
// from one thread only; it takes no locks. The only way another thread meets
// it is the app end of an in-process socket pair (app_server.h).
//
// Fatal conditions do not exit from deep inside the core: they set
// `exit_status` and the function returns; the loop stops at the end of the
// pass and sorv_core_main ends the process with that status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "app/app.h"
#include "platform/platform.h"

struct sorv_connection;
struct sorv_link_ops;
struct sorv_relay_ops;
struct sorv_discovery_ops;
struct sorv_ice_utp_ops;
struct sorv_peer_state;
struct sorv_rpc_server;
struct sorv_store_state;
struct sorv_app_state;
struct sorv_lookups;

constexpr const char* SORV_VERSION_TEXT = "v0.2.0-45-g1556";
constexpr uint16_t SORV_DEFAULT_NODE_PORT = 37009;
constexpr uint16_t SORV_DEFAULT_APP_TCP_PORT = 9094;
constexpr uint16_t SORV_DEFAULT_STUN_PORT = 3478;
// The default relay server; also the default STUN host for ICE.
constexpr const char* SORV_DEFAULT_RELAY_HOST = "relay.sorv.net";
constexpr uint16_t SORV_DEFAULT_RELAY_PORT = 40000;
// Fixed tables, sized once and searched linearly: 100 peer connections, 64
// timers (modules take theirs at start, none per connection), 400 queued
// events (four per connection; the queue is emptied every pass, so only a
// burst from every connection at once fills it, and then the newest event is
// dropped with a line rather than the table grown).
constexpr int SORV_CONNECTIONS = 100;
constexpr int SORV_TIMERS = 64;
constexpr int SORV_ICE_POLL_MAX = 32;  // ICE descriptors the loop polls
constexpr int SORV_EVENT_QUEUE = 400;
// At most 64 descriptors in each of the read and write sets of one pass:
// the loop's listeners, app slots and peer sockets together stay below it,
// and a full set refuses more rather than overrun it.
constexpr int SORV_FD_SET_MAX = 64;

typedef void (*sorv_timer_cb)(sorv_core_ctx* core, void* context);

struct sorv_timer {
  sorv_timer_cb callback;
  void* context;
  uint32_t due;
  uint32_t interval;
  uint8_t one_shot;
  uint8_t in_use;
  sorv_timer* next;
};

enum {
  SORV_EVENT_INPUT0 = 0,
  SORV_EVENT_INPUT1 = 1,
  SORV_EVENT_CONNECTION_UP = 2,
  SORV_EVENT_CLOSE_REQUEST = 3,
};

struct sorv_event {
  int32_t type;
  sorv_connection* connection;
  void* data;
};

// Command-line state; initial values are the defaults of a core started
// with no options.
struct sorv_options {
  bool broadcast = true;
  bool listen = true;
  bool node_server = true;
  bool relay_serve = true;
  char ice_stun_host[128] = {};
  uint16_t ice_stun_port = SORV_DEFAULT_STUN_PORT;
  bool ice_stun_given = false;
  bool app_server = true;
  uint16_t app_tcp_port = SORV_DEFAULT_APP_TCP_PORT;
  bool legacy_app_tcp = false;
  bool dht = false;
  uint16_t dht_port = 0;
  char bootstrap_host[256] = {};
  uint16_t bootstrap_port = 0;
  bool stun_server = false;
  uint16_t stun_server_port = 0;
  bool ice_off = false;
  bool random_node_port = false;
  uint8_t direct_addr[4] = {};
  bool direct_addr_set = false;
  uint16_t direct_port = 0;
  char direct_alias[64] = {};
  bool claim = false;
  bool api_any_interface = false;
  bool approve_all_apps = false;
};

// What the peer layer calls back into the loop. The core fills it at
// creation (sorv_core_ctx::peer_calls); a test may replace single entries.
struct sorv_peer_callbacks {
  // A connection's pending output was written out: wake its waiting apps.
  void (*writable)(sorv_core_ctx* core, sorv_connection* c);
  // Queues a connection event for the end of the pass.
  void (*event_push)(sorv_core_ctx* core, const sorv_event* ev);
  // Sends a signal ("connection", "contactRequest", ...) to subscribed apps.
  void (*signals_emit)(sorv_core_ctx* core, const char* name);
  // A repeating timer in core seconds.
  sorv_timer* (*add_timer)(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval);
};

// The peer layer's tables a core holds, one per part of the layer
// (peer/peer_seam.h); the peer layer's own unless a test installed one.
struct sorv_peer_tables {
  const sorv_link_ops* link;
  const sorv_relay_ops* relay;
  const sorv_discovery_ops* discovery;
  const sorv_ice_utp_ops* ice_utp;
};

struct sorv_core_ctx {
  sorv_hooks hooks;
  // Folder of the core's files; empty means the working directory.
  char files_dir[512] = {};
  // -1 while running; the exit status once a fatal condition was met.
  int exit_status = -1;
  // Set from another thread by sorv_core_request_stop, or by the loop when
  // a stop signal arrives on stop_signal_fd (-1: the process's signals are
  // not the core's to watch).
  std::atomic<bool> stop_requested{false};
  int stop_signal_fd = -1;
  // Host names under way (platform/lookup.h); made at the first.
  sorv_lookups* lookups = nullptr;

  sorv_options opt;
  sorv_getopt_state getopt;

  // Flags copied from the options at start-up.
  uint8_t claim = 0;
  uint8_t api_any_interface = 0;
  uint8_t approve_all_apps = 0;
  uint8_t nearby_broadcast = 0;
  uint8_t no_outside_services = 0;

  // Core clock: seconds since start, advanced by the loop's tick.
  uint32_t seconds = 0;
  uint32_t last_connect_all = 0;
  int64_t last_tick_sec = 0;  // monotonic
  // The longest one pass waits for its descriptors. A test that moves the
  // injected clock itself lowers it, so that idle passes do not each cost
  // this much real time.
  int max_wait_ms = 100;

  sorv_timer timers[SORV_TIMERS] = {};
  sorv_timer* timer_head = nullptr;

  sorv_event events[SORV_EVENT_QUEUE] = {};
  int event_read = 0;
  int event_write = 0;
  int event_count = 0;

  uint16_t node_port = 0;
  int node_listener = -1;
  int nearby_socket = -1;

  // What the core keeps on disk: the host's key and name, the relay list,
  // identities and requests (store/store.h).
  sorv_store_state* store = nullptr;

  // The app subsystem (app/app.h).
  sorv_app_state* app = nullptr;

  // The peer layer: its tables, and the loop's calls it makes back.
  sorv_peer_tables peer_tables = {};
  sorv_peer_callbacks peer_calls = {};


  // The peer layer's state (peer/peer.h), from creation to teardown.
  sorv_peer_state* peer = nullptr;
  // Which connections' sockets the loop leaves unread while the apps catch up.
  uint8_t read_pause[SORV_CONNECTIONS] = {};
  uint8_t paused = 0;

  // Rate-limit counters of repeating loop diagnostics.
  uint32_t rl_stale_fd = 0;
  uint32_t rl_closed_fd = 0;
  uint32_t rl_presweep = 0;
  uint32_t rl_ebadf = 0;
  uint32_t rl_bad_slot_fd = 0;
  uint32_t rl_udp_error = 0;
  uint32_t rl_accept = 0;
};

// A fresh core with the default hooks; free with sorv_core_free. Large
// buffers are allocated when they are first needed.
sorv_core_ctx* sorv_core_new();
sorv_core_ctx* sorv_core_new_with_hooks(const sorv_hooks& hooks);
void sorv_core_free(sorv_core_ctx* core);
// Marks the core for exit (keeps the first status).
void sorv_core_fatal(sorv_core_ctx* core, int status);
// A file of the core's that exists but cannot be used: one line naming it
// and the reason, and the core stops with status 1 before anything could
// save over it.
void sorv_core_refuse_file(sorv_core_ctx* core, const char* name, const char* reason);
inline bool sorv_core_should_exit(const sorv_core_ctx* core) { return core->exit_status >= 0; }

// The process entry: parses, starts and loops until a fatal condition; the
// return value is the exit status.
int sorv_core_main(int argc, char** argv);

// The pieces of sorv_core_main, for hosts and tests.
// Parses the command line; 0, or -1 with exit_status set (usage, bad option).
int sorv_core_parse_options(sorv_core_ctx* core, int argc, char** argv);
// Start-up steps after the options: initialisation, listeners, transports.
// 0, or -1 with exit_status set.
int sorv_core_start(sorv_core_ctx* core);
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

// Timers, in core seconds.
sorv_timer* sorv_core_add_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval);
sorv_timer* sorv_core_add_oneshot_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t delay);
uint32_t sorv_core_time(const sorv_core_ctx* core);
void sorv_core_periodic(sorv_core_ctx* core);

// Event queue (400 entries). A push onto a full queue logs "Event queue
// overflow." and drops the new event.
void sorv_event_push(sorv_core_ctx* core, const sorv_event* ev);
sorv_event* sorv_event_pop(sorv_core_ctx* core);
void sorv_event_dispatch(sorv_core_ctx* core, sorv_event* ev);

void sorv_core_set_node_port(sorv_core_ctx* core, uint16_t port);
uint16_t sorv_core_get_node_port(const sorv_core_ctx* core);
