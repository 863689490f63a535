/*
 * Keeps contact and join requests in one singly linked list at core->store->requests and mirrors
 * that list to a CBOR file. Adding a request first reads the remote identity and its key out of
 * the certificate, then refreshes the matching entry or appends a new one, and then rewrites the
 * whole file. Loading checks the file's shape and then appends its records to the list, moves an
 * unusable file aside, or refuses a file that could not be read. The list owns its requests with
 * their cert and meta buffers, so a pointer handed out by an add or find call dies once that
 * request is removed or forgotten.
 */
#include "requests_db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "crypto/crypto.h"
#include "config.h"
#include "db_file.h"
#include "identity_db.h"
#include "platform/platform.h"
#include "store_state.h"


namespace {

uint32_t now_sec(sorv_core_ctx* core) { return static_cast<uint32_t>(sorv_platform_wall_sec(core)); }

// Does not touch the list: a linked request has to be unlinked first, or the list keeps a dangling
// pointer.
void free_request(sorv_contact_request* r) {
  free(r->cert);
  free(r->meta);
  free(r);
}

// Null means either empty input or a failed allocation, so a caller that accepts empty input must
// look at the length to tell the two apart.
uint8_t* copy_bytes(const uint8_t* p, size_t n) {
  if (!p || n == 0) return nullptr;
  auto* c = static_cast<uint8_t*>(malloc(n));
  if (c) memcpy(c, p, n);
  return c;
}

// The certificate inside the stored bytes: their "data" when they hold one
// (at most 2048 bytes), else the bytes themselves.
bool cert_document(const uint8_t* bytes, size_t len, const uint8_t** doc, size_t* doc_len) {
  // The result points into the caller's bytes and is valid only as long as they are. A "data" that
  // is not a byte string counts as absent, so the outer bytes are taken as the document.
  CborParser p;
  CborValue root, v;
  if (!sorv_rd_root(&p, &root, bytes, len)) return false;
  const uint8_t* d;
  size_t n;
  if (sorv_rd_find(&root, "data", &v) && sorv_rd_bytes(&v, &d, &n)) {
    // An oversized "data" fails outright instead of falling back to the outer bytes, which are
    // only its wrapper.
    if (n > 2048) return false;
    *doc = d;
    *doc_len = n;
    return true;
  }
  *doc = bytes;
  *doc_len = len;
  return true;
}

// Walks the links rather than the nodes, so removing the head needs no special case. It compares
// addresses, not contents, and leaves the list alone when the request is not in it.
void unlink(sorv_core_ctx* core, sorv_contact_request* req) {
  for (sorv_contact_request** pp = &core->store->requests; *pp; pp = &(*pp)->next)
    if (*pp == req) {
      *pp = req->next;
      return;
    }
}

// A null ruid counts the incoming requests of all senders together.
int count_incoming(sorv_core_ctx* core, const uint8_t* ruid) {
  int n = 0;
  for (sorv_contact_request* r = core->store->requests; r; r = r->next)
    if (r->dir == SORV_REQ_INCOMING && (!ruid || memcmp(r->ruid, ruid, 32) == 0)) n++;
  return n;
}

}  // namespace

// The document pointer and length are set before parsing, so they are filled in even when the
// result is false. After true, `out` owns buffers that the caller releases with
// sorv_identity_free_parsed. No size limit is applied to the wrapped "data" here, unlike in
// cert_document.
bool sorv_requests_document(const sorv_contact_request* r, sorv_identity* out, const uint8_t** doc_out,
                            size_t* doc_len) {
  const uint8_t* doc = r->cert;
  size_t len = r->cert_len;
  CborParser p;
  CborValue root, v;
  const uint8_t* d;
  size_t n;
  if (sorv_rd_root(&p, &root, r->cert, r->cert_len) && sorv_rd_find(&root, "data", &v) && sorv_rd_bytes(&v, &d, &n)) {
    doc = d;
    len = n;
  }
  if (doc_out) *doc_out = doc;
  if (doc_len) *doc_len = len;
  return sorv_identity_parse_document(doc, len, out) == 0;
}

