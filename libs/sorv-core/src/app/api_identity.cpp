// Identities and signers, signing and verification, and the verify bridge.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "api_util.h"
#include "platform/platform.h"
#include "store/store.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "wire_codes.h"
#include "app_state.h"


// Answers the calls that create, list, change and remove identities and their signers, and that
// make or check signatures. Handlers take pre-read ids from the call, check the other arguments
// with helpers that send the error themselves, work on the identity store and write a CBOR reply.
// A check whose signer the store lacks goes to admin listeners instead: run_bridge queues an entry
// of this type on the app state and leaves the request open until the verify response handler
// finds the entry by id. An entry is freed by that response, by the end of its request, or with
// the whole queue.
struct sorv_verify_pending {
  int32_t id;
  sorv_rpc_server_request* req;
  sorv_verify_pending* next;
};

namespace {

// Bound on questions open at the same time. run_bridge counts the queue before adding to it, so
// with 64 entries waiting the next check by an unknown signer gets null at once.
constexpr int kMaxPendingVerifications = 64;
// Largest data argument for sign and verify, in bytes and inclusive: 16384 bytes pass and 16385
// are refused by read_data. The genesis check uses the smaller limit on the next line.
constexpr size_t kMaxSignData = 16384;
constexpr size_t kMaxGenesis = 4096;

// Turns a TinyCBOR result into a bool, so that a long run of encode calls can be chained with &&
// and stops at the first call that fails, for instance when the buffer is full.
bool ok(CborError e) { return e == CborNoError; }

// ---- identity entries ------------------------------------------------------

void put_host(sorv_cbor_writer* w, const sorv_host_entry* h, bool transports) {
  sorv_cbor_writer_begin_map_item(w);
  sorv_api_put_id(w, "hostId", h->host_id);
  // An empty name or role counts as unset. Like a zero lastSeen and a false public flag, it is
  // left out, so a reader has to take a missing key as the default value.
  if (h->name[0]) sorv_cbor_writer_put_text(w, "name", h->name);
  if (h->role[0]) sorv_cbor_writer_put_text(w, "role", h->role);
  // The identity list passes false and shows hosts without transports, while the single identity
  // reply passes true. A host without transports gets no key at all, not an empty array.
  if (transports && h->transport_count) {
    sorv_cbor_writer_begin_array(w, "transports");
    for (int i = 0; i < h->transport_count; i++) sorv_cbor_writer_add_text(w, h->transports[i]);
    sorv_cbor_writer_end(w);
  }
  if (h->last_seen) sorv_cbor_writer_put_uint64(w, "lastSeen", h->last_seen);
  if (h->is_public) sorv_cbor_writer_put_bool(w, "public", 1);
  sorv_cbor_writer_end(w);
}

// Writes id, optional name and fingerprint for each signer; the keys themselves stay out of the
// output. The array is written even when there are no signers, so a caller that wants no empty
// array has to check the count first, as put_list_entry does.
void put_signers(sorv_cbor_writer* w, const sorv_identity* id) {
  sorv_cbor_writer_begin_array(w, "signers");
  for (int i = 0; i < id->signer_count; i++) {
    uint8_t sid[32];
    char fp[10];
    sorv_signer_id(&id->signers[i], sid);
    sorv_fingerprint_base32(id->signers[i].pubkey, fp);
    sorv_cbor_writer_begin_map_item(w);
    sorv_api_put_id(w, "signerId", sid);
    if (id->signers[i].name[0]) sorv_cbor_writer_put_text(w, "name", id->signers[i].name);
    sorv_cbor_writer_put_text(w, "fingerprint", fp);
    sorv_cbor_writer_end(w);
  }
  sorv_cbor_writer_end(w);
}

// full is true for admin callers and adds the signers and the join code; other callers get the
// same entry without them. Contacts appear just for identities whose private key is held here, and
// empty lists are left out instead of written as empty arrays.
void put_list_entry(sorv_cbor_writer* w, const sorv_identity* id, bool full) {
  sorv_cbor_writer_begin_map_item(w);
  sorv_api_put_id(w, "uid", id->uid);
  sorv_cbor_writer_put_text(w, "name", id->name);
  sorv_cbor_writer_put_bool(w, "privkey", id->has_privkey);
  if (id->has_privkey && id->contact_count) {
    sorv_cbor_writer_begin_array(w, "contacts");
    for (int i = 0; i < id->contact_count; i++) sorv_cbor_writer_add_bytes(w, id->contacts[i], 32);
    sorv_cbor_writer_end(w);
  }
  if (full && id->signer_count) put_signers(w, id);
  // The join code needs three things together: the admin view, a local private key and join mode
  // switched on. When join mode is off the three keys are missing; joinMode is not written as
  // false.
  if (full && id->has_privkey && id->join_enabled) {
    sorv_cbor_writer_put_bool(w, "joinMode", 1);
    sorv_cbor_writer_put_text(w, "joinCode", id->join_code);
    sorv_cbor_writer_put_uint64(w, "joinExpires", id->join_expires);
  }
  if (id->hosts) {
    sorv_cbor_writer_begin_array(w, "hosts");
    for (const sorv_host_entry* h = id->hosts; h; h = h->next) put_host(w, h, false);
    sorv_cbor_writer_end(w);
  }
  sorv_cbor_writer_end(w);
}

// Linear search through the first n rows. With n = 0 nothing is read, so the caller's table needs
// no clearing before its first use.
bool in_list(const uint8_t (*seen)[32], int n, const uint8_t uid[32]) {
  for (int i = 0; i < n; i++)
    if (!memcmp(seen[i], uid, 32)) return true;
  return false;
}

// Whether a non-admin caller may see uid as a contact of one of its local identities.
bool visible_as_contact(sorv_core_ctx* core, const sorv_app_record* rec, const uint8_t uid[32]) {
  // A null record, from a caller that has no app entry, ends the loop before it starts and gives
  // false.
  for (int i = 0; rec && i < rec->identity_count; i++) {
    const sorv_identity* g = sorv_identity_find(core, rec->identities[i]);
    // Three conditions hold together: the granted identity has its private key here, uid is among
    // its contacts, and the app is allowed that contact. A granted identity without a private key
    // therefore opens up none of its contacts. The identity list applies the same rule when it
    // adds contacts.
    if (g && g->has_privkey && sorv_identity_has_contact(core, g->uid, uid) &&
        sorv_apps_contact_allowed(core, rec->ssid, g->uid, uid))
      return true;
  }
  return false;
}

// ---- reading common arguments ------------------------------------------------

// data of sign and verify: a byte string of 1..max bytes; false when answered.
bool read_data(sorv_rpc_server_request* req, const sorv_api_args& a, int i, size_t max, const uint8_t** p, size_t* n) {
  if (!a.is_bytes(i)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Invalid data: expected Buffer.");
    return false;
  }
  size_t len = 0;
  // The length is checked before the bytes are fetched, so an oversized string is refused by its
  // length alone. With max = 4096, sizes 1 to 4096 pass, while 0 and 4097 get this error.
  if (cbor_value_calculate_string_length(a.at(i), &len) != CborNoError || len == 0 || len > max) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Data too large or empty.");
    return false;
  }
  if (!a.bytes(i, p, n)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Failed to read data.");
    return false;
  }
  return true;
}

