/*
 * Builds one core instance, reads its command line, starts its listeners and network layers, and
 * drives them from a single poll loop until it is told to stop. The state lives in one
 * sorv_core_ctx that is passed to the functions here; sorv_core_main takes it through creation,
 * option parsing, start and run, in that order. Each pass gathers descriptors into a poll set,
 * waits, serves what is ready, then empties the event queue and runs timers and time-outs. A
 * failure is recorded in exit_status and acted on by callers that check it between steps. When
 * apps fall behind, read_pause and paused hold back reading from peers until the apps have
 * drained.
 */
#include "core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "app/app.h"
#include "store/store.h"
#include "peer/peer.h"
#include "crypto/crypto.h"
#include "platform/platform.h"

// ---- instance -------------------------------------------------------------

sorv_core_ctx* sorv_core_new() { return sorv_core_new_with_hooks(sorv_platform_default_hooks()); }

// Returns null when the context or one of its three parts cannot be allocated, with whatever was
// made before released again. On success the caller owns the context and gives it back through
// sorv_core_free.
sorv_core_ctx* sorv_core_new_with_hooks(const sorv_hooks& hooks) {
  auto* core = new (std::nothrow) sorv_core_ctx();
  if (!core) return nullptr;
  core->hooks = hooks;
  core->app = sorv_app_state_new();
  core->store = sorv_store_new();
  core->peer = sorv_peer_state_new();
  // Any of the three may be the one that failed, so each free call below can be handed a missing
  // part and has to cope with it. sorv_store_free takes the whole core, which is why the context
  // is deleted last.
  if (!core->app || !core->store || !core->peer) {
    sorv_peer_state_free(core->peer);
    sorv_store_free(core);
    sorv_app_state_free(core->app);
    delete core;
    return nullptr;
  }
  // The peer and store parts are given the core's functions as pointers. A slot added to one of
  // these tables has to be filled here, before the context is handed out.
  core->peer_tables = sorv_peer_layer;
  core->peer_calls.writable = sorv_core_writable;
  core->peer_calls.event_push = sorv_event_push;
  core->peer_calls.signals_emit = sorv_signals_emit;
  core->peer_calls.add_timer = sorv_core_add_timer;
  core->peer_calls.signals_emit_identity = sorv_signals_emit_identity;
  core->peer_calls.services = [](sorv_core_ctx* c) -> sorv_service_entry* { return sorv_service_table(c); };
  core->peer_calls.service_find = sorv_service_find;
  core->peer_calls.service_may_use_identity = sorv_service_may_use_identity;
  core->peer_calls.send_to_app = sorv_send_core_to_app;
  core->peer_calls.send_parts_to_app = sorv_send_core_to_app_parts;
  core->peer_calls.app_unread = sorv_app_out_over_backlog;
  core->peer_calls.signals_subscribe = sorv_api_signals;
  core->store_calls.signals_emit = sorv_signals_emit;
  core->store_calls.relay_addresses = sorv_relay_list_addresses;
  return core;
}

// The modules are passed the core itself and may still reach its store, peer and app states while
// they shut down, so those states go after them and the context goes last. Null is accepted.
void sorv_core_free(sorv_core_ctx* core) {
  if (!core) return;
  sorv_lookup_free(core);
  sorv_app_server_close_all(core);
  sorv_connmgr_free(core);
  sorv_relay_free_all(core);
  sorv_c2c_free(core);
  sorv_nearby_free(core);
  sorv_dht_free(core);
  sorv_ice_free(core);
  sorv_utp_ctx_free(core);
  // A negative descriptor means not open. stop_serving closes the node listener earlier and leaves
  // -1 behind, so it is not closed a second time here.
  if (core->node_listener >= 0) close(core->node_listener);
  if (core->nearby_socket >= 0) close(core->nearby_socket);
  sorv_api_free(core);
  sorv_store_free(core);
  sorv_peer_state_free(core->peer);
  sorv_app_state_free(core->app);
  delete core;
}

// Only the first status is kept: after a failure with 1, a later call with 0 changes nothing. The
// call does not end anything itself; the caller must return, and the code above it has to test
// sorv_core_should_exit before going on. A negative exit_status means none has been set.
void sorv_core_fatal(sorv_core_ctx* core, int status) {
  if (core->exit_status < 0) core->exit_status = status;
}

// The printed promise holds only if the caller returns at once and writes nothing to that file
// afterwards.
void sorv_core_refuse_file(sorv_core_ctx* core, const char* name, const char* reason) {
  sorv_platform_printf(core, "Cannot use %s: %s. The core stops and leaves the file as it is.\n", name, reason);
  sorv_core_fatal(core, 1);
}

void sorv_core_set_node_port(sorv_core_ctx* core, uint16_t port) { core->node_port = port; }
uint16_t sorv_core_get_node_port(const sorv_core_ctx* core) { return core->node_port; }

// ---- command line ---------------------------------------------------------

void sorv_core_print_usage(sorv_core_ctx* core, const char* argv0) {
  // The arguments stand far below the text: argv0 fills the usage line and the relay host fills
  // the -T line, so a placeholder added between them needs its argument in the same place.
  sorv_platform_printf(core,
                       "Sorv Core v0.2.0-45-g1556\n"
                       "\n"
                       "  Usage: %s [options]\n"
                       "    -b don't broadcast own uid over local discovery\n"
                       "    -l don't listen to local discovery broadcasts\n"
                       "\n"
                       "    -s start accepting incoming connections (\"server\" mode)\n"
                       "    -p <port> listen for incoming connections at this TCP port; 0 lets\n"
                       "              the OS choose (printed as \"Node port <n>\", and in host.get)\n"
                       "    -r connect to a relay server, for accepting incoming connections via the relay.\n"
                       "    -n no outside services: no relay client, no ICE/STUN (local test kernels;\n"
                       "       peers are reached at the transports their contacts carry)\n"
                       "    -g bind api to 0.0.0.0\n"
                       "    -Q approve every app at login, no quarantine (throwaway test/dev\n"
                       "       kernels only, never a core holding real identities)\n"
                       "\n"
                       "    -a <port> start \"App TCP\" interface server at port (legacy)\n"
                       "    -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n"
                       "                   (can be specified multiple times for multiple transports)\n"
                       "                   Examples: -t tcp:9094 -t unix:/tmp/sorv.sock\n"
                       "\n"
                       "    -d <port> initialize DHT on specified UDP port (0 = random)\n"
                       "    -B <host:port> bootstrap DHT from specified node\n"
                       "    -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n"
                       "    -T <host:port> use this STUN server for ICE (default: %s:3478)\n"
                       "\n"
                       "  Direct client connection:\n"
                       "    -c <ip_addr> open a direct client connection to this IP addr\n"
                       "    -C <port> use specified TCP destination port when connecting as direct client\n"
                       "    -R <alias> The remote party's alias name (in local contact DB)\n",
                       argv0, SORV_DEFAULT_RELAY_HOST);
  // What a user meets before any option: where the core keeps its files,
  // what it listens on and what it reaches of its own accord.
  sorv_platform_printf(core,
                       "\n"
                       "  By default:\n"
                       "    files: its keys, identities and settings (sorv.conf and the rest) are kept\n"
                       "           in the folder it is started in\n"
                       "    listens: TCP port %u on every interface for peers (-p; a second core on\n"
                       "             this machine needs a port of its own), UDP port %u for people\n"
                       "             nearby (-l), and 127.0.0.1 TCP port %u for apps unless -t is given\n"
                       "    announces: its identities to the local network every 5 s (-b)\n"
                       "    reaches: %s as its relay (TCP port %u) unless sorv.conf names\n"
                       "             relays, and as its STUN server (UDP port %u, -T); the names\n"
                       "             are looked up without holding up the start\n"
                       "    -n keeps it on this machine and its contacts' own addresses: no relay, no\n"
                       "       STUN; -b and -l keep it off the local network as well\n",
                       SORV_DEFAULT_NODE_PORT, SORV_NEARBY_PORT, SORV_DEFAULT_APP_TCP_PORT, SORV_DEFAULT_RELAY_HOST,
                       SORV_DEFAULT_RELAY_PORT, SORV_DEFAULT_STUN_PORT);
}

