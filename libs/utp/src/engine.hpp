// The state of a context and its sockets. Private to the library; its own
// tests read it to check the window and the timers.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "utp/utp.hpp"
#include "wire.hpp"

enum {
  // Packets a socket keeps in flight and queued at most; the send ring is
  // indexed by sequence number modulo this. It holds the largest window in
  // full-size packets and the write queue behind it: a smaller ring caps
  // what is in flight below the window while a writer keeps the queue full.
  UTP_OUT_RING = 8192,
  UTP_OUT_MASK = UTP_OUT_RING - 1,
  // Slots of a socket's reorder store, which holds the packets that arrive
  // ahead of a missing one by sequence number modulo its size (a power of
  // two). It is made when a packet first arrives ahead of a hole, grows as
  // packets arrive further ahead, and is freed once no hole was open for a
  // couple of seconds: a socket that receives in order holds none. At its largest it spans half
  // the sequence space, past which a packet ahead cannot be told from an
  // old one: every packet of 256 bytes or more within the window has a slot
  // (a full window is some 7,100 full packets).
  UTP_IN_STORE_MIN = 256,
  UTP_IN_STORE_MAX = 0x8000,
  // Packets a write may queue beyond the window, sent as acks and the pace
  // allow: a writer whose message outgrows a small window hands it over
  // whole instead of coming back for each round trip's share, and a fast
  // path's sender has a few milliseconds of packets at hand between the
  // writer's turns. Writable is told once half of them went out.
  UTP_SEND_QUEUE = 1024,
};

// The receive window every socket advertises, less the out-of-order bytes
// it holds: in-order bytes go to the reader at once and take none of it.
// It is the most payload a peer can make a socket hold; 8 MiB keeps a path
// of 160 MB/s busy at a round trip of 50 ms.
constexpr uint32_t UTP_RECV_WINDOW = 8u << 20;

enum utp_conn_state {
  UTP_CS_IDLE,       // created, not connected yet
  UTP_CS_SYN_SENT,   // our SYN is out, no answer yet
  UTP_CS_CONNECTED,  // data flows (an accepted socket starts here)
};

// One packet of the send ring: its datagram (header rewritten on every
// transmission) and what the sender needs to know about it.
struct utp_out_packet {
  uint64_t sent_us;
  uint32_t payload_len;
  uint32_t transmissions;
  bool need_resend;  // waiting in the ring to be sent (again); not counted in flight
  bool fast_resent;  // already resent early for this loss
  uint16_t resent_at;  // sent_nr when it was last sent again: packets from there on left after it
  uint32_t tx;         // the socket's tx_count when it last left
  uint32_t room;       // payload bytes the block holds
  utp_out_packet* next_spare;  // the next block of the socket's spares, while this one is spare
  uint8_t type;
  uint8_t datagram[];  // UTP_HEADER_SIZE + payload_len bytes
};

struct utp_in_packet {
  uint32_t len;
  uint32_t room;  // payload bytes the block holds
  bool fin;
  utp_in_packet* next_spare;  // the next of the socket's spare blocks, while this one is spare
  uint8_t data[];
};

struct utp_socket {
  utp_context* ctx;
  void* userdata;
  utp_conn_state state;
  sockaddr_storage addr;
  socklen_t addrlen;
  uint16_t recv_id;  // the id packets to us carry
  uint16_t send_id;  // the id our packets carry
  uint16_t seq_nr;   // of the next packet we create
  uint16_t ack_nr;   // last packet received in order
  bool accepted;       // created by a peer's SYN
  uint16_t first_seq;  // an accepted socket's first sequence number

  // Sending.
  utp_out_packet* out[UTP_OUT_RING];
  // Blocks of acknowledged packets kept for the next ones: a full packet is
  // larger than what the allocator caches per thread, and a fresh block
  // for every packet, or memory handed back and taken again as the flight
  // shrinks and grows, cost a sender much of its work. Kept and in use
  // together they are never more than the ring holds in use; once the
  // flight drains no more than the window and the write queue stay, and a
  // socket that sends nothing for a while keeps none.
  utp_out_packet* spare;
  uint32_t spare_count;
  uint64_t drained_ms;    // when the flight last drained
  uint32_t out_count;     // packets from seq_nr - out_count to seq_nr - 1 are not acknowledged
  uint16_t sent_nr;       // the oldest packet never sent yet; all before it went out at least once
  uint32_t unsent;        // of those, waiting to be (re)sent
  uint32_t in_flight;     // payload bytes sent and not acknowledged
  uint32_t cwnd;          // congestion window, bytes
  uint32_t peer_wnd;      // the peer's advertised receive window
  bool slow_start;        // the window doubles per round trip until the first loss or a queue forms
  bool window_limited;         // this round trip, a packet waited for the window
  bool window_limited_before;  // so did one in the round trip before
  uint32_t flight_peak;        // the most bytes in flight this round trip
  uint32_t flight_peak_before;  // and in the round trip before
  uint32_t tx_count;          // sends from the send ring, over the socket's life
  uint32_t loss_tx;           // a loss of a transmission up to this one was already answered by halving
  uint64_t delivered_sent_us;  // when the latest-sent packet that was acknowledged left
  uint32_t recover_to;    // the window before the last halving for loss; 0 after a time-out
  uint32_t dup_acks;
  uint32_t stuck_acks;    // answers since the last progress that acknowledged nothing
  bool want_writable;

