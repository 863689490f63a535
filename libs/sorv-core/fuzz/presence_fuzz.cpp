// A presence item as a DHT node hands it back, checked by the core against
// the signers it holds for the contact looked up: the CBOR part read (any
// hosts, any texts) and the signature verified. Whatever it holds, the
// result may name at most 8 hosts, each relay host a terminated text of at
// most 63 characters.
#include <cstdlib>

#include "fuzz_core.h"
#include "store/identity_db.h"
#include "peer/presence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvfuzz::FuzzCore f;
  sorv_core_ctx* core = f.core;
  sorvfuzz::FuzzKey key(2);
  sorv_identity bob{};
  memset(bob.uid, 0xB1, 32);
  memcpy(bob.signers[0].pubkey, key.pub, 32);
  bob.signer_count = 1;
  if (sorv_identity_put(core, &bob) != 0) return 0;
  sorv_presence p;
  uint8_t sid[32];
  uint64_t ts = 0;
  sorv_presence_read(data, size, sid, &ts, &p);
  if (p.host_count < 0 || p.host_count > SORV_PRESENCE_HOSTS) abort();
  sorv_presence_check(core, bob.uid, data, size, &p);
  if (p.host_count < 0 || p.host_count > SORV_PRESENCE_HOSTS) abort();
  for (int i = 0; i < p.host_count; i++)
    if (strnlen(p.hosts[i].relay_host, sizeof p.hosts[i].relay_host) > 63) abort();
  return 0;
}
