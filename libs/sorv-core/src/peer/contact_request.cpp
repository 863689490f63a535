/*
 * Runs both ends of the contact and join request exchange between cores, and the upkeep of the
 * stored requests behind it. A requester sends its signed cert and gets a cert, a refusal or
 * "pending"; after "pending" the decision arrives later as a pushed contactRequestResult on the
 * same link. Certs received by the requester pass answer_refused before
 * sorv_core_contact_request_outcome changes any identity. If a push cannot be delivered, the
 * requester's next contactRequest is answered from the stored state. A timer tick expires
 * requests, redials outgoing ones and closes links whose push went unacknowledged.
 */
#include "contact_request.h"

#include <cstdio>
#include <cstring>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "store/store.h"
#include "peer_link.h"
#include "peer_relay.h"
#include "peer_seam.h"
#include "wire_codes.h"
#include "peer_state.h"

namespace {

// The cert's signatures looked at, at most: a cert comes from one identity
// with at most this many signers.
constexpr int kMaxSignatures = SORV_MAX_SIGNERS;

constexpr uint8_t kZeroKey[32] = {};

// A set of public keys a cert may be signed by.
struct KeySet {
  // Sized for what answer_refused puts in: the signers of one identity plus at most one key for
  // each nearby entry.
  uint8_t keys[SORV_MAX_SIGNERS + SORV_NEARBY_ENTRIES][32];
  int count = 0;
  void add(const uint8_t key[32]) {
    // A full set drops further keys silently. A duplicate takes a second slot but does not change
    // what has() answers.
    if (count < static_cast<int>(sizeof keys / sizeof keys[0]) && memcmp(key, kZeroKey, 32) != 0)
      memcpy(keys[count++], key, 32);
  }
  void add_signers(const sorv_identity& id) {
    for (int i = 0; i < id.signer_count; i++) add(id.signers[i].pubkey);
  }
  bool has(const uint8_t key[32]) const {
    for (int i = 0; i < count; i++)
      if (!memcmp(keys[i], key, 32)) return true;
    return false;
  }
};

// True when `cert` (a map) carries a signature of `doc` by one of `signers`
// that `also` (when given) holds too: an entry whose `uid` is the key's
// signer id and whose `sign` verifies under it.
bool cert_signed(const CborValue* cert, const uint8_t* doc, size_t doc_len, const sorv_identity& signers,
                 const KeySet* also) {
  // Walks the signatures array and, for each well-formed entry, looks through the signers for one
  // whose computed id equals the entry's uid. The first signature that verifies is enough; a
  // missing or non-array list counts as unsigned.
  CborValue list, it, f;
  if (!sorv_rd_find(cert, "signatures", &list) || !cbor_value_is_array(&list) || !sorv_rd_enter(&list, &it))
    return false;
  // Malformed entries count towards the limit too, so the number of passes stays bounded whatever
  // the peer sends.
  for (int seen = 0; !sorv_rd_at_end(&it) && seen < kMaxSignatures; seen++) {
    uint8_t id[32], sig[64];
    if (cbor_value_is_map(&it) && sorv_rd_find(&it, "uid", &f) && sorv_rd_bytes_n(&f, id, 32) &&
        sorv_rd_find(&it, "sign", &f) && sorv_rd_bytes_n(&f, sig, 64)) {
      for (int i = 0; i < signers.signer_count; i++) {
        uint8_t sid[32];
        // The id is worked out from the signer in the parsed identity, so an entry's uid merely
        // selects which key to try.
        sorv_signer_id(&signers.signers[i], sid);
        if (memcmp(sid, id, 32) != 0) continue;
        // With `also` given, a key must be in both sets: listed in the document and known
        // beforehand. A document cannot vouch for itself through a key it introduces.
        if (also && !also->has(signers.signers[i].pubkey)) continue;
        // A failed verification does not end the search; a later entry may still succeed.
        if (sorv_ed25519_verify(sig, doc, doc_len, signers.signers[i].pubkey) == 1) return true;
      }
    }
    // When the iterator cannot advance, the rest of the list is unreadable and the cert counts as
    // unsigned.
    if (!sorv_rd_next(&it)) return false;
  }
  return false;
}

// Why an answered cert may not be applied on this connection, or null when
// it may. The link proves nothing, so the answer must be for the identity
// the request went to and signed by a key the requester already trusted for
// it: a signer of the stored request's document, or the key a nearby entry
// of that identity announced.
const char* answer_refused(sorv_core_ctx* core, sorv_connection* c, const CborValue* cert, const uint8_t* doc,
                           size_t doc_len) {
  sorv_identity answered;
  if (sorv_identity_parse_document(doc, doc_len, &answered) != 0) return "its document cannot be read";
  const char* why = nullptr;
  KeySet trusted;
  // First source of keys: the document kept with the outgoing request, which was there before this
  // answer arrived.
  if (const sorv_contact_request* r = sorv_requests_find(core, SORV_REQ_OUTGOING, c->luid, c->ruid)) {
    sorv_identity asked;
    if (sorv_requests_document(r, &asked)) {
      trusted.add_signers(asked);
      sorv_identity_free_parsed(&asked);
    }
  }
  // Second source: nearby entries. Both the identity and the host must match this connection, so a
  // key announced by another host of the same identity is not taken. A null table skips the loop.
  const sorv_nearby_entry* table = sorv_nearby_get_table(core);
  for (int i = 0; table && i < SORV_NEARBY_ENTRIES; i++)
    if (table[i].in_use && !memcmp(table[i].uid, c->ruid, 32) && !memcmp(table[i].hid, c->rhid, 32))
      trusted.add(table[i].signer_key);
  const sorv_identity* known = sorv_identity_find(core, answered.uid);
  // The checks run from cheap to costly, and the first that fails gives the reason. Signatures are
  // verified only once the identity matches and there is at least one key to check against.
  if (memcmp(answered.uid, c->ruid, 32) != 0) {
    why = "it is for another identity than the one asked";
  } else if (trusted.count == 0) {
    why = "no request here to check it against";
  } else if (!cert_signed(cert, doc, doc_len, answered, &trusted)) {
    why = "it is not signed by a key of the identity asked";
  } else if (known && !sorv_requests_is_join_identity(c->meta, c->meta_len)) {
    // A contact's signers change only through its owner, never through an
    // answer on this link.
    for (int i = 0; i < answered.signer_count && !why; i++) {
      // Every answered signer must already be listed. With known signers A and B, an answer
      // listing just A passes, while one listing A and C is refused because of C. Joins skip this
      // check, since joining adds a signer to the identity.
      bool listed = false;
      for (int k = 0; k < known->signer_count && !listed; k++)
        listed = !memcmp(known->signers[k].pubkey, answered.signers[i].pubkey, 32);
      if (!listed) why = "it brings signers the known identity does not have";
    }
  }
  sorv_identity_free_parsed(&answered);
  // The reason is a string literal, so it stays valid after the parsed identity is freed.
  return why;
}

// Closes at the end of the pass: the caller is still inside the connection's
// RPC client or a request it made.
void close_later(sorv_core_ctx* core, sorv_connection* c) {
  sorv_event ev{};
  ev.type = SORV_EVENT_CLOSE_REQUEST;
  ev.connection = c;
  core->peer_calls.event_push(core, &ev);
}

// Drops the stored outgoing request this link was opened for, which also stops the tick from
// redialling it. Does nothing when the request is already gone.
void remove_outgoing(sorv_core_ctx* core, const sorv_connection* c) {
  if (sorv_contact_request* r = sorv_requests_find(core, SORV_REQ_OUTGOING, c->luid, c->ruid))
    sorv_requests_remove(core, r);
}

// True while the connection can still be acted on. The pointer is checked against the core's own
// connections before its state is read, because a callback may run after its connection has gone.
bool live(sorv_core_ctx* core, sorv_connection* c) {
  return c && sorv_core_connection_validate(core, c) == c && c->state != SORV_CONN_IDLE &&
         c->state != SORV_CONN_CLOSING;
}

// The map's `status` is exactly `want`.
bool status_is(const CborValue* map, const char* want) {
  CborValue v;
  const char* t;
  size_t n;
  // Length and bytes must both match, so "pending2" or "pend" does not pass for "pending".
  return cbor_value_is_map(map) && sorv_rd_find(map, "status", &v) && sorv_rd_text(&v, &t, &n) &&
         n == strlen(want) && memcmp(t, want, n) == 0;
}

// Looks for a declined incoming request between these two identities. The kind is not compared, so
// a declined contact request also holds back a later join request, and the reverse, until the tick
// forgets the record.
bool declined_before(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (sorv_contact_request* r = sorv_requests_first(core); r; r = r->next)
    if (r->dir == SORV_REQ_INCOMING && r->status == SORV_REQ_DECLINED && !memcmp(r->luid, luid, 32) &&
        !memcmp(r->ruid, ruid, 32))
      return true;
  return false;
}

// Tells whether the request has nothing left to decide. A contact request is satisfied when the
// local identity already has the contact; a join request is satisfied when the requester's key is
// already among the local identity's signers.
bool already_satisfied(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t uid[32], const uint8_t pubkey[32],
                       bool join) {
  if (!join) return sorv_identity_has_contact(core, luid, uid);
  const sorv_identity* id = sorv_identity_find(core, luid);
  if (!id || !memcmp(pubkey, kZeroKey, 32)) return false;
  for (int i = 0; i < id->signer_count; i++)
    if (!memcmp(id->signers[i].pubkey, pubkey, 32)) return true;
  return false;
}

// The join window's checks; false after answering.
bool join_allowed(sorv_rpc_server_request* req, sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* meta,
                  size_t meta_len) {
  sorv_identity* id = sorv_identity_find(core, luid);
  if (!id) {
    sorv_platform_printf(core, "join-identity request rejected: join mode not enabled for '%s'\n", "(unknown)");
    sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Join mode not enabled");
    return false;
  }
  // A join_expires of zero means the window has no time limit. An expired window is closed here
  // without an answer; the join_enabled check that follows sends it.
  if (id->join_enabled && id->join_expires != 0 && sorv_core_time(core) > id->join_expires) {
    sorv_platform_printf(core, "join window for '%s' expired\n", id->name);
    sorv_identity_join_disable(id);
    core->peer_calls.signals_emit_identity(core, "identity");
  }
  if (!id->join_enabled) {
    sorv_platform_printf(core, "join-identity request rejected: join mode not enabled for '%s'\n", id->name);
    sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Join mode not enabled");
    return false;
  }
  CborParser p;
  CborValue root, v;
  const char* code = nullptr;
  size_t n = 0;
  // A missing or unreadable code leaves `have` false and is then counted as a wrong attempt, just
  // like a mismatch.
  bool have = sorv_rd_root(&p, &root, meta, meta_len) && cbor_value_is_map(&root) && sorv_rd_find(&root, "code", &v) &&
              sorv_rd_text(&v, &code, &n);
  // The stored code may fill its whole field without a terminator, hence the bounded length.
  size_t want = strnlen(id->join_code, sizeof id->join_code);
  // An empty stored code matches nothing, not even an empty code from the requester. Lengths are
  // compared first so that a prefix of the code is not accepted.
  if (have && want > 0 && n == want && memcmp(code, id->join_code, n) == 0) return true;
  // The count lives in the identity, so attempts from different requesters and links add up. A
  // correct code does not reset it here.
  id->join_wrong_codes++;
  sorv_platform_printf(core, "join-identity request for '%s' rejected: wrong code (%d/%d)\n", id->name,
                       id->join_wrong_codes, SORV_JOIN_MAX_WRONG_CODES);
  // The attempt that reaches the limit closes the window and still gets the "Invalid join code"
  // answer below; later ones meet the join_enabled check.
  if (id->join_wrong_codes >= SORV_JOIN_MAX_WRONG_CODES) {
    sorv_platform_printf(core, "join window for '%s' closed after repeated wrong codes\n", id->name);
    sorv_identity_join_disable(id);
    core->peer_calls.signals_emit(core, "joinMode.locked");
  }
  core->peer_calls.signals_emit_identity(core, "identity");
  sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Invalid join code");
  return false;
}

// A byte string of at most `max` bytes at `key` of the map.
bool bytes_at(const CborValue* map, const char* key, size_t max, const uint8_t** p, size_t* n) {
  CborValue v;
  // When the string is too long, *p and *n have already been written, so callers may use them only
  // after a true result.
  return sorv_rd_find(map, key, &v) && sorv_rd_bytes(&v, p, n) && *n <= max;
}

// Handed to the server by address, so the table has static storage and its entries stay valid for
// the life of the process.
sorv_rpc_method_entry insecure_methods[] = {
    {"contactRequest", sorv_c2c_contact_request, nullptr},
    {"contactRequestResult", sorv_c2c_contact_request_result, nullptr},
};

}  // namespace