namespace {

// Null and text without a leading number both give 0, which several options take as "let the OS
// choose". The cast keeps the low 16 bits, so "70000" comes out as 4464.
uint16_t atoi16(const char* s) { return static_cast<uint16_t>(atoi(s ? s : "0")); }

// "host:port": the text before the first ':' and the number after it.
bool split_host_port(const char* arg, char* host, size_t host_cap, uint16_t* port) {
  // Without a colon neither output is touched. For "relay:3478" the colon is at index 5, so five
  // bytes go to host and the number after it to port.
  const char* colon = strchr(arg, ':');
  if (!colon) return false;
  size_t n = static_cast<size_t>(colon - arg);
  // A longer host is cut to leave room for the NUL, which keeps the copy inside the buffer.
  // host_cap must be at least 1, since 0 - 1 would wrap to a huge size.
  if (n >= host_cap) n = host_cap - 1;
  memcpy(host, arg, n);
  host[n] = '\0';
  *port = atoi16(colon + 1);
  return true;
}

// Returns -1 even when the status is 0, because -1 tells sorv_core_main to leave, while the
// process's result comes from exit_status. Asking for help therefore ends the process with
// success.
int usage_exit(sorv_core_ctx* core, const char* argv0, int status = 1) {
  sorv_core_print_usage(core, argv0);
  sorv_core_fatal(core, status);
  return -1;
}

// "--help" and "--version", which the single-letter scanner would refuse as
// an illegal "-" option. Arguments of options are skipped, so an alias or a
// path spelled like them is left alone. Returns 0 for neither.
int long_option(int argc, char** argv, const char* with_argument) {
  // Starts at 1 to pass over the program name.
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // The search ends at "--" or at the first word without a dash, so the same spelling further on
    // is treated as plain text.
    if (strcmp(arg, "--") == 0 || arg[0] != '-') return 0;
    if (strcmp(arg, "--help") == 0) return 'h';
    if (strcmp(arg, "--version") == 0) return 'v';
    // The first letter that takes an argument takes the rest of the word,
    // or the next word when it is the last letter.
    for (size_t j = 1; arg[j] != '\0'; j++) {
      if (!strchr(with_argument, arg[j])) continue;
      // In "-sp 9000" the p is the last letter, so the next word is its argument and is skipped.
      // In "-p9000" the rest of the word is the argument, and only the scan of this word ends.
      if (arg[j + 1] == '\0') i++;
      break;
    }
  }
  return 0;
}

}  // namespace

// Returns 0 when the start can go on and -1 when the process should end. In the second case
// exit_status is already set: 0 after help or version, 1 after a bad option.
int sorv_core_parse_options(sorv_core_ctx* core, int argc, char** argv) {
  sorv_options& o = core->opt;
  // Only a start with no arguments at all switches these on together. With any argument the fields
  // keep the context's initial values until an option changes them.
  if (argc <= 1) {
    sorv_platform_printf(core, "Using default parameters. Start with -h for options.\n");
    o.broadcast = o.listen = o.node_server = o.relay_serve = o.app_server = true;
    o.app_tcp_port = SORV_DEFAULT_APP_TCP_PORT;
    o.api_any_interface = o.claim = false;
    return 0;
  }
  // These letters must be the same ones that are followed by ':' in the sorv_getopt string below.
  // If R were missing here, "-R --help" would print the help instead of taking "--help" as an
  // alias.
  switch (long_option(argc, argv, "cCRpatdBST")) {
    case 'h': return usage_exit(core, argv[0], 0);
    case 'v':
      sorv_platform_printf(core, "Sorv Core %s\n", SORV_VERSION_TEXT);
      sorv_core_fatal(core, 0);
      return -1;
    default: break;
  }
  // The scan position is kept in the core, so it is reset before an argument list is read.
  core->getopt = sorv_getopt_state{};
  int c;
  while ((c = sorv_getopt(core, &core->getopt, argc, argv, "hbilgQc:C:R:sp:ra:t:d:B:S:T:n")) != -1) {
    const char* arg = core->getopt.optarg;
    switch (c) {
      case 'b':
        sorv_platform_printf(core, "Nearby broadcast disabled\n");
        o.broadcast = false;
        break;
      case 'i': o.claim = true; break;
      case 'l':
        sorv_platform_printf(core, "Nearby listen disabled\n");
        o.listen = false;
        break;
      case 'g':
        sorv_platform_printf(core, "API bound to 0.0.0.0!\n");
        o.api_any_interface = true;
        break;
      case 'Q': o.approve_all_apps = true; break;
      case 'c': {
        in_addr a{};
        // inet_pton returns 1 only for a valid dotted IPv4 address, so a host name is refused here
        // rather than looked up.
        if (inet_pton(AF_INET, arg, &a) != 1) {
          sorv_platform_printf(core, "Invalid IP address format\n");
          sorv_core_fatal(core, 1);
          return -1;
        }
        // The four bytes are copied in network order, which puts the first number of the dotted
        // address in direct_addr[0].
        memcpy(o.direct_addr, &a, 4);
        o.direct_addr_set = true;
        break;
      }
      case 'C': o.direct_port = atoi16(arg); break;
      // An alias that does not fit is cut, and the result still ends in a NUL.
      case 'R': snprintf(o.direct_alias, sizeof o.direct_alias, "%s", arg); break;
      case 's': o.node_server = true; break;
      case 'p': {
        uint16_t port = atoi16(arg);
        sorv_core_set_node_port(core, port);
        // In node_port a 0 also stands for "not set", and sorv_core_init replaces it with the
        // default port, so a 0 that was asked for needs this flag to survive until the socket is
        // opened.
        if (port == 0) o.random_node_port = true;
        break;
      }
      case 'r': o.relay_serve = true; break;
      case 'a':
        o.app_tcp_port = atoi16(arg);
        o.app_server = true;
        // Of -a and -t the later one decides. "-t unix:x -a 9094" leaves this true and
        // sorv_core_start opens only the TCP port; in the reverse order -t clears it and the
        // configured transports are used.
        o.legacy_app_tcp = true;
        break;
      case 't':
        if (sorv_app_transport_add(core, arg) != 0) {
          sorv_core_fatal(core, 1);
          return -1;
        }
        o.app_server = true;
        o.legacy_app_tcp = false;
        break;
      case 'd':
        o.dht = true;
        o.dht_port = atoi16(arg);
        break;
      case 'B':
        if (!split_host_port(arg, o.bootstrap_host, sizeof o.bootstrap_host, &o.bootstrap_port)) {
          sorv_platform_printf(core, "Invalid bootstrap format, expected host:port\n");
          sorv_core_fatal(core, 1);
          return -1;
        }
        break;
      case 'S':
        o.stun_server = true;
        o.stun_server_port = atoi16(arg);
        break;
      case 'T':
        if (!split_host_port(arg, o.ice_stun_host, sizeof o.ice_stun_host, &o.ice_stun_port)) {
          sorv_platform_printf(core, "Invalid -T format, expected host:port\n");
          sorv_core_fatal(core, 1);
          return -1;
        }
        o.ice_stun_given = true;
        break;
      case 'n':
        // Options apply in the order they are given, so the lines below also undo an -r that came
        // earlier.
        o.ice_off = true;
        o.relay_serve = false;
        core->no_outside_services = 1;
        break;
      case 'h': return usage_exit(core, argv[0], 0);
      default: return usage_exit(core, argv[0]);
    }
  }
  return 0;
}

