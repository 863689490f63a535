// The codes the core's error replies {code, msg} carry, to apps and to other
// cores, written once. They are the core's own numbering, not HTTP statuses
// (some values coincide), and apps pass them on unchanged: each keeps the
// value it has on the wire. Where one value serves several families of
// refusals, its comment says which.
//
// Constants only; any thread.
#pragma once

enum sorv_wire_code : int {
  // The RPC engine's own.
  // An unknown method ("Command not found or permission denied."); the
  // identity methods that take a bare uid (export, the join window) and a
  // malformed join code answer it too.
  SORV_CODE_UNKNOWN_METHOD = 8,
  // A method name too long, or no room left for the request.
  SORV_CODE_NO_ROOM = 63,
  // The server's permission callback refused the call.
  SORV_CODE_DENIED = 200,

  // The app API's and the core-to-core methods'.
  SORV_CODE_NO_SUCH_CONNECTION = 39,     // connection.apps: no such connection
  SORV_CODE_BAD_SEND_ARGS = 41,          // a core-to-core send's arguments
  SORV_CODE_BAD_IMPORT = 76,             // an imported identity's arguments or document
  SORV_CODE_NOT_SAVED = 201,             // an imported identity could not be saved
  SORV_CODE_ALREADY_EXISTS = 202,        // an imported identity exists already
  SORV_CODE_WRITE_FAILED = 303,          // "Failed writing response." of the inspection and relay methods
  SORV_CODE_DISCOVERY_FAILED = 304,      // a nearby or DHT lookup, or a dial from it, came to nothing
  SORV_CODE_CBOR_FAILED = 305,           // "Failed writing cbor."
  SORV_CODE_BAD_RELAY_ARGS = 306,        // host.skipConnectionAcl's and the relay methods' arguments
  SORV_CODE_BAD_DISCOVERY_ARGS = 307,    // the nearby and DHT methods' arguments
  SORV_CODE_BAD_PEER = 311,              // peer.send: its arguments, or no connection to the peer
  SORV_CODE_LOCAL_DELIVERY = 312,        // peer.send: delivery to a service on this host failed
  SORV_CODE_BAD_META = 340,              // a contact request's meta data
  SORV_CODE_BAD_CONNECTION_ARGS = 343,   // connection arguments; an identity export failed
  SORV_CODE_REPLY_FAILED = 344,          // "Failed writing response." of the identity methods; a bad connection index
  SORV_CODE_BAD_SIGNING_ARGS = 345,      // signing and verification arguments; a contact request's certificate
  SORV_CODE_BAD_CERT = 351,              // what a contact request's certificate holds
  SORV_CODE_NO_SUCH_REQUEST = 356,       // no such contact request
  SORV_CODE_BAD_ARGS = 400,              // argument errors (most methods)
  SORV_CODE_FORBIDDEN = 403,             // "Admin permission required", "Identity not granted" and other refusals
  SORV_CODE_NOT_FOUND = 404,             // unknown identity, signer, pin, app or request
  SORV_CODE_CONFLICT = 409,              // ICE: the path is up or being made already
  SORV_CODE_DECLINED = 460,              // a contact request declined before
  SORV_CODE_INTERNAL = 500,              // internal failures (allocation, persistence, encoding)
  SORV_CODE_BAD_REQUEST_ARGS = 501,      // a core's contact request is not a map
  SORV_CODE_BAD_REQUEST_CONTENT = 502,   // a core's contact request or its result: a missing or bad field
  SORV_CODE_BAD_REQUEST_SIGNATURES = 503,  // a core's contact request has no signatures array
  SORV_CODE_OUT_BUFFER_FULL = 507,       // "Out buffer full, wait for writable"
};
