// The peer link's readers on bytes of the input's making: the 131-byte hello
// and the key exchange on the accepting and the dialling side, then the
// frames of the encrypted states (the proofs, the handshake, the running
// messages) sealed with the link's own keys, so the input reaches what lies
// behind the tag check. One core kept across inputs (fuzz_core.h), files in
// memory.
//
// Byte 0: bits 0-2 the scene, bit 3 a contact request, bits 4-7 the piece
// size the bytes arrive in (0: all at once).
//   scene 0  accepting side; the rest is what the dialler sends
//   scene 1  dialling side; the rest is what the accepting side answers
//   scene 2+ keyed contexts in an encrypted state; byte 1 names a frame to
//            damage (0: none), the rest is a list of payloads, each a 2-byte
//            big-endian length and its bytes, sealed as the peer would.
// Scenes 0 and 1 run at a few hundred inputs a second at best: each makes
// the key exchange's finite-field public value and secret, two modular
// exponentiations, which no fixture can do ahead of the input.
// Every context that closes is left vacant. On a running link, frames
// sealed with its keys and left whole are never refused.
#include "fuzz_peer.h"

namespace {

using sorvfuzz::Bytes;

struct Sealed {
  int state;
  bool rx_outgoing;
};
constexpr Sealed kSealedStates[] = {
    {SORV_PSTATE_ID_VERIFY_SEND_CLIENT_HASH, true}, {SORV_PSTATE_HANDSHAKE, true},
    {SORV_PSTATE_RUNNING, true},                    {SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH, false},
    {SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY, false}, {SORV_PSTATE_RUNNING, false},
};

void sealed_scene(sorvfuzz::PeerCore& f, const Sealed& s, bool contact_request, size_t chunk, uint8_t damage,
                  const uint8_t* data, size_t size) {
  sorv_connection* tx;
  sorv_connection* rx;
  f.keyed_pair(s.state, s.rx_outgoing, contact_request, &tx, &rx);
  const bool running = s.state == SORV_PSTATE_RUNNING;
  int index = 0;
  size_t i = 0;
  while (i + 2 <= size && rx->state != SORV_CONN_IDLE) {
    size_t len = std::min<size_t>((size_t{data[i]} << 8) | data[i + 1], size - i - 2);
    Bytes frame = f.seal(tx, rx, data + i + 2, len);
    i += 2 + len;
    if (frame.empty()) __builtin_trap();  // the harness's own frame
    const bool damaged = damage != 0 && (damage & 7) == index % 8;
    if (damaged) frame[(damage >> 3) % frame.size()] ^= 0x01;
    f.feed(rx, frame.data(), frame.size(), chunk);
    f.wire(rx).out.clear();
    if (running && !damaged && rx->state == SORV_CONN_IDLE) __builtin_trap();
    if (damaged) return;  // nothing after a damaged frame can be in step
    index++;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int scene = data[0] & 7;
  const bool contact_request = data[0] & 8;
  const size_t chunk = data[0] >> 4 ? (data[0] >> 4) * 9 - 8 : 0;
  sorvfuzz::KeptFixture<sorvfuzz::PeerCore> kept;
  sorvfuzz::PeerCore& f = *kept;
  if (scene >= 2) {
    if (size < 2) return 0;
    const Sealed& s = kSealedStates[(scene - 2) % (sizeof kSealedStates / sizeof kSealedStates[0])];
    sealed_scene(f, s, contact_request, chunk, data[1], data + 2, size - 2);
    return 0;
  }
  static const uint8_t kZero[32] = {};
  sorv_connection* c = scene == 0 ? f.connection(kZero, kZero)
                                  : f.connection(sorvfuzz::local_id().uid, sorvfuzz::remote_id().uid);
  c->contact_request = contact_request ? 1 : 0;
  sorv_link_event(f.core, c, scene == 0 ? SORV_CONN_EV_ACCEPTED : SORV_CONN_EV_CONNECTED);
  sorvfuzz::require_vacant_when_idle(c);
  f.feed(c, data + 1, size - 1, chunk);
  return 0;
}