// Asked before the options are parsed, so it looks at the raw words: "stdio" directly after "-t".
// The first place it can stand is index 2, behind a "-t" at index 1.
bool sorv_core_args_want_stdio(int argc, char** argv) {
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], "stdio") == 0 && strcmp(argv[i - 1], "-t") == 0) return true;
  return false;
}

// ---- timers and events ----------------------------------------------------

namespace {

// Takes the first free slot of a fixed table and links it at the end of the list, so timers due on
// the same tick run in the order they were added. The result points into that table and is null
// when the table is full.
sorv_timer* add_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval, bool one_shot) {
  for (auto& t : core->timers) {
    if (t.in_use) continue;
    // The due time is counted from the current tick. At seconds 100 with an interval of 5 the
    // timer runs at 105. The last field leaves the new entry without a successor, which makes it
    // the tail of the list.
    t = sorv_timer{cb, context, core->seconds + interval, interval, static_cast<uint8_t>(one_shot), 1, nullptr};
    if (!core->timer_head) {
      core->timer_head = &t;
    } else {
      sorv_timer* last = core->timer_head;
      while (last->next) last = last->next;
      last->next = &t;
    }
    return &t;
  }
  sorv_platform_printf(core, "Timer table full (%d timers)\n", SORV_TIMERS);
  return nullptr;
}

}  // namespace

// Runs again and again, each time the interval after the tick on which it last ran. The returned
// pointer stays good because the slot of a repeating timer is not cleared by the walk in
// sorv_core_periodic.
sorv_timer* sorv_core_add_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t interval) {
  return add_timer(core, cb, context, interval, false);
}

// The slot is wiped once the callback has returned and can then be taken by another timer, so the
// pointer must not be used after that.
sorv_timer* sorv_core_add_oneshot_timer(sorv_core_ctx* core, sorv_timer_cb cb, void* context, uint32_t delay) {
  return add_timer(core, cb, context, delay, true);
}

// Counts the ticks made by sorv_core_periodic and is not the time of day.
uint32_t sorv_core_time(const sorv_core_ctx* core) { return core->seconds; }

void sorv_core_periodic(sorv_core_ctx* core) {
  // run_pass calls this at most once per pass, however far the clock has moved: a pass that lasted
  // from second 100 to 103 adds 1 here, not 3. Timers and the reconnect interval below therefore
  // count ticks.
  core->seconds++;
  // The test is strictly greater, so with the last round at tick 0 the next one comes at tick 61.
  if (core->seconds - core->last_connect_all > 60) {
    core->last_connect_all = core->seconds;
    sorv_connmgr_connect_all(core);
  }
  // prev is the last timer that stayed in the list. It is needed to close the gap when a one-shot
  // is taken out of this singly linked list; null means the head has to move instead.
  sorv_timer* prev = nullptr;
  sorv_timer* t = core->timer_head;
  while (t) {
    sorv_timer* next = t->next;
    bool unlinked = false;
    if (t->due <= core->seconds) {
      // The slot is still marked in use while its callback runs, so a timer added from the
      // callback cannot land in it and is appended behind. The walk goes on to reach that new
      // timer, so one added with delay 0 runs within this same tick.
      t->callback(core, t->context);
      if (t->one_shot) {
        // A callback may have appended timers behind this one; re-read the link.
        next = t->next;
        if (prev)
          prev->next = next;
        else
          core->timer_head = next;
        *t = sorv_timer{};
        unlinked = true;
      } else {
        // Counted from now and not from the old due time, so a timer that ran late does not fire
        // several times to catch up.
        t->due = core->seconds + t->interval;
      }
    }
    // After a removal prev stays where it is, since the entry before the next timer is still the
    // same one.
    if (!unlinked) prev = t;
    t = unlinked ? next : t->next;
  }
}

// Copies the event into a ring, so the caller's object may go away. When the ring is full the new
// event is dropped with a message and those already waiting are kept.
void sorv_event_push(sorv_core_ctx* core, const sorv_event* ev) {
  if (core->event_count >= SORV_EVENT_QUEUE) {
    sorv_platform_printf(core, "Event queue overflow.\n");
    return;
  }
  core->events[core->event_write] = *ev;
  // With room for 4 events, an index of 3 is followed by 0. event_count tells a full ring from an
  // empty one, as both indexes are equal in either case.
  core->event_write = (core->event_write + 1) % SORV_EVENT_QUEUE;
  core->event_count++;
}

// Hands out a pointer into the ring, not a copy, and counts the slot as free at once. If the ring
// was full, the very next push writes over this event, so its fields have to be read before
// anything can push. Null means the queue is empty.
sorv_event* sorv_event_pop(sorv_core_ctx* core) {
  if (core->event_count == 0) return nullptr;
  sorv_event* ev = &core->events[core->event_read];
  core->event_read = (core->event_read + 1) % SORV_EVENT_QUEUE;
  core->event_count--;
  return ev;
}

namespace {

// Orders the paths between two hosts when there are duplicates. Being relayed is tested first, so
// a relayed connection ranks lowest whatever carries it.
int transport_rank(const sorv_connection* c) {
  if (c->relayed) return 1;
  if (c->transport_kind == SORV_TRANSPORT_KIND_UTP) return 2;
  return 3;
}

}  // namespace