// A request is identified by direction, local uid, remote uid and the remote's first signer key;
// the last two come from the certificate, not from the caller. The same identity asking with
// another signer key therefore gets an entry of its own.
sorv_contact_request* sorv_requests_add(sorv_core_ctx* core, int dir, const uint8_t luid[32], const uint8_t* cert,
                                        size_t cert_len, const uint8_t* meta, size_t meta_len) {
  const uint8_t* doc;
  size_t doc_len;
  uint8_t ruid[32], rpubkey[32] = {};
  CborParser p;
  CborValue root, v;
  if (!cert || !cert_document(cert, cert_len, &doc, &doc_len) || !sorv_rd_root(&p, &root, doc, doc_len) ||
      !sorv_rd_find(&root, "uid", &v) || !sorv_rd_bytes_n(&v, ruid, 32)) {
    sorv_platform_printf(core, "request db: cannot parse cert, not storing\n");
    return nullptr;
  }
  // The key is optional: a document without a readable first signer key is still stored, with
  // rpubkey left at zeros.
  sorv_cbor_reader r;
  CborValue pk;
  if (sorv_cbor_reader_find(&r, doc, doc_len, "signers.0.pubkey", &pk) == 0) sorv_rd_bytes_n(&pk, rpubkey, 32);

  sorv_contact_request* req = nullptr;
  for (sorv_contact_request* x = core->store->requests; x; x = x->next)
    if (x->dir == dir && !memcmp(x->luid, luid, 32) && !memcmp(x->ruid, ruid, 32) && !memcmp(x->rpubkey, rpubkey, 32))
      req = x;
  // Both copies are made before anything is changed, so running out of memory leaves an existing
  // entry as it was. It also lets the caller pass bytes that belong to the very entry being
  // refreshed, since the old buffers are freed only later.
  uint8_t* cert_copy = copy_bytes(cert, cert_len);
  uint8_t* meta_copy = copy_bytes(meta, meta_len);
  // A null meta copy is an error only when there was meta to copy; a request without meta is
  // valid.
  if (!cert_copy || (meta_len && !meta_copy)) {
    free(cert_copy);
    free(meta_copy);
    return nullptr;
  }
  // The caps apply to new entries only. With a limit of 4 per sender, a fifth distinct request
  // from one ruid is refused, while a repeat of one of the four still refreshes it. The sender's
  // count spans all local identities.
  if (!req) {
    // A peer may not grow the list without bound: a few requests per
    // requesting identity, and a ceiling for all incoming ones.
    if (dir == SORV_REQ_INCOMING &&
        (count_incoming(core, ruid) >= SORV_REQUESTS_PER_SENDER || count_incoming(core, nullptr) >= SORV_REQUESTS_INCOMING_MAX)) {
      sorv_platform_printf(core, "request db: too many incoming requests, not storing\n");
      free(cert_copy);
      free(meta_copy);
      return nullptr;
    }
    req = static_cast<sorv_contact_request*>(calloc(1, sizeof *req));
    if (!req) {
      free(cert_copy);
      free(meta_copy);
      return nullptr;
    }
    // Set once, so a refresh keeps the time of the first request and moves only `updated`.
    req->created = now_sec(core);
    sorv_contact_request** pp = &core->store->requests;
    while (*pp) pp = &(*pp)->next;
    *pp = req;
  }
  // On a new entry both pointers are still null from calloc, and free ignores null.
  free(req->cert);
  free(req->meta);
  req->dir = static_cast<uint8_t>(dir);
  // A refresh also puts a declined request back to pending.
  req->status = SORV_REQ_PENDING;
  req->kind = sorv_requests_is_join_identity(meta, meta_len) ? SORV_REQ_JOIN : SORV_REQ_CONTACT;
  memcpy(req->luid, luid, 32);
  memcpy(req->ruid, ruid, 32);
  memcpy(req->rpubkey, rpubkey, 32);
  req->cert = cert_copy;
  req->cert_len = cert_len;
  req->meta = meta_copy;
  req->meta_len = meta_copy ? meta_len : 0;
  req->updated = now_sec(core);
  // The save's result is not passed on: a non-null return says the request is in the list, not
  // that it reached the disk.
  sorv_requests_save(core);
  return req;
}

