// The pool of peer connection contexts and each connection's input: bytes
// in, frames out, transport events, pending output.
#include <mbedtls/dhm.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cbor_helpers.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_seam.h"
#include "peer_state.h"
#include "peer_c2c.h"
#include "peer_link.h"
#include "peer_msg.h"
#include "peer_relay.h"
#include "utp_transport.h"

namespace {

// Keeps a fixed array of connection contexts, each paired with a slot in one large block of ring
// storage, and runs connections from allocation to release. Transports put bytes in through feed
// or through the span and commit pair; process_input then cuts them into frames and hands these to
// the protocol step. Output a transport did not take waits in pending until flush. A close ends in
// the closed event, which tells the other subsystems and zeros the context. Because a protocol
// step, a send or a hook may close the connection, state is tested again after such calls. Two
// timers drive upkeep and pinned dialling.
void check_connections(sorv_core_ctx* core, void*) { sorv_connmgr_check_connections(core); }
void connect_pins(sorv_core_ctx* core, void*) { sorv_connmgr_connect_pins(core); }

// The context's index in the array picks its slot, so c must point into the pool. The context at
// index 3 gets the 4 MiB that start at byte 12582912. A slot belongs to its index for good,
// whichever connection uses it.
uint8_t* ring_storage(sorv_core_ctx* core, const sorv_connection* c) {
  return core->peer->connection_rings + static_cast<size_t>(c - core->peer->connections) * SORV_PEER_RING_BYTES;
}

// Only a TCP handle is owned and freed here; for other kinds the pointer is just dropped. Clearing
// it makes a second call harmless, which matters because closing runs this both before and inside
// the closed event.
void close_transport(sorv_connection* c) {
  if (c->transport_kind == SORV_TRANSPORT_KIND_TCP && c->transport) {
    auto* h = static_cast<sorv_tcp_handle*>(c->transport);
    if (h->sock >= 0) close(h->sock);
    free(h);
  }
  c->transport = nullptr;
}

// A stream that carried the connection ends with it. Its handlers are
// taken off first: the library reports the stream's end later, when this
// context may already carry another connection. A transport of the uTP kind
// that is no record of the pool (a test's stand-in) is left alone.
void close_utp(sorv_core_ctx* core, sorv_connection* c) {
  if (c->transport_kind != SORV_TRANSPORT_KIND_UTP || !c->transport) return;
  // The addresses are compared as integers because ordering pointers into unrelated objects is not
  // defined by the language. A handle outside the socket array is left untouched.
  auto base = reinterpret_cast<uintptr_t>(sorv_utp_socket_pool_impl(core));
  auto p = reinterpret_cast<uintptr_t>(c->transport);
  if (!base || p < base || p >= base + SORV_UTP_SOCKETS * sizeof(sorv_utp_socket)) return;
  auto* s = static_cast<sorv_utp_socket*>(c->transport);
  // Cleared before the socket is closed, so neither a repeated call nor close_transport meets the
  // handle again. The callbacks are removed only while the socket still names this context as its
  // user.
  c->transport = nullptr;
  if (s->user == c) sorv_utp_socket_set_callbacks(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  sorv_utp_socket_close(core, s);
}

// What a context holds beyond its own bytes, given back; then all zeros.
void release_context(sorv_core_ctx* core, sorv_connection* c) {
  // The DH context owns big numbers of its own, which must be freed before the struct that holds
  // them.
  if (c->dh) {
    mbedtls_dhm_free(static_cast<mbedtls_dhm_context*>(c->dh));
    free(c->dh);
  }
  free(c->pending);
  free(c->rx_spare);
  free(c->tx_spare);
  free(c->meta);
  sorv_c2c_release(c);
  // While a frame is being handled in place, callers further up the stack still read this ring, so
  // its memory is not discarded under them. The loan count lives outside the context and survives
  // the zeroing below.
  if (core->peer->connection_rings && core->peer->input_loans[c - core->peer->connections] == 0)
    sorv_mem_discard(core, ring_storage(core, c), SORV_PEER_RING_BYTES);
  sorv_frame_cipher_free(&c->in_gcm);
  sorv_frame_cipher_free(&c->out_gcm);
  // Must come last, since the steps above need the pointers it wipes. All zeros also means the
  // idle state, so from here on the slot counts as vacant.
  sorv_zeroize(c, sizeof *c);
}

// Used to demand at least 16 bytes, the size of the tag, from a frame that arrives in one of these
// states. A new protocol state that receives encrypted frames has to be added here, or a shorter
// frame would reach its step.
bool encrypted_state(int ps) {
  return ps == SORV_PSTATE_ID_VERIFY_SEND_CLIENT_HASH || ps == SORV_PSTATE_HANDSHAKE || ps == SORV_PSTATE_RUNNING ||
         ps == SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH || ps == SORV_PSTATE_SERVER_SEND_HANDSHAKE ||
         ps == SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY;
}

// Contexts live in a fixed array, so reading the state through an old pointer is still valid after
// a release; that is what makes this test usable after calls that may have closed the connection.
bool gone(const sorv_connection* c) { return c->state == SORV_CONN_IDLE || c->state == SORV_CONN_CLOSING; }

void send_relay_join(sorv_core_ctx* core, sorv_connection* c) {
  static const uint8_t no_session[SORV_RELAY_SESSION_ID_BYTES] = {};
  uint8_t join[SORV_RELAY_JOIN_BYTES];
  sorv_relay_build_join(c->relay_client ? c->relay_client->session_id : no_session, join);
  // Set before sending, because a failed send closes and zeros the context and a later write would
  // mark a vacant slot. After the join, the next input is expected to be the other side's hello.
  c->transport_state = SORV_TSTATE_SERVER_WAIT_INITIAL;
  if (sorv_peer_send_raw(core, c, join, sizeof join) != 0) sorv_core_connection_close_impl(core, c);
}

}  // namespace

void sorv_connmgr_init_impl(sorv_core_ctx* core) {
  if (!core->peer->connections) {
    core->peer->connections = static_cast<sorv_connection*>(calloc(SORV_CONNECTIONS, sizeof(sorv_connection)));
    if (!core->peer->connections) return;
  }
  // One reservation covers the rings of all contexts: with 100 of them, 419430400 bytes. Without
  // it no connection could take input, so failure is fatal.
  if (!core->peer->connection_rings)
    core->peer->connection_rings =
        static_cast<uint8_t*>(sorv_mem_reserve(core, static_cast<size_t>(SORV_CONNECTIONS) * SORV_PEER_RING_BYTES));
  if (!core->peer->connection_rings) {
    sorv_platform_printf(core, "Could not reserve the peer connections' input buffers\n");
    sorv_core_fatal(core, 1);
    return;
  }
  core->peer->connections_present = true;
  core->peer->connection_counter = 1;
  // Upkeep runs every second and the pinned dialling every 30.
  core->peer_calls.add_timer(core, check_connections, nullptr, 1);
  core->peer_calls.add_timer(core, connect_pins, nullptr, 30);
}

// Tears down without the closed event, so no other subsystem is told. The contexts go first
// because release_context still discards memory inside the ring block released at the end.
void sorv_connmgr_free(sorv_core_ctx* core) {
  if (core->peer->connections) {
    for (int i = 0; i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &core->peer->connections[i];
      if (c->state == SORV_CONN_IDLE) continue;
      close_transport(c);
      release_context(core, c);
    }
    free(core->peer->connections);
    core->peer->connections = nullptr;
  }
  sorv_mem_release(core, core->peer->connection_rings, static_cast<size_t>(SORV_CONNECTIONS) * SORV_PEER_RING_BYTES);
  core->peer->connection_rings = nullptr;
}

// Takes the first vacant slot, or returns null when there is none or the pool was not set up. The
// context is already zeroed, so only fields that start with another value are set; rhid stays zero
// and send stays null until they are filled in later.
sorv_connection* sorv_core_connection_alloc_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  sorv_connection* c = nullptr;
  for (int i = 0; core->peer->connections && core->peer->connection_rings && i < SORV_CONNECTIONS; i++) {
    // A slot can be vacant while a frame from its former connection is still being handled in the
    // ring. Reusing it then would let new input overwrite bytes that are still being read.
    if (core->peer->connections[i].state == SORV_CONN_IDLE && core->peer->input_loans[i] == 0) {
      c = &core->peer->connections[i];
      break;
    }
  }
  if (!c) {
    sorv_platform_printf(core, "No vacant sorv context found\n");
    return nullptr;
  }
  uint32_t now = sorv_core_time(core);
  c->core = core;
  c->state = SORV_CONN_IN_MAKING;
  c->created = now;
  // Starts the set-up timeout: a connection that never receives a byte is measured from its
  // creation.
  c->last_input = now;
  c->transport_kind = SORV_TRANSPORT_KIND_TCP;
  // The peer-core RPC installs the client's send function.
  sorv_rpc_client_init(&c->client, core, c, nullptr);
  sorv_c2c_install_client(c);
  c->id = core->peer->connection_counter++;
  memcpy(c->luid, luid, 32);
  memcpy(c->ruid, ruid, 32);
  // Without a private signer for luid the id stays zero and allocation still succeeds.
  if (const sorv_signer* s = sorv_identity_get_private_signer(core, luid)) sorv_signer_id(s, c->local_signer_id);
  sorv_ring_buffer_init(&c->input, ring_storage(core, c), SORV_PEER_RING_BYTES);
  return c;
}

