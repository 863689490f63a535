// Relay clients: records, the control protocol and the housekeeping.
#include "peer_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/store.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_state.h"
#include "peer_link.h"

namespace {

// True when the core is set to use no outside services. The lookup answers test it again on
// arrival, and sorv_relay_add_client tests it too, so no client record is made while it is set.
bool relays_off(const sorv_core_ctx* core) { return core->no_outside_services != 0; }

// The limit is exclusive: three local identities are still served, and with a fourth no new
// clients are made for any of them.
bool too_many_identities(sorv_core_ctx* core) { return sorv_identity_count_local(core) > SORV_RELAY_MAX_IDENTITIES; }

// Moves a client to a state and stamps the time in one step. The timer measures its connect,
// silence and retry limits from last_activity, so a state written without the stamp would be
// judged by the age of the previous one.
void set_state(sorv_core_ctx* core, sorv_relay_client* rc, int state) {
  rc->state = state;
  rc->last_activity = sorv_core_time(core);
}

void format_address(char* out, size_t size, const uint8_t addr[4], uint16_t port) {
  snprintf(out, size, "%d.%d.%d.%d:%d", addr[0], addr[1], addr[2], addr[3], port);
}

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// False as well for a uid the identity store does not know, so a client whose identity is gone is
// not connected.
bool holds_private_key(sorv_core_ctx* core, const uint8_t uid[32]) {
  const sorv_identity* id = sorv_identity_find(core, uid);
  return id && id->has_privkey;
}

// The relay server of an address text: an optional scheme, then a dotted
// address, a colon and a port; a missing or zero port is the relay port.
bool parse_relay(sorv_core_ctx* core, const char* text, uint8_t addr[4], uint16_t* port) {
  uint16_t p = 0;
  // The length handed to the parser is capped at 256, so a longer text is not scanned to its end.
  if (sorv_parse_address(core, text, strnlen(text, 256), addr, &p) != 0) return false;
  *port = p ? p : SORV_DEFAULT_RELAY_PORT;
  return true;
}

// Compares numeric address and port, not text. An entry still waiting for its address has port 0,
// and parse_relay never yields port 0, so such an entry matches no client.
bool is_configured(const sorv_relay_list& relays, int i, const uint8_t addr[4], uint16_t port) {
  return relays.port[i] == port && !memcmp(relays.addr[i], addr, 4);
}

// Keeps a relay server among the configured ones (what sorv.conf lists and
// a new identity is given when no client exists), once.
void remember(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port) {
  sorv_relay_list& relays = *sorv_store_relays(core);
  for (int i = 0; i < relays.count; i++)
    if (is_configured(relays, i, addr, port)) return;
  // With a full list the address is not kept, but sorv_relay_add_server_impl goes on to make
  // clients for it and still returns 0.
  if (relays.count >= SORV_MAX_RELAYS) return;
  int i = relays.count++;
  format_address(relays.entries[i], sizeof relays.entries[i], addr, port);
  memcpy(relays.addr[i], addr, 4);
  relays.port[i] = port;
}

// Removes the matching entries by compacting the parallel arrays in place, keeping the order of
// the rest. With A, B, C and B removed, C moves to slot 1, kept ends at 2 and slot 2 is cleared.
void forget(sorv_core_ctx* core, const uint8_t addr[4], uint16_t port) {
  sorv_relay_list& relays = *sorv_store_relays(core);
  int kept = 0;
  for (int i = 0; i < relays.count; i++) {
    if (is_configured(relays, i, addr, port)) continue;
    if (kept != i) {
      memcpy(relays.entries[kept], relays.entries[i], sizeof relays.entries[i]);
      memcpy(relays.addr[kept], relays.addr[i], 4);
      relays.port[kept] = relays.port[i];
    }
    kept++;
  }
  // The vacated slots get the empty text and port 0, the same marks by which the load step and the
  // listing pass over an entry.
  for (int i = kept; i < relays.count; i++) {
    relays.entries[i][0] = '\0';
    relays.port[i] = 0;
  }
  relays.count = kept;
}

// Results are ignored on purpose of the loop: an identity that already has a client for this
// address yields 1, and the others must still get theirs. Callers test too_many_identities first.
void for_each_local_uid(sorv_core_ctx* core, const char* address) {
  uint8_t uids[SORV_RELAY_MAX_UIDS][32];
  int n = sorv_identity_list_local_uids(core, uids, SORV_RELAY_MAX_UIDS);
  for (int i = 0; i < n; i++) sorv_relay_add_client(core, address, uids[i]);
}

// For a connect that failed at once. Unlike sorv_relay_close_impl it does not fail relayed ICE
// work, as this control connection never came up.
void connect_failed(sorv_core_ctx* core, sorv_relay_client* rc) {
  if (rc->sock >= 0) close(rc->sock);
  rc->sock = -1;
  set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
}

// Host name and port of a configured entry ("[scheme://]host[:port]").
bool split_entry(const char* text, char* host, size_t host_cap, uint16_t* port) {
  const char* start = strstr(text, "//");
  start = start ? start + 2 : text;
  const char* colon = strrchr(start, ':');
  size_t n = colon ? static_cast<size_t>(colon - start) : strlen(start);
  // An empty name is refused, and so is one that leaves no room for the terminator: a 64 byte
  // buffer takes at most 63 characters.
  if (n == 0 || n >= host_cap) return false;
  memcpy(host, start, n);
  host[n] = '\0';
  *port = SORV_DEFAULT_RELAY_PORT;
  if (colon) {
    char* end = nullptr;
    long v = strtol(colon + 1, &end, 10);
    // Refuses a colon with no digits, trailing characters and values outside 0 to 65535. Port 0
    // passes and leaves the default port, so the port given back is never 0, the value that marks
    // an entry as waiting.
    if (end == colon + 1 || *end != '\0' || v < 0 || v > 65535) return false;
    if (v) *port = static_cast<uint16_t>(v);
  }
  return true;
}

// A configured relay is usable once its address is known: its clients are
// made for every local identity (unless there are too many of them).
void use_configured(sorv_core_ctx* core, int i, const uint8_t addr[4], uint16_t port) {
  sorv_relay_list& relays = *sorv_store_relays(core);
  // Filling in the port ends the entry's wait: later answers for the same name skip it, and new
  // identities are given it from then on.
  memcpy(relays.addr[i], addr, 4);
  relays.port[i] = port;
  char text[32];
  format_address(text, sizeof text, addr, port);
  if (!too_many_identities(core)) for_each_local_uid(core, text);
}

// The answer for a host name of the configured relays: every entry still
// waiting for that name is used, or left out of this run (it stays in the
// file). An entry removed meanwhile is no longer there to wait.
void configured_name_found(sorv_core_ctx* core, const char* name, int result, const uint8_t* addr) {
  if (relays_off(core)) return;
  sorv_relay_list& relays = *sorv_store_relays(core);
  for (int i = 0; i < relays.count; i++) {
    char host[64];
    uint16_t port = 0;
    // One answer can serve several entries, for the same host with different ports, and each keeps
    // its own port. The text is split again here because the entries may have moved or changed
    // since the lookup began.
    if (relays.port[i] != 0 || !split_entry(relays.entries[i], host, sizeof host, &port) || strcmp(host, name) != 0)
      continue;
    if (result != 0) {
      sorv_platform_printf(core, "Relay %s: address not found, running without it\n", relays.entries[i]);
      // The port stays 0, so sorv_relay_ensure_for_identity_impl also leaves this entry out.
      continue;
    }
    use_configured(core, i, addr, port);
  }
}

// The default relay's address: known from now on (a new identity is given
// it), and used at once while no relay is configured.
void default_relay_found(sorv_core_ctx* core, const char*, int result, const uint8_t* addr) {
  if (relays_off(core)) return;
  if (result != 0) {
    sorv_platform_printf(core, "Relay %s: address not found, running without it\n", SORV_DEFAULT_RELAY_HOST);
    return;
  }
  // Stored before the test below, so the address is known for later identities even if a relay was
  // configured while the lookup ran.
  memcpy(core->peer->relay_default_addr, addr, 4);
  core->peer->relay_default_known = 1;
  if (sorv_store_relays(core)->count > 0) return;
  char url[40];
  sorv_relay_default_url(core, url, sizeof url);
  if (!too_many_identities(core)) for_each_local_uid(core, url);
}

// The ':' notice: a context for the waiting peer, joined to the relay on a
// connection of its own.
void accept_waiting_peer(sorv_core_ctx* core, sorv_relay_client* rc) {
  // The notice is a single byte that does not say who is waiting, so the context starts with zero
  // ids.
  static const uint8_t zero[32] = {};
  sorv_connection* c = sorv_core_connection_alloc(core, zero, zero);
  if (!c) {
    sorv_platform_printf(core, "Cannot accept new connections at this time. Please try again later!\n");
    return;
  }
  c->relayed = 1;
  // Set before the connect, because the session id for the join is read through this client when
  // the connection comes up.
  c->relay_client = rc;
  // After a failed connect the context is closed only if it is still in use; one already back to
  // idle is left alone.
  if (sorv_peer_tcp_connect(core, c, rc->addr, rc->port) != 0 && c->state != SORV_CONN_IDLE)
    sorv_core_connection_close(core, c);
}

// Makes this host reachable through the relay: it is listed as a host of the identity if it is not
// there yet, the relay is added as one of its transports, and the connection manager is then asked
// to connect. The host entry must exist before a transport is attached to it.
void session_started(sorv_core_ctx* core, sorv_relay_client* rc) {
  uint8_t hid[32];
  sorv_core_get_host_id(core, hid);
  if (!sorv_identity_find_host(core, rc->uid, hid)) {
    sorv_host_entry e{};
    memcpy(e.host_id, hid, 32);
    snprintf(e.name, sizeof e.name, "%s", sorv_store_host_name(core));
    e.last_seen = static_cast<uint32_t>(sorv_platform_wall_sec(core));
    sorv_identity_update_host(core, rc->uid, &e);
  }
  char url[40];
  snprintf(url, sizeof url, "relay://%d.%d.%d.%d:%d", rc->addr[0], rc->addr[1], rc->addr[2], rc->addr[3], rc->port);
  sorv_identity_host_add_transport(core, rc->uid, hid, url);
  sorv_connmgr_connect_all(core);
}

}  // namespace

