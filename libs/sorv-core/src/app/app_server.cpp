/*
 * Moves length-prefixed frames between the core and its apps over TCP, Unix sockets, standard
 * input and output, or in-process socket pairs. Transports are registered first and set up once,
 * and each connection then takes a numbered slot with its descriptor, input ring buffer, output
 * queue and parser state. On a loop pass sorv_app_server_fill names the descriptors to poll, and
 * sorv_app_server_serve accepts, flushes and reads; parse_buffered gives whole frames to the login
 * until the slot is logged in, and to the core after that. Frames for apps are written at once
 * when possible and queued otherwise. A send that fails only marks the queue dead;
 * sorv_app_server_drop_stalled closes that slot later.
 */
#include "app_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_state.h"
#include "cbor_helpers.h"
#include "login.h"
#include "platform/platform.h"

// Descriptors and transport indexes start at -1 because 0 is valid for both: after the memset
// alone, every slot would seem to hold standard input on the first transport.
sorv_app_server::sorv_app_server() {
  memset(transports, 0, sizeof transports);
  transport_count = 0;
  memset(slots, 0, sizeof slots);
  for (auto& s : slots) {
    s.sock = -1;
    s.transport = -1;
  }
  // Null means that the input buffers are not reserved yet; sorv_app_slots_init tests this to run
  // only once.
  slot_storage = nullptr;
  legacy_listener = -1;
  backlog = 0;
  corked = 0;
  for (int i = 0; i < SORV_INPROC_MAX; i++) inproc_core[i] = inproc_app[i] = -1;
  inproc_count = 0;
  inproc_index = -1;
  inproc_active = 0;
  stdio_out = -1;
  stdio_early_done = 0;
  stdio_index = -1;
  stdio_active = 0;
  login_deadline_ms = SORV_APP_LOGIN_DEADLINE_MS;
}

namespace {
// The cast makes the product a size_t, so it is not computed in int. The same constant sizes the
// mmap and the munmap, which must agree.
constexpr size_t kSlotStorageBytes = static_cast<size_t>(SORV_APP_SLOTS) * SORV_APP_RB_SIZE;
}  // namespace

// ---- transports -----------------------------------------------------------

