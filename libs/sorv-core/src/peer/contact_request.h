// Contact and join requests between two cores: what travels on a
// contact-request connection (a peer connection that skips the identity
// proof) and what each side does with it.
//
// The requester sends its signed cert with `contactRequest` once the
// connection's handshake ends; the responder checks it, stores it as an
// incoming request (or answers at once when it is already satisfied) and
// later pushes the user's decision with `contactRequestResult`. Because the
// link proves nobody's identity, an answered cert is applied only when it is
// for the identity the request went to and is signed by a key of the
// document the request was made with; a known identity never gets new
// signers that way. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct sorv_connection;
struct sorv_rpc_server;
struct sorv_rpc_server_request;
struct sorv_rpc_client_entry;
struct sorv_contact_request;

// Wrong join codes accepted before the join window closes.
constexpr int SORV_JOIN_MAX_WRONG_CODES = 5;
// The largest cert a core builds (the largest identity document it takes,
// SORV_CERT_DOCUMENT_MAX, is in peer_seam.h: the app API checks it too).
constexpr size_t SORV_CERT_MAX = 3072;
constexpr size_t SORV_CERT_META_MAX = 512;

// Registers `contactRequest` and `contactRequestResult` on the server that
// takes the requests of contact-request connections.
void sorv_contact_request_register(sorv_rpc_server* server);

// The requester's side: sends `contactRequest` with this identity's cert
// and the connection's meta (the peer table's send-contact-request call).
void sorv_core_send_contact_request_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_contact_request_callback(sorv_rpc_client_entry* entry, void* connection, const uint8_t* frame,
                                        size_t len);
// Applies an accepted request on the requesting side, with the responder's
// identity document (already checked by the caller).
void sorv_core_contact_request_outcome(sorv_core_ctx* core, sorv_connection* c, const uint8_t* doc, size_t len);

// The two methods of the contact-request server.
void sorv_c2c_contact_request(sorv_rpc_server_request* req, const uint8_t* args, size_t len);
void sorv_c2c_contact_request_result(sorv_rpc_server_request* req, const uint8_t* args, size_t len);

// The upkeep of the stored requests' links, every 5 seconds from
// sorv_requests_start (peer_seam.h): expiry and retries of the outgoing
// ones, and links whose pushed result was not acknowledged in time.
void sorv_requests_tick(sorv_core_ctx* core, void* context);
// Pushes the decision on the requester's live contact-request link and keeps
// the link until the requester acknowledges it (or refuses it, or the
// acknowledgement is SORV_REQUESTS_RESULT_ACK_SECONDS late). A result that
// is not acknowledged is not lost: the decision stays in the local state (a
// contact or signer added, a declined request kept), and the requester's
// next `contactRequest` is answered from it, with the cert or 460.
void sorv_requests_push_result(sorv_core_ctx* core, sorv_contact_request* req, bool accepted);
