// What a peer sends on a contact-request link. The first byte picks the
// method (a request to this core, a result pushed to it, or the answer to
// its own request) and what the core holds before (contact_request_keys.h);
// the rest is the request's "args" value, or the whole answer frame. One
// core kept across inputs (fuzz_core.h), its own identity Bob's, the link's
// other end Carol's.
#include "contact_request_keys.h"
#include "peer/contact_request.h"
#include "core.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_c2c.h"
#include "peer/peer_link.h"
#include "store/requests_db.h"
#include "peer/rpc.h"

namespace {

using sorvfuzz::Bytes;

ssize_t keep(sorv_connection*, const uint8_t*, size_t len) { return static_cast<ssize_t>(len); }

void put_identity(sorv_core_ctx* core, const uint8_t uid[32], const char* name, const sorvfuzz::FuzzKey& key,
                  bool with_private) {
  sorv_identity rec{};
  memcpy(rec.uid, uid, 32);
  snprintf(rec.name, sizeof rec.name, "%s", name);
  memcpy(rec.signers[0].pubkey, key.pub, 32);
  if (with_private) {
    memcpy(rec.signers[0].privkey, key.priv, 64);
    rec.signers[0].has_privkey = 1;
    rec.has_privkey = 1;
  }
  rec.signer_count = 1;
  sorv_identity_put(core, &rec);
}

sorvfuzz::Bytes outgoing_cert() {
  sorvfuzz::Bytes doc = sorvfuzz::carol_document();
  return sorvfuzz::cbor(
      [&](sorv_cbor_writer& w) { sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size()); });
}

// Bob's core, with Carol as his contact or not. The rest of what the flags
// ask for (the join window, Bob's own request) is set before each input and
// taken back after it, so the one core serves both ways.
class RequestCore : public sorvfuzz::FuzzCore {
 public:
  explicit RequestCore(bool carol_contact) {
    init_connections(false);
    sorv_c2c_init_impl(core);
    put_identity(core, sorvfuzz::kBobUid, "bob", sorvfuzz::bob_key(), true);
    if (carol_contact) {
      put_identity(core, sorvfuzz::kCarolUid, "carol", sorvfuzz::carol_key(), false);
      sorv_identity_add_contact(core, sorvfuzz::kBobUid, sorvfuzz::kCarolUid);
    }
    // A request stored and dropped once: the requests' file and their tick
    // timer exist from then on, as after most inputs.
    sorvfuzz::Bytes cert = outgoing_cert();
    sorv_requests_add_outgoing(core, sorvfuzz::kBobUid, cert.data(), cert.size(), nullptr, 0);
    drop_requests();
  }
  bool back_to_kept_state() {
    if (sorv_identity* bob = sorv_identity_find(core, sorvfuzz::kBobUid)) sorv_identity_join_disable(bob);
    drop_requests();
    return FuzzCore::back_to_kept_state();
  }

 private:
  void drop_requests() {
    while (sorv_requests_first(core)) sorv_requests_remove(core, sorv_requests_first(core));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvfuzz;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const bool carol_contact = flags & kFlagCarolContact;
  KeptFixture<RequestCore, 2> kept(carol_contact ? 1 : 0, carol_contact);
  sorv_core_ctx* core = kept->core;
  if (flags & kFlagJoinWindow) {
    sorv_identity* bob = sorv_identity_find(core, kBobUid);
    bob->join_enabled = 1;
    memcpy(bob->join_code, kJoinCode, sizeof kJoinCode);
  }
  if (flags & kFlagOutgoing) {
    Bytes cert = outgoing_cert();
    sorv_requests_add_outgoing(core, kBobUid, cert.data(), cert.size(), nullptr, 0);
  }
  const int mode = flags & kModeMask;
  sorv_connection* c = sorv_core_connection_alloc(core, kBobUid, kCarolUid);
  if (!c) __builtin_trap();
  // Not a socket: the close leaves the transport alone.
  c->transport_kind = SORV_TRANSPORT_KIND_UTP;
  sorv_core_connection_set_send(core, c, keep, nullptr);
  uint8_t secret[SORV_DH_BYTES] = {};
  sorv_peer_set_keys(c, secret);
  c->contact_request = 1;
  c->outgoing = mode == 1 || mode == 2;
  c->protocol_state = SORV_PSTATE_RUNNING;
  c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
  if (flags & kFlagJoinMeta) {
    Bytes meta = join_meta(kJoinCode);
    c->meta = static_cast<uint8_t*>(malloc(meta.size()));
    memcpy(c->meta, meta.data(), meta.size());
    c->meta_len = meta.size();
  }
  if (mode == 2) {
    sorv_core_send_contact_request_impl(core, c);
    sorv_rpc_client_receive(&c->client, c, data + 1, size - 1);
  } else {
    Bytes req = sorvfuzz::request(mode == 1 ? "contactRequestResult" : "contactRequest", data + 1, size - 1, 1);
    sorv_rpc_server_receive(core->peer->c2c_insecure_server, c, c, req.data(), req.size());
  }
  // Whatever the input did, the stored requests stay within the caps.
  int incoming = 0;
  for (sorv_contact_request* r = sorv_requests_first(core); r; r = r->next) incoming += r->dir == SORV_REQ_INCOMING;
  if (incoming > 1) __builtin_trap();
  return 0;
}