// Replaces the handle without closing the old one and leaves transport_kind alone. A handle that
// is not a sorv_tcp_handle needs its kind set as well, since contexts start as TCP and
// close_transport would otherwise cast and free it.
void sorv_core_connection_set_send_impl(sorv_core_ctx*, sorv_connection* c, sorv_send_fn fn, void* handle) {
  c->send = fn;
  c->transport = handle;
}

// Compares addresses without reading through p, so a stale or foreign pointer can be passed. A
// match proves only that p is a slot of the pool, not that the slot is in use or still holds the
// same connection.
sorv_connection* sorv_core_connection_validate(sorv_core_ctx* core, const void* p) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++)
    if (p == &core->peer->connections[i]) return &core->peer->connections[i];
  return nullptr;
}

sorv_connection* sorv_core_connection_find_exact(sorv_core_ctx* core, const uint8_t luid[32],
                                                 const uint8_t ruid[32], const uint8_t rhid[32]) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (c->state == SORV_CONN_IDLE || c->contact_request) continue;
    if (!memcmp(c->luid, luid, 32) && !memcmp(c->ruid, ruid, 32) && !memcmp(c->rhid, rhid, 32)) return c;
  }
  return nullptr;
}

sorv_connection* sorv_core_connection_find_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                const uint8_t rhid[32]) {
  sorv_connection* best = nullptr;
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (c->state != SORV_CONN_CONNECTED || c->contact_request) continue;
    if (memcmp(c->luid, luid, 32) || memcmp(c->ruid, ruid, 32) || memcmp(c->rhid, rhid, 32)) continue;
    // With several connections to one host, the one heard from last wins, and on a tie the higher
    // slot: if slots 2 and 7 both had input at second 500, slot 7 is returned.
    if (!best || c->last_input >= best->last_input) best = c;
  }
  return best;
}