void sorv_event_dispatch(sorv_core_ctx* core, sorv_event* ev) {
  // Read before any handler runs, because a handler that pushes an event may overwrite the slot ev
  // points to.
  sorv_connection* conn = ev->connection;
  switch (ev->type) {
    case SORV_EVENT_CONNECTION_UP: {
      if (!conn) return;
      // Set before the search for duplicates, so that later events comparing against this
      // connection see it as connected.
      conn->state = SORV_CONN_CONNECTED;
      sorv_connection* pool = sorv_core_get_connection_pool(core);
      for (int i = 0; pool && i < SORV_CONNECTIONS; i++) {
        sorv_connection* other = &pool[i];
        // Only another established connection can be a duplicate, and one used for a contact
        // request is left alone.
        if (other == conn || other->state != SORV_CONN_CONNECTED || other->contact_request) continue;
        // Two connections count as the same link only if both user ids and the remote host id
        // agree, so one user reached on two hosts keeps both connections.
        if (memcmp(other->luid, conn->luid, 32) || memcmp(other->ruid, conn->ruid, 32) ||
            memcmp(other->rhid, conn->rhid, 32))
          continue;
        int rn = transport_rank(conn), ro = transport_rank(other);
        bool close_new;
        if (rn != ro) {
          // The better path stays: a new direct TCP link (3) replaces a relayed one (1), while a
          // new relayed link is closed if a uTP one (2) is up.
          close_new = rn < ro;
        } else if (conn->outgoing == other->outgoing) {
          // Both were opened from the same side with equal rank, so the established one stays and
          // the newcomer goes.
          close_new = true;
        } else {
          // Keep the connection opened by the host with the smaller id.
          bool smaller = memcmp(sorv_store_host_id(core), conn->rhid, 32) < 0;
          // Both ends must reach the same choice on their own. Take a new connection opened by the
          // smaller host: there smaller and outgoing are both true, at the other end both are
          // false, so close_new is false at both and each closes its older connection. Opened by
          // the larger host, the two values differ at both ends and each drops the new one.
          close_new = smaller != static_cast<bool>(conn->outgoing);
        }
        if (close_new) {
          // Leaves before the signal, the ICE upgrade and the peers request, which are meant for a
          // connection that is kept.
          sorv_core_connection_close(core, conn);
          return;
        }
        sorv_core_connection_close(core, other);
      }
      sorv_signals_emit(core, "connection");
      // An upgrade is started only for a relayed link, and only if ICE has no connection for this
      // pair of ids yet, so a second relayed link between them does not start another attempt.
      if (conn->relayed && sorv_peer_ice_conns_ready(core) && !sorv_ice_find_conn(core, conn->luid, conn->ruid))
        sorv_ice_begin_upgrade(core, conn);
      sorv_core_send_peers_rpc_req(core, conn);
      break;
    }
    case SORV_EVENT_INPUT0:
    case SORV_EVENT_INPUT1:
      if (conn) sorv_core_connection_process_input(core, conn);
      break;
    case SORV_EVENT_CLOSE_REQUEST:
      if (conn) sorv_core_connection_close(core, conn);
      break;
    default: sorv_platform_printf(core, "Uknown event type %d\n\r", ev->type); break;
  }
}

// ---- start-up -------------------------------------------------------------

namespace {

// Opens the TCP listener for peers. Any failure is fatal, and failed says which step it was so
// that the message can name it.
int setup_sorv_server(sorv_core_ctx* core) {
  sorv_listen_spec spec;
  spec.any_address = true;
  spec.port = core->opt.random_node_port ? 0 : core->node_port;
  spec.backlog = 64;
  int failed = 0;
  uint16_t bound = 0;
  int s = sorv_listen(core, &spec, &failed, &bound);
  if (s < 0) {
    if (failed == SORV_LISTEN_FAILED_SOCKET) {
      sorv_platform_perror(core, "server socket creation");
    } else if (failed == SORV_LISTEN_FAILED_BIND) {
      sorv_platform_perror(core, "ERROR on binding sorv server socket");
      sorv_platform_printf(core, "setup_sorv_server: Trying to bind port %d failed.\n", spec.port);
    } else {
      sorv_platform_perror(core, "listen()");
    }
    sorv_core_fatal(core, 1);
    return -1;
  }
  // With port 0 the OS picked the number, so the bound port replaces the default that
  // sorv_core_init had put into node_port, and later readers get the real one.
  if (core->opt.random_node_port) {
    sorv_core_set_node_port(core, bound);
    sorv_platform_printf(core, "Node port %d\n", core->node_port);
  }
  core->node_listener = s;
  return 0;
}

// A core that cannot listen for local discovery cannot run as asked: it
// stops, with a failure status so supervisors see it did not start.
int sorv_nearby_open_listener(sorv_core_ctx* core) {
  sorv_listen_spec spec;
  spec.kind = SORV_LISTEN_UDP;
  spec.any_address = true;
  spec.port = SORV_NEARBY_PORT;
  int failed = 0;
  // No bound port is asked for, since discovery uses one fixed port that is known beforehand.
  int s = sorv_listen(core, &spec, &failed, nullptr);
  if (s < 0) {
    sorv_platform_perror(core, failed == SORV_LISTEN_FAILED_SOCKET ? "udp socket" : "local discovery bind()");
    sorv_core_fatal(core, 1);
    return -1;
  }
  core->nearby_socket = s;
  return 0;
}

void sorv_core_init(sorv_core_ctx* core) {
  // A sorv.conf that cannot be used stops the core before anything could
  // make and save a new host key over it.
  sorv_config_load(core);
  // Every later step that can refuse a file is followed by the same test, because sorv_core_fatal
  // only records the status and does not unwind the callers.
  if (sorv_core_should_exit(core)) return;
  core->nearby_broadcast = 1;
  uint8_t id[32];
  // The id is not used in this function; the call is placed after the check above and ahead of the
  // modules' set-up.
  sorv_core_get_host_id(core, id);
  // The table is emptied before the modules are initialised. Clearing it further down would lose
  // any timer they had added by then.
  core->timer_head = nullptr;
  for (auto& t : core->timers) t = sorv_timer{};
  // Runs after the options and the configuration have been read, so a 0 here means no fixed port
  // was chosen. With -p 0 the default is only a placeholder, as setup_sorv_server goes by
  // random_node_port.
  if (core->node_port == 0) core->node_port = SORV_DEFAULT_NODE_PORT;
  sorv_connmgr_init(core);
  sorv_c2c_init(core);
  sorv_api_init(core);
  sorv_service_table_clear(core);
  sorv_relay_init(core);
  sorv_requests_start(core);
  sorv_requests_load(core);
  sorv_nearby_init(core);
}

}  // namespace

// Returns the identity load's result in every case, including when the app database stopped the
// start. Callers have to test sorv_core_should_exit to learn whether they may go on.
int sorv_core_load_state(sorv_core_ctx* core) {
  // A database that cannot be used stops the start here, before the host
  // entries or anything else could be saved over it.
  int r = sorv_identity_db_load(core);
  if (sorv_core_should_exit(core)) return r;
  sorv_apps_db_load(core);
  if (sorv_core_should_exit(core)) return r;
  sorv_identity_add_own_host(core);
  // The configured relays, or the default one when none is configured.
  sorv_relay_load(core);
  return r;
}