void sorv_contact_request_register(sorv_rpc_server* server) {
  if (!server) return;
  for (auto& m : insecure_methods) sorv_rpc_server_add_method(server, &m);
}

// ---- requester ---------------------------------------------------------------

void sorv_core_send_contact_request_impl(sorv_core_ctx* core, sorv_connection* c) {
  uint8_t cert[SORV_CERT_MAX];
  // Holds the buffer's capacity going in and the cert's length coming out.
  size_t cert_len = sizeof cert;
  if (!sorv_cert_create(core, c->luid, c->meta, c->meta_len, cert, &cert_len)) {
    sorv_platform_printf(core, "Could not construct the signed cert\n");
    return;
  }
  // The arguments are an array with the cert as its one element; the 16 extra bytes leave room for
  // the array's own encoding.
  uint8_t args[SORV_CERT_MAX + 16];
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, args, sizeof args);
  sorv_cbor_writer_root_array(&w);
  sorv_cbor_writer_add_raw(&w, cert, cert_len);
  size_t n = sorv_cbor_writer_finish(&w);
  // A zero length means the writer could not produce the arguments. Failure is just logged: the
  // stored request and the link stay as they are.
  if (!n || !sorv_rpc_client_request(&c->client, "contactRequest", args, n, sorv_core_contact_request_callback, nullptr))
    sorv_platform_printf(core, "sorv_core_send_contact_request: rpc_client_request failed\n");
}