bool sorv_core_connection_check_existing(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (c->state == SORV_CONN_IDLE || c->contact_request) continue;
    if (memcmp(c->luid, luid, 32) || memcmp(c->ruid, ruid, 32)) continue;
    // A closing context is about to become vacant; counting it would keep the contact from being
    // dialled again.
    if (c->state == SORV_CONN_CLOSING) {
      sorv_platform_printf(core, "Found a connection which is closing down, continuing search..\n");
      continue;
    }
    if (c->state == SORV_CONN_IN_MAKING) sorv_platform_printf(core, "Already connecting\n");
    return true;
  }
  return false;
}

uint8_t* sorv_link_buffer_take(uint8_t** spare, uint32_t* cap, size_t n, size_t* got) {
  // The buffer may be larger than asked for, so the caller must pass the size from got, not n,
  // when giving it back. Asking for 1000 bytes with a 70000-byte spare yields 70000.
  if (*spare && *cap >= n) {
    uint8_t* b = *spare;
    *got = *cap;
    *spare = nullptr;
    *cap = 0;
    return b;
  }
  // A spare that is too small stays where it is. With a spare of 4000 and a request for 70000, a
  // new buffer is made, and giving it back later frees the old spare and takes its place.
  auto* b = static_cast<uint8_t*>(malloc(n));
  *got = b ? n : 0;
  return b;
}

