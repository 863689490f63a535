// App server: the transports apps connect over (TCP, Unix socket, standard
// I/O, in-process socket pairs, or the legacy TCP listener), the table of 20
// app slots with their input buffers and output queues, the frame parser of
// each slot, and the flow control between the core and a slow app.
//
// Frames read from a slot go to the login until the app is logged in, then to
// the core's app-frame handler. Everything the core sends an app leaves
// through sorv_app_server_send_to_slot (queued, flushed as the socket takes it).
// Loop thread only; the in-process transport is the one place where another
// thread (the hosting application) meets the core, through its end of a
// socket pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/platform.h"

struct sorv_core_ctx;

// A desktop runs a handful of apps; a fixed table keeps every slot's buffers
// allocated once and a full table is refused, never grown.
constexpr int SORV_APP_SLOTS = 20;
constexpr int SORV_MAX_TRANSPORTS = 4;
constexpr int SORV_INPROC_MAX = 4;
// An input ring holds one largest frame and most of the next, so a frame
// always fits whole and the reader never waits for room mid-frame.
constexpr uint32_t SORV_APP_RB_SIZE = 0x7FFFFF;
// 4 MiB per frame: a declared length above it cannot be a frame of ours, and
// ends the link at once instead of making the core buffer it.
constexpr uint32_t SORV_APP_FRAME_MAX = 0x400000;
// At most this many bytes are read from one slot per loop pass. Every slot in
// use gets one such read per pass, in slot order, so a busy app cannot starve
// the others; the size lets a few 64 KiB payloads arrive in one pass instead
// of one payload in hundreds (each pass is a poll over every descriptor).
constexpr uint32_t SORV_APP_READ_CHUNK = 256 * 1024;
// Output an app has not read yet: a frame that would take it past the limit
// drops the app (it stopped reading); past the backlog the loop pauses
// reading peers until every app is below the drained mark again; an app whose
// queue has not moved for the stall time is dropped. One stuck reader can
// thus neither hold the core's memory nor slow the other apps for long.
constexpr uint32_t SORV_APP_OUT_LIMIT = 32u * 1024 * 1024;
constexpr uint32_t SORV_APP_BACKLOG = 1024u * 1024;
constexpr uint32_t SORV_APP_DRAINED = 256u * 1024;
constexpr uint32_t SORV_APP_STALL_SECONDS = 30;
// A link accepted from a listener must finish its login (hello and auth
// answered) within the deadline, and at most a quarter of the slots wait for
// an admin app's approval. Links that never log in, or wait in quarantine,
// thus cannot hold every slot: the rest stay free for logged-in apps and for
// an admin app that connects to approve. The in-process and standard-I/O
// slots belong to the hosting program and have no deadline.
constexpr uint32_t SORV_APP_LOGIN_DEADLINE_MS = 10000;
constexpr int SORV_APP_PENDING_MAX = SORV_APP_SLOTS / 4;
// Connections arriving in a burst wait in the kernel's queue instead of
// being refused; the kernel caps the number at its own maximum
// (net.core.somaxconn).
constexpr int SORV_APP_LISTEN_BACKLOG = 0x7FFFFFFF;

// A slot's reader: the 3-byte preamble once, then header and payload in turn
// for each frame. Closing is final: a slot that broke the framing parses
// nothing more of what it sent and is freed right after that read.
enum { SORV_PARSE_PREAMBLE = 0, SORV_PARSE_HEADER = 1, SORV_PARSE_PAYLOAD = 2, SORV_PARSE_CLOSING = 3 };

enum sorv_transport_kind { SORV_TRANSPORT_TCP, SORV_TRANSPORT_UNIX, SORV_TRANSPORT_STDIO, SORV_TRANSPORT_INPROC, SORV_TRANSPORT_CUSTOM };

struct sorv_app_transport_ops {
  sorv_transport_kind kind;
  int (*setup)(sorv_core_ctx* core, const char* arg);
  int (*accept)(sorv_core_ctx* core, int listen_sock);
  ssize_t (*read)(sorv_core_ctx* core, int sock, void* buf, size_t len);
  ssize_t (*write)(sorv_core_ctx* core, int sock, const void* data, size_t len);
  void (*close)(sorv_core_ctx* core, int sock);
  void (*cleanup)(sorv_core_ctx* core);
};

struct sorv_app_transport {
  const sorv_app_transport_ops* ops;
  char arg[256];
  int listen_sock;
  uint8_t active;
};

struct sorv_app_out_queue {
  uint8_t* buf;
  uint32_t rpos;
  uint32_t wpos;
  uint32_t cap;
  int64_t last_progress;  // monotonic seconds
  uint8_t dead;
};

struct sorv_app_slot {
  int sock;
  uint8_t in_use;
  uint8_t parse_state;
  uint32_t expected_len;
  sorv_ring_buffer in;
  uint8_t logged_in;
  uint8_t ssid[32];
  int transport;  // index into the transport table, -1 for none
  sorv_app_out_queue out;
  // Accepted from a listener: closed when its login does not finish by the
  // deadline, counted from `login_since_ms` (monotonic milliseconds).
  uint8_t login_deadline;
  int64_t login_since_ms;
};

