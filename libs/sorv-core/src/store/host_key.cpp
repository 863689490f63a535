/*
 * Makes the host key pair from a seed, keeps it in the store's host record and signs with it.
 * Asking for the id or a signature creates the key on first use. A key made that way is saved at
 * once, while one derived from a given seed is only put in the store.
 */
#include "host_key.h"

#include <cstring>

#include "config.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "store_state.h"

void sorv_core_set_host_seed(sorv_core_ctx* core, const uint8_t seed[32]) {
  uint8_t pub[32], priv[64];
  if (sorv_ed25519_keypair(seed, pub, priv) != 0) {
    sorv_platform_printf(core, "Host key could not be derived: no Ed25519 implementation\n");
    return;
  }
  sorv_store_set_host_key(core, seed, pub, priv);
  sorv_zeroize(priv, sizeof priv);
}

int sorv_core_get_host_id(sorv_core_ctx* core, uint8_t out[32]) {
  const sorv_host_config* host = sorv_store_host(core);
  if (!host->host_key_present) {
    sorv_platform_printf(core, "Creating new host key\n");
    uint8_t seed[32];
    sorv_platform_fill_random(core, seed, sizeof seed);
    sorv_core_set_host_seed(core, seed);
    sorv_zeroize(seed, sizeof seed);
    // The derivation returns no status, so the flag is read again to learn whether it worked;
    // without a key nothing is saved.
    if (host->host_key_present) {
      sorv_config_save(core);
      sorv_platform_printf(core, "New host id: %02x %02x %02x\n", host->host_id[0], host->host_id[1],
                           host->host_id[2]);
    }
  }
  memcpy(out, host->host_id, 32);
  return 32;
}

int sorv_core_host_sign(sorv_core_ctx* core, const uint8_t* data, size_t len, uint8_t sig[64]) {
  const sorv_host_config* host = sorv_store_host(core);
  if (!host->host_key_present) {
    uint8_t id[32];
    sorv_core_get_host_id(core, id);
    if (!host->host_key_present) return -1;
  }
  return sorv_ed25519_sign(sig, data, len, host->host_private);
}
