// Contacts, contact requests and join windows (admin only).
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "api_util.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer/peer.h"
#include "store/store.h"
#include "wire_codes.h"


namespace {

// Upper limit in bytes for an imported document and for the cert of an outgoing request; exactly
// 16384 is still accepted.
constexpr size_t kMaxDocument = 16384;

// Accepting a request whose meta carries {data: {name, uid, pubkey, hid?,
// sid?, transports?}} records the requester as a nearby contact-request entry.
void record_nearby_meta(sorv_core_ctx* core, const uint8_t* meta, size_t meta_len) {
  // Two parsers, because `data` is a byte string that holds a second CBOR document. The values
  // read from each document depend on its parser, so both stay in scope to the end.
  CborParser p, p2;
  CborValue root, v, inner, f;
  const uint8_t* d;
  size_t n;
  // Meta comes from the requester and may have any shape. A mismatch just records nothing, and the
  // accept that called this carries on.
  if (!sorv_rd_root(&p, &root, meta, meta_len) || !sorv_rd_find(&root, "data", &v) || !sorv_rd_bytes(&v, &d, &n)) return;
  if (!sorv_rd_root(&p2, &inner, d, n) || !cbor_value_is_map(&inner)) return;
  sorv_nearby_entry e{};
  // Name, uid and pubkey are required. If one is missing or has the wrong size, no partial entry
  // reaches the table.
  if (!sorv_rd_find(&inner, "name", &f) || !sorv_rd_text_copy(&f, e.name, sizeof e.name)) return;
  if (!sorv_rd_find(&inner, "uid", &f) || !sorv_rd_bytes_n(&f, e.uid, 32)) return;
  if (!sorv_rd_find(&inner, "pubkey", &f) || !sorv_rd_bytes_n(&f, e.signer_key, 32)) return;
  // Optional fields: hid and rsid stay zeroed from the initializer when absent.
  if (sorv_rd_find(&inner, "hid", &f)) sorv_rd_bytes_n(&f, e.hid, 32);
  if (sorv_rd_find(&inner, "sid", &f)) sorv_rd_bytes_n(&f, e.rsid, 32);
  e.in_use = 1;
  e.kind = SORV_NEARBY_CONTACT_REQUEST;
  // The table keeps a copy of the request's meta.
  e.meta = const_cast<uint8_t*>(meta);
  e.meta_len = meta_len;
  sorv_nearby_table_add(core, &e);
}

}  // namespace

void sorv_api_contact_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_identity* id = call.identity;
  // Contacts hang off identities whose private key is held here; an imported contact is refused
  // instead of being shown with an empty list.
  if (!id->has_privkey) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Contact identity has no contacts list");
    return;
  }
  sorv_api_list l;
  // Room for 96 bytes per contact on top of a 4096-byte base, so 10 contacts allocate 5056 bytes.
  if (!sorv_api_list_alloc(&l, req, 4096 + id->contact_count * 96u)) return;
  for (int i = 0; i < id->contact_count; i++) {
    const sorv_identity* c = sorv_identity_find(core, id->contacts[i]);
    // A contact uid without a stored identity has no name to show, so it is left out and the reply
    // can be shorter than contact_count.
    if (!c) continue;
    sorv_cbor_writer* w = sorv_api_list_item(&l);
    sorv_api_put_id(w, "uid", c->uid);
    sorv_cbor_writer_put_text(w, "name", c->name);
    sorv_api_list_item_end(&l);
  }
  sorv_api_list_answer(&l, SORV_CODE_INTERNAL, "Internal error", "CBOR error in identity_contact_list");
}

