/*
 * Keeps a fixed table of app records in memory and mirrors it to one CBOR file. Loading installs
 * the save and identity hooks, checks the file's shape, then rebuilds each record with the linked
 * lists of contact settings and pins that it owns. The calls that approve, deny, grant or pin edit
 * a record in place and then run the save hook, which serialises the entire table and replaces the
 * file. The permission checks read only the table. Record pointers handed out point into it, so
 * removing an app can leave them on another app's data.
 */
#include "apps_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "db_file.h"
#include "platform/platform.h"
#include "store_state.h"


namespace {

void free_lists(sorv_app_record* r) {
  // The head moves on before the node is freed, so the loop ends with settings null and a second
  // call finds nothing to free.
  while (sorv_contact_settings* s = r->settings) {
    r->settings = s->next;
    free(s);
  }
  // The head is passed by value, so the callee cannot clear it and it has to be reset here.
  sorv_apps_free_pins(r->pins);
  r->pins = nullptr;
}

// Runs after the record has its final contents, because the hook writes the table as it stands at
// that moment.
void persist(sorv_core_ctx* core) {
  if (sorv_app_records(core)->save) sorv_app_records(core)->save(core);
}

// Walks the list, as no count is stored. The loader and sorv_apps_pin both ask this before linking
// a node, which keeps a list within SORV_APP_MAX_PINS.
int pin_count(const sorv_app_record* r) {
  int n = 0;
  for (const sorv_pin* p = r->pins; p; p = p->next) n++;
  return n;
}

bool may_use(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  return sorv_apps_has_identity(core, ssid, uid);
}

// Gives sorv_apps_db_save its buffer size, so it must grow with whatever write_record adds. A
// 32-byte string takes 34 bytes in CBOR, so 40 for each identity or contact leaves some room. One
// record with 2 identities, one settings entry of 3 contacts and 1 pin counts 64 + 256 + 80 + 96 +
// 120 + 192 = 808.
size_t estimate_size(sorv_core_ctx* core) {
  size_t n = 64;
  for (const auto& r : sorv_app_records(core)->records) {
    if (!r.in_use) continue;
    n += 256 + r.identity_count * 40;
    for (const sorv_contact_settings* s = r.settings; s; s = s->next) n += 96 + s->contact_count * 40;
    for (const sorv_pin* p = r.pins; p; p = p->next) n += 192;
  }
  return n;
}

// Rebuilds one record from its CBOR map. Only the ssid is required; another field that is missing
// or of the wrong type is skipped, so an app without a readable admin flag does not become admin.
void read_record(sorv_core_ctx* core, const CborValue* m) {
  CborValue v, it;
  uint8_t ssid[32];
  if (!sorv_rd_find(m, "ssid", &v) || !sorv_rd_bytes_n(&v, ssid, 32)) return;
  sorv_app_record* r = sorv_app_record_upsert(core, ssid);
  if (!r) return;
  if (sorv_rd_find(m, "name", &v)) {
    const char* t;
    size_t n;
    if (sorv_rd_text(&v, &t, &n)) {
      memset(r->name, 0, sizeof r->name);
      // At most 31 bytes go into the zeroed 32, which keeps a terminator; a 40-byte name is cut to
      // 31.
      memcpy(r->name, t, n < 31 ? n : 31);
    }
  }
  bool b;
  if (sorv_rd_find(m, "admin", &v) && sorv_rd_boolean(&v, &b)) r->admin = b;
  if (sorv_rd_find(m, "denied", &v) && sorv_rd_boolean(&v, &b)) r->denied = b;
  if (sorv_rd_find(m, "protocols", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && r->protocol_count < SORV_PROTO_COUNT_MAX) {
      const char* t;
      size_t n;
      if (sorv_rd_text(&it, &t, &n)) {
        // Slots are one byte longer than SORV_PROTO_MAX and zeroed in a new record, so a text of
        // 10 or more bytes still ends in a zero.
        memcpy(r->protocols[r->protocol_count], t, n < SORV_PROTO_MAX ? n : SORV_PROTO_MAX);
        r->protocol_count++;
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  if (sorv_rd_find(m, "identities", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && r->identity_count < SORV_APP_MAX_IDENTITIES) {
      // The count grows only after a good read, so a bad element is skipped and the next one
      // reuses its slot.
      if (sorv_rd_bytes_n(&it, r->identities[r->identity_count], 32)) r->identity_count++;
      if (!sorv_rd_next(&it)) break;
    }
  }
  // Linking at the tail keeps the file's order, so loading and then saving does not turn the list
  // round.
  sorv_contact_settings** tail = &r->settings;
  if (sorv_rd_find(m, "contactSettings", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      CborValue f, ci;
      // calloc leaves next null, which ends the list until another node is linked, and gives mode
      // 0 with no contacts when those keys are absent.
      auto* s = static_cast<sorv_contact_settings*>(calloc(1, sizeof(sorv_contact_settings)));
      if (s && cbor_value_is_map(&it) && sorv_rd_find(&it, "uid", &f) && sorv_rd_bytes_n(&f, s->uid, 32)) {
        int64_t mode = 0;
        if (sorv_rd_find(&it, "mode", &f) && sorv_rd_integer(&f, &mode)) s->mode = static_cast<int32_t>(mode);
        if (sorv_rd_find(&it, "contacts", &f) && sorv_rd_enter(&f, &ci)) {
          while (!sorv_rd_at_end(&ci) && s->contact_count < SORV_APP_MAX_CONTACTS) {
            if (sorv_rd_bytes_n(&ci, s->contacts[s->contact_count], 32)) s->contact_count++;
            if (!sorv_rd_next(&ci)) break;
          }
        }
        *tail = s;
        tail = &s->next;
      } else {
        free(s);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  sorv_pin** ptail = &r->pins;
  if (sorv_rd_find(m, "pins", &v) && sorv_rd_enter(&v, &it)) {
    // The limit counts linked nodes, so skipped entries do not use it up.
    while (!sorv_rd_at_end(&it) && pin_count(r) < SORV_APP_MAX_PINS) {
      CborValue f;
      auto* p = static_cast<sorv_pin*>(calloc(1, sizeof(sorv_pin)));
      // All three ids are required because together they are the key by which a pin is later
      // updated or removed.
      if (p && cbor_value_is_map(&it) && sorv_rd_find(&it, "luid", &f) && sorv_rd_bytes_n(&f, p->luid, 32) &&
          sorv_rd_find(&it, "ruid", &f) && sorv_rd_bytes_n(&f, p->ruid, 32) && sorv_rd_find(&it, "rhid", &f) &&
          sorv_rd_bytes_n(&f, p->rhid, 32)) {
        int64_t x = 0;
        if (sorv_rd_find(&it, "policy", &f) && sorv_rd_integer(&f, &x)) p->policy = static_cast<uint8_t>(x);
        if (sorv_rd_find(&it, "priority", &f) && sorv_rd_integer(&f, &x)) p->priority = static_cast<uint8_t>(x);
        *ptail = p;
        ptail = &p->next;
      } else {
        free(p);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
}

// Counterpart of read_record: key names and types must match there, or a saved field is lost at
// the next load. Each begin call needs its own sorv_cbor_writer_end.
void write_record(sorv_cbor_writer* w, const sorv_app_record& r) {
  sorv_cbor_writer_begin_map_item(w);
  sorv_cbor_writer_put_bytes(w, "ssid", r.ssid, 32);
  sorv_cbor_writer_put_text(w, "name", r.name);
  sorv_cbor_writer_put_bool(w, "admin", r.admin);
  sorv_cbor_writer_put_bool(w, "denied", r.denied);
  sorv_cbor_writer_begin_array(w, "protocols");
  for (int i = 0; i < r.protocol_count; i++) sorv_cbor_writer_add_text(w, r.protocols[i]);
  sorv_cbor_writer_end(w);
  sorv_cbor_writer_begin_array(w, "identities");
  for (int i = 0; i < r.identity_count; i++) sorv_cbor_writer_add_bytes(w, r.identities[i], 32);
  sorv_cbor_writer_end(w);
  // A missing list and an empty one load alike, so the key is left out when there is nothing to
  // write.
  if (r.settings) {
    sorv_cbor_writer_begin_array(w, "contactSettings");
    for (const sorv_contact_settings* s = r.settings; s; s = s->next) {
      sorv_cbor_writer_begin_map_item(w);
      sorv_cbor_writer_put_bytes(w, "uid", s->uid, 32);
      sorv_cbor_writer_put_int(w, "mode", s->mode);
      if (s->contact_count) {
        sorv_cbor_writer_begin_array(w, "contacts");
        for (int i = 0; i < s->contact_count; i++) sorv_cbor_writer_add_bytes(w, s->contacts[i], 32);
        sorv_cbor_writer_end(w);
      }
      sorv_cbor_writer_end(w);
    }
    sorv_cbor_writer_end(w);
  }
  if (r.pins) {
    sorv_cbor_writer_begin_array(w, "pins");
    for (const sorv_pin* p = r.pins; p; p = p->next) {
      sorv_cbor_writer_begin_map_item(w);
      sorv_cbor_writer_put_bytes(w, "luid", p->luid, 32);
      sorv_cbor_writer_put_bytes(w, "ruid", p->ruid, 32);
      sorv_cbor_writer_put_bytes(w, "rhid", p->rhid, 32);
      sorv_cbor_writer_put_int(w, "policy", p->policy);
      sorv_cbor_writer_put_int(w, "priority", p->priority);
      sorv_cbor_writer_end(w);
    }
    sorv_cbor_writer_end(w);
  }
  sorv_cbor_writer_end(w);
}

}  // namespace

namespace {

// The shape the save writes: a map whose "apps" array holds maps, each with
// a 32-byte ssid. Anything else stops the start: an app table read as empty
// loses every approval at the next save, and with no admin left the next
// app that asks for admin rights would claim the core.
const char* check_record(const CborValue* record) {
  // read_record would skip such a record without a message, so it is caught before any record is
  // read.
  CborValue f;
  uint8_t ssid[32];
  if (!sorv_rd_find(record, "ssid", &f) || !sorv_rd_bytes_n(&f, ssid, 32)) return "an app record has no 32-byte ssid";
  return nullptr;
}

// The records key must be the one that sorv_apps_db_save writes and sorv_apps_db_load looks up.
const sorv_db_shape kShape = {
    .name = SORV_APPS_DB_FILE,
    .max = SORV_APPS_DB_MAX,
    .empty_holds_nothing = false,
    .not_a_map = "not a map",
    .records = "apps",
    .no_records = "no apps array",
    .record_not_a_map = "an app record is not a map",
    .records_damaged = "the apps array is damaged",
    .check = check_record,
};

}  // namespace

void sorv_apps_db_load(sorv_core_ctx* core) {
  sorv_app_records(core)->save = sorv_apps_db_save;
  sorv_app_records(core)->may_use_identity = may_use;
  sorv_db_file db;
  int verdict = sorv_db_file_read(core, &kShape, &db);
  sorv_fs_file& f = db.file;
  // The hooks are already set at this point, so the first change to the empty table still reaches
  // the file.
  if (verdict == SORV_DB_FILE_NOTHING) return;
  if (verdict == SORV_DB_FILE_UNREAD) {
    if (db.read_result == SORV_FS_READ_NO_MEMORY) sorv_platform_printf(core, "Failed to allocate memory for app db\n");
    if (db.read_result == SORV_FS_READ_SHORT) sorv_platform_printf(core, "Failed to read app db\n");
  }
  if (verdict != SORV_DB_FILE_USABLE) {
    sorv_core_refuse_file(core, SORV_APPS_DB_FILE, db.reason);
    sorv_fs_file_free(&f);
    return;
  }
  CborParser parser;
  CborValue root, v, it;
  // The CBOR values point into f.data, so the buffer is freed only after the last record has been
  // copied out.
  if (sorv_rd_root(&parser, &root, f.data, f.len) && sorv_rd_find(&root, "apps", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      read_record(core, &it);
      if (!sorv_rd_next(&it)) break;
    }
  }
  sorv_fs_file_free(&f);
}

// Returns 0, or -1 when memory, encoding or the write fails. The table is left alone either way.
int sorv_apps_db_save(sorv_core_ctx* core) {
  size_t size = estimate_size(core);
  auto* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) {
    sorv_platform_printf(core, "Failed to allocate buffer for app db save\n");
    return -1;
  }
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, size);
  sorv_cbor_writer_begin_array(&w, "apps");
  for (const auto& r : sorv_app_records(core)->records)
    if (r.in_use) write_record(&w, r);
  sorv_cbor_writer_end(&w);
  size_t len = sorv_cbor_writer_finish(&w);
  // Checked before sorv_fs_replace, so a failed encoding leaves the existing file in place.
  if (len == 0) {
    sorv_platform_printf(core, "CBOR error when saving app db\n");
    free(buf);
    return -1;
  }
  ssize_t n = sorv_fs_replace(core, SORV_APPS_DB_FILE, buf, len);
  free(buf);
  if (n < 0) {
    sorv_platform_printf(core, "Failed to open/create app db file\n");
    return -1;
  }
  return 0;
}

// Nothing is saved here, so the file keeps its contents after teardown.
void sorv_apps_free_all(sorv_core_ctx* core) {
  // A core whose app state could not be made has no records.
  if (!core->app) return;
  for (auto& r : sorv_app_records(core)->records) free_lists(&r);
}

sorv_app_record* sorv_apps_find(sorv_core_ctx* core, const uint8_t ssid[32]) { return sorv_app_record_find(core, ssid); }

int sorv_apps_count(sorv_core_ctx* core) {
  int n = 0;
  for (const auto& r : sorv_app_records(core)->records) n += r.in_use;
  return n;
}

int sorv_apps_count_admins(sorv_core_ctx* core) {
  int n = 0;
  for (const auto& r : sorv_app_records(core)->records) n += r.in_use && r.admin;
  return n;
}

// Replaces name, admin flag and protocols as a whole; identities, contact settings and pins of an
// app already on record stay. Returns null when the table is full.
sorv_app_record* sorv_apps_set_approved(sorv_core_ctx* core, const uint8_t ssid[32], const char* name,
                                        const char (*protocols)[SORV_PROTO_MAX + 1], int protocol_count, bool admin) {
  sorv_app_record* r = sorv_app_record_upsert(core, ssid);
  if (!r) return nullptr;
  memset(r->name, 0, sizeof r->name);
  snprintf(r->name, sizeof r->name, "%s", name ? name : "");
  r->admin = admin;
  // One record serves both outcomes, so an approval has to undo an earlier refusal.
  r->denied = 0;
  memset(r->protocols, 0, sizeof r->protocols);
  r->protocol_count = 0;
  // Extra protocols are dropped: of 3 names the first 2 are kept, and snprintf cuts each to 10
  // characters.
  for (int i = 0; i < protocol_count && i < SORV_PROTO_COUNT_MAX; i++) {
    snprintf(r->protocols[i], sizeof r->protocols[i], "%s", protocols[i]);
    r->protocol_count++;
  }
  persist(core);
  return r;
}

// Creates the record if needed, so that the refusal itself is remembered. A null name keeps the
// stored one.
sorv_app_record* sorv_apps_set_denied(sorv_core_ctx* core, const uint8_t ssid[32], const char* name) {
  sorv_app_record* r = sorv_app_record_upsert(core, ssid);
  if (!r) return nullptr;
  if (name) {
    memset(r->name, 0, sizeof r->name);
    snprintf(r->name, sizeof r->name, "%s", name);
  }
  // Admin has to go too, because the permission checks let an admin through before they look at
  // grants or contacts.
  r->admin = 0;
  r->denied = 1;
  persist(core);
  return r;
}

// Unlike an approval this creates no record; an unknown ssid gives -1.
int sorv_apps_set_admin(sorv_core_ctx* core, const uint8_t ssid[32], bool admin) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  r->admin = admin;
  persist(core);
  return 0;
}

// Pointers to this record or later ones are stale afterwards: with apps in slots 0, 1 and 2,
// removing the one in slot 1 puts the third app's data there.
int sorv_apps_remove(sorv_core_ctx* core, const uint8_t ssid[32]) {
  auto& recs = sorv_app_records(core)->records;
  for (int i = 0; i < SORV_APP_RECORDS; i++) {
    if (!recs[i].in_use || memcmp(recs[i].ssid, ssid, 32) != 0) continue;
    // Must come before the move, which overwrites the record's pointers to these lists.
    free_lists(&recs[i]);
    // Later records move up so the table keeps the order they were stored in.
    memmove(&recs[i], &recs[i + 1], static_cast<size_t>(SORV_APP_RECORDS - i - 1) * sizeof(sorv_app_record));
    // After the move the last slot still holds copies of list pointers that now belong to the slot
    // before it. Resetting it without freeing leaves each list with one owner.
    recs[SORV_APP_RECORDS - 1] = sorv_app_record{};
    persist(core);
    return 0;
  }
  return -1;
}

int sorv_apps_grant_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  // Looking for a duplicate first means that granting again succeeds even when the list is full,
  // and without a save.
  for (int i = 0; i < r->identity_count; i++)
    if (memcmp(r->identities[i], uid, 32) == 0) return 0;
  if (r->identity_count >= SORV_APP_MAX_IDENTITIES) {
    sorv_platform_printf(core, "App has reached max identities limit\n");
    return -2;
  }
  memcpy(r->identities[r->identity_count++], uid, 32);
  persist(core);
  return 0;
}

int sorv_apps_revoke_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  for (int i = 0; i < r->identity_count; i++) {
    if (memcmp(r->identities[i], uid, 32) != 0) continue;
    // Revoking index 1 of 4 moves 4 - 1 - 1 = 2 entries down; the vacated fourth slot is then
    // zeroed.
    memmove(r->identities[i], r->identities[i + 1], static_cast<size_t>(r->identity_count - i - 1) * 32);
    r->identity_count--;
    memset(r->identities[r->identity_count], 0, 32);
    // Settings belong to a grant and go with it; left behind, they would apply again if the
    // identity were granted later. Walking the links rather than the nodes lets the first node be
    // unlinked like any other.
    for (sorv_contact_settings** pp = &r->settings; *pp; pp = &(*pp)->next) {
      if (memcmp((*pp)->uid, uid, 32) != 0) continue;
      sorv_contact_settings* s = *pp;
      *pp = s->next;
      free(s);
      break;
    }
    persist(core);
    return 0;
  }
  return -1;
}

// Looks at explicit grants only, so an admin without the grant gets false here.
bool sorv_apps_has_identity(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  const sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return false;
  for (int i = 0; i < r->identity_count; i++)
    if (memcmp(r->identities[i], uid, 32) == 0) return true;
  return false;
}

// Replaces the settings of one granted identity. Returns -1 for an unknown app, -2 when the
// identity is not granted and -3 when memory runs out; count is held to 0 through
// SORV_APP_MAX_CONTACTS.
int sorv_apps_set_contacts(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32], int mode,
                           const uint8_t (*contacts)[32], int count) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  if (!sorv_apps_has_identity(core, ssid, uid)) return -2;
  if (count > SORV_APP_MAX_CONTACTS) count = SORV_APP_MAX_CONTACTS;
  if (count < 0) count = 0;
  sorv_contact_settings** found = nullptr;
  for (sorv_contact_settings** pp = &r->settings; *pp; pp = &(*pp)->next)
    if (memcmp((*pp)->uid, uid, 32) == 0) {
      found = pp;
      break;
    }
  // Mode none without contacts means the same as no entry, since sorv_apps_contact_allowed refuses
  // in both cases, so the node is removed instead of stored.
  if (mode == SORV_CONTACTS_NONE && count == 0) {
    if (found) {
      sorv_contact_settings* s = *found;
      *found = s->next;
      free(s);
    }
    persist(core);
    return 0;
  }
  sorv_contact_settings* s = found ? *found : nullptr;
  if (!s) {
    s = static_cast<sorv_contact_settings*>(calloc(1, sizeof *s));
    if (!s) return -3;
    memcpy(s->uid, uid, 32);
    s->next = r->settings;
    r->settings = s;
  }
  s->mode = mode;
  s->contact_count = static_cast<uint8_t>(count);
  // Cleared first so that a shorter list leaves no old contacts in the unused slots.
  memset(s->contacts, 0, sizeof s->contacts);
  if (count) memcpy(s->contacts, contacts, static_cast<size_t>(count) * 32);
  persist(core);
  return 0;
}

// The node stays owned by the record: callers must not free it, and it is gone once the identity
// is revoked or the app removed.
sorv_contact_settings* sorv_apps_get_contacts(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return nullptr;
  for (sorv_contact_settings* s = r->settings; s; s = s->next)
    if (memcmp(s->uid, uid, 32) == 0) return s;
  return nullptr;
}

// Answers for contacts only and does not ask whether luid is granted; sorv_apps_peer_allowed does
// that before calling it.
bool sorv_apps_contact_allowed(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32],
                               const uint8_t ruid[32]) {
  const sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return false;
  if (r->admin) return true;
  const sorv_contact_settings* s = sorv_apps_get_contacts(core, ssid, luid);
  if (!s) return false;
  bool listed = false;
  for (int i = 0; i < s->contact_count; i++)
    if (memcmp(s->contacts[i], ruid, 32) == 0) listed = true;
  // A listed ruid passes under ALLOW and fails under DENY, and an empty DENY list lets everyone
  // in. NONE and unknown mode numbers fall to the default, which refuses.
  switch (s->mode) {
    case SORV_CONTACTS_ALL: return true;
    case SORV_CONTACTS_ALLOW: return listed;
    case SORV_CONTACTS_DENY: return !listed;
    default: return false;
  }
}

bool sorv_apps_peer_allowed(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32],
                            const uint8_t ruid[32]) {
  const sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return false;
  if (r->admin) return true;
  if (!sorv_apps_has_identity(core, ssid, luid)) return false;
  // Without this an app could not reach its own granted identity until contact settings existed
  // for it.
  if (memcmp(luid, ruid, 32) == 0) return true;
  return sorv_apps_contact_allowed(core, ssid, luid, ruid);
}

