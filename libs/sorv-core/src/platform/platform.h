// Core platform layer: the one place where the core meets the operating
// system. Everything else calls these wrappers.
//
// Hooks (print, clock, random, file system, making listeners and accepting)
// live in the core context, so a test can run several fresh cores in one
// process and capture their exact log lines, feed them a fake clock or a
// fixed random source, keep their files in a folder of its own and inject a
// failing read, bind or accept. Every file the core reads is read whole
// through sorv_fs_read_all and written whole through sorv_fs_replace; every
// listener is made by sorv_listen. The data path of connected sockets
// (recv, send, poll) calls the system directly: it is the hot path, and a
// test reaches its failures through the peer at the other end. The direct
// path's datagrams are the exception: they leave in batches through
// sorv_sendmmsg, so a test can count the calls and make one fall short. All of it
// runs on the core's one thread.
//
// The lowest layer of the core (platform < crypto < store < peer < app <
// the loop). The other layers get from here: the hooks above, the
// descriptor sets of one loop pass (pollset.h), host names looked up away
// from the loop (lookup.h), the byte ring buffer of the app slots, the
// command line's option parsing, and the core instance (sorv_core_ctx, at
// the end) with the services every layer uses of it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "lookup.h"
#include "options.h"
#include "pollset.h"
#include "ring.h"

struct sorv_core_ctx;
struct mmsghdr;

// Streams a log line can go to.
enum { SORV_OUT = 1, SORV_ERR = 2 };

struct sorv_hooks {
  void* user = nullptr;
  // Fills the buffer with secure random bytes: 0, or -1 when the source failed.
  int (*random)(void* user, uint8_t* buf, size_t len) = nullptr;
  // Writes one already formatted piece of text to stdout or stderr.
  void (*print)(void* user, int stream, const char* text, size_t len) = nullptr;
  // Wall clock in microseconds since 1970-01-01 (CLOCK_REALTIME).
  int64_t (*wall_usec)(void* user) = nullptr;
  // A clock that never jumps (CLOCK_MONOTONIC), in microseconds: the loop's
  // once-a-second tick and the app stall timer, so a wall-clock change
  // neither stops the core's clock nor drops every app at once.
  int64_t (*mono_usec)(void* user) = nullptr;
  // Files. open() means read-write, create when missing, mode 0600, never
  // truncate; writers of whole files go through sorv_fs_replace instead.
  int (*fs_open)(void* user, const char* path) = nullptr;
  ssize_t (*fs_read)(void* user, int fd, void* buf, size_t n) = nullptr;
  ssize_t (*fs_write)(void* user, int fd, const void* buf, size_t n) = nullptr;
  off_t (*fs_lseek)(void* user, int fd, off_t off, int whence) = nullptr;
  int (*fs_close)(void* user, int fd) = nullptr;
  int (*fs_fsync)(void* user, int fd) = nullptr;
  int (*fs_rename)(void* user, const char* from, const char* to) = nullptr;
  // Flushes a folder, so a rename into it survives a power cut: 0, or -1
  // with errno.
  int (*fs_sync_folder)(void* user, const char* path) = nullptr;
  int (*fs_remove)(void* user, const char* path) = nullptr;
  // 1 when the path names something, 0 when nothing is there (ENOENT), -1
  // when that cannot be told (errno set). Lets a whole-file read tell a
  // missing file, which is an empty table, from one that cannot be read.
  int (*fs_exists)(void* user, const char* path) = nullptr;
  // Sockets: socket(2) (the caller's type flags kept), bind(2), listen(2),
  // and accept4(2) with close-on-exec. Each returns what the call does and
  // leaves errno; a test injects a failing bind or accept here.
  int (*sock_socket)(void* user, int domain, int type, int protocol) = nullptr;
  int (*sock_bind)(void* user, int fd, const void* addr, unsigned addr_len) = nullptr;
  int (*sock_listen)(void* user, int fd, int backlog) = nullptr;
  int (*sock_accept)(void* user, int fd) = nullptr;
  // connect(2) of a peer connection's socket; leaves errno.
  int (*sock_connect)(void* user, int fd, const void* addr, unsigned addr_len) = nullptr;
  // sendto(2) of one datagram (local discovery, DHT); leaves errno.
  ssize_t (*sock_sendto)(void* user, int fd, const void* buf, size_t len, const void* addr, unsigned addr_len) = nullptr;
  // sendmmsg(2) without waiting: several datagrams on one socket in one
  // call (the direct path's output). The count sent, or -1 and errno. Null
  // where the platform has no such call: sorv_sendmmsg then sends one
  // datagram per sock_sendto.
  int (*sock_sendmmsg)(void* user, int fd, mmsghdr* msgs, unsigned count) = nullptr;
  // The sendmmsg hook also takes a UDP_SEGMENT control message (SOL_UDP, a
  // uint16_t size): such a message holds several datagrams of that size
  // back to back (the last may be shorter) and they leave as separate
  // datagrams, one pass through the system's send path for all of them. A
  // socket or system that cannot do it refuses the message whole (EIO,
  // EINVAL, ENOPROTOOPT or EOPNOTSUPP) and sends none of it. False for a
  // hook that sends each message as one datagram.
  bool sock_sendmmsg_segments = false;
  // This host's IPv4 address on the local network: the one the system
  // would send from towards the Internet, else the first interface address
  // outside 127/8 and 169.254/16. 0 with the address; -1 when there is none;
  // -2 when the interface list could not be read (errno set).
  int (*local_ipv4)(void* user, uint8_t out[4]) = nullptr;
  // Address space for large buffers that are mostly untouched (the peer
  // connections' input rings): reserve maps zero pages that cost memory only
  // once written; discard gives written pages back (they read as zeros
  // again); release unmaps. Reserve answers null on failure.
  void* (*mem_reserve)(void* user, size_t len) = nullptr;
  void (*mem_discard)(void* user, void* p, size_t len) = nullptr;
  void (*mem_release)(void* user, void* p, size_t len) = nullptr;
  // A host name's first IPv4 address, waiting at most timeout_ms: 0, or -1
  // when it has none, the lookup failed or the time ran out.
  int (*resolve_ipv4)(void* user, const char* host, uint8_t out[4], int timeout_ms) = nullptr;
  // The same without waiting (lookup.h): starts the lookup and returns at
  // once, 0; or -1 when none could start, and then done is never called.
  // Otherwise done(arg, 0, address) or done(arg, -1, null) is called exactly
  // once, from any thread, possibly before this returns; it may come after
  // the core is gone, so done touches nothing but arg. The lookup takes as
  // long as the resolver's own time-outs let it.
  int (*resolve_ipv4_start)(void* user, const char* host, void (*done)(void* arg, int result, const uint8_t* addr),
                            void* arg) = nullptr;
};