struct sorv_app_server {
  sorv_app_transport transports[SORV_MAX_TRANSPORTS];
  int transport_count;
  sorv_app_slot slots[SORV_APP_SLOTS];
  uint8_t* slot_storage;  // 20 x SORV_APP_RB_SIZE, allocated once, never touched up front
  int legacy_listener;
  uint8_t backlog;
  // Set for the length of a loop pass: frames for apps are queued and each
  // slot's queue goes out in one write when the pass ends.
  uint8_t corked;
  // In-process transport.
  int inproc_core[SORV_INPROC_MAX];
  int inproc_app[SORV_INPROC_MAX];
  int inproc_count;
  int inproc_index;
  uint8_t inproc_active;
  // Standard-I/O transport.
  int stdio_out;
  uint8_t stdio_early_done;
  int stdio_index;
  uint8_t stdio_active;
  // The login deadline in force (SORV_APP_LOGIN_DEADLINE_MS unless a host
  // or test chose another).
  uint32_t login_deadline_ms;
  sorv_app_server();
};

// Transport table.
int sorv_app_transport_add(sorv_core_ctx* core, const char* spec);
// Adds a transport with caller-given operations (test doubles, embedded use).
int sorv_app_transport_add_ops(sorv_core_ctx* core, const sorv_app_transport_ops* ops, const char* arg);
bool sorv_app_transports_configured(const sorv_core_ctx* core);
int sorv_app_transports_setup(sorv_core_ctx* core);
int sorv_app_tcp_listen(sorv_core_ctx* core, uint16_t port);
int sorv_app_slots_init(sorv_core_ctx* core);
void sorv_inproc_assign_slots(sorv_core_ctx* core);
void sorv_stdio_assign_slot(sorv_core_ctx* core);
int sorv_stdio_early_setup(sorv_core_ctx* core);
int sorv_inproc_slot_fd(const sorv_core_ctx* core, int index);
int sorv_inproc_count(const sorv_core_ctx* core);
bool sorv_inproc_active(const sorv_core_ctx* core);
bool sorv_stdio_active(const sorv_core_ctx* core);

// Slots.
// Takes the lowest free slot for an accepted socket; -1 when none is free.
int sorv_app_slot_take(sorv_core_ctx* core, int sock, int transport);
void sorv_app_connection_cleanup(sorv_core_ctx* core, int slot);
// Cleans a slot up and closes its socket (never fds 0-2).
void sorv_app_slot_close(sorv_core_ctx* core, int slot);
void sorv_app_server_send_to_slot(sorv_core_ctx* core, int slot, const uint8_t* payload, uint32_t len);
void sorv_app_send_by_ssid(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len);
// A frame's payload may be given as up to SORV_FRAME_MAX_PARTS pieces
// (sorv_frame_part, platform/platform.h).
constexpr int SORV_FRAME_MAX_PARTS = 4;
// The same as sorv_app_server_send_to_slot for the payload made of `parts`. With
// nothing queued for a socket slot the frame is written at once from the
// caller's memory and only what the socket did not take is queued.
void sorv_app_server_send_parts_to_slot(sorv_core_ctx* core, int slot, const sorv_frame_part* parts, int count);
// Between cork and uncork, frames for apps are only queued (unless a slot's
// queue passes SORV_APP_CORK_FLUSH); uncork writes every slot's queue. A
// loop pass that answers several requests, or delivers several peer frames,
// so wakes each app once, with one write, instead of once per frame.
void sorv_app_server_cork(sorv_core_ctx* core);
void sorv_app_server_uncork(sorv_core_ctx* core);
constexpr uint32_t SORV_APP_CORK_FLUSH = 512 * 1024;
void sorv_app_send_parts_by_ssid(sorv_core_ctx* core, const uint8_t ssid[32], const sorv_frame_part* parts,
                                 int count);
int sorv_send_core_to_app_via_tcp(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len);
bool sorv_app_ssid_connected(const sorv_core_ctx* core, const uint8_t ssid[32]);
void sorv_app_slot_set_login(sorv_core_ctx* core, int slot, const uint8_t ssid[32]);
uint32_t sorv_app_out_queued(const sorv_core_ctx* core, int slot);
void sorv_app_out_flush(sorv_core_ctx* core, int slot);
void sorv_app_out_reset(sorv_core_ctx* core, int slot);
bool sorv_app_take_backlog(sorv_core_ctx* core);
bool sorv_app_all_drained(const sorv_core_ctx* core);
// The most any app's out queue holds beyond SORV_APP_BACKLOG: what a
// transport that cannot stop reading tells its sender it still holds.
uint32_t sorv_app_out_over_backlog(const sorv_core_ctx* core);
bool sorv_app_slot_stalled(const sorv_core_ctx* core, int slot, int64_t now);
void sorv_app_frame_to_core(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len);
// The slot's login was answered with a refusal: the deadline starts again,
// so an app refused after a long wait in quarantine can read why before
// its link is closed.
void sorv_app_slot_login_refused(sorv_core_ctx* core, int slot);
// True when the slot came through the in-process transport.
bool sorv_app_slot_is_inproc(const sorv_core_ctx* core, int slot);

// Frame parser of one slot: appends the bytes and handles every complete
// frame. Versions 0x20..0x23 are accepted, zero-length frames skipped.
void sorv_app_frame_parse(sorv_core_ctx* core, int slot, const uint8_t* bytes, uint32_t len);

// Loop integration: adds descriptors to the poll set and serves the slots
// and listeners that are ready.
struct sorv_pollset;
void sorv_app_server_fill(sorv_core_ctx* core, sorv_pollset* ps);
void sorv_app_server_serve(sorv_core_ctx* core, sorv_pollset* ps);
// Closes every slot, listener and in-process pair (core teardown).
void sorv_app_server_close_all(sorv_core_ctx* core);
// Closes the transports' listeners: no app connects any more, the apps
// already connected stay until sorv_app_server_close_all.
void sorv_app_server_stop_accepting(sorv_core_ctx* core);
// Drops slots that stopped reading and links that did not log in by the
// deadline (once a second).
void sorv_app_server_drop_stalled(sorv_core_ctx* core);
