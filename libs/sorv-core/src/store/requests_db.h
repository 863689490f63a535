// Contact and join requests: the ones other cores sent here (incoming, waiting
// for the local user) and the ones this core sends (outgoing, retried until
// answered or expired), persisted in sorv_requests.db.
//
// Every change rewrites the file atomically (temporary file, sync, rename;
// owner-only access) from a buffer sized from the list. Incoming requests
// are capped per requesting identity and in total, so a peer cannot grow
// the file or the list without bound. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct sorv_connection;
struct sorv_identity;

constexpr const char* SORV_REQUESTS_DB_FILE = "sorv_requests.db";
constexpr size_t SORV_REQUESTS_DB_MAX = 16u * 1024 * 1024;
constexpr int SORV_REQUESTS_PER_SENDER = 4;
constexpr int SORV_REQUESTS_INCOMING_MAX = 256;
// Seconds a link with a pushed result is kept for the requester's
// acknowledgement; within the upkeep's limit for a silent link.
constexpr uint32_t SORV_REQUESTS_RESULT_ACK_SECONDS = 30;

enum { SORV_REQ_INCOMING = 0, SORV_REQ_OUTGOING = 1 };
enum { SORV_REQ_CONTACT = 0, SORV_REQ_JOIN = 1 };
enum { SORV_REQ_PENDING = 0, SORV_REQ_DECLINED = 1 };

struct sorv_contact_request {
  uint8_t dir;
  uint8_t kind;
  uint8_t status;
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rpubkey[32];
  uint8_t* cert;
  size_t cert_len;
  uint8_t* meta;
  size_t meta_len;
  uint32_t created;  // seconds since 1970
  uint32_t updated;
  sorv_contact_request* next;
};

// Stores or refreshes a request; null when the certificate cannot be read
// or (incoming) the sender or the list is at its cap.
sorv_contact_request* sorv_requests_add(sorv_core_ctx* core, int dir, const uint8_t luid[32], const uint8_t* cert,
                                        size_t cert_len, const uint8_t* meta, size_t meta_len);
sorv_contact_request* sorv_requests_add_outgoing(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* cert,
                                                 size_t cert_len, const uint8_t* meta, size_t meta_len);
sorv_contact_request* sorv_requests_add_incoming(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* cert,
                                                 size_t cert_len, const uint8_t* meta, size_t meta_len);
void sorv_requests_remove(sorv_core_ctx* core, sorv_contact_request* req);
void sorv_requests_remove_for_uid(sorv_core_ctx* core, const uint8_t uid[32]);
// Parses the identity document in a stored request's bytes, which may be the
// document itself or a map wrapping it in its "data"; false when unreadable.
// The document's bytes (inside r->cert) go to `doc` and `doc_len` when given.
bool sorv_requests_document(const sorv_contact_request* r, sorv_identity* out, const uint8_t** doc = nullptr,
                            size_t* doc_len = nullptr);
// True when the meta is a map whose `type` is exactly "join-identity".
bool sorv_requests_is_join_identity(const uint8_t* meta, size_t len);
// The certificate's identity document inside a stored request's bytes:
// their "data" when they hold one (at most 2048 bytes), else the bytes
// themselves; false when they are not CBOR.
bool sorv_requests_cert_document(const sorv_contact_request* r, const uint8_t** doc, size_t* doc_len);
// Unlinks and frees a request without saving (the caller saves once after
// a batch).
void sorv_requests_forget(sorv_core_ctx* core, sorv_contact_request* req);
// The stored requests in the order they came, through `next`; null when
// there are none.
sorv_contact_request* sorv_requests_first(sorv_core_ctx* core);
// The first request of the direction and pair, or null.
sorv_contact_request* sorv_requests_find(sorv_core_ctx* core, int dir, const uint8_t luid[32], const uint8_t ruid[32]);
// The first incoming request of the pair, or null.
sorv_contact_request* sorv_requests_find_incoming(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_requests_load(sorv_core_ctx* core);
int sorv_requests_save(sorv_core_ctx* core);
void sorv_requests_free(sorv_core_ctx* core);