void sorv_link_buffer_give(uint8_t** spare, uint32_t* cap, uint8_t* buf, size_t size) {
  if (!buf) return;
  // A larger buffer replaces a smaller spare, so the link settles on the
  // size of its frames.
  if (size <= SORV_LINK_SPARE_MAX && (!*spare || *cap < size)) {
    free(*spare);
    *spare = buf;
    *cap = static_cast<uint32_t>(size);
    return;
  }
  free(buf);
}

int64_t sorv_core_connection_rx_free_impl(sorv_core_ctx*, sorv_connection* c) {
  if (!c->input.storage) return 0;
  return sorv_ring_buffer_free_space(&c->input);
}

// Only stores the bytes; process_input has to be called to act on them. Callers keep len within
// what rx_free reports, because input that does not fit closes the connection: dropping part of
// the stream would lose the frame boundaries.
void sorv_core_connection_feed_impl(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len) {
  if (gone(c) || !c->input.storage) return;
  uint32_t room = sorv_ring_buffer_free_space(&c->input);
  if (len > room) {
    sorv_platform_printf(core,
                         "No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free "
                         "bytes. Not going any further\n",
                         static_cast<int>(len), room);
    sorv_core_connection_close_impl(core, c);
    return;
  }
  sorv_ring_buffer_write(&c->input, data, static_cast<uint32_t>(len));
  c->last_input = sorv_core_time(core);
  c->bytes_in += static_cast<uint32_t>(len);
}

// Lets a transport read straight into the ring instead of copying through feed. The bytes count
// only once commit is called, with no more than the room given here.
uint8_t* sorv_core_connection_input_span_impl(sorv_core_ctx*, sorv_connection* c, size_t* room) {
  *room = 0;
  if (gone(c) || !c->input.storage) return nullptr;
  uint32_t n = 0;
  uint8_t* at = sorv_ring_buffer_write_span(&c->input, &n);
  *room = n;
  return n ? at : nullptr;
}

void sorv_core_connection_input_commit_impl(sorv_core_ctx* core, sorv_connection* c, size_t len) {
  // An empty commit is ignored, so a read that brought nothing does not refresh last_input and
  // cannot keep a dead connection alive.
  if (gone(c) || !c->input.storage || len == 0) return;
  sorv_ring_buffer_commit(&c->input, static_cast<uint32_t>(len));
  c->last_input = sorv_core_time(core);
  c->bytes_in += static_cast<uint32_t>(len);
}