// Layout: 3 bytes of prefix and type, the uid at offset 3 and the host id at offset 35, 67 bytes
// in all.
void sorv_relay_build_hello(const uint8_t uid[32], const uint8_t host_id[32], uint8_t out[SORV_RELAY_HELLO_BYTES]) {
  out[0] = 'S';
  out[1] = '.';
  out[2] = SORV_RELAY_HELLO_TYPE;
  memcpy(out + 3, uid, 32);
  memcpy(out + 35, host_id, 32);
}

// Three bytes of prefix and type followed by the 10 byte session id give the 13 bytes of the join.
void sorv_relay_build_join(const uint8_t session_id[SORV_RELAY_SESSION_ID_BYTES], uint8_t out[SORV_RELAY_JOIN_BYTES]) {
  out[0] = 'S';
  out[1] = '.';
  out[2] = SORV_RELAY_JOIN_TYPE;
  memcpy(out + 3, session_id, SORV_RELAY_SESSION_ID_BYTES);
}

int sorv_format_direct_url(char* buf, size_t size, const uint8_t addr[4], uint16_t port) {
  return snprintf(buf, size, "sorv://%d.%d.%d.%d:%d", addr[0], addr[1], addr[2], addr[3], port);
}

int sorv_relay_default_url(sorv_core_ctx* core, char* buf, size_t size) {
  // The buffer is not written in this case, so callers must test the result before using it.
  if (!core->peer->relay_default_known) return -1;
  sorv_format_direct_url(buf, size, core->peer->relay_default_addr, SORV_DEFAULT_RELAY_PORT);
  return 0;
}