int sorv_apps_pin(sorv_core_ctx* core, const uint8_t ssid[32], const sorv_pin* pin) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  // The search comes before the limit check, so an existing pin can be updated while the list is
  // full.
  for (sorv_pin* p = r->pins; p; p = p->next) {
    if (memcmp(p->luid, pin->luid, 32) || memcmp(p->ruid, pin->ruid, 32) || memcmp(p->rhid, pin->rhid, 32)) continue;
    p->policy = pin->policy;
    p->priority = pin->priority;
    persist(core);
    return 0;
  }
  if (pin_count(r) >= SORV_APP_MAX_PINS) {
    sorv_platform_printf(core, "App has reached max pins limit (%d)\n", SORV_APP_MAX_PINS);
    return -1;
  }
  auto* p = static_cast<sorv_pin*>(malloc(sizeof(sorv_pin)));
  if (!p) return -1;
  *p = *pin;
  // The struct copy brought along the caller's next pointer, which must be replaced before the
  // node joins this list.
  p->next = r->pins;
  r->pins = p;
  persist(core);
  return 1;
}

// All three ids are compared byte for byte, so pins of the same pair with another rhid stay.
int sorv_apps_unpin(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t luid[32], const uint8_t ruid[32],
                    const uint8_t rhid[32]) {
  sorv_app_record* r = sorv_apps_find(core, ssid);
  if (!r) return -1;
  for (sorv_pin** pp = &r->pins; *pp; pp = &(*pp)->next) {
    sorv_pin* p = *pp;
    if (memcmp(p->luid, luid, 32) || memcmp(p->ruid, ruid, 32) || memcmp(p->rhid, rhid, 32)) continue;
    *pp = p->next;
    free(p);
    persist(core);
    return 0;
  }
  return -1;
}