namespace {

ssize_t sock_read(sorv_core_ctx*, int sock, void* buf, size_t len) { return recv(sock, buf, len, 0); }
// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which by
// default would end the whole process.
ssize_t sock_write(sorv_core_ctx*, int sock, const void* data, size_t len) {
  return send(sock, data, len, MSG_NOSIGNAL);
}
void sock_close(sorv_core_ctx*, int sock) {
  if (sock >= 0) close(sock);
}
int sock_accept(sorv_core_ctx* core, int ls) { return sorv_accept(core, ls); }
// For transports without a listener. Their setup returns -1, so listen_sock stays negative and the
// serve loop skips them before it would call accept.
int no_accept(sorv_core_ctx*, int) { return -1; }

// A transport's listener; on failure "<what> socket creation", "<what>
// bind" or "<what> listen" with the system's reason, and -1.
int transport_listen(sorv_core_ctx* core, const sorv_listen_spec& spec, const char* what) {
  int failed = 0;
  int s = sorv_listen(core, &spec, &failed, nullptr);
  if (s < 0) {
    char msg[64];
    snprintf(msg, sizeof msg, "%s %s", what,
             failed == SORV_LISTEN_FAILED_SOCKET ? "socket creation"
             : failed == SORV_LISTEN_FAILED_BIND ? "bind"
                                                 : "listen");
    sorv_platform_perror(core, msg);
  }
  return s;
}

int tcp_setup(sorv_core_ctx* core, const char* arg) {
  int port = atoi(arg) % 65536;
  // atoi gives 0 for text that does not start with a number, so an empty or non-numeric argument
  // is refused in the same way as port 0.
  if (port == 0) {
    sorv_platform_printf(core, "TCP transport: invalid port '%s'\n", arg);
    return -1;
  }
  sorv_listen_spec spec;
  spec.any_address = core->api_any_interface;
  spec.port = static_cast<uint16_t>(port);
  spec.backlog = SORV_APP_LISTEN_BACKLOG;
  return transport_listen(core, spec, "TCP transport");
}

int unix_setup(sorv_core_ctx* core, const char* arg) {
  if (!arg[0]) {
    sorv_platform_printf(core, "Unix transport: path required\n");
    return -1;
  }
  sorv_listen_spec spec;
  spec.kind = SORV_LISTEN_UNIX;
  spec.path = arg;
  spec.backlog = SORV_APP_LISTEN_BACKLOG;
  return transport_listen(core, spec, "Unix transport");
}

// Closing a Unix listener leaves its socket file on disk, so the path is removed here. Cleanup is
// not told which transport it runs for, so it walks the table and removes the path of every Unix
// transport.
void unix_cleanup(sorv_core_ctx* core) {
  for (int i = 0; i < core->app->server.transport_count; i++) {
    const sorv_app_transport& t = core->app->server.transports[i];
    if (t.ops && t.ops->kind == SORV_TRANSPORT_UNIX && t.arg[0]) sorv_fs_remove_path(core, t.arg);
  }
}

// Returns -1 on success as well, since there is no listening socket to report; stdio_active is
// what records that the transport runs. sorv_app_transports_setup therefore does not read -1 as a
// failure for this kind.
int stdio_setup(sorv_core_ctx* core, const char*) {
  sorv_app_server& as = core->app->server;
  if (!as.stdio_early_done && sorv_stdio_early_setup(core) != 0) return -1;
  // The existing flags are read first so that only O_NONBLOCK is added. Without it, a read from
  // standard input could block the core's single thread.
  int fl = fcntl(0, F_GETFL);
  if (fl < 0) {
    sorv_platform_perror(core, "stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  if (fcntl(0, F_SETFL, fl | O_NONBLOCK) < 0) {
    sorv_platform_perror(core, "stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  // Setup is not given its own index, so it looks for its kind in the table. Slots need the index
  // to find their ops; with several entries of this kind, the last one is used.
  for (int i = 0; i < as.transport_count; i++)
    if (as.transports[i].ops && as.transports[i].ops->kind == SORV_TRANSPORT_STDIO) as.stdio_index = i;
  as.stdio_active = 1;
  return -1;
}

ssize_t stdio_read(sorv_core_ctx*, int, void* buf, size_t len) { return read(0, buf, len); }
// Frames go to the saved copy of standard output, because descriptor 1 points to standard error
// after sorv_stdio_early_setup.
ssize_t stdio_write(sorv_core_ctx* core, int, const void* data, size_t len) {
  return write(core->app->server.stdio_out, data, len);
}
// Standard input and output belong to the process: the transport only stops.
void stdio_close(sorv_core_ctx* core, int) { core->app->server.stdio_active = 0; }

// sorv_app_slot_close sets the inproc_core entry of a slot it closes to -1, so the core's end is
// not closed a second time here, when its number might already belong to another descriptor. The
// apps' ends are closed only here.
void inproc_close_pairs(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  for (int i = 0; i < SORV_INPROC_MAX; i++) {
    if (as.inproc_core[i] >= 0) close(as.inproc_core[i]);
    if (as.inproc_app[i] >= 0) close(as.inproc_app[i]);
    as.inproc_core[i] = as.inproc_app[i] = -1;
  }
  as.inproc_count = 0;
}

// Makes one socket pair per in-process app: the core keeps pair[0], and the app gets pair[1]
// through sorv_inproc_slot_fd. As with stdio, -1 is returned on success too, and inproc_active
// tells the outcome.
int inproc_setup(sorv_core_ctx* core, const char* arg) {
  sorv_app_server& as = core->app->server;
  int n = atoi(arg);
  // An empty argument reads as 0 and becomes 1, so "inproc" alone means one app. "inproc:3" gives
  // 3, and a number above SORV_INPROC_MAX is cut down to it.
  if (n < 2) n = 1;
  if (n > SORV_INPROC_MAX) n = SORV_INPROC_MAX;
  for (int i = 0; i < n; i++) {
    int pair[2];
    if (sorv_socketpair(SOCK_STREAM, pair) != 0) {
      sorv_platform_perror(core, "inproc transport: socketpair");
      inproc_close_pairs(core);
      as.inproc_active = 0;
      return -1;
    }
    // Both ends are stored before the next call that can fail, so that inproc_close_pairs finds
    // and closes this pair too.
    as.inproc_core[i] = pair[0];
    as.inproc_app[i] = pair[1];
    as.inproc_count = i + 1;
    // Only the core's end is changed here: the core must not block on an app, while the app's end
    // is left as the pair was made.
    if (sorv_set_nonblocking(core, pair[0]) != 0) {
      inproc_close_pairs(core);
      return -1;
    }
  }
  for (int i = 0; i < as.transport_count; i++)
    if (as.transports[i].ops && as.transports[i].ops->kind == SORV_TRANSPORT_INPROC) as.inproc_index = i;
  as.inproc_active = 1;
  return -1;
}

void inproc_cleanup(sorv_core_ctx* core) {
  inproc_close_pairs(core);
  core->app->server.inproc_active = 0;
}

// Field order is kind, setup, accept, read, write, close, cleanup. The write entry has a second
// role: writes_to_socket compares it with sock_write to decide whether a frame may go out by
// sendmsg, so a transport that must not be written that way needs a write function of its own.
const sorv_app_transport_ops kTcpOps = {SORV_TRANSPORT_TCP, tcp_setup, sock_accept, sock_read, sock_write, sock_close, nullptr};
const sorv_app_transport_ops kUnixOps = {SORV_TRANSPORT_UNIX, unix_setup, sock_accept, sock_read, sock_write, sock_close, unix_cleanup};
const sorv_app_transport_ops kStdioOps = {SORV_TRANSPORT_STDIO, stdio_setup, no_accept, stdio_read, stdio_write, stdio_close, nullptr};
const sorv_app_transport_ops kInprocOps = {SORV_TRANSPORT_INPROC, inproc_setup, no_accept, sock_read, sock_write, sock_close, inproc_cleanup};

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

int sorv_stdio_early_setup(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  // A second run must do nothing: descriptor 1 is standard error by then, so copying it again
  // would send the frames to the log.
  if (as.stdio_early_done) return 0;
  // The 3 asks for the lowest free descriptor from 3 upwards, so the copy cannot land on a
  // standard stream even when one of them is closed. The close-on-exec flag keeps it out of
  // programs the process starts.
  int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    sorv_platform_perror(core, "stdio transport: dup(stdout)");
    return -1;
  }
  // From now on every log line goes to standard error; stdout carries frames.
  if (dup2(2, 1) < 0) {
    sorv_platform_perror(core, "stdio transport: dup2(stderr -> stdout)");
    // Nothing has been recorded yet, so closing the copy lets a later call start again without
    // leaking a descriptor.
    close(out);
    return -1;
  }
  as.stdio_out = out;
  as.stdio_early_done = 1;
  return 0;
}

// Only records the transport; nothing is opened before sorv_app_transports_setup. `ops` is kept as
// a pointer and must outlive the server, while `arg` is copied and cut to the size of the array. A
// null `arg` becomes an empty string.
int sorv_app_transport_add_ops(sorv_core_ctx* core, const sorv_app_transport_ops* ops, const char* arg) {
  sorv_app_server& as = core->app->server;
  if (as.transport_count >= SORV_MAX_TRANSPORTS) {
    sorv_platform_printf(core, "Error: Maximum %d transports supported\n", SORV_MAX_TRANSPORTS);
    return -1;
  }
  sorv_app_transport& t = as.transports[as.transport_count];
  memset(&t, 0, sizeof t);
  t.ops = ops;
  snprintf(t.arg, sizeof t.arg, "%s", arg ? arg : "");
  // A negative value keeps the transport out of polling and accepting until setup gives it a
  // listener.
  t.listen_sock = -1;
  t.active = 1;
  as.transport_count++;
  return 0;
}

int sorv_app_transport_add(sorv_core_ctx* core, const char* spec) {
  // Checked here as well as in sorv_app_transport_add_ops, because the stdio branch redirects
  // standard output before it registers anything. With a full table that redirection must not
  // happen.
  if (core->app->server.transport_count >= SORV_MAX_TRANSPORTS) {
    sorv_platform_printf(core, "Error: Maximum %d transports supported\n", SORV_MAX_TRANSPORTS);
    return -1;
  }
  // The ops receive only what follows the prefix: "tcp:8080" passes "8080", and "unix:/tmp/a"
  // passes "/tmp/a".
  if (starts_with(spec, "tcp:")) return sorv_app_transport_add_ops(core, &kTcpOps, spec + 4);
  if (starts_with(spec, "unix:")) return sorv_app_transport_add_ops(core, &kUnixOps, spec + 5);
  if (strcmp(spec, "stdio") == 0) {
    // Redirected now and not only at setup, so that log lines printed between the two go to
    // standard error and do not mix with the frames.
    if (sorv_stdio_early_setup(core) != 0) return -1;
    return sorv_app_transport_add_ops(core, &kStdioOps, "");
  }
  if (strcmp(spec, "inproc") == 0) return sorv_app_transport_add_ops(core, &kInprocOps, "");
  if (starts_with(spec, "inproc:")) return sorv_app_transport_add_ops(core, &kInprocOps, spec + 7);
  sorv_platform_printf(core, "Error: Unknown transport spec '%s'\n", spec);
  sorv_platform_printf(core, "  Supported: tcp:<port>, unix:<path>, stdio, inproc\n");
  return -1;
}

bool sorv_app_transports_configured(const sorv_core_ctx* core) { return core->app->server.transport_count > 0; }

// Reserves the input buffers of all slots as one block. It may be called repeatedly and returns 0
// at once when the block exists, which lets setup, slot taking, the parser and the serve loop all
// call it without agreeing on who comes first.
int sorv_app_slots_init(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  if (as.slot_storage) return 0;
  // Reserved, not touched: pages are only backed once an app sends bytes,
  // so an idle core stays small.
  void* block = mmap(nullptr, kSlotStorageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  as.slot_storage = block == MAP_FAILED ? nullptr : static_cast<uint8_t*>(block);
  if (!as.slot_storage) {
    sorv_platform_printf(core, "Could not allocate app connection rb backing\n");
    sorv_core_fatal(core, 1);
    return -1;
  }
  // Slot i owns the bytes from i * SORV_APP_RB_SIZE up to (i + 1) * SORV_APP_RB_SIZE of the block,
  // so the buffers lie side by side without overlap.
  for (int i = 0; i < SORV_APP_SLOTS; i++)
    sorv_ring_buffer_init(&as.slots[i].in, as.slot_storage + static_cast<size_t>(i) * SORV_APP_RB_SIZE, SORV_APP_RB_SIZE);
  return 0;
}

int sorv_app_transports_setup(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  if (sorv_app_slots_init(core) != 0) return -1;
  for (int i = 0; i < as.transport_count; i++) {
    sorv_app_transport& t = as.transports[i];
    if (!t.active || !t.ops) continue;
    int r = t.ops->setup ? t.ops->setup(core, t.arg) : -1;
    t.listen_sock = r;
    // Only the default branch reads a negative result as a failure. The stdio and in-process
    // setups have no listener and return -1 when they succeed.
    switch (t.ops->kind) {
      case SORV_TRANSPORT_STDIO: sorv_platform_printf(core, "App transport: stdio\n"); break;
      case SORV_TRANSPORT_INPROC:
        sorv_platform_printf(core, "App transport: inproc (%d app%s, fd0 %d)\n", as.inproc_count,
                             as.inproc_count == 1 ? "" : "s", as.inproc_app[0]);
        break;
      default:
        if (r < 0) {
          sorv_platform_printf(core, "Error: Failed to setup transport %d\n", i);
          return -1;
        }
        if (t.ops->kind == SORV_TRANSPORT_TCP)
          sorv_platform_printf(core, "App transport: tcp:%s (fd %d)\n", t.arg, r);
        else if (t.ops->kind == SORV_TRANSPORT_UNIX)
          sorv_platform_printf(core, "App transport: unix:%s (fd %d)\n", t.arg, r);
        break;
    }
  }
  // This clears the transport of every slot, so sorv_stdio_assign_slot and
  // sorv_inproc_assign_slots must run after it. In the other order their slots would lose the ops
  // they read, write and close with.
  for (auto& s : as.slots) s.transport = -1;
  return 0;
}

// Opens the single listener used instead of the transport table. Its connections get transport -1,
// which makes slot_ops return null and the slot helpers use plain recv, send and close. A failure
// here is fatal to the core, while sorv_app_transports_setup only returns -1.
int sorv_app_tcp_listen(sorv_core_ctx* core, uint16_t port) {
  sorv_listen_spec spec;
  spec.any_address = core->api_any_interface;
  spec.port = port;
  spec.backlog = SORV_APP_LISTEN_BACKLOG;
  int failed = 0;
  int s = sorv_listen(core, &spec, &failed, nullptr);
  if (s < 0) {
    sorv_platform_perror(core, failed == SORV_LISTEN_FAILED_SOCKET ? "App server socket creation"
                               : failed == SORV_LISTEN_FAILED_BIND ? "ERROR on binding"
                                                                   : "listen()");
    sorv_core_fatal(core, 1);
    return -1;
  }
  core->app->server.legacy_listener = s;
  return sorv_app_slots_init(core);
}

// Takes slot 0 directly, without looking for a free one, so it must run while that slot is free:
// before any accept and before sorv_inproc_assign_slots, which takes the first free slots. The
// login deadline is not switched on for this slot.
void sorv_stdio_assign_slot(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  if (!as.stdio_active) return;
  sorv_app_slot& s = as.slots[0];
  s.sock = 0;
  s.in_use = 1;
  s.parse_state = SORV_PARSE_PREAMBLE;
  s.transport = as.stdio_index;
}

// Gives each core end of a pair to a slot, which then owns and closes it. login_deadline stays 0,
// so an in-process app may take as long as it likes to log in.
void sorv_inproc_assign_slots(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  if (!as.inproc_active) return;
  for (int i = 0; i < as.inproc_count; i++) {
    if (as.inproc_core[i] < 0) continue;
    if (sorv_app_slot_take(core, as.inproc_core[i], as.inproc_index) < 0) {
      sorv_platform_printf(core, "inproc transport: no free app connection slot for app %d\n", i);
      return;
    }
  }
}

// `index` counts the pairs, not the slots. The descriptor stays the server's: inproc_close_pairs
// closes it, so the app should not close it itself.
int sorv_inproc_slot_fd(const sorv_core_ctx* core, int index) {
  const sorv_app_server& as = core->app->server;
  if (index < 0 || index >= as.inproc_count) return -1;
  return as.inproc_app[index];
}

int sorv_inproc_count(const sorv_core_ctx* core) { return core->app->server.inproc_count; }
bool sorv_inproc_active(const sorv_core_ctx* core) { return core->app->server.inproc_active; }
bool sorv_stdio_active(const sorv_core_ctx* core) { return core->app->server.stdio_active; }

// ---- slots ----------------------------------------------------------------

namespace {

// Null for slots of the legacy listener (transport -1) and for free slots. Callers must handle
// that, and the helpers below fall back to plain socket calls.
const sorv_app_transport_ops* slot_ops(const sorv_core_ctx* core, const sorv_app_slot& s) {
  if (s.transport < 0 || s.transport >= core->app->server.transport_count) return nullptr;
  return core->app->server.transports[s.transport].ops;
}

bool slot_is_stdio(const sorv_core_ctx* core, const sorv_app_slot& s) {
  const sorv_app_transport_ops* ops = slot_ops(core, s);
  return ops && ops->kind == SORV_TRANSPORT_STDIO;
}

// The stdio transport reads and writes on different descriptors: sock is 0 for reading, while
// output waits on stdio_out. Polling sock for writing would watch the wrong one.
int slot_write_fd(const sorv_core_ctx* core, const sorv_app_slot& s) {
  return slot_is_stdio(core, s) ? core->app->server.stdio_out : s.sock;
}

ssize_t slot_read(sorv_core_ctx* core, sorv_app_slot& s, void* buf, size_t len) {
  const sorv_app_transport_ops* ops = slot_ops(core, s);
  if (ops && ops->read) return ops->read(core, s.sock, buf, len);
  return recv(s.sock, buf, len, 0);
}

ssize_t slot_write(sorv_core_ctx* core, sorv_app_slot& s, const void* data, size_t len) {
  const sorv_app_transport_ops* ops = slot_ops(core, s);
  if (ops && ops->write) return ops->write(core, s.sock, data, len);
  return send(s.sock, data, len, MSG_NOSIGNAL);
}

void slot_close_socket(sorv_core_ctx* core, sorv_app_slot& s) {
  const sorv_app_transport_ops* ops = slot_ops(core, s);
  if (ops && ops->close)
    ops->close(core, s.sock);
  else if (s.sock >= 0)
    close(s.sock);
}

}  // namespace

// Returns the slot's number, or -1 when none is free or the buffers cannot be reserved. The slot
// owns `sock` only on success; after -1 the caller still has to close it, as accept_into_slot
// does.
int sorv_app_slot_take(sorv_core_ctx* core, int sock, int transport) {
  sorv_app_server& as = core->app->server;
  if (!as.slot_storage && sorv_app_slots_init(core) != 0) return -1;
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    sorv_app_slot& s = as.slots[i];
    if (s.in_use) continue;
    s.sock = sock;
    s.in_use = 1;
    s.parse_state = SORV_PARSE_PREAMBLE;
    s.expected_len = 0;
    s.logged_in = 0;
    memset(s.ssid, 0, sizeof s.ssid);
    s.transport = transport;
    // Bytes left by an earlier connection are dropped; otherwise the parser would read them as the
    // new app's preamble.
    sorv_ring_buffer_skip(&s.in, sorv_ring_buffer_used(&s.in));
    free(s.out.buf);
    s.out = sorv_app_out_queue{};
    // The deadline starts switched off. accept_into_slot turns it on for connections that came
    // through a listener.
    s.login_deadline = 0;
    s.login_since_ms = 0;
    return i;
  }
  return -1;
}

bool sorv_app_slot_is_inproc(const sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return false;
  const sorv_app_slot& s = core->app->server.slots[slot];
  // The test for >= 0 matters: without an in-process transport inproc_index is -1, the same value
  // a legacy connection has as its transport. Those slots would otherwise be reported to the login
  // as in-process.
  return core->app->server.inproc_index >= 0 && s.transport == core->app->server.inproc_index;
}

// Ends the app's session but leaves sock and transport as they are, since sorv_app_slot_close
// still needs both to close the descriptor. Calling it on a free slot only logs a line.
void sorv_app_connection_cleanup(sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS || !core->app->server.slots[slot].in_use) {
    sorv_platform_printf(core, "Illegal app state when app_connection_cleanup was called!\n");
    return;
  }
  sorv_app_slot& s = core->app->server.slots[slot];
  // Must come before the memset below, because the ssid is the key by which the service is
  // removed.
  if (s.logged_in) sorv_service_remove(core, s.ssid);
  sorv_login_reset(core, slot);
  s.in_use = 0;
  s.parse_state = SORV_PARSE_PREAMBLE;
  s.expected_len = 0;
  s.logged_in = 0;
  s.login_deadline = 0;
  memset(s.ssid, 0, sizeof s.ssid);
  sorv_app_out_reset(core, slot);
  sorv_ring_buffer_skip(&s.in, sorv_ring_buffer_used(&s.in));
}

// Restarts the login clock, so a refused app that stays connected has the full deadline again,
// counted from the refusal, to try once more.
void sorv_app_slot_login_refused(sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return;
  core->app->server.slots[slot].login_since_ms = sorv_platform_mono_msec(core);
}

// The slot owns its descriptor from accept to here, and only this closes it:
// the login, the API and the peer layer refer to an app by slot number,
// never by descriptor, so none of them can close one under another app.
void sorv_app_slot_close(sorv_core_ctx* core, int slot) {
  // `slot` is not checked here, so the caller must pass a valid number. The steps depend on their
  // order: the flush needs the queue that cleanup frees, and closing needs the transport that the
  // last line clears.
  sorv_app_slot& s = core->app->server.slots[slot];
  // What this pass queued (a refusal, the last answer) is offered to the
  // socket before it closes, as an uncorked send would have been.
  if (core->app->server.corked && s.out.wpos > s.out.rpos && !s.out.dead) sorv_app_out_flush(core, slot);
  if (s.in_use) sorv_app_connection_cleanup(core, slot);
  // Descriptors 0-2 are the process's standard streams, never an app's to
  // close (the stdio transport's close only stops the transport). A slot of
  // a transport without descriptors (sock -1) still tells its transport.
  if (slot_is_stdio(core, s) || s.sock >= 3 || (s.sock < 0 && slot_ops(core, s))) slot_close_socket(core, s);
  if (sorv_app_slot_is_inproc(core, slot)) {
    // Forgets the closed descriptor so that inproc_close_pairs does not close it again. This has
    // to happen while s.sock still holds the number to compare with.
    for (int i = 0; i < SORV_INPROC_MAX; i++)
      if (core->app->server.inproc_core[i] == s.sock) core->app->server.inproc_core[i] = -1;
  }
  s.sock = -1;
  s.transport = -1;
}

bool sorv_app_ssid_connected(const sorv_core_ctx* core, const uint8_t ssid[32]) {
  for (const auto& s : core->app->server.slots)
    if (s.in_use && s.logged_in && memcmp(s.ssid, ssid, 32) == 0) return true;
  return false;
}

// From here on parse_buffered hands the slot's frames to the core instead of the login, sends by
// ssid find the slot, and the login deadline no longer applies.
void sorv_app_slot_set_login(sorv_core_ctx* core, int slot, const uint8_t ssid[32]) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return;
  sorv_app_slot& s = core->app->server.slots[slot];
  s.logged_in = 1;
  memcpy(s.ssid, ssid, 32);
}

uint32_t sorv_app_out_queued(const sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return 0;
  const sorv_app_out_queue& q = core->app->server.slots[slot].out;
  return q.wpos - q.rpos;
}

void sorv_app_out_reset(sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return;
  sorv_app_out_queue& q = core->app->server.slots[slot].out;
  free(q.buf);
  q = sorv_app_out_queue{};
}

// Writes until the queue is empty, the descriptor would block, or a write fails. What remains
// after blocking keeps its place, and sorv_app_server_fill asks for writability so that the serve
// loop calls this again.
void sorv_app_out_flush(sorv_core_ctx* core, int slot) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return;
  sorv_app_slot& s = core->app->server.slots[slot];
  sorv_app_out_queue& q = s.out;
  while (q.wpos > q.rpos && !q.dead) {
    ssize_t n = slot_write(core, s, q.buf + q.rpos, q.wpos - q.rpos);
    if (n > 0) {
      q.rpos += static_cast<uint32_t>(n);
      // Any accepted byte counts as progress, so an app that reads slowly but steadily is not
      // taken for a stalled one.
      q.last_progress = sorv_platform_mono_sec(core);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Reached on any other error and also on a write that takes 0 bytes. The slot is not closed
    // here, since the caller may still be using it.
    q.dead = 1;
  }
  // A drained queue starts again at the front of its buffer; a dead one drops what was left. A
  // buffer above SORV_APP_BACKLOG is freed so that one large answer does not hold memory for the
  // rest of the connection, while a smaller one is kept for the next frame.
  if (q.wpos == q.rpos || q.dead) {
    q.rpos = q.wpos = 0;
    if (q.cap > SORV_APP_BACKLOG) {
      free(q.buf);
      q.buf = nullptr;
      q.cap = 0;
    }
  }
}

namespace {

// Slots whose transport writes with a plain socket send (TCP, Unix socket,
// in-process pair, the legacy listener) can take a frame in one gathered
// write; standard output and custom transports go through their queue.
bool writes_to_socket(const sorv_core_ctx* core, const sorv_app_slot& s) {
  const sorv_app_transport_ops* ops = slot_ops(core, s);
  return s.sock >= 0 && (!ops || ops->write == sock_write);
}

// Copies bytes [from, end) of the concatenated pieces to `out`.
void copy_pieces_from(const sorv_frame_part* pieces, int count, uint64_t from, uint8_t* out) {
  // Whole pieces before `from` are skipped, then copying starts inside one piece and goes on from
  // the start of the next. With pieces of 5 and 10 bytes and `from` 7, the first is skipped,
  // `from` becomes 2 and the last 8 bytes of the second are copied. `out` needs room for the total
  // length minus `from`.
  for (int i = 0; i < count; i++) {
    if (from >= pieces[i].len) {
      from -= pieces[i].len;
      continue;
    }
    size_t n = pieces[i].len - from;
    memcpy(out, pieces[i].data + from, n);
    out += n;
    from = 0;
  }
}

}  // namespace

// Sends the parts as one frame, behind a 5-byte header. The bytes are written or copied before it
// returns, so the caller may reuse its buffers at once. There is no result: a bad slot, too many
// parts or a dead queue drops the frame silently.
void sorv_app_server_send_parts_to_slot(sorv_core_ctx* core, int slot, const sorv_frame_part* parts, int count) {
  if (slot < 0 || slot >= SORV_APP_SLOTS || count < 0 || count > SORV_FRAME_MAX_PARTS) return;
  sorv_app_slot& s = core->app->server.slots[slot];
  sorv_app_out_queue& q = s.out;
  if (q.dead) return;
  // Summed in 64 bits, so that large parts cannot wrap the total and slip below the limit; only
  // after that check is it narrowed to 32 bits.
  uint64_t len = 0;
  for (int i = 0; i < count; i++) len += parts[i].len;
  uint64_t queued = q.wpos - q.rpos;
  uint64_t need = len + 5;
  if (queued + need > SORV_APP_OUT_LIMIT) {
    sorv_platform_printf(core, "App slot %d: %u bytes unread by the app — dropping it\n", slot,
                         static_cast<unsigned>(queued + need));
    // Marked, not closed: this may run inside a handler that still works with the slot.
    // sorv_app_slot_stalled reports a dead queue at once, and sorv_app_server_drop_stalled then
    // closes it.
    q.dead = 1;
    return;
  }
  // Room for the whole frame is made first, so a frame is either sent whole
  // or dropped whole, never cut after part of it left.
  if (q.cap - q.wpos < need) {
    // Unread bytes move to the front before the buffer is grown. With cap 65536, rpos 60000 and
    // wpos 65000, only 536 bytes are free at the end; moving the 5000 queued bytes frees 60536,
    // and a frame of 1005 bytes fits without a realloc.
    if (q.rpos > 0) {
      memmove(q.buf, q.buf + q.rpos, queued);
      q.wpos = static_cast<uint32_t>(queued);
      q.rpos = 0;
    }
    if (q.cap - q.wpos < need) {
      // Doubles until the frame fits behind the queued bytes. An empty queue with no buffer that
      // needs 200005 bytes goes from 65536 to 131072 to 262144.
      uint64_t cap = q.cap ? q.cap : 64 * 1024;
      while (cap - queued < need) cap *= 2;
      // realloc leaves the old block valid when it fails, so frames already queued survive and
      // only this one is dropped.
      auto* nb = static_cast<uint8_t*>(realloc(q.buf, cap));
      if (!nb) {
        sorv_platform_printf(core, "app_server_send_to_slot: Failed to allocate buffer\n");
        return;
      }
      q.buf = nb;
      q.cap = static_cast<uint32_t>(cap);
    }
  }
  uint32_t n32 = static_cast<uint32_t>(len);
  // Version byte 0x20, then the payload length with the highest byte first: a payload of 300 bytes
  // gets 20 00 00 01 2C.
  uint8_t head[5] = {0x20, static_cast<uint8_t>(n32 >> 24), static_cast<uint8_t>(n32 >> 16),
                     static_cast<uint8_t>(n32 >> 8), static_cast<uint8_t>(n32)};
  sorv_frame_part pieces[SORV_FRAME_MAX_PARTS + 1];
  pieces[0] = {head, sizeof head};
  for (int i = 0; i < count; i++) pieces[i + 1] = parts[i];
  uint64_t sent = 0;
  // A direct write is allowed only when nothing is queued; otherwise this frame would overtake
  // earlier ones and land in the middle of a partly sent frame. While corked, frames are gathered
  // in the queue instead.
  if (queued == 0 && !core->app->server.corked && writes_to_socket(core, s)) {
    iovec iov[SORV_FRAME_MAX_PARTS + 1];
    int k = 0;
    for (int i = 0; i <= count; i++)
      if (pieces[i].len) iov[k++] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].len};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(k);
    ssize_t n;
    // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket is in, and a signal
    // that interrupts it only causes another try.
    do n = sendmsg(s.sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      sent = static_cast<uint64_t>(n);
    } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      // As a flush that fails: the app is gone or its link broken.
      q.dead = 1;
      // A dead queue makes the flush skip its write loop; it is called for what follows the loop,
      // which empties the queue and frees a large buffer.
      sorv_app_out_flush(core, slot);
      return;
    }
    if (sent == need) {
      // Nothing queued: a large buffer is released as after any drain.
      if (q.cap > SORV_APP_BACKLOG) {
        free(q.buf);
        q.buf = nullptr;
        q.cap = 0;
      }
      return;
    }
  }
  // The clock matters only for bytes left waiting (stall detection).
  if (queued == 0) q.last_progress = sorv_platform_mono_sec(core);
  // Queues only what the socket did not take. With 305 bytes needed and 100 sent, copying starts
  // at byte 100, which is byte 95 of the payload, and adds 205 bytes.
  copy_pieces_from(pieces, count + 1, sent, q.buf + q.wpos);
  q.wpos += static_cast<uint32_t>(need - sent);
  // Even while corked, a queue that reaches SORV_APP_CORK_FLUSH is written out, so a long pass
  // does not pile up all its output in memory.
  if (!core->app->server.corked || sorv_app_out_queued(core, slot) >= SORV_APP_CORK_FLUSH) sorv_app_out_flush(core, slot);
  // Checked after the flush, so the flag is raised only for bytes the app really left waiting. It
  // stays set until sorv_app_take_backlog reads it.
  if (sorv_app_out_queued(core, slot) > SORV_APP_BACKLOG) core->app->server.backlog = 1;
}