// Only makes the record and does no network work: the timer finds it in SORV_RELAY_INITIAL and
// connects it. A failed allocation also gives 1.
int sorv_relay_add_client(sorv_core_ctx* core, const char* address, const uint8_t* uid) {
  if (relays_off(core)) return 1;
  uint8_t first[32];
  if (!uid) {
    uint8_t uids[1][32];
    if (sorv_identity_list_local_uids(core, uids, 1) < 1) return 1;
    // Copied out because uids ends with this block while uid is used to the end of the function.
    memcpy(first, uids[0], 32);
    uid = first;
  }
  uint8_t addr[4];
  uint16_t port = 0;
  if (!parse_relay(core, address, addr, &port)) return -1;
  // Walks the links rather than the records, so one pass both looks for a duplicate and ends on
  // the empty link where the new record goes. With an empty list that link is the head itself.
  sorv_relay_client** tail = &core->peer->relay_clients;
  for (; *tail; tail = &(*tail)->next) {
    const sorv_relay_client* rc = *tail;
    if (!memcmp(rc->addr, addr, 4) && rc->port == port && !memcmp(rc->uid, uid, 32)) return 1;
  }
  auto* rc = static_cast<sorv_relay_client*>(calloc(1, sizeof(sorv_relay_client)));
  if (!rc) return 1;
  memcpy(rc->addr, addr, 4);
  rc->port = port;
  memcpy(rc->uid, uid, 32);
  // calloc leaves 0 here, which is a valid descriptor; -1 is what the close paths take as no
  // socket.
  rc->sock = -1;
  rc->state = SORV_RELAY_INITIAL;
  sorv_ring_buffer_init(&rc->input, rc->input_storage, sizeof rc->input_storage);
  *tail = rc;
  return 0;
}

