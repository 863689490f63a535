// What the far end of a uTP stream sends a peer connection once both the
// stream's handshake and the link's are done: a stream is opened over an
// in-memory ICE path between two agents of one core, the accepting side's
// record is given a peer connection as an accepted stream is, keyed and
// running with a context that plays the peer (the link's own handshake, with
// its key exchange, is the peer_link target's and costs a thousand times an
// input here), and then the input plays the opener.
//
// Byte 0, bit 0: the accepted stream carries a link that moved onto it from
// a relay, as an ICE slot's stream does once the swap is complete (the
// slot's handlers read it, and its end or error closes the link); else the
// stream was accepted for a link of its own. The rest is a list of records,
// each a kind byte, a 2-byte big-endian length and that many bytes:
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
//   kind 7  the accepting side writes the bytes on its stream, as its link
//           does when it answers (with datagrams lost, the opener's
//           selective acks tell the accepting side what to send again)
//   kind 8  the accepting side's next datagrams are lost as the bits say
//           (least significant bit of the first byte: the next one)
// Queued datagrams are delivered after every record. One core serves every
// input (making a core's pool costs far more than an input): after each,
// both contexts are closed and the core's uTP context made anew, so no input
// meets another's streams. It runs at about a thousand inputs a second: a
// fresh uTP context and handshake per input, and the link contexts' input
// rings, whose pages the pool gives back when a context closes.
#include "fake_utp_path.h"
#include "fuzz_peer.h"
#include "peer/peer.h"
#include "peer/peer_ice.h"

namespace {

enum : uint8_t {
  kForged = 0,
  kSealed = 1,
  kPass = 2,
  kClose = 3,
  kLose = 4,
  kRaw = 5,
  kWrite = 6,
  kAnswer = 7,
  kLoseAnswers = 8,
  kKinds
};

struct Opener {
  std::vector<uint8_t> last;  // the opener's last datagram
  bool lose_next = false;
  std::vector<uint8_t> lose_answers;  // bits of the accepting side's next datagrams to lose
  size_t answers = 0;                 // of its datagrams since the mask was set
};

bool tap(sorv_fake_path*, int from, std::vector<uint8_t>* bytes, void* user) {
  auto* o = static_cast<Opener*>(user);
  if (from != 0) {
    size_t k = o->answers++;
    return k >= o->lose_answers.size() * 8 || !(o->lose_answers[k / 8] & (1u << (k % 8)));
  }
  if (bytes->size() >= 20) o->last = *bytes;
  if (o->lose_next) {
    o->lose_next = false;
    return false;
  }
  return true;
}

// The link's slot once it moved onto the accepted stream: both sides
// swapped, the slot's handlers on the stream.
sorv_ice_conn* swapped_slot(sorv_core_ctx* core, sorv_utp_socket* in, sorv_connection* conn) {
  sorv_ice_conn* slot = &sorv_ice_conn_table(core)[0];
  slot->in_use = 1;
  slot->ice_state = SORV_ICE_READY;
  slot->upgrade_state = SORV_UPGRADE_COMPLETE;
  memcpy(slot->luid, conn->luid, 32);
  memcpy(slot->ruid, conn->ruid, 32);
  slot->utp = in;
  slot->reading_conn = conn;
  slot->incoming_swapped = 1;
  slot->outgoing_swapped = 1;
  sorv_utp_socket_set_callbacks(in, sorv_ice_utp_on_connect, sorv_ice_utp_on_read, sorv_ice_utp_on_writable,
                                sorv_ice_utp_on_error, sorv_ice_utp_on_close, slot);
  return slot;
}

void clear_slot(sorv_ice_conn* slot) {
  free(slot->preswap);
  const int index = slot->index;
  *slot = sorv_ice_conn{};
  slot->index = index;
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
  sorv_utp_socket* pool = sorv_utp_socket_pool_impl(core);
  for (int i = 0; i < SORV_UTP_SOCKETS; i++)
    if (pool[i].user == c && !pool[i].in_use && pool[i].on_read) __builtin_trap();
}

// A slot's stream is a live record, and the link it reads for is the one
// the input plays against, still open.
void require_consistent(const sorv_ice_conn* slot, const sorv_connection* c) {
  if (!slot) return;
  if (slot->utp && !slot->utp->in_use) __builtin_trap();
  if (slot->reading_conn && (slot->reading_conn != c || c->state == SORV_CONN_IDLE)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static sorvfuzz::PeerCore& f = []() -> sorvfuzz::PeerCore& {
    static sorvfuzz::PeerCore core;
    if (sorv_ice_conn_table_init(core.core) != 0) __builtin_trap();
    return core;
  }();
  const bool swapped = data[0] & 0x01;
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
  sorv_core_connection_close_impl(core, rx);
  uint8_t secret[SORV_DH_BYTES];
  for (size_t k = 0; k < sizeof secret; k++) secret[k] = static_cast<uint8_t>(k * 7 + 3);
  sorv_peer_set_keys(conn, secret);
  sorv_ice_conn* slot = swapped ? swapped_slot(core, in, conn) : nullptr;

  for (size_t i = 1; i + 3 <= size;) {
    const uint8_t kind = data[i] % kKinds;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    i += 3 + len;
    sorv_utp_socket* live_out = sorv_utp_socket_pool_impl(core) + out_index;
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
      case kAnswer: {
        sorv_utp_socket* live_in = sorv_fake_path_socket(&path, 1);
        if (live_in) sorv_utp_socket_write(live_in, bytes, len);
        break;
      }
      case kLoseAnswers:
        opener.lose_answers.assign(bytes, bytes + len);
        opener.answers = 0;
        break;
    }
    sorv_fake_path_deliver(&path);
    require_consistent(core, conn);
    require_consistent(slot, conn);
  }

  for (sorv_connection* c : {conn, tx}) {
    if (c->state != SORV_CONN_IDLE) sorv_core_connection_close_impl(core, c);
    sorvfuzz::require_vacant_when_idle(c);
    if (c->state != SORV_CONN_IDLE) __builtin_trap();
  }
  // A slot still naming the link (or its stream) would outlive the uTP
  // context that the next input makes anew.
  if (slot) {
    if (slot->reading_conn) __builtin_trap();
    clear_slot(slot);
  }
  return 0;
}