// Returns 0 when the loop may run and -1 otherwise. Trouble with the stored state, the listeners
// or the app transports ends the start. A DHT, uTP, ICE or STUN server that does not come up is
// only reported, and the core runs without it.
int sorv_core_start(sorv_core_ctx* core) {
  sorv_options& o = core->opt;
  sorv_core_init(core);
  if (sorv_core_should_exit(core)) return -1;
  // Copied after sorv_core_init, which sets nearby_broadcast to 1 and would otherwise overwrite
  // the choice made with -b.
  core->nearby_broadcast = o.broadcast;
  core->claim = o.claim;
  core->approve_all_apps = o.approve_all_apps;
  core->api_any_interface = o.api_any_interface;
  sorv_core_load_state(core);
  if (sorv_core_should_exit(core)) return -1;
  sorv_identity_add_own_host(core);
  if (sorv_core_should_exit(core)) return -1;

  if (o.node_server && setup_sorv_server(core) != 0) return -1;
  if (o.listen && sorv_nearby_open_listener(core) != 0) return -1;
  if (o.app_server) {
    // A start without arguments has no transports configured, so it comes this way and listens on
    // the default app port. With -t given last, the other branch opens every configured transport
    // instead.
    if (o.legacy_app_tcp || !sorv_app_transports_configured(core)) {
      if (sorv_app_tcp_listen(core, o.app_tcp_port) != 0) return -1;
    } else {
      if (sorv_app_transports_setup(core) != 0) {
        sorv_platform_printf(core, "Failed to setup app transports\n");
        sorv_core_fatal(core, 1);
        return -1;
      }
      sorv_stdio_assign_slot(core);
      sorv_inproc_assign_slots(core);
    }
  }
  // Comes before uTP, which shares the DHT's socket when there is one.
  if (o.dht) {
    if (sorv_dht_init(core, o.dht_port) != 0) {
      sorv_platform_printf(core, "Failed to initialize DHT on port %hu\n", o.dht_port);
    } else {
      sorv_platform_printf(core, "DHT initialized on port %hu%s\n", o.dht_port, o.dht_port == 0 ? " (random)" : "");
      // Needs both a host and a port other than 0; a -B whose port does not read as a number
      // starts no bootstrap.
      if (o.bootstrap_host[0] && o.bootstrap_port) {
        if (sorv_dht_bootstrap(core, o.bootstrap_host, o.bootstrap_port) == 0)
          sorv_platform_printf(core, "DHT bootstrap initiated from %s:%hu\n", o.bootstrap_host, o.bootstrap_port);
        else
          sorv_platform_printf(core, "Failed to bootstrap DHT from %s:%hu\n", o.bootstrap_host, o.bootstrap_port);
      }
    }
  }
  if (sorv_utp_init(core) != 0) {
    sorv_platform_printf(core, "Failed to initialize uTP\n");
  } else {
    sorv_platform_printf(core, "uTP initialized%s\n",
                         sorv_peer_dht(core) ? " (sharing DHT socket)" : " (ICE-only mode)");
    sorv_utp_install_accept_handler(core);
  }
  if (o.ice_off) {
    sorv_platform_printf(core, "ICE off (-n)\n");
  } else {
    // -T replaces host and port together, so the default port is not combined with a host given by
    // the user.
    const char* host = o.ice_stun_given ? o.ice_stun_host : SORV_DEFAULT_RELAY_HOST;
    uint16_t port = o.ice_stun_given ? o.ice_stun_port : SORV_DEFAULT_STUN_PORT;
    if (sorv_ice_init(core, host, port) != 0) {
      sorv_platform_printf(core, "Failed to initialize ICE\n");
    } else {
      sorv_platform_printf(core, "ICE initialized with STUN server %s:%hu\n", host, port);
      if (sorv_ice_conn_table_init(core) != 0) sorv_platform_printf(core, "Failed to initialize ICE connections\n");
    }
  }
  if (o.stun_server) {
    if (sorv_stun_server_start(core, o.stun_server_port) == 0)
      sorv_platform_printf(core, "STUN server listening on port %hu\n", sorv_stun_server_port(core));
    else
      sorv_platform_printf(core, "Failed to initialize STUN server on port %hu\n", o.stun_server_port);
  }
  // Taken at the very end, so the time spent starting up does not count as an elapsed second in
  // the first pass.
  core->last_tick_sec = sorv_platform_mono_sec(core);
  return sorv_core_should_exit(core) ? -1 : 0;
}

// ---- the loop -------------------------------------------------------------

