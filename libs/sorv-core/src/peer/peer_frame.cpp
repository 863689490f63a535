// Encrypted frames of a peer connection (AES-128-GCM, one IV counter per
// direction), the CBOR handshake both cores exchange after the proofs, and
// the messages of a running connection.
#include <cstdlib>
#include <cstring>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_seam.h"
#include "peer_state.h"
#include "rpc.h"
#include "peer_c2c.h"
#include "peer_link.h"
#include "store/store.h"

namespace {

// Size in bytes of the stack buffers that sorv_core_build_handshake writes into; a map that
// doesn't fit has to come back as length 0, which both callers test for.
constexpr size_t kHandshakeBuffer = 500;
constexpr size_t kServerHandshakeMax = 256;

// Logs one authentication tag as hex. sorv_core_connection_decrypt calls it twice on a mismatch,
// once for the received tag and once for the computed one, so the two can be compared in the log.
void dump_tag(sorv_core_ctx* core, const char* what, const uint8_t* tag) {
  sorv_platform_printf(core, "%s: print_array len: %d:\n", what, static_cast<int>(SORV_GCM_TAG_BYTES));
  // Filled exactly: two leading spaces, three characters for each tag byte, then the newline and
  // the terminating zero. A change to the layout below has to change this size too.
  char line[2 + 3 * SORV_GCM_TAG_BYTES + 2];
  size_t n = 0;
  line[n++] = ' ';
  line[n++] = ' ';
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < SORV_GCM_TAG_BYTES; i++) {
    line[n++] = kHex[tag[i] >> 4];
    line[n++] = kHex[tag[i] & 15];
    line[n++] = ' ';
  }
  line[n++] = '\n';
  line[n] = '\0';
  sorv_platform_printf(core, "%s", line);
}

// Finds a top-level key of a decrypted map.
bool find_key(const uint8_t* pt, size_t len, const char* key, CborValue* out) {
  CborParser parser;
  CborValue root;
  if (!sorv_rd_root(&parser, &root, pt, len) || !cbor_value_is_map(&root)) return false;
  return sorv_rd_find(&root, key, out);
}

// True only for a "banned" key that reads as boolean true. A missing key, another type or bytes
// that don't parse as a map all count as not banned.
bool banned(const uint8_t* pt, size_t len) {
  CborValue v;
  bool b = false;
  return find_key(pt, len, "banned", &v) && sorv_rd_boolean(&v, &b) && b;
}

// Reports the connection as usable through the core's peer_calls table. Both handshake ends call
// it after setting SORV_PSTATE_RUNNING, so a handler that sends at once gets the running frame
// header.
void connection_up(sorv_core_ctx* core, sorv_connection* c) {
  sorv_event ev{};
  ev.type = SORV_EVENT_CONNECTION_UP;
  ev.connection = c;
  core->peer_calls.event_push(core, &ev);
}

}  // namespace

// Steps the low eight bytes of the IV as one big-endian counter and leaves bytes 0 to 3 as
// derived. A byte that wraps to zero carries into the one before it: an ending of 00 ff becomes 01
// 00. Each side must step once per frame, as the IV isn't sent and a missed step makes the next
// tag check fail.
void sorv_peer_iv_next(uint8_t iv[12]) {
  for (int i = 11; i >= 4; i--)
    if (++iv[i] != 0) break;
}

// The single-buffer form: wraps the payload as one piece, so the checks, sealing and return codes
// are those of the pieces version.
int sorv_core_connection_send_frame_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len) {
  const sorv_frame_piece one = {payload, len};
  return sorv_core_connection_send_frame_pieces_impl(core, c, &one, 1);
}