// Loops over the transport state until the input runs short, the connection closes or a hello has
// been handled. An incomplete header or payload stays in the ring and the state is kept, so the
// next call resumes at the same point.
void sorv_core_connection_process_input_impl(sorv_core_ctx* core, sorv_connection* c) {
  if (gone(c) || !c->input.storage) return;
  sorv_ice_drain_preswap(core, c);
  for (;;) {
    switch (c->transport_state) {
      case SORV_TSTATE_WAIT_FRAME_LEN: {
        bool running = c->protocol_state == SORV_PSTATE_RUNNING;
        // A running connection uses one type byte and a four-byte length, set-up only a two-byte
        // length, both big-endian. The bytes 01 00 00 01 00 give type 1 and length 256; in set-up
        // 01 80 gives 384. A set-up length cannot exceed 65535, so the ring-size limit below
        // matters only once running.
        uint32_t header_len = running ? 5 : 2;
        if (sorv_ring_buffer_used(&c->input) < header_len) return;
        uint8_t h[5];
        sorv_ring_buffer_read(&c->input, h, header_len);
        uint32_t len;
        if (running) {
          c->frame_type = h[0] & 0x0f;
          len = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
        } else {
          len = (uint32_t{h[0]} << 8) | h[1];
        }
        // A frame the input ring cannot hold whole would only stall the
        // link until it timed out; one too short for its tag cannot be
        // authenticated.
        if (len > SORV_PEER_RING_BYTES) {
          sorv_platform_printf(core, "Frame of %u bytes is larger than the input buffer (%u), closing connection\n",
                               len, SORV_PEER_RING_BYTES);
          sorv_core_connection_close_impl(core, c);
          return;
        }
        if (len < SORV_GCM_TAG_BYTES && encrypted_state(c->protocol_state)) {
          sorv_platform_printf(core, "Encrypted frame of %u bytes is shorter than its tag, closing connection\n", len);
          sorv_core_connection_close_impl(core, c);
          return;
        }
        c->expected_len = len;
        c->transport_state = SORV_TSTATE_WAIT_PAYLOAD;
        break;
      }
      case SORV_TSTATE_WAIT_PAYLOAD: {
        uint32_t len = c->expected_len;
        if (sorv_ring_buffer_used(&c->input) < len) return;
        // Reset before the frame is handled, because the step may release the context, and nothing
        // may be written into it afterwards.
        c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
        c->last_input = sorv_core_time(core);
        // A frame that lies in one piece in the ring is opened and handled
        // there; only one that wraps around the ring's end is copied out.
        size_t slot = static_cast<size_t>(c - core->peer->connections);
        if (uint8_t* lent = sorv_ring_buffer_lend(&c->input, len)) {
          // The slot number is taken beforehand and the count kept outside the context, so the
          // decrement still finds its place when the step has zeroed the context.
          core->peer->input_loans[slot]++;
          sorv_core_protocol_process(core, c, lent, len);
          core->peer->input_loans[slot]--;
          // A context released meanwhile has a zeroed ring, which takes
          // nothing back.
          sorv_ring_buffer_give_back(&c->input);
          if (gone(c)) return;
        } else {
          size_t size = 0;
          // An empty frame asks for one byte, since malloc(0) may return null and would look like
          // lack of memory.
          uint8_t* payload = sorv_link_buffer_take(&c->rx_spare, &c->rx_spare_cap, len ? len : 1, &size);
          if (!payload) {
            // Nothing has been read from the ring yet, so restoring the state lets a later call
            // try the same frame again.
            c->transport_state = SORV_TSTATE_WAIT_PAYLOAD;
            sorv_platform_printf(core, "Could not allocate memory for payload\n");
            return;
          }
          sorv_ring_buffer_read(&c->input, payload, len);
          sorv_core_protocol_process(core, c, payload, len);
          // A context that closed meanwhile was released (or will be): what
          // it would keep is not its own any more.
          if (gone(c)) {
            free(payload);
            return;
          }
          sorv_link_buffer_give(&c->rx_spare, &c->rx_spare_cap, payload, size);
        }
        // Fewer than two bytes cannot hold even the short header. The loop goes on only if bytes
        // held back during a swap were moved into the ring.
        if (sorv_ring_buffer_used(&c->input) < 2 && sorv_ice_drain_preswap(core, c) == 0) return;
        break;
      }
      case SORV_TSTATE_SERVER_WAIT_INITIAL:
        if (sorv_ring_buffer_used(&c->input) < SORV_PEER_HELLO_BYTES) return;
        sorv_peer_read_hello(core, c);
        return;
      case SORV_TSTATE_RELAY_SEND_SESSION_ID:
        // The join leaves the state at waiting for a hello, so a hello that is already in the
        // input is read in this same call.
        send_relay_join(core, c);
        if (gone(c)) return;
        break;
      default:
        sorv_platform_printf(core, "Impossible transport state reached %i\n", c->transport_state);
        return;
    }
  }
}

void sorv_core_connection_event_impl(sorv_core_ctx* core, sorv_connection* c, int event) {
  switch (event) {
    case SORV_CONN_EV_CONNECTED:
      c->outgoing = 1;
      // Both states are set before the hello goes out, because sending it may close and zero the
      // context.
      c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
      c->protocol_state = SORV_PSTATE_DH;
      sorv_peer_send_hello(core, c);
      break;
    case SORV_CONN_EV_ACCEPTED:
      c->outgoing = 0;
      c->transport_state = SORV_TSTATE_SERVER_WAIT_INITIAL;
      break;
    case SORV_CONN_EV_RELAY_SESSION:
      c->transport_state = SORV_TSTATE_RELAY_SEND_SESSION_ID;
      // Run although no new bytes arrived: the new state makes the loop send the join at once.
      sorv_core_connection_process_input_impl(core, c);
      break;
    case SORV_CONN_EV_CLOSED:
    case 3: {
      // The context was already released, so a second report of the same end does nothing.
      if (c->state == SORV_CONN_IDLE) return;
      // The remote services of this connection go offline with it.
      sorv_c2c_connection_closed(core, c);
      // Whoever knows the connection by its pointer is told while its ids are still in place.
      // After release_context the slot can carry another connection under the same address.
      if (core->peer->c2c_server) sorv_rpc_server_finish_caller(core->peer->c2c_server, c);
      if (core->peer->c2c_insecure_server) sorv_rpc_server_finish_caller(core->peer->c2c_insecure_server, c);
      sorv_ice_on_connection_closed(core, c);
      close_utp(core, c);
      close_transport(c);
      release_context(core, c);
      core->peer_calls.signals_emit(core, "connection");
      break;
    }
    default: break;
  }
}