namespace {

// At most this much of one connection per pass, so one busy link does not
// keep the others waiting.
constexpr size_t PEER_READ_MAX = 256 * 1024;

// Adds the descriptors of peer connections to this pass's poll set. Connections over uTP are left
// out, as their datagrams arrive on sockets that the ICE and DHT parts of the pass cover.
void fill_peer_sets(sorv_core_ctx* core, sorv_pollset& ps) {
  sorv_connection* pool = sorv_core_get_connection_pool(core);
  if (!pool) return;
  for (int i = 0; i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &pool[i];
    if (c->state == SORV_CONN_IDLE || c->state == SORV_CONN_CLOSING) {
      // Clears the pause along with the connection, so that a new one placed in this slot is not
      // left unread because of the old one.
      core->read_pause[i] = 0;
      continue;
    }
    if (c->transport_kind == SORV_TRANSPORT_KIND_UTP || !c->transport) continue;
    int fd = static_cast<sorv_tcp_handle*>(c->transport)->sock;
    // 0 to 2 are the standard streams, so such a number is not taken for a peer's socket. Messages
    // here are rate limited because the same slot would be met again on every pass.
    if (fd < 3) {
      if (sorv_rate_limit(&core->rl_stale_fd))
        sorv_platform_printf(core, "connection pool[%d] has stale sockfd=%d (state=%d transport=%d) — skipping\n", i,
                             fd, c->state, c->transport_kind);
      continue;
    }
    if (!sorv_fd_is_open(fd)) {
      if (sorv_rate_limit(&core->rl_closed_fd))
        sorv_platform_printf(core, "connection pool[%d] sockfd=%d is closed (state=%d transport=%d) — skipping\n", i,
                             fd, c->state, c->transport_kind);
      continue;
    }
    // A socket whose connect is still under way becomes writable when it has succeeded or failed;
    // serve_peers then asks which.
    if (c->transport_state == SORV_TSTATE_CONNECTING) {
      ps.add_write(fd);
    } else {
      // Asked for only while output is waiting. An idle socket is nearly always writable and would
      // otherwise end every wait at once.
      if (c->output_pending) ps.add_write(fd);
      // A paused connection is not read, so its data stays in the kernel's buffer, and once that
      // is full TCP slows the sender down.
      if (!core->read_pause[i]) ps.add_read(fd);
    }
  }
}

// Closes the socket and frees the handle, which comes from malloc in accept_node_connection. The
// cleared transport makes the poll code skip the slot; the caller still has to report
// SORV_CONN_EV_CLOSED so that the connection itself is wound up.
void close_peer_socket(sorv_connection* c) {
  auto* h = static_cast<sorv_tcp_handle*>(c->transport);
  if (h) {
    if (h->sock >= 0) close(h->sock);
    free(h);
  }
  c->transport = nullptr;
}

void serve_peers(sorv_core_ctx* core, sorv_pollset& ps) {
  sorv_connection* pool = sorv_core_get_connection_pool(core);
  if (!pool) return;
  for (int i = 0; i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &pool[i];
    if (c->state == SORV_CONN_IDLE || c->transport_kind == SORV_TRANSPORT_KIND_UTP || !c->transport) continue;
    int fd = static_cast<sorv_tcp_handle*>(c->transport)->sock;
    if (fd < 3) continue;
    if (ps.readable(fd)) {
      // A negative value is treated as a broken ring and stops the core. Zero means the ring is
      // full: nothing is read, and the bytes wait in the kernel for a later pass.
      int64_t room = sorv_core_connection_rx_free(core, c);
      if (room < 0) {
        sorv_platform_printf(core, "Error getting ring buffer free sz\n");
        sorv_core_fatal(core, 1);
        return;
      }
      // Received straight into the connection's input ring, where its
      // frames are then opened.
      size_t span = 0;
      uint8_t* at = room > 0 ? sorv_core_connection_input_span(core, c, &span) : nullptr;
      if (at) {
        // The read is held to the piece of the ring that lies in one stretch and to the per-pass
        // cap. With 1 MiB free in a row, 262144 bytes are taken and the rest waits its turn.
        size_t want = span < PEER_READ_MAX ? span : PEER_READ_MAX;
        ssize_t n = recv(fd, at, want, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // Nothing after all; try again next pass.
        } else if (n <= 0) {
          // n == 0 is an orderly close by the other side, and any other error ends the link as
          // well. The socket goes first, so the event handler finds a connection without a
          // transport.
          close_peer_socket(c);
          sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
          continue;
        } else {
          // The result is dropped on purpose: the call clears a backlog noted earlier, so that the
          // one after processing tells whether this connection's input caused it.
          sorv_app_take_backlog(core);
          sorv_core_connection_input_commit(core, c, static_cast<size_t>(n));
          sorv_core_connection_process_input(core, c);
          // Only the connection that filled the apps' queues is paused. run_pass lifts the pause
          // once all apps have drained.
          if (sorv_app_take_backlog(core)) {
            core->read_pause[i] = 1;
            core->paused = 1;
          }
        }
      }
    }
    // A connection whose input moved onto uTP (its relay socket closed) is
    // done with this descriptor.
    if (c->state == SORV_CONN_IDLE || !c->transport || c->transport_kind == SORV_TRANSPORT_KIND_UTP) continue;
    if (ps.writable(fd)) {
      // Becoming writable does not by itself mean that a connect worked; SO_ERROR holds its
      // result, with 0 for success.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        sorv_platform_perror(core, "Unexepected getsockopt error");
        sorv_core_fatal(core, 1);
        return;
      }
      if (err) {
        sorv_platform_printf(core, "sorv connection connect() failed: %s\n", strerror(err));
        close_peer_socket(c);
        sorv_platform_printf(core, "Connect fail... \n");
        sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
      } else if (c->transport_state == SORV_TSTATE_CONNECTING) {
        // A relayed socket has only reached the relay at this point, not the peer, so it gets a
        // different event from a direct one.
        sorv_core_connection_event(core, c, c->relayed ? SORV_CONN_EV_RELAY_SESSION : SORV_CONN_EV_CONNECTED);
      } else if (c->output_pending) {
        sorv_core_connection_flush(core, c);
      }
    }
  }
}

void accept_node_connection(sorv_core_ctx* core) {
  // Takes one connection per pass. Others stay in the listener's backlog, which makes the next
  // wait return at once.
  int s = sorv_accept(core, core->node_listener);
  if (s < 0) {
    // A peer that gave up before we got to it, a signal, or a passing lack
    // of descriptors: not the listener's fault, the next pass tries again.
    if (sorv_accept_error_is_transient(errno)) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && sorv_rate_limit(&core->rl_accept))
        sorv_platform_perror(core, "on accept");
      return;
    }
    sorv_platform_perror(core, "on accept");
    sorv_core_fatal(core, 1);
    return;
  }
  // The loop serves every link in turn, so a socket that could block would hold up all the others.
  if (sorv_set_nonblocking(core, s) != 0) {
    close(s);
    return;
  }
  sorv_tcp_nodelay(s);
  static const uint8_t zero[32] = {};
  // The accept says nothing about who is calling, so the slot starts without real ids.
  sorv_connection* c = sorv_core_connection_alloc(core, zero, zero);
  if (!c) {
    sorv_platform_printf(core, "No new Sorv connections can be accepted!\n");
    close(s);
    return;
  }
  // Allocated with malloc to match the free in close_peer_socket.
  auto* h = static_cast<sorv_tcp_handle*>(malloc(sizeof(sorv_tcp_handle)));
  if (!h) {
    // The connection has no handle yet that would lead to the socket, so it is closed by hand, and
    // the event gives the slot back.
    close(s);
    sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
    return;
  }
  h->sock = s;
  c->transport_kind = SORV_TRANSPORT_KIND_TCP;
  // Set before the accepted event, so that anything sent in answer to it already has a way out.
  // From here on the handle belongs to the connection.
  sorv_core_connection_set_send(core, c, sorv_peer_tcp_send, h);
  sorv_core_connection_event(core, c, SORV_CONN_EV_ACCEPTED);
}

void receive_nearby(sorv_core_ctx* core) {
  uint8_t buf[1024];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // Takes one datagram, and anything beyond 1024 bytes of it is cut off by the kernel. The address
  // is passed on in network order, the port in host order.
  ssize_t n = recvfrom(core->nearby_socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    // A failed receive (EAGAIN, EINTR, ECONNREFUSED from an earlier send, ...)
    // costs this datagram only; the core keeps running.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && sorv_rate_limit(&core->rl_udp_error))
      sorv_platform_perror(core, "recvfrom()");
    return;
  }
  uint8_t addr[4];
  memcpy(addr, &from.sin_addr.s_addr, 4);
  sorv_nearby_receive(core, addr, ntohs(from.sin_port), buf, static_cast<size_t>(n));
}

void receive_dht(sorv_core_ctx* core) {
  uint8_t buf[2048];
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(sorv_peer_dht(core)->sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && sorv_rate_limit(&core->rl_udp_error))
      sorv_platform_perror(core, "DHT recvfrom()");
    return;
  }
  // recvfrom was given one byte less than the buffer, so n is at most 2047 and this write stays
  // inside its 2048 bytes.
  buf[n] = 0;
  if (sorv_dht_is_packet(core, buf, static_cast<size_t>(n)))
    sorv_dht_handle_packet(core, buf, static_cast<size_t>(n), &from, flen);
}