sorv_contact_request* sorv_requests_add_outgoing(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* cert,
                                                 size_t cert_len, const uint8_t* meta, size_t meta_len) {
  return sorv_requests_add(core, SORV_REQ_OUTGOING, luid, cert, cert_len, meta, meta_len);
}

sorv_contact_request* sorv_requests_add_incoming(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* cert,
                                                 size_t cert_len, const uint8_t* meta, size_t meta_len) {
  return sorv_requests_add(core, SORV_REQ_INCOMING, luid, cert, cert_len, meta, meta_len);
}

void sorv_requests_remove(sorv_core_ctx* core, sorv_contact_request* req) {
  unlink(core, req);
  free_request(req);
  sorv_requests_save(core);
}

// Matches the uid on either side, local or remote. The file is written once after the whole sweep,
// and not at all when nothing matched.
void sorv_requests_remove_for_uid(sorv_core_ctx* core, const uint8_t uid[32]) {
  bool any = false;
  for (sorv_contact_request** pp = &core->store->requests; *pp;) {
    sorv_contact_request* r = *pp;
    if (!memcmp(r->luid, uid, 32) || !memcmp(r->ruid, uid, 32)) {
      *pp = r->next;
      free_request(r);
      any = true;
    } else {
      // Advance only past a kept entry; after a removal *pp already holds the next one to examine.
      pp = &r->next;
    }
  }
  if (any) sorv_requests_save(core);
}

// CBOR text carries a length and no terminator, so the length is compared before the bytes. A
// longer text that merely starts with "join-identity" is not a match.
bool sorv_requests_is_join_identity(const uint8_t* meta, size_t len) {
  CborParser p;
  CborValue root, v;
  const char* t;
  size_t n;
  return meta && sorv_rd_root(&p, &root, meta, len) && cbor_value_is_map(&root) && sorv_rd_find(&root, "type", &v) &&
         sorv_rd_text(&v, &t, &n) && n == 13 && memcmp(t, "join-identity", 13) == 0;
}

sorv_contact_request* sorv_requests_first(sorv_core_ctx* core) { return core->store->requests; }

bool sorv_requests_cert_document(const sorv_contact_request* r, const uint8_t** doc, size_t* doc_len) {
  return cert_document(r->cert, r->cert_len, doc, doc_len);
}

// The file still holds the request until the next save, so a restart before that brings it back.
void sorv_requests_forget(sorv_core_ctx* core, sorv_contact_request* req) {
  unlink(core, req);
  free_request(req);
}

// The signer key is not compared, so when a pair has several requests under different keys the
// earliest in the list is returned.
sorv_contact_request* sorv_requests_find(sorv_core_ctx* core, int dir, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (sorv_contact_request* r = core->store->requests; r; r = r->next)
    if (r->dir == dir && !memcmp(r->luid, luid, 32) && !memcmp(r->ruid, ruid, 32)) return r;
  return nullptr;
}

sorv_contact_request* sorv_requests_find_incoming(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  return sorv_requests_find(core, SORV_REQ_INCOMING, luid, ruid);
}


namespace {

bool bytes_of(const CborValue* v, size_t want) {
  const uint8_t* b;
  size_t n;
  return sorv_rd_bytes(v, &b, &n) && n == want;
}

// The shape the save writes: a map whose "requests" array holds maps, each
// with a 32-byte luid and ruid.
const char* check_record(const CborValue* record) {
  // Returns null for a good record, else the reason as text. Only the two uids are required; the
  // other fields may be absent and then stay zero when loaded.
  CborValue f;
  if (!sorv_rd_find(record, "luid", &f) || !bytes_of(&f, 32) || !sorv_rd_find(record, "ruid", &f) || !bytes_of(&f, 32))
    return "a request has no 32-byte luid and ruid";
  return nullptr;
}

const sorv_db_shape kShape = {
    .name = SORV_REQUESTS_DB_FILE,
    .max = SORV_REQUESTS_DB_MAX,
    // A zero-byte file is what earlier cores left when they had nothing to keep.
    .empty_holds_nothing = true,
    .not_a_map = "not a map",
    .records = "requests",
    .no_records = "no requests array",
    .record_not_a_map = "a request is not a map",
    .records_damaged = "the requests array is damaged",
    .check = check_record,
};

}  // namespace