// The optional claim of sign and verify: absent or not a byte string means
// none; a byte string outside 5..512 bytes is refused rather than ignored,
// so a signature is never made without the role the caller asked for.
bool read_optional_claim(sorv_rpc_server_request* req, const sorv_api_args& a, int i, const uint8_t** p, size_t* n) {
  *p = nullptr;
  *n = 0;
  // The outputs were set to null and 0 just before, so a caller can hand them straight to the
  // digest functions as "no claim" and needs no separate flag.
  if (!a.is_bytes(i)) return true;
  size_t len = 0;
  if (cbor_value_calculate_string_length(a.at(i), &len) != CborNoError || len < 5 || len > 512) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Claim too large or too small.");
    return false;
  }
  if (!a.bytes(i, p, n)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Failed to read claim.");
    return false;
  }
  return true;
}

// Adds the type check that read_optional_claim leaves out. Without it a missing claim would return
// true with a null pointer, and the genesis and raw checks would go on without a claim. The limits
// of 5 to 512 bytes are the shared ones.
bool read_required_claim(sorv_rpc_server_request* req, const sorv_api_args& a, int i, const uint8_t** p, size_t* n) {
  if (!a.is_bytes(i)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Invalid claim: expected Buffer.");
    return false;
  }
  return read_optional_claim(req, a, i, p, n);
}

// Copies the signature out, so sig belongs to the caller afterwards. A missing argument, a wrong
// type and a length other than 64 share one error, and sig is not written in those cases.
bool read_sign(sorv_rpc_server_request* req, const sorv_api_args& a, int i, uint8_t sig[64]) {
  const uint8_t* p;
  size_t n;
  if (!a.bytes(i, &p, &n) || n != 64) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Invalid signature: expected Buffer(64).");
    return false;
  }
  memcpy(sig, p, 64);
  return true;
}

void close_relays_of(sorv_core_ctx* core, const uint8_t id[32]) {
  for (sorv_relay_client* rc = sorv_peer_relay_clients(core); rc; rc = rc->next)
    if (!memcmp(rc->uid, id, 32)) sorv_relay_close(core, rc);
}

// ---- verify bridge ----------------------------------------------------------------

void unlink_pending(sorv_core_ctx* core, sorv_verify_pending* p) {
  // pp points at the link that leads to an entry, so the head and a middle entry are taken out in
  // the same way. The entry is freed here: a caller that still needs p->req must read it
  // beforehand. An entry that is not on the list is left alone.
  for (sorv_verify_pending** pp = &core->app->verify_pending; *pp; pp = &(*pp)->next)
    if (*pp == p) {
      *pp = p->next;
      free(p);
      return;
    }
}

// The asking request ended (answered, or its app left): its question goes too,
// so a late answer can never reach a request slot that has been reused.
void bridge_request_ended(sorv_rpc_server_request* req) {
  sorv_core_ctx* core = req->server->core;
  for (sorv_verify_pending* p = core->app->verify_pending; p; p = p->next)
    if (p->req == req) {
      // This call frees p, so the loop has to end here instead of going on to p->next. One hit is
      // enough, as a verify request starts at most one question.
      unlink_pending(core, p);
      return;
    }
}

