// Who the user is, whom the user knows and where this app runs: the page
// methods that forward one call each to the core (`identity.list`,
// `identity.get`, `host.get`, `admin.request`), the peer address of this
// app instance (`peer.self`), and the rendered profiles (`profile.get`,
// `profile.list`).
//
// The core's answers are passed through unchanged, and so are its refusals'
// texts, after the method's name ("identity.get: Identity not found"); the
// outcome of an admin request reaches the page later, as the core's
// "admin.response" signal re-emitted on the page's `signals`. Nothing here
// writes a document or emits a signal.
//
// Thread safety: the task bodies run on the runtime's workers, where a core
// call holds its worker and the core link's lock until the core answers or
// the call's 15 seconds run out; `peer_self` holds the delivering thread the
// same way. Any number may run at once.
#pragma once

#include "base/cbor.hpp"
#include "frame/method_frame.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace identities {

using cbor::CborValue;

inline constexpr const char* kExpectedAdminKind = "expected [kind: string, access?]";

// Forward to the core: [] for the list and the host, [uid] alone for one
// identity, the whole argument array for an admin request.
frame::Answer identity_list(const services::SharedServices& services);
// [uid], through frame::uid_shape().
frame::Answer identity_get(const services::SharedServices& services, const base::Bytes& uid);
frame::Answer host_get(const services::SharedServices& services);
// [kind, access?]: 400 "args must be array" or kExpectedAdminKind; the
// whole array goes on.
page::Shape<page::Text, page::Whole> admin_request_shape();
frame::Answer admin_request(const services::SharedServices& services, const std::string& kind, const CborValue& args);

// Answers inline {hid, sid}: the host id as the core gives it and this
// app's 32-byte service id; 503 "no kernel" without a core link, 503
// "host.get: …" when the core cannot say.
frame::Answer peer_self(const services::SharedServices& services);

// The first profile whose `uid` is the given bytes, or null; 500 "decode: …"
// when its stored content does not convert.
frame::Answer profile_get(const services::RenderedDb& rendered, const base::Bytes& uid);
// Every profile, in the table's order.
frame::Answer profile_list(const services::RenderedDb& rendered);

}  // namespace identities
