// Dialling: a contact's hosts by their direct TCP transports, and the TCP
// transport of a peer connection (connect and send).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "store/store.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_link.h"

namespace {

// An identity counts as local when its private signer is available here. Knowing an identity is
// not enough to dial as it.
bool is_local_identity(sorv_core_ctx* core, const uint8_t uid[32]) {
  return sorv_identity_get_private_signer(core, uid) != nullptr;
}

// A pin with this host id names no particular host, so sorv_connmgr_connect_pin_impl tries those
// known for the identity.
const uint8_t kNoHost[32] = {};

// The local-network address of uid (of that host when one is named) when it
// has a port.
const sorv_nearby_entry* nearby_for(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t* host_id) {
  const sorv_nearby_entry* table = sorv_nearby_get_table(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++) {
    const sorv_nearby_entry* e = &table[i];
    // Entries without a port are passed over, since there is nothing to dial. The first match
    // wins.
    if (!e->in_use || e->port == 0 || memcmp(e->uid, uid, 32) != 0) continue;
    if (host_id && memcmp(e->hid, host_id, 32) != 0) continue;
    return e;
  }
  return nullptr;
}

// Starts a lookup and returns at once; the answer arrives in sorv_connmgr_presence_found. Nothing
// is started or remembered while the DHT is not ready, so a later pass has to ask again.
void lookup_presence(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window) {
  if (sorv_dht_get_state(core) == SORV_DHT_READY)
    sorv_dht_lookup_presence(core, uid, window, sorv_connmgr_presence_found, nullptr);
}

// Dials the known hosts of `ruid`. `had_hosts` says whether there were any records, not whether
// something was dialled: it is true even if the sole record was our own host and was skipped.
// Callers use it to choose between stopping here and falling back to the local network or
// presence.
void connect_hosts(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], bool* had_hosts) {
  // Dialling does not change the identity table, but a copy keeps the walk
  // safe whatever a callback does.
  sorv_host_entry* hosts = sorv_identity_copy_hosts(sorv_identity_get_hosts(core, ruid));
  uint8_t own[32];
  sorv_core_get_host_id(core, own);
  *had_hosts = hosts != nullptr;
  // Our own host is skipped only when an identity dials itself. Another identity may list this
  // same host and is still dialled.
  for (const sorv_host_entry* h = hosts; h; h = h->next)
    if (memcmp(luid, ruid, 32) != 0 || memcmp(h->host_id, own, 32) != 0) sorv_connmgr_connect_host(core, luid, ruid, h);
  sorv_identity_free_hosts(hosts);
}

bool pinned(const sorv_pin* pins, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (const sorv_pin* p = pins; p; p = p->next)
    if (!memcmp(p->luid, luid, 32) && !memcmp(p->ruid, ruid, 32)) return true;
  return false;
}

// The caller frees `*out` whatever the count, as sorv_connmgr_connect_all_impl does. It is null
// when there is nothing to list or no memory.
int local_uids(sorv_core_ctx* core, uint8_t (**out)[32]) {
  int n = sorv_identity_count_local(core);
  *out = nullptr;
  if (n <= 0) return 0;
  *out = static_cast<uint8_t(*)[32]>(calloc(static_cast<size_t>(n), 32));
  if (!*out) return 0;
  return sorv_identity_list_local_uids(core, *out, n);
}

// The contacts of a local identity, copied (the table may change while the
// pass dials).
int contacts_of(sorv_core_ctx* core, const uint8_t uid[32], uint8_t (**out)[32]) {
  *out = nullptr;
  const sorv_identity* id = sorv_identity_find(core, uid);
  if (!id || id->contact_count == 0) return 0;
  *out = static_cast<uint8_t(*)[32]>(malloc(static_cast<size_t>(id->contact_count) * 32));
  if (!*out) return 0;
  memcpy(*out, id->contacts, static_cast<size_t>(id->contact_count) * 32);
  return id->contact_count;
}

}  // namespace