void sorv_relay_init_impl(sorv_core_ctx* core) {
  // The identities are not loaded yet: the clients come with the load step.
  core->peer_calls.add_timer(core, sorv_relay_timer, nullptr, 1);
}

void sorv_relay_load_impl(sorv_core_ctx* core) {
  if (relays_off(core)) return;
  // An entry waits with port 0 until its address is known; until then it
  // serves no identity.
  sorv_relay_list& relays = *sorv_store_relays(core);
  for (int i = 0; i < relays.count; i++) {
    const char* entry = relays.entries[i];
    // Reset for entries that had a port before, as configured_name_found accepts an answer only
    // for entries with port 0.
    relays.port[i] = 0;
    if (!entry[0]) continue;
    char host[64];
    uint16_t port = 0;
    uint8_t addr[4];
    if (!split_entry(entry, host, sizeof host, &port)) {
      sorv_platform_printf(core, "Relay %s: address not found, running without it\n", entry);
    } else if (sorv_ipv4_literal(host, addr)) {
      use_configured(core, i, addr, port);
    } else {
      sorv_lookup_start(core, host, configured_name_found);
    }
  }
  // Entries whose lookup is still running count as configured, so the default relay is not looked
  // up beside them, even if they fail later.
  if (relays.count > 0 || core->peer->relay_clients) return;
  sorv_lookup_start(core, SORV_DEFAULT_RELAY_HOST, default_relay_found);
}

int sorv_relay_add_server_impl(sorv_core_ctx* core, const char* address) {
  uint8_t addr[4];
  uint16_t port = 0;
  if (!parse_relay(core, address, addr, &port)) return -1;
  // Done without testing relays_off: with relays off the address is still remembered, while
  // sorv_relay_add_client makes nothing.
  remember(core, addr, port);
  if (!too_many_identities(core)) for_each_local_uid(core, address);
  return 0;
}

