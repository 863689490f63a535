// The move of an authenticated peer connection from its relay onto the uTP
// stream of its ICE slot. Each direction switches at a marker, the last
// frame (an empty encrypted frame of type 1), so that no frame is lost or
// reordered: the sender ends its relay stream with it and sends everything
// after it on uTP; the receiver reads the relay up to it and the uTP stream
// after it, holding back uTP bytes that arrive early (the pre-swap buffer).
//
// The last frame leaves behind whatever the relay transport still holds of
// an earlier frame, and the send routine switches to uTP only once all of
// that has been written: a frame cut in two across the transports would
// break the peer's frame stream.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "peer_seam.h"
#include "peer_c2c.h"
#include "peer_ice.h"
#include "peer_link.h"
#include "peer_state.h"
#include "utp_transport.h"

namespace {

sorv_ice_conn* slots(sorv_core_ctx* core) { return sorv_ice_conn_table(core); }

sorv_ice_conn* slot_of(void* user) { return static_cast<sorv_ice_conn*>(user); }

// A null pointer counts as not connected, so callers can test a slot's pointer directly.
bool connected(const sorv_connection* c) { return c && c->state == SORV_CONN_CONNECTED; }

// Both directions are on uTP: the relay session's socket is closed and its
// handle freed, the stream becomes the connection's transport, and what
// waited behind the swap may go.
void complete(sorv_core_ctx* core, sorv_ice_conn* s) {
  // Read before the slot lets go of it below; with no target the slot just becomes ready.
  sorv_connection* c = s->swap_target;
  s->ice_state = SORV_ICE_READY;
  s->upgrade_state = SORV_UPGRADE_COMPLETE;
  s->swap_target = nullptr;
  if (!c) return;
  // Only a TCP relay handle is closed and freed here, and this must happen before the transport
  // pointer is overwritten with the uTP socket.
  if (c->transport_kind == SORV_TRANSPORT_KIND_TCP && c->transport) {
    auto* h = static_cast<sorv_tcp_handle*>(c->transport);
    if (h->sock >= 0) close(h->sock);
    free(h);
  }
  c->transport_kind = SORV_TRANSPORT_KIND_UTP;
  c->transport = s->utp;
  c->swapped_output = nullptr;
  c->relay_client = nullptr;
  c->relayed = 0;
  // The tail of a partly written frame has to leave first, so the queued work is not released
  // while one is waiting.
  if (c->pending) return;
  if (sorv_c2c_drain(core, c) && connected(c)) core->peer_calls.writable(core, c);
}

// Switches the receiving direction. Setting reading_conn and incoming_swapped together is what
// lets sorv_ice_drain_preswap and sorv_ice_utp_on_read hand uTP bytes to the connection. If the
// sending direction went first, this call also completes the move.
void incoming_swap(sorv_core_ctx* core, sorv_ice_conn* s) {
  sorv_connection* c = s->swap_target;
  if (!connected(c)) {
    s->upgrade_state = SORV_UPGRADE_NONE;
    return;
  }
  sorv_platform_printf(core, "ICE UPGRADE: incoming-swap relay\xE2\x86\x92uTP (luid=%02x%02x ruid=%02x%02x)\n",
                       c->luid[0], c->luid[1], c->ruid[0], c->ruid[1]);
  s->reading_conn = c;
  s->incoming_swapped = 1;
  if (s->outgoing_swapped) complete(core, s);
  // What came early on uTP follows the relay's data now.
  if (s->pending_utp_bytes && connected(c)) sorv_core_connection_process_input(core, c);
}

// Switches the sending direction, at most once per slot. It expects the last frame to be already
// written or queued on the relay, since whatever is sent after this goes to uTP.
void outgoing_swap(sorv_core_ctx* core, sorv_ice_conn* s) {
  if (s->outgoing_swapped) return;
  sorv_connection* c = s->swap_target;
  if (!connected(c)) {
    s->upgrade_state = SORV_UPGRADE_NONE;
    return;
  }
  // Part of a frame still waits for the relay. The switch is put off, and sorv_ice_output_drained
  // calls here again once that has gone.
  if (c->pending) {
    s->swap_after_drain = 1;
    return;
  }
  s->swap_after_drain = 0;
  sorv_platform_printf(core, "ICE UPGRADE: outgoing-swap relay\xE2\x86\x92uTP (luid=%02x%02x ruid=%02x%02x)\n",
                       c->luid[0], c->luid[1], c->ruid[0], c->ruid[1]);
  // The uTP socket goes into swapped_output, not transport, because the relay is still being read
  // until the incoming side has switched too; complete then moves it over.
  c->swapped_output = s->utp;
  c->send = sorv_write_to_utp;
  c->output_pending = 0;
  s->outgoing_swapped = 1;
  if (s->incoming_swapped) complete(core, s);
}

// Leaves the connection itself as it is. Clearing swap_target keeps later searches by target from
// finding this slot; a caller whose connection cannot go on must close it separately.
void fail_slot(sorv_ice_conn* s) {
  s->swap_target = nullptr;
  s->ice_state = SORV_ICE_FAILED;
}

uint64_t preswap_limit(const sorv_core_ctx* core) {
  return core->peer->preswap_limit ? core->peer->preswap_limit : SORV_ICE_PRESWAP_MAX;
}

// Appends to the pre-swap buffer; false when it cannot hold the bytes.
bool buffer_preswap(sorv_core_ctx* core, sorv_ice_conn* s, const uint8_t* data, size_t len) {
  // Nothing to add is a success and allocates nothing.
  if (len == 0) return true;
  const uint64_t limit = preswap_limit(core);
  uint64_t need = s->pending_utp_bytes + len;
  if (need > limit) {
    sorv_platform_printf(core, "ICE UPGRADE: pre-swap uTP data over %llu bytes\n", static_cast<unsigned long long>(limit));
    return false;
  }
  // Capacity starts at 4096 and doubles until the bytes fit: with nothing allocated and 5000 bytes
  // needed it becomes 8192.
  if (need > s->preswap_cap) {
    uint64_t cap = s->preswap_cap ? s->preswap_cap : 4096;
    while (cap < need) cap *= 2;
    // The need was already checked against the limit, so a capacity cut down to the limit still
    // holds it.
    if (cap > limit) cap = limit;
    // The result goes into its own pointer, so on failure the slot still owns its old buffer and
    // the bytes in it.
    auto* grown = static_cast<uint8_t*>(realloc(s->preswap, cap));
    if (!grown) {
      sorv_platform_printf(core, "ICE UPGRADE: out of memory buffering pre-swap uTP data\n");
      return false;
    }
    s->preswap = grown;
    s->preswap_cap = cap;
  }
  memcpy(s->preswap + s->pending_utp_bytes, data, len);
  s->pending_utp_bytes = need;
  return true;
}

// Bytes that cannot be held break the frames they belong to: the slot
// fails and the connection they were for closes.
void preswap_overflow(sorv_core_ctx* core, sorv_ice_conn* s) {
  // Chosen before fail_slot, which clears swap_target. Before the incoming switch only swap_target
  // names the connection.
  sorv_connection* c = s->reading_conn ? s->reading_conn : s->swap_target;
  fail_slot(s);
  if (c && c->state != SORV_CONN_IDLE) sorv_core_connection_close(core, c);
}

// Collects the peer's swap request, three fixed bytes and an 8-byte token, which may arrive over
// several reads. Once whole, it picks the relayed connection, sends our last frame on the relay
// and switches the sending direction.
void read_swap_request(sorv_core_ctx* core, sorv_ice_conn* s, const uint8_t* data, size_t len) {
  size_t take = SORV_SWAP_REQUEST_BYTES - static_cast<size_t>(s->swap_request_len);
  if (take > len) take = len;
  memcpy(s->swap_request + s->swap_request_len, data, take);
  s->swap_request_len += static_cast<int>(take);
  // Still incomplete: the upgrade state stays as it was, so the next read comes back here and
  // continues at swap_request_len.
  if (s->swap_request_len < static_cast<int>(SORV_SWAP_REQUEST_BYTES)) return;
  if (memcmp(s->swap_request, "S.\x14", 3) != 0) {
    sorv_platform_printf(core, "ICE UPGRADE: malformed swap request\n");
    fail_slot(s);
    return;
  }
  sorv_connection* c = sorv_ice_find_relayed_by_token(core, s->luid, s->ruid, s->swap_request + 3);
  if (!c) {
    sorv_platform_printf(core, "ICE UPGRADE: swap request names no relayed connection\n");
    fail_slot(s);
    return;
  }
  s->swap_target = c;
  memcpy(s->swap_token, s->swap_request + 3, 8);
  s->upgrade_started = sorv_core_time(core);
  // Must come before outgoing_swap, while the connection's send routine still writes to the relay.
  if (sorv_ice_send_last_frame(c) != 0) {
    fail_slot(s);
    return;
  }
  s->upgrade_state = SORV_UPGRADE_SENT_LAST;
  outgoing_swap(core, s);
  // Bytes behind the request in the same read already belong to the peer's frame stream. They are
  // kept until the relay has been read up to its last frame.
  if (len > take && !buffer_preswap(core, s, data + take, len - take)) preswap_overflow(core, s);
}

}  // namespace

