// The store's state: what the databases and the configuration hold while
// the core runs, made with the core and freed with it, and the host's key,
// name and relay list that the configuration keeps. Only the store's own
// files touch the fields of sorv_store_state; the rest of the core goes
// through the calls below and those of each database. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apps_db.h"
#include "config.h"

struct sorv_core_ctx;
struct sorv_contact_request;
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