// Parses the document into a local record first and stores it only once uid, name and at least one
// signer are present. A malformed required field therefore leaves the store untouched. Hosts are
// added after that, and a bad one does not fail the import.
void sorv_api_contact_import(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  if (!a.is_bytes(0)) {
    sorv_platform_printf(core, "Expected argument 1 to be Buffer\n");
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Expected argument 1 to be Buffer");
    return;
  }
  size_t total = 0;
  // Measures the string before reading it, so an oversized document is refused before its content
  // is parsed.
  if (cbor_value_calculate_string_length(a.at(0), &total) != CborNoError || total > kMaxDocument) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Import data too large");
    return;
  }
  const uint8_t* doc;
  size_t doc_len;
  CborParser p;
  CborValue root, v, it;
  if (!a.bytes(0, &doc, &doc_len) || !sorv_rd_root(&p, &root, doc, doc_len) || !cbor_value_is_map(&root)) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Failed to read import data");
    return;
  }
  // Zeroed because signer_count starts the loop below at 0 and optional fields keep their zero
  // value.
  sorv_identity rec{};
  const uint8_t* b;
  size_t n;
  if (!sorv_rd_find(&root, "uid", &v) || !sorv_rd_bytes(&v, &b, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Invalid import format - expected { uid, name, signers }");
    return;
  }
  if (n != 32) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Invalid uid field");
    return;
  }
  memcpy(rec.uid, b, 32);
  if (!sorv_rd_find(&root, "name", &v) || !sorv_rd_text_copy(&v, rec.name, sizeof rec.name)) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Missing or invalid name field");
    return;
  }
  if (sorv_rd_find(&root, "signers", &v) && sorv_rd_enter(&v, &it)) {
    // Stops at SORV_MAX_SIGNERS; further signers in the document are ignored without an error.
    while (!sorv_rd_at_end(&it) && rec.signer_count < SORV_MAX_SIGNERS) {
      CborValue f;
      if (cbor_value_is_map(&it) && sorv_rd_find(&it, "pubkey", &f)) {
        // The slot is claimed only when signer_count is raised. An entry whose pubkey is not 32
        // bytes leaves the count alone, and the next good entry reuses the slot.
        sorv_signer& s = rec.signers[rec.signer_count];
        if (sorv_rd_bytes_n(&f, s.pubkey, 32)) {
          if (sorv_rd_find(&it, "name", &f)) sorv_rd_text_copy(&f, s.name, sizeof s.name);
          rec.signer_count++;
        }
      }
      // A malformed element cannot be stepped over, so the loop ends there and keeps the signers
      // read so far.
      if (!sorv_rd_next(&it)) break;
    }
  }
  // Covers a missing signers array, an empty one and one without a usable key alike.
  if (rec.signer_count == 0) {
    sorv_api_error(req, SORV_CODE_BAD_IMPORT, "Identity has no signers");
    return;
  }
  if (sorv_rd_find(&root, "headHash", &v) && sorv_rd_bytes_n(&v, rec.head_hash, 32)) rec.has_head_hash = 1;
  // Import only creates. An identity already stored under this uid is not merged or overwritten,
  // so later changes have to come another way.
  if (sorv_identity_exists(core, rec.uid)) {
    sorv_api_error(req, SORV_CODE_ALREADY_EXISTS, "Identity already exists.");
    return;
  }
  if (sorv_identity_store(core, &rec) != 0) {
    // After a failed store, the parsed parts are released only if the core does not hold the uid.
    // If it does, they belong to the held record and freeing them would leave it with dangling
    // data.
    if (!sorv_identity_find(core, rec.uid)) sorv_identity_free_parsed(&rec);
    sorv_api_error(req, SORV_CODE_NOT_SAVED, "Failed to save identity.");
    return;
  }
  // Hosts are attached by uid, so the identity must already be in the store at this point.
  if (sorv_rd_find(&root, "hosts", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      if (cbor_value_is_map(&it)) {
        sorv_host_entry h{};
        CborValue f, ti;
        // Copies at most 32 bytes. A longer id is cut, and a shorter one keeps zeros at its end:
        // 20 bytes leave the last 12 zero.
        if (sorv_rd_find(&it, "host_id", &f) && sorv_rd_bytes(&f, &b, &n)) memcpy(h.host_id, b, n < 32 ? n : 32);
        if (sorv_rd_find(&it, "name", &f)) sorv_rd_text_copy(&f, h.name, sizeof h.name);
        if (sorv_rd_find(&it, "role", &f)) sorv_rd_text_copy(&f, h.role, sizeof h.role);
        if (sorv_rd_find(&it, "transports", &f) && sorv_rd_enter(&f, &ti)) {
          while (!sorv_rd_at_end(&ti) && h.transport_count < SORV_MAX_TRANSPORTS_PER_HOST) {
            // The count moves only after a successful copy, so a transport that does not fit in 64
            // bytes is skipped and its slot reused.
            if (sorv_rd_text_copy(&ti, h.transports[h.transport_count], 64)) h.transport_count++;
            if (!sorv_rd_next(&ti)) break;
          }
        }
        // A host without a usable transport cannot be reached and is not stored.
        if (h.transport_count) sorv_identity_update_host(core, rec.uid, &h);
      }
      if (!sorv_rd_next(&it)) break;
    }
  }
  const sorv_identity* stored = sorv_identity_find(core, rec.uid);
  uint8_t buf[160];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_api_put_id(&w, "uid", stored->uid);
  sorv_cbor_writer_put_text(&w, "name", stored->name);
  sorv_api_ack_writer(req, &w, SORV_CODE_INTERNAL, "Internal error");
}