// Drives the control connections to relays. The loop reads rc->next after the callbacks have run,
// so they must not free the client they are called for.
void serve_relays(sorv_core_ctx* core, sorv_pollset& ps) {
  for (sorv_relay_client* rc = sorv_peer_relay_clients(core); rc; rc = rc->next) {
    if (rc->sock < 0) continue;
    // State 1 is a connect under way. As with peers, writable only says it has ended, and SO_ERROR
    // says how.
    if (rc->state == 1 && ps.writable(rc->sock)) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(rc->sock, SOL_SOCKET, SO_ERROR, &err, &len);
      if (!err) {
        sorv_relay_on_open(core, rc);
        sorv_relay_process(core, rc);
      } else {
        sorv_platform_printf(core, "relay control connect() failed: %s\n", strerror(err));
        close(rc->sock);
        // Marked closed before the callback, which may then open a new socket in its place without
        // the old number being mistaken for a live one.
        rc->sock = -1;
        sorv_relay_on_fail(core, rc);
      }
      // A client that was connecting is not read in the same pass, as its socket was polled for
      // writing only.
      continue;
    }
    if (rc->state != 0 && ps.readable(rc->sock)) {
      uint8_t b;
      // Reads a single byte, so whatever follows it stays in the socket until sorv_relay_process
      // has acted on this one. Remaining bytes make the next wait return at once.
      ssize_t n = recv(rc->sock, &b, 1, 0);
      if (n == 1) {
        sorv_relay_feed(core, rc, &b, 1);
        sorv_relay_process(core, rc);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // spurious wake-up
      } else {
        if (n == 0)
          sorv_platform_printf(core, "Relay control connection disconnected\n");
        else
          sorv_platform_printf(core, "relay control read() error (closing connection): %s\n", strerror(errno));
        close(rc->sock);
        rc->sock = -1;
        sorv_relay_on_close(core, rc);
      }
    }
  }
}

// poll() to the microsecond; a negative time waits for ever.
int wait_ready(sorv_pollset& ps, int64_t timeout_us) {
  // 1500000 microseconds become 1 second and 500000000 nanoseconds. For a negative time the value
  // is computed but not used, as a null pointer is passed instead.
  timespec wait{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
  return ppoll(ps.fds, static_cast<nfds_t>(ps.n), timeout_us < 0 ? nullptr : &wait, nullptr);
}

// Takes out every descriptor poll() reported as not open, lowering the ready
// count by each; true when there was one.
bool sweep_closed(sorv_core_ctx* core, sorv_pollset& ps, int* ready) {
  bool any = false;
  // The index moves on only when an entry stays. After a removal another entry may have taken this
  // place and has to be looked at too.
  for (int i = 0; i < ps.n;) {
    if (!(ps.fds[i].revents & POLLNVAL)) {
      i++;
      continue;
    }
    // Logs the first five only, over the life of the core.
    if (core->rl_presweep < 5) {
      core->rl_presweep++;
      sorv_platform_printf(core, "select pre-sweep: fd %d is closed but still in mask — clearing\n", ps.fds[i].fd);
    }
    // poll() counts an invalid descriptor among the ready ones, so each removal lowers the count:
    // with one closed and one readable, 2 becomes 1 and the readable one is still served.
    ps.remove(ps.fds[i].fd);
    (*ready)--;
    any = true;
  }
  return any;
}

}  // namespace