// Gives one more identity the relays in use. With clients present their addresses are the source;
// without any, the configured relays are, and then the default one.
void sorv_relay_ensure_for_identity_impl(sorv_core_ctx* core, const uint8_t uid[32]) {
  if (relays_off(core) || too_many_identities(core)) return;
  if (!core->peer->relay_clients) {
    // The configured relays serve a new identity as they serve the others;
    // the default one only when none is configured.
    char url[40];
    const sorv_relay_list& relays = *sorv_store_relays(core);
    for (int i = 0; i < relays.count; i++) {
      if (relays.port[i] == 0) continue;
      format_address(url, sizeof url, relays.addr[i], relays.port[i]);
      sorv_relay_add_client(core, url, uid);
    }
    if (relays.count == 0 && sorv_relay_default_url(core, url, sizeof url) == 0) sorv_relay_add_client(core, url, uid);
    return;
  }
  // The addresses are gathered before any client is added, since adding appends to the list being
  // walked. Two identities on one relay are two records with the same url, which is taken once; at
  // most eight different addresses are taken.
  char urls[SORV_RELAY_MAX_UIDS][40];
  int n = 0;
  for (const sorv_relay_client* rc = core->peer->relay_clients; rc && n < SORV_RELAY_MAX_UIDS; rc = rc->next) {
    char url[40];
    sorv_format_direct_url(url, sizeof url, rc->addr, rc->port);
    bool seen = false;
    for (int i = 0; i < n && !seen; i++) seen = strcmp(urls[i], url) == 0;
    if (!seen) memcpy(urls[n++], url, sizeof url);
  }
  for (int i = 0; i < n; i++) sorv_relay_add_client(core, urls[i], uid);
}

void sorv_relay_connect_impl(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t uid[32]) {
  // The fail and close handlers leave the descriptor in the record, so one still held is closed
  // before a new one takes its place.
  if (rc->sock >= 0) close(rc->sock);
  rc->sock = -1;
  set_state(core, rc, SORV_RELAY_CONNECTING);
  // Bytes left from an earlier connection would otherwise be read as the start of the new session
  // id.
  sorv_ring_buffer_init(&rc->input, rc->input_storage, sizeof rc->input_storage);
  // The timer passes the record's own uid, and memcpy must not be given overlapping memory.
  if (uid != rc->uid) memcpy(rc->uid, uid, 32);
  int s = sorv_tcp_socket(core);
  if (s < 0) {
    sorv_platform_eprintf(core, "ERROR opening socket\n");
    set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
    return;
  }
  if (sorv_set_nonblocking(core, s) != 0) {
    close(s);
    set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
    return;
  }
  rc->sock = s;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(rc->port);
  memcpy(&sa.sin_addr.s_addr, rc->addr, 4);
  if (sorv_connect(core, s, &sa, sizeof sa) == 0) {
    // Done at once (a relay on this machine): the same as a connect the
    // loop saw complete.
    rc->send = sorv_relay_send;
    // Opening only sets the state; the hello is sent by the process call in that state, so the two
    // belong together in this order.
    sorv_relay_on_open_impl(core, rc);
    sorv_relay_process_impl(core, rc);
    return;
  }
  // The connect is still under way. The client stays in SORV_RELAY_CONNECTING, and the timer
  // closes it if it takes too long.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
    rc->send = sorv_relay_send;
    return;
  }
  sorv_platform_eprintf(core, "relay server connect() error: %d\n", errno);
  connect_failed(core, rc);
}

// The record stays in the list and is tried again after the pause; sorv_relay_remove_server is
// what takes it out.
void sorv_relay_close_impl(sorv_core_ctx* core, sorv_relay_client* rc) {
  if (rc->sock >= 0) close(rc->sock);
  rc->sock = -1;
  set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
  sorv_ice_fail_relayed(core);
}

void sorv_relay_on_open_impl(sorv_core_ctx* core, sorv_relay_client* rc) {
  // A send routine that is already set is kept.
  if (!rc->send) rc->send = sorv_relay_send;
  set_state(core, rc, SORV_RELAY_OPEN);
}

void sorv_relay_on_fail_impl(sorv_core_ctx* core, sorv_relay_client* rc) {
  sorv_platform_printf(core, "Relay control connection fails\n");
  set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
}

void sorv_relay_on_close_impl(sorv_core_ctx* core, sorv_relay_client* rc) {
  set_state(core, rc, SORV_RELAY_WAIT_RECONNECT);
  sorv_ice_fail_relayed(core);
}