// Walks the queue instead of keeping a counter, so there is no second value to hold in step with
// unlink_pending. The walk is short because run_bridge refuses to append beyond
// kMaxPendingVerifications.
int pending_count(sorv_core_ctx* core) {
  int n = 0;
  for (sorv_verify_pending* p = core->app->verify_pending; p; p = p->next) n++;
  return n;
}

// Puts a signature check to the admin listeners. The caller gets null, meaning undecided, when the
// queue is full, memory runs out or no admin was reached. Otherwise this returns with req still
// unanswered, and sorv_api_identity_verify_response completes it later; the verify handler must
// not answer req after this call.
void run_bridge(sorv_rpc_server_request* req, const uint8_t uid[32], const uint8_t* data, size_t data_len,
                const uint8_t sig[64], const uint8_t signer_id[32], const uint8_t* claim, size_t claim_len) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  if (pending_count(core) >= kMaxPendingVerifications) {
    sorv_api_ack_null(req);
    return;
  }
  auto* p = static_cast<sorv_verify_pending*>(calloc(1, sizeof(sorv_verify_pending)));
  if (!p) {
    sorv_api_ack_null(req);
    return;
  }
  // Incremented before use, so a counter at 0 hands out 1. The id does not depend on the place in
  // the queue: when an earlier entry is removed, the later ones keep theirs and responses still
  // find them.
  p->id = ++core->app->verify_counter;
  p->req = req;
  // Appending at the tail keeps the oldest question first. The entry is queued before the signal
  // is sent, so it can already be found when a response arrives.
  sorv_verify_pending** tail = &core->app->verify_pending;
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  // "hash" is the first 32 bytes of the data; shorter data is zero-padded.
  uint8_t hash[32] = {};
  memcpy(hash, data, data_len < 32 ? data_len : 32);
  uint8_t buf[512];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_array(&w, buf, sizeof buf);
  sorv_cbor_writer_add_text(&w, "identity.verify.request");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_int(&w, "id", p->id);
  sorv_api_put_id(&w, "uid", uid);
  sorv_api_put_id(&w, "hash", hash);
  sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
  sorv_api_put_id(&w, "signerId", signer_id);
  if (claim && claim_len) sorv_cbor_writer_put_bytes(&w, "claim", claim, claim_len);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  // When finish yields 0 nothing is sent, and the case is handled like having no admin listening:
  // the entry is withdrawn and the caller gets null, so the request is not left waiting for a
  // response that cannot come.
  int sent = n ? sorv_signals_send_admin(core, buf, n) : 0;
  if (sent == 0) {
    unlink_pending(core, p);
    sorv_api_ack_null(req);
    return;
  }
  // Set once the question has reached someone. From here on, the end of the request drops the
  // queue entry through this callback.
  req->end_cb = bridge_request_ended;
}

}  // namespace

// Empties the queue without answering the waiting requests. The head is moved on before each free,
// so the list never points at freed memory. It reads core->app and therefore has to run while the
// app state still exists.
void sorv_api_verify_free(sorv_core_ctx* core) {
  while (sorv_verify_pending* p = core->app->verify_pending) {
    core->app->verify_pending = p->next;
    free(p);
  }
}

// ---- identity.create ----------------------------------------------------------------