// Until sorv_app_server_uncork, small frames collect in their queues and leave together in fewer
// writes. Each cork needs its uncork, or frames wait until the queue reaches the flush size or the
// loop finds the descriptor writable.
void sorv_app_server_cork(sorv_core_ctx* core) { core->app->server.corked = 1; }

void sorv_app_server_uncork(sorv_core_ctx* core) {
  core->app->server.corked = 0;
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    const sorv_app_out_queue& q = core->app->server.slots[i].out;
    if (q.wpos > q.rpos && !q.dead) sorv_app_out_flush(core, i);
  }
}

void sorv_app_server_send_to_slot(sorv_core_ctx* core, int slot, const uint8_t* payload, uint32_t len) {
  sorv_frame_part part{payload, len};
  sorv_app_server_send_parts_to_slot(core, slot, &part, 1);
}

// The first slot in use with this ssid gets the frame. When there is none, the frame is dropped
// without a word; sorv_send_core_to_app_via_tcp is the variant that reports it.
void sorv_app_send_parts_by_ssid(sorv_core_ctx* core, const uint8_t ssid[32], const sorv_frame_part* parts,
                                 int count) {
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    const sorv_app_slot& s = core->app->server.slots[i];
    if (s.in_use && memcmp(s.ssid, ssid, 32) == 0) {
      sorv_app_server_send_parts_to_slot(core, i, parts, count);
      return;
    }
  }
}