// Records are appended behind whatever the list already holds, in file order. Nothing is written
// back from here.
void sorv_requests_load(sorv_core_ctx* core) {
  sorv_db_file db;
  int verdict = sorv_db_file_read(core, &kShape, &db);
  sorv_fs_file& f = db.file;
  if (verdict == SORV_DB_FILE_NOTHING) {
    sorv_fs_file_free(&f);
    return;
  }
  if (verdict == SORV_DB_FILE_UNREAD && db.read_result != SORV_FS_READ_TOO_LARGE &&
      db.read_result != SORV_FS_READ_SHORT) {
    // Not read at all: it may be whole, so it stays where it is and the core
    // does not start over it.
    sorv_core_refuse_file(core, SORV_REQUESTS_DB_FILE, db.reason);
    return;
  }
  // Cut short, too large or of the wrong shape.
  const char* bad = verdict == SORV_DB_FILE_USABLE ? nullptr : db.reason;
  if (bad) {
    // Requests can be sent again; the file is kept aside for whoever wants
    // to look, and the core starts with none rather than not at all.
    sorv_fs_file_free(&f);
    // The name with its suffix takes 20 characters and a terminator, well within the 64 bytes.
    char aside[64];
    snprintf(aside, sizeof aside, "%s.bad", SORV_REQUESTS_DB_FILE);
    // The move has to succeed before the core starts with an empty list, because the next save
    // would replace the damaged file under its old name. If it fails, the file is refused instead.
    if (sorv_fs_rename(core, SORV_REQUESTS_DB_FILE, aside) != 0) {
      char why[320];
      snprintf(why, sizeof why, "%s, and it could not be moved aside to %s: %s", bad, aside, strerror(errno));
      sorv_core_refuse_file(core, SORV_REQUESTS_DB_FILE, why);
      return;
    }
    sorv_platform_printf(core, "request db: %s cannot be used (%s); moved it aside to %s and starting with no requests\n",
                         SORV_REQUESTS_DB_FILE, bad, aside);
    return;
  }
  CborParser p;
  CborValue root, v, it;
  int count = 0;
  sorv_contact_request** tail = &core->store->requests;
  while (*tail) tail = &(*tail)->next;
  if (sorv_rd_root(&p, &root, f.data, f.len) && sorv_rd_find(&root, "requests", &v) && sorv_rd_enter(&v, &it)) {
    while (!sorv_rd_at_end(&it)) {
      auto* r = static_cast<sorv_contact_request*>(calloc(1, sizeof(sorv_contact_request)));
      if (!r) break;
      CborValue fv;
      int64_t x;
      uint64_t u;
      const uint8_t* b;
      size_t n;
      // Fields that are missing or of another type keep calloc's zero, which for these three reads
      // as incoming, contact and pending.
      if (sorv_rd_find(&it, "dir", &fv) && sorv_rd_integer(&fv, &x)) r->dir = static_cast<uint8_t>(x);
      if (sorv_rd_find(&it, "kind", &fv) && sorv_rd_integer(&fv, &x)) r->kind = static_cast<uint8_t>(x);
      if (sorv_rd_find(&it, "status", &fv) && sorv_rd_integer(&fv, &x)) r->status = static_cast<uint8_t>(x);
      // The copy is clamped to 32 bytes, so a field of another length cannot overrun the array; a
      // shorter one leaves the rest zero. For rpubkey this matters most, as check_record does not
      // look at its length.
      if (sorv_rd_find(&it, "luid", &fv) && sorv_rd_bytes(&fv, &b, &n)) memcpy(r->luid, b, n < 32 ? n : 32);
      if (sorv_rd_find(&it, "ruid", &fv) && sorv_rd_bytes(&fv, &b, &n)) memcpy(r->ruid, b, n < 32 ? n : 32);
      if (sorv_rd_find(&it, "rpubkey", &fv) && sorv_rd_bytes(&fv, &b, &n)) memcpy(r->rpubkey, b, n < 32 ? n : 32);
      // The bytes read point into the file buffer, which is freed at the end of the load, so the
      // request needs its own copy. The length is set only if the copy succeeded.
      if (sorv_rd_find(&it, "cert", &fv) && sorv_rd_bytes(&fv, &b, &n) && n) {
        r->cert = copy_bytes(b, n);
        r->cert_len = r->cert ? n : 0;
      }
      if (sorv_rd_find(&it, "meta", &fv) && sorv_rd_bytes(&fv, &b, &n) && n) {
        r->meta = copy_bytes(b, n);
        r->meta_len = r->meta ? n : 0;
      }
      if (sorv_rd_find(&it, "created", &fv) && sorv_rd_uinteger(&fv, &u)) r->created = static_cast<uint32_t>(u);
      if (sorv_rd_find(&it, "updated", &fv) && sorv_rd_uinteger(&fv, &u)) r->updated = static_cast<uint32_t>(u);
      *tail = r;
      // The record is linked before the iterator moves on, so it is kept even if stepping to the
      // next one fails.
      tail = &r->next;
      count++;
      if (!sorv_rd_next(&it)) break;
    }
  }
  sorv_fs_file_free(&f);
  if (count > 0) sorv_platform_printf(core, "request db: loaded %d pending/outgoing request(s)\n", count);
}

