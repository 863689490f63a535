// The app database: every app the core admitted or refused, with its rights
// (admin, protocols), the identities granted to it, its contact settings per
// identity and its peer pins, persisted in sorv_apps.db.
//
// Each change rewrites the whole file atomically (temporary file, sync,
// rename; owner-only access) from a buffer sized from the records, so a
// record the API reports as stored is never left out for lack of room. The
// login decides on apps and the API changes their rights; both keep what
// they decide in these records. Also the permission checks the API and the
// peer layer ask. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;

constexpr const char* SORV_APPS_DB_FILE = "sorv_apps.db";
constexpr size_t SORV_APPS_DB_MAX = 16u * 1024 * 1024;

constexpr int SORV_APP_RECORDS = 64;
constexpr int SORV_PROTO_MAX = 10;
constexpr int SORV_PROTO_COUNT_MAX = 2;
constexpr int SORV_APP_MAX_IDENTITIES = 8;
constexpr int SORV_APP_MAX_CONTACTS = 32;
constexpr int SORV_APP_MAX_PINS = 32;

// Per granted identity: which remote identities the app may deal with.
struct sorv_contact_settings {
  uint8_t uid[32];
  int32_t mode;  // 0 none, 1 all, 2 allow-list, 3 deny-list
  uint8_t contacts[SORV_APP_MAX_CONTACTS][32];
  uint8_t contact_count;
  sorv_contact_settings* next;
};

// A peer the app asks the core to keep connected.
struct sorv_pin {
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];  // all zero: every known host of ruid
  uint8_t policy;    // 0 always, 1 eager
  uint8_t priority;
  sorv_pin* next;
};

// One app the core admitted or refused. The table keeps records in the order
// they were first stored; removing one moves the later ones up.
struct sorv_app_record {
  uint8_t in_use;
  uint8_t ssid[32];
  char name[32];
  char protocols[SORV_PROTO_COUNT_MAX][SORV_PROTO_MAX + 1];
  uint8_t protocol_count;
  uint8_t admin;
  uint8_t denied;
  // Identities granted to the app, in grant order.
  uint8_t identities[SORV_APP_MAX_IDENTITIES][32];
  uint16_t identity_count;
  sorv_contact_settings* settings;  // file order; new entries go to the front
  sorv_pin* pins;                   // newest first
};

struct sorv_app_record_table {
  sorv_app_record records[SORV_APP_RECORDS] = {};
  // Persists the table after a change; 0 or -1. Unset: kept in memory only
  // (the database sets it when it loads).
  int (*save)(sorv_core_ctx* core) = nullptr;
  // Whether an app was granted an identity. Unset: no grants.
  bool (*may_use_identity)(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) = nullptr;
};

sorv_app_record* sorv_app_record_find(sorv_core_ctx* core, const uint8_t ssid[32]);
// Finds or creates the record of an ssid; null with "Failed to allocate app
// permission entry" when the table is full.
sorv_app_record* sorv_app_record_upsert(sorv_core_ctx* core, const uint8_t ssid[32]);
bool sorv_app_records_any_admin(const sorv_core_ctx* core);

// The records, in the store's state.
sorv_app_record_table* sorv_app_records(sorv_core_ctx* core);

enum { SORV_CONTACTS_NONE = 0, SORV_CONTACTS_ALL = 1, SORV_CONTACTS_ALLOW = 2, SORV_CONTACTS_DENY = 3 };

// Reads the file and plugs the database into the login's record table.
void sorv_apps_db_load(sorv_core_ctx* core);
int sorv_apps_db_save(sorv_core_ctx* core);
// Frees the records' lists (core teardown).
void sorv_apps_free_all(sorv_core_ctx* core);

sorv_app_record* sorv_apps_find(sorv_core_ctx* core, const uint8_t ssid[32]);
int sorv_apps_count(sorv_core_ctx* core);
int sorv_apps_count_admins(sorv_core_ctx* core);

sorv_app_record* sorv_apps_set_approved(sorv_core_ctx* core, const uint8_t ssid[32], const char* name,
                                        const char (*protocols)[SORV_PROTO_MAX + 1], int protocol_count, bool admin);
sorv_app_record* sorv_apps_set_denied(sorv_core_ctx* core, const uint8_t ssid[32], const char* name);
int sorv_apps_set_admin(sorv_core_ctx* core, const uint8_t ssid[32], bool admin);
int sorv_apps_remove(sorv_core_ctx* core, const uint8_t ssid[32]);

int sorv_apps_grant_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
int sorv_apps_revoke_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
bool sorv_apps_has_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);

int sorv_apps_set_contacts(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32], int mode,
                           const uint8_t (*contacts)[32], int count);
sorv_contact_settings* sorv_apps_get_contacts(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);

bool sorv_apps_contact_allowed(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32],
                               const uint8_t ruid[32]);
bool sorv_apps_peer_allowed(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32],
                            const uint8_t ruid[32]);

// Pins: 1 added, 0 updated, -1 refused (no record, 32 pins, no memory).
int sorv_apps_pin(sorv_core_ctx* core, const uint8_t ssid[32], const sorv_pin* pin);
// 0 removed, -1 not found.
int sorv_apps_unpin(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32], const uint8_t ruid[32],
                    const uint8_t rhid[32]);
// All apps' pins, each (luid, ruid, rhid) once; the lower policy and the
// lower priority win. Free with sorv_apps_free_pins.
sorv_pin* sorv_apps_collect_pins(sorv_core_ctx* core);
void sorv_apps_free_pins(sorv_pin* list);
