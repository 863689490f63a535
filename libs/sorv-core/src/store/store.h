// Store: what the core keeps on disk. It owns the configuration (sorv.conf:
// host key seed, host name, relay servers), the app database (sorv_apps.db:
// admitted and refused apps with their rights, grants, contact settings and
// pins), the identity database (sorv_identity_db.cbor: local identities and
// contacts) and the requests database (sorv_requests.db: incoming and
// outgoing contact and join requests). Each file is read whole at start and
// rewritten whole, atomically, after every change.
//
// The other subsystems get from here: loading and saving each file, and the
// records with their lookups and changes (apps and their permission checks,
// identities and signers, requests, the host's key and name, the relay list
// and "relay://" parsing). The state lives in sorv_store_state, reached
// from the core through one pointer; only the store's own files touch it,
// the others go through the functions below.
#pragma once

#include "config.h"
#include "identity_db.h"
#include "requests_db.h"
#include "apps_db.h"
#include "host_key.h"

struct sorv_identity_node;

struct sorv_store_state {
  sorv_host_config host;
  sorv_relay_list relays;
  // Identity table (insertion order) and the contact requests.
  sorv_identity_node* identities = nullptr;
  sorv_contact_request* requests = nullptr;
  // What is known of every app that ever asked in (apps_db.h).
  sorv_app_record_table app_records;
};

// Core creation: empty state, or null when there is no memory.
sorv_store_state* sorv_store_new();
// Core teardown: frees the identity table, the requests and the app
// records, and wipes the host's secrets.
void sorv_store_free(sorv_core_ctx* core);

// The host's key and name as loaded or made. The key is set through
// sorv_store_set_host_key (host_key.h derives it from a seed), the name
// through sorv_store_set_host_name.
const sorv_host_config* sorv_store_host(const sorv_core_ctx* core);
inline const uint8_t* sorv_store_host_id(const sorv_core_ctx* core) { return sorv_store_host(core)->host_id; }
inline const char* sorv_store_host_name(const sorv_core_ctx* core) { return sorv_store_host(core)->host_name; }
void sorv_store_set_host_key(sorv_core_ctx* core, const uint8_t seed[32], const uint8_t id[32],
                             const uint8_t priv[64]);
// Copies at most 47 bytes of the name and ends it.
void sorv_store_set_host_name(sorv_core_ctx* core, const char* name, size_t len);

// The relay list, which the relay client keeps up to date (relay.add and
// the address lookups) and the configuration saves.
sorv_relay_list* sorv_store_relays(sorv_core_ctx* core);
