// Dialling: a contact's hosts by their direct TCP transports, and the TCP
// transport of a peer connection (connect and send).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "core.h"
#include "peer_link.h"

namespace {

bool is_local_identity(sorv_core_ctx* core, const uint8_t uid[32]) {
  return sorv_identity_get_private_signer(core, uid) != nullptr;
}

}  // namespace

ssize_t sorv_port_send_all(sorv_sys_send_fn send_fn, int sock, const uint8_t* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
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

ssize_t sorv_port_tcp_send(sorv_connection* c, const uint8_t* data, size_t len) {
  if (len == 0 || c->output_pending || !c->transport) return 0;
  return sorv_port_send_all(send, static_cast<sorv_tcp_handle*>(c->transport)->sock, data, len);
}

int sorv_port_tcp_connect(sorv_core_ctx* core, sorv_connection* c, const uint8_t addr[4], uint16_t port) {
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
  if (sorv_set_nonblocking(core, s) != 0) {
    close(s);
    free(h);
    return -1;
  }
  h->sock = s;
  c->transport_kind = SORV_TRANSPORT_KIND_TCP;
  sorv_core_connection_set_send(core, c, sorv_peer_tcp_send, h);
  memcpy(c->remote_addr, addr, 4);
  c->remote_port = port;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  memcpy(&sa.sin_addr.s_addr, addr, 4);
  if (sorv_connect(core, s, &sa, sizeof sa) == 0) {
    sorv_core_connection_event(core, c, c->relayed ? SORV_CONN_EV_RELAY_SESSION : SORV_CONN_EV_CONNECTED);
    return 0;
  }
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
    c->transport_state = SORV_TSTATE_CONNECTING;
    return 0;
  }
  sorv_platform_eprintf(core, "Unhandled connect() error: %d\n", errno);
  return -1;
}

int sorv_connmgr_open(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid,
                      const uint8_t addr[4], uint16_t port) {
  if (!sorv_identity_exists(core, luid) || !sorv_identity_exists(core, ruid)) {
    sorv_platform_printf(core, "Cannot connect: identity not found\n");
    return -1;
  }
  if (rhid) {
    sorv_connection* e = sorv_core_connection_find_exact(core, luid, ruid, rhid);
    if (e && e->state != SORV_CONN_CLOSING) return 0;
  } else if (sorv_core_connection_check_existing(core, luid, ruid)) {
    return 0;
  }
  sorv_connection* c = sorv_core_connection_alloc(core, luid, ruid);
  if (!c) return 0;
  if (rhid) memcpy(c->rhid, rhid, 32);
  if (sorv_peer_tcp_connect(core, c, addr, port) != 0) {
    // Nothing will ever finish this connect: give the context back now
    // rather than hold it until a time-out.
    if (c->state != SORV_CONN_IDLE) sorv_core_connection_close(core, c);
    return -1;
  }
  return 0;
}

void sorv_connmgr_connect_host(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                               const sorv_host_entry* host) {
  sorv_connection* e = sorv_core_connection_find_exact(core, luid, ruid, host->host_id);
  if (e && e->state != SORV_CONN_CLOSING) return;
  for (int i = 0; i < host->transport_count && i < SORV_MAX_TRANSPORTS_PER_HOST; i++) {
    const char* t = host->transports[i];
    size_t n = strnlen(t, sizeof host->transports[i]);
    if (sorv_is_relay_url(t, n)) continue;
    uint8_t addr[4];
    uint16_t port = 0;
    if (sorv_parse_address(core, t, n, addr, &port) != 0 || port == 0) continue;
    sorv_connmgr_open(core, luid, ruid, host->host_id, addr, port);
    return;
  }
}

int sorv_link_connect_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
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