// Seals the pieces as one frame and hands it to the connection's send function. SORV_SEND_DONE and
// SORV_SEND_PARTIAL mean the frame was taken and must not be sent again; SORV_SEND_WAIT means
// nothing was sealed and the caller may retry later. The remaining codes are failures.
int sorv_core_connection_send_frame_pieces_impl(sorv_core_ctx* core, sorv_connection* c, const sorv_frame_piece* pieces,
                                                int count) {
  size_t len = 0;
  for (int i = 0; i < count; i++) len += pieces[i].len;
  if (c->state == SORV_CONN_CLOSING) {
    sorv_platform_printf(core, "Attempt to send data on a connection which is already closing down\n");
    return SORV_SEND_REFUSED;
  }
  if (c->state == SORV_CONN_IDLE) {
    sorv_platform_printf(core, "Attempt to send data on a connection which is not connected\n");
    return SORV_SEND_REFUSED;
  }
  // A frame can't start while an earlier one is still partly written, since its bytes would land
  // in the middle of that frame. Returning before the sealing also leaves the outgoing IV unused.
  if (sorv_ice_upgrade_in_progress(core, c) || c->output_pending || c->pending) return SORV_SEND_WAIT;
  // The header form follows the protocol state, so a handler has to send its last handshake frame
  // before it sets SORV_PSTATE_RUNNING.
  bool running = c->protocol_state == SORV_PSTATE_RUNNING;
  size_t header = running ? 5 : 2;
  // The peer's input ring holds one frame whole; a larger one could never
  // be read there. A 2-byte header counts to 65,535.
  size_t frame_len = len + SORV_GCM_TAG_BYTES;
  if (frame_len > (running ? SORV_PEER_RING_BYTES : 0xFFFFu)) {
    sorv_platform_printf(core, "Frame of %zu bytes is larger than the peer can take\n", frame_len);
    return SORV_SEND_REFUSED;
  }
  if (!c->keyed) {
    sorv_platform_printf(core, "Set key failed (out)\n");
    return SORV_SEND_REFUSED;
  }
  size_t size = 0;
  uint8_t* frame = sorv_link_buffer_take(&c->tx_spare, &c->tx_spare_cap, header + frame_len, &size);
  if (!frame) {
    sorv_platform_printf(core, "Memory allocation fail: %d\n", static_cast<int>(header + frame_len));
    return SORV_SEND_REFUSED;
  }
  // The ciphertext goes straight behind the space left for the header and the tag straight behind
  // the ciphertext, so the frame leaves in one write. The header stays in the clear because the
  // receiver needs the length before it can open anything.
  if (sorv_frame_seal_pieces(&c->out_gcm, c->out_iv, pieces, count, frame + header, frame + header + len) != 0) {
    sorv_platform_printf(core, "Encryption fail\n");
    sorv_link_buffer_give(&c->tx_spare, &c->tx_spare_cap, frame, size);
    return SORV_SEND_REFUSED;
  }
  // The length counts ciphertext and tag but not the header, most significant byte first. A
  // frame_len of 1016 (0x3f8) gives 20 00 00 03 f8 on a running connection and 03 f8 during the
  // handshake.
  if (running) {
    frame[0] = 0x20;
    frame[1] = static_cast<uint8_t>(frame_len >> 24);
    frame[2] = static_cast<uint8_t>(frame_len >> 16);
    frame[3] = static_cast<uint8_t>(frame_len >> 8);
    frame[4] = static_cast<uint8_t>(frame_len);
  } else {
    frame[0] = static_cast<uint8_t>(frame_len >> 8);
    frame[1] = static_cast<uint8_t>(frame_len);
  }
  if (!c->send) {
    sorv_platform_printf(core, "Can't send, the connection's send function is NULL\n");
    sorv_link_buffer_give(&c->tx_spare, &c->tx_spare_cap, frame, size);
    return SORV_SEND_REFUSED;
  }
  size_t total = header + frame_len;
  ssize_t n = c->send(c, frame, total);
  // Kept for the next frame unless the send released the context.
  auto done = [&] {
    if (c->state == SORV_CONN_IDLE)
      free(frame);
    else
      sorv_link_buffer_give(&c->tx_spare, &c->tx_spare_cap, frame, size);
  };
  if (n < 0) {
    done();
    return SORV_SEND_WRITE_FAILED;
  }
  // A frame taken even in part has used up this IV, because its remaining bytes are already sealed
  // and will follow unchanged.
  sorv_peer_iv_next(c->out_iv);
  c->bytes_out += static_cast<uint32_t>(n);
  // Ownership of the buffer moves to c->pending, so done() must not run here: it would offer the
  // unsent bytes for reuse. With a total of 1000 and 600 written, pending_len is 1000 and
  // pending_written 600, leaving 400 to go. output_pending makes later sends return
  // SORV_SEND_WAIT.
  if (static_cast<size_t>(n) < total) {
    c->pending = frame;
    c->pending_len = static_cast<uint32_t>(total);
    c->pending_written = static_cast<uint32_t>(n);
    c->output_pending = 1;
    return SORV_SEND_PARTIAL;
  }
  done();
  return SORV_SEND_DONE;
}

