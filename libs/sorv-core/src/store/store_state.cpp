/*
 * Makes and tears down the state the store's databases share, and hands out its host key, name and
 * relay list. The frees at teardown take the core and run while core->store is still set, so the
 * pointer is cleared last.
 */
#include "store_state.h"

#include <cstring>
#include <new>

#include "platform/platform.h"
#include "crypto/crypto.h"
#include "apps_db.h"
#include "identity_db.h"
#include "requests_db.h"

// The empty parentheses also zero the members without an initialiser, host and relays.
sorv_store_state* sorv_store_new() { return new (std::nothrow) sorv_store_state(); }

void sorv_store_free(sorv_core_ctx* core) {
  sorv_store_state* st = core->store;
  if (!st) return;
  sorv_identity_db_free(core);
  sorv_requests_free(core);
  sorv_apps_free_all(core);
  // Wiped before the delete, so that the key does not linger in freed memory.
  sorv_zeroize(st->host.host_private, sizeof st->host.host_private);
  sorv_zeroize(st->host.host_seed, sizeof st->host.host_seed);
  delete st;
  core->store = nullptr;
}

const sorv_host_config* sorv_store_host(const sorv_core_ctx* core) { return &core->store->host; }

void sorv_store_set_host_key(sorv_core_ctx* core, const uint8_t seed[32], const uint8_t id[32],
                             const uint8_t priv[64]) {
  sorv_host_config& h = core->store->host;
  memcpy(h.host_seed, seed, 32);
  memcpy(h.host_id, id, 32);
  memcpy(h.host_private, priv, 64);
  h.host_key_present = 1;
}

sorv_app_record_table* sorv_app_records(sorv_core_ctx* core) { return &core->store->app_records; }

void sorv_store_set_host_name(sorv_core_ctx* core, const char* name, size_t len) {
  sorv_host_config& h = core->store->host;
  // The last byte stays zero: of 60 bytes, 47 are kept.
  if (len >= sizeof h.host_name) len = sizeof h.host_name - 1;
  memset(h.host_name, 0, sizeof h.host_name);
  memcpy(h.host_name, name, len);
}

sorv_relay_list* sorv_store_relays(sorv_core_ctx* core) { return &core->store->relays; }