void sorv_api_identity_create(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const char* name;
  size_t name_len;
  if (!a.text(0, &name, &name_len)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 (name) must be string");
    return;
  }
  if (name_len > 255) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 (name) too long");
    return;
  }
  sorv_timeval tv;
  sorv_platform_gettimeofday(core, &tv);
  // Milliseconds, computed in 64 bits because the seconds are widened before the multiplication:
  // 12 s and 345678 us give 12345. The same value goes into both the genesis document and the
  // claim.
  uint64_t ms = static_cast<uint64_t>(tv.sec) * 1000 + static_cast<uint64_t>(tv.usec / 1000);
  uint8_t seed[32], pub[32], priv[64], signer_id[32];
  sorv_platform_fill_random(core, seed, sizeof seed);
  sorv_ed25519_keypair(seed, pub, priv);
  // The seed is enough to rebuild the private key, so it is wiped as soon as the pair exists. priv
  // needs the same care on each way out, which is why the encode failures below wipe it before
  // they answer.
  sorv_zeroize(seed, sizeof seed);
  sorv_sha256(pub, 32, signer_id);

  uint8_t genesis[4096];
  CborEncoder root, m, inner, arr, sm;
  // The document is one map with 6 keys: name, time, _type, share, write and signers. Container
  // sizes are fixed when opened, so a new key also needs a higher count, or closing the map
  // reports an error. A name of the full 255 bytes gives about 426 bytes in all, which fits this
  // buffer and the genesis check's limit.
  cbor_encoder_init(&root, genesis, sizeof genesis, 0);
  bool good = ok(cbor_encoder_create_map(&root, &m, 6)) && ok(cbor_encode_text_stringz(&m, "name")) &&
              ok(cbor_encode_text_string(&m, name, name_len)) && ok(cbor_encode_text_stringz(&m, "time")) &&
              ok(cbor_encode_uint(&m, ms)) && ok(cbor_encode_text_stringz(&m, "_type")) &&
              ok(cbor_encode_text_stringz(&m, "identity")) && ok(cbor_encode_text_stringz(&m, "share")) &&
              ok(cbor_encoder_create_map(&m, &inner, 1)) && ok(cbor_encode_text_stringz(&inner, "self")) &&
              ok(cbor_encode_boolean(&inner, true)) && ok(cbor_encoder_close_container(&m, &inner)) &&
              ok(cbor_encode_text_stringz(&m, "write")) && ok(cbor_encoder_create_map(&m, &inner, 2)) &&
              ok(cbor_encode_text_stringz(&inner, "*")) && ok(cbor_encode_text_stringz(&inner, "hash")) &&
              ok(cbor_encode_text_stringz(&inner, "$delete")) && ok(cbor_encode_text_stringz(&inner, "hash")) &&
              ok(cbor_encoder_close_container(&m, &inner)) && ok(cbor_encode_text_stringz(&m, "signers")) &&
              ok(cbor_encoder_create_array(&m, &arr, 1)) && ok(cbor_encoder_create_map(&arr, &sm, 2)) &&
              ok(cbor_encode_text_stringz(&sm, "pubkey")) && ok(cbor_encode_byte_string(&sm, pub, 32)) &&
              ok(cbor_encode_text_stringz(&sm, "signerId")) && ok(cbor_encode_byte_string(&sm, signer_id, 32)) &&
              ok(cbor_encoder_close_container(&arr, &sm)) && ok(cbor_encoder_close_container(&m, &arr)) &&
              ok(cbor_encoder_close_container(&root, &m));
  if (!good) {
    sorv_zeroize(priv, sizeof priv);
    sorv_platform_printf(core, "Failed to build identity document CBOR\n");
    sorv_api_error(req, SORV_CODE_INTERNAL, "Internal error: CBOR build failed");
    return;
  }
  size_t genesis_len = cbor_encoder_get_buffer_size(&root, genesis);
  uint8_t uid[32];
  // The uid is the hash of exactly these bytes. They have to be stored and returned unchanged,
  // since the same fields encoded in another order would give another uid and
  // sorv_api_identity_verify_genesis would no longer agree.
  sorv_sha256(genesis, genesis_len, uid);

  // With a present-day time the claim takes 43 bytes: 1 for the map head, 9 for the time and 33
  // for the keys and words. That fits this buffer and lies within the 5 to 512 bytes that
  // read_optional_claim accepts.
  uint8_t claim[64];
  cbor_encoder_init(&root, claim, sizeof claim, 0);
  good = ok(cbor_encoder_create_map(&root, &m, 3)) && ok(cbor_encode_text_stringz(&m, "time")) &&
         ok(cbor_encode_uint(&m, ms)) && ok(cbor_encode_text_stringz(&m, "type")) &&
         ok(cbor_encode_text_stringz(&m, "identity")) && ok(cbor_encode_text_stringz(&m, "intent")) &&
         ok(cbor_encode_text_stringz(&m, "create")) && ok(cbor_encoder_close_container(&root, &m));
  size_t claim_len = good ? cbor_encoder_get_buffer_size(&root, claim) : 0;
  if (!good) {
    sorv_zeroize(priv, sizeof priv);
    sorv_platform_printf(core, "Failed to build identity document CBOR\n");
    sorv_api_error(req, SORV_CODE_INTERNAL, "Internal error: CBOR build failed");
    return;
  }

  sorv_identity rec{};
  memcpy(rec.uid, uid, 32);
  // rec starts out zeroed, so at most 47 copied bytes leave the terminator in place. A 60-byte
  // name is thus whole in the genesis document but shortened in the stored record and in the
  // signer name taken from it.
  memcpy(rec.name, name, name_len < 47 ? name_len : 47);
  sorv_signer& s = rec.signers[0];
  memcpy(s.pubkey, pub, 32);
  memcpy(s.privkey, priv, 64);
  s.has_privkey = 1;
  memcpy(s.name, rec.name, sizeof s.name);
  rec.signer_count = 1;
  rec.has_privkey = 1;
  uint8_t sig[64];
  // What gets signed is the 32-byte uid together with the claim, not the genesis bytes. The
  // genesis check passes the same inputs to sorv_digest_verify.
  sorv_digest_sign(&s, uid, 32, claim, claim_len, sig);
  sorv_zeroize(priv, sizeof priv);
  rec.genesis = static_cast<uint8_t*>(malloc(genesis_len));
  if (rec.genesis) {
    memcpy(rec.genesis, genesis, genesis_len);
    rec.genesis_len = genesis_len;
  }
  bool stored = rec.genesis && sorv_identity_put(core, &rec) == 0;
  // After a successful put the genesis buffer belongs to the store, so it is released here just
  // when the put did not happen. The save failure handled next must not free it again.
  if (!stored) sorv_identity_free_parsed(&rec);
  if (!stored || sorv_identity_db_save(core) != 0) {
    sorv_platform_printf(core, "Failed to save identity to index\n");
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to save identity");
    return;
  }
  // The steps that make the identity known come after the save, so an identity that could not be
  // saved is neither announced nor connected to a relay.
  sorv_identity_add_own_host(core);
  sorv_nearby_announce(core, uid);
  sorv_relay_ensure_for_identity(core, uid);
  sorv_signals_emit_identity(core, "identity");

  uint8_t buf[4352];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "uid", uid);
  sorv_cbor_writer_put_bytes(&w, "data", genesis, genesis_len);
  sorv_cbor_writer_begin_array(&w, "signed");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_api_put_id(&w, "uid", uid);
  sorv_api_put_id(&w, "signerId", signer_id);
  sorv_cbor_writer_put_text(&w, "algo", "ed25519");
  sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
  sorv_cbor_writer_put_bytes(&w, "claim", claim, claim_len);
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_end(&w);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error", "CBOR error in identity_create response");
}

