#include "engine.hpp"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kTargetDelayUs = 100000;     // LEDBAT's target queueing delay
constexpr uint32_t kMaxCwndIncreasePerRtt = 3000;
// Slow start ends once the queue we build reaches this share of the target,
// or once a queue of an eighth of the round trip (within these bounds)
// stands: the window is past what the path carries, and doubling it again
// would only overflow a short queue.
constexpr uint32_t kSlowStartExitDelayUs = kTargetDelayUs * 3 / 4;
constexpr uint32_t kStandingQueueMinUs = 4000;
constexpr uint32_t kStandingQueueMaxUs = 16000;
constexpr uint32_t kQueuedSamples = 8;
constexpr uint32_t kInitialRtoMs = 1000;
constexpr uint32_t kMinRtoMs = 500;
constexpr uint32_t kMaxRtoMs = 4000;
// Consecutive time-outs, with nothing heard from the peer, before the
// connection is given up: about 40 seconds of silence.
constexpr uint32_t kMaxTimeouts = 12;
constexpr uint32_t kRecvWindow = UTP_RECV_WINDOW;
// A window of 8 MiB fills a path of 160 MB/s at a round trip of 50 ms; the
// send ring holds it in full packets with the write queue behind it.
constexpr uint32_t kMaxCwnd = 8u << 20;
constexpr uint64_t kBaseDelayPeriodMs = 60000;  // the base delay is the least of the last 1-2 minutes
constexpr uint64_t kLingerMs = 10000;           // after our FIN is acknowledged, wait this long for the peer's
// Spare blocks of the reorder store are of this size at least, so that a
// peer's small packets cannot make a socket keep many of them.
constexpr uint32_t kInSpareMinRoom = 256;
constexpr uint64_t kSpareIdleMs = 2000;  // a flight drained or a store emptied this long ago keeps no spare blocks
constexpr uint32_t kMaxOutstanding = UTP_OUT_RING - 2;
constexpr uint32_t kSendQueue = UTP_SEND_QUEUE;
constexpr uint32_t kDefaultMtu = 1200;
// Data packets answered at once, without waiting for the end of the
// caller's pass: every second one while a hole is open, when the sender
// needs the selective acks to recover, else every eighth.
constexpr uint32_t kAckEveryWithHoles = 2;
constexpr uint32_t kAckEvery = 8;
// A flight that hears nothing back for two round trips (at least this long)
// has its last packet sent again: the answer to it tells which of the
// packets before it are missing, long before the retransmission timer.
constexpr uint64_t kMinProbeMs = 10;
// Packets that must pass a hole before it is taken as lost.
constexpr uint16_t kLossThreshold = 3;
constexpr uint32_t kMinMtu = UTP_HEADER_SIZE + 2 + UTP_SACK_MAX + 32;
constexpr uint32_t kMaxMtu = 65507;  // the largest UDP payload over IPv4
// Pacing. A packet goes out at most a quantum before its time, and time
// left unused (the caller came back late, or the sender had nothing to
// send) is made up for only as far as one quantum, which covers a loop's
// usual lateness (the timer's slack, a wake-up): what reaches a receiver at
// once is two quanta at most. A late caller that sent all the time it lost
// at once would put that burst on top of whatever the path's own hold-ups
// bunch together, where a socket buffer of the system's default size
// (about 90 full datagrams) has no room for both. A quantum is the time
// kPaceQuantumBytes take at the pace (a sixth of what such a buffer
// holds), and no less than kPaceMinQuantumNs, so that a sender past 1 GB/s
// is not woken for every few packets. The gain lets the rate run ahead of
// the window per round trip, more in slow start, where the window doubles
// each round trip. Below kPaceMinRttUs nothing is paced: up to 100 MB/s a
// window is then no more than a socket buffer of the default size holds,
// and a loop woken late by a busy host would only lose its time.
constexpr uint64_t kPaceQuantumBytes = 16 * 1200;
constexpr uint64_t kPaceMinQuantumNs = 20'000;
constexpr int64_t kPaceMinRttUs = 2000;
constexpr uint64_t kPaceGainPct = 125;
constexpr uint64_t kPaceSlowStartGainPct = 200;
// The least round trip on which a loss leaves the window at what the path
// delivered (see on_loss): several times a busy host's hold-ups, which on a
// shorter one bunch a round trip's acknowledgements together and say more
// of the host than of the path.
constexpr int64_t kDeliveredMinRttUs = 10000;
// What the window may hold beyond what the path's narrowest point carries
// per round trip without a queue (see bottleneck_window): two quanta of
// queue there, a third of a default socket buffer, so that a receiver
// that is the narrowest point never sees its buffer fill.
constexpr uint64_t kBottleneckQueueBytes = 2 * kPaceQuantumBytes;
// A sample of the narrowest point's rate counts only when the receiver
// read the packets at least this many times as far apart as we sent them:
// they queued there, and left at its rate, not at ours.
constexpr uint64_t kSpreadFactor = 2;

bool seq_lt(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }

uint64_t call(utp_context* ctx, int type, utp_callback_arguments* args) {
  utp_callback_t* fn = ctx->callbacks[type];
  if (fn == nullptr) return 0;
  args->context = ctx;
  args->callback_type = type;
  return fn(args);
}

uint64_t now_ms(utp_context* ctx) {
  utp_callback_arguments a{};
  return call(ctx, UTP_GET_MILLISECONDS, &a);
}

uint64_t now_us(utp_context* ctx) {
  utp_callback_arguments a{};
  return call(ctx, UTP_GET_MICROSECONDS, &a);
}

uint32_t rand32(utp_context* ctx) {
  utp_callback_arguments a{};
  return uint32_t(call(ctx, UTP_GET_RANDOM, &a));
}

uint32_t mtu(utp_context* ctx) {
  utp_callback_arguments a{};
  uint64_t m = ctx->callbacks[UTP_GET_UDP_MTU] ? call(ctx, UTP_GET_UDP_MTU, &a) : kDefaultMtu;
  if (m < kMinMtu) m = kMinMtu;
  if (m > kMaxMtu) m = kMaxMtu;
  return uint32_t(m);
}

void send_datagram(utp_context* ctx, utp_socket* s, const uint8_t* buf, size_t len, const sockaddr* to,
                   socklen_t tolen) {
  utp_callback_arguments a{};
  a.socket = s;
  a.buf = buf;
  a.len = len;
  a.address = to;
  a.address_len = tolen;
  call(ctx, UTP_SENDTO, &a);
}

