// uTP: a reliable, ordered byte stream over UDP datagrams, with delay-based
// congestion control (LEDBAT, 100 ms target), selective acknowledgements,
// retransmission on time-out with back-off, and the 20-byte version-1 header.
//
// A context is an object that owns no socket and no clock: every datagram it
// wants to send goes to the UDP_SENDTO callback, every time it needs comes from
// the millisecond and microsecond callbacks, every random number from the
// random callback. The caller owns the UDP socket and the loop: it hands every
// received datagram to utp_process_udp, calls utp_issue_deferred_acks after a
// batch of datagrams, and utp_check_timeouts regularly (a few times a second at
// least; more often makes recovery from loss quicker) and whenever
// utp_pace_wait_us says a paced packet is due.
//
// A socket paces what it sends: packets leave no faster than its window per
// round trip, so a receiver's socket buffer sees a steady stream rather than
// a window at once; the datagrams the pace holds back go out from
// utp_check_timeouts. Once it has seen how the path's narrowest point (a
// slow link, a receiver that reads slower than packets come) spread
// packets it sent together, it goes no faster than that, and keeps no
// more in flight than that rate fills over the round trip, with a short
// queue: the sender's pace alone does not overrun a receiver whose socket
// buffer is of the system's default size.
//
// One context is used from one thread; it takes no locks, keeps no global
// state and never blocks, so any number of contexts can live in one process.
//
// Callbacks run only inside calls into the library. A callback may call into
// the library again (write, close, create a socket). A socket stays valid until
// its UTP_STATE_DESTROYING notice; the library never destroys a socket inside
// utp_close or utp_write, only at the end of utp_process_udp,
// utp_check_timeouts or utp_issue_deferred_acks. After utp_close the socket
// reports nothing more than its destroying notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

typedef struct utp_context utp_context;
typedef struct utp_socket utp_socket;

// Callback slots for utp_set_callback.
enum {
  UTP_ON_ACCEPT,         // a SYN created args->socket; args->address is the peer
  UTP_ON_ERROR,          // args->error_code; the socket is destroyed afterwards
  UTP_ON_READ,           // args->buf, args->len: the next bytes of the stream, in order
  UTP_ON_STATE_CHANGE,   // args->state
  UTP_SENDTO,            // send args->buf, args->len to args->address (args->socket may be null)
  UTP_LOG,               // args->buf: a text line (may be unset)
  UTP_GET_MILLISECONDS,  // return a monotonic millisecond clock
  UTP_GET_MICROSECONDS,  // return a monotonic microsecond clock
  UTP_GET_RANDOM,        // return random bits (32 are used)
  UTP_GET_UDP_MTU,       // return the largest datagram to send (1200 when unset)
  UTP_ARRAY_SIZE
};

// args->state of UTP_ON_STATE_CHANGE.
enum {
  UTP_STATE_CONNECT = 1,     // an outgoing connect completed
  UTP_STATE_WRITABLE = 2,    // utp_write accepted less than asked earlier; it takes bytes again
  UTP_STATE_EOF = 3,         // the peer closed; every byte before its close was read
  UTP_STATE_DESTROYING = 4,  // last notice; the socket is freed right after
};

// args->error_code of UTP_ON_ERROR.
enum {
  UTP_ECONNREFUSED = 0,  // the peer answered the connect with a reset
  UTP_ECONNRESET = 1,    // the peer reset a connected stream
  UTP_ETIMEDOUT = 2,     // the peer stopped answering
};

typedef struct {
  utp_context* context;
  utp_socket* socket;
  size_t len;
  int callback_type;
  const uint8_t* buf;
  const struct sockaddr* address;
  socklen_t address_len;
  int state;
  int error_code;
} utp_callback_arguments;

typedef uint64_t utp_callback_t(utp_callback_arguments* args);

// Version 2 is the only API version; any other gives null.
utp_context* utp_init(int version);
// Frees the context and every socket in it, without notices.
void utp_destroy(utp_context* ctx);
void utp_set_callback(utp_context* ctx, int callback_type, utp_callback_t* fn);
// Both setters return the previous value.
void* utp_context_set_userdata(utp_context* ctx, void* userdata);
void* utp_context_get_userdata(utp_context* ctx);

utp_socket* utp_create_socket(utp_context* ctx);
void* utp_set_userdata(utp_socket* s, void* userdata);
void* utp_get_userdata(utp_socket* s);
utp_context* utp_get_context(utp_socket* s);

// Starts the handshake of a socket from utp_create_socket: 0, or -1 when the
// socket was already used or the address does not fit a sockaddr_storage.
int utp_connect(utp_socket* s, const struct sockaddr* to, socklen_t tolen);
// Bytes accepted (sent or queued for sending), 0 when the send window is
// full (UTP_STATE_WRITABLE follows once acknowledgements open it), -1 when
// the socket is not connected or is closing.
ssize_t utp_write(utp_socket* s, const void* buf, size_t len);
// Tells the library that the bytes handed to UTP_ON_READ were consumed.
void utp_read_drained(utp_socket* s);
// How many of the bytes handed to UTP_ON_READ the owner still holds, not
// yet taken by whoever reads them: the window the socket advertises leaves
// them out, so a reader that falls behind holds the sender back, and one
// that catches up reopens it (the peer is told at once when it had heard
// the window shut). 0 unless set.
void utp_set_read_held(utp_socket* s, size_t bytes);
// Ends the stream: bytes already written are delivered before the peer's end
// of stream. Repeated calls do nothing.
void utp_close(utp_socket* s);

// 1 when the datagram was a uTP packet for this context (valid or answered
// with a reset), 0 when it was not uTP at all.
int utp_process_udp(utp_context* ctx, const uint8_t* buf, size_t len, const struct sockaddr* from, socklen_t fromlen);
void utp_check_timeouts(utp_context* ctx);
// Microseconds until the packets that wait for their pace are due (0: now),
// or -1 when none waits; what is due then leaves together, up to a pacing
// quantum's worth. A loop that sleeps until its socket is readable
// sleeps no longer than this, then calls utp_check_timeouts.
int64_t utp_pace_wait_us(utp_context* ctx);
void utp_issue_deferred_acks(utp_context* ctx);