// Opens one frame and returns 0, or 1 on failure. The incoming IV moves on only after a good tag,
// in step with the sender's counter. Failing to open wipes the output and sets
// SORV_PSTATE_INITIAL, a state in which sorv_core_protocol_process hands payloads to no handler;
// the two checks at the top leave the state alone. Closing is left to the caller.
int sorv_core_connection_decrypt(sorv_core_ctx* core, sorv_connection* c, const uint8_t* ct, size_t ct_len,
                                 const uint8_t* tag, size_t tag_len, uint8_t* out, size_t out_cap) {
  if (!c->keyed) {
    sorv_platform_printf(core, "Set key failed (out)\n");
    return 1;
  }
  // The plaintext is as long as the ciphertext, so out needs room for ct_len bytes. This is also
  // what turns down an oversized handshake or signature, whose callers pass small fixed buffers.
  if (out_cap < ct_len || tag_len != SORV_GCM_TAG_BYTES) {
    sorv_platform_printf(core, "Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i\n",
                         static_cast<int>(ct_len), static_cast<int>(out_cap));
    return 1;
  }
  uint8_t check[SORV_GCM_TAG_BYTES];
  sorv_frame_open_result r = sorv_frame_open(&c->in_gcm, c->in_iv, ct, ct_len, tag, out, check);
  if (r == SORV_FRAME_OPEN_ERROR) {
    sorv_platform_printf(core, "Decrypting failed, ret=%x\n", 1u);
    sorv_zeroize(out, ct_len);
    c->protocol_state = SORV_PSTATE_INITIAL;
    return 1;
  }
  if (r == SORV_FRAME_TAG_MISMATCH) {
    dump_tag(core, "Auth tag check fail, auth", tag);
    dump_tag(core, "Auth tag check fail, check", check);
    // Nothing unauthenticated is handed on.
    sorv_zeroize(out, ct_len);
    c->protocol_state = SORV_PSTATE_INITIAL;
    return 1;
  }
  sorv_peer_iv_next(c->in_iv);
  return 0;
}

// Builds the map that both sides send: the own host id, the addresses of the relay clients, the
// frame limit and, on a relayed connection, the relay flag. Returns the encoded length; callers
// treat 0 as failure.
size_t sorv_core_build_handshake(sorv_core_ctx* core, sorv_connection* c, uint8_t* buf, size_t cap) {
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, cap);
  sorv_cbor_writer_put_bytes(&w, "host", host, sizeof host);
  sorv_cbor_writer_begin_array(&w, "transports");
  for (sorv_relay_client* rc = core->peer->relay_clients; rc; rc = rc->next) {
    char t[40];
    snprintf(t, sizeof t, "sorv://%d.%d.%d.%d:%d", rc->addr[0], rc->addr[1], rc->addr[2], rc->addr[3], rc->port);
    sorv_cbor_writer_add_text(&w, t);
  }
  // Ends the array, so that the keys after it land in the outer map.
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_put_int(&w, "max_frame_kb", SORV_MAX_FRAME_KB);
  // Left out when not relayed; the client reads a missing key as no change to its own flag.
  if (c->relayed) sorv_cbor_writer_put_bool(&w, "relay", 1);
  return sorv_cbor_writer_finish(&w);
}

// Runs in SORV_PSTATE_SERVER_SEND_HANDSHAKE and uses no payload. The map is rebuilt on each call,
// so a repeat after SORV_SEND_WAIT needs nothing saved from the first try.
void sorv_peer_server_send_handshake(sorv_core_ctx* core, sorv_connection* c) {
  uint8_t buf[kHandshakeBuffer];
  size_t n = sorv_core_build_handshake(core, c, buf, sizeof buf);
  if (n == 0) {
    sorv_platform_printf(core, "Invalid CBOR message in server state sorv send handshake\n");
    return;
  }
  int r = sorv_core_connection_send_frame_impl(core, c, buf, n);
  // Taken in part, the rest goes out with the pending output; refused while
  // output is pending, it goes out when that drains (the flush runs this
  // step again).
  if (r == SORV_SEND_DONE || r == SORV_SEND_PARTIAL) {
    c->protocol_state = SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY;
  } else if (r != SORV_SEND_WAIT) {
    sorv_platform_printf(core, "Send fails in server state sorv send handshake\n");
  }
}