void sorv_app_send_by_ssid(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len) {
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    const sorv_app_slot& s = core->app->server.slots[i];
    if (s.in_use && memcmp(s.ssid, ssid, 32) == 0) {
      sorv_app_server_send_to_slot(core, i, payload, len);
      return;
    }
  }
}

// The direct path of the legacy listener. It used to send in place and retry
// while the socket would block, which stalled the core's only thread behind
// an app that stopped reading; it now queues like every other send.
int sorv_send_core_to_app_via_tcp(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len) {
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    const sorv_app_slot& s = core->app->server.slots[i];
    if (s.in_use && memcmp(s.ssid, ssid, 32) == 0) {
      sorv_app_server_send_to_slot(core, i, payload, len);
      // 0 means that a slot was found, not that the app has the bytes: they may still be queued,
      // or the send may have dropped the frame.
      return 0;
    }
  }
  return 1;
}

// Reading clears the flag, so each report of a backlog is seen once; a later send that leaves too
// much waiting raises it again.
bool sorv_app_take_backlog(sorv_core_ctx* core) {
  bool b = core->app->server.backlog;
  core->app->server.backlog = 0;
  return b;
}

bool sorv_app_all_drained(const sorv_core_ctx* core) {
  for (int i = 0; i < SORV_APP_SLOTS; i++)
    if (sorv_app_out_queued(core, i) >= SORV_APP_DRAINED) return false;
  return true;
}