// Handles the responder's answer to contactRequest, which is one of three things: a refusal,
// "pending", or the responder's cert. The refusal is tested first, then "pending", and whatever
// remains must hold an identity document.
void sorv_core_contact_request_callback(sorv_rpc_client_entry* entry, void* connection, const uint8_t* frame,
                                        size_t len) {
  sorv_core_ctx* core = entry->client->core;
  auto* c = static_cast<sorv_connection*>(connection);
  if (entry->sig || entry->fin || !live(core, c)) return;
  sorv_cbor_reader r;
  CborValue data, v;
  bool have_data = sorv_cbor_reader_find(&r, frame, len, "data", &data) == 0;
  int64_t code = 0;
  // A refusal may come as an error frame or as a data map holding a `code`, and both are handled
  // alike.
  if (entry->err || (have_data && cbor_value_is_map(&data) && sorv_rd_find(&data, "code", &v))) {
    // The lookup is repeated because an error frame ends the condition above before `v` is set. A
    // code that cannot be read becomes 0 and is reported as rejected rather than declined.
    if (!have_data || !cbor_value_is_map(&data) || !sorv_rd_find(&data, "code", &v) || !sorv_rd_integer(&v, &code))
      code = 0;
    bool declined = code == SORV_CODE_DECLINED;
    sorv_platform_printf(core, "Contact request %s by remote core (%d)\n", declined ? "declined" : "rejected",
                         static_cast<int>(code));
    // Removed before the link closes; otherwise the tick would find the request without a live
    // link and dial again.
    remove_outgoing(core, c);
    core->peer_calls.signals_emit(core, declined ? "contactRequest.declined" : "contactRequest.rejected");
    close_later(core, c);
    return;
  }
  // The link and the stored request are both kept: the decision may be pushed over this link, and
  // if the link drops the tick asks again.
  if (have_data && status_is(&data, "pending")) {
    sorv_platform_printf(core, "Contact request parked as pending at the responder\n");
    core->peer_calls.signals_emit(core, "contactRequest.pending");
    return;
  }
  const uint8_t* doc;
  size_t doc_len;
  if (!have_data || !cbor_value_is_map(&data) || !bytes_at(&data, "data", SORV_CERT_DOCUMENT_MAX, &doc, &doc_len)) {
    sorv_platform_printf(core, "Could not import contact cert, data.data not CborByteStringType\n");
    return;
  }
  // The link is closed but the stored outgoing request remains, so the tick can try again until it
  // expires.
  if (const char* why = answer_refused(core, c, &data, doc, doc_len)) {
    sorv_platform_printf(core, "contactRequest: answered cert not applied: %s\n", why);
    close_later(core, c);
    return;
  }
  sorv_core_contact_request_outcome(core, c, doc, doc_len);
}