// Never closes the connection itself; on -1 the caller must do so.
int sorv_peer_send_raw(sorv_core_ctx* core, sorv_connection* c, const uint8_t* data, size_t len) {
  if (!c->send) {
    sorv_platform_printf(core, "Can't send, the connection's send function is NULL\n");
    return -1;
  }
  // There is one pending buffer, and set-up bytes must not overtake earlier output, so this is an
  // error and not a queue.
  if (c->pending || c->output_pending) {
    sorv_platform_printf(core, "Set-up message while output is still pending, closing connection\n");
    return -1;
  }
  ssize_t n = c->send(c, data, len);
  if (n < 0) {
    sorv_platform_printf(core, "Set-up message could not be sent, closing connection\n");
    return -1;
  }
  c->bytes_out += static_cast<uint32_t>(n);
  // The whole message is kept with an offset. If the transport takes 100 bytes of a 131-byte
  // hello, pending_written is 100 and flush sends the other 31. Keeping the full length also lets
  // flush pass pending_len on as the buffer's size.
  if (static_cast<size_t>(n) < len) {
    c->pending = static_cast<uint8_t*>(malloc(len));
    if (!c->pending) {
      sorv_platform_printf(core, "Memory allocation fail: %d\n", static_cast<int>(len));
      return -1;
    }
    memcpy(c->pending, data, len);
    c->pending_len = static_cast<uint32_t>(len);
    c->pending_written = static_cast<uint32_t>(n);
    c->output_pending = 1;
  }
  return 0;
}

void sorv_core_connection_flush_impl(sorv_core_ctx* core, sorv_connection* c) {
  if (!c->pending) {
    c->output_pending = 0;
    return;
  }
  if (!c->send) {
    free(c->pending);
    c->pending = nullptr;
    c->pending_len = c->pending_written = 0;
    return;
  }
  // Cleared for this attempt and set again below if the transport takes only part.
  c->output_pending = 0;
  ssize_t n = c->send(c, c->pending + c->pending_written, c->pending_len - c->pending_written);
  if (n < 0) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  c->bytes_out += static_cast<uint32_t>(n);
  c->pending_written += static_cast<uint32_t>(n);
  if (c->pending_written < c->pending_len) {
    c->output_pending = 1;
    return;
  }
  if (c->state == SORV_CONN_IDLE)
    free(c->pending);
  else
    sorv_link_buffer_give(&c->tx_spare, &c->tx_spare_cap, c->pending, c->pending_len);
  // Cleared before the steps below, since these may send again and a set-up send or a new pending
  // buffer must not meet the old one.
  c->pending = nullptr;
  c->pending_len = c->pending_written = 0;
  // A relay-to-uTP swap waiting behind this output switches now.
  sorv_ice_output_drained(core, c);
  if (gone(c)) return;
  // A handshake the server could not send while output was pending goes
  // out now: the client is waiting for it and sends nothing before it.
  if (c->protocol_state == SORV_PSTATE_SERVER_SEND_HANDSHAKE) {
    sorv_peer_server_send_handshake(core, c);
    if (gone(c)) return;
  }
  // Core-to-core messages held back by the frame leave before apps are told
  // they may write again.
  if (!sorv_c2c_drain(core, c) || gone(c)) return;
  // Apps come last, after the swap, the held-back handshake and the core-to-core messages had
  // their turn at the free output.
  core->peer_calls.writable(core, c);
}

void sorv_core_connection_close_impl(sorv_core_ctx* core, sorv_connection* c) {
  if (c->state == SORV_CONN_IDLE) return;
  // Marks the context first, so lookups and input calls made during the teardown treat it as gone.
  // The closed event repeats the two transport closes, which then find a null handle.
  c->state = SORV_CONN_CLOSING;
  close_utp(core, c);
  close_transport(c);
  sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
}