void sorv_relay_feed_impl(sorv_core_ctx* core, sorv_relay_client* rc, const uint8_t* data, size_t len) {
  // Only what fits is stored: with 4 bytes free and 6 arriving, the first 4 go in and the last 2
  // are dropped. Any arrival restarts the silence clock.
  uint32_t room = sorv_ring_buffer_free_space(&rc->input);
  sorv_ring_buffer_write(&rc->input, data, static_cast<uint32_t>(len < room ? len : room));
  rc->last_activity = sorv_core_time(core);
}

// Runs one step of the protocol for the current state. It may be called with no new input, as the
// timer does every second for a connected client.
void sorv_relay_process_impl(sorv_core_ctx* core, sorv_relay_client* rc) {
  switch (rc->state) {
    case SORV_RELAY_INITIAL: sorv_platform_printf(core, "Illegal sorv relay state\n"); return;
    case SORV_RELAY_CONNECTING:
    case SORV_RELAY_WAIT_RECONNECT: return;
    case SORV_RELAY_OPEN: {
      uint8_t hid[32];
      sorv_core_get_host_id(core, hid);
      uint8_t hello[SORV_RELAY_HELLO_BYTES];
      sorv_relay_build_hello(rc->uid, hid, hello);
      if (rc->send) rc->send(core, rc->sock, hello, sizeof hello);
      set_state(core, rc, SORV_RELAY_READ_SESSION_ID);
      return;
    }
    case SORV_RELAY_READ_SESSION_ID:
      // TCP may deliver the id in pieces: with 6 bytes here nothing is consumed, and a later call
      // reads all 10 at once.
      if (sorv_ring_buffer_used(&rc->input) < SORV_RELAY_SESSION_ID_BYTES) return;
      sorv_ring_buffer_read(&rc->input, rc->session_id, SORV_RELAY_SESSION_ID_BYTES);
      set_state(core, rc, SORV_RELAY_CONNECTED);
      session_started(core, rc);
      // Notices that arrived right behind the session id stay in the ring for the next call, which
      // the timer makes at the latest.
      return;
    case SORV_RELAY_CONNECTED:
      // Handles a run of ':' notices in one call and stops at the first other byte, consuming it.
      // For "::.:" two peers are accepted, the '.' ends the call and the last ':' waits for the
      // next one.
      while (sorv_ring_buffer_used(&rc->input) > 0) {
        uint8_t b;
        sorv_ring_buffer_read(&rc->input, &b, 1);
        if (b == ':') {
          accept_waiting_peer(core, rc);
          continue;
        }
        if (b != '.') sorv_platform_printf(core, "Relay error: Unexepected data\n");
        return;
      }
      return;
    case SORV_RELAY_CLOSING:
      sorv_platform_printf(core, "Waiting for relay client control connection to close properly\n");
      return;
    default: return;
  }
}

int sorv_relay_list_addresses_impl(sorv_core_ctx* core, char (*out)[64], int capacity) {
  int n = 0;
  auto add = [&](const char* text) {
    // Duplicates are found by exact text, and a text beyond the capacity is dropped, so the count
    // returned never exceeds it.
    for (int i = 0; i < n; i++)
      if (strcmp(out[i], text) == 0) return;
    if (n < capacity) snprintf(out[n++], 64, "%s", text);
  };
  // As configured first (a host name stays a name), then what else the
  // clients use.
  const sorv_relay_list& relays = *sorv_store_relays(core);
  for (int i = 0; i < relays.count; i++)
    if (relays.entries[i][0]) add(relays.entries[i]);
  for (const sorv_relay_client* rc = core->peer->relay_clients; rc; rc = rc->next) {
    bool configured = false;
    // A host name entry whose address was found covers the clients made from it, so the list shows
    // the name and not its numeric address too.
    for (int i = 0; i < relays.count && !configured; i++) configured = is_configured(relays, i, rc->addr, rc->port);
    if (configured) continue;
    char text[32];
    format_address(text, sizeof text, rc->addr, rc->port);
    add(text);
  }
  return n;
}