void sorv_api_contact_add(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* luid = call.id[0];
  const uint8_t* ruid = call.id[1];
  // Both identities must exist before they are linked, and separate errors tell the caller which
  // side is missing.
  if (!sorv_identity_exists(core, luid)) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Local identity not found.");
    return;
  }
  if (!sorv_identity_exists(core, ruid)) {
    sorv_api_error(req, SORV_CODE_NOT_FOUND, "Remote identity not found in database. Import it first with identity.contact.import.");
    return;
  }
  int r = sorv_identity_add_contact(core, luid, ruid);
  if (r == -1) {
    sorv_api_error(req, SORV_CODE_BAD_ARGS, "Invalid parameters.");
    return;
  }
  if (r == -6) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Failed to persist contact.");
    return;
  }
  // 1 means the contact is new. Only then are waiting requests that it satisfies answered and apps
  // told to refresh; adding the same contact again is acknowledged without a signal.
  if (r == 1) {
    sorv_requests_answer_satisfied(core, luid);
    sorv_signals_emit_identity(core, "identity");
  }
  sorv_api_ack_bool(req, true);
}

// Checks that the cert is complete enough to be useful to its receiver, then stores it whole as an
// outgoing request. The cert is an outer map whose `data` bytes hold the actual document, so it is
// parsed in two layers. The values checked along the way are not kept.
void sorv_api_contact_request_send(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  if (!a.is_bytes(1)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Expected cert: Buffer");
    return;
  }
  size_t total = 0;
  if (cbor_value_calculate_string_length(a.at(1), &total) != CborNoError || total == 0 || total > kMaxDocument) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Cert too large or empty.");
    return;
  }
  const uint8_t* cert;
  size_t cert_len;
  CborParser p, p2;
  CborValue root, v, doc_root;
  if (!a.bytes(1, &cert, &cert_len) || !sorv_rd_root(&p, &root, cert, cert_len)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Failed to read cert.");
    return;
  }
  if (!sorv_rd_find(&root, "data", &v) || !cbor_value_is_byte_string(&v)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Cert does not have { data: <Buffer> }.");
    return;
  }
  size_t data_total = 0;
  // The inner document has its own limit, separate from the 16384 bytes allowed for the outer
  // cert.
  if (cbor_value_calculate_string_length(&v, &data_total) != CborNoError || data_total > SORV_CERT_DOCUMENT_MAX) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Cert data too large.");
    return;
  }
  const uint8_t* doc;
  size_t doc_len;
  if (!sorv_rd_bytes(&v, &doc, &doc_len) || !sorv_rd_root(&p2, &doc_root, doc, doc_len)) {
    sorv_api_error(req, SORV_CODE_BAD_SIGNING_ARGS, "Failed to read cert data.");
    return;
  }
  const uint8_t* b;
  size_t n;
  // v is reused from the outer lookup, which is fine because doc and doc_len were already taken
  // from it.
  if (!sorv_rd_find(&doc_root, "uid", &v) || !sorv_rd_bytes(&v, &b, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "uid not found in cert");
    return;
  }
  if (n != 32) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "uid not Buffer(32)");
    return;
  }
  sorv_cbor_reader r;
  // Looks up by path from the start of the document: element 0 of signers, then its pubkey. Just
  // the first signer is examined, and 0 means found.
  if (sorv_cbor_reader_find(&r, doc, doc_len, "signers.0.pubkey", &v) != 0 || !sorv_rd_bytes(&v, &b, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "signers[0].pubkey not found in cert");
    return;
  }
  if (n != 32) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "signers[0].pubkey not Buffer(32)");
    return;
  }
  const char* t;
  if (!sorv_rd_find(&doc_root, "name", &v) || !sorv_rd_text(&v, &t, &n)) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "name not found in cert");
    return;
  }
  char transport[64];
  // The first transport of the first host must exist and fit in 64 bytes with its terminator.
  // Others are not tried, so their order in the document matters.
  if (sorv_cbor_reader_find(&r, doc, doc_len, "hosts.0.transports.0", &v) != 0 ||
      !sorv_rd_text_copy(&v, transport, sizeof transport)) {
    sorv_api_error(req, SORV_CODE_BAD_CERT, "No transports available.");
    return;
  }
  const uint8_t* meta = nullptr;
  size_t meta_len = 0;
  // Meta is optional: a third argument that is absent or not a byte string counts as no meta, and
  // the request goes ahead.
  if (a.is_bytes(2)) {
    size_t mt = 0;
    // 512 bytes are accepted and 513 refused. The text counts arguments from 1, so its "Argument
    // 3" is index 2 here.
    if (cbor_value_calculate_string_length(a.at(2), &mt) != CborNoError || mt > 512) {
      sorv_api_error(req, SORV_CODE_BAD_META, "Argument 3 too big");
      return;
    }
    if (!a.bytes(2, &meta, &meta_len)) {
      sorv_api_error(req, SORV_CODE_BAD_META, "Failed reading contact request meta data.");
      return;
    }
  }
  const char* shown = strncmp(transport, "sorv://", 7) == 0 ? transport + 7 : transport;
  sorv_platform_printf(core, "Friend request transport: %s\n", shown);
  sorv_contact_request* stored = sorv_requests_add_outgoing(core, call.id[0], cert, cert_len, meta, meta_len);
  if (!stored) {
    sorv_api_error(req, SORV_CODE_BAD_META, "Could not store request intent.");
    return;
  }
  // Makes the first delivery attempt at once. Its outcome is not examined, so the true reply means
  // the request is stored, not that the other side has received it.
  sorv_requests_retry(core, stored);
  sorv_api_ack_bool(req, true);
}