// The client's last handshake step: opens the server's map, takes the host id and relay flag from
// it, answers with its own map and starts running. The payload is ciphertext followed by the tag.
void sorv_peer_client_handshake(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  uint8_t pt[kServerHandshakeMax];
  // For a payload shorter than the tag this wraps to a huge value, which the decrypt call refuses
  // as larger than pt.
  size_t n = len - SORV_GCM_TAG_BYTES;
  if (sorv_core_connection_decrypt(core, c, p, n, p + n, SORV_GCM_TAG_BYTES, pt, sizeof pt) != 0) {
    sorv_platform_printf(core, "Decrypt fails in Sorv handshake\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  CborValue v;
  const uint8_t* host;
  size_t host_len;
  if (!find_key(pt, n, "host", &v) || !cbor_value_is_byte_string(&v)) {
    sorv_platform_printf(core, "We could not get the host field\n");
    return;
  }
  if (!sorv_rd_bytes(&v, &host, &host_len)) {
    sorv_platform_printf(core, "Failed to extract host id\n");
    return;
  }
  if (host_len != 32) {
    sorv_platform_printf(core, "Bad hostid length\n");
    return;
  }
  memcpy(c->rhid, host, 32);
  int64_t kb;
  // Only the key's presence and integer type are tested; a peer without it is closed.
  if (!find_key(pt, n, "max_frame_kb", &v) || !sorv_rd_integer(&v, &kb)) {
    sorv_platform_printf(core, "Peer doesn't support max_frame_kb negotiation, closing connection\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  bool relay = false;
  // Has to come before the reply is built, so that the reply carries the relay flag as well.
  if (find_key(pt, n, "relay", &v) && sorv_rd_boolean(&v, &relay) && relay) c->relayed = 1;
  uint8_t out[kHandshakeBuffer];
  size_t out_len = sorv_core_build_handshake(core, c, out, sizeof out);
  if (out_len == 0) {
    sorv_platform_printf(core, "Failed to get handshake message size\n");
  } else {
    int r = sorv_core_connection_send_frame_impl(core, c, out, out_len);
    if (r != SORV_SEND_DONE && r != SORV_SEND_PARTIAL) {
      sorv_platform_printf(core, "Handshake send failed (ret=%d), closing connection\n", r);
      sorv_core_connection_close_impl(core, c);
      return;
    }
  }
  // Set only after the reply has gone out, because the server still expects the two-byte handshake
  // header on it. The contact request below then goes out with the five-byte one.
  c->protocol_state = SORV_PSTATE_RUNNING;
  if (c->contact_request && c->outgoing) {
    sorv_core_send_contact_request(core, c);
    // Only a connection still in the making is promoted, so a state that the send has changed,
    // such as closing, is kept.
    if (c->state == SORV_CONN_IN_MAKING) c->state = SORV_CONN_CONNECTED;
    return;
  }
  if (banned(pt, n)) {
    sorv_platform_printf(core, "Note: We are banned from the remote host (outgoing connection)\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  connection_up(core, c);
}

// The server's last handshake step: learns the client's host id and whether the client bans this
// host, then starts running. No reply is sent.
void sorv_peer_server_read_reply(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  uint8_t* pt = static_cast<uint8_t*>(malloc(len));
  if (!pt) {
    sorv_platform_printf(core, "Out of memory in server handshake read reply phase\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  size_t n = len - SORV_GCM_TAG_BYTES;
  if (sorv_core_connection_decrypt(core, c, p, n, p + n, SORV_GCM_TAG_BYTES, pt, len) != 0) {
    sorv_platform_printf(core, "There was an error while decrypting Sorv message\n");
    free(pt);
    sorv_core_connection_close_impl(core, c);
    return;
  }
  CborValue v;
  const uint8_t* host = nullptr;
  size_t host_len = 0;
  // The checks below set a message rather than return, so one place logs it and frees pt. The
  // wrong-length case prints its number and therefore frees and returns by itself.
  const char* problem = nullptr;
  if (!find_key(pt, n, "host", &v)) {
    problem = "We could not get the host field from client handshake";
  } else if (!cbor_value_is_byte_string(&v)) {
    problem = "We could not get the host field from client handshake, invalid type";
  } else if (cbor_value_get_string_length(&v, &host_len) != CborNoError) {
    problem = "We could not read the host field length from client handshake";
  } else if (host_len != 32) {
    sorv_platform_printf(core,
                         "We could not get the host field from client handshake, invalid len. Expected %d, got %zu\n",
                         32, host_len);
    free(pt);
    return;
  } else if (!sorv_rd_bytes(&v, &host, &host_len) || host_len != 32) {
    problem = "Could not extract host id from client handshake";
  }
  if (problem) {
    sorv_platform_printf(core, "%s\n", problem);
    free(pt);
    return;
  }
  memcpy(c->rhid, host, 32);
  // Read before pt is freed, since the flag lives in the decrypted map.
  bool is_banned = banned(pt, n);
  free(pt);
  if (is_banned) {
    sorv_platform_printf(core, "Note: We are banned from the remote host (incoming connection)\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  c->protocol_state = SORV_PSTATE_RUNNING;
  // A contact request gets no connection-up event, matching the client, which returns before
  // raising one.
  if (!c->contact_request) connection_up(core, c);
}

// Handles one frame of a running connection. p is overwritten with the plaintext, so the caller
// can't use the ciphertext afterwards.
void sorv_peer_running(sorv_core_ctx* core, sorv_connection* c, uint8_t* p, size_t len) {
  // Opened in place: the payload buffer of the frame is the only one.
  size_t n = len - SORV_GCM_TAG_BYTES;
  if (sorv_core_connection_decrypt(core, c, p, n, p + n, SORV_GCM_TAG_BYTES, p, n) != 0) {
    sorv_platform_printf(core, "There was an error while decrypting Sorv message\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // Tested after the frame has opened, so one that fails its tag closes the connection and never
  // starts the swap. The payload of this last frame is dropped. Both paths clear frame_type first,
  // so the mark doesn't stay set for the next frame.
  if (c->frame_type & 1) {
    sorv_platform_printf(core, "LAST frame received on relay connection\n");
    c->frame_type = 0;
    sorv_ice_swap_to_utp(core, c);
    return;
  }
  c->frame_type = 0;
  sorv_core_handle_wire_message(core, c, p, n);
}

void sorv_core_handle_wire_message(sorv_core_ctx* core, sorv_connection* c, const uint8_t* pt, size_t len) {
  // One walk over the map finds whichever of the four keys are there; they
  // are then taken in this order.
  static const char* const kKeys[4] = {"req", "res", "ping", "pong"};
  CborValue v[4];
  uint32_t found = 0;
  CborParser parser;
  CborValue root;
  // Bit i of found stands for kKeys[i], and v[i] is read only when its bit is set. Input that
  // isn't a map leaves found at 0 and ends in the unknown-message log.
  if (sorv_rd_root(&parser, &root, pt, len) && cbor_value_is_map(&root)) found = sorv_rd_find_many(&root, kKeys, 4, v);
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  bool flag;
  // A map holding both "req" and "ping" is handled as a request only. A value that can't be read
  // as bytes is still passed on, as a null pointer with length 0.
  if (found & 1) {
    if (!sorv_rd_bytes(&v[0], &bytes, &n)) bytes = nullptr, n = 0;
    sorv_core_c2c_receive(core, c, bytes, n);
  } else if (found & 2) {
    if (!sorv_rd_bytes(&v[1], &bytes, &n)) bytes = nullptr, n = 0;
    sorv_core_c2c_response(core, c, bytes, n);
  } else if ((found & 4) && sorv_rd_boolean(&v[2], &flag)) {
    int r = sorv_core_send_pong(core, c);
    if (r != SORV_SEND_DONE) sorv_platform_printf(core, "Pong send failed (ret=%d), peer may timeout\n", r);
  } else if ((found & 8) && sorv_rd_boolean(&v[3], &flag)) {
    // Its arrival already counted as input.
  } else {
    // Zero-filled so that a message shorter than eight bytes still prints eight; three bytes are
    // followed by five times 00.
    uint8_t b[8] = {};
    memcpy(b, pt, len < sizeof b ? len : sizeof b);
    sorv_platform_printf(core, "Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x\n", b[0],
                         b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
}

// Answers a ping with a one-key map. The key takes five bytes and the boolean one, so 16 bytes
// hold it with the map's framing. Returns the send code and doesn't retry.
int sorv_core_send_pong(sorv_core_ctx* core, sorv_connection* c) {
  uint8_t buf[16];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "pong", 1);
  size_t n = sorv_cbor_writer_finish(&w);
  return sorv_core_connection_send_frame_impl(core, c, buf, n);
}