// Builds a separate list of copies, so the caller can free it without touching the records. When
// memory runs out it returns what has been gathered so far.
sorv_pin* sorv_apps_collect_pins(sorv_core_ctx* core) {
  sorv_pin* head = nullptr;
  sorv_pin** tail = &head;
  for (const auto& r : sorv_app_records(core)->records) {
    if (!r.in_use) continue;
    for (const sorv_pin* p = r.pins; p; p = p->next) {
      sorv_pin* same = nullptr;
      for (sorv_pin* q = head; q; q = q->next)
        if (!memcmp(q->luid, p->luid, 32) && !memcmp(q->ruid, p->ruid, 32) && !memcmp(q->rhid, p->rhid, 32)) same = q;
      if (same) {
        // The two fields are lowered separately, so the result can mix apps: policy 1 with
        // priority 2 and policy 0 with priority 5 merge into policy 0 with priority 2.
        if (p->policy < same->policy) same->policy = p->policy;
        if (p->priority < same->priority) same->priority = p->priority;
        continue;
      }
      auto* c = static_cast<sorv_pin*>(malloc(sizeof(sorv_pin)));
      if (!c) return head;
      *c = *p;
      // The copied next points into the record's own list; uncut, the merged list would run on
      // into nodes it does not own.
      c->next = nullptr;
      *tail = c;
      tail = &c->next;
    }
  }
  return head;
}