void sorv_ice_swap_token(const sorv_connection* c, uint8_t token[8]) { memcpy(token, c->swap_token, 8); }

// Seals the marker frame and sends it, or queues it, on the connection's current transport.
// Returns 0 once the frame is sent or queued and -1 on failure; the callers then fail the slot.
int sorv_ice_send_last_frame(sorv_connection* c) {
  if (!connected(c) || !c->keyed || !c->send) return -1;
  uint8_t frame[SORV_LAST_FRAME_BYTES] = {0x21, 0x00, 0x00, 0x00, 0x10};
  // The payload is empty, so sealing writes only its authentication tag, behind the five header
  // bytes.
  if (sorv_frame_seal(&c->out_gcm, c->out_iv, nullptr, 0, nullptr, frame + 5) != 0) return -1;
  if (c->pending) {
    // Behind the rest of a frame the transport took in part.
    uint32_t rest = c->pending_len - c->pending_written;
    // The unwritten rest and the marker are joined in a new buffer. With 100 bytes pending and 60
    // written, 40 are copied, the marker follows them, and the written count restarts at 0. If the
    // allocation fails, the old buffer is untouched.
    auto* joined = static_cast<uint8_t*>(malloc(rest + sizeof frame));
    if (!joined) return -1;
    memcpy(joined, c->pending + c->pending_written, rest);
    memcpy(joined + rest, frame, sizeof frame);
    free(c->pending);
    c->pending = joined;
    c->pending_len = rest + static_cast<uint32_t>(sizeof frame);
    c->pending_written = 0;
    // The frame is now committed to the stream, so the IV moves on; GCM must not seal two frames
    // with the same key and IV.
    sorv_peer_iv_next(c->out_iv);
    return 0;
  }
  ssize_t n = c->send(c, frame, sizeof frame);
  if (n < 0) return -1;
  sorv_peer_iv_next(c->out_iv);
  c->bytes_out += static_cast<uint32_t>(n);
  // A short write keeps the whole frame with the written count as offset. The pending buffer then
  // makes outgoing_swap wait until the rest is out.
  if (static_cast<size_t>(n) < sizeof frame) {
    c->pending = static_cast<uint8_t*>(malloc(sizeof frame));
    if (!c->pending) return -1;
    memcpy(c->pending, frame, sizeof frame);
    c->pending_len = sizeof frame;
    c->pending_written = static_cast<uint32_t>(n);
    c->output_pending = 1;
  }
  return 0;
}

