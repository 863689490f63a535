// What the far end of a uTP stream sends a peer connection once both the
// stream's handshake and the link's are done: a stream is opened over an
// in-memory ICE path between two agents of one core, the accepting side's
// record is given a peer connection as an accepted stream is, keyed and
// running with a context that plays the peer (the link's own handshake, with
// its key exchange, is the peer_link target's and costs a thousand times an
// input here), and then the input plays the opener.
//
// Byte 0 is ignored (room for options). The rest is a list of records, each
// a kind byte, a 2-byte big-endian length and that many bytes:
//   kind 0  a datagram from the opener: the header of the last one it really
//           sent with the first 20 bytes XORed over it, the rest appended as
//           extensions and payload (all zeros replays that datagram)
//   kind 1  the opener writes the bytes, sealed as the peer's next frame
//   kind 2  a pass of the loop: the clock moves on by the first byte's
//           value in 10 ms steps (0: 1 ms), queued datagrams are delivered
//   kind 3  the opener closes its end
//   kind 4  the next datagram the opener sends is lost
//   kind 5  raw bytes arrive on the accepting agent as they are
//   kind 6  the opener writes the bytes as they are
// Queued datagrams are delivered after every record. One core serves every
// input (making a core's pool costs far more than an input): after each,
// both contexts are closed and the core's uTP context made anew, so no input
// meets another's streams. It runs at about a thousand inputs a second: a
// fresh uTP context and handshake per input, and the link contexts' input
// rings, whose pages the pool gives back when a context closes.
#include "fake_utp_path.h"
#include "fuzz_peer.h"
#include "peer/peer.h"

namespace {

enum : uint8_t { kForged = 0, kSealed = 1, kPass = 2, kClose = 3, kLose = 4, kRaw = 5, kWrite = 6 };

struct Opener {
  std::vector<uint8_t> last;  // the opener's last datagram
  bool lose_next = false;
};

bool tap(sorv_fake_path*, int from, std::vector<uint8_t>* bytes, void* user) {
  auto* o = static_cast<Opener*>(user);
  if (from != 0) return true;
  if (bytes->size() >= 20) o->last = *bytes;
  if (o->lose_next) {
    o->lose_next = false;
    return false;
  }
  return true;
}

// Any record of the pool still pointing at the accepting connection is a
// live one, and the connection's transport is a live record.
void require_consistent(sorv_core_ctx* core, const sorv_connection* c) {
  if (c->state == SORV_CONN_IDLE) {
    sorvfuzz::require_vacant_when_idle(c);
    return;
  }
  if (c->transport) {
    auto* s = static_cast<const sorv_utp_socket*>(c->transport);
    if (!s->in_use) __builtin_trap();
  }
  sorv_utp_socket* pool = sorv_utp_ctx_pool(core);
  for (int i = 0; i < SORV_UTP_SOCKETS; i++)
    if (pool[i].user == c && !pool[i].in_use && pool[i].on_read) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static sorvfuzz::PeerCore f;
  sorv_core_ctx* core = f.core;
  if (core->peer->utp) sorv_utp_ctx_free(core);

  sorv_fake_path path;
  Opener opener;
  path.tap = tap;
  path.tap_user = &opener;
  if (sorv_fake_path_join(&path, core, 0, core, 1) != 0) __builtin_trap();
  sorv_utp_socket *out, *in;
  if (sorv_fake_path_open(&path, &out, &in) != 0) __builtin_trap();  // the harness's own stream
  const int out_index = out->index;
  sorv_utp_on_accept(core, in, nullptr);
  auto* conn = static_cast<sorv_connection*>(in->user);
  if (!conn || conn->transport != in) __builtin_trap();
  // The accepted connection takes the place of the keyed pair's receiving
  // side, which goes back to the pool unused.
  sorv_connection *tx, *rx;
  f.keyed_pair(SORV_PSTATE_RUNNING, false, false, &tx, &rx);
  conn->state = rx->state;
  conn->protocol_state = rx->protocol_state;
  conn->transport_state = rx->transport_state;
  conn->outgoing = rx->outgoing;
  memcpy(conn->luid, rx->luid, 32);
  memcpy(conn->ruid, rx->ruid, 32);
  memcpy(conn->local_signer_id, rx->local_signer_id, 32);
  memcpy(conn->remote_signer_id, rx->remote_signer_id, 32);
  sorv_link_close(core, rx);
  uint8_t secret[SORV_DH_BYTES];
  for (size_t k = 0; k < sizeof secret; k++) secret[k] = static_cast<uint8_t>(k * 7 + 3);
  sorv_peer_set_keys(conn, secret);

  for (size_t i = 1; i + 3 <= size;) {
    const uint8_t kind = data[i] % 7;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    i += 3 + len;
    sorv_utp_socket* live_out = sorv_utp_ctx_pool(core) + out_index;
    const bool out_open = live_out->in_use && live_out->ice_agent == sorv_fake_path_agent(&path, 0);
    switch (kind) {
      case kForged: {
        if (opener.last.size() < 20) break;
        std::vector<uint8_t> d(opener.last.begin(), opener.last.begin() + 20);
        for (size_t k = 0; k < std::min<size_t>(len, 20); k++) d[k] ^= bytes[k];
        if (len > 20) d.insert(d.end(), bytes + 20, bytes + len);
        sorv_fake_path_arrive(&path, 1, d.data(), d.size());
        break;
      }
      case kSealed: {
        if (!out_open || conn->state == SORV_CONN_IDLE) break;
        sorvfuzz::Bytes wire = f.seal(tx, conn, bytes, len);
        if (wire.empty()) __builtin_trap();  // the harness's own frame
        sorv_utp_socket_write(live_out, wire.data(), wire.size());
        break;
      }
      case kWrite:
        if (out_open) sorv_utp_socket_write(live_out, bytes, len);
        break;
      case kPass:
        f.mono_now += len ? int64_t{bytes[0]} * 10000 : 1000;
        sorv_fake_path_pass(&path);
        break;
      case kClose:
        if (out_open) sorv_utp_socket_close(core, live_out);
        break;
      case kLose:
        opener.lose_next = true;
        break;
      case kRaw:
        sorv_fake_path_arrive(&path, 1, bytes, len);
        break;
    }
    sorv_fake_path_deliver(&path);
    require_consistent(core, conn);
  }

  for (sorv_connection* c : {conn, tx}) {
    if (c->state != SORV_CONN_IDLE) sorv_link_close(core, c);
    sorvfuzz::require_vacant_when_idle(c);
    if (c->state != SORV_CONN_IDLE) __builtin_trap();
  }
  return 0;
}
