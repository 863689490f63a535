// The move of a relayed peer link onto its ICE slot's uTP stream, on what
// the other end sends: the swap request and the frames that follow it over
// uTP (held back in the pre-swap buffer until the relay's last frame has been
// read), and the relay's frames up to that last frame. The link is keyed and
// running, so sealed frames reach the link's reader on either path.
//
// Byte 0: bits 0-3 the piece size uTP bytes arrive in (0: as given, else
// n * 7), bit 4: the slot already swapped its incoming side (the stream is
// read by the link at once). The rest is a list of records, each a kind
// byte, a 2-byte big-endian length and that many bytes:
//   kind 0  raw bytes over uTP (the swap request is the first 11)
//   kind 1  a payload the peer seals, over uTP
//   kind 2  a payload the peer seals, over the relay
//   kind 3  the peer's last frame on the relay (the bytes are ignored)
// Frames are sealed with the peer's outgoing key in the order the peer sends
// them (the relay's up to the last frame, then the uTP ones) and delivered in
// the input's order. The core's pre-swap buffer holds kPreswapLimit bytes
// here rather than 64 MiB, so an input can send more than it holds (the
// slot fails and the link closes) without that much memory per input. One core serves every input (tearing a core's pool down
// and making it again costs over ten times what an input does): after each
// input both contexts are closed, which leaves them vacant, and the ICE slot
// is cleared, so no input meets another's state.
#include "fuzz_peer.h"
#include "peer/peer_ice.h"
#include "peer/peer_state.h"

namespace {

using sorvfuzz::Bytes;

enum : uint8_t { kUtpRaw = 0, kUtpSealed = 1, kRelaySealed = 2, kRelayLast = 3 };
constexpr uint64_t kPreswapLimit = 8192;

void utp_read(sorv_core_ctx* core, sorv_ice_conn* slot, const uint8_t* data, size_t len, size_t piece) {
  size_t step = piece ? piece : std::max<size_t>(len, 1);
  for (size_t i = 0; i < len && slot->in_use; i += step)
    sorv_ice_utp_on_read(core, nullptr, data + i, std::min(step, len - i), slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t piece = (data[0] & 0x0f) * 7;
  const bool swapped_in = data[0] & 0x10;
  static sorvfuzz::PeerCore& f = [] () -> sorvfuzz::PeerCore& {
    static sorvfuzz::PeerCore core;
    if (sorv_ice_conn_table_init(core.core) != 0) __builtin_trap();
    core.core->peer->preswap_limit = kPreswapLimit;
    return core;
  }();
  sorv_connection* tx;
  sorv_connection* rx;
  f.keyed_pair(SORV_PSTATE_RUNNING, true, false, &tx, &rx);
  rx->relayed = 1;

  sorv_ice_conn* slot = &sorv_ice_conn_table(f.core)[0];
  slot->in_use = 1;
  slot->ice_state = SORV_ICE_CONNECTED;
  memcpy(slot->luid, rx->luid, 32);
  memcpy(slot->ruid, rx->ruid, 32);
  slot->relay_conn = rx;
  slot->upgrade_state = SORV_UPGRADE_NONE;
  if (swapped_in) {
    slot->swap_target = rx;
    slot->reading_conn = rx;
    slot->incoming_swapped = 1;
    slot->upgrade_state = SORV_UPGRADE_SENT_LAST;
  }

  // The peer seals its frames in the order it sends them: the relay's,
  // ending with the last frame, then those on uTP; they arrive in the
  // input's order, so uTP frames may overtake the relay.
  struct Record {
    uint8_t kind;
    const uint8_t* bytes;
    size_t len;
    Bytes wire;
  };
  std::vector<Record> records;
  for (size_t i = 1; i + 3 <= size;) {
    size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    records.push_back(Record{static_cast<uint8_t>(data[i] & 3), data + i + 3, len, {}});
    i += 3 + len;
  }
  for (bool relay_side : {true, false}) {
    for (Record& r : records) {
      if (r.kind == kUtpRaw || (r.kind != kUtpSealed) != relay_side) continue;
      if (r.kind == kRelayLast) {
        f.wire(tx).out.clear();
        if (sorv_ice_send_last_frame(tx) != 0) __builtin_trap();
        r.wire = f.wire(tx).out;
      } else {
        r.wire = f.seal(tx, rx, r.bytes, r.len);
        if (r.wire.empty()) __builtin_trap();  // the harness's own frame
      }
    }
  }
  for (const Record& r : records) {
    if (rx->state == SORV_CONN_IDLE || !slot->in_use) break;
    if (r.kind == kUtpRaw)
      utp_read(f.core, slot, r.bytes, r.len, piece);
    else if (r.kind == kUtpSealed)
      utp_read(f.core, slot, r.wire.data(), r.wire.size(), piece);
    else
      f.feed(rx, r.wire.data(), r.wire.size(), 0);
    f.wire(rx).out.clear();
    if (slot->pending_utp_bytes > kPreswapLimit) __builtin_trap();
  }
  for (sorv_connection* c : {rx, tx}) {
    sorv_link_close(f.core, c);
    sorvfuzz::require_vacant_when_idle(c);
    if (c->state != SORV_CONN_IDLE) __builtin_trap();
  }
  free(slot->preswap);
  const int index = slot->index;
  *slot = sorv_ice_conn{};
  slot->index = index;
  return 0;
}