// Address equality on what identifies an endpoint (padding bytes ignored).
bool same_address(const sockaddr_storage& a, socklen_t alen, const sockaddr* b, socklen_t blen) {
  if (b == nullptr || blen < socklen_t(sizeof(sa_family_t))) return false;
  if (a.ss_family != b->sa_family) return false;
  if (b->sa_family == AF_INET) {
    if (alen < socklen_t(sizeof(sockaddr_in)) || blen < socklen_t(sizeof(sockaddr_in))) return false;
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (b->sa_family == AF_INET6) {
    if (alen < socklen_t(sizeof(sockaddr_in6)) || blen < socklen_t(sizeof(sockaddr_in6))) return false;
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return alen == blen && memcmp(&a, b, size_t(blen)) == 0;
}

// What the store holds out of order and what the owner has not taken yet
// of what it was handed: a reader that falls behind shuts the window, and
// its sender waits rather than piling the stream up in the owner.
uint32_t recv_window(const utp_socket* s) {
  size_t used = s->in_bytes + s->read_held;
  return used >= kRecvWindow ? 0 : uint32_t(kRecvWindow - used);
}

uint32_t send_window(const utp_socket* s) { return s->cwnd < s->peer_wnd ? s->cwnd : s->peer_wnd; }

// The rate of the path's narrowest point, bytes per second, the most of
// this round trip's samples and the last eight round trips' (a sample is
// never above it, and one taken while the receiver was held up is below
// it); 0 when none was taken.
uint64_t bottleneck_rate(const utp_socket* s) {
  uint64_t most = s->spread_rate;
  for (uint32_t r : s->spread_rates)
    if (r > most) most = r;
  return most;
}

uint32_t standing_delay_us(const utp_socket* s);

// The window that keeps the narrowest point busy with a short queue in
// front of it: its rate over the round trip without our queue, and
// kBottleneckQueueBytes. A larger one only lengthens the queue, which a
// receiver's socket buffer of the system's default size, about 90 full
// datagrams, does not hold for long. UINT32_MAX when nothing is measured.
// Our queue is the one that stood through the last round trips, as for
// what the path delivered: one packet that a busy receiver read late would
// leave next to nothing of a short round trip, and the window, cut to the
// queue allowance alone, would end slow start for good a few dozen
// packets in, to grow a few kilobytes per round trip from there.
uint64_t bottleneck_window(const utp_socket* s) {
  uint64_t rate = bottleneck_rate(s);
  if (rate == 0 || s->rtt_us <= 0) return UINT32_MAX;
  int64_t unqueued = s->rtt_us - int64_t(standing_delay_us(s));
  if (unqueued <= 0) unqueued = s->rtt_us;
  return rate * uint64_t(unqueued) / 1'000'000 + kBottleneckQueueBytes;
}

bool fits_window(const utp_socket* s, uint32_t payload) {
  // An empty pipe always takes one packet, so a tiny window still probes,
  // unless the peer's window is shut: its reader holds what it was sent,
  // and one packet per round trip would keep feeding it. The peer then
  // announces the window as it opens; the persist timer asks, in case
  // that announcement is lost.
  if (s->in_flight == 0) return payload <= s->peer_wnd || s->window_probe;
  return s->in_flight + payload <= send_window(s);
}

utp_header base_header(utp_socket* s, uint8_t type, uint64_t now) {
  utp_header h{};
  h.type = type;
  h.version = UTP_VERSION;
  h.connection_id = s->send_id;
  h.timestamp_us = uint32_t(now);
  h.timestamp_diff_us = s->reply_micro;
  h.wnd_size = recv_window(s);
  h.seq_nr = s->seq_nr;
  h.ack_nr = s->ack_nr;
  return h;
}

utp_header base_header(utp_socket* s, uint8_t type) { return base_header(s, type, now_us(s->ctx)); }

// Marks whether the store's slot `slot` holds a packet.
void set_held(utp_socket* s, uint32_t slot, bool held) {
  uint64_t bit = uint64_t(1) << (slot % 64);
  if (held)
    s->in_held[slot / 64] |= bit;
  else
    s->in_held[slot / 64] &= ~bit;
}

// Whether the eight slots of the packets from `seq` on hold one, a bit
// each (the store wraps around: its size is a power of two, 256 or more).
unsigned held_byte(const utp_socket* s, uint16_t seq) {
  uint32_t slot = seq & (s->in_slots - 1);
  uint32_t word = slot / 64, shift = slot % 64;
  uint64_t bits = s->in_held[word] >> shift;
  if (shift > 56) bits |= s->in_held[(word + 1) & (s->in_slots / 64 - 1)] << (64 - shift);
  return unsigned(bits & 0xff);
}

// The selective-ack mask of the out-of-order ring; 0 when nothing is held.
// The walk ends at the byte of the last packet held: a receiver answers
// every second packet while a hole is open, and the held packets mostly
// sit just past it, not across the mask's whole reach.
size_t build_sack(const utp_socket* s, uint8_t* mask) {
  if (s->in_count == 0) return 0;
  memset(mask, 0, UTP_SACK_MAX);
  // Bit i stands for packet ack_nr + 2 + i, which has a slot while i + 2 < in_slots.
  uint32_t reach = s->in_slots - 2 < UTP_SACK_MAX * 8 ? s->in_slots - 2 : UTP_SACK_MAX * 8;
  uint16_t base = uint16_t(s->ack_nr + 2);
  size_t highest = 0;
  uint32_t found = 0;
  for (uint32_t i = 0; i < reach && found < s->in_count; i += 8) {
    uint32_t n = reach - i < 8 ? reach - i : 8;
    unsigned byte = held_byte(s, uint16_t(base + i)) & ((1u << n) - 1);
    if (byte == 0) continue;
    mask[i / 8] = uint8_t(byte);
    found += uint32_t(__builtin_popcount(byte));
    highest = i + 31 - uint32_t(__builtin_clz(byte));
  }
  return (highest / 32 + 1) * 4;
}

void send_ack(utp_socket* s) {
  uint8_t mask[UTP_SACK_MAX];
  size_t sack_len = build_sack(s, mask);
  utp_header h = base_header(s, UTP_ST_STATE);
  uint8_t buf[UTP_HEADER_SIZE + 2 + UTP_SACK_MAX];
  size_t n = utp_packet_write_head(&h, mask, sack_len, buf);
  s->ack_pending = false;
  s->unacked_in = 0;
  s->last_wnd_sent = h.wnd_size;
  send_datagram(s->ctx, s, buf, n, reinterpret_cast<const sockaddr*>(&s->addr), s->addrlen);
}

// The answer to a SYN carries the sequence number of our first packet, even
// when data went out already, so the connecting side knows where the stream
// starts whichever packet reaches it first.
void send_syn_ack(utp_socket* s) {
  utp_header h = base_header(s, UTP_ST_STATE);
  h.seq_nr = s->first_seq;
  uint8_t buf[UTP_HEADER_SIZE];
  utp_header_write(&h, buf);
  s->last_wnd_sent = h.wnd_size;
  send_datagram(s->ctx, s, buf, sizeof buf, reinterpret_cast<const sockaddr*>(&s->addr), s->addrlen);
}

void send_reset(utp_socket* s) {
  utp_header h = base_header(s, UTP_ST_RESET);
  uint8_t buf[UTP_HEADER_SIZE];
  utp_header_write(&h, buf);
  send_datagram(s->ctx, s, buf, sizeof buf, reinterpret_cast<const sockaddr*>(&s->addr), s->addrlen);
}

// Arms the tail probe for what is in flight now; only once the round trip
// is known.
void arm_probe(utp_socket* s) {
  if (s->in_flight == 0 || s->rtt_us < 0) {
    s->probe_deadline_ms = 0;
    return;
  }
  uint64_t wait = uint64_t(2 * s->rtt_us) / 1000 + 1;
  if (wait < kMinProbeMs) wait = kMinProbeMs;
  if (wait >= s->rto_ms) {
    s->probe_deadline_ms = 0;
    return;
  }
  s->probe_deadline_ms = now_ms(s->ctx) + wait;
}

// Sends a packet of the ring; true when it went out for the first time,
// after which the caller arms the tail probe.
bool transmit(utp_socket* s, utp_out_packet* p) {
  uint64_t now = now_us(s->ctx);
  utp_header h = base_header(s, p->type, now);
  h.seq_nr = uint16_t((p->datagram[16] << 8) | p->datagram[17]);
  if (p->type == UTP_ST_SYN) {
    h.connection_id = s->recv_id;
    h.ack_nr = 0;
  }
  utp_header_write(&h, p->datagram);
  if (s->in_flight == 0) s->rto_deadline_ms = now_ms(s->ctx) + s->rto_ms;  // the timer starts
  if (p->need_resend || p->transmissions == 0) {
    p->need_resend = false;
    --s->unsent;
    s->in_flight += p->payload_len;
    if (s->in_flight > s->flight_peak) s->flight_peak = s->in_flight;
  }
  p->sent_us = now;
  if (p->transmissions > 0) p->resent_at = s->sent_nr;
  p->tx = ++s->tx_count;
  bool fresh = p->transmissions == 0;
  if (fresh) s->sent_nr = uint16_t(h.seq_nr + 1);  // new packets go out in order
  ++p->transmissions;
  s->last_wnd_sent = h.wnd_size;
  s->persist_deadline_ms = 0;
  // A data packet carries the acknowledgement, unless a selective ack is due too.
  if (s->in_count == 0) {
    s->ack_pending = false;
    s->unacked_in = 0;
  }
  send_datagram(s->ctx, s, p->datagram, UTP_HEADER_SIZE + p->payload_len,
                reinterpret_cast<const sockaddr*>(&s->addr), s->addrlen);
  return fresh;
}

// The time a datagram of `bytes` takes at the pace: the window per smoothed
// round trip, times the gain. The window is the one packets are sent by,
// the peer's when that is smaller.
//
// The pace goes no faster than the path's narrowest point once that is
// measured: a sender that outruns it (twice the window per round trip in
// slow start, or a quarter more than the window as it fills after slow
// start) builds a queue there for the round trip it takes to hear of it,
// and a short one (a receiver's socket buffer) overflows within a few
// milliseconds. The packets a quantum sends together still reach it at
// once, and how it spreads them keeps the measure up to date.
uint64_t pace_ns(const utp_socket* s, uint32_t bytes) {
  uint64_t gain = s->slow_start ? kPaceSlowStartGainPct : kPaceGainPct;
  // Asked once: the packet size comes from the program's callback.
  const uint64_t packet = utp_payload_size(s->ctx);
  uint64_t window = send_window(s);
  if (window < packet) window = packet;
  uint64_t ns = uint64_t(bytes) * uint64_t(s->rtt_us) * 1000 * 100 / (window * gain);
  uint64_t narrowest = bottleneck_rate(s);
  if (narrowest > 0) {
    uint64_t at_narrowest = uint64_t(bytes) * 1'000'000'000 / narrowest;
    if (at_narrowest > ns) ns = at_narrowest;
  }
  return ns;
}

uint64_t pace_quantum_ns(const utp_socket* s) {
  uint64_t q = pace_ns(s, kPaceQuantumBytes);
  return q < kPaceMinQuantumNs ? kPaceMinQuantumNs : q;
}

// Bytes in flight past what a selective ack can name (1,024 packets past
// the one the peer waits for). Nothing ever says whether those arrived
// while the hole below them stays open: a window that runs past the ack's
// reach fills with them after a burst of losses.
uint32_t in_flight_out_of_reach(const utp_socket* s) {
  uint16_t from = uint16_t(s->seq_nr - s->out_count + 1 + UTP_SACK_MAX * 8);
  if (!seq_lt(from, s->sent_nr)) return 0;
  uint32_t bytes = 0;
  for (uint16_t seq = from; seq != s->sent_nr; ++seq) {
    const utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
    if (p != nullptr && !p->need_resend) bytes += p->payload_len;
  }
  return bytes;
}

// Sends what waits in the ring, oldest first, as far as the window and the
// pace allow; what the pace holds back goes out from utp_check_timeouts.
// Packets sent again wait below sent_nr, new ones from there on: with none
// to send again the walk starts at the first new one. A packet sent again
// fills a hole the reader waits at: the window it needs leaves out what is
// in flight past the ack's reach, or a window full of those would hold the
// resends back until the retransmission timer.
void flush(utp_socket* s) {
  s->pace_held = false;
  if (s->unsent == 0) return;
  uint64_t now = now_us(s->ctx) * 1000;
  bool pace = s->rtt_us >= kPaceMinRttUs;
  uint64_t quantum = pace ? pace_quantum_ns(s) : 0;
  if (pace && now > quantum && s->pace_next_ns < now - quantum) s->pace_next_ns = now - quantum;
  uint32_t resends = s->unsent - uint16_t(s->seq_nr - s->sent_nr);
  uint16_t seq = resends > 0 ? uint16_t(s->seq_nr - s->out_count) : s->sent_nr;
  uint32_t unreachable = UINT32_MAX;  // found when a resend first needs it
  bool fresh = false;                 // a new packet went out: the tail probe is armed for it
  for (; seq != s->seq_nr && s->unsent > 0; ++seq) {
    utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
    if (p == nullptr || !(p->need_resend || p->transmissions == 0)) continue;
    if (!fits_window(s, p->payload_len)) {
      if (p->need_resend && unreachable == UINT32_MAX) unreachable = in_flight_out_of_reach(s);
      if (!p->need_resend || s->in_flight - unreachable + p->payload_len > send_window(s)) {
        s->window_limited = true;
        if (s->in_flight == 0 && s->persist_deadline_ms == 0) s->persist_deadline_ms = now_ms(s->ctx) + s->rto_ms;
        break;
      }
    }
    if (pace && s->pace_next_ns > now + quantum) {
      s->pace_held = true;
      ++s->pace_holds;
      break;
    }
    bool resend = p->need_resend;
    if (transmit(s, p)) fresh = true;
    if (pace) s->pace_next_ns += pace_ns(s, UTP_HEADER_SIZE + p->payload_len);
    if (resend && --resends == 0 && seq_lt(seq, s->sent_nr)) seq = uint16_t(s->sent_nr - 1);
  }
  if (fresh) arm_probe(s);
}

// A block for a packet of `len` payload bytes: a spare one when it is large
// enough, else a new one with room for a full packet, so that it can be
// used again for any packet of the socket.
utp_out_packet* take_block(utp_socket* s, size_t len) {
  if (s->spare != nullptr) {
    utp_out_packet* p = s->spare;
    s->spare = p->next_spare;
    --s->spare_count;
    if (p->room >= len) return p;
    free(p);  // from before the MTU grew
  }
  size_t room = utp_payload_size(s->ctx);
  if (room < len) room = len;
  auto* p = static_cast<utp_out_packet*>(malloc(sizeof(utp_out_packet) + UTP_HEADER_SIZE + room));
  if (p != nullptr) p->room = uint32_t(room);
  return p;
}

// Keeps a released block while the socket's blocks stay within what its
// ring may hold in use.
void give_block(utp_socket* s, utp_out_packet* p) {
  if (s->spare_count + s->out_count >= kMaxOutstanding) {
    free(p);
    return;
  }
  p->next_spare = s->spare;
  s->spare = p;
  ++s->spare_count;
}

// Frees spare blocks until at most `keep` remain.
void trim_spares(utp_socket* s, uint32_t keep) {
  while (s->spare_count > keep) {
    utp_out_packet* p = s->spare;
    s->spare = p->next_spare;
    --s->spare_count;
    free(p);
  }
}

utp_out_packet* new_packet(utp_socket* s, uint8_t type, const uint8_t* payload, size_t len) {
  utp_out_packet* p = take_block(s, len);
  if (p == nullptr) return nullptr;
  p->sent_us = 0;
  p->payload_len = uint32_t(len);
  p->transmissions = 0;
  p->need_resend = false;
  p->fast_resent = false;
  p->resent_at = 0;
  p->tx = 0;
  p->type = type;
  utp_header h{};
  h.type = type;
  h.version = UTP_VERSION;
  h.seq_nr = s->seq_nr;
  utp_header_write(&h, p->datagram);
  if (len > 0) memcpy(p->datagram + UTP_HEADER_SIZE, payload, len);
  s->out[s->seq_nr & UTP_OUT_MASK] = p;
  ++s->seq_nr;
  ++s->out_count;
  ++s->unsent;
  return p;
}

void notify_state(utp_socket* s, int state) {
  utp_callback_arguments a{};
  a.socket = s;
  a.state = state;
  call(s->ctx, UTP_ON_STATE_CHANGE, &a);
}

void fail(utp_socket* s, int code) {
  if (s->destroy_pending) return;
  s->destroy_pending = true;
  if (s->close_requested) return;  // the owner has let go; only the destroying notice remains
  utp_callback_arguments a{};
  a.socket = s;
  a.error_code = code;
  call(s->ctx, UTP_ON_ERROR, &a);
}

// The timer from the round-trip estimate, without the back-off of earlier
// time-outs.
void reset_rto(utp_socket* s) {
  if (s->rtt_us < 0) return;
  uint64_t rto = uint64_t(s->rtt_us + 4 * s->rtt_var_us) / 1000;
  if (rto < kMinRtoMs) rto = kMinRtoMs;
  if (rto > kMaxRtoMs) rto = kMaxRtoMs;
  s->rto_ms = uint32_t(rto);
}

// Takes one round-trip sample into the estimate; the caller sets the timer
// from it (reset_rto) once it took the samples an acknowledgement gives.
void rtt_sample(utp_socket* s, uint64_t sent_us, uint64_t now) {
  int64_t sample = int64_t(now - sent_us);
  if (sample < 0) sample = 0;
  if (s->rtt_us < 0) {
    s->rtt_us = sample;
    s->rtt_var_us = sample / 2;
  } else {
    int64_t delta = s->rtt_us - sample;
    if (delta < 0) delta = -delta;
    s->rtt_var_us += (delta - s->rtt_var_us) / 4;
    s->rtt_us += (sample - s->rtt_us) / 8;
  }
}

// The queueing delay our packets met throughout this round trip and the
// one before: the least of them. A queue we built stands through both,
// while a receiver or forwarder held up for a few milliseconds on a busy
// host delays a handful of packets; judged by the last of those, a loss
// would halve the window to LEDBAT's slow growth for the rest of the
// transfer, and what the path delivered would look smaller than it was.
uint32_t standing_delay_us(const utp_socket* s) {
  uint32_t queue = s->last_delay_us;
  if (s->round_min_delay_us < queue) queue = s->round_min_delay_us;
  if (s->prev_min_delay_us < queue) queue = s->prev_min_delay_us;
  return queue;
}

// The queueing delay that, met by packet after packet, says the window
// is past what the path carries.
uint32_t standing_queue_us(const utp_socket* s) {
  uint64_t q = uint64_t(s->rtt_us) / 8;
  if (q < kStandingQueueMinUs) q = kStandingQueueMinUs;
  if (q > kStandingQueueMaxUs) q = kStandingQueueMaxUs;
  return uint32_t(q);
}

void delay_sample(utp_socket* s, uint32_t sample) {
  if (sample == 0) return;
  uint64_t now = now_ms(s->ctx);
  if (!s->have_base_delay) {
    s->have_base_delay = true;
    s->base_delay_now = s->base_delay_prev = sample;
    s->base_delay_since_ms = now;
  }
  if (now - s->base_delay_since_ms >= kBaseDelayPeriodMs) {
    s->base_delay_prev = s->base_delay_now;
    s->base_delay_now = sample;
    s->base_delay_since_ms = now;
  }
  if (int32_t(sample - s->base_delay_now) < 0) s->base_delay_now = sample;
  uint32_t base = int32_t(s->base_delay_prev - s->base_delay_now) < 0 ? s->base_delay_prev : s->base_delay_now;
  int32_t queued = int32_t(sample - base);
  s->last_delay_us = queued < 0 ? 0 : uint32_t(queued);
  if (s->last_delay_us < s->round_min_delay_us) s->round_min_delay_us = s->last_delay_us;
  if (s->rtt_us > 0 && s->last_delay_us >= standing_queue_us(s))
    ++s->queued_samples;
  else
    s->queued_samples = 0;
}

// What the path delivered over the last `elapsed` microseconds of this round
// trip, as bytes per round trip without our queue (the round trip less the
// queueing delay): a window of that size keeps the path busy and queues
// nothing.
void take_carried(utp_socket* s, uint64_t elapsed) {
  if (elapsed == 0) return;
  int64_t unqueued = s->rtt_us - int64_t(standing_delay_us(s));
  if (unqueued <= 0) return;
  uint64_t carried = uint64_t(s->round_acked) * uint64_t(unqueued) / elapsed;
  s->carried[s->carried_samples++ % 8] = carried > UINT32_MAX ? UINT32_MAX : uint32_t(carried);
}

// Round trips (a packet's send to its acknowledgement), as acknowledgements
// come in.
//
// Slow start ends once a queue has met several acknowledgements in a row:
// a short queue fills within the round trip that finds it, so waiting for
// the loss would cost a window's worth of packets; one packet's bad luck
// does not end it. When a later round trip finds the queue gone again, for
// the path was busy for a moment or its other traffic went, slow start
// takes up where it left; after a loss it does not.
void watch_round(utp_socket* s, uint16_t ack_nr) {
  bool timed = s->rtt_us > 0;
  if (timed && s->slow_start && s->queued_samples >= kQueuedSamples) {
    s->slow_start = false;
    s->left_for_queue = true;
  }
  if (seq_lt(ack_nr, s->round_end)) return;
  if (timed && !s->slow_start && s->left_for_queue && s->round_min_delay_us < standing_queue_us(s) / 2)
    s->slow_start = true;
  s->window_limited_before = s->window_limited;
  s->window_limited = false;
  s->flight_peak_before = s->flight_peak;
  s->flight_peak = s->in_flight;
  uint64_t now = now_us(s->ctx);
  if (timed && s->round_start_us != 0) take_carried(s, now - s->round_start_us);
  s->round_start_us = now;
  s->round_acked = 0;
  s->spread_rates[s->spread_rounds++ % 8] = s->spread_rate;
  s->spread_rate = 0;
  s->round_end = s->sent_nr;
  s->prev_min_delay_us = s->round_min_delay_us;
  s->round_min_delay_us = UINT32_MAX;
}

// The window stays between one packet and what the peer can take in, and
// no larger than what keeps the path's narrowest point busy. It grows no
// further than the peer's window, but a peer's window smaller than ours
// does not lower it: a receiver shrinks its window for a while as it holds
// the packets that arrived behind a hole, which is just when a loss sets
// our window, and ours lowered to that moment's would come back at
// LEDBAT's few kilobytes per round trip. What goes out is held to the
// peer's window anyway (send_window).
void set_window(utp_socket* s, double next) {
  double floor = double(utp_payload_size(s->ctx));
  double ceiling = s->peer_wnd > s->cwnd ? s->peer_wnd : s->cwnd;
  if (ceiling > kMaxCwnd) ceiling = kMaxCwnd;
  uint64_t narrowest = bottleneck_window(s);
  if (double(narrowest) < ceiling) ceiling = double(narrowest);
  if (next > ceiling) next = ceiling;
  if (next < floor) next = floor;
  s->cwnd = uint32_t(next);
}

// Whether the queue our packets wait in is short beside the round trip: a
// loss then did not come from a queue we filled (a lossy radio, a busy
// host, a policer) and says little about the path's capacity.
bool queue_is_short(const utp_socket* s) { return s->rtt_us > 0 && int64_t(standing_delay_us(s)) * 4 < s->rtt_us; }

// Slow start adds every acknowledged byte (the window doubles per round
// trip) until the first loss or until a queue nears the target delay. Then
// LEDBAT: grow by up to kMaxCwndIncreasePerRtt per round trip, in proportion
// to the share of the window acknowledged, while the queueing delay is under
// the target; shrink as it goes over. After a loss that came with no queue
// before anything was measured (see on_loss) the window goes back to where
// it was at slow start's pace, as long as no queue forms: at a steady 2 %
// loss a loss comes every few round trips, and regaining each halving a few
// kilobytes a round trip would pin the window to a couple of dozen packets
// whatever the path carries.
void grow_window(utp_socket* s, uint32_t acked) {
  if (acked == 0) return;
  if (s->slow_start && s->last_delay_us >= kSlowStartExitDelayUs) {
    s->slow_start = false;
    s->left_for_queue = false;
  }
  // A window the writer does not fill says nothing about the path; grown
  // anyway, it would let the next large write out at a pace the path
  // never showed it carries. Slow start doubles the window per round trip,
  // so it grows while the window is under twice what was in flight.
  uint32_t peak = s->flight_peak > s->flight_peak_before ? s->flight_peak : s->flight_peak_before;
  if (s->slow_start ? s->cwnd >= 2 * uint64_t(peak) : !s->window_limited && !s->window_limited_before) return;
  if (s->slow_start) {
    set_window(s, double(s->cwnd) + acked);
    // The window fills the narrowest point: a larger one would only queue.
    if (uint64_t(s->cwnd) + utp_payload_size(s->ctx) > bottleneck_window(s)) {
      s->slow_start = false;
      s->left_for_queue = false;
    }
    return;
  }
  if (s->cwnd < s->recover_to) {
    if (queue_is_short(s)) {
      double next = double(s->cwnd) + acked;
      set_window(s, next < s->recover_to ? next : double(s->recover_to));
      return;
    }
    s->recover_to = 0;  // a queue formed: the loss was congestion after all
  }
  double off_target = double(int64_t(kTargetDelayUs) - int64_t(s->last_delay_us)) / kTargetDelayUs;
  if (off_target < -1) off_target = -1;
  double window = s->cwnd > acked ? s->cwnd : acked;
  double gain = kMaxCwndIncreasePerRtt * off_target * (acked / window);
  set_window(s, double(s->cwnd) + gain);
}

// The most the path delivered per round trip over the last eight round
// trips and the part of this one that has passed, when that is a quarter
// of a round trip or more (a loss is often found well into a round trip,
// and the round trips before it, in slow start, carried half as much or
// less); 0 when nothing was measured yet.
uint32_t path_carried(utp_socket* s) {
  uint64_t now = now_us(s->ctx);
  if (s->rtt_us > 0 && s->round_start_us != 0 && now >= s->round_start_us + uint64_t(s->rtt_us) / 4)
    take_carried(s, now - s->round_start_us);
  uint32_t most = 0;
  for (uint32_t c : s->carried)
    if (c > most) most = c;
  return most;
}

// Halves the window at most once per round trip: losses among
// transmissions that left before the last halving (`tx` counts them)
// belong to the same congestion event.
//
// A loss that came with no queue of ours standing either was not ours (a
// lossy radio, a busy host) or overflowed a short queue, such as a
// receiver's socket buffer of the system's default size, which holds a
// millisecond or two at these rates. Either way the window keeps what the
// path delivered per round trip lately, if that is more than half: at a
// random loss that is about the whole window, so a steady small loss rate
// does not pin it to a few dozen packets; after an overflow it is the
// window that fills the path without a queue, not the one that overflowed,
// which regained at once would overflow again round trip after round trip.
// When nothing was measured yet, and on a round trip under
// kDeliveredMinRttUs, the window goes back to where it was at slow start's
// pace, while no queue forms.
void on_loss(utp_socket* s, uint32_t tx) {
  s->slow_start = false;
  s->left_for_queue = false;
  if (tx <= s->loss_tx) return;
  ++s->halvings;
  uint32_t before = s->cwnd;
  set_window(s, before / 2);
  s->recover_to = 0;
  if (queue_is_short(s)) {
    uint32_t carried = s->rtt_us >= kDeliveredMinRttUs ? path_carried(s) : 0;
    if (carried == 0)
      s->recover_to = before;
    else if (carried > s->cwnd)
      set_window(s, carried < before ? carried : before);
  }
  s->loss_tx = s->tx_count;
}

// Takes a packet as lost ahead of its timer: it leaves the bytes in flight
// and waits in the ring, where flush sends it before anything newer as the
// window allows, so a burst of losses is not answered with a burst. A packet
// already resent early is taken as lost again only when `again` says that
// packets sent after its resend have passed it.
bool mark_lost(utp_socket* s, utp_out_packet* p, bool again = false) {
  if (p->need_resend || p->transmissions == 0 || (p->fast_resent && !again)) return false;
  p->fast_resent = true;
  p->need_resend = true;
  ++s->fast_resends;
  ++s->unsent;
  s->in_flight -= p->payload_len;
  return true;
}

// Frees an acknowledged packet; `sampled` is set when it gave a round-trip
// sample, taken against `now`.
uint32_t release(utp_socket* s, uint16_t seq, uint64_t now, bool* sampled) {
  utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
  if (p == nullptr) return 0;
  uint32_t bytes = p->payload_len;
  if (p->transmissions == 1 && !p->need_resend) {
    rtt_sample(s, p->sent_us, now);
    *sampled = true;
  }
  if (!p->need_resend && p->sent_us > s->delivered_sent_us) s->delivered_sent_us = p->sent_us;
  if (p->need_resend || p->transmissions == 0)
    --s->unsent;
  else
    s->in_flight -= p->payload_len;
  s->out[seq & UTP_OUT_MASK] = nullptr;
  give_block(s, p);
  return bytes;
}

// Everything in flight waits to be sent again, oldest first.
void take_flight_lost(utp_socket* s) {
  uint16_t seq = uint16_t(s->seq_nr - s->out_count);
  for (uint32_t k = 0; k < s->out_count; ++k, ++seq) {
    utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
    if (p == nullptr || p->need_resend || p->transmissions == 0) continue;
    p->need_resend = true;
    p->fast_resent = false;
    ++s->unsent;
    s->in_flight -= p->payload_len;
  }
  s->stuck_acks = 0;
}

// Sends the newest packet in flight again, leaving the window and the
// bytes in flight as they are: the answer tells which packets before it
// are missing.
//
// When the packet the reader waits for is a resend already, the answer
// would tell nothing new: the resend was lost too, and nothing sent after
// it came to say so, as happens when the rest of the window lies past what
// a selective ack reaches (1,024 packets) and fills the window. That resend
// goes again instead, as a new loss, two round trips into the silence
// rather than at the retransmission timer.
void send_probe(utp_socket* s) {
  s->probe_deadline_ms = 0;
  utp_out_packet* first = s->out[uint16_t(s->seq_nr - s->out_count) & UTP_OUT_MASK];
  if (first != nullptr && first->fast_resent && mark_lost(s, first, true)) {
    ++s->probes;
    on_loss(s, first->tx);
    transmit(s, first);  // whatever the window: nothing else can move it
    arm_probe(s);
    return;
  }
  // The peer keeps answering, and its answers name nothing past the packet
  // it waits for: a burst of losses longer than a selective ack reaches
  // took that packet and all the ack could name, and the probe's answer
  // would say the same. The flight goes again as at a time-out, two round
  // trips into it rather than at the timer, without the timer's back-off.
  if (first != nullptr && s->stuck_acks >= kLossThreshold) {
    ++s->probes;
    on_loss(s, first->tx);
    s->recover_to = 0;
    take_flight_lost(s);
    flush(s);
    arm_probe(s);
    return;
  }
  uint16_t seq = uint16_t(s->seq_nr - 1);
  for (uint32_t k = 0; k < s->out_count; ++k, --seq) {
    utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
    if (p == nullptr || p->need_resend || p->transmissions == 0) continue;
    ++s->probes;
    transmit(s, p);
    return;
  }
}

void process_ack(utp_socket* s, const utp_packet_view& v) {
  // Nothing outstanding: the ack releases nothing and tells of no loss (a
  // receiver's every data packet comes here).
  if (s->out_count == 0) return;
  const uint32_t outstanding = s->out_count;
  uint16_t oldest = uint16_t(s->seq_nr - s->out_count);
  uint16_t newly = uint16_t(v.h.ack_nr - uint16_t(oldest - 1));
  // Packets queued behind the window were never sent: no ack covers them.
  if (newly > uint16_t(s->sent_nr - oldest)) return;
  uint32_t acked = 0;
  const uint64_t now = newly > 0 || v.sack != nullptr ? now_us(s->ctx) : 0;
  bool sampled = false;
  for (uint16_t i = 0; i < newly; ++i) acked += release(s, uint16_t(oldest + i), now, &sampled);
  s->out_count -= newly;
  if (newly > 0) {
    // The path delivers again: what a time-out doubled the timer for is over,
    // even when only resent packets, which give no round-trip sample, came back.
    reset_rto(s);
    s->dup_acks = 0;
    s->stuck_acks = 0;
    s->rto_deadline_ms = now_ms(s->ctx) + s->rto_ms;
  }

  bool lost = false;
  uint32_t lost_tx = 0;  // the latest of the transmissions taken as lost
  auto take_lost = [&](const utp_out_packet* p) {
    if (p->tx > lost_tx) lost_tx = p->tx;
    lost = true;
  };
  uint32_t sent = uint16_t(s->sent_nr - uint16_t(s->seq_nr - s->out_count));  // of the outstanding packets
  if (v.sack != nullptr && sent > 0) {
    uint16_t first = uint16_t(v.h.ack_nr + 1);  // the packet the peer is waiting for
    size_t bits = v.sack_len * 8;
    // The mask's bits that name outstanding packets sent (bit i: packet
    // first + 1 + i); the rest name nothing we sent. A peer's mask may run
    // to the longest extension the length byte can state.
    size_t named = bits < sent - 1 ? bits : sent - 1;
    uint8_t mask[255];
    size_t mask_len = (named + 7) / 8;
    memcpy(mask, v.sack, mask_len);
    if (named % 8 != 0) mask[mask_len - 1] &= uint8_t((1u << (named % 8)) - 1);
    for (size_t byte = 0; byte < mask_len; ++byte) {
      for (unsigned m = mask[byte]; m != 0; m &= m - 1) {
        size_t i = byte * 8 + size_t(__builtin_ctz(m));
        acked += release(s, uint16_t(v.h.ack_nr + 2 + i), now, &sampled);
      }
    }
    if (sampled) reset_rto(s);
    // With nothing more to send and the newest packet acknowledged, no
    // more packets will come to pass the holes below it: they are lost.
    bool tail = s->unsent == 0 && !s->want_writable && s->out[uint16_t(s->sent_nr - 1) & UTP_OUT_MASK] == nullptr;
    uint16_t threshold = tail ? 1 : kLossThreshold;
    // passed(i): the acknowledged packets above first + i, from the count
    // of set bits in each byte and those after it.
    uint16_t after_byte[256];
    after_byte[mask_len] = 0;
    for (size_t byte = mask_len; byte-- > 0;)
      after_byte[byte] = uint16_t(after_byte[byte + 1] + __builtin_popcount(mask[byte]));
    auto passed = [&](size_t i) -> uint16_t {
      if (i >= named) return 0;
      return uint16_t(after_byte[i / 8 + 1] + __builtin_popcount(unsigned(mask[i / 8]) >> (i % 8)));
    };
    // Every hole passed by three or more acknowledged packets (by one at the
    // tail) is taken as lost; flush resends them lowest first. A hole resent
    // already (early, at a time-out or by a probe) is lost again once as
    // many packets sent after its resend passed it, or once a packet that
    // left a quarter of a round trip after the resend arrived: the resend
    // itself went missing, and waiting for the timer would stall the
    // stream. (After a burst of losses the resends may be all that is sent,
    // the rest of the window lying past the ack's reach; the first to
    // arrive then tells of the others.) Packets sent before the resend say
    // nothing of it: a receiver held up past a time-out answers them late,
    // and each answer would send the newest resends yet again.
    uint64_t reorder_us = s->rtt_us > 0 ? uint64_t(s->rtt_us) / 4 : 0;
    auto check_hole = [&](size_t i) {
      utp_out_packet* p = s->out[uint16_t(first + i) & UTP_OUT_MASK];
      if (p == nullptr) return;
      if (p->transmissions <= 1) {
        if (passed(i) >= threshold && mark_lost(s, p)) take_lost(p);
        return;
      }
      // Packets from resent_at on were sent after the resend; the bit of
      // packet first + 1 + k is k.
      int32_t from = int32_t(int16_t(uint16_t(p->resent_at - first))) - 1;
      if (from < int32_t(i)) from = int32_t(i);
      uint16_t after = passed(size_t(from));
      bool overtaken = p->sent_us + reorder_us < s->delivered_sent_us;
      if ((after >= threshold || overtaken) && mark_lost(s, p, true)) take_lost(p);
    };
    // The packet waited for, then those the mask leaves clear (packet
    // first + 1 + j for a clear bit j below `named`), lowest first: a
    // byte whose packets all arrived is passed over at once.
    check_hole(0);
    for (size_t byte = 0; byte < mask_len; ++byte) {
      unsigned clear = ~unsigned(mask[byte]) & 0xffu;
      if (byte == mask_len - 1 && named % 8 != 0) clear &= (1u << (named % 8)) - 1;
      for (; clear != 0; clear &= clear - 1) check_hole(byte * 8 + size_t(__builtin_ctz(clear)) + 1);
    }
  } else if (newly == 0 && v.h.type == UTP_ST_STATE && s->out_count > 0 && s->in_flight > 0) {
    if (++s->dup_acks == 3) {
      uint16_t seq = uint16_t(s->seq_nr - s->out_count);
      utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
      // Nothing left the flight to make room for it: it goes at once.
      if (p != nullptr && mark_lost(s, p)) {
        take_lost(p);
        transmit(s, p);
      }
    }
  }
  s->round_acked += acked;
  // An answer that moves nothing: the peer is there, and waits.
  if (acked > 0)
    s->stuck_acks = 0;
  else if (newly == 0 && v.h.type == UTP_ST_STATE && s->in_flight > 0)
    ++s->stuck_acks;
  if (lost) {
    on_loss(s, lost_tx);
  } else {
    if (acked > 0) watch_round(s, v.h.ack_nr);
    grow_window(s, acked);
  }
  if (acked > 0) arm_probe(s);

  // Drop leading slots that selective acks emptied.
  while (s->out_count > 0 && s->out[uint16_t(s->seq_nr - s->out_count) & UTP_OUT_MASK] == nullptr)
    --s->out_count;
  if (s->out_count == 0 && s->fin_queued && s->fin_acked_ms == 0) s->fin_acked_ms = now_ms(s->ctx) | 1;
  // Drained: the next flight needs blocks for a window and the write queue.
  if (s->out_count == 0 && outstanding > 0) {
    s->drained_ms = now_ms(s->ctx);
    trim_spares(s, uint32_t(send_window(s) / utp_payload_size(s->ctx)) + 1 + kSendQueue);
  }
}

void deliver(utp_socket* s, const uint8_t* data, size_t len) {
  if (len == 0 || s->close_requested || s->destroy_pending) return;
  utp_callback_arguments a{};
  a.socket = s;
  a.buf = data;
  a.len = len;
  call(s->ctx, UTP_ON_READ, &a);
}

void maybe_eof(utp_socket* s) {
  if (!s->got_fin || s->eof_reported || s->ack_nr != s->eof_seq) return;
  s->eof_reported = true;
  if (!s->close_requested && !s->destroy_pending) notify_state(s, UTP_STATE_EOF);
}

// Makes the reorder store large enough for a packet `ahead` past the one
// awaited, moving what it holds (packets from ack_nr + 2 on) to their slots
// in the larger one; false when there is no memory for it.
bool grow_store(utp_socket* s, uint16_t ahead) {
  uint32_t slots = s->in_slots ? s->in_slots : uint32_t(UTP_IN_STORE_MIN);
  while (ahead >= slots - 1) slots *= 2;
  if (slots == s->in_slots) return true;
  // The slots and, behind them, their bits.
  auto* store = static_cast<utp_in_packet**>(calloc(1, slots * sizeof(utp_in_packet*) + slots / 8));
  if (store == nullptr) return false;
  auto* held = reinterpret_cast<uint64_t*>(store + slots);
  for (uint32_t k = 2; k < s->in_slots; ++k) {
    uint16_t seq = uint16_t(s->ack_nr + k);
    utp_in_packet* p = s->in[seq & (s->in_slots - 1)];
    if (p == nullptr) continue;
    uint32_t slot = seq & (slots - 1);
    store[slot] = p;
    held[slot / 64] |= uint64_t(1) << (slot % 64);
  }
  free(s->in);
  s->in = store;
  s->in_held = held;
  s->in_slots = slots;
  return true;
}

void free_store(utp_socket* s) {
  for (uint32_t i = 0; i < s->in_slots; ++i) free(s->in[i]);
  free(s->in);
  s->in = nullptr;
  s->in_held = nullptr;
  s->in_slots = 0;
  s->in_count = 0;
  s->in_bytes = 0;
}

// A block for a packet of `len` payload bytes the store takes in: a spare
// one of that size, else a new one.
utp_in_packet* take_in_block(utp_socket* s, size_t len) {
  utp_in_packet* p = s->in_spare;
  if (p != nullptr && p->room == len) {
    s->in_spare = p->next_spare;
    --s->in_spare_count;
    s->in_spare_bytes -= p->room;
    return p;
  }
  p = static_cast<utp_in_packet*>(malloc(sizeof(utp_in_packet) + len));
  if (p != nullptr) p->room = uint32_t(len);
  return p;
}

void give_in_block(utp_socket* s, utp_in_packet* p) {
  bool keep = p->room >= kInSpareMinRoom && (s->in_spare == nullptr || s->in_spare->room == p->room) &&
              s->in_spare_bytes + s->in_bytes + p->room <= kRecvWindow;
  if (!keep) {
    free(p);
    return;
  }
  p->next_spare = s->in_spare;
  s->in_spare = p;
  ++s->in_spare_count;
  s->in_spare_bytes += p->room;
}

// The store and its spare blocks, once no hole was open for a while.
void free_idle_store(utp_socket* s) {
  free_store(s);
  while (s->in_spare != nullptr) {
    utp_in_packet* p = s->in_spare;
    s->in_spare = p->next_spare;
    free(p);
  }
  s->in_spare_count = 0;
  s->in_spare_bytes = 0;
}

void process_data(utp_socket* s, const utp_packet_view& v) {
  uint16_t seq = v.h.seq_nr;
  bool fin = v.h.type == UTP_ST_FIN;
  if (s->got_fin && seq_lt(s->eof_seq, seq)) return;  // nothing follows the end of the stream
  s->ack_pending = true;
  ++s->unacked_in;
  uint16_t ahead = uint16_t(seq - uint16_t(s->ack_nr + 1));
  // An old duplicate (answered by the ack), or past the reach of the store,
  // which no sender keeping to the window gets to.
  if (ahead >= UTP_IN_STORE_MAX - 1) {
    if (ahead < 0x8000) ++s->in_refused;
    return;
  }
  if (fin && !s->got_fin) {
    s->got_fin = true;
    s->eof_seq = seq;
  }
  if (ahead == 0) {
    s->ack_nr = seq;
    if (!fin) deliver(s, v.payload, v.payload_len);
    while (s->in_count > 0) {
      uint32_t at = uint16_t(s->ack_nr + 1) & (s->in_slots - 1);
      utp_in_packet* p = s->in[at];
      if (p == nullptr) break;
      s->in[at] = nullptr;
      set_held(s, at, false);
      --s->in_count;
      s->in_bytes -= p->len;
      ++s->ack_nr;
      if (!p->fin) deliver(s, p->data, p->len);
      give_in_block(s, p);
    }
    // The store stays for the next hole, which a lossy path soon opens.
    if (s->in_count == 0 && s->in != nullptr) s->in_drained_ms = now_ms(s->ctx);
    maybe_eof(s);
    return;
  }
  if (s->in_count > 0 && ahead < s->in_slots - 1 && s->in[seq & (s->in_slots - 1)] != nullptr)
    return;  // a duplicate
  size_t len = fin ? 0 : v.payload_len;
  // Only a sender that ignores the window we advertise gets here; what it
  // sends past it costs us nothing.
  if (s->in_bytes + len > kRecvWindow) {
    ++s->in_refused;
    return;
  }
  if (!grow_store(s, ahead)) return;  // dropped; the sender resends it
  uint32_t at = seq & (s->in_slots - 1);
  utp_in_packet* p = take_in_block(s, len);
  if (p == nullptr) return;  // dropped; the sender resends it
  p->len = uint32_t(len);
  p->fin = fin;
  if (len > 0) memcpy(p->data, v.payload, len);
  s->in[at] = p;
  set_held(s, at, true);
  ++s->in_count;
  s->in_bytes += len;
}

void maybe_writable(utp_socket* s) {
  if (!s->want_writable || s->state != UTP_CS_CONNECTED || s->close_requested || s->destroy_pending) return;
  if (s->unsent > kSendQueue / 2 || s->out_count >= kMaxOutstanding) return;
  s->want_writable = false;
  notify_state(s, UTP_STATE_WRITABLE);
}

void check_done(utp_socket* s) {
  if (s->destroy_pending || !s->close_requested) return;
  if (s->state != UTP_CS_CONNECTED) {
    s->destroy_pending = true;
    return;
  }
  if (s->fin_acked_ms == 0) return;
  if (s->eof_reported || now_ms(s->ctx) - s->fin_acked_ms >= kLingerMs) s->destroy_pending = true;
}

// A sample of the narrowest point's rate from an acknowledgement that
// names the packet it was sent for (no selective ack: the receiver read
// that packet last) and the one before it: the packets between them took
// the receiver the difference of its read times. Only a packet sent once
// gives a read time that is surely its own.
void spread_sample(utp_socket* s, const utp_packet_view& v) {
  if (v.h.type != UTP_ST_STATE || v.sack != nullptr || v.h.timestamp_diff_us == 0) return;
  const uint16_t seq = v.h.ack_nr;
  const uint16_t oldest = uint16_t(s->seq_nr - s->out_count);
  if (uint16_t(seq - oldest) >= uint16_t(s->sent_nr - oldest)) return;
  const utp_out_packet* p = s->out[seq & UTP_OUT_MASK];
  if (p == nullptr || p->transmissions != 1 || p->need_resend) return;
  const uint32_t read_at = uint32_t(p->sent_us) + v.h.timestamp_diff_us;
  if (s->spread_known && seq_lt(s->spread_seq, seq) && p->sent_us >= s->spread_sent_us) {
    int32_t read_gap = int32_t(read_at - s->spread_read_at);
    uint64_t sent_gap = p->sent_us - s->spread_sent_us;
    if (read_gap > 0 && uint64_t(read_gap) >= kSpreadFactor * sent_gap) {
      uint64_t bytes = uint64_t(uint16_t(seq - s->spread_seq)) * utp_payload_size(s->ctx);
      uint64_t rate = bytes * 1'000'000 / uint64_t(read_gap);
      if (rate > UINT32_MAX) rate = UINT32_MAX;
      if (rate > s->spread_rate) s->spread_rate = uint32_t(rate);
    }
  }
  s->spread_known = true;
  s->spread_seq = seq;
  s->spread_read_at = read_at;
  s->spread_sent_us = p->sent_us;
}

void process(utp_socket* s, const utp_packet_view& v) {
  if (s->destroy_pending) return;
  if (v.h.type == UTP_ST_RESET) {
    fail(s, s->state == UTP_CS_SYN_SENT ? UTP_ECONNREFUSED : UTP_ECONNRESET);
    return;
  }
  s->timeouts = 0;
  s->reply_micro = uint32_t(now_us(s->ctx)) - v.h.timestamp_us;
  s->peer_wnd = v.h.wnd_size;
  delay_sample(s, v.h.timestamp_diff_us);

  if (v.h.type == UTP_ST_SYN) {  // our answer to the SYN was lost
    if (s->state == UTP_CS_CONNECTED && s->accepted) send_syn_ack(s);
    return;
  }
  bool connected_now = false;
  if (s->state == UTP_CS_SYN_SENT) {
    // Only the answer to the SYN says where the peer's stream starts; data
    // that overtook it is sent again.
    if (v.h.type != UTP_ST_STATE || v.h.ack_nr != uint16_t(s->seq_nr - 1)) return;
    s->state = UTP_CS_CONNECTED;
    s->ack_nr = uint16_t(v.h.seq_nr - 1);
    connected_now = true;
  }
  if (s->state != UTP_CS_CONNECTED) return;
  spread_sample(s, v);
  process_ack(s, v);
  if (connected_now && !s->close_requested) notify_state(s, UTP_STATE_CONNECT);
  if (v.h.type == UTP_ST_DATA || v.h.type == UTP_ST_FIN) {
    process_data(s, v);
    // A burst that arrives in one pass would otherwise get a single ack,
    // and losing it stalls a sender whose window it filled until the
    // retransmission timer fires.
    uint32_t every = s->in_count > 0 ? kAckEveryWithHoles : kAckEvery;
    if (s->unacked_in >= every && s->state == UTP_CS_CONNECTED) send_ack(s);
  }
  flush(s);
  maybe_writable(s);
  check_done(s);
}

void add_socket(utp_context* ctx, utp_socket* s) {
  if (ctx->socket_count == ctx->socket_cap) {
    size_t cap = ctx->socket_cap ? ctx->socket_cap * 2 : 8;
    auto* grown = static_cast<utp_socket**>(realloc(ctx->sockets, cap * sizeof(utp_socket*)));
    if (grown == nullptr) abort();
    ctx->sockets = grown;
    ctx->socket_cap = cap;
  }
  ctx->sockets[ctx->socket_count++] = s;
}

void free_socket(utp_socket* s) {
  for (auto* p : s->out) free(p);
  trim_spares(s, 0);
  free_idle_store(s);
  free(s);
}

// Destroys the sockets that are done, once no public call is running on
// this context any more.
void reap(utp_context* ctx) {
  if (ctx->depth > 0) return;
  for (;;) {
    utp_socket* dead = nullptr;
    for (size_t i = 0; i < ctx->socket_count; ++i) {
      if (ctx->sockets[i]->destroy_pending) {
        dead = ctx->sockets[i];
        ctx->sockets[i] = ctx->sockets[--ctx->socket_count];
        break;
      }
    }
    if (dead == nullptr) return;
    // The acknowledgement of the peer's last packet (its FIN, say) still goes out.
    if (dead->ack_pending && dead->state == UTP_CS_CONNECTED) send_ack(dead);
    ++ctx->depth;
    notify_state(dead, UTP_STATE_DESTROYING);
    --ctx->depth;
    free_socket(dead);
  }
}

// Held by every public call. Only the datagram, time-out and ack calls reap
// on the way out, so a socket never disappears inside utp_close or utp_write.
struct Enter {
  utp_context* ctx;
  bool reaps;
  Enter(utp_context* c, bool may_reap) : ctx(c), reaps(may_reap) { ++ctx->depth; }
  ~Enter() {
    --ctx->depth;
    if (reaps) reap(ctx);
  }
};

utp_socket* find(utp_context* ctx, const sockaddr* from, socklen_t fromlen, uint16_t id, bool by_send_id) {
  for (size_t i = 0; i < ctx->socket_count; ++i) {
    utp_socket* s = ctx->sockets[i];
    if (s->state == UTP_CS_IDLE) continue;
    if ((by_send_id ? s->send_id : s->recv_id) == id && same_address(s->addr, s->addrlen, from, fromlen)) return s;
  }
  return nullptr;
}

void reset_unknown(utp_context* ctx, const utp_header& got, const sockaddr* from, socklen_t fromlen) {
  utp_header h{};
  h.type = UTP_ST_RESET;
  h.version = UTP_VERSION;
  h.connection_id = got.connection_id;
  h.timestamp_us = uint32_t(now_us(ctx));
  h.timestamp_diff_us = h.timestamp_us - got.timestamp_us;
  h.seq_nr = uint16_t(rand32(ctx));
  h.ack_nr = got.seq_nr;
  uint8_t buf[UTP_HEADER_SIZE];
  utp_header_write(&h, buf);
  send_datagram(ctx, nullptr, buf, sizeof buf, from, fromlen);
}

utp_socket* new_socket(utp_context* ctx) {
  auto* s = static_cast<utp_socket*>(calloc(1, sizeof(utp_socket)));
  if (s == nullptr) return nullptr;
  s->ctx = ctx;
  s->state = UTP_CS_IDLE;
  s->cwnd = uint32_t(3 * utp_payload_size(ctx));
  s->slow_start = true;
  s->round_min_delay_us = UINT32_MAX;
  s->prev_min_delay_us = UINT32_MAX;
  s->peer_wnd = kRecvWindow;
  s->rtt_us = -1;
  s->rto_ms = kInitialRtoMs;
  add_socket(ctx, s);
  return s;
}

void accept_syn(utp_context* ctx, const utp_packet_view& v, const sockaddr* from, socklen_t fromlen) {
  if (fromlen > socklen_t(sizeof(sockaddr_storage))) return;
  if (ctx->callbacks[UTP_ON_ACCEPT] == nullptr) {
    reset_unknown(ctx, v.h, from, fromlen);
    return;
  }
  utp_socket* s = new_socket(ctx);
  if (s == nullptr) return;
  memcpy(&s->addr, from, size_t(fromlen));
  s->addrlen = fromlen;
  s->state = UTP_CS_CONNECTED;
  s->recv_id = uint16_t(v.h.connection_id + 1);
  s->send_id = v.h.connection_id;
  s->seq_nr = uint16_t(rand32(ctx));
  s->first_seq = s->seq_nr;
  s->sent_nr = s->seq_nr;
  s->accepted = true;
  s->ack_nr = v.h.seq_nr;
  s->peer_wnd = v.h.wnd_size;
  s->reply_micro = uint32_t(now_us(ctx)) - v.h.timestamp_us;

  utp_callback_arguments a{};
  a.socket = s;
  a.address = from;
  a.address_len = fromlen;
  s->in_accept = true;
  call(ctx, UTP_ON_ACCEPT, &a);
  s->in_accept = false;
  if (s->close_requested && s->out_count == 0) {  // refused
    send_reset(s);
    s->destroy_pending = true;
    return;
  }
  send_syn_ack(s);
  flush(s);
}

}  // namespace

size_t utp_payload_size(utp_context* ctx) { return mtu(ctx) - UTP_HEADER_SIZE; }

utp_context* utp_init(int version) {
  if (version != 2) return nullptr;
  return static_cast<utp_context*>(calloc(1, sizeof(utp_context)));
}

void utp_destroy(utp_context* ctx) {
  if (ctx == nullptr) return;
  for (size_t i = 0; i < ctx->socket_count; ++i) free_socket(ctx->sockets[i]);
  free(ctx->sockets);
  free(ctx);
}

void utp_set_callback(utp_context* ctx, int callback_type, utp_callback_t* fn) {
  if (ctx != nullptr && callback_type >= 0 && callback_type < UTP_ARRAY_SIZE) ctx->callbacks[callback_type] = fn;
}

void* utp_context_set_userdata(utp_context* ctx, void* userdata) {
  void* old = ctx->userdata;
  ctx->userdata = userdata;
  return old;
}

void* utp_context_get_userdata(utp_context* ctx) { return ctx ? ctx->userdata : nullptr; }

utp_socket* utp_create_socket(utp_context* ctx) { return ctx ? new_socket(ctx) : nullptr; }

void* utp_set_userdata(utp_socket* s, void* userdata) {
  void* old = s->userdata;
  s->userdata = userdata;
  return old;
}

void* utp_get_userdata(utp_socket* s) { return s ? s->userdata : nullptr; }

utp_context* utp_get_context(utp_socket* s) { return s ? s->ctx : nullptr; }

int utp_connect(utp_socket* s, const sockaddr* to, socklen_t tolen) {
  if (s == nullptr || s->state != UTP_CS_IDLE || s->close_requested || to == nullptr ||
      tolen > socklen_t(sizeof(sockaddr_storage)) || tolen < socklen_t(sizeof(sa_family_t)))
    return -1;
  utp_context* ctx = s->ctx;
  memcpy(&s->addr, to, size_t(tolen));
  s->addrlen = tolen;
  // A connection id that no other socket to this peer uses.
  uint16_t id = uint16_t(rand32(ctx));
  for (int tries = 0; tries < 65536; ++tries, ++id) {
    if (find(ctx, to, tolen, id, false) == nullptr && find(ctx, to, tolen, uint16_t(id + 1), false) == nullptr)
      break;
  }
  s->recv_id = id;
  s->send_id = uint16_t(id + 1);
  s->seq_nr = uint16_t(rand32(ctx));
  s->sent_nr = s->seq_nr;
  s->state = UTP_CS_SYN_SENT;
  if (new_packet(s, UTP_ST_SYN, nullptr, 0) == nullptr) return -1;
  Enter enter(ctx, false);
  flush(s);
  return 0;
}

ssize_t utp_write(utp_socket* s, const void* buf, size_t len) {
  if (s == nullptr || s->state != UTP_CS_CONNECTED || s->close_requested || s->destroy_pending) return -1;
  Enter enter(s->ctx, false);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  size_t mss = utp_payload_size(s->ctx);
  size_t done = 0;
  while (done < len && s->unsent < kSendQueue && s->out_count < kMaxOutstanding) {
    size_t chunk = len - done < mss ? len - done : mss;
    if (new_packet(s, UTP_ST_DATA, bytes + done, chunk) == nullptr) break;
    done += chunk;
  }
  flush(s);
  if (done < len) s->want_writable = true;
  return ssize_t(done);
}

void utp_set_read_held(utp_socket* s, size_t bytes) {
  if (s == nullptr) return;
  s->read_held = bytes;
  if (s->state != UTP_CS_CONNECTED || s->destroy_pending) return;
  // A sender stopped at the shut window hears at once that it opened,
  // rather than at its persist timer.
  size_t packet = utp_payload_size(s->ctx);
  if (s->last_wnd_sent < packet && recv_window(s) >= packet) {
    Enter enter(s->ctx, false);
    send_ack(s);
  }
}

void utp_read_drained(utp_socket* s) {
  if (s == nullptr || s->state != UTP_CS_CONNECTED) return;
  // A window we shrank to under one packet is announced again once it opens.
  // (Read once per delivery: the size of a packet is asked for only when
  // the window last sent may be under it.)
  if (s->last_wnd_sent < kMaxMtu - UTP_HEADER_SIZE && s->last_wnd_sent < utp_payload_size(s->ctx) &&
      recv_window(s) >= utp_payload_size(s->ctx))
    s->ack_pending = true;
}

void utp_close(utp_socket* s) {
  if (s == nullptr || s->close_requested || s->destroy_pending) return;
  Enter enter(s->ctx, false);
  s->close_requested = true;
  s->want_writable = false;
  if (s->state != UTP_CS_CONNECTED) {
    s->destroy_pending = true;
    return;
  }
  if (s->in_accept && s->out_count == 0) return;  // refused: the accept path answers with a reset
  if (new_packet(s, UTP_ST_FIN, nullptr, 0) == nullptr) {
    s->destroy_pending = true;
    return;
  }
  s->fin_queued = true;
  flush(s);
}

int utp_process_udp(utp_context* ctx, const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen) {
  if (ctx == nullptr || from == nullptr) return 0;
  utp_packet_view v;
  if (utp_packet_parse(buf, len, &v) != 0) return 0;
  Enter enter(ctx, true);
  if (v.h.type == UTP_ST_SYN) {
    utp_socket* s = find(ctx, from, fromlen, uint16_t(v.h.connection_id + 1), false);
    if (s != nullptr)
      process(s, v);
    else
      accept_syn(ctx, v, from, fromlen);
    return 1;
  }
  utp_socket* s = find(ctx, from, fromlen, v.h.connection_id, false);
  if (s == nullptr && v.h.type == UTP_ST_RESET) s = find(ctx, from, fromlen, v.h.connection_id, true);
  if (s == nullptr) {
    if (v.h.type != UTP_ST_RESET) reset_unknown(ctx, v.h, from, fromlen);
    return 1;
  }
  process(s, v);
  return 1;
}

void utp_check_timeouts(utp_context* ctx) {
  if (ctx == nullptr) return;
  Enter enter(ctx, true);
  uint64_t now = now_ms(ctx);
  for (size_t i = 0; i < ctx->socket_count; ++i) {
    utp_socket* s = ctx->sockets[i];
    if (s->destroy_pending || s->state == UTP_CS_IDLE) continue;
    check_done(s);
    if (s->destroy_pending) continue;
    if (s->pace_held) {
      flush(s);
      maybe_writable(s);
    }
    if (s->in_count == 0 && (s->in != nullptr || s->in_spare != nullptr) && now - s->in_drained_ms >= kSpareIdleMs)
      free_idle_store(s);
    if (s->out_count == 0) {
      if (s->spare_count > 0 && now - s->drained_ms >= kSpareIdleMs) trim_spares(s, 0);
      continue;
    }
    // Nothing in flight, so no retransmission timer runs: the peer's shut
    // window holds the rest back, and a packet asks whether it opened. Its
    // answer, like any, keeps the connection; a peer that answers nothing
    // times out as for any packet.
    if (s->persist_deadline_ms != 0) {
      if (now < s->persist_deadline_ms) continue;
      s->persist_deadline_ms = 0;
      s->window_probe = true;
      flush(s);
      s->window_probe = false;
      if (s->in_flight > 0) ++s->window_probes;
      continue;
    }
    if (s->probe_deadline_ms != 0 && now >= s->probe_deadline_ms && now < s->rto_deadline_ms) send_probe(s);
    if (now < s->rto_deadline_ms) continue;
    ++s->timeouts_fired;
    if (++s->timeouts > kMaxTimeouts) {
      fail(s, UTP_ETIMEDOUT);
      continue;
    }
    // Everything in flight is sent again, oldest first. The window halves
    // once for the round trip the lost packets belong to, and again on each
    // further time-out with the peer still silent.
    s->rto_ms = s->rto_ms * 2 > kMaxRtoMs ? kMaxRtoMs : s->rto_ms * 2;
    uint16_t oldest = uint16_t(s->seq_nr - s->out_count);
    // A first time-out for a packet resent early belongs to the loss that
    // resend answered.
    const utp_out_packet* first = s->out[oldest & UTP_OUT_MASK];
    if (s->timeouts > 1 || first == nullptr)
      on_loss(s, UINT32_MAX);
    else
      on_loss(s, first->fast_resent ? 0 : first->tx);
    s->recover_to = 0;
    s->dup_acks = 0;
    take_flight_lost(s);
    s->rto_deadline_ms = now + s->rto_ms;
    s->probe_deadline_ms = 0;
    flush(s);
  }
}

int64_t utp_pace_wait_us(utp_context* ctx) {
  if (ctx == nullptr) return -1;
  int64_t wait = -1;
  uint64_t now = now_us(ctx) * 1000;
  for (size_t i = 0; i < ctx->socket_count; ++i) {
    const utp_socket* s = ctx->sockets[i];
    if (!s->pace_held || s->destroy_pending) continue;
    // Woken when the held packet's own time comes, a sender finds a quantum
    // of packets it may send, which leave in one batch. Woken a quantum
    // ahead, when the first of them may leave, it found one, and paid a
    // pass of its loop for every packet.
    uint64_t due = s->pace_next_ns;
    int64_t w = due <= now ? 0 : int64_t((due - now + 999) / 1000);
    if (wait < 0 || w < wait) wait = w;
  }
  return wait;
}

void utp_issue_deferred_acks(utp_context* ctx) {
  if (ctx == nullptr) return;
  Enter enter(ctx, true);
  for (size_t i = 0; i < ctx->socket_count; ++i) {
    utp_socket* s = ctx->sockets[i];
    if (s->ack_pending && !s->destroy_pending && s->state == UTP_CS_CONNECTED) send_ack(s);
  }
}