// Writes until all is sent or the socket stops taking bytes. If 600 of 1000 bytes go out and the
// socket is then full, it returns 600; if it is full from the start, 0. Only an error before the
// first byte gives -1. The caller keeps what was not taken.
ssize_t sorv_port_send_all(sorv_sys_send_fn send_fn, int sock, const uint8_t* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t n = send_fn(sock, data + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Bytes already on the wire are reported as taken: a failure is only
      // reported when nothing left, so the caller may treat it as "nothing
      // sent" (the error shows again on the next write).
      if (sent > 0) break;
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

ssize_t sorv_peer_tcp_send_impl(sorv_connection* c, const uint8_t* data, size_t len) {
  // With output still pending, new bytes would land in the middle of the older ones, so none are
  // taken. Returning 0 tells the caller to try later; it is not an error.
  if (len == 0 || c->output_pending || !c->transport) return 0;
  return sorv_port_send_all(send, static_cast<sorv_tcp_handle*>(c->transport)->sock, data, len);
}

// Starts a TCP connect without blocking. 0 means connected or under way, -1 failed. On failure the
// caller must close the connection if it is still in use, as sorv_connmgr_open does.
int sorv_peer_tcp_connect_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port) {
  auto* h = static_cast<sorv_tcp_handle*>(malloc(sizeof(sorv_tcp_handle)));
  if (!h) {
    sorv_platform_printf(core, "Malloc fail\n");
    sorv_core_fatal(core, 1);
    return -1;
  }
  int s = sorv_tcp_socket(core);
  if (s < 0) {
    sorv_platform_perror(core, "socket() returns error");
    free(h);
    return -1;
  }
  // Has to come before the connect, which would otherwise block the core until the other side
  // answers.
  if (sorv_set_nonblocking(core, s) != 0) {
    close(s);
    free(h);
    return -1;
  }
  h->sock = s;
  sorv_tcp_nodelay(s);
  c->transport_kind = SORV_TRANSPORT_KIND_TCP;
  // From here on the connection holds the handle and its socket, so the error return at the end
  // frees neither. The earlier returns clean up themselves.
  sorv_core_connection_set_send(core, c, sorv_peer_tcp_send, h);
  memcpy(c->remote_addr, addr, 4);
  c->remote_port = port;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The four bytes are already in network order and are copied as they stand, while the port is a
  // host number and needs htons.
  memcpy(&sa.sin_addr.s_addr, addr, 4);
  // A connect can succeed at once. The event is then raised here, as there is no pending connect
  // left to wait for.
  if (sorv_connect(core, s, &sa, sizeof sa) == 0) {
    sorv_core_connection_event(core, c, c->relayed ? SORV_CONN_EV_RELAY_SESSION : SORV_CONN_EV_CONNECTED);
    return 0;
  }
  // The connect goes on in the background. This holds for EINTR too: an interrupted connect is not
  // undone, and calling it again would be wrong.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
    c->transport_state = SORV_TSTATE_CONNECTING;
    return 0;
  }
  sorv_platform_eprintf(core, "Unhandled connect() error: %d\n", errno);
  return -1;
}

// Opens a connection unless one is there already. 0 also covers an existing connection and no free
// context, so it does not promise a new link; -1 means an unknown identity or a connect that
// failed at once.
int sorv_connmgr_open(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid,
                      const uint8_t addr[4], uint16_t port) {
  if (!sorv_identity_exists(core, luid) || !sorv_identity_exists(core, ruid)) {
    sorv_platform_printf(core, "Cannot connect: identity not found\n");
    return -1;
  }
  if (rhid) {
    sorv_connection* e = sorv_core_connection_find_exact(core, luid, ruid, rhid);
    // A connection that is closing does not count, so a host can be dialled again before the old
    // context is gone.
    if (e && e->state != SORV_CONN_CLOSING) return 0;
  } else if (sorv_core_connection_check_existing(core, luid, ruid)) {
    return 0;
  }
  sorv_connection* c = sorv_core_connection_alloc(core, luid, ruid);
  if (!c) return 0;
  // Set before connecting, so that another dial to the same host finds this attempt through
  // sorv_core_connection_find_exact and does not start a second one.
  if (rhid) memcpy(c->rhid, rhid, 32);
  if (sorv_peer_tcp_connect(core, c, addr, port) != 0) {
    // Nothing will ever finish this connect: give the context back now
    // rather than hold it until a time-out.
    if (c->state != SORV_CONN_IDLE) sorv_core_connection_close(core, c);
    return -1;
  }
  return 0;
}