// Finds the connection a swap request means. Both ids and the token must match, and the connection
// must be connected, keyed and still relayed; otherwise the result is null.
sorv_connection* sorv_ice_find_relayed_by_token(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                                const uint8_t token[8]) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (!connected(c) || !c->relayed || !c->keyed) continue;
    if (memcmp(c->luid, luid, 32) || memcmp(c->ruid, ruid, 32)) continue;
    uint8_t t[8];
    sorv_ice_swap_token(c, t);
    if (!memcmp(t, token, 8)) return c;
  }
  return nullptr;
}

// True between the request or last frame and the end of the move. A completed or failed slot no
// longer matches, because its swap_target has been cleared.
bool sorv_ice_upgrade_in_progress(sorv_core_ctx* core, const sorv_connection* c) {
  sorv_ice_conn* t = slots(core);
  for (int i = 0; t && i < SORV_ICE_CONNS; i++)
    if (t[i].in_use && t[i].swap_target == c &&
        (t[i].upgrade_state == SORV_UPGRADE_SENT_UPGRADE || t[i].upgrade_state == SORV_UPGRADE_SENT_LAST))
      return true;
  return false;
}

// Moves early uTP bytes into the connection's input ring, as many as fit, and returns how many. It
// gives 0 until the incoming direction has switched, so these bytes cannot overtake relay data.
size_t sorv_ice_drain_preswap(sorv_core_ctx* core, sorv_connection* c) {
  sorv_ice_conn* t = slots(core);
  for (int i = 0; t && i < SORV_ICE_CONNS; i++) {
    sorv_ice_conn& s = t[i];
    if (!s.in_use || s.reading_conn != c || !s.incoming_swapped || !s.pending_utp_bytes || !connected(c)) continue;
    int64_t room = sorv_core_connection_rx_free(core, c);
    if (room <= 0) return 0;
    // With room for 1000 bytes and 1500 held, 1000 are fed and the other 500 move to the front of
    // the buffer for a later call.
    size_t n = static_cast<uint64_t>(room) < s.pending_utp_bytes ? static_cast<size_t>(room)
                                                                  : static_cast<size_t>(s.pending_utp_bytes);
    sorv_core_connection_feed(core, c, s.preswap, n);
    s.pending_utp_bytes -= n;
    if (s.pending_utp_bytes) {
      memmove(s.preswap, s.preswap + n, static_cast<size_t>(s.pending_utp_bytes));
    } else {
      free(s.preswap);
      s.preswap = nullptr;
      s.preswap_cap = 0;
    }
    return n;
  }
  return 0;
}