// The skipped states have no connection under way. The records are kept, and the timer connects
// them again only while the identity's private key is held.
void sorv_relay_close_for_identity(sorv_core_ctx* core, const uint8_t uid[32]) {
  for (sorv_relay_client* rc = core->peer->relay_clients; rc; rc = rc->next)
    if (!memcmp(rc->uid, uid, 32) && rc->state != SORV_RELAY_INITIAL && rc->state != SORV_RELAY_WAIT_RECONNECT)
      sorv_relay_close(core, rc);
}

int sorv_relay_remove_server(sorv_core_ctx* core, const uint8_t address[4], uint16_t port) {
  // The caller may name the address by a client's own field.
  uint8_t addr[4];
  memcpy(addr, address, 4);
  forget(core, addr, port);
  int removed = 0;
  // The link pp stays put after a removal, because it then already points at the next record. The
  // count returned is of clients, so it can be 0 although a configured entry was dropped.
  for (sorv_relay_client** pp = &core->peer->relay_clients; *pp;) {
    sorv_relay_client* rc = *pp;
    if (memcmp(rc->addr, addr, 4) != 0 || rc->port != port) {
      pp = &rc->next;
      continue;
    }
    // A relayed context reads its client's session id when its connection
    // comes up: none may outlive the client.
    for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &core->peer->connections[i];
      if (c->state != SORV_CONN_IDLE && c->relay_client == rc) sorv_core_connection_close(core, c);
    }
    sorv_relay_close(core, rc);
    *pp = rc->next;
    free(rc);
    removed++;
  }
  return removed;
}

void sorv_relay_free_all(sorv_core_ctx* core) {
  while (sorv_relay_client* rc = core->peer->relay_clients) {
    // The head moves on before the free, as next cannot be read from a freed record.
    core->peer->relay_clients = rc->next;
    if (rc->sock >= 0) close(rc->sock);
    free(rc);
  }
}

int sorv_relay_send(sorv_core_ctx* core, int sock, const uint8_t* data, size_t len) {
  // MSG_NOSIGNAL makes a write to a connection the relay has closed return an error instead of
  // raising SIGPIPE, which by default ends the process.
  if (send(sock, data, len, MSG_NOSIGNAL) < 0) sorv_platform_eprintf(core, "ERROR writing to relay: %d\n", errno);
  return 0;
}

void sorv_relay_timer(sorv_core_ctx* core, void*) {
  if (relays_off(core)) return;
  uint32_t now = sorv_core_time(core);
  for (sorv_relay_client* rc = core->peer->relay_clients; rc; rc = rc->next) {
    switch (rc->state) {
      case SORV_RELAY_INITIAL:
        // A client without a usable identity key just stays in this state and is looked at again
        // on the next tick.
        if (!is_zero(rc->uid, 32) && holds_private_key(core, rc->uid)) sorv_relay_connect(core, rc, rc->uid);
        break;
      case SORV_RELAY_CONNECTING:
        // The comparison is strict: a connect begun at second 100 is still waited for at 130 and
        // closed at 131.
        if (now > rc->last_activity + SORV_RELAY_CONNECT_SECONDS) sorv_relay_close(core, rc);
        break;
      case SORV_RELAY_CONNECTED:
        if (now > rc->last_activity + SORV_RELAY_SILENCE_SECONDS) {
          sorv_platform_printf(core, "Relay control connection time-out\n");
          sorv_relay_close(core, rc);
        } else {
          // Picks up notices that an earlier call left in the ring.
          sorv_relay_process(core, rc);
        }
        break;
      case SORV_RELAY_WAIT_RECONNECT:
        // Only the state changes here; the connect itself follows on a later tick, from the
        // SORV_RELAY_INITIAL case.
        if (now > rc->last_activity + SORV_RELAY_RETRY_SECONDS) set_state(core, rc, SORV_RELAY_INITIAL);
        break;
      default: break;
    }
  }
}