// Picks one way to reach a host, in this order: its address on the local network, a direct
// transport, a relay, and last a presence lookup. The first usable address is the only one dialled
// in a call, even if that connect fails.
void sorv_connmgr_connect_host(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                               const sorv_host_entry* host) {
  sorv_connection* e = sorv_core_connection_find_exact(core, luid, ruid, host->host_id);
  if (e && e->state != SORV_CONN_CLOSING) return;
  // On the local network the advertised address wins over what the record
  // lists.
  if (const sorv_nearby_entry* n = nearby_for(core, ruid, host->host_id)) {
    sorv_connmgr_open(core, luid, ruid, host->host_id, n->addr, n->port);
    return;
  }
  int count = host->transport_count < SORV_MAX_TRANSPORTS_PER_HOST ? host->transport_count : SORV_MAX_TRANSPORTS_PER_HOST;
  // Pass 0 takes direct transports and pass 1 relays. For a host that lists a relay first and a
  // direct address second, the direct one is dialled.
  for (int relay = 0; relay < 2; relay++) {
    for (int i = 0; i < count; i++) {
      const char* t = host->transports[i];
      size_t n = strnlen(t, sizeof host->transports[i]);
      if (sorv_is_relay_url(t, n) != (relay == 1)) continue;
      uint8_t addr[4];
      uint16_t port = 0;
      // An address that cannot be parsed or has no port does not end the search; the next
      // transport is tried.
      if (sorv_parse_address(core, t, n, addr, &port) != 0 || port == 0) continue;
      // Through a relay the server joins the two sides.
      sorv_connmgr_open(core, luid, ruid, host->host_id, addr, port);
      return;
    }
  }
  lookup_presence(core, ruid, SORV_PRESENCE_WINDOW);
}

// Returns how many hosts were handed on for dialling, not how many connections came up. It is 0 as
// well when `luid` is not ours or `ruid` is not its contact. An identity may dial itself, to reach
// its other hosts.
int sorv_connmgr_connect_contact_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                              const uint8_t* rhid) {
  if (!is_local_identity(core, luid)) return 0;
  if (memcmp(luid, ruid, 32) != 0 && !sorv_identity_has_contact(core, luid, ruid)) return 0;
  // Dialling may change the identity table's host lists (never during this
  // walk today, but a copy keeps the walk safe).
  sorv_host_entry* hosts = sorv_identity_copy_hosts(sorv_identity_get_hosts(core, ruid));
  int tried = 0;
  for (const sorv_host_entry* h = hosts; h; h = h->next) {
    if (rhid && memcmp(h->host_id, rhid, 32) != 0) continue;
    sorv_connmgr_connect_host(core, luid, ruid, h);
    tried++;
  }
  sorv_identity_free_hosts(hosts);
  return tried;
}

// Policy 0 means the pin is to be kept connected, so a presence lookup is used when no address is
// known. Other policies settle for known hosts and the local network.
void sorv_connmgr_connect_pin_impl(sorv_core_ctx* core, const sorv_pin* pin) {
  if (!sorv_identity_exists(core, pin->ruid)) return;
  bool always = pin->policy == 0;
  if (!memcmp(pin->rhid, kNoHost, 32)) {
    bool had_hosts = false;
    connect_hosts(core, pin->luid, pin->ruid, &had_hosts);
    if (had_hosts) return;
    const sorv_nearby_entry* n = nearby_for(core, pin->ruid, nullptr);
    if (!always) {
      if (n) sorv_connmgr_open(core, pin->luid, pin->ruid, n->hid, n->addr, n->port);
      return;
    }
    if (n && !sorv_core_connection_check_existing(core, pin->luid, pin->ruid))
      sorv_connmgr_open(core, pin->luid, pin->ruid, n->hid, n->addr, n->port);
    else
      lookup_presence(core, pin->ruid, SORV_PRESENCE_WINDOW);
    return;
  }
  if (const sorv_host_entry* h = sorv_identity_find_host(core, pin->ruid, pin->rhid)) {
    // The copy is cut from its list and does not point into the identity table, so dialling cannot
    // disturb it.
    sorv_host_entry copy = *h;
    copy.next = nullptr;
    sorv_connmgr_connect_host(core, pin->luid, pin->ruid, &copy);
  } else if (always) {
    // The pinned host is not on record yet. If the lookup finds it with a relay,
    // sorv_connmgr_presence_found adds it to the identity's hosts.
    lookup_presence(core, pin->ruid, 0);
  }
}

void sorv_connmgr_connect_pins_impl(sorv_core_ctx* core) {
  sorv_pin* pins = sorv_apps_collect_pins(core);
  for (const sorv_pin* p = pins; p; p = p->next) {
    if (p->policy != 0 || !is_local_identity(core, p->luid)) continue;
    sorv_pin one = *p;
    one.next = nullptr;
    sorv_connmgr_connect_pin(core, &one);
  }
  sorv_apps_free_pins(pins);
}