  // Timers.
  int64_t rtt_us;  // -1 until the first sample
  int64_t rtt_var_us;
  uint32_t rto_ms;
  uint64_t rto_deadline_ms;
  uint64_t probe_deadline_ms;  // when the tail of the flight is probed; 0 when no probe is due
  uint32_t probes;             // tail probes sent, over the socket's life
  // Nothing in flight and the peer's window shut: when one packet goes
  // anyway, to learn whether the window opened (0: no such wait).
  uint64_t persist_deadline_ms;
  bool window_probe;         // the packet flush sends now is that one
  uint32_t window_probes;    // such packets sent, over the socket's life
  uint32_t timeouts;  // consecutive, with nothing heard from the peer in between
  uint32_t timeouts_fired;  // retransmission time-outs, over the socket's life
  uint32_t fast_resends;    // packets taken as lost ahead of their timer, over the socket's life
  uint32_t halvings;        // window reductions for loss, over the socket's life

  // Pacing: packets leave no faster than the window per round trip (times
  // a gain), so a window is spread over the round trip instead of put on
  // the wire at once. Nanoseconds on the library's clock.
  uint64_t pace_next_ns;  // when the next packet is due to leave
  bool pace_held;         // a packet the window allows waits for its time
  uint32_t pace_holds;    // times a packet waited for its time, over the socket's life

  // Delay measurement.
  uint32_t reply_micro;  // our clock minus the peer's timestamp, last packet
  uint32_t base_delay_now;
  uint32_t base_delay_prev;
  uint64_t base_delay_since_ms;
  bool have_base_delay;
  uint32_t last_delay_us;
  uint16_t round_end;           // the round trip ends once this packet is acknowledged
  uint32_t round_min_delay_us;  // the least queueing delay seen in this round trip
  uint32_t prev_min_delay_us;   // the same for the round trip before it
  uint64_t round_start_us;      // when this round trip began; 0 before the first ended
  uint32_t round_acked;         // bytes acknowledged in this round trip, selectively too
  uint32_t carried[8];          // bytes the path delivered per round trip, lately; 0 not measured
  uint32_t carried_samples;     // taken, over the socket's life (the newest is carried[(n - 1) % 8])
  uint32_t queued_samples;      // delay samples in a row that met a standing queue
  bool left_for_queue;          // slow start ended for a standing queue, and may take up again

  // The rate of the path's narrowest point (a slow link, a receiver that
  // reads its socket slower than packets come): packets we sent close
  // together that the receiver read spread apart came through it at its
  // rate. Each acknowledgement's timestamp difference says when the
  // receiver read the packet it acknowledges, on its clock.
  bool spread_known;          // spread_* describe an earlier acknowledged packet
  uint16_t spread_seq;        // that packet
  uint32_t spread_read_at;    // when the receiver read it, on its clock (microseconds, wrapping)
  uint64_t spread_sent_us;    // when we sent it
  uint32_t spread_rate;       // the most bytes per second this round trip's samples showed
  uint32_t spread_rates[8];   // the same for the last round trips; 0 not measured
  uint32_t spread_rounds;     // round trips whose most went into spread_rates, over the socket's life

  // Receiving.
  utp_in_packet** in;  // the reorder store, in_slots long; null while nothing is held
  uint64_t* in_held;   // a bit per slot of the store, set while it holds a packet (in the store's block)
  uint32_t in_slots;
  uint32_t in_count;
  size_t in_bytes;
  size_t read_held;     // delivered bytes the owner still holds (utp_set_read_held)
  uint32_t in_refused;  // data packets dropped beyond the window, over the socket's life
  // Blocks of packets the store delivered, kept for the next hole: a loss
  // makes the store take in every packet behind it, a window's worth, and
  // hands them all back once the resend fills it. Only blocks of one size
  // (a sender's full packets), of 256 bytes or more, are kept; together
  // with the payload held they stay within the receive window, and none
  // stay once no hole was open for a couple of seconds.
  utp_in_packet* in_spare;
  uint32_t in_spare_count;
  size_t in_spare_bytes;
  uint64_t in_drained_ms;  // when the store last emptied
  bool ack_pending;
  uint32_t unacked_in;  // data packets taken in since our last acknowledgement went out
  uint32_t last_wnd_sent;

  // End of the stream.
  bool got_fin;
  uint16_t eof_seq;
  bool eof_reported;
  bool close_requested;
  bool fin_queued;
  uint64_t fin_acked_ms;
  bool in_accept;
  bool destroy_pending;
};

struct utp_context {
  utp_callback_t* callbacks[UTP_ARRAY_SIZE];
  void* userdata;
  utp_socket** sockets;
  size_t socket_count;
  size_t socket_cap;
  int depth;  // nesting of public calls that may reap sockets
};

// Payload bytes one data packet carries under the context's MTU.
size_t utp_payload_size(utp_context* ctx);