// Applies an accepted cert that has passed answer_refused. For a join, the device moves its signer
// into the received identity and gives up its old one; for a contact, the identity is imported or
// its hosts merged, then linked to the local identity.
void sorv_core_contact_request_outcome(sorv_core_ctx* core, sorv_connection* c, const uint8_t* doc, size_t len) {
  sorv_identity rec;
  if (sorv_identity_parse_document(doc, len, &rec) != 0) {
    sorv_platform_printf(core, "contactRequest outcome: cannot parse identity from cert\n");
    return;
  }
  remove_outgoing(core, c);
  uint8_t luid[32];
  memcpy(luid, c->luid, 32);
  // The request has just been removed, so its kind is read from the connection's own copy of the
  // meta.
  if (sorv_requests_is_join_identity(c->meta, c->meta_len)) {
    // The device proves its place in the received identity by key: the public key of its current
    // private signer must be among the received signers.
    const sorv_signer* own = sorv_identity_get_private_signer(core, luid);
    sorv_signer* claimed = nullptr;
    for (int i = 0; own && i < rec.signer_count && !claimed; i++)
      if (!memcmp(rec.signers[i].pubkey, own->pubkey, 32)) claimed = &rec.signers[i];
    // Stopping here leaves the old identity untouched. Going on would replace it with one this
    // device holds no key for.
    if (!claimed) {
      sorv_platform_printf(core, "join-identity: FAILED — our signer not found in received identity (%d signers, max %d)\n",
                           rec.signer_count, SORV_MAX_SIGNERS);
      sorv_identity_free_parsed(&rec);
      core->peer_calls.signals_emit(core, "contactRequest.rejected");
      close_later(core, c);
      return;
    }
    // The private key is carried over from the old identity before the store, so that the stored
    // identity can sign.
    memcpy(claimed->privkey, own->privkey, sizeof claimed->privkey);
    claimed->has_privkey = 1;
    rec.has_privkey = 1;
    sorv_platform_printf(core, "join-identity: Claimed signer in identity '%s'\n", rec.name);
    // Name and uid are copied because they are needed after the store, and rec is not read again
    // once it has been handed over.
    char name[sizeof rec.name];
    memcpy(name, rec.name, sizeof name);
    uint8_t uid[32];
    memcpy(uid, rec.uid, 32);
    if (sorv_identity_store(core, &rec) != 0) {
      // A failed store is fatal only when the identity cannot be found afterwards. If it is there,
      // the join goes on and rec is not freed here.
      if (!sorv_identity_find(core, uid)) {
        sorv_identity_free_parsed(&rec);
        // Without the new identity stored the old one must stay: it is the
        // only one this device can act as.
        sorv_platform_printf(core, "join-identity: could not store identity '%s'\n", name);
        core->peer_calls.signals_emit(core, "contactRequest.rejected");
        close_later(core, c);
        return;
      }
    }
    // The new identity gets its host entry, relay and announcement before the old one's relay is
    // closed and the old identity removed, so the device is not without an identity in between.
    sorv_identity_add_own_host(core);
    sorv_relay_ensure_for_identity(core, uid);
    sorv_dht_request_announce(core);
    core->peer_calls.signals_emit_identity(core, "identity");
    sorv_relay_close_for_identity(core, luid);
    sorv_identity_remove(core, luid);
    core->peer_calls.signals_emit_identity(core, "identity");
    sorv_platform_printf(core, "join-identity: Now acting as '%s'\n", name);
  } else {
    uint8_t uid[32];
    memcpy(uid, rec.uid, 32);
    bool stored = false;
    // For an identity already known, just the host entries are merged; its stored name and signers
    // are left alone.
    if (sorv_identity_exists(core, uid)) {
      for (const sorv_host_entry* h = rec.hosts; h; h = h->next) sorv_identity_update_host(core, uid, h);
      sorv_identity_free_parsed(&rec);
    } else if (sorv_identity_store(core, &rec) != 0) {
      // As in the join branch, rec is freed only when the store did not leave the identity in
      // place.
      if (!sorv_identity_find(core, uid)) sorv_identity_free_parsed(&rec);
      sorv_platform_printf(core, "Failed to save contact identity from c2c request\n");
    } else {
      stored = true;
    }
    // Run on each path above, since an identity imported earlier may still lack the link to the
    // local one.
    int rc = sorv_identity_add_contact(core, luid, uid);
    if (rc < 0) sorv_platform_printf(core, "Failed to add contact to local identity: %d\n", rc);
    // As on the accepting side: apps learn of the contact from this signal,
    // also when the identity was imported before the request was sent.
    if (stored || rc == 1) core->peer_calls.signals_emit_identity(core, "identity");
  }
  core->peer_calls.signals_emit(core, "contactRequestAccepted");
  close_later(core, c);
}