// ---- identity.list / identity.get ---------------------------------------------------------

void sorv_api_identity_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  // Large tables get a buffer of their size rather than a failed answer.
  size_t cap = 200256, need = 64;
  // Estimates the space per identity: 256 bytes, plus 128 per signer, 40 per contact and 256 per
  // host. Two signers, three contacts and one host count as 888. The sum replaces the default when
  // larger, as with 1000 bare identities: 64 + 256000 = 256064. A new field in put_list_entry may
  // need a larger estimate.
  for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id))
    need += 256 + id->signer_count * 128u + id->contact_count * 40u + id->host_count * 256u;
  if (need > cap) cap = need;
  sorv_api_list l;
  if (!sorv_api_list_alloc(&l, req, cap, "Out of memory")) return;
  sorv_cbor_writer& w = l.w;
  // Admins get the whole store in the full form. Other callers start from the identities granted
  // to their app, and a caller without an app record gets an empty list, not an error.
  if (sorv_api_is_admin(req)) {
    for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id)) put_list_entry(&w, id, true);
  } else if (const sorv_app_record* rec = sorv_apps_find(core, sorv_api_caller_of(req)->ssid)) {
    // Uids already written, because an identity can be granted directly and also be a contact of
    // several granted ones. The checks on n in both loops and between them keep seen[n++] inside
    // the 64 rows, so this branch lists at most 64 identities.
    uint8_t seen[64][32];
    int n = 0;
    for (int i = 0; i < rec->identity_count && n < 64; i++) {
      const sorv_identity* g = sorv_identity_find(core, rec->identities[i]);
      if (!g || in_list(seen, n, g->uid)) continue;
      put_list_entry(&w, g, false);
      memcpy(seen[n++], g->uid, 32);
      if (n >= 64 || !g->has_privkey) continue;
      for (int c = 0; c < g->contact_count && n < 64; c++) {
        const uint8_t* cu = g->contacts[c];
        const sorv_identity* ci = sorv_identity_find(core, cu);
        // A contact is skipped when the store has no record of it, when it is already listed, or
        // when the app is not allowed to see it.
        if (!ci || in_list(seen, n, cu) || !sorv_apps_contact_allowed(core, rec->ssid, g->uid, cu)) continue;
        put_list_entry(&w, ci, false);
        memcpy(seen[n++], cu, 32);
      }
    }
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "Internal error", "CBOR error in identity_list_all");
}

// Callers who are not admins need either a grant for the identity or sight of it as a contact.
// That is decided before the lookup below, so a refused caller gets the same error whether or not
// the uid exists. A null from the lookup counts as already answered.
void sorv_api_identity_get(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* uid = call.id[0];
  bool full = sorv_api_is_admin(req);
  if (!full && !sorv_api_may_use(req, uid) &&
      !visible_as_contact(core, sorv_apps_find(core, sorv_api_caller_of(req)->ssid), uid)) {
    sorv_api_error(req, SORV_CODE_FORBIDDEN, "Identity not granted");
    return;
  }
  const sorv_identity* id = sorv_api_find_identity(req, uid);
  if (!id) return;
  // The fixed 4096 bytes also have to hold the signers; contacts and hosts are counted on top. Ten
  // contacts and five hosts give 4096 + 400 + 2000 = 6496.
  size_t cap = 4096 + id->contact_count * 40u + id->host_count * 400u;
  auto* buf = static_cast<uint8_t*>(malloc(cap));
  if (!buf) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Internal error");
    return;
  }
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, cap);
  sorv_api_put_id(&w, "uid", id->uid);
  sorv_cbor_writer_put_text(&w, "name", id->name);
  sorv_cbor_writer_put_bool(&w, "privkey", id->has_privkey);
  if (full) put_signers(&w, id);
  sorv_cbor_writer_begin_array(&w, "contacts");
  // Without a local private key the array stays empty but is still written, unlike in the list
  // entries, where the key is left out.
  for (int i = 0; id->has_privkey && i < id->contact_count; i++) sorv_cbor_writer_add_bytes(&w, id->contacts[i], 32);
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_begin_array(&w, "hosts");
  for (const sorv_host_entry* h = id->hosts; h; h = h->next) put_host(&w, h, true);
  sorv_cbor_writer_end(&w);
  if (id->has_head_hash) sorv_api_put_id(&w, "headHash", id->head_hash);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error", "CBOR error in identity_get_full");
  free(buf);
}

