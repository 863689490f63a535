// uTP over ICE paths: the core's uTP context, its fixed pool of 32 socket
// records and the uTP library's callbacks.
//
// uTP here never binds a UDP socket. Every ICE path gets a loopback pseudo
// address so the library can tell its sockets apart: a socket this core opens
// towards a path is 127.0.0.(1 + index):(10000 + index); a datagram that
// arrives on ICE agent k for no known socket comes from 127.0.1.k:(20000 + k).
// Datagrams the library sends go to the agent that carries the socket; nothing
// is ever sent to an address outside 127.0.0.0/23.
//
// The context hangs off the core (sorv_core_ctx::utp) and is the library
// context's user data, so several cores can run in one process; the ICE agent
// that an accept is running for is kept there too, for the length of one
// sorv_utp_accept_ice_datagram call. Core thread only.
//
// A record is taken by an open or an accept and stays in use until the
// library reports the socket destroyed (after a close, an error or the end of
// the stream); only then is it free for reuse. Handlers run from inside
// sorv_utp_feed_ice_datagram, sorv_utp_accept_ice_datagram and
// sorv_utp_check_timeouts_impl.
#pragma once

#include <sys/types.h>

struct sockaddr_storage;

#include <cstddef>
#include <cstdint>

#include "peer_seam.h"

struct utp_context;

// How the transport reaches the ICE layer, which installs it: send one
// datagram on an agent (0, or -1 when it could not), an agent's index, and
// the agent's direct path: the UDP socket of its selected pair and the
// remote address (0), or -1 when the datagrams must go through the agent
// (no such path, or no direct at all). Without send nothing is sent.
struct sorv_utp_ice_ops {
  int (*send)(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len);
  int (*index)(sorv_core_ctx* core, const sorv_ice_agent* agent);
  int (*direct)(sorv_core_ctx* core, sorv_ice_agent* agent, int* fd, sockaddr_storage* to, unsigned* to_len);
};

// Output of the library held back for one batch: the datagrams that one
// call into the library (a write, the datagrams of one loop pass, the
// time-outs) wants sent leave together, in order, as few sendmmsg calls as
// the kernel takes, when their agent has a direct path; one send per
// datagram through the agent otherwise. On a direct path whose platform can
// segment, a run of datagrams of one length (the last may be shorter) goes
// down as one message that the system cuts into those same datagrams; a
// socket that refuses that gets one message per datagram from then on.
// Datagrams the socket would not take wait here for the next batch; when
// all the slots are taken, further ones are dropped as a full socket drops
// them (the library sends them again).
constexpr size_t SORV_UTP_BATCH = 64;
constexpr size_t SORV_UTP_DATAGRAM_MAX = 1200;  // the MTU the library is told
struct sorv_utp_outgoing {
  sorv_ice_agent* agent;
  uint32_t len;
  uint8_t bytes[SORV_UTP_DATAGRAM_MAX];
};

typedef void (*sorv_utp_accept_fn)(sorv_core_ctx* core, sorv_utp_socket* s, void* user);

struct sorv_utp_ctx {
  uint8_t initialized;
  utp_context* lib;
  sorv_utp_socket sockets[SORV_UTP_SOCKETS];
  // Called for an accepted socket that no ICE path claims.
  sorv_utp_accept_fn accept_handler;
  void* accept_user;
  sorv_ice_agent* pending_agent;  // set only during sorv_utp_accept_ice_datagram
  sorv_utp_ice_ops ice;
  sorv_utp_outgoing* out;  // SORV_UTP_BATCH slots
  uint32_t out_count;
  int hold;  // open batches; the outermost one sends
  // A socket refused a message of several datagrams: one per message from
  // then on.
  uint8_t segments_refused;
  // Datagrams fed to the library since the batch last went out.
  uint32_t fed;
};

