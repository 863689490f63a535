// Peer connections for the fuzz targets of the peer link and the
// core-to-core RPC: a core with two identities (the local one holding its
// key, a contact known by its public key), connection contexts whose
// transport keeps what the core sends, and a pair of contexts keyed from one
// fixed secret so the target can seal frames exactly as the peer would.
//
// A context's transport (its Wire) belongs to the core's fixture, one per
// context of the pool, so it lives as long as any context can send to it:
// a context the target leaves open is closed later (when a kept core goes
// back to its kept state, or the core goes), and its close still writes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "fuzz_core.h"
#include "store/identity_db.h"
#include "peer/peer_c2c.h"
#include "peer/peer_link.h"
#include "crypto/sha256.h"

namespace sorvfuzz {

struct PeerId {
  uint8_t uid[32];
  uint8_t pub[32];
  uint8_t priv[64];
  uint8_t signer_id[32];
};

inline PeerId make_peer_id(uint8_t key_tag, uint8_t uid_tag) {
  PeerId id{};
  FuzzKey key(key_tag);
  memcpy(id.pub, key.pub, sizeof id.pub);
  memcpy(id.priv, key.priv, sizeof id.priv);
  memset(id.uid, uid_tag, sizeof id.uid);
  sorv_sha256(id.pub, sizeof id.pub, id.signer_id);
  return id;
}

// Fixed identities: deriving keys is too slow to do per input.
inline const PeerId& peer_id(bool local) {
  static const PeerId ids[2] = {make_peer_id(0x21, 0x41), make_peer_id(0x12, 0x42)};
  return ids[local ? 0 : 1];
}
inline const PeerId& local_id() { return peer_id(true); }
inline const PeerId& remote_id() { return peer_id(false); }

// What a connection handed to its transport.
struct Wire {
  Bytes out;
};

inline ssize_t wire_send(sorv_connection* c, const uint8_t* d, size_t n) {
  auto* w = static_cast<Wire*>(c->transport);
  w->out.insert(w->out.end(), d, d + n);
  return static_cast<ssize_t>(n);
}

// A closed context is vacant: all zeros.
inline void require_vacant_when_idle(const sorv_connection* c) {
  if (c->state != SORV_CONN_IDLE) return;
  if (!FuzzCore::vacant(c)) __builtin_trap();
}

class PeerCore : public FuzzCore {
 public:
  // With `chat_app`, an admin app of protocol "chat" is logged in on app
  // slot 0 first (before the pool, which a login would otherwise walk).
  explicit PeerCore(bool chat_app = false) {
    put(local_id(), true, "local");
    put(remote_id(), false, "contact");
    if (chat_app) {
      if (!open_app_slot()) __builtin_trap();
      sorv_app_record* app = sorv_app_record_upsert(core, kAppId);
      snprintf(app->protocols[0], sizeof app->protocols[0], "chat");
      app->protocol_count = 1;
      log_in(true);
      written.clear();
    }
    init_connections();
    sorv_c2c_setup(core);
  }
  // The links still up are closed while their wires exist (the core's own
  // teardown would close them after this fixture's members are gone).
  ~PeerCore() override {
    for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++)
      if (core->peer->connections[i].state != SORV_CONN_IDLE) sorv_link_close(core, &core->peer->connections[i]);
  }
  PeerCore(const PeerCore&) = delete;
  PeerCore& operator=(const PeerCore&) = delete;

  // A context on an empty wire of its own (wire()); not a socket, so
  // closing it leaves the wire alone.
  sorv_connection* connection(const uint8_t luid[32], const uint8_t ruid[32]) {
    sorv_connection* c = sorv_link_alloc(core, luid, ruid);
    if (!c) __builtin_trap();
    Wire& w = wire(c);
    w.out.clear();
    c->transport_kind = SORV_TRANSPORT_KIND_UTP;
    sorv_link_set_send(core, c, wire_send, &w);
    return c;
  }

  // The transport of a context of the pool.
  Wire& wire(const sorv_connection* c) {
    const ptrdiff_t i = c - core->peer->connections;
    if (i < 0 || i >= SORV_CONNECTIONS) __builtin_trap();
    return wires_[static_cast<size_t>(i)];
  }

  // Two contexts keyed from one secret, so what `tx` seals `rx` opens:
  // `rx` speaks for the local identity to the contact in `state`, as the
  // dialling side when `rx_outgoing`.
  void keyed_pair(int state, bool rx_outgoing, bool contact_request, sorv_connection** tx, sorv_connection** rx) {
    uint8_t secret[SORV_DH_BYTES];
    for (size_t i = 0; i < sizeof secret; i++) secret[i] = static_cast<uint8_t>(i * 7 + 3);
    *tx = connection(remote_id().uid, local_id().uid);
    *rx = connection(local_id().uid, remote_id().uid);
    (*tx)->outgoing = rx_outgoing ? 0 : 1;
    (*rx)->outgoing = rx_outgoing ? 1 : 0;
    for (sorv_connection* c : {*tx, *rx}) {
      sorv_peer_set_keys(c, secret);
      c->state = SORV_CONN_CONNECTED;
      c->protocol_state = state;
      c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
      c->contact_request = contact_request ? 1 : 0;
    }
    memcpy((*rx)->local_signer_id, local_id().signer_id, 32);
    memcpy((*rx)->remote_signer_id, remote_id().signer_id, 32);
  }

  // `payload` sealed by `tx` with the framing `rx` expects in its state.
  Bytes seal(sorv_connection* tx, const sorv_connection* rx, const uint8_t* payload, size_t len) {
    tx->protocol_state = rx->protocol_state == SORV_PSTATE_RUNNING ? SORV_PSTATE_RUNNING : SORV_PSTATE_HANDSHAKE;
    Wire& w = wire(tx);
    w.out.clear();
    if (sorv_link_send_frame(core, tx, payload, len) != 0) return {};
    return w.out;
  }

  // The contact as this fixture made it, without the hosts learnt since.
  void reset_contact() { put(remote_id(), false, "contact"); }

  // Hands bytes to `c` in pieces of `chunk` (0: at once), running its input
  // after each; stops once the context is closed.
  void feed(sorv_connection* c, const uint8_t* data, size_t len, size_t chunk) {
    size_t step = chunk ? chunk : std::max<size_t>(len, 1);
    for (size_t i = 0; i < len && c->state != SORV_CONN_IDLE; i += step) {
      sorv_link_feed(core, c, data + i, std::min(step, len - i));
      sorv_link_process_input(core, c);
      require_vacant_when_idle(c);
    }
  }

 private:
  void put(const PeerId& id, bool with_private, const char* name) {
    sorv_identity rec{};
    memcpy(rec.uid, id.uid, 32);
    snprintf(rec.name, sizeof rec.name, "%s", name);
    sorv_signer& s = rec.signers[0];
    memcpy(s.pubkey, id.pub, 32);
    snprintf(s.name, sizeof s.name, "laptop");
    if (with_private) {
      memcpy(s.privkey, id.priv, 64);
      s.has_privkey = 1;
      rec.has_privkey = 1;
    }
    rec.signer_count = 1;
    if (sorv_identity_put(core, &rec) != 0) __builtin_trap();
  }

  std::array<Wire, SORV_CONNECTIONS> wires_;
};

}  // namespace sorvfuzz