// ---- identity.update / remove / export -------------------------------------------------------

void sorv_api_identity_update(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  if (!a.is_map(1)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 2 must be object");
    return;
  }
  // This is the record in the store, so the edits below take effect in memory right away and the
  // save near the end writes them out. Keys missing from the changes map leave their fields as
  // they are.
  sorv_identity* id = sorv_api_find_identity(req, call.id[0]);
  if (!id) return;
  const CborValue* changes = a.at(1);
  bool changed = false;
  CborValue v, it;
  char name[48];
  if (sorv_rd_find(changes, "name", &v) && sorv_rd_text_copy(&v, name, sizeof name)) {
    // Copies as many bytes as the record's field has, out of a 48-byte buffer. If the field grows,
    // the buffer has to grow with it.
    memcpy(id->name, name, sizeof id->name);
    changed = true;
  }
  if (sorv_rd_find(changes, "hosts", &v) && cbor_value_is_array(&v) && sorv_rd_enter(&v, &it)) {
    // The given array replaces the host list: hosts not named in it are dropped, and an empty
    // array clears the list. The old list has to outlive the loop because gaps in the new entries
    // are filled from it; it is freed after the switch.
    sorv_host_entry* old = id->hosts;
    sorv_host_entry* head = nullptr;
    sorv_host_entry** tail = &head;
    int count = 0;
    while (!sorv_rd_at_end(&it) && count < SORV_MAX_HOSTS) {
      if (cbor_value_is_map(&it)) {
        auto* h = static_cast<sorv_host_entry*>(calloc(1, sizeof(sorv_host_entry)));
        if (!h) break;
        CborValue f, ti;
        const uint8_t* b;
        size_t n;
        // Shorter ids are padded by the zeros from calloc and longer ones are cut, so a 20-byte id
        // ends in 12 zero bytes. The merge below compares all 32 bytes, padding included.
        if (sorv_rd_find(&it, "hostId", &f) && sorv_rd_bytes(&f, &b, &n)) memcpy(h->host_id, b, n < 32 ? n : 32);
        if (sorv_rd_find(&it, "name", &f)) sorv_rd_text_copy(&f, h->name, sizeof h->name);
        if (sorv_rd_find(&it, "role", &f)) sorv_rd_text_copy(&f, h->role, sizeof h->role);
        // Tells an explicit false from a missing key. An explicit false overrides the old flag,
        // while a missing key lets the merge below keep it.
        bool has_public = false, pub = false;
        if (sorv_rd_find(&it, "public", &f) && sorv_rd_boolean(&f, &pub)) {
          has_public = true;
          h->is_public = pub;
        }
        if (sorv_rd_find(&it, "transports", &f) && sorv_rd_enter(&f, &ti)) {
          while (!sorv_rd_at_end(&ti) && h->transport_count < SORV_MAX_TRANSPORTS_PER_HOST) {
            // The count rises just when the copy worked, so an item that is not usable text leaves
            // its slot free for the next one.
            if (sorv_rd_text_copy(&ti, h->transports[h->transport_count], 64)) h->transport_count++;
            if (!sorv_rd_next(&ti)) break;
          }
        }
        // Fills gaps from the old entry with the same id: a host sent with nothing but its id
        // keeps its former transports, name, role and public flag. An empty transports array
        // counts as not given, so it cannot clear the old ones. lastSeen comes from the old entry
        // alone, as the caller's map is not read for it.
        for (const sorv_host_entry* o = old; o; o = o->next) {
          if (memcmp(o->host_id, h->host_id, 32) != 0) continue;
          if (!h->transport_count) {
            memcpy(h->transports, o->transports, sizeof h->transports);
            h->transport_count = o->transport_count;
          }
          if (!has_public) h->is_public = o->is_public;
          if (!h->name[0]) memcpy(h->name, o->name, sizeof h->name);
          if (!h->role[0]) memcpy(h->role, o->role, sizeof h->role);
          if (o->last_seen > h->last_seen) h->last_seen = o->last_seen;
          break;
        }
        *tail = h;
        tail = &h->next;
        count++;
      }
      if (!sorv_rd_next(&it)) break;
    }
    id->hosts = head;
    id->host_count = static_cast<uint8_t>(count);
    sorv_identity_free_hosts(old);
    changed = true;
  }
  if (sorv_rd_find(changes, "headHash", &v) && sorv_rd_bytes_n(&v, id->head_hash, 32)) {
    id->has_head_hash = 1;
    changed = true;
  }
  if (changed) {
    // One save and one signal cover the name, the hosts and the head hash together. If no key was
    // usable, neither happens and the reply still reports success.
    if (sorv_identity_db_save(core) != 0) {
      sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to save identity");
      return;
    }
    sorv_signals_emit_identity(core, "identity");
  }
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "success", 1);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_identity_remove(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* uid = call.id[0];
  // Connections, relay clients and pending requests that belong to the identity are ended first,
  // while its record still exists. The match is on the local uid, so connections of other local
  // identities stay open.
  for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    if ((c->state == SORV_CONN_IN_MAKING || c->state == SORV_CONN_CONNECTED) && !memcmp(c->luid, uid, 32))
      sorv_core_connection_close(core, c);
  }
  close_relays_of(core, uid);
  sorv_requests_remove_for_uid(core, uid);
  bool removed = sorv_identity_remove(core, uid) == 0;
  sorv_api_ack_bool(req, removed);
  sorv_signals_emit_identity(core, "identity");
}