// ---- responder ---------------------------------------------------------------

void sorv_c2c_contact_request(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  // Checks run in order: shape of the arguments, signature, already satisfied, declined before,
  // join window. A request that passes them all is stored and answered "pending" for the user to
  // decide.
  sorv_core_ctx* core = sorv_api_core_of(req);
  auto* c = static_cast<sorv_connection*>(req->caller);
  sorv_api_args a(args, len);
  if (!a.is_map(0)) {
    sorv_platform_printf(core, "Cannot get the object '0'\n");
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_ARGS, "Bad contact request args");
    return;
  }
  const CborValue* cert = a.at(0);
  const uint8_t* doc;
  size_t doc_len;
  if (!bytes_at(cert, "data", SORV_CERT_DOCUMENT_MAX, &doc, &doc_len)) {
    sorv_platform_printf(core, "0.data not bin data\n");
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_CONTENT, "contact req args does not have { data: <Buffer> }.");
    return;
  }
  {
    // Just noted in the log; a request without a transport is still accepted.
    sorv_cbor_reader r;
    CborValue t;
    const char* url;
    size_t n;
    if (sorv_cbor_reader_find(&r, doc, doc_len, "hosts.0.transports.0", &t) != 0 || !sorv_rd_text(&t, &url, &n))
      sorv_platform_printf(core, "Contact request: no transports in data field!\n");
  }
  const uint8_t* meta;
  size_t meta_len;
  if (!bytes_at(cert, "meta", SORV_CERT_META_MAX, &meta, &meta_len)) {
    sorv_platform_printf(core, "0.meta not bin data\n");
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_CONTENT, "contact req args does not have { meta: <Buffer> }.");
    return;
  }
  CborValue v;
  if (!sorv_rd_find(cert, "signatures", &v) || !cbor_value_is_array(&v)) {
    sorv_platform_printf(core, "0.signatures not array\n");
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_SIGNATURES, "contact req args does not have { signatures: [...] }.");
    return;
  }
  uint8_t uid[32];
  {
    sorv_cbor_reader r;
    CborValue u;
    if (sorv_cbor_reader_find(&r, doc, doc_len, "uid", &u) != 0 || !sorv_rd_bytes_n(&u, uid, 32)) {
      sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_CONTENT, "Bad cert: no uid");
      return;
    }
  }
  sorv_identity requester;
  bool signed_ok = sorv_identity_parse_document(doc, doc_len, &requester) == 0 &&
                   cert_signed(cert, doc, doc_len, requester, nullptr);
  uint8_t pubkey[32] = {};
  // Taken before the parsed identity is freed. It is the first listed signer's key, and
  // already_satisfied looks for it when the request is a join.
  if (signed_ok && requester.signer_count > 0) memcpy(pubkey, requester.signers[0].pubkey, 32);
  sorv_identity_free_parsed(&requester);
  if (!signed_ok) {
    sorv_platform_printf(core, "contactRequest refused: the cert is not signed by a signer of its identity\n");
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_CONTENT, "Bad cert: no valid signature");
    return;
  }
  bool join = sorv_requests_is_join_identity(meta, meta_len);
  // Set after the signature check, so an unsigned cert cannot change which identity the link
  // stands for. live_request_connection later finds the link by this id.
  memcpy(c->ruid, uid, 32);
  // Comes before the declined and join checks so that an approval given while the requester was
  // away still reaches it, even if the join window has closed since. The tick's retries on the
  // requesting side depend on this.
  if (already_satisfied(core, c->luid, uid, pubkey, join)) {
    uint8_t mine[SORV_CERT_MAX];
    size_t mine_len = sizeof mine;
    if (!sorv_cert_create(core, c->luid, nullptr, 0, mine, &mine_len)) {
      sorv_rpc_server_error(req, SORV_CODE_INTERNAL, "Cert build failed");
      return;
    }
    sorv_platform_printf(core, "contactRequest: already satisfied — answering with cert\n");
    sorv_rpc_server_send_ack(req, mine, mine_len);
    return;
  }
  // The requester's callback turns this code into "contactRequest.declined" and drops its stored
  // request, which ends its retries.
  if (declined_before(core, c->luid, uid)) {
    sorv_rpc_server_error(req, SORV_CODE_DECLINED, "Declined");
    return;
  }
  // join_allowed has already sent the error when it returns false, so nothing more may be sent
  // here.
  if (join && !join_allowed(req, core, c->luid, meta, meta_len)) return;
  if (!sorv_requests_add_incoming(core, c->luid, doc, doc_len, meta, meta_len)) {
    sorv_rpc_server_error(req, SORV_CODE_INTERNAL, "Could not store request");
    return;
  }
  // live_request_connection accepts a link for pushing a result only in this state, so without it
  // the user's decision would wait for the next contact.
  c->state = SORV_CONN_CONNECTED;
  // Ample for the one pair: a byte of map header, 7 for "status" and 8 for "pending" make 16, or
  // 17 if the map ends with a break byte.
  uint8_t buf[32];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "status", "pending");
  size_t n = sorv_cbor_writer_finish(&w);
  sorv_rpc_server_send_ack(req, buf, n);
  core->peer_calls.signals_emit(core, "contactRequest");
}

