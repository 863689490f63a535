/*
 * Keeps the identities, with their signers, contacts and hosts, in a linked list in the store and
 * mirrors that list in one CBOR file. Loading checks the whole file, then decodes each record and
 * hands it to the table, which takes over its heap blocks. An edit such as adding a signer looks
 * the record up by uid, changes it in place and rewrites the file from the whole list. Identities
 * also go out and come in as public documents, and a certificate wraps such a document with a
 * signature.
 */
#include "identity_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps_db.h"
#include "cbor_helpers.h"
#include "cbor_read.h"
#include "config.h"
#include "db_file.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "host_key.h"
#include "store_state.h"


// The record must stay the first member: sorv_identity_next turns a record's address back into its
// node's.
struct sorv_identity_node {
  sorv_identity id;
  sorv_identity_node* next;
};

namespace {

// Frees the three heap parts of a record and clears their pointers and counts with them, so a
// second call finds nothing to free and the encoder does not walk freed memory. The fixed fields,
// signers included, stay as they are.
void free_owned(sorv_identity* r) {
  free(r->contacts);
  sorv_identity_free_hosts(r->hosts);
  free(r->genesis);
  r->contacts = nullptr;
  r->contact_count = 0;
  r->hosts = nullptr;
  r->host_count = 0;
  r->genesis = nullptr;
  r->genesis_len = 0;
}

// The heap parts go first, because zeroing the record erases the pointers to them. The zeroing
// covers the signers' private keys.
void wipe_record(sorv_identity* r) {
  free_owned(r);
  sorv_zeroize(r, sizeof *r);
}

// Compares uids from the head of the list on. sorv_identity_put searches here before it adds a
// node, which is what keeps a uid from entering the table twice.
sorv_identity_node* find_node(sorv_core_ctx* core, const uint8_t uid[32]) {
  for (sorv_identity_node* n = core->store->identities; n; n = n->next)
    if (memcmp(n->id.uid, uid, 32) == 0) return n;
  return nullptr;
}

// The record's flag sums up the flags of its signers. It is worked out anew after a removal, since
// the signer taken out may have been the only one with a private key.
void recompute_local(sorv_identity* r) {
  r->has_privkey = 0;
  for (int i = 0; i < r->signer_count; i++)
    if (r->signers[i].has_privkey) r->has_privkey = 1;
}

// ---- file encoding (definite lengths) -------------------------------------

size_t estimate_size(sorv_core_ctx* core) {
  // One identity with one signer, two contacts, one host and no genesis gives 64 + 256 + 256 + 80
  // + 64 + 512 = 1232 bytes.
  size_t n = 64;
  for (sorv_identity_node* node = core->store->identities; node; node = node->next) {
    const sorv_identity& r = node->id;
    // A contact takes 34 bytes in the file, two for the CBOR head and 32 for the uid, so 40 leaves
    // some room. A new field in the record needs its share here.
    n += 256 + r.signer_count * 256 + r.contact_count * 40 + r.genesis_len + 64;
    for (const sorv_host_entry* h = r.hosts; h; h = h->next) n += 512;
  }
  return n;
}

bool ok(CborError e) { return e == CborNoError; }

// `str` must be a char array, not a pointer, because sizeof gives the bound. strnlen stops there,
// so a text that fills its array without a terminator is still read within it.
#define ENC_TEXT(enc, key, str)                                                     \
  (ok(cbor_encode_text_stringz(enc, key)) && ok(cbor_encode_text_string(enc, str, strnlen(str, sizeof(str)))))

bool encode_host(CborEncoder* arr, const sorv_host_entry* h) {
  // A definite-length map states its number of pairs ahead of them, so this must match the fields
  // written below: four fixed ones (host_id, transports, role, last_seen), plus name and public
  // when set. A public host with a name has 6. TinyCBOR reports an error on closing the map when
  // the numbers differ.
  size_t pairs = 4 + (h->name[0] ? 1 : 0) + (h->is_public ? 1 : 0);
  CborEncoder m, t;
  if (!ok(cbor_encoder_create_map(arr, &m, pairs))) return false;
  if (!ok(cbor_encode_text_stringz(&m, "host_id")) || !ok(cbor_encode_byte_string(&m, h->host_id, 32))) return false;
  if (h->name[0] && !ENC_TEXT(&m, "name", h->name)) return false;
  if (!ok(cbor_encode_text_stringz(&m, "transports")) ||
      !ok(cbor_encoder_create_array(&m, &t, h->transport_count)))
    return false;
  for (int i = 0; i < h->transport_count; i++)
    if (!ok(cbor_encode_text_string(&t, h->transports[i], strnlen(h->transports[i], 64)))) return false;
  if (!ok(cbor_encoder_close_container(&m, &t))) return false;
  if (!ENC_TEXT(&m, "role", h->role)) return false;
  if (!ok(cbor_encode_text_stringz(&m, "last_seen")) || !ok(cbor_encode_uint(&m, h->last_seen))) return false;
  if (h->is_public && (!ok(cbor_encode_text_stringz(&m, "public")) || !ok(cbor_encode_boolean(&m, true))))
    return false;
  return ok(cbor_encoder_close_container(arr, &m));
}

bool encode_identity(CborEncoder* arr, const sorv_identity& r) {
  // Five pairs are fixed: uid, name, has_privkey, num_signers and signers. Each optional term
  // repeats the condition of its block below and must change together with it; an identity with
  // contacts and hosts but no genesis or head hash has 7.
  size_t pairs = 5 + (r.contact_count ? 1 : 0) + (r.hosts ? 1 : 0) + (r.genesis_len ? 1 : 0) + (r.has_head_hash ? 1 : 0);
  CborEncoder m, a;
  if (!ok(cbor_encoder_create_map(arr, &m, pairs))) return false;
  if (!ok(cbor_encode_text_stringz(&m, "uid")) || !ok(cbor_encode_byte_string(&m, r.uid, 32))) return false;
  if (!ENC_TEXT(&m, "name", r.name)) return false;
  if (!ok(cbor_encode_text_stringz(&m, "has_privkey")) || !ok(cbor_encode_boolean(&m, r.has_privkey))) return false;
  if (!ok(cbor_encode_text_stringz(&m, "num_signers")) || !ok(cbor_encode_uint(&m, static_cast<uint64_t>(r.signer_count))))
    return false;
  if (!ok(cbor_encode_text_stringz(&m, "signers")) || !ok(cbor_encoder_create_array(&m, &a, r.signer_count))) return false;
  for (int i = 0; i < r.signer_count; i++) {
    const sorv_signer& s = r.signers[i];
    CborEncoder sm;
    // The three fixed pairs are pubkey, has_privkey and name; the private key is the fourth and is
    // left out, not written as zeros, when the signer has none.
    if (!ok(cbor_encoder_create_map(&a, &sm, s.has_privkey ? 4 : 3))) return false;
    if (!ok(cbor_encode_text_stringz(&sm, "pubkey")) || !ok(cbor_encode_byte_string(&sm, s.pubkey, 32))) return false;
    if (s.has_privkey && (!ok(cbor_encode_text_stringz(&sm, "privkey")) || !ok(cbor_encode_byte_string(&sm, s.privkey, 64))))
      return false;
    if (!ok(cbor_encode_text_stringz(&sm, "has_privkey")) || !ok(cbor_encode_boolean(&sm, s.has_privkey))) return false;
    if (!ENC_TEXT(&sm, "name", s.name)) return false;
    if (!ok(cbor_encoder_close_container(&a, &sm))) return false;
  }
  if (!ok(cbor_encoder_close_container(&m, &a))) return false;
  if (r.contact_count) {
    if (!ok(cbor_encode_text_stringz(&m, "contacts")) || !ok(cbor_encoder_create_array(&m, &a, r.contact_count)))
      return false;
    for (int i = 0; i < r.contact_count; i++)
      if (!ok(cbor_encode_byte_string(&a, r.contacts[i], 32))) return false;
    if (!ok(cbor_encoder_close_container(&m, &a))) return false;
  }
  if (r.hosts) {
    // The array's length goes ahead of its elements, so the list is walked twice. Counting the
    // nodes themselves keeps that length right whatever host_count says.
    size_t count = 0;
    for (const sorv_host_entry* h = r.hosts; h; h = h->next) count++;
    if (!ok(cbor_encode_text_stringz(&m, "hosts")) || !ok(cbor_encoder_create_array(&m, &a, count))) return false;
    for (const sorv_host_entry* h = r.hosts; h; h = h->next)
      if (!encode_host(&a, h)) return false;
    if (!ok(cbor_encoder_close_container(&m, &a))) return false;
  }
  if (r.genesis_len &&
      (!ok(cbor_encode_text_stringz(&m, "genesis")) || !ok(cbor_encode_byte_string(&m, r.genesis, r.genesis_len))))
    return false;
  if (r.has_head_hash &&
      (!ok(cbor_encode_text_stringz(&m, "head_hash")) || !ok(cbor_encode_byte_string(&m, r.head_hash, 32))))
    return false;
  return ok(cbor_encoder_close_container(arr, &m));
}

// 0: encoded into buf (length in *out); 1: the buffer was too small; -1: failure.
int encode_db(sorv_core_ctx* core, uint8_t* buf, size_t size, size_t* out) {
  CborEncoder root, m, a;
  cbor_encoder_init(&root, buf, size, 0);
  size_t count = static_cast<size_t>(sorv_identity_count(core));
  // `good` carries the first failure forward: the && chain and the loop condition then skip the
  // remaining steps. The load looks up "identities" and does not read the version back.
  bool good = ok(cbor_encoder_create_map(&root, &m, 2)) && ok(cbor_encode_text_stringz(&m, "version")) &&
              ok(cbor_encode_uint(&m, 1)) && ok(cbor_encode_text_stringz(&m, "identities")) &&
              ok(cbor_encoder_create_array(&m, &a, count));
  for (sorv_identity_node* n = core->store->identities; good && n; n = n->next) good = encode_identity(&a, n->id);
  good = good && ok(cbor_encoder_close_container(&m, &a)) && ok(cbor_encoder_close_container(&root, &m));
  if (good && cbor_encoder_get_extra_bytes_needed(&root) == 0) {
    *out = cbor_encoder_get_buffer_size(&root, buf);
    return 0;
  }
  return cbor_encoder_get_extra_bytes_needed(&root) > 0 ? 1 : -1;
}

// ---- file decoding ---------------------------------------------------------

void read_host(const CborValue* hm, sorv_host_entry* h) {
  CborValue v, it;
  // Zeroed first, so a key that is missing or of the wrong type leaves its field empty.
  memset(h, 0, sizeof *h);
  if (sorv_rd_find(hm, "host_id", &v)) {
    const uint8_t* p;
    size_t n;
    if (sorv_rd_bytes(&v, &p, &n)) memcpy(h->host_id, p, n < 32 ? n : 32);
  }
  if (sorv_rd_find(hm, "name", &v)) sorv_rd_text_copy(&v, h->name, sizeof h->name);
  if (sorv_rd_find(hm, "role", &v)) sorv_rd_text_copy(&v, h->role, sizeof h->role);
  uint64_t u;
  if (sorv_rd_find(hm, "last_seen", &v) && sorv_rd_uinteger(&v, &u)) h->last_seen = static_cast<uint32_t>(u);
  bool b;
  if (sorv_rd_find(hm, "public", &v) && sorv_rd_boolean(&v, &b)) h->is_public = b;
  if (sorv_rd_find(hm, "transports", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && h->transport_count < SORV_MAX_TRANSPORTS_PER_HOST) {
      // The count moves only after a text was copied, so an entry that cannot be copied leaves its
      // slot to the next one.
      if (sorv_rd_text_copy(&it, h->transports[h->transport_count], 64)) h->transport_count++;
      if (!sorv_rd_next(&it)) break;
    }
  }
}

void append_host(sorv_identity* r, const sorv_host_entry* h) {
  // A full list or a failed allocation drops the host, and the caller is not told. Otherwise a
  // copy goes to the end, so hosts keep the order they had in the file or document.
  if (r->host_count >= SORV_MAX_HOSTS) return;
  auto* copy = static_cast<sorv_host_entry*>(malloc(sizeof(sorv_host_entry)));
  if (!copy) return;
  *copy = *h;
  copy->next = nullptr;
  sorv_host_entry** pp = &r->hosts;
  while (*pp) pp = &(*pp)->next;
  *pp = copy;
  r->host_count++;
}

void read_identity(const CborValue* im, sorv_identity* r) {
  CborValue v, it;
  // Clears the record without freeing anything, so it must not own heap blocks on entry; the
  // loader passes a fresh one each time.
  memset(r, 0, sizeof *r);
  const uint8_t* p;
  size_t n;
  if (sorv_rd_find(im, "uid", &v) && sorv_rd_bytes(&v, &p, &n)) memcpy(r->uid, p, n < 32 ? n : 32);
  if (sorv_rd_find(im, "name", &v)) {
    const char* t;
    // A name that is too long is cut, not refused: one of 60 bytes keeps its first 47.
    if (sorv_rd_text(&v, &t, &n)) memcpy(r->name, t, n < 47 ? n : 47);
  }
  bool b;
  if (sorv_rd_find(im, "has_privkey", &v) && sorv_rd_boolean(&v, &b)) r->has_privkey = b;
  // "num_signers" is only a hint: the count is the signer maps actually read.
  if (sorv_rd_find(im, "signers", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && r->signer_count < SORV_MAX_SIGNERS) {
      // An entry that is no map is passed over and takes no signer slot.
      if (cbor_value_is_map(&it)) {
        sorv_signer& s = r->signers[r->signer_count];
        CborValue f;
        if (sorv_rd_find(&it, "pubkey", &f) && sorv_rd_bytes(&f, &p, &n)) memcpy(s.pubkey, p, n < 32 ? n : 32);
        if (sorv_rd_find(&it, "privkey", &f) && sorv_rd_bytes(&f, &p, &n)) memcpy(s.privkey, p, n < 64 ? n : 64);
        if (sorv_rd_find(&it, "has_privkey", &f) && sorv_rd_boolean(&f, &b)) s.has_privkey = b;
        if (sorv_rd_find(&it, "name", &f)) {
          const char* t;
          if (sorv_rd_text(&f, &t, &n)) memcpy(s.name, t, n < 47 ? n : 47);
        }
        r->signer_count++;
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  if (sorv_rd_find(im, "contacts", &v) && sorv_rd_enter(&v, &it)) {
    size_t cap = 0;
    while (!sorv_rd_at_end(&it)) {
      if (sorv_rd_bytes(&it, &p, &n) && n == 32 && r->contact_count < SORV_MAX_CONTACTS) {
        if (r->contact_count == cap) {
          // The capacity goes 8, 16, 32 and so on, so the ninth contact moves the block from 8 to
          // 16 places. It is not kept in the record; sorv_identity_add_contact later sizes the
          // block by the count alone.
          size_t ncap = cap ? cap * 2 : 8;
          // realloc leaves the old block in place when it fails, so the result is tested before
          // `contacts` changes and the record still owns what it had.
          auto* grown = static_cast<uint8_t(*)[32]>(realloc(r->contacts, ncap * 32));
          if (!grown) break;
          r->contacts = grown;
          cap = ncap;
        }
        memcpy(r->contacts[r->contact_count++], p, 32);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  if (sorv_rd_find(im, "hosts", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      if (cbor_value_is_map(&it)) {
        sorv_host_entry h;
        read_host(&it, &h);
        append_host(r, &h);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  if (sorv_rd_find(im, "genesis", &v) && sorv_rd_bytes(&v, &p, &n) && n > 0) {
    r->genesis = static_cast<uint8_t*>(malloc(n));
    // The length is set only once the bytes are in place: the encoder and sorv_identity_get go by
    // genesis_len, and a length without a block would make them read from null.
    if (r->genesis) {
      memcpy(r->genesis, p, n);
      r->genesis_len = n;
    }
  }
  // A hash of another length is ignored and the record counts as having none.
  if (sorv_rd_find(im, "head_hash", &v) && sorv_rd_bytes(&v, &p, &n) && n == 32) {
    memcpy(r->head_hash, p, 32);
    r->has_head_hash = 1;
  }
}

// The struct copy brings the source's `next` along; it is cleared so that the new node does not
// lead into the list it was copied from.
sorv_host_entry* copy_host(const sorv_host_entry* h) {
  auto* c = static_cast<sorv_host_entry*>(malloc(sizeof(sorv_host_entry)));
  if (!c) return nullptr;
  *c = *h;
  c->next = nullptr;
  return c;
}

}  // namespace

// ---- table -----------------------------------------------------------------

sorv_identity* sorv_identity_find(sorv_core_ctx* core, const uint8_t uid[32]) {
  // A null uid counts as not found, so callers that pass one on get their ordinary "no such
  // identity" result.
  if (!uid) return nullptr;
  sorv_identity_node* n = find_node(core, uid);
  return n ? &n->id : nullptr;
}

bool sorv_identity_exists(sorv_core_ctx* core, const uint8_t uid[32]) { return sorv_identity_find(core, uid) != nullptr; }

int sorv_identity_count(sorv_core_ctx* core) {
  int c = 0;
  for (sorv_identity_node* n = core->store->identities; n; n = n->next) c++;
  return c;
}

int sorv_identity_count_local(sorv_core_ctx* core) {
  int c = 0;
  for (sorv_identity_node* n = core->store->identities; n; n = n->next)
    if (n->id.has_privkey) c++;
  return c;
}

// Writes at most `count` uids, in table order, and returns how many it wrote;
// sorv_identity_count_local gives the full number.
int sorv_identity_list_local_uids(sorv_core_ctx* core, uint8_t (*out)[32], int count) {
  int c = 0;
  for (sorv_identity_node* n = core->store->identities; n && c < count; n = n->next)
    if (n->id.has_privkey) memcpy(out[c++], n->id.uid, 32);
  return c;
}

// The link to the next node is read after the callback returns, so the callback must not remove
// the identity it was given.
void sorv_identity_foreach(sorv_core_ctx* core, void (*cb)(sorv_identity*, void*), void* ctx) {
  for (sorv_identity_node* n = core->store->identities; n; n = n->next) cb(&n->id, ctx);
}

sorv_identity* sorv_identity_first(sorv_core_ctx* core) { return core->store->identities ? &core->store->identities->id : nullptr; }

// `id` must be a record inside the table, such as one from sorv_identity_first, because its
// address is taken as that of its node. A copy made by sorv_identity_get has no node around it.
sorv_identity* sorv_identity_next(sorv_core_ctx*, const sorv_identity* id) {
  // The record is the first member of its node.
  const auto* n = reinterpret_cast<const sorv_identity_node*>(id);
  return n->next ? &n->next->id : nullptr;
}

// Gives the caller a copy with heap blocks of its own, private keys included, so it stays valid
// when the table changes. It is released with sorv_identity_free_parsed, or handed back through
// sorv_identity_put, which takes the blocks over.
uint32_t sorv_identity_get(sorv_core_ctx* core, const uint8_t uid[32], sorv_identity* out) {
  if (!out) return SORV_IDENTITY_FAIL;
  memset(out, 0, sizeof *out);
  const sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return SORV_IDENTITY_FAIL;
  *out = *r;
  // The struct copy brought the table's own pointers along. They are cut off before the first
  // allocation, since a caller freeing a half-made copy would otherwise free the table's blocks.
  out->contacts = nullptr;
  out->hosts = nullptr;
  out->genesis = nullptr;
  out->host_count = 0;
  if (r->contact_count) {
    out->contacts = static_cast<uint8_t(*)[32]>(malloc(r->contact_count * 32u));
    if (!out->contacts) {
      sorv_zeroize(out, sizeof *out);
      return SORV_IDENTITY_FAIL;
    }
    memcpy(out->contacts, r->contacts, r->contact_count * 32u);
  }
  out->hosts = sorv_identity_copy_hosts(r->hosts);
  // Counted from the copy, not taken from the record, because sorv_identity_copy_hosts returns a
  // shorter list when memory runs out.
  for (const sorv_host_entry* h = out->hosts; h; h = h->next) out->host_count++;
  if (r->genesis_len) {
    out->genesis = static_cast<uint8_t*>(malloc(r->genesis_len));
    if (out->genesis) memcpy(out->genesis, r->genesis, r->genesis_len);
    else out->genesis_len = 0;
  }
  return SORV_IDENTITY_OK;
}

// On 0 the table owns the contacts, hosts and genesis of `rec`, and the caller must not free them.
// On -1 they remain the caller's. Nothing is written to the file here; sorv_identity_store does
// both.
int sorv_identity_put(sorv_core_ctx* core, sorv_identity* rec) {
  if (!rec) return -1;
  // The signer count is forced into its range in the caller's record too, since the loops over the
  // signers array trust it as their bound.
  if (rec->signer_count > SORV_MAX_SIGNERS) rec->signer_count = SORV_MAX_SIGNERS;
  if (rec->signer_count < 0) rec->signer_count = 0;
  sorv_identity_node* n = find_node(core, rec->uid);
  if (n) {
    // The caller may have edited the table's record directly. Going on would free its lists and
    // then copy the emptied record onto itself.
    if (&n->id == rec) return 0;
    // The old heap parts are released before the new pointers overwrite them. `rec` must therefore
    // have its own blocks, not share those of the stored record.
    free_owned(&n->id);
    n->id = *rec;
    return 0;
  }
  // calloc leaves `next` null, which ends the list once the node is linked in at the tail.
  n = static_cast<sorv_identity_node*>(calloc(1, sizeof *n));
  if (!n) {
    sorv_platform_printf(core, "Failed to allocate identity entry\n");
    return -1;
  }
  n->id = *rec;
  sorv_identity_node** pp = &core->store->identities;
  while (*pp) pp = &(*pp)->next;
  *pp = n;
  return 0;
}

// With a null `rec` this only saves, which suits a caller that has already changed a record in
// place.
int sorv_identity_store(sorv_core_ctx* core, sorv_identity* rec) {
  if (rec && sorv_identity_put(core, rec) != 0) return -1;
  return sorv_identity_db_save(core);
}

int sorv_identity_remove(sorv_core_ctx* core, const uint8_t uid[32]) {
  // pp is the link that leads to the node, not the node itself, so the head of the list is
  // unlinked in the same way as a later one.
  for (sorv_identity_node** pp = &core->store->identities; *pp; pp = &(*pp)->next) {
    if (memcmp((*pp)->id.uid, uid, 32) != 0) continue;
    sorv_identity_node* n = *pp;
    *pp = n->next;
    // Wiped before it is freed, so that private keys do not stay behind in released memory.
    wipe_record(&n->id);
    free(n);
    return sorv_identity_db_save(core);
  }
  return -1;
}

// Moves the head on before each node is freed and ends with a null head, so the table can be
// filled again or freed twice.
void sorv_identity_db_free(sorv_core_ctx* core) {
  while (sorv_identity_node* n = core->store->identities) {
    core->store->identities = n->next;
    wipe_record(&n->id);
    free(n);
  }
}

// ---- signers ---------------------------------------------------------------

void sorv_signer_id(const sorv_signer* s, uint8_t out[32]) { sorv_sha256(s->pubkey, 32, out); }

// The signer is copied into the record. One whose public key is already listed gives 0, with the
// stored signer unchanged and no save; a full array or an unknown identity gives -1.
int sorv_identity_add_signer(sorv_core_ctx* core, const uint8_t uid[32], const sorv_signer* signer) {
  sorv_identity* r = sorv_identity_find(core, uid);
  if (!r || !signer) return -1;
  for (int i = 0; i < r->signer_count; i++)
    if (memcmp(r->signers[i].pubkey, signer->pubkey, 32) == 0) return 0;
  if (r->signer_count >= SORV_MAX_SIGNERS) return -1;
  r->signers[r->signer_count++] = *signer;
  // Adding can only turn the flag on, so the other signers need no second look here.
  if (signer->has_privkey) r->has_privkey = 1;
  return sorv_identity_db_save(core);
}

int sorv_identity_remove_signer(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t pubkey[32]) {
  sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return -1;
  for (int i = 0; i < r->signer_count; i++) {
    if (memcmp(r->signers[i].pubkey, pubkey, 32) != 0) continue;
    sorv_zeroize(&r->signers[i], sizeof(sorv_signer));
    // Closes the gap so that the used slots stay in one run. Removing the first of three signers
    // moves two down; removing the last moves none.
    memmove(&r->signers[i], &r->signers[i + 1], static_cast<size_t>(r->signer_count - i - 1) * sizeof(sorv_signer));
    r->signer_count--;
    // After the move this slot still holds a second copy of the last signer, perhaps with its
    // private key, though the count no longer covers it.
    sorv_zeroize(&r->signers[r->signer_count], sizeof(sorv_signer));
    recompute_local(r);
    return sorv_identity_db_save(core);
  }
  return -1;
}

// Returns the first signer with a private key, in array order. The pointer leads into the table's
// record, so it must not be kept across a change to the signers or the removal of the identity.
const sorv_signer* sorv_identity_get_private_signer(sorv_core_ctx* core, const uint8_t uid[32]) {
  const sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return nullptr;
  for (int i = 0; i < r->signer_count; i++)
    if (r->signers[i].has_privkey) return &r->signers[i];
  return nullptr;
}

// Signer ids are not stored: an id is the SHA-256 of the public key, so each signer is hashed
// until one matches.
const sorv_signer* sorv_identity_find_signer(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t signer_id[32]) {
  const sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return nullptr;
  for (int i = 0; i < r->signer_count; i++) {
    uint8_t id[32];
    sorv_signer_id(&r->signers[i], id);
    if (memcmp(id, signer_id, 32) == 0) return &r->signers[i];
  }
  return nullptr;
}

// ---- contacts --------------------------------------------------------------

int sorv_identity_add_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (!luid || !ruid) return -1;
  sorv_identity* r = sorv_identity_find(core, luid);
  if (!r) return -1;
  for (int i = 0; i < r->contact_count; i++)
    if (memcmp(r->contacts[i], ruid, 32) == 0) return 0;
  if (r->contact_count >= SORV_MAX_CONTACTS) return -1;
  // Grows by exactly one place. The loader may have left a larger block, which does no harm
  // because the count, not the block's size, marks the end.
  auto* grown = static_cast<uint8_t(*)[32]>(realloc(r->contacts, (r->contact_count + 1u) * 32u));
  if (!grown) return -1;
  r->contacts = grown;
  memcpy(r->contacts[r->contact_count++], ruid, 32);
  // 1 means newly added and saved, 0 above that the contact was there already. With -6 the contact
  // is in the table but the file was not written.
  return sorv_identity_db_save(core) == 0 ? 1 : -6;
}

bool sorv_identity_has_contact(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  const sorv_identity* r = sorv_identity_find(core, luid);
  if (!r) return false;
  for (int i = 0; i < r->contact_count; i++)
    if (memcmp(r->contacts[i], ruid, 32) == 0) return true;
  return false;
}

// ---- hosts -----------------------------------------------------------------

sorv_host_entry* sorv_identity_find_host(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return nullptr;
  for (sorv_host_entry* h = r->hosts; h; h = h->next)
    if (memcmp(h->host_id, host_id, 32) == 0) return h;
  return nullptr;
}

sorv_host_entry* sorv_identity_get_hosts(sorv_core_ctx* core, const uint8_t uid[32]) {
  sorv_identity* r = sorv_identity_find(core, uid);
  return r ? r->hosts : nullptr;
}

// Merges what is newly known about a host into the stored entry, or adds the entry when its id is
// new. Returns 0 both for a saved change and for nothing to do.
int sorv_identity_update_host(sorv_core_ctx* core, const uint8_t uid[32], const sorv_host_entry* e) {
  sorv_identity* r = sorv_identity_find(core, uid);
  if (!r || !e) return -1;
  sorv_host_entry* h = nullptr;
  for (sorv_host_entry* x = r->hosts; x; x = x->next)
    if (memcmp(x->host_id, e->host_id, 32) == 0) h = x;
  if (h) {
    bool changed = false;
    // An update without transports keeps the stored ones. The comparison covers the whole array,
    // so leftover bytes in unused slots count as a difference; callers should start from a zeroed
    // entry.
    if (e->transport_count > 0 &&
        (e->transport_count != h->transport_count || memcmp(e->transports, h->transports, sizeof h->transports) != 0)) {
      memcpy(h->transports, e->transports, sizeof h->transports);
      h->transport_count = e->transport_count;
      changed = true;
    }
    // A name, like the role below, is only filled in while it is blank; a later update with a
    // different one does not replace it.
    if (!h->name[0] && e->name[0]) {
      memcpy(h->name, e->name, sizeof h->name);
      changed = true;
    }
    if (!h->role[0] && e->role[0]) {
      memcpy(h->role, e->role, sizeof h->role);
      changed = true;
    }
    // The time only moves forward: with 100 stored, 90 is ignored and 120 is taken.
    if (e->last_seen > h->last_seen) {
      h->last_seen = e->last_seen;
      changed = true;
    }
    // An update can make a host public but not take that back, since a false flag here may only
    // mean that the sender of the update did not set it.
    if (e->is_public && !h->is_public) {
      h->is_public = 1;
      changed = true;
    }
    // Repeating known facts costs neither a file write nor a signal.
    if (!changed) return 0;
  } else {
    if (r->host_count >= SORV_MAX_HOSTS) return -1;
    sorv_host_entry* c = copy_host(e);
    if (!c) {
      sorv_platform_printf(core, "Failed to allocate host\n");
      return -1;
    }
    // A new host goes to the front of the list, unlike hosts read from a file or document, which
    // are appended.
    c->next = r->hosts;
    r->hosts = c;
    r->host_count++;
  }
  // The signal follows a successful save, so it is not sent for a change that did not reach the
  // file.
  if (sorv_identity_db_save(core) != 0) return -1;
  core->store_calls.signals_emit(core, "identity");
  return 0;
}

// Enters this host into the local identities, at most 16 of them. Asking for the host id may
// create the host key and save the configuration first.
void sorv_identity_add_own_host(sorv_core_ctx* core) {
  uint8_t uids[16][32];
  int n = sorv_identity_list_local_uids(core, uids, 16);
  uint8_t hid[32];
  sorv_core_get_host_id(core, hid);
  for (int i = 0; i < n; i++) {
    sorv_host_entry e{};
    memcpy(e.host_id, hid, 32);
    snprintf(e.name, sizeof e.name, "%s", core->store->host.host_name);
    // Public is asked for only when the identity does not list this host yet. An entry that exists
    // keeps its flag, so one that is not public stays that way at later calls.
    e.is_public = sorv_identity_find_host(core, uids[i], hid) == nullptr;
    sorv_identity_update_host(core, uids[i], &e);
  }
}

// A transport already listed gives 0 without a save. Unlike sorv_identity_update_host, this emits
// no signal after saving.
int sorv_identity_host_add_transport(sorv_core_ctx* core, const uint8_t uid[32], const uint8_t host_id[32],
                                     const char* url) {
  sorv_host_entry* h = sorv_identity_find_host(core, uid, host_id);
  if (!h || !url) return -1;
  for (int i = 0; i < h->transport_count; i++)
    if (strncmp(h->transports[i], url, 64) == 0) return 0;
  if (h->transport_count >= SORV_MAX_TRANSPORTS_PER_HOST) return -1;
  snprintf(h->transports[h->transport_count++], 64, "%s", url);
  return sorv_identity_db_save(core);
}

// `tail` is the link to fill next, which keeps the order without walking the list again. When
// memory runs out the copies made so far are returned, properly ended.
sorv_host_entry* sorv_identity_copy_hosts(const sorv_host_entry* list) {
  sorv_host_entry* head = nullptr;
  sorv_host_entry** tail = &head;
  for (const sorv_host_entry* h = list; h; h = h->next) {
    sorv_host_entry* c = copy_host(h);
    if (!c) break;
    *tail = c;
    tail = &c->next;
  }
  return head;
}

void sorv_identity_free_hosts(sorv_host_entry* list) {
  while (list) {
    // The link is read first, because the node is gone after free.
    sorv_host_entry* n = list->next;
    free(list);
    list = n;
  }
}

// Releases a record that is not in the table, from sorv_identity_parse_document or
// sorv_identity_get. It clears the fields and heap parts but not the struct's own memory, which
// belongs to the caller.
void sorv_identity_free_parsed(sorv_identity* rec) {
  if (!rec) return;
  wipe_record(rec);
}

// Clears the code, its expiry and the count of wrong codes together, so nothing of one joining
// period carries over to the next. The encoder writes none of these fields, so no save is needed.
void sorv_identity_join_disable(sorv_identity* rec) {
  rec->join_enabled = 0;
  memset(rec->join_code, 0, sizeof rec->join_code);
  rec->join_expires = 0;
  rec->join_wrong_codes = 0;
}

// ---- documents ---------------------------------------------------------------

int sorv_identity_parse_document(const uint8_t* data, size_t len, sorv_identity* out) {
  if (!out) return -1;
  // The -1 returns below come before the first host is allocated, so a refused document leaves no
  // heap blocks in `out`. After 0 the caller releases it with sorv_identity_free_parsed.
  memset(out, 0, sizeof *out);
  CborParser parser;
  CborValue root, v, it;
  if (!sorv_rd_root(&parser, &root, data, len) || !cbor_value_is_map(&root)) return -1;
  if (!sorv_rd_find(&root, "uid", &v) || !sorv_rd_bytes_n(&v, out->uid, 32)) return -1;
  const char* t;
  size_t n;
  // A name over 47 bytes refuses the document here, where the file loader would cut it.
  if (!sorv_rd_find(&root, "name", &v) || !sorv_rd_text(&v, &t, &n) || n > 47) return -1;
  memcpy(out->name, t, n);
  if (sorv_rd_find(&root, "signers", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it) && out->signer_count < SORV_MAX_SIGNERS) {
      if (cbor_value_is_map(&it)) {
        sorv_signer& s = out->signers[out->signer_count++];
        CborValue f;
        if (sorv_rd_find(&it, "pubkey", &f)) sorv_rd_bytes_n(&f, s.pubkey, 32);
        if (sorv_rd_find(&it, "name", &f)) sorv_rd_text_copy(&f, s.name, sizeof s.name);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  if (sorv_rd_find(&root, "hosts", &v) && sorv_rd_enter(&v, &it)) {
    // Counts the host maps met, so at most 16 are decoded however long the array is; append_host
    // applies the table's own limit besides.
    int hosts = 0;
    while (!sorv_rd_at_end(&it) && hosts < 16) {
      if (cbor_value_is_map(&it)) {
        sorv_host_entry h{};
        CborValue f, ti;
        if (sorv_rd_find(&it, "host_id", &f)) sorv_rd_bytes_n(&f, h.host_id, 32);
        if (sorv_rd_find(&it, "name", &f)) sorv_rd_text_copy(&f, h.name, sizeof h.name);
        if (sorv_rd_find(&it, "role", &f)) sorv_rd_text_copy(&f, h.role, sizeof h.role);
        if (sorv_rd_find(&it, "transports", &f) && sorv_rd_enter(&f, &ti)) {
          while (!sorv_rd_at_end(&ti) && h.transport_count < SORV_MAX_TRANSPORTS_PER_HOST) {
            if (sorv_rd_text_copy(&ti, h.transports[h.transport_count], 64)) h.transport_count++;
            if (!sorv_rd_next(&ti)) break;
          }
        }
        append_host(out, &h);
        hosts++;
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  // Documents spell this key "headHash", while the database file uses "head_hash".
  if (sorv_rd_find(&root, "headHash", &v) && sorv_rd_bytes_n(&v, out->head_hash, 32)) out->has_head_hash = 1;
  return 0;
}

// Encodes the public side of an identity: private keys, contacts, genesis and the hosts' last_seen
// and public fields are left out. *out_len is set only on success.
int sorv_identity_export_document(sorv_core_ctx* core, const uint8_t uid[32], uint8_t* buf, size_t size,
                                  size_t* out_len) {
  if (!uid || !buf || !out_len) return -1;
  const sorv_identity* r = sorv_identity_find(core, uid);
  if (!r) return -1;
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, size);
  sorv_cbor_writer_put_bytes(&w, "uid", r->uid, 32);
  sorv_cbor_writer_put_text(&w, "name", r->name);
  sorv_cbor_writer_begin_array(&w, "signers");
  for (int i = 0; i < r->signer_count; i++) {
    uint8_t id[32];
    // The id is worked out for the reader's use; sorv_identity_parse_document does not read it
    // back, as it follows from the public key.
    sorv_signer_id(&r->signers[i], id);
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "signerId", id, 32);
    sorv_cbor_writer_put_bytes(&w, "pubkey", r->signers[i].pubkey, 32);
    if (r->signers[i].name[0]) sorv_cbor_writer_put_text(&w, "name", r->signers[i].name);
    sorv_cbor_writer_end(&w);
  }
  sorv_cbor_writer_end(&w);
  if (r->hosts) {
    sorv_cbor_writer_begin_array(&w, "hosts");
    for (const sorv_host_entry* h = r->hosts; h; h = h->next) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "host_id", h->host_id, 32);
      if (h->name[0]) sorv_cbor_writer_put_text(&w, "name", h->name);
      if (h->role[0]) sorv_cbor_writer_put_text(&w, "role", h->role);
      if (h->transport_count) {
        sorv_cbor_writer_begin_array(&w, "transports");
        for (int i = 0; i < h->transport_count; i++) sorv_cbor_writer_add_text(&w, h->transports[i]);
        sorv_cbor_writer_end(&w);
      }
      sorv_cbor_writer_end(&w);
    }
    sorv_cbor_writer_end(&w);
  }
  if (r->has_head_hash) sorv_cbor_writer_put_bytes(&w, "headHash", r->head_hash, 32);
  // The calls above are not checked one by one; a length of 0 at the end stands for failure.
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) return -1;
  *out_len = n;
  return 0;
}

// Takes the first 5 bytes of the key's SHA-256, 40 bits, as eight characters of 5 bits each. With
// the dash in the middle and the terminator that fills the 10 bytes of `out`.
void sorv_fingerprint_base32(const uint8_t key[32], char out[10]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t h[32];
  sorv_sha256(key, 32, h);
  uint64_t bits = 0;
  for (int i = 0; i < 5; i++) bits = bits << 8 | h[i];
  int o = 0;
  for (int i = 0; i < 8; i++) {
    if (i == 4) out[o++] = '-';
    // The shift runs 35, 30 and so on down to 0, highest bits first. A first hash byte of 0x08
    // gives 00001 as its top five bits, so the text begins with "B".
    out[o++] = kAlphabet[(bits >> (35 - 5 * i)) & 31];
  }
  out[o] = '\0';
}

// ---- load and save -----------------------------------------------------------

namespace {

// True only for a byte string of exactly `want` bytes; another type fails like a wrong length.
bool is_bytes_of(const CborValue* v, size_t want) {
  const uint8_t* p;
  size_t n;
  return sorv_rd_bytes(v, &p, &n) && n == want;
}

// The shape the save writes: a map whose "identities" array holds maps, each
// with a 32-byte uid and signer maps whose keys have their full lengths. A
// file that is anything else is not read at all: a record taken from a file
// cut short would be saved back as the only copy of its keys.
const char* check_record(const CborValue* record) {
  CborValue f;
  if (!sorv_rd_find(record, "uid", &f) || !is_bytes_of(&f, 32)) return "an identity record has no 32-byte uid";
  CborValue sv, si;
  if (sorv_rd_find(record, "signers", &sv)) {
    if (!cbor_value_is_array(&sv) || !sorv_rd_enter(&sv, &si)) return "an identity's signers are not an array";
    while (!sorv_rd_at_end(&si)) {
      if (cbor_value_is_map(&si)) {
        // A key that is absent passes; only one that is present with the wrong type or length
        // refuses the file. read_identity would cut or pad such a key.
        if (sorv_rd_find(&si, "pubkey", &f) && !is_bytes_of(&f, 32)) return "a signer's public key is not 32 bytes";
        if (sorv_rd_find(&si, "privkey", &f) && !is_bytes_of(&f, 64)) return "a signer's private key is not 64 bytes";
      }
      if (!sorv_rd_next(&si)) return "an identity's signers are damaged";
    }
  }
  return nullptr;
}

// Designated initializers must follow the order of the fields in sorv_db_shape, so a field moved
// there has to move here as well.
const sorv_db_shape kShape = {
    .name = SORV_IDENTITY_DB_FILE,
    .max = SORV_IDENTITY_DB_MAX,
    // Earlier cores created the file empty at their first start; it holds
    // nothing to keep.
    .empty_holds_nothing = true,
    .not_a_map = "not a map",
    .records = "identities",
    .no_records = "no identities array",
    .record_not_a_map = "an identity record is not a map",
    .records_damaged = "the identities array is damaged",
    .check = check_record,
};

// Returns the loader's -1, so that a refusal is reported and returned in one statement.
int refuse_db(sorv_core_ctx* core, const char* reason) {
  sorv_platform_printf(core, "Failed to load identity database\n");
  sorv_core_refuse_file(core, SORV_IDENTITY_DB_FILE, reason);
  return -1;
}

}  // namespace

int sorv_identity_db_load(sorv_core_ctx* core) {
  // Starts from an empty table, so a second load replaces the records instead of mixing with them.
  sorv_identity_db_free(core);
  sorv_db_file db;
  int verdict = sorv_db_file_read(core, &kShape, &db);
  sorv_fs_file& f = db.file;
  if (verdict == SORV_DB_FILE_NOTHING) {
    sorv_fs_file_free(&f);
    return 0;
  }
  if (verdict == SORV_DB_FILE_UNREAD) {
    int rr = db.read_result;
    if (rr == SORV_FS_READ_TOO_LARGE)
      sorv_platform_printf(core, "Invalid identity DB size: %d\n", static_cast<int>(f.size));
    else if (rr == SORV_FS_READ_NO_MEMORY)
      sorv_platform_printf(core, "Failed to allocate buffer for identity DB read\n");
    else if (rr == SORV_FS_READ_SHORT)
      sorv_platform_printf(core, "Failed to read identity DB: %d/%d\n", static_cast<int>(f.len),
                           static_cast<int>(f.size));
    sorv_fs_file_free(&f);
    // The reason outlives the freed file: it points into db.why or at a constant text, not into
    // the file's bytes.
    return refuse_db(core, db.reason);
  }
  if (verdict == SORV_DB_FILE_DAMAGED) {
    sorv_platform_printf(core, "Invalid identity DB format\n");
    sorv_fs_file_free(&f);
    return refuse_db(core, db.reason);
  }
  int result = 0;
  CborParser parser;
  CborValue root, v, it;
  // Parsed afresh, because the check kept its parser to itself. Its rules already hold here: each
  // element is a map with a 32-byte uid.
  if (cbor_parser_init(f.data, f.len, 0, &parser, &root) == CborNoError && sorv_rd_find(&root, "identities", &v) &&
      sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      sorv_identity rec;
      read_identity(&it, &rec);
      // A stored record's heap blocks now belong to the table; one that was not stored is still
      // owned here and is wiped. A repeated uid replaces the earlier record, and both are counted
      // in the result.
      if (sorv_identity_put(core, &rec) == 0)
        result++;
      else
        wipe_record(&rec);
      if (!sorv_rd_next(&it)) break;
    }
  }
  sorv_fs_file_free(&f);
  return result;
}

// Encodes the whole table into one buffer and replaces the file with it, whichever record changed.
// The table itself is not touched, so a failed save leaves the change in memory.
int sorv_identity_db_save(sorv_core_ctx* core) {
  size_t size = estimate_size(core);
  for (int attempt = 0; attempt < 2; attempt++) {
    // The loader refuses a file over this same limit, so one that large must not be written. The
    // test is on the buffer's size, which can exceed the encoded length.
    if (size > SORV_IDENTITY_DB_MAX) break;
    auto* buf = static_cast<uint8_t*>(malloc(size));
    if (!buf) {
      sorv_platform_printf(core, "Failed to allocate buffer for identity DB write\n");
      return -1;
    }
    size_t len = 0;
    int r = encode_db(core, buf, size, &len);
    if (r == 1) {
      // The estimate fell short: grow and encode again.
      sorv_zeroize(buf, size);
      free(buf);
      size *= 2;
      continue;
    }
    int result = -1;
    if (r == 0) {
      ssize_t n = sorv_fs_replace(core, SORV_IDENTITY_DB_FILE, buf, len);
      if (n == -1)
        sorv_platform_printf(core, "Failed to open identity DB for writing\n");
      else if (n < 0)
        sorv_platform_printf(core, "Failed to write identity DB: %d/%zu\n", 0, len);
      else
        result = 0;
    }
    // The buffer holds the signers' private keys in the clear, so it is wiped whether or not the
    // write succeeded.
    sorv_zeroize(buf, size);
    free(buf);
    return result;
  }
  sorv_platform_printf(core, "Failed to allocate buffer for identity DB write\n");
  return -1;
}

// Builds a map of the identity's document, the caller's meta bytes and an array with one
// signature. *size is the room in `out` on entry and the length written on success; on failure it
// keeps its value.
bool sorv_cert_create(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* meta, size_t meta_len, uint8_t* out,
                      size_t* size) {
  const sorv_signer* signer = sorv_identity_get_private_signer(core, luid);
  if (!signer) {
    sorv_platform_printf(core, "Could not find local signer with privkey\n");
    return false;
  }
  if (meta_len > 1024) {
    sorv_platform_printf(core, "Meta data too large: %zu\n", meta_len);
    return false;
  }
  uint8_t doc[2048];
  size_t doc_len = 0;
  if (sorv_identity_export_document(core, luid, doc, sizeof doc, &doc_len) != 0) {
    sorv_platform_printf(core, "Could not export identity\n");
    return false;
  }
  // 0xA0 is the CBOR encoding of a map with no pairs, so "meta" holds a valid item even when the
  // caller has none to give.
  static const uint8_t kEmptyMap = 0xA0;
  if (!meta || meta_len == 0) {
    meta = &kEmptyMap;
    meta_len = 1;
  }
  uint8_t sig[64], id[32];
  // The signature is made over the encoded bytes in `doc`, and those same bytes go out under
  // "data". Encoding the identity a second time for the output could break the match if the record
  // changed in between.
  sorv_ed25519_sign(sig, doc, doc_len, signer->privkey);
  sorv_signer_id(signer, id);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, out, *size);
  sorv_cbor_writer_put_bytes(&w, "data", doc, doc_len);
  sorv_cbor_writer_put_bytes(&w, "meta", meta, meta_len);
  sorv_cbor_writer_begin_array(&w, "signatures");
  sorv_cbor_writer_begin_map_item(&w);
  // Despite its key, this is the signer's id, the hash of its public key, and not the identity's
  // uid; it has the form sorv_identity_find_signer looks up.
  sorv_cbor_writer_put_bytes(&w, "uid", id, 32);
  sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) {
    sorv_platform_printf(core, "Could not properly write the signed cert CBOR\n");
    return false;
  }
  *size = n;
  return true;
}