// The hooks main installs: getrandom, stdout/stderr, CLOCK_REALTIME and the
// POSIX file calls (O_CLOEXEC, 0600).
sorv_hooks sorv_platform_default_hooks();
int sorv_os_random(void* user, uint8_t* buf, size_t len);

// Random: never returns short; a missing or failing source ends the process
// (nothing in the core can run without it).
void sorv_platform_fill_random(sorv_core_ctx* core, uint8_t* buf, size_t len);
uint32_t sorv_platform_random_u32(sorv_core_ctx* core);

// Log output through the print hook; nothing when no hook is installed.
int sorv_platform_printf(sorv_core_ctx* core, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sorv_platform_vprintf(sorv_core_ctx* core, int stream, const char* fmt, va_list ap);
int sorv_platform_eprintf(sorv_core_ctx* core, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// perror(): "<what>: <system error text>" on stderr, errno taken as it is now.
void sorv_platform_perror(sorv_core_ctx* core, const char* what);

// Wipes secrets (seeds, private keys, shared secrets, file buffers that held
// them) in a way the compiler may not optimise away.
void sorv_zeroize(void* p, size_t len);

// A payload handed over in pieces that are sent back to back, so a large
// payload need not be copied next to its envelope first.
struct sorv_frame_part {
  const uint8_t* data;
  size_t len;
};

// Repeating diagnostics: true for the first 5 occurrences and then every
// 100th. The counter is the caller's.
bool sorv_rate_limit(uint32_t* counter);

// Wall clock.
int64_t sorv_platform_wall_usec(sorv_core_ctx* core);
int64_t sorv_platform_wall_sec(sorv_core_ctx* core);
int64_t sorv_platform_mono_sec(sorv_core_ctx* core);
int64_t sorv_platform_mono_msec(sorv_core_ctx* core);
int64_t sorv_platform_mono_usec(sorv_core_ctx* core);
struct sorv_timeval { int64_t sec; int64_t usec; };
void sorv_platform_gettimeofday(sorv_core_ctx* core, sorv_timeval* out);

// Files, relative to the core's files folder (its working directory unless a
// folder was set). Without hooks every call logs "sorv_fs not initialised
// properly" and fails with -1.
int sorv_fs_open(sorv_core_ctx* core, const char* name);
ssize_t sorv_fs_read(sorv_core_ctx* core, int fd, void* buf, size_t n);
ssize_t sorv_fs_write(sorv_core_ctx* core, int fd, const void* buf, size_t n);
off_t sorv_fs_lseek(sorv_core_ctx* core, int fd, off_t off, int whence);
int sorv_fs_close(sorv_core_ctx* core, int fd);
int sorv_fs_remove(sorv_core_ctx* core, const char* name);
// Replaces a whole file: writes "<name>.tmp", syncs it, renames it over
// the old one and syncs the folder, so a failed write keeps the previous
// file and a power cut after the answer keeps the new one. Returns the
// bytes written, -1 when the temporary file cannot be opened, -3 when the
// write, a sync or the rename failed (after a failed folder sync the new
// file is in place, but not for certain after a power cut).
ssize_t sorv_fs_replace(sorv_core_ctx* core, const char* name, const void* data, size_t len);

// A whole file read into memory by sorv_fs_read_all.
struct sorv_fs_file {
  uint8_t* data = nullptr;  // size bytes (plus one zero byte), or null
  size_t len = 0;           // bytes read
  size_t size = 0;          // the file's size when it was opened
};
enum {
  SORV_FS_READ_OK = 0,
  SORV_FS_READ_MISSING = 1,        // no file by that name
  SORV_FS_READ_OPEN_FAILED = -1,   // exists but cannot be opened (errno)
  SORV_FS_READ_FAILED = -2,        // sizing or reading failed (errno)
  SORV_FS_READ_TOO_LARGE = -3,     // size above the bound; nothing read
  SORV_FS_READ_SHORT = -4,         // the file ended before its size
  SORV_FS_READ_NO_MEMORY = -5,
};
// Reads the whole file, at most `max` bytes; the file is never created or
// changed. Every loader of the core's files reads through this, so "missing"
// (an empty table) and "there but unusable" (the core stops and keeps the
// file) are told apart by one rule. Release with sorv_fs_file_free.
int sorv_fs_read_all(sorv_core_ctx* core, const char* name, size_t max, sorv_fs_file* out);
// Wipes (the files hold private keys) and frees the bytes.
void sorv_fs_file_free(sorv_fs_file* f);
// The reason of a failed read as text ("Permission denied", "cut short (10
// of 20 bytes)", ...); errno as it was after the read.
void sorv_fs_read_reason(int result, const sorv_fs_file* f, int err, char* out, size_t cap);
// Renames a file of the core's folder; 0 or -1.
int sorv_fs_rename(sorv_core_ctx* core, const char* from, const char* to);

// Listening sockets: TCP or a datagram socket on loopback or any address,
// or a unix stream socket at a path. Every listener of the core is made
// here, non-blocking and close-on-exec.
enum { SORV_LISTEN_TCP = 0, SORV_LISTEN_UDP = 1, SORV_LISTEN_UNIX = 2 };
struct sorv_listen_spec {
  int kind = SORV_LISTEN_TCP;
  bool any_address = false;    // 0.0.0.0 instead of 127.0.0.1 (TCP, UDP)
  uint16_t port = 0;           // 0: the system picks one (TCP, UDP)
  const char* path = nullptr;  // unix: the socket file; one left there is removed first
  int backlog = 1;             // TCP, unix
};
// The step that failed, for the caller's message.
enum { SORV_LISTEN_FAILED_SOCKET = 1, SORV_LISTEN_FAILED_BIND = 2, SORV_LISTEN_FAILED_LISTEN = 3 };
// The descriptor, or -1 with errno and *failed set (nothing is printed:
// each listener words its own failure). *bound_port, when given, receives
// the port bound (TCP, UDP).
int sorv_listen(sorv_core_ctx* core, const sorv_listen_spec* spec, int* failed, uint16_t* bound_port);
// Accepts one connection (close-on-exec, blocking as accepted); -1 and errno.
int sorv_accept(sorv_core_ctx* core, int listen_fd);
// A TCP socket (close-on-exec) and its connect(2); -1 and errno.
int sorv_tcp_socket(sorv_core_ctx* core);
int sorv_connect(sorv_core_ctx* core, int fd, const void* addr, unsigned addr_len);
// A datagram socket (close-on-exec, non-blocking) and one send on it; -1
// and errno.
int sorv_udp_socket(sorv_core_ctx* core);
ssize_t sorv_sendto(sorv_core_ctx* core, int fd, const void* buf, size_t len, const void* addr, unsigned addr_len);
// Several datagrams, each one buffer (msg_iov[0]) to its own msg_name, in
// order: through the sendmmsg hook, or one sock_sendto each without it.
// Where sorv_sendmmsg_segments says so, a message may instead carry several
// datagrams of one size in its buffers, with a UDP_SEGMENT control message.
// Sets msg_len of those sent and returns their count; -1 and errno when not
// even the first went out. Fewer than count: the next one would block or
// failed, and a later call can go on from there.
int sorv_sendmmsg(sorv_core_ctx* core, int fd, mmsghdr* msgs, unsigned count);
// Whether sorv_sendmmsg takes messages that carry several datagrams (see
// sock_sendmmsg_segments): the sendmmsg hook is there and says it does.
bool sorv_sendmmsg_segments(const sorv_core_ctx* core);
// Binds a socket through the bind hook; 0 or -1 and errno.
int sorv_bind(sorv_core_ctx* core, int fd, const void* addr, unsigned addr_len);
// The local_ipv4 hook; -1 without one.
int sorv_local_ipv4(sorv_core_ctx* core, uint8_t out[4]);
// Zero pages reserved, written pages given back, the range unmapped (see
// the hooks). Without hooks: calloc, nothing, free.
void* sorv_mem_reserve(sorv_core_ctx* core, size_t len);
void sorv_mem_discard(sorv_core_ctx* core, void* p, size_t len);
void sorv_mem_release(sorv_core_ctx* core, void* p, size_t len);
// A host name's IPv4 address through the resolve hook (a dotted address is
// taken as it is, without a lookup); 0 or -1.
int sorv_resolve_ipv4(sorv_core_ctx* core, const char* host, uint8_t out[4], int timeout_ms);
// accept() failures that concern one connection or a passing shortage of
// descriptors or memory, not the listener: the loop logs them and goes on.
bool sorv_accept_error_is_transient(int err);
// Removes a file named by a path as given (not relative to the files folder).
int sorv_fs_remove_path(sorv_core_ctx* core, const char* path);

// Port layer over BSD sockets.
// Makes a descriptor non-blocking; on failure prints "When setting socket to
// non-blocking mode" and marks the core for exit with status 1 (returns -1).
int sorv_set_nonblocking(sorv_core_ctx* core, int fd);
// Sends each write of a peer link's TCP socket at once instead of holding a
// short tail back until the peer acknowledges what is in flight: the core
// writes whole frames, so there is nothing to gather, and a held tail (the
// end of a frame, an answer) waits a round trip or a delayed ack. A socket
// that refuses keeps working as before.
void sorv_tcp_nodelay(int fd);
// True when the descriptor is open (fcntl F_GETFD does not fail with EBADF).
bool sorv_fd_is_open(int fd);
// A connected pair of loopback TCP sockets; out[0] the connecting end, out[1]
// the accepted one. Leaves no listener behind. 0 or -1.
int sorv_socketpair(int type, int out[2]);
// Text names of socket states: new, connecting, connected, closing, closed,
// error; anything else "unknown".
const char* sorv_connection_state_name(int index);

// Stop signals of the process. SIGTERM and SIGINT become one byte each (the
// signal's number) on a pipe whose read end the loop polls, so a stop is
// handled between two passes and never inside a write. Installed once per
// process, by the core's main only: a core hosted in another program leaves
// the program's signals alone. The read end, or -1 (errno set).
int sorv_stop_signals_watch();
// Reads what is waiting on the read end: the last signal number, or 0.
int sorv_stop_signals_take(int fd);

// ---- The core instance ----
//
// One sorv_core_ctx owns every table of the core (fixed-capacity arrays,
// searched linearly; a full table is reported, never grown). Nothing is
// process-wide, so tests create fresh cores side by side. A core is used
// from one thread only; it takes no locks. The only way another thread meets
// it is the app end of an in-process socket pair (app/app_server.h). Each
// layer's state hangs off it behind one pointer that only that layer's files
// open. The loop (core.h) makes, runs and frees it; the services below are
// what every layer uses of it, and the loop implements them.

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
struct sorv_service_entry;
struct sorv_rpc_server_request;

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

// What the peer layer calls back into the loop and the app layer above it.
// The core fills it at creation (sorv_core_ctx::peer_calls); a test may
// replace single entries.
struct sorv_peer_callbacks {
  // A connection's pending output was written out: wake its waiting apps.
  void (*writable)(sorv_core_ctx* core, sorv_connection* c);
  // Queues a connection event for the end of the pass.
  void (*event_push)(sorv_core_ctx* core, const sorv_event* ev);
  // Sends a signal ("connection", "contactRequest", ...) to subscribed apps.
  void (*signals_emit)(sorv_core_ctx* core, const char* name);
  // A repeating timer in core seconds.
  sorv_timer* (*add_timer)(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval);

  // The app layer above, as the peer layer reaches it. A signal to admin
  // apps and to apps that hold a granted identity.
  void (*signals_emit_identity)(sorv_core_ctx* core, const char* name);
  // The registry of logged-in apps: its SORV_SERVICES entries (those not in
  // use are zero), and the entry of an ssid (null: none logged in).
  sorv_service_entry* (*services)(sorv_core_ctx* core);
  sorv_service_entry* (*service_find)(sorv_core_ctx* core, const uint8_t ssid[32]);
  // The app of the ssid is logged in, and is admin or was granted the identity.
  bool (*service_may_use_identity)(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
  // Delivers a payload to a logged-in app, whole or in pieces.
  void (*send_to_app)(sorv_core_ctx* core, const sorv_service_entry* entry, const uint8_t* data, size_t len);
  void (*send_parts_to_app)(sorv_core_ctx* core, const sorv_service_entry* entry, const sorv_frame_part* parts,
                            int count);
  // What the apps hold unread of what peers sent them, beyond what they
  // take in stride (sorv_app_out_over_backlog): a uTP stream, whose
  // datagrams the core reads whatever the apps do, shuts its window by it.
  uint32_t (*app_unread)(const sorv_core_ctx* core);
  // The `signals` method, which a peer core may call too: answers and keeps
  // the request open for the signals that follow.
  void (*signals_subscribe)(sorv_rpc_server_request* req, const uint8_t* args, size_t args_len);
};

// What the store calls back into the layers above it. The core fills it at
// creation (sorv_core_ctx::store_calls); a test may replace single entries.
struct sorv_store_callbacks {
  // Sends a signal ("identity", ...) to subscribed apps.
  void (*signals_emit)(sorv_core_ctx* core, const char* name);
  // The relay servers sorv.conf keeps: as configured, then those the relay
  // clients use besides; at most `capacity`, their count returned.
  int (*relay_addresses)(sorv_core_ctx* core, char (*out)[64], int capacity);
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
  // The store's calls back up.
  sorv_store_callbacks store_calls = {};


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

// Marks the core for exit (keeps the first status).
void sorv_core_fatal(sorv_core_ctx* core, int status);
// A file of the core's that exists but cannot be used: one line naming it
// and the reason, and the core stops with status 1 before anything could
// save over it.
void sorv_core_refuse_file(sorv_core_ctx* core, const char* name, const char* reason);
inline bool sorv_core_should_exit(const sorv_core_ctx* core) { return core->exit_status >= 0; }
// Timers, in core seconds.
sorv_timer* sorv_core_add_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval);
sorv_timer* sorv_core_add_oneshot_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t delay);
uint32_t sorv_core_time(const sorv_core_ctx* core);
// Event queue (400 entries). A push onto a full queue logs "Event queue
// overflow." and drops the new event.
void sorv_event_push(sorv_core_ctx* core, const sorv_event* ev);
void sorv_core_set_node_port(sorv_core_ctx* core, uint16_t port);
uint16_t sorv_core_get_node_port(const sorv_core_ctx* core);