void sorv_api_identity_export(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  auto* buf = static_cast<uint8_t*>(malloc(16384));
  size_t n = 0;
  // A failed allocation and a failed export share this branch, which works because free accepts a
  // null pointer.
  if (!buf || sorv_identity_export_document(core, call.id[0], buf, 16384, &n) != 0) {
    free(buf);
    sorv_api_error(req, SORV_CODE_BAD_CONNECTION_ARGS, "Failed to export identity.");
    return;
  }
  sorv_rpc_server_send_ack(req, buf, n);
  free(buf);
}

// ---- signers ---------------------------------------------------------------------------------

void sorv_api_identity_signer_create(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* uid = call.id[0];
  sorv_signer s{};
  // A missing or unreadable name falls back to a default instead of failing the call.
  if (!a.at(1) || !sorv_rd_text_copy(a.at(1), s.name, sizeof s.name)) snprintf(s.name, sizeof s.name, "Signer");
  uint8_t seed[32];
  sorv_platform_fill_random(core, seed, sizeof seed);
  sorv_ed25519_keypair(seed, s.pubkey, s.privkey);
  sorv_zeroize(seed, sizeof seed);
  s.has_privkey = 1;
  int r = sorv_identity_add_signer(core, uid, &s);
  // The local private key is wiped before the result is looked at, so success and failure are both
  // covered. This relies on sorv_identity_add_signer having copied the signer; from here on just
  // the public key is used.
  sorv_zeroize(s.privkey, sizeof s.privkey);
  if (r != 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to add signer to identity");
    return;
  }
  sorv_nearby_announce(core, uid);
  // Relay clients register under the identity's uid; reopen them so the relay
  // learns of the identity's new key.
  for (sorv_relay_client* rc = sorv_peer_relay_clients(core); rc; rc = rc->next)
    if (!memcmp(rc->uid, uid, 32)) {
      sorv_relay_close(core, rc);
      sorv_relay_connect(core, rc, uid);
    }
  sorv_signals_emit_identity(core, "identity");
  uint8_t buf[64];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "pubkey", s.pubkey);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_identity_signer_add(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* uid = call.id[0];
  sorv_signer s{};
  memcpy(s.pubkey, call.id[1], 32);
  const sorv_identity* id = call.identity;
  if (a.at(2)) sorv_rd_text_copy(a.at(2), s.name, sizeof s.name);
  // Read before the add, since the count in the record can change with it. The signer added here
  // carries a public key and perhaps a name, but no private key.
  int before = id->signer_count;
  // A negative result is the failure case. If the count stays the same, say 2 before and 2 after,
  // the call still succeeds but answers added = false and skips the announcement and the signal.
  if (sorv_identity_add_signer(core, uid, &s) < 0) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to add signer to identity");
    return;
  }
  bool added = sorv_identity_find(core, uid)->signer_count > before;
  if (added) {
    sorv_nearby_announce(core, uid);
    sorv_signals_emit_identity(core, "identity");
    sorv_requests_answer_satisfied(core, uid);
  }
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "added", added);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_identity_signer_remove(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* uid = call.id[0];
  const sorv_signer* s = sorv_identity_find_signer(core, uid, call.id[1]);
  if (!s) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Signer not found in identity");
    return;
  }
  uint8_t pub[32];
  // The removal needs the key while it takes away the entry that s points at, so it works from a
  // copy.
  memcpy(pub, s->pubkey, 32);
  sorv_identity_remove_signer(core, uid, pub);
  // Relay clients are registered under identity uids, never signer ids, so a
  // signer change leaves them as they are.
  sorv_signals_emit_identity(core, "identity");
  sorv_api_ack_bool(req, true);
  sorv_signals_emit_identity(core, "identity");
}

// ---- signing and verification ------------------------------------------------------------------

void sorv_api_identity_sign(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* uid = call.id[0];
  // Looked up before the other arguments are read, so an identity without a local private key gets
  // this error even if the data is bad as well. The store picks the signer; the caller cannot
  // choose one.
  const sorv_signer* signer = sorv_identity_get_private_signer(core, uid);
  if (!signer) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "No local signer for identity.");
    return;
  }
  const uint8_t* data;
  size_t data_len;
  if (!read_data(req, a, 1, kMaxSignData, &data, &data_len)) return;
  const uint8_t* claim;
  size_t claim_len;
  if (!read_optional_claim(req, a, 2, &claim, &claim_len)) return;
  uint8_t sig[64], signer_id[32];
  if (sorv_digest_sign(signer, data, data_len, claim, claim_len, sig) != 0) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Failed producing signature");
    return;
  }
  // The reply names the signer that was used, because the verify call needs this id as its fourth
  // argument.
  sorv_signer_id(signer, signer_id);
  uint8_t buf[256];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "uid", uid);
  sorv_api_put_id(&w, "signerId", signer_id);
  sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
  sorv_api_ack_writer(req, &w, SORV_CODE_REPLY_FAILED, "Failed writing response.");
}