namespace {

// One turn of the loop. It returns early at several points, which is why the corking of app output
// is done by its caller, sorv_core_run_once.
void run_pass(sorv_core_ctx* core) {
  const sorv_options& o = core->opt;
  // The pauses are lifted together, and only when no app has output waiting, not as soon as one of
  // them has caught up.
  if (core->paused && sorv_app_all_drained(core)) {
    memset(core->read_pause, 0, sizeof core->read_pause);
    core->paused = 0;
  }
  sorv_pollset ps;
  if (o.node_server) ps.add_read(core->node_listener);
  if (o.listen) ps.add_read(core->nearby_socket);
  const sorv_dht_ctx* dht = sorv_peer_dht(core);
  if (dht && dht->sock >= 0) ps.add_read(dht->sock);
  if (o.relay_serve) {
    for (sorv_relay_client* rc = sorv_peer_relay_clients(core); rc; rc = rc->next) {
      if (rc->sock < 0 || rc->state == 0 || rc->state == 6) continue;
      if (rc->state == 1)
        ps.add_write(rc->sock);
      else
        ps.add_read(rc->sock);
    }
  }
  if (o.app_server) sorv_app_server_fill(core, &ps);
  fill_peer_sets(core, ps);
  if (core->stop_signal_fd >= 0) ps.add_read(core->stop_signal_fd);
  // A host name's answer wakes the pass; it is taken below on every pass.
  if (int lookup = sorv_lookup_fd(core); lookup >= 0) ps.add_read(lookup);
  // The longest this pass may wait; everything below can only shorten it. From 100000, a waiting
  // uTP batch lowers it to 1000, and a stream due in 250 microseconds lowers it to 250.
  int64_t timeout_us = int64_t(core->max_wait_ms) * 1000;
  sorv_ice_poll* ice = sorv_peer_ice_poll(core);
  ice->polled = false;
  if (sorv_peer_ice_started(core)) {
    // Stands as the deadline if the ICE layer leaves it unset. It is in milliseconds, while
    // timeout_us is in microseconds.
    int deadline = 60000;
    int n = sorv_ice_get_sockets(core, ice->fds, SORV_ICE_POLL_MAX, &deadline);
    ice->count = n;
    // The ICE layer needs no poll of its own when this one covers all of
    // its descriptors.
    ice->polled = true;
    for (int i = 0; i < n; i++)
      if (!ps.add_read(ice->fds[i])) ice->polled = false;
    // A deadline already past becomes 0, because wait_ready takes a negative time as waiting for
    // ever.
    if (int64_t(deadline) * 1000 < timeout_us) timeout_us = deadline < 0 ? 0 : int64_t(deadline) * 1000;
    // Datagrams a socket would not take are tried again at the end of the
    // next pass (the uTP time-outs send the batch), which comes soon.
    if (sorv_utp_batch_waiting(core) > 0 && timeout_us > 1000) timeout_us = 1000;
    // A stream paces what it sends: the pass's time-outs send what is due,
    // to the microsecond, not at the next datagram or tick.
    int64_t pace_us = sorv_utp_ctx_pace_wait_us(core);
    if (pace_us >= 0 && pace_us < timeout_us) timeout_us = pace_us;
  }
  // Descriptors closed behind the loop's back come back from poll() flagged
  // invalid, which is the status query itself: they are taken out (and
  // logged) and, when nothing else was ready, the wait is repeated without
  // them, so a stale entry neither ends the wait early nor spins the loop.
  // Asking the kernel about every descriptor before each wait would cost a
  // call per descriptor per pass.
  int r = wait_ready(ps, timeout_us);
  if (r > 0 && sweep_closed(core, ps, &r) && r == 0) r = wait_ready(ps, timeout_us);
  for (int i = 0; ice->polled && i < ice->count; i++) {
    int k = ps.find(ice->fds[i]);
    if (k < 0) ice->polled = false;  // swept as closed: the ICE layer looks itself
    // Kept at the same index as ice->fds, so the ICE layer can pair the two. After a time-out or
    // an error the flags are set to 0 and not copied.
    ice->revents[i] = k >= 0 && r > 0 ? ps.fds[k].revents : 0;
  }
  if (r < 0) {
    // A signal cut the wait short. The rest of this pass is skipped, and the loop simply starts
    // another.
    if (errno == EINTR) return;
    sorv_platform_printf(core, "select() failed: %s (errno=%d) — fatal\n", strerror(errno), errno);
    sorv_core_fatal(core, 1);
    return;
  }
  // Only raises the stop flag; sorv_core_run sees it before the next pass and shuts down in order.
  if (r > 0 && core->stop_signal_fd >= 0 && ps.readable(core->stop_signal_fd)) {
    int sig = sorv_stop_signals_take(core->stop_signal_fd);
    if (sig != 0) {
      sorv_platform_printf(core, "Stopping on %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      core->stop_requested.store(true, std::memory_order_release);
      return;
    }
  }
  if (r > 0) {
    if (o.listen && core->nearby_socket >= 0 && ps.readable(core->nearby_socket)) receive_nearby(core);
    // Fetched again so that the pointer is not one from before the nearby datagram was handled.
    dht = sorv_peer_dht(core);
    if (dht && dht->sock >= 0 && ps.readable(dht->sock)) receive_dht(core);
    if (o.relay_serve) serve_relays(core, ps);
    if (o.app_server) sorv_app_server_serve(core, &ps);
    if (sorv_core_should_exit(core)) return;
    serve_peers(core, ps);
    if (sorv_core_should_exit(core)) return;
    // Accepting comes after the peers are served. Readiness is looked up by descriptor number, so
    // a socket accepted earlier could get the number of one closed in this pass and be taken for
    // ready.
    if (o.node_server && core->node_listener >= 0 && ps.readable(core->node_listener)) accept_node_connection(core);
    if (sorv_core_should_exit(core)) return;
  }
  // From here on the work is done after a time-out too. The queue below is emptied completely,
  // including events pushed while others are being handled.
  sorv_lookup_deliver(core);
  while (sorv_event* ev = sorv_event_pop(core)) sorv_event_dispatch(core, ev);
  // serve_peers has already dealt with backlogs it could pin on one socket. One still flagged here
  // has no single source, so every slot is paused until the apps have drained.
  if (sorv_app_take_backlog(core)) {
    core->paused = 1;
    memset(core->read_pause, 1, sizeof core->read_pause);
  }
  int64_t now = sorv_platform_mono_sec(core);
  // Keeps the once-a-second work to one round per pass, even if the pass took longer than a
  // second.
  if (now > core->last_tick_sec) {
    core->last_tick_sec = now;
    sorv_app_server_drop_stalled(core);
    sorv_core_periodic(core);
    sorv_dht_periodic(core);
  }
  // Runs on every pass, since ICE and uTP have deadlines much shorter than the one-second tick.
  if (sorv_peer_ice_started(core)) {
    sorv_ice_process(core, nullptr);
    sorv_utp_check_timeouts(core);
    sorv_ice_periodic(core);
  }
}

}  // namespace

// The uncork is reached whichever way run_pass returns, so app output held back during a pass does
// not stay held.
void sorv_core_run_once(sorv_core_ctx* core) {
  sorv_app_server_cork(core);
  run_pass(core);
  sorv_app_server_uncork(core);
}

namespace {

// Nothing new comes in, and the peers see their links end rather than time
// out. Every database was written whole when it changed, so none is left
// half-written by stopping here. The last line is the one every program of
// the run command ends with, so a user sees each of them has stopped.
void stop_serving(sorv_core_ctx* core) {
  if (core->node_listener >= 0) close(core->node_listener);
  // Keeps sorv_core_free from closing the same number again.
  core->node_listener = -1;
  sorv_app_server_stop_accepting(core);
  if (sorv_core_get_connection_pool(core)) sorv_core_close_all_connections(core);
  sorv_platform_printf(core, "stopped\n");
}

}  // namespace

// Returns 0 after a requested stop, and otherwise the status given to sorv_core_fatal. The stop
// flag is tested only between passes, so a pass under way is finished first.
int sorv_core_run(sorv_core_ctx* core) {
  while (!sorv_core_should_exit(core)) {
    if (core->stop_requested.load(std::memory_order_acquire)) {
      stop_serving(core);
      return 0;
    }
    sorv_core_run_once(core);
  }
  return core->exit_status;
}

// Sets an atomic flag and nothing else, so it can be called from another thread. It does not wake
// a wait in progress: the loop notices once that pass ends, within max_wait_ms if nothing else
// happens.
void sorv_core_request_stop(sorv_core_ctx* core) { core->stop_requested.store(true, std::memory_order_release); }

int sorv_core_main(int argc, char** argv) {
  // Sockets send with MSG_NOSIGNAL; the stdio transport writes to a pipe,
  // whose reader going away must end that app's slot, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Without buffering each message appears as soon as it is printed, also when the output goes to
  // a pipe or a file.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // The deleter releases the core on every return below. The status is copied out as the return
  // value first, so reading it from the core is sound.
  std::unique_ptr<sorv_core_ctx, void (*)(sorv_core_ctx*)> core(sorv_core_new(), sorv_core_free);
  if (!core) return 1;
  // Done before option parsing, which already prints messages and registers the transport.
  if (sorv_core_args_want_stdio(argc, argv) && sorv_stdio_early_setup(core.get()) != 0) {
    fprintf(stderr, "Failed to setup stdio transport\n");
    return 1;
  }
  if (sorv_core_parse_options(core.get(), argc, argv) != 0) return core->exit_status;
  // A stop asked for during start-up waits on the pipe for the first pass.
  core->stop_signal_fd = sorv_stop_signals_watch();
  // Not fatal: the descriptor stays negative, and run_pass then leaves it out of the poll set.
  if (core->stop_signal_fd < 0) sorv_platform_perror(core.get(), "Could not watch SIGTERM and SIGINT");
  // Tests of the process shorten the app login deadline instead of waiting
  // it out; nothing else reads the environment.
  if (const char* ms = getenv("SORV_LOGIN_DEADLINE_MS")) {
    long v = strtol(ms, nullptr, 10);
    // Text that is not a number reads as 0 and is ignored, as is anything above the built-in
    // limit, so the variable can shorten the deadline but not extend it.
    if (v > 0 && v <= static_cast<long>(SORV_APP_LOGIN_DEADLINE_MS)) sorv_app_set_login_deadline(core.get(), static_cast<uint32_t>(v));
  }
  if (sorv_core_start(core.get()) != 0) return core->exit_status;
  return sorv_core_run(core.get());
}