void sorv_c2c_contact_request_result(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  auto* c = static_cast<sorv_connection*>(req->caller);
  sorv_platform_printf(core, "contactRequestResult received (outgoing=%d)\n", c->outgoing);
  // A result is taken only on a link this core opened itself for a contact request; otherwise a
  // peer could push an identity that was not asked for.
  if (!c->contact_request || !c->outgoing) {
    sorv_rpc_server_error(req, SORV_CODE_FORBIDDEN, "Not a solicited result");
    return;
  }
  sorv_api_args a(args, len);
  if (a.is_map(0) && status_is(a.at(0), "declined")) {
    sorv_platform_printf(core, "Contact request declined by remote core (pushed)\n");
    remove_outgoing(core, c);
    core->peer_calls.signals_emit(core, "contactRequest.declined");
    sorv_rpc_server_send_ack(req, nullptr, 0);
    close_later(core, c);
    return;
  }
  const uint8_t* doc;
  size_t doc_len;
  // Stays set unless a document is found and answer_refused clears it, so a null `why` also means
  // doc and doc_len are filled in.
  const char* why = "no identity document";
  if (a.is_map(0) && bytes_at(a.at(0), "data", SORV_CERT_DOCUMENT_MAX, &doc, &doc_len))
    why = answer_refused(core, c, a.at(0), doc, doc_len);
  // The stored request is kept, and the error makes the responder's result_answered close the
  // link.
  if (why) {
    sorv_platform_printf(core, "contactRequestResult: cert not applied: %s\n", why);
    sorv_rpc_server_error(req, SORV_CODE_BAD_REQUEST_CONTENT, "Bad result payload");
    return;
  }
  // Applied first: an acknowledgement tells the responder it may forget the
  // result, so it must not go out before the outcome is stored.
  sorv_core_contact_request_outcome(core, c, doc, doc_len);
  // The outcome merely queued the close, so the link is still there to carry this acknowledgement.
  sorv_rpc_server_send_ack(req, nullptr, 0);
}

// ---- the links of stored requests ------------------------------------------------
//
// The store keeps the requests; the peer layer retries the outgoing ones on
// contact-request links, expires them, and pushes the user's decisions on
// incoming ones to the requester's live link.

namespace {

// All in seconds. Outgoing joins live 10 minutes and are retried every 20 seconds; outgoing
// contacts live 7 days and are retried every minute. Incoming requests are kept one day when
// declined and 30 days when pending, and must also have been quiet for a day.
constexpr uint32_t kJoinExpiry = 600;
constexpr uint32_t kJoinRetry = 20;
constexpr uint32_t kContactExpiry = 604800;
constexpr uint32_t kContactRetry = 60;
constexpr uint32_t kDeclinedExpiry = 86400;
constexpr uint32_t kPendingExpiry = 2592000;
constexpr uint32_t kIncomingQuiet = 86400;

// Wall-clock time, used for the created and updated stamps of stored requests. Link deadlines use
// sorv_core_time instead, and the two must not be compared with each other.
uint32_t now_sec(sorv_core_ctx* core) { return static_cast<uint32_t>(sorv_platform_wall_sec(core)); }

// Finds the contact-request link between two identities, or null. Pushing a result needs an
// established link and passes false; retrying passes true, so that a link still being set up also
// prevents a second dial.
sorv_connection* live_request_connection(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                         bool include_in_making) {
  for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    if (!c->contact_request || memcmp(c->luid, luid, 32) || memcmp(c->ruid, ruid, 32)) continue;
    if (c->state == SORV_CONN_CONNECTED && c->protocol_state == 5) return c;
    if (include_in_making && c->state == SORV_CONN_IN_MAKING) return c;
  }
  return nullptr;
}

const char* kind_name(const sorv_contact_request* r) { return r->kind == SORV_REQ_JOIN ? "join" : "contact"; }