// Serves a record's own list as well as a merged one, and accepts null. The next pointer is read
// before its node is freed.
void sorv_apps_free_pins(sorv_pin* list) {
  while (list) {
    sorv_pin* n = list->next;
    free(list);
    list = n;
  }
}

sorv_app_record* sorv_app_record_find(sorv_core_ctx* core, const uint8_t ssid[32]) {
  for (auto& r : sorv_app_records(core)->records)
    if (r.in_use && memcmp(r.ssid, ssid, 32) == 0) return &r;
  return nullptr;
}

// A new record is not saved here; the caller fills it in and then persists it.
sorv_app_record* sorv_app_record_upsert(sorv_core_ctx* core, const uint8_t ssid[32]) {
  if (sorv_app_record* r = sorv_app_record_find(core, ssid)) return r;
  for (auto& r : sorv_app_records(core)->records) {
    if (r.in_use) continue;
    r = sorv_app_record{};
    r.in_use = 1;
    memcpy(r.ssid, ssid, 32);
    return &r;
  }
  sorv_platform_printf(core, "Failed to allocate app permission entry\n");
  return nullptr;
}

bool sorv_app_records_any_admin(const sorv_core_ctx* core) {
  // Goes through core->store because sorv_app_records takes a non-const core.
  for (const auto& r : core->store->app_records.records)
    if (r.in_use && r.admin) return true;
  return false;
}
