// The app database: every app the core admitted or refused, with its rights
// (admin, protocols), the identities granted to it, its contact settings per
// identity and its peer pins, persisted in sorv_apps.db.
//
// Each change rewrites the whole file atomically (temporary file, sync,
// rename; owner-only access) from a buffer sized from the records, so a
// record the API reports as stored is never left out for lack of room. The
// records live in the app state (app/app.h). Also the permission checks
// the API and the peer layer ask. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/app.h"

struct sorv_core_ctx;

constexpr const char* SORV_APPS_DB_FILE = "sorv_apps.db";
constexpr size_t SORV_APPS_DB_MAX = 16u * 1024 * 1024;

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