// Returns how far the fullest queue is above SORV_APP_BACKLOG, not the sum. Queues 10 and 300
// bytes above it give 300, and 0 means that none is. The comparison comes before the subtraction
// because the values are unsigned and would wrap.
uint32_t sorv_app_out_over_backlog(const sorv_core_ctx* core) {
  uint32_t most = 0;
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    uint32_t queued = sorv_app_out_queued(core, i);
    if (queued > SORV_APP_BACKLOG && queued - SORV_APP_BACKLOG > most) most = queued - SORV_APP_BACKLOG;
  }
  return most;
}

// `now` is in seconds of the monotonic clock, like last_progress. An app with an empty queue is
// not stalled however long it is silent; only bytes waiting without progress count, or a dead
// queue.
bool sorv_app_slot_stalled(const sorv_core_ctx* core, int slot, int64_t now) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return false;
  const sorv_app_out_queue& q = core->app->server.slots[slot].out;
  if (q.dead) return true;
  return q.wpos > q.rpos && now - q.last_progress > SORV_APP_STALL_SECONDS;
}

void sorv_app_server_drop_stalled(sorv_core_ctx* core) {
  // Two readings of the monotonic clock: seconds for stalled output, milliseconds for the login
  // deadline.
  int64_t now = sorv_platform_mono_sec(core);
  int64_t now_ms = sorv_platform_mono_msec(core);
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    const sorv_app_slot& s = core->app->server.slots[i];
    if (!s.in_use) continue;
    if (sorv_app_slot_stalled(core, i, now)) {
      sorv_platform_printf(core, "App slot %d stopped reading (%u bytes queued) — dropping it\n", i,
                           sorv_app_out_queued(core, i));
      sorv_app_slot_close(core, i);
      continue;
    }
    // An app waiting in quarantine has logged in as far as it can; its
    // number is bounded where it is quarantined.
    if (!s.login_deadline || s.logged_in || core->app->logins[i].state == SORV_LOGIN_PENDING) continue;
    // With a login clock started at 5000 and a deadline of 10000, the slot is kept up to 14999 and
    // closed from 15000 on.
    if (now_ms - s.login_since_ms < static_cast<int64_t>(core->app->server.login_deadline_ms)) continue;
    sorv_platform_printf(core, "App slot %d did not log in within %u ms — closing it\n", i,
                         core->app->server.login_deadline_ms);
    sorv_app_slot_close(core, i);
  }
}

