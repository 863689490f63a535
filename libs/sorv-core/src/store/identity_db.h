// The identity database: every identity the core knows, its own (local: some
// signer holds a private key here) and its contacts' (public keys only), kept
// in insertion order and written whole to sorv_identity_db.cbor after every
// change.
//
// The file is one CBOR item with definite lengths, rewritten atomically
// (temporary file, sync, rename; owner-only access) from a buffer sized from
// the table, so a save never fails for lack of room. Records handed out by
// sorv_identity_get and filled by sorv_identity_parse_document own their
// contacts, hosts and genesis; release them with sorv_identity_free_parsed.
// The join window lives in memory only. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct sorv_core_ctx;

constexpr const char* SORV_IDENTITY_DB_FILE = "sorv_identity_db.cbor";
// Files up to this size are read; saves larger than it are refused.
constexpr size_t SORV_IDENTITY_DB_MAX = 16u * 1024 * 1024;
constexpr int SORV_MAX_SIGNERS = 16;
constexpr int SORV_MAX_TRANSPORTS_PER_HOST = 4;
constexpr int SORV_MAX_HOSTS = 255;
constexpr int SORV_MAX_CONTACTS = 65535;
constexpr uint32_t SORV_IDENTITY_OK = 0x80000000u;
constexpr uint32_t SORV_IDENTITY_FAIL = 0x80000001u;

struct sorv_host_entry {
  uint8_t host_id[32];
  char name[48];
  char transports[SORV_MAX_TRANSPORTS_PER_HOST][64];
  uint8_t transport_count;
  char role[16];
  uint32_t last_seen;
  uint8_t is_public;
  sorv_host_entry* next;
};

struct sorv_identity {
  uint8_t uid[32];
  char name[48];
  sorv_signer signers[SORV_MAX_SIGNERS];
  int32_t signer_count;
  uint8_t (*contacts)[32];
  uint16_t contact_count;
  sorv_host_entry* hosts;  // newest first
  uint8_t host_count;
  uint8_t has_privkey;
  uint8_t* genesis;
  size_t genesis_len;
  uint8_t head_hash[32];
  uint8_t has_head_hash;
  uint8_t join_enabled;
  char join_code[7];
  uint32_t join_expires;  // core seconds
  uint8_t join_wrong_codes;
};

int sorv_identity_db_load(sorv_core_ctx* core);
int sorv_identity_db_save(sorv_core_ctx* core);
// Frees the whole table (core teardown).
void sorv_identity_db_free(sorv_core_ctx* core);

// The stored record (owned by the table), or null.
sorv_identity* sorv_identity_find(sorv_core_ctx* core, const uint8_t uid[32]);
bool sorv_identity_exists(sorv_core_ctx* core, const uint8_t uid[32]);
int sorv_identity_count(sorv_core_ctx* core);
int sorv_identity_count_local(sorv_core_ctx* core);
int sorv_identity_list_local_uids(sorv_core_ctx* core, uint8_t (*out)[32], int count);
// Walks the table in order; the callback may not change it.
void sorv_identity_foreach(sorv_core_ctx* core, void (*cb)(sorv_identity* id, void* ctx), void* ctx);
// First / next record in table order (null at the end).
sorv_identity* sorv_identity_first(sorv_core_ctx* core);
sorv_identity* sorv_identity_next(sorv_core_ctx* core, const sorv_identity* id);

uint32_t sorv_identity_get(sorv_core_ctx* core, const uint8_t uid[32], sorv_identity* out);
// Adds or replaces; the table takes over the record's buffers. 0 or -1.
int sorv_identity_put(sorv_core_ctx* core, sorv_identity* rec);
int sorv_identity_store(sorv_core_ctx* core, sorv_identity* rec);
int sorv_identity_remove(sorv_core_ctx* core, const uint8_t uid[32]);

int sorv_identity_add_signer(sorv_core_ctx* core, const uint8_t uid[32], const sorv_signer* signer);
int sorv_identity_remove_signer(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t pubkey[32]);
const sorv_signer* sorv_identity_get_private_signer(sorv_core_ctx* core, const uint8_t uid[32]);
const sorv_signer* sorv_identity_find_signer(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t signer_id[32]);
void sorv_signer_id(const sorv_signer* s, uint8_t out[32]);

int sorv_identity_add_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
bool sorv_identity_has_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);

sorv_host_entry* sorv_identity_find_host(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t host_id[32]);
sorv_host_entry* sorv_identity_get_hosts(sorv_core_ctx* core, const uint8_t uid[32]);
int sorv_identity_update_host(sorv_core_ctx* core, const uint8_t uid[32], const sorv_host_entry* entry);
void sorv_identity_add_own_host(sorv_core_ctx* core);
int sorv_identity_host_add_transport(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t host_id[32],
                                     const char* url);

// Identity document (indefinite-length maps), without private keys.
int sorv_identity_parse_document(const uint8_t* data, size_t len, sorv_identity* out);
int sorv_identity_export_document(sorv_core_ctx* core, const uint8_t uid[32], uint8_t* buf, size_t size,
                                  size_t* out_len);

// The identity certificate two cores exchange with a contact request: unlike
// the digests of cert.h, its signature covers the export document's bytes
// themselves.
// {data: export document, meta: given meta or 0xA0, signatures: [{uid:
// signer id, sign}]} into out; *size holds its capacity and receives the
// length. False (logged, *size unchanged) on failure.
bool sorv_cert_create(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* meta, size_t meta_len, uint8_t* out,
                      size_t* size);

void sorv_identity_join_disable(sorv_identity* rec);
void sorv_identity_free_parsed(sorv_identity* rec);
void sorv_identity_free_hosts(sorv_host_entry* list);
sorv_host_entry* sorv_identity_copy_hosts(const sorv_host_entry* list);

// "ABCD-EFGH": the first 40 bits of SHA-256(key) in base32.
void sorv_fingerprint_base32(const uint8_t key[32], char out[10]);