void sorv_api_contact_request_list(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call&) {
  // A first pass sizes the reply and a second one writes it. One incoming request with a 2000-byte
  // cert and 100 bytes of meta gives 16384 + 2000 + 100 + 1024 = 19508. Both passes must filter on
  // the same direction, or the estimate no longer matches.
  size_t cap = 16384;
  for (sorv_contact_request* r = sorv_requests_first(core); r; r = r->next)
    if (r->dir == SORV_REQ_INCOMING) cap += r->cert_len + r->meta_len + 1024;
  sorv_api_list l;
  if (!sorv_api_list_alloc(&l, req, cap)) return;
  for (sorv_contact_request* r = sorv_requests_first(core); r; r = r->next) {
    if (r->dir != SORV_REQ_INCOMING) continue;
    const uint8_t* doc;
    size_t doc_len;
    sorv_identity id;
    // A request whose document cannot be parsed is skipped instead of failing the list. The check
    // comes before the item is opened, so no half-written item is left in the reply.
    if (!sorv_requests_document(r, &id, &doc, &doc_len)) continue;
    sorv_cbor_writer& w = *sorv_api_list_item(&l);
    sorv_api_put_id(&w, "luid", r->luid);
    sorv_api_put_id(&w, "ruid", r->ruid);
    sorv_cbor_writer_put_text(&w, "name", id.name);
    sorv_cbor_writer_put_text(&w, "kind", r->kind == SORV_REQ_JOIN ? "join" : "contact");
    // Declined requests stay visible here, although accept refuses them.
    sorv_cbor_writer_put_text(&w, "status", r->status == SORV_REQ_DECLINED ? "declined" : "pending");
    sorv_cbor_writer_put_uint64(&w, "created", r->created);
    sorv_cbor_writer_begin_array(&w, "signers");
    for (int i = 0; i < id.signer_count; i++) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_api_put_id(&w, "pubkey", id.signers[i].pubkey);
      if (id.signers[i].name[0]) sorv_cbor_writer_put_text(&w, "name", id.signers[i].name);
      sorv_cbor_writer_end(&w);
    }
    sorv_cbor_writer_end(&w);
    if (id.signer_count) {
      char fp[10];
      // Computed from the first signer's key, so people can compare a short text instead of the
      // full key; it is omitted when there are no signers.
      sorv_fingerprint_base32(id.signers[0].pubkey, fp);
      sorv_cbor_writer_put_text(&w, "fingerprint", fp);
    }
    const sorv_host_entry* first = id.hosts;  // the document's first host
    if (first && first->name[0]) sorv_cbor_writer_put_text(&w, "device", first->name);
    if (r->meta_len) sorv_cbor_writer_put_bytes(&w, "meta", r->meta, r->meta_len);
    // Carries the document that sorv_requests_document extracted, not the stored r->cert bytes.
    sorv_cbor_writer_put_bytes(&w, "cert", doc, doc_len);
    sorv_api_list_item_end(&l);
    // Released last, because the name, signers and first host written above are read out of id.
    sorv_identity_free_parsed(&id);
  }
  sorv_api_list_answer(&l, SORV_CODE_REPLY_FAILED, "Failed writing response.");
}