void sorv_app_frame_to_core(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t* payload, uint32_t len) {
  sorv_core_handle_app_frame(core, ssid, payload, len);
}

// ---- frame parser ---------------------------------------------------------

namespace {

// Goes through as many preambles, headers and payloads as the input buffer holds. Each state
// checks that all its bytes are there before consuming any and returns otherwise, so a frame split
// over many reads simply continues on the next call. Errors only set the CLOSING state; the serve
// loop closes the slot afterwards.
void parse_buffered(sorv_core_ctx* core, int slot) {
  sorv_app_slot& s = core->app->server.slots[slot];
  while (true) {
    switch (s.parse_state) {
      case SORV_PARSE_PREAMBLE: {
        // A connection opens once with three bytes: 'S', '.' and a byte whose high half is logged
        // as the version and low half as the type. 0x2A is the accepted one, so version 2 and type
        // 10.
        if (sorv_ring_buffer_used(&s.in) < 3) return;
        uint8_t p[3];
        sorv_ring_buffer_read(&s.in, p, 3);
        bool magic = p[0] == 'S' && p[1] == '.';
        if (magic && p[2] == 0x18) {
          sorv_platform_printf(core, "Error: App server secure handshake not implemented.\n");
          s.parse_state = SORV_PARSE_CLOSING;
          return;
        }
        if (!magic || p[2] != 0x2A) {
          sorv_platform_printf(core,
                               "App server handshake error, version %d, type %d (got 0x%02x) - require extended "
                               "protocol 0x2A\n",
                               p[2] >> 4, p[2] & 0x0f, p[2]);
          s.parse_state = SORV_PARSE_CLOSING;
          return;
        }
        s.parse_state = SORV_PARSE_HEADER;
        break;
      }
      case SORV_PARSE_HEADER: {
        if (sorv_ring_buffer_used(&s.in) < 5) return;
        uint8_t h[5];
        sorv_ring_buffer_read(&s.in, h, 5);
        // Four version bytes, 0x20 to 0x23, are accepted from apps and handled alike; frames sent
        // by the core carry 0x20.
        if (h[0] < 0x20 || h[0] > 0x23) {
          sorv_platform_printf(core, "app_server: Invalid frame version byte 0x%02x\n", h[0]);
          s.parse_state = SORV_PARSE_CLOSING;
          return;
        }
        // The casts come before the shifts because a byte is promoted to signed int, where a value
        // of 0x80 or more shifted by 24 would not fit.
        uint32_t len = static_cast<uint32_t>(h[1]) << 24 | static_cast<uint32_t>(h[2]) << 16 |
                       static_cast<uint32_t>(h[3]) << 8 | h[4];
        s.expected_len = len;
        // An empty frame carries nothing to handle. The state is still HEADER, so the loop goes on
        // with the next header.
        if (len == 0) break;
        // The limit also keeps the parser from getting stuck: it waits until the whole payload is
        // buffered, and a frame larger than the buffer would never be.
        if (len > SORV_APP_FRAME_MAX) {
          sorv_platform_printf(core, "app_server: Frame too large! %u (max: %u)\n", len, SORV_APP_FRAME_MAX);
          s.parse_state = SORV_PARSE_CLOSING;
          return;
        }
        s.parse_state = SORV_PARSE_PAYLOAD;
        if (sorv_ring_buffer_used(&s.in) < len) return;
        break;
      }
      case SORV_PARSE_PAYLOAD: {
        uint32_t len = s.expected_len;
        if (sorv_ring_buffer_used(&s.in) < len) return;
        // A payload that lies in one piece is handed on where it is: it is
        // consumed first, and nothing writes into this buffer again before
        // the next read of this slot, after the handler has returned. Only
        // one that wraps around the buffer's end is copied out.
        uint8_t* owned = nullptr;
        const uint8_t* payload = sorv_ring_buffer_contiguous(&s.in, len);
        if (payload) {
          sorv_ring_buffer_skip(&s.in, len);
        } else {
          owned = static_cast<uint8_t*>(malloc(len));
          if (!owned) {
            sorv_platform_printf(core, "app_server: Failed to allocate payload buffer of size %u\n", len);
            s.parse_state = SORV_PARSE_CLOSING;
            return;
          }
          sorv_ring_buffer_read(&s.in, owned, len);
          payload = owned;
        }
        // Set before the handler runs, because the handler may close the slot, which puts the
        // state back to PREAMBLE. Setting it afterwards would overwrite that for the slot's next
        // user.
        s.parse_state = SORV_PARSE_HEADER;
        size_t item = sorv_cbor_encoded_length(payload, len);
        // A frame must hold one CBOR item that fills it exactly. Trailing bytes or a cut item end
        // the connection, since the two sides no longer agree on where data ends.
        if (item != len) {
          sorv_platform_printf(core, "Payload size mismatch, %zu while expecting %u\n", item, len);
          s.parse_state = SORV_PARSE_CLOSING;
          free(owned);
          return;
        }
        if (s.logged_in) {
          uint8_t ssid[32];
          // The handler gets a copy on the stack, because closing the slot while it runs clears
          // s.ssid.
          memcpy(ssid, s.ssid, 32);
          sorv_app_frame_to_core(core, ssid, payload, len);
        } else if (sorv_service_login(core, slot, sorv_app_slot_is_inproc(core, slot), payload, len) == 1) {
          // A result of 1 from the login ends the connection. After any other result the slot
          // stays open, and its next frame goes to the login again unless sorv_app_slot_set_login
          // was called.
          s.parse_state = SORV_PARSE_CLOSING;
          free(owned);
          return;
        }
        free(owned);
        // The frame's handler may have closed the slot.
        if (!s.in_use) return;
        if (sorv_ring_buffer_used(&s.in) < 2) return;
        break;
      }
      default:
        sorv_platform_printf(core, "This transport is in CLOSING state, server is disregarding.\n");
        return;
    }
  }
}

}  // namespace