// One full dialling pass. It starts with the other hosts of each local identity and then turns to
// contacts, where the presence of pins decides how much is dialled.
void sorv_connmgr_connect_all_impl(sorv_core_ctx* core) {
  uint8_t(*locals)[32];
  int nl = local_uids(core, &locals);
  if (nl == 0) {
    free(locals);
    return;
  }
  uint8_t own[32];
  sorv_core_get_host_id(core, own);
  for (int i = 0; i < nl; i++) {
    sorv_host_entry* hosts = sorv_identity_copy_hosts(sorv_identity_get_hosts(core, locals[i]));
    for (const sorv_host_entry* h = hosts; h; h = h->next)
      if (memcmp(h->host_id, own, 32) != 0) sorv_connmgr_connect_host(core, locals[i], locals[i], h);
    sorv_identity_free_hosts(hosts);
  }
  sorv_pin* pins = sorv_apps_collect_pins(core);
  for (int i = 0; i < nl; i++) {
    uint8_t(*contacts)[32];
    int nc = contacts_of(core, locals[i], &contacts);
    // One pin anywhere switches the whole pass. If only the first of two local identities has a
    // pin, the contacts of the second are also dialled just on the local network.
    if (pins) {
      for (const sorv_pin* p = pins; p; p = p->next) {
        if (memcmp(p->luid, locals[i], 32) != 0) continue;
        sorv_pin one = *p;
        one.next = nullptr;
        sorv_connmgr_connect_pin(core, &one);
      }
      // With pins, only what is on the local network is dialled unasked.
      for (int k = 0; k < nc; k++) {
        // The loop above has already handled this contact, under its pin's policy.
        if (pinned(pins, locals[i], contacts[k])) continue;
        if (const sorv_nearby_entry* n = nearby_for(core, contacts[k], nullptr))
          sorv_connmgr_open(core, locals[i], contacts[k], n->hid, n->addr, n->port);
      }
    } else {
      for (int k = 0; k < nc; k++) {
        if (!sorv_identity_exists(core, contacts[k])) continue;
        bool had_hosts = false;
        connect_hosts(core, locals[i], contacts[k], &had_hosts);
        // Known hosts have been dealt with by connect_hosts, which falls back to presence for each
        // by itself. The steps below are for contacts with no host record.
        if (had_hosts) continue;
        const sorv_nearby_entry* n = nearby_for(core, contacts[k], nullptr);
        if (n && !sorv_core_connection_check_existing(core, locals[i], contacts[k]))
          sorv_connmgr_open(core, locals[i], contacts[k], n->hid, n->addr, n->port);
        else
          lookup_presence(core, contacts[k], SORV_PRESENCE_WINDOW);
      }
    }
    free(contacts);
  }
  sorv_apps_free_pins(pins);
  free(locals);
}

// Turns the hosts in a presence record into host entries of the identity. It makes no dialling
// call of its own; the stored relay address is there for the next sorv_connmgr_connect_host.
void sorv_connmgr_presence_found(sorv_core_ctx* core, const uint8_t uid[32], const sorv_presence* presence, void*) {
  if (!presence) return;
  uint8_t own[32];
  sorv_core_get_host_id(core, own);
  int count = presence->host_count < SORV_PRESENCE_HOSTS ? presence->host_count : SORV_PRESENCE_HOSTS;
  for (int i = 0; i < count; i++) {
    const sorv_presence_host* h = &presence->hosts[i];
    // Our own host is left out, and so is one without a relay name or port, since the relay is the
    // only address taken from the record.
    if (!memcmp(h->host_id, own, 32) || !h->relay_host[0] || h->relay_port == 0) continue;
    sorv_host_entry e{};
    memcpy(e.host_id, h->host_id, 32);
    // Written as a relay URL so that sorv_connmgr_connect_host sorts it into its second pass,
    // behind any direct address. At most 48 characters of the relay name are used.
    snprintf(e.transports[0], sizeof e.transports[0], "relay://%.*s:%u", 48, h->relay_host,
             static_cast<unsigned>(h->relay_port));
    e.transport_count = 1;
    snprintf(e.role, sizeof e.role, "dht");
    sorv_identity_update_host(core, uid, &e);
  }
}