// The buffer is sized by an upper estimate: 64 bytes for the outer map and 256 per request on top
// of its cert and meta. A request's field names, numbers and three 32-byte ids need about 190
// bytes in CBOR's shortest form. One request with a 1000-byte cert and 100 bytes of meta gives 64
// + 256 + 1100 = 1420. A new field must still fit in the 256.
int sorv_requests_save(sorv_core_ctx* core) {
  size_t size = 64;
  for (sorv_contact_request* r = core->store->requests; r; r = r->next) size += 256 + r->cert_len + r->meta_len;
  // The limit is tested against the estimate, so a save can be refused slightly before the encoded
  // file would reach it. The file on disk then stays as it was, while the list keeps its changes.
  if (size > SORV_REQUESTS_DB_MAX) {
    sorv_platform_printf(core, "request db: encode failed\n");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) {
    sorv_platform_printf(core, "request db: encode failed\n");
    return -1;
  }
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, size);
  sorv_cbor_writer_put_int(&w, "version", 1);
  sorv_cbor_writer_begin_array(&w, "requests");
  for (sorv_contact_request* r = core->store->requests; r; r = r->next) {
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_uint64(&w, "dir", r->dir);
    sorv_cbor_writer_put_uint64(&w, "kind", r->kind);
    sorv_cbor_writer_put_uint64(&w, "status", r->status);
    sorv_cbor_writer_put_bytes(&w, "luid", r->luid, 32);
    sorv_cbor_writer_put_bytes(&w, "ruid", r->ruid, 32);
    sorv_cbor_writer_put_bytes(&w, "rpubkey", r->rpubkey, 32);
    // Empty cert and meta are left out altogether; loading turns the missing field back into null
    // with length 0.
    if (r->cert_len) sorv_cbor_writer_put_bytes(&w, "cert", r->cert, r->cert_len);
    if (r->meta_len) sorv_cbor_writer_put_bytes(&w, "meta", r->meta, r->meta_len);
    sorv_cbor_writer_put_uint64(&w, "created", r->created);
    sorv_cbor_writer_put_uint64(&w, "updated", r->updated);
    sorv_cbor_writer_end(&w);
  }
  // Closes the array; each request was closed inside the loop. The outer map has no end call of
  // its own before the finish.
  sorv_cbor_writer_end(&w);
  size_t len = sorv_cbor_writer_finish(&w);
  int result = -1;
  // A length of zero means the encoding failed, and the existing file is not touched.
  if (len == 0) {
    sorv_platform_printf(core, "request db: encode failed\n");
  } else if (sorv_fs_replace(core, SORV_REQUESTS_DB_FILE, buf, len) >= 0) {
    result = 0;
  }
  free(buf);
  return result;
}

// Frees memory only and leaves the file as last written. The head moves on before each free, so
// the list ends up null and can be filled again.
void sorv_requests_free(sorv_core_ctx* core) {
  while (sorv_contact_request* r = core->store->requests) {
    core->store->requests = r->next;
    free_request(r);
  }
}