// Entry for bytes that lie outside the slot's own buffer. The serve loop normally receives
// straight into the ring buffer and comes here only when that has no free span or the slot is
// closing.
void sorv_app_frame_parse(sorv_core_ctx* core, int slot, const uint8_t* bytes, uint32_t len) {
  if (slot < 0 || slot >= SORV_APP_SLOTS) return;
  sorv_app_slot& s = core->app->server.slots[slot];
  if (!s.in.storage && sorv_app_slots_init(core) != 0) return;
  if (s.parse_state == SORV_PARSE_CLOSING) {
    sorv_platform_printf(core, "This transport is in CLOSING state, server is disregarding.\n");
    return;
  }
  // Feed in pieces that fit; each pass consumes every complete frame, so
  // room always comes back (a frame is at most 4 MiB, the buffer 8 MiB).
  uint32_t done = 0;
  do {
    done += sorv_ring_buffer_write(&s.in, bytes + done, len - done);
    parse_buffered(core, slot);
  } while (done < len && s.in_use && s.parse_state != SORV_PARSE_CLOSING);
}

// ---- loop integration -----------------------------------------------------

void sorv_app_server_fill(sorv_core_ctx* core, sorv_pollset* ps) {
  sorv_app_server& as = core->app->server;
  if (as.transport_count > 0 && !core->opt.legacy_app_tcp) {
    for (int i = 0; i < as.transport_count; i++)
      if (as.transports[i].active && as.transports[i].listen_sock >= 0) ps->add_read(as.transports[i].listen_sock);
  } else if (as.legacy_listener >= 0) {
    ps->add_read(as.legacy_listener);
  }
  for (auto& s : as.slots) {
    if (!s.in_use || s.sock < 0) continue;
    ps->add_read(s.sock);
    // Writability is asked for only while bytes wait. An idle socket is nearly always writable, so
    // asking every time would wake the loop without end.
    if (s.out.wpos > s.out.rpos) ps->add_write(slot_write_fd(core, s));
  }
}

