// A local-discovery datagram as any host on the network may send it, heard
// by a core with one identity and one contact: read, stored in the table,
// and (for the contact) dialled. A fresh core per input whose sockets cannot
// be made, so a dial fails at once and nothing leaves the process. The input
// is heard twice, the second time a minute later, so the walk's refresh and
// expiry run over what the first one stored. Every entry in use must keep
// its texts terminated within their fields.
#include <cstdlib>

#include "fuzz_core.h"
#include "store/identity_db.h"
#include "peer/nearby.h"
#include "peer/peer_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvfuzz::FuzzCore f;
  sorv_core_ctx* core = f.core;
  f.init_connections();
  sorv_nearby_init(core);
  // Deriving keys costs more than the rest of an input.
  static const sorvfuzz::FuzzKey own(1), contact(2);
  sorv_identity me{};
  memset(me.uid, 0x42, 32);
  memcpy(me.signers[0].pubkey, own.pub, 32);
  memcpy(me.signers[0].privkey, own.priv, 64);
  me.signers[0].has_privkey = 1;
  me.signer_count = 1;
  me.has_privkey = 1;
  if (sorv_identity_put(core, &me) != 0) return 0;
  sorv_identity bob{};
  memset(bob.uid, 0xB1, 32);
  memcpy(bob.signers[0].pubkey, contact.pub, 32);
  bob.signer_count = 1;
  if (sorv_identity_put(core, &bob) != 0) return 0;
  sorv_identity_add_contact(core, me.uid, bob.uid);
  const uint8_t from[4] = {10, 0, 0, 9};
  for (int round = 0; round < 2; round++) {
    sorv_nearby_receive(core, from, 9090, data, size);
    core->seconds += 60;
  }
  const sorv_nearby_entry* table = sorv_nearby_get_table(core);
  for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) {
    const sorv_nearby_entry& e = table[i];
    if (!e.in_use) continue;
    if (strnlen(e.name, sizeof e.name) == sizeof e.name) abort();
    if (e.product_meta && strlen(e.product_meta) > 255) abort();
  }
  return 0;
}