// Accepts one pending incoming request. A join request adds the requester's signers to the local
// identity luid, making the device part of it. A contact request stores or refreshes the remote
// identity and links it to luid.
void sorv_api_contact_request_accept(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const uint8_t* luid = call.id[0];
  const uint8_t* ruid = call.id[1];
  sorv_contact_request* r = sorv_requests_find_incoming(core, luid, ruid);
  // A declined request is still found by the lookup but counts as missing here, so it cannot be
  // accepted afterwards.
  if (!r || r->status != SORV_REQ_PENDING) {
    sorv_api_error(req, SORV_CODE_NO_SUCH_REQUEST, "No such contact request found.");
    return;
  }
  sorv_identity id;
  if (!sorv_requests_document(r, &id)) {
    sorv_api_error(req, SORV_CODE_INTERNAL, "Stored request cert unparseable.");
    return;
  }
  if (r->meta_len) record_nearby_meta(core, r->meta, r->meta_len);
  if (r->kind == SORV_REQ_JOIN) {
    int added = 0;
    for (int i = 0; i < id.signer_count; i++) {
      sorv_signer s{};
      memcpy(s.pubkey, id.signers[i].pubkey, 32);
      memcpy(s.name, id.signers[i].name, sizeof s.name);
      // The signer count is copied before the call and compared afterwards, because an add that
      // changes nothing, such as for a known key, must not be counted. Keeping just the pointer
      // would not do: it may refer to the same record, already updated.
      const sorv_identity* before = sorv_identity_find(core, luid);
      int count = before ? before->signer_count : 0;
      sorv_identity_add_signer(core, luid, &s);
      const sorv_identity* after = sorv_identity_find(core, luid);
      if (after && after->signer_count > count) added++;
    }
    // Closes the join window even when no signer was new, so a code serves one accepted device.
    // The identity is looked up afresh after the signers were added.
    if (sorv_identity* local = sorv_identity_find(core, luid)) sorv_identity_join_disable(local);
    sorv_signals_emit_identity(core, "identity");
    sorv_platform_printf(core, "join-identity: Added %d signer(s) from joining device\n", added);
    sorv_identity_free_parsed(&id);
  } else {
    bool stored = false;
    if (sorv_identity_exists(core, ruid)) {
      // For an identity already known, only the hosts are taken from the request; its stored name
      // and signers stay as they are.
      for (const sorv_host_entry* h = id.hosts; h; h = h->next) sorv_identity_update_host(core, ruid, h);
      sorv_identity_free_parsed(&id);
    } else {
      // Stores the identity under the uid the request is filed under, the same one that
      // add_contact links below.
      memcpy(id.uid, ruid, 32);
      if (sorv_identity_store(core, &id) != 0) {
        // Same ownership rule as in the import: the parsed parts are freed only if the core did
        // not keep the record.
        if (!sorv_identity_find(core, ruid)) sorv_identity_free_parsed(&id);
        sorv_platform_printf(core, "Failed to save contact identity\n");
      } else {
        // The stored identity now owns the parsed parts, so this path frees nothing.
        stored = true;
      }
    }
    int rc = sorv_identity_add_contact(core, luid, ruid);
    if (rc < 0) sorv_platform_printf(core, "Failed to add contact to local identity: %d\n", rc);
    // Apps hear of a contact only through this signal; one whose identity
    // was imported before the request (the way a document is added) is new
    // to them all the same.
    if (stored || rc == 1) sorv_signals_emit_identity(core, "identity");
  }
  // Runs once the signers or the contact are in place, as sorv_api_contact_add does after a new
  // contact.
  sorv_requests_answer_satisfied(core, luid);
  // Goes to admin apps and peer cores, while "identity" above also reaches apps that hold a
  // granted identity.
  sorv_signals_emit(core, "contactRequestAccepted");
  sorv_api_ack_bool(req, true);
}