void sorv_core_close_all_connections_impl(sorv_core_ctx* core) {
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    if (c->state == SORV_CONN_CLOSING)
      sorv_platform_printf(core, "Not closing connection which is already closing\n");
    else if (c->state != SORV_CONN_IDLE)
      sorv_core_connection_close(core, c);
  }
}

void sorv_connmgr_check_connections(sorv_core_ctx* core) {
  uint32_t now = sorv_core_time(core);
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = &core->peer->connections[i];
    switch (c->state) {
      case SORV_CONN_IN_MAKING:
        // Measured from the last input, not from creation, so each arrival extends the set-up.
        // With last input at second 1000, second 1040 still passes and 1041 closes.
        if (now > c->last_input + SORV_UPKEEP_DEAD_SECONDS) {
          sorv_platform_printf(core,
                               "Connection setup timeout (IN_MAKING %ds). Closing connection %d (luid: %02x %02x, ruid: "
                               "%02x %02x, transport=%s, via_relay=%d, outgoing=%d, remote=%u.%u.%u.%u:%u)\n",
                               SORV_UPKEEP_DEAD_SECONDS, i, c->luid[0], c->luid[1], c->ruid[0], c->ruid[1],
                               c->transport_kind == SORV_TRANSPORT_KIND_UTP ? "utp" : "tcp", c->relayed, c->outgoing,
                               c->remote_addr[0], c->remote_addr[1], c->remote_addr[2], c->remote_addr[3],
                               c->remote_port);
          sorv_core_connection_close(core, c);
        }
        break;
      case SORV_CONN_CLOSING:
        sorv_platform_printf(core, "Connection ping: Found context in closing state! Forcibly closing it.\n");
        sorv_core_connection_close(core, c);
        break;
      case SORV_CONN_CONNECTED: {
        bool blocked = c->pending || c->output_pending;
        // Wakes apps that are marked as waiting although no output is pending, a case in which
        // flush has nothing to finish and would not call them. During a swap they keep waiting.
        if (c->waiting_services && !blocked && !sorv_ice_upgrade_in_progress(core, c)) {
          core->peer_calls.writable(core, c);
          if (c->state != SORV_CONN_CONNECTED) break;
        }
        // With output stuck no ping can go out, so silence alone decides here, without an
        // unanswered ping.
        if (blocked) {
          if (now > c->last_input + SORV_UPKEEP_DEAD_SECONDS) {
            sorv_platform_printf(core, "Connection lost: write stalled, no input for %ds, closing connection %d\n",
                                 SORV_UPKEEP_DEAD_SECONDS, i);
            sorv_core_connection_close(core, c);
          }
          break;
        }
        // One ping per silence: after input at 1000 a ping leaves at 1011, and last_ping then
        // exceeds last_input, so 1012 sends none. Without an answer the connection ends at 1041.
        // Equal times count as answered, since the clock has whole seconds.
        if (now > c->last_input + SORV_UPKEEP_IDLE_SECONDS && c->last_ping <= c->last_input) {
          uint8_t buf[16];
          sorv_cbor_writer w;
          sorv_cbor_writer_init_map(&w, buf, sizeof buf);
          sorv_cbor_writer_put_bool(&w, "ping", 1);
          size_t n = sorv_cbor_writer_finish(&w);
          int r = sorv_core_connection_send_frame(core, c, buf, n);
          // Only a ping that was really sent is recorded; otherwise the next pass tries again.
          if (r == SORV_SEND_DONE) {
            c->last_ping = now;
          } else if (!c->send) {
            sorv_platform_printf(core, "Ping failed: transport dead (send=NULL), closing connection %d\n", i);
            sorv_core_connection_close(core, c);
            break;
          }
        }
        // The state is tested again because sending the ping may have closed the connection.
        if (c->state == SORV_CONN_CONNECTED && now > c->last_input + SORV_UPKEEP_DEAD_SECONDS &&
            c->last_ping > c->last_input) {
          sorv_platform_printf(core, "Connection lost: ping timeout (eagain=%d, out buffer pending=%u)\n",
                               c->output_pending, c->pending ? c->pending_len - c->pending_written : 0u);
          sorv_core_connection_close(core, c);
        }
        break;
      }
      default: break;
    }
  }
}