// The pieces the peer layer puts in its table (utp_init,
// utp_install_accept_handler, utp_check_timeouts, utp_socket_pool).
// 0, or -1 with "uTP already initialized", "Failed to allocate uTP context" or
// "Failed to create uTP context".
int sorv_utp_init_impl(sorv_core_ctx* core);
// Installs sorv_utp_on_accept as the accept handler.
void sorv_utp_install_accept_handler_impl(sorv_core_ctx* core);
// The library's time-outs, then its deferred acknowledgements; once per pass.
void sorv_utp_check_timeouts_impl(sorv_core_ctx* core);
// The 32 records, or null before the init.
sorv_utp_socket* sorv_utp_socket_pool_impl(sorv_core_ctx* core);

void sorv_utp_set_ice_ops(sorv_core_ctx* core, const sorv_utp_ice_ops* ops);

// A batch around work that may make the library send (the ICE layer opens
// one around a pass of its agents, so every acknowledgement and datagram
// that pass causes leaves together); the last one to close sends it.
// Nothing without a context.
void sorv_utp_batch_open(sorv_core_ctx* core);
void sorv_utp_batch_close(sorv_core_ctx* core);
// One datagram for an agent as the library's send callback hands it over:
// into the batch, sent at once when no batch is open.
void sorv_utp_batch_put(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len);
// Drops what still waits for an agent about to be destroyed.
void sorv_utp_batch_forget(sorv_core_ctx* core, const sorv_ice_agent* agent);
void sorv_utp_set_accept_handler(sorv_core_ctx* core, sorv_utp_accept_fn handler, void* user);

// The lowest free record, zeroed and marked in use; null with "uTP: No free
// sockets in pool" when all 32 are taken.
sorv_utp_socket* sorv_utp_socket_alloc(sorv_core_ctx* core);
void sorv_utp_socket_set_callbacks(sorv_utp_socket* s, sorv_utp_event_fn on_connect, sorv_utp_read_fn on_read,
                                   sorv_utp_event_fn on_writable, sorv_utp_error_fn on_error,
                                   sorv_utp_event_fn on_eof, void* user);
// Bytes the library took (0 when its send window is full); -1 when the
// socket has no library socket or is not connected.
ssize_t sorv_utp_socket_write(sorv_utp_socket* s, const uint8_t* data, size_t len);
// Asks the library to close; the record is freed when the library destroys the
// socket. A second close does nothing; a pointer that is not a live record of
// this core's pool is logged and ignored.
void sorv_utp_socket_close(sorv_core_ctx* core, sorv_utp_socket* s);
// Closes every record bound to the agent and detaches it from the agent and
// its owner, so none of the owner's handlers runs for it again.
void sorv_utp_close_for_agent(sorv_core_ctx* core, sorv_ice_agent* agent);
// Releases a record: peer connections and ICE slots that still point at it
// let go (a connected one is logged), then the record is free.
void sorv_utp_socket_free(sorv_core_ctx* core, sorv_utp_socket* s);

// A record connecting over the agent to its pseudo address; null on failure.
sorv_utp_socket* sorv_utp_socket_open_ice(sorv_core_ctx* core, sorv_ice_agent* agent);
// One datagram from the socket's path, then time-outs and acknowledgements.
void sorv_utp_feed_ice_datagram(sorv_core_ctx* core, sorv_utp_socket* s, const uint8_t* data, size_t len);
// A datagram from an agent that no socket claims yet: the record it opened
// (bound to the agent), or null when it opened none.
sorv_utp_socket* sorv_utp_accept_ice_datagram(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data,
                                              size_t len);


// A peer connection over an accepted uTP socket: a vacant context takes it,
// or "uTP: No free connection slots, rejecting" and the socket is closed.
void sorv_utp_on_accept(sorv_core_ctx* core, sorv_utp_socket* s, void* user);
// The send routine of a connection carried by uTP: its swapped output socket
// when set, else its transport socket. A short write marks output pending.
ssize_t sorv_write_to_utp(sorv_connection* c, const uint8_t* data, size_t len);