// Resumes a sending switch that was put off. outgoing_swap checks the pending bytes again, so a
// call that comes too soon only waits once more.
void sorv_ice_output_drained(sorv_core_ctx* core, sorv_connection* c) {
  sorv_ice_conn* t = slots(core);
  for (int i = 0; t && i < SORV_ICE_CONNS; i++)
    if (t[i].in_use && t[i].swap_after_drain && t[i].swap_target == c) outgoing_swap(core, &t[i]);
}

// The upgrade state tells the two ends apart. The end that sent the request still owes its last
// frame and switches both directions here; the end that answered sent its own in read_swap_request
// and has only the incoming direction left.
void sorv_ice_swap_to_utp(sorv_core_ctx* core, sorv_connection* c) {
  sorv_ice_conn* t = slots(core);
  sorv_ice_conn* s = nullptr;
  for (int i = 0; t && i < SORV_ICE_CONNS; i++)
    if (t[i].in_use && t[i].swap_target == c) {
      s = &t[i];
      break;
    }
  if (!s) return;
  if (s->upgrade_state == SORV_UPGRADE_SENT_UPGRADE) {
    if (sorv_ice_send_last_frame(c) != 0) {
      fail_slot(s);
      return;
    }
    outgoing_swap(core, s);
    // If the sending switch had to wait for the relay, this call does not complete the move;
    // outgoing_swap does so later, after the drain.
    if (!s->incoming_swapped) incoming_swap(core, s);
  } else if (s->upgrade_state == SORV_UPGRADE_SENT_LAST) {
    if (!s->incoming_swapped) incoming_swap(core, s);
  }
}