// The requester's answer to a pushed result: either way the link has done
// its work. A refusal leaves the decision where it is, for the next contact.
void result_answered(sorv_rpc_client_entry* entry, void* connection, const uint8_t* frame, size_t len) {
  sorv_core_ctx* core = entry->client->core;
  auto* c = static_cast<sorv_connection*>(connection);
  // The connection is validated before its fields are read, as it may have gone while the push was
  // waiting for its answer.
  if (entry->sig || !c || sorv_core_connection_validate(core, c) != c || c->state == SORV_CONN_IDLE) return;
  // Cleared on acknowledgement and refusal alike, so give_up_unacknowledged does not treat the
  // link as overdue.
  c->result_deadline = 0;
  if (entry->err) {
    sorv_cbor_reader r;
    CborValue v;
    int32_t code = 0;
    if (sorv_cbor_reader_find(&r, frame, len, "data.code", &v) == 0) sorv_cbor_value_get_int(&v, &code);
    sorv_platform_printf(core, "request db: requester refused the pushed result (%d) — outcome delivered on next contact\n",
                         static_cast<int>(code));
  } else {
    sorv_platform_printf(core, "request db: requester acknowledged the pushed result\n");
  }
  // A link that is already closing gets no second close request.
  if (c->state != SORV_CONN_CLOSING) close_later(core, c);
}

// Links whose pushed result the requester has not acknowledged in time.
void give_up_unacknowledged(sorv_core_ctx* core) {
  uint32_t now = sorv_core_time(core);
  for (int i = 0; sorv_core_get_connection_pool(core) && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &sorv_core_get_connection_pool(core)[i];
    // A zero deadline means no push is waiting. At the exact deadline second the link is already
    // given up.
    if (c->state == SORV_CONN_IDLE || c->state == SORV_CONN_CLOSING || !c->contact_request || !c->result_deadline ||
        now < c->result_deadline)
      continue;
    sorv_platform_printf(core, "request db: pushed result not acknowledged — outcome delivered on next contact\n");
    c->result_deadline = 0;
    // Closed directly, not through close_later: this runs from the timer tick, outside the
    // connection's RPC handling.
    sorv_core_connection_close(core, c);
  }
}

}  // namespace

void sorv_requests_start(sorv_core_ctx* core) {
  // Calling this again is harmless: an existing timer is kept, so no second tick is added.
  if (!core->peer->requests_timer) core->peer->requests_timer = sorv_core_add_timer(core, sorv_requests_tick, nullptr, 5);
}

// Answers each pending incoming request of one local identity that has since been met, by adding
// the contact or the signer. Uses the same tests as already_satisfied, but over the stored
// requests.
void sorv_requests_answer_satisfied(sorv_core_ctx* core, const uint8_t luid[32]) {
  static const uint8_t zero[32] = {};
  bool any = false;
  for (sorv_contact_request* r = sorv_requests_first(core); r;) {
    // Read before the body runs, because sorv_requests_forget may remove r from the list.
    sorv_contact_request* next = r->next;
    if (r->dir == SORV_REQ_INCOMING && r->status == SORV_REQ_PENDING && !memcmp(r->luid, luid, 32)) {
      bool satisfied = false;
      if (r->kind == SORV_REQ_JOIN) {
        const sorv_identity* id = sorv_identity_find(core, luid);
        if (id && memcmp(r->rpubkey, zero, 32) != 0)
          for (int i = 0; i < id->signer_count; i++)
            if (!memcmp(id->signers[i].pubkey, r->rpubkey, 32)) satisfied = true;
      } else {
        satisfied = sorv_identity_has_contact(core, luid, r->ruid);
      }
      if (satisfied) {
        sorv_platform_printf(core, "request db: pending %s request satisfied — answering\n", kind_name(r));
        // Pushed before it is forgotten, since the push reads the request. Without a live link
        // nothing is lost: the requester's next contactRequest finds already_satisfied true and
        // gets the cert.
        sorv_requests_push_result(core, r, true);
        sorv_requests_forget(core, r);
        any = true;
      }
    }
    r = next;
  }
  if (any) {
    // One save and one signal cover the whole pass, however many requests were answered.
    sorv_requests_save(core);
    core->peer_calls.signals_emit(core, "contactRequest");
  }
}

bool sorv_requests_decline(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  sorv_contact_request* r = sorv_requests_find_incoming(core, luid, ruid);
  // False tells the caller nothing changed: there is no such request, or it was declined earlier.
  if (!r || r->status == SORV_REQ_DECLINED) return false;
  // The record is kept as declined rather than removed, because declined_before needs it to refuse
  // the requester's next attempt.
  r->status = SORV_REQ_DECLINED;
  r->updated = now_sec(core);
  sorv_requests_push_result(core, r, false);
  sorv_requests_save(core);
  core->peer_calls.signals_emit(core, "contactRequest");
  return true;
}