void sorv_api_contact_request_decline(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  if (!sorv_requests_decline(core, call.id[0], call.id[1])) {
    sorv_api_error(req, SORV_CODE_NO_SUCH_REQUEST, "No such contact request found.");
    return;
  }
  sorv_api_ack_bool(req, true);
}

// Opens a join window on an identity whose private key is held here and returns its code. Calling
// it again replaces the code, the expiry and the wrong-code count, so the earlier code stops
// working.
void sorv_api_join_enable(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  const sorv_api_args& a = call.args;
  sorv_identity* id = call.identity;
  if (!id->has_privkey) {
    sorv_api_error(req, SORV_CODE_FORBIDDEN, "Cannot enable join mode for a contact (no private key)");
    return;
  }
  int64_t ttl = 600;
  // Seven zeroed bytes for six digits, so the code is terminated however it is filled in.
  char code[7] = {};
  bool code_given = false;
  if (a.is_map(1)) {
    CborValue v;
    int64_t t;
    // Limits the window to between 1 and 3600 seconds: 7200 becomes 3600, while 0, a negative
    // number or a value that is not an integer keeps the default of 600.
    if (sorv_rd_find(a.at(1), "ttl", &v) && sorv_rd_integer(&v, &t) && t >= 1) ttl = t > 3600 ? 3600 : t;
    // A caller may choose the code. One that is not text is ignored and a random code is drawn,
    // but text that is not six digits is an error.
    if (sorv_rd_find(a.at(1), "code", &v) && cbor_value_is_text_string(&v)) {
      const char* c;
      size_t n;
      // Length first, then each character: "12345" fails on length and "12a456" in the loop, which
      // stops at the first bad character.
      bool digits = sorv_rd_text(&v, &c, &n) && n == 6;
      for (size_t i = 0; digits && i < n; i++) digits = c[i] >= '0' && c[i] <= '9';
      if (!digits) {
        sorv_api_error(req, SORV_CODE_UNKNOWN_METHOD, "code must be 6 digits");
        return;
      }
      memcpy(code, c, 6);
      code_given = true;
    }
  }
  if (!code_given) {
    uint8_t r[6];
    sorv_platform_fill_random(core, r, sizeof r);
    // Maps each random byte to one digit: 237 % 10 = 7 gives '7'. Leading zeros are kept because
    // the code is text, not a number.
    for (int i = 0; i < 6; i++) code[i] = static_cast<char>('0' + r[i] % 10);
  }
  // Copies as many bytes as the field holds, so join_code must not be larger than the 7-byte local
  // buffer.
  memcpy(id->join_code, code, sizeof id->join_code);
  // An absolute time in seconds on the core's clock; the reply returns it next to the relative
  // ttl.
  id->join_expires = sorv_core_time(core) + static_cast<uint32_t>(ttl);
  // A fresh window starts with no failed attempts, so guesses made against an earlier code do not
  // count against this one.
  id->join_wrong_codes = 0;
  id->join_enabled = 1;
  sorv_platform_printf(core, "join mode enabled for identity '%s' (%d s window)\n", id->name, static_cast<int>(ttl));
  // The signal carries only its name. Apps learn that the identity changed, while the code itself
  // goes to the caller alone.
  sorv_signals_emit_identity(core, "identity");
  uint8_t buf[96];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "code", code);
  sorv_cbor_writer_put_uint64(&w, "expires", id->join_expires);
  sorv_cbor_writer_put_int(&w, "ttl", static_cast<int32_t>(ttl));
  sorv_api_ack_writer(req, &w, SORV_CODE_REPLY_FAILED, "Failed writing response.");
}

// Makes no test for an open window, so the caller gets the same empty ack and apps the same signal
// whether or not one was open.
void sorv_api_join_disable(sorv_rpc_server_request* req, sorv_core_ctx* core, const sorv_api_call& call) {
  sorv_identity* id = call.identity;
  sorv_identity_join_disable(id);
  sorv_platform_printf(core, "join mode disabled for identity '%s'\n", id->name);
  sorv_signals_emit_identity(core, "identity");
  sorv_api_ack_empty(req);
}
