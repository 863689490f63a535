// What a relay server sends down a control connection, read by the core's
// relay client: the session id, then notices and keep-alives. The first
// byte of the input cuts the rest into reads of 1 to 8 bytes (the loop reads
// one at a time; a timer pass may find several waiting); every read is fed
// and processed, and every eighth one is followed by the housekeeping. One
// core kept across inputs (fuzz_core.h) whose sockets cannot be made, so the
// connections a notice opens fail at once and nothing leaves the process. The client must
// stay in a state of its table, its ring within its 64 bytes, and no
// context may be left that points at a client that is gone.
#include <cstdlib>

#include "fuzz_core.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_link.h"
#include "peer/peer_relay.h"

namespace {

sorv_identity local_identity() {
  sorv_identity rec{};
  memset(rec.uid, 0x42, 32);
  rec.signers[0].has_privkey = 1;
  rec.signer_count = 1;
  rec.has_privkey = 1;
  return rec;
}

// The core and its one local identity; the relay's client is added per
// input. A session that started gave the identity this host and its relay
// transport: the identity is stored again as it was, before the core is
// compared with what was kept.
class RelayCore : public sorvfuzz::FuzzCore {
 public:
  RelayCore() {
    init_connections();
    sorv_identity rec = local_identity();
    if (sorv_identity_store(core, &rec) != 0) __builtin_trap();
  }
  bool back_to_kept_state() {
    sorv_identity rec = local_identity();
    const sorv_identity* now = sorv_identity_find(core, rec.uid);
    if (now && (now->hosts || now->host_count)) sorv_identity_store(core, &rec);
    return FuzzCore::back_to_kept_state();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sorvfuzz::KeptFixture<RelayCore> kept;
  sorv_core_ctx* core = kept->core;
  if (sorv_relay_add_client(core, "10.0.0.1:40000", local_identity().uid) != 0) return 0;
  sorv_relay_client* rc = core->peer->relay_clients;
  rc->state = SORV_RELAY_READ_SESSION_ID;
  size_t step = (data[0] & 7) + 1;
  int reads = 0;
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    sorv_relay_feed(core, rc, data + at, n);
    sorv_relay_process(core, rc);
    if (++reads % 8 == 0) sorv_relay_timer(core, nullptr);
    if (rc->state < SORV_RELAY_INITIAL || rc->state > SORV_RELAY_WAIT_RECONNECT) abort();
    if (sorv_ring_buffer_used(&rc->input) > sizeof rc->input_storage) abort();
  }
  sorv_relay_remove_server(core, rc->addr, rc->port);
  for (int i = 0; i < SORV_CONNECTIONS; i++)
    if (core->peer->connections[i].state != SORV_CONN_IDLE && core->peer->connections[i].relay_client) abort();
  return 0;
}