void sorv_api_identity_verify(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* uid = call.id[0];
  uint8_t sig[64], signer_id[32];
  const uint8_t* data;
  size_t data_len;
  if (!read_data(req, a, 1, kMaxSignData, &data, &data_len)) return;
  if (!read_sign(req, a, 2, sig)) return;
  if (!sorv_api_need_id32(req, a, 3, signer_id, SORV_CODE_BAD_SIGNING_ARGS, "Invalid signerId: expected Buffer(32).")) return;
  const uint8_t* claim;
  size_t claim_len;
  if (!read_optional_claim(req, a, 4, &claim, &claim_len)) return;
  // A signer in the store is checked on the spot and answered with true or false. An unknown
  // signer does not mean a bad signature, so that case goes to the bridge, where the answer can
  // also be null.
  if (const sorv_signer* s = sorv_identity_find_signer(core, uid, signer_id)) {
    sorv_api_ack_bool(req, sorv_digest_verify(s->pubkey, data, data_len, claim, claim_len, sig));
    return;
  }
  run_bridge(req, uid, data, data_len, sig, signer_id, claim, claim_len);
}

void sorv_api_identity_verify_genesis(sorv_rpc_server_request* req, sorv_core_ctx*, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  const uint8_t* data;
  size_t data_len;
  if (!read_data(req, a, 0, kMaxGenesis, &data, &data_len)) return;
  uint8_t sig[64];
  if (!read_sign(req, a, 1, sig)) return;
  const uint8_t* claim;
  size_t claim_len;
  if (!read_required_claim(req, a, 2, &claim, &claim_len)) return;
  CborParser p;
  CborValue root, v, first, k;
  if (!sorv_rd_root(&p, &root, data, data_len) || !sorv_rd_find(&root, "signers", &v)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Genesis missing signers array.");
    return;
  }
  if (!cbor_value_is_array(&v)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "signers is not an array.");
    return;
  }
  // Just the first signer is used. An empty array ends here too, with the same text as a first
  // item that is not a map.
  if (!sorv_rd_enter(&v, &first) || sorv_rd_at_end(&first) || !cbor_value_is_map(&first)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "signers[0] is not a map.");
    return;
  }
  uint8_t pub[32];
  if (!sorv_rd_find(&first, "pubkey", &k) || !sorv_rd_bytes_n(&k, pub, 32)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "No pubkey found in genesis signers.");
    return;
  }
  uint8_t uid[32];
  // Key and uid both come from the given document, so the store is not consulted. True means that
  // the document's first signer signed this uid with this claim; it does not say that the identity
  // is known here.
  sorv_sha256(data, data_len, uid);
  sorv_api_ack_bool(req, sorv_digest_verify(pub, uid, 32, claim, claim_len, sig));
}

// The public key and the signed 32-byte value arrive as the two ids of the call, so neither the
// store nor the bridge takes part. sign and claim are therefore arguments 2 and 3, and the claim
// is required.
void sorv_api_identity_verify_raw(sorv_rpc_server_request* req, sorv_core_ctx*, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  uint8_t sig[64];
  if (!read_sign(req, a, 2, sig)) return;
  const uint8_t* claim;
  size_t claim_len;
  if (!read_required_claim(req, a, 3, &claim, &claim_len)) return;
  sorv_api_ack_bool(req, sorv_digest_verify(call.id[0], call.id[1], 32, claim, claim_len, sig));
}

void sorv_api_identity_verify_response(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  int64_t id;
  if (!a.integer(0, &id)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 0 (id) must be int");
    return;
  }
  bool result = false;
  // Null is a third result, for an admin that cannot decide, and it is passed on to the waiting
  // caller as null. A missing argument is not the same: it falls through to the bool check and is
  // refused.
  bool is_null = a.at(1) && cbor_value_is_null(a.at(1));
  if (!is_null && !a.boolean(1, &result)) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Argument 1 (result) must be bool or null");
    return;
  }
  sorv_verify_pending* p = core->app->verify_pending;
  while (p && p->id != id) p = p->next;
  if (!p) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Verify request not found");
    return;
  }
  // Taken out first, because unlink_pending frees the entry that holds it.
  sorv_rpc_server_request* waiting = p->req;
  unlink_pending(core, p);
  // The queue entry is already gone, so the callback has nothing left to do and is detached before
  // the answer ends the waiting request.
  waiting->end_cb = nullptr;
  if (is_null)
    sorv_api_ack_null(waiting);
  else
    sorv_api_ack_bool(waiting, result);
  // Two requests are answered in this handler: the waiting one above, and here the responder's
  // own, where true says that the question was still open.
  sorv_api_ack_bool(req, true);
}