// Sends the user's decision over the requester's live link: an accepted request gets the local
// identity's cert, a declined one a map with status "declined". Callers update the stored state
// themselves, which lets a later contact deliver what this push could not.
void sorv_requests_push_result(sorv_core_ctx* core, sorv_contact_request* req, bool accepted) {
  sorv_connection* c = live_request_connection(core, req->luid, req->ruid, false);
  if (!c) {
    sorv_platform_printf(core, "request db: no live requester connection — outcome delivered on next poll\n");
    return;
  }
  sorv_platform_printf(core, "request db: pushing %s result on live connection\n", accepted ? "accepted" : "declined");
  // 128 bytes larger than the cert buffer below, which leaves room for the enclosing array.
  uint8_t args[3200];
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, args, sizeof args);
  sorv_cbor_writer_root_array(&w);
  if (accepted) {
    uint8_t cert[3072];
    size_t cert_len = sizeof cert;
    if (!sorv_cert_create(core, req->luid, nullptr, 0, cert, &cert_len)) {
      sorv_platform_printf(core, "request db: could not build cert for result push\n");
      return;
    }
    sorv_cbor_writer_add_raw(&w, cert, cert_len);
  } else {
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "status", "declined");
    sorv_cbor_writer_end(&w);
  }
  size_t n = sorv_cbor_writer_finish(&w);
  if (n && sorv_rpc_client_request(&c->client, "contactRequestResult", args, n, result_answered, nullptr)) {
    // Starts the wait for the acknowledgement; result_answered clears it, or
    // give_up_unacknowledged closes the link once it has passed.
    c->result_deadline = sorv_core_time(core) + SORV_REQUESTS_RESULT_ACK_SECONDS;
    return;
  }
  // Reached when the arguments could not be built or the request could not be sent. Closing the
  // link makes the requester come back, and its next request gets the outcome.
  sorv_core_connection_close(core, c);
}

void sorv_requests_retry(sorv_core_ctx* core, sorv_contact_request* req) {
  // One link per request: an established one, or one still being made, is left to do its work.
  if (live_request_connection(core, req->luid, req->ruid, true)) return;
  const uint8_t* doc;
  size_t doc_len;
  if (!sorv_requests_cert_document(req, &doc, &doc_len)) return;
  sorv_cbor_reader r;
  CborValue v;
  char url[65];
  // Only the first transport of the first host in the stored document is dialled; without a
  // readable one the request waits in the store until it expires.
  if (sorv_cbor_reader_find(&r, doc, doc_len, "hosts.0.transports.0", &v) != 0 || !sorv_rd_text_copy(&v, url, sizeof url))
    return;
  sorv_connection* c = sorv_core_connection_alloc(core, req->luid, req->ruid);
  if (!c) return;
  // Marks the link as one for a contact request. live_request_connection and the solicited check
  // in sorv_c2c_contact_request_result both rely on it.
  c->contact_request = 1;
  if (req->meta_len) {
    // The connection needs its own copy: sorv_core_contact_request_outcome removes the stored
    // request and reads the connection's meta afterwards.
    c->meta = static_cast<uint8_t*>(malloc(req->meta_len));
    if (c->meta) {
      memcpy(c->meta, req->meta, req->meta_len);
      c->meta_len = req->meta_len;
    }
  }
  uint8_t addr[4];
  uint16_t port = 0;
  if (sorv_parse_address(core, url, strlen(url), addr, &port) != 0) {
    sorv_core_connection_close(core, c);
    return;
  }
  // Stamped before the connect, so a failed dial also waits the full retry interval. The earlier
  // returns leave the stamp alone, and the next tick tries again.
  req->updated = now_sec(core);
  sorv_platform_printf(core, "request db: retrying %s request via %s\n", kind_name(req), url);
  if (sorv_peer_tcp_connect(core, c, addr, port) != 0) sorv_core_connection_close(core, c);
}

// Periodic upkeep: gives up overdue pushes, then walks the stored requests to expire old ones and
// redial outgoing ones that are due.
void sorv_requests_tick(sorv_core_ctx* core, void*) {
  give_up_unacknowledged(core);
  uint32_t now = now_sec(core);
  bool removed = false;
  for (sorv_contact_request* r = sorv_requests_first(core); r;) {
    sorv_contact_request* next = r->next;
    // Unsigned, so a clock set back makes it wrap: created 1000 and now 990 give 4294967286. The
    // now >= created and now >= updated tests below keep such values from expiring or retrying
    // anything.
    uint32_t age = now - r->created;
    uint32_t quiet = now - r->updated;
    if (r->dir == SORV_REQ_OUTGOING) {
      uint32_t expiry = r->kind == SORV_REQ_JOIN ? kJoinExpiry : kContactExpiry;
      uint32_t retry = r->kind == SORV_REQ_JOIN ? kJoinRetry : kContactRetry;
      // Strictly greater: a join request aged 600 seconds is still kept and may be retried, while
      // one aged 601 is dropped.
      if (now >= r->created && age > expiry) {
        sorv_platform_printf(core, "request db: outgoing %s request expired\n", kind_name(r));
        sorv_requests_forget(core, r);
        removed = true;
        core->peer_calls.signals_emit(core, "contactRequest.rejected");
      } else if (now >= r->updated && quiet >= retry) {
        sorv_requests_retry(core, r);
      }
    } else {
      uint32_t expiry = r->status == SORV_REQ_DECLINED ? kDeclinedExpiry : kPendingExpiry;
      // Both the age and the quiet time must have run out. A request created three days ago and
      // declined just now has age 259200, above 86400, but quiet 0, so the refusal stays on record
      // for another day.
      if (now >= r->created && age > expiry && now >= r->updated && quiet > kIncomingQuiet) {
        sorv_requests_forget(core, r);
        removed = true;
      }
    }
    r = next;
  }
  // Saved once after the walk, and just when something was dropped; a retry alone does not cause a
  // write here.
  if (removed) sorv_requests_save(core);
}