// Prepares the slot once the uTP stream is up. Only the end that sorv_ice_compare_roles ranks
// higher sends the swap request; the other stays in the NONE state with an empty request buffer,
// which makes its next read parse one.
void sorv_ice_utp_on_connect(sorv_core_ctx* core, sorv_utp_socket* u, void* user) {
  sorv_ice_conn* s = slot_of(user);
  if (!s || !s->in_use) return;
  sorv_connection* c = s->relay_conn;
  if (!connected(c)) {
    s->ice_state = SORV_ICE_FAILED;
    return;
  }
  sorv_ice_swap_token(c, s->swap_token);
  s->swap_target = c;
  s->upgrade_started = sorv_core_time(core);
  if (sorv_ice_compare_roles(core, s) > 0) {
    uint8_t req[SORV_SWAP_REQUEST_BYTES] = {'S', '.', 0x14};
    memcpy(req + 3, s->swap_token, 8);
    // A short write counts as failure, since the rest of the request is not kept for another try.
    if (sorv_utp_socket_write(u, req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
      fail_slot(s);
      return;
    }
    s->upgrade_state = SORV_UPGRADE_SENT_UPGRADE;
  } else {
    s->upgrade_state = SORV_UPGRADE_NONE;
    s->swap_request_len = 0;
  }
}

// Incoming uTP bytes go one of three ways: into the swap request while none has been accepted,
// into the pre-swap buffer while the relay is still being read, and to the connection after the
// incoming switch.
void sorv_ice_utp_on_read(sorv_core_ctx* core, sorv_utp_socket*, const uint8_t* data, size_t len, void* user) {
  sorv_ice_conn* s = slot_of(user);
  if (!s || !s->in_use || s->ice_state == SORV_ICE_FAILED) return;
  if (s->upgrade_state == SORV_UPGRADE_NONE && !s->incoming_swapped) {
    read_swap_request(core, s, data, len);
    return;
  }
  if (s->incoming_swapped && s->reading_conn) {
    sorv_connection* c = s->reading_conn;
    // Direct feeding needs an empty buffer, or new bytes would overtake held ones, and room for
    // the whole read. Otherwise the bytes queue behind those already held.
    if (!s->pending_utp_bytes && sorv_core_connection_rx_free(core, c) >= static_cast<int64_t>(len)) {
      sorv_core_connection_feed(core, c, data, len);
    } else if (!buffer_preswap(core, s, data, len)) {
      preswap_overflow(core, s);
      return;
    }
    sorv_core_connection_process_input(core, c);
    // Processing the input can change the connection, so its state is tested again before flushing
    // output.
    if (connected(c) && (c->output_pending || c->pending) && c->send) sorv_core_connection_flush(core, c);
    return;
  }
  if (!buffer_preswap(core, s, data, len)) preswap_overflow(core, s);
}

void sorv_ice_utp_on_writable(sorv_core_ctx* core, sorv_utp_socket* u, void* user) {
  sorv_ice_conn* s = slot_of(user);
  if (!s || !s->in_use) return;
  sorv_connection* c = s->reading_conn ? s->reading_conn : s->swap_target;
  if (!connected(c) || !c->output_pending) return;
  // The stream is swapped_output while only sending has switched, and transport after completion.
  // If it is neither, output still goes to the relay and room on uTP does not matter.
  if (c->swapped_output == u || c->transport == u) sorv_core_connection_flush(core, c);
}

namespace {

// Detaches the slot from a stream that has ended. A connection already reading from it is closed
// with an event; one that has not reached the incoming switch is not touched here.
void stream_gone(sorv_core_ctx* core, sorv_ice_conn* s, int state) {
  if (sorv_connection* c = s->reading_conn) {
    s->reading_conn = nullptr;
    c->state = SORV_CONN_CLOSING;
    c->transport = nullptr;
    sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
  }
  s->utp = nullptr;
  s->pending_close = 1;
  s->ice_state = state;
}

// These codes are the uTP layer's own, not errno values; the names serve the log only.
const char* error_name(int e) {
  switch (e) {
    case 0: return "ECONNREFUSED";
    case 1: return "ECONNRESET";
    case 2: return "ETIMEDOUT";
    default: return "UNKNOWN";
  }
}

}  // namespace

void sorv_ice_utp_on_error(sorv_core_ctx* core, sorv_utp_socket*, int error, void* user) {
  sorv_ice_conn* s = slot_of(user);
  if (!s || !s->in_use) return;
  // Fetched for the log before stream_gone clears reading_conn; without a connection the ids print
  // as zeros.
  const sorv_connection* c = s->reading_conn;
  sorv_platform_printf(core, "ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x\n", error,
                       error_name(error), c ? c->luid[0] : 0, c ? c->luid[1] : 0, c ? c->ruid[0] : 0,
                       c ? c->ruid[1] : 0);
  stream_gone(core, s, SORV_ICE_FAILED);
}

void sorv_ice_utp_on_close(sorv_core_ctx* core, sorv_utp_socket* u, void* user) {
  sorv_ice_conn* s = slot_of(user);
  if (!s || !s->in_use) return;
  const sorv_connection* c = s->reading_conn;
  sorv_platform_printf(core, "ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x\n", c ? c->luid[0] : 0,
                       c ? c->luid[1] : 0, c ? c->ruid[0] : 0, c ? c->ruid[1] : 0);
  // This clears the slot's uTP pointer, so the close below works from the callback's own argument.
  stream_gone(core, s, SORV_ICE_CLOSED);
  // Our end closes too, or the record stays taken.
  sorv_utp_socket_close(core, u);
}