namespace {

// A local stream socket wakes its writer only once the reader has taken
// three quarters of what the writer may queue; with the default of about
// 200 KiB that is every few frames of a streamed 64 KiB payload, and each
// such wake-up waits for the core to be scheduled. Room for the backlog the
// core keeps anyway lets it hand a busy app many frames per wake-up. TCP
// sizes its own buffers and is left to do so.
void widen_local_socket(int sock) {
  int room = static_cast<int>(SORV_APP_BACKLOG);
  // The result is not checked: a smaller buffer only costs more wake-ups, and the connection works
  // without it.
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

// Takes over `sock`: it ends up either owned by a slot or closed here, on every path. `transport`
// is -1 for the legacy listener.
void accept_into_slot(sorv_core_ctx* core, int sock, int transport) {
  if (sorv_set_nonblocking(core, sock) != 0) {
    close(sock);
    return;
  }
  if (transport >= 0 && core->app->server.transports[transport].ops &&
      core->app->server.transports[transport].ops->kind == SORV_TRANSPORT_UNIX)
    widen_local_socket(sock);
  int slot = sorv_app_slot_take(core, sock, transport);
  if (slot >= 0) {
    // Only accepted connections get a login deadline, so that strangers who connect and stay
    // silent do not keep the slots occupied.
    core->app->server.slots[slot].login_deadline = 1;
    core->app->server.slots[slot].login_since_ms = sorv_platform_mono_msec(core);
  } else {
    // Why every slot is taken, for whoever wonders why their app cannot
    // connect.
    int logged_in = 0, pending = 0;
    for (int i = 0; i < SORV_APP_SLOTS; i++) {
      if (core->app->server.slots[i].logged_in)
        logged_in++;
      else if (core->app->logins[i].state == SORV_LOGIN_PENDING)
        pending++;
    }
    sorv_platform_printf(core,
                         "No vacant app connection found! (all %d taken: %d logged in, %d waiting for an admin "
                         "app's approval, %d not logged in)\n",
                         SORV_APP_SLOTS, logged_in, pending, SORV_APP_SLOTS - logged_in - pending);
    if (transport >= 0 && core->app->server.transports[transport].ops->close)
      core->app->server.transports[transport].ops->close(core, sock);
    else
      close(sock);
  }
}

// An error worth a line: not the ordinary "nothing after all", and not a
// flood of the same shortage (those are rate-limited).
bool report_accept_error(sorv_core_ctx* core, int e) {
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return false;
  // The rate limit is consulted only for transient errors, so a lasting error is reported each
  // time and does not use up the allowance.
  return !sorv_accept_error_is_transient(e) || sorv_rate_limit(&core->rl_accept);
}

}  // namespace

// Runs after the poll, on the set that sorv_app_server_fill prepared. Accepts come first, at most
// one per listener and pass; then each slot in use is flushed and read.
void sorv_app_server_serve(sorv_core_ctx* core, sorv_pollset* ps) {
  sorv_app_server& as = core->app->server;
  if (as.transport_count > 0 && !core->opt.legacy_app_tcp) {
    for (int i = 0; i < as.transport_count; i++) {
      sorv_app_transport& t = as.transports[i];
      if (!t.active || t.listen_sock < 0 || !ps->readable(t.listen_sock)) continue;
      int s = t.ops->accept(core, t.listen_sock);
      if (s < 0) {
        // One failed accept costs that connection only; the listener and
        // every connected app go on.
        if (report_accept_error(core, errno)) sorv_platform_perror(core, "transport accept");
        continue;
      }
      accept_into_slot(core, s, i);
    }
  } else if (as.legacy_listener >= 0 && ps->readable(as.legacy_listener)) {
    int s = sorv_accept(core, as.legacy_listener);
    if (s < 0) {
      // Saved at once, because the reporting below may change errno before it is tested a second
      // time.
      int err = errno;
      if (report_accept_error(core, err)) sorv_platform_perror(core, "on accept");
      if (!sorv_accept_error_is_transient(err)) {
        sorv_core_fatal(core, 1);
        return;
      }
    } else {
      accept_into_slot(core, s, -1);
    }
  }
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    sorv_app_slot& s = as.slots[i];
    if (!s.in_use) continue;
    bool stdio = slot_is_stdio(core, s);
    if (s.sock >= 0 && s.sock <= 2 && !stdio) {
      if (sorv_rate_limit(&core->rl_bad_slot_fd))
        sorv_platform_printf(core,
                             "App slot %d is CONNECTED with bad fd %d (stdin/stdout/stderr) — resetting slot\n", i,
                             s.sock);
      s.in_use = 0;
      s.parse_state = SORV_PARSE_PREAMBLE;
      sorv_app_out_reset(core, i);
      s.sock = -1;
      s.transport = -1;
      continue;
    }
    if (s.sock < 0) continue;
    if (s.out.wpos > s.out.rpos && ps->writable(slot_write_fd(core, s))) sorv_app_out_flush(core, i);
    if (!ps->readable(s.sock)) continue;
    if (!s.in.storage && sorv_app_slots_init(core) != 0) continue;
    // Received straight into the slot's input buffer, at most one chunk.
    if (s.in.used == 0) s.in.read_pos = 0;  // an empty buffer starts over, keeping frames in one piece
    uint32_t room = 0;
    uint8_t* dst = sorv_ring_buffer_write_span(&s.in, &room);
    // Without room, or when the slot is closing, the bytes go into a small local buffer instead.
    // The read still takes place, so a connection the app has ended is noticed.
    bool direct = room > 0 && s.parse_state != SORV_PARSE_CLOSING;
    uint8_t small[256];
    if (!direct) {
      dst = small;
      room = sizeof small;
    }
    // At most SORV_APP_READ_CHUNK bytes per slot and pass, so that one busy app cannot keep the
    // others waiting; the rest is still readable on the next pass.
    ssize_t n = slot_read(core, s, dst, room < SORV_APP_READ_CHUNK ? room : SORV_APP_READ_CHUNK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // 0 means that the app closed its end, and a remaining negative result is a real error; both
    // end the slot.
    if (n <= 0) {
      sorv_app_slot_close(core, i);
      continue;
    }
    if (direct) {
      sorv_ring_buffer_commit(&s.in, static_cast<uint32_t>(n));
      parse_buffered(core, i);
    } else {
      sorv_app_frame_parse(core, i, dst, static_cast<uint32_t>(n));
    }
    // The slot may have been closed by a frame's handler, hence the test of in_use. Closing on a
    // parse error is done here, once the parser no longer works on the slot.
    if (s.in_use && s.parse_state == SORV_PARSE_CLOSING) {
      sorv_platform_printf(core, "App slot %d parser → CLOSING (fd %d) — cleaning up\n", i, s.sock);
      if (s.sock < 3 && !stdio)
        sorv_platform_printf(core,
                             "App slot %d had bad fd %d — slot reset, fd not closed (would have killed "
                             "stdin/stdout/stderr)\n",
                             i, s.sock);
      sorv_app_slot_close(core, i);
    }
  }
}

// Connected apps keep running; only new connections end. Each listener is set to -1, so polling
// skips it and sorv_app_server_close_all does not close it again.
void sorv_app_server_stop_accepting(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  for (int i = 0; i < as.transport_count; i++) {
    sorv_app_transport& t = as.transports[i];
    if (t.listen_sock >= 0) close(t.listen_sock);
    t.listen_sock = -1;
  }
  if (as.legacy_listener >= 0) close(as.legacy_listener);
  as.legacy_listener = -1;
}

// Tears down in order of dependence: slots first, because closing them uses the transports' ops
// and may flush to stdio_out, then listeners and transport cleanup, then the saved output, and the
// buffer block at the end.
void sorv_app_server_close_all(sorv_core_ctx* core) {
  sorv_app_server& as = core->app->server;
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    sorv_app_slot& s = as.slots[i];
    if (s.in_use) sorv_app_slot_close(core, i);
    // Done for free slots as well, so that no output buffer outlives the server.
    sorv_app_out_reset(core, i);
  }
  for (int i = 0; i < as.transport_count; i++) {
    sorv_app_transport& t = as.transports[i];
    if (t.listen_sock >= 0) close(t.listen_sock);
    t.listen_sock = -1;
    if (t.ops && t.ops->cleanup) t.ops->cleanup(core);
  }
  if (as.legacy_listener >= 0) close(as.legacy_listener);
  as.legacy_listener = -1;
  if (as.stdio_out >= 0) close(as.stdio_out);
  as.stdio_out = -1;
  // Comes last, because the input buffer of every slot points into this block.
  if (as.slot_storage) munmap(as.slot_storage, kSlotStorageBytes);
  as.slot_storage = nullptr;
}
