// A peer that exists only as an address, for tests that script what a
// socket hears datagram by datagram on a clock that only moves when the test
// moves it: node A connects to it, everything A sends is recorded and
// nothing is delivered; the test answers in the peer's place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine.hpp"
#include "harness.hpp"

namespace utptest {

// The sequence number of the peer's first data packet.
constexpr uint16_t kPeerSeq = 0x5000;

inline bool seq_before(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }

struct ScriptedPeer {
  Net net;
  Node& a = net.add_node(1, 4000);
  sockaddr_in peer{};
  Stream* st = nullptr;
  uint16_t first_data = 0;  // sequence number of A's first data packet
  uint32_t wnd = 1u << 20;   // the receive window the peer advertises
  uint32_t delay_us = 0;     // the one-way delay the peer reports it measured (0: none)

  ScriptedPeer() {
    net.record = true;
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5000);
    peer.sin_addr.s_addr = htonl(0x7f000002);
    Node fake;
    fake.addr = peer;
    st = &a.connect_to(fake);
    utp_socket* s = st->sock;
    state(uint16_t(s->seq_nr - 1), {});  // the answer to the SYN
    first_data = s->seq_nr;
  }

  utp_socket* sock() const { return st->sock; }
  uint16_t seq(int packet) const { return uint16_t(first_data + packet); }

  // The clock moves on by `us`, A's loop sending what its pace held back
  // whenever it is due.
  void pass(uint64_t us) {
    uint64_t end = net.now_us + us;
    for (int64_t wait; (wait = utp_pace_wait_us(a.ctx)) >= 0 && net.now_us + uint64_t(wait) <= end;) {
      net.now_us += uint64_t(wait);
      utp_check_timeouts(a.ctx);
    }
    net.now_us = end;
  }

  // A STATE from the peer acknowledging `ack_nr` with a selective ack
  // naming `sacked` (sequence numbers above ack_nr + 1), of `min_len` bytes
  // at least: a peer holding packets only past the mask's reach sends one
  // that names nothing.
  void state(uint16_t ack_nr, const std::vector<uint16_t>& sacked, size_t min_len = 0) {
    uint8_t mask[UTP_SACK_MAX] = {};
    size_t len = min_len;
    for (uint16_t s : sacked) {
      size_t bit = uint16_t(s - ack_nr - 2);
      mask[bit / 8] |= uint8_t(1u << (bit % 8));
      len = std::max(len, (bit / 32 + 1) * 4);
    }
    utp_header h{};
    h.type = UTP_ST_STATE;
    h.version = UTP_VERSION;
    h.connection_id = sock()->recv_id;
    h.wnd_size = wnd;
    h.timestamp_diff_us = delay_us;
    h.seq_nr = kPeerSeq;
    h.ack_nr = ack_nr;
    uint8_t buf[UTP_HEADER_SIZE + 2 + UTP_SACK_MAX];
    size_t n = utp_packet_write_head(&h, mask, len, buf);
    net.inject(a, buf, n, peer);
  }

  // The peer's data packet number `packet` (sequence kPeerSeq + packet),
  // acknowledging what A sent so far.
  void data(int packet, const std::string& payload) {
    utp_header h{};
    h.type = UTP_ST_DATA;
    h.version = UTP_VERSION;
    h.connection_id = sock()->recv_id;
    h.wnd_size = wnd;
    h.seq_nr = uint16_t(kPeerSeq + packet);
    h.ack_nr = uint16_t(sock()->sent_nr - 1);
    std::vector<uint8_t> buf(UTP_HEADER_SIZE + payload.size());
    utp_header_write(&h, buf.data());
    memcpy(buf.data() + UTP_HEADER_SIZE, payload.data(), payload.size());
    utp_process_udp(a.ctx, buf.data(), buf.size(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }

  // The last acknowledgement A sent, or none.
  const std::vector<uint8_t>* last_ack() const {
    for (size_t i = net.sent.size(); i-- > 0;)
      if (parse(net.sent[i].bytes).h.type == UTP_ST_STATE) return &net.sent[i].bytes;
    return nullptr;
  }

  // Sequence numbers of the data packets A sent since record entry `from`.
  std::vector<uint16_t> data_sent_since(size_t from) const {
    std::vector<uint16_t> seqs;
    for (size_t i = from; i < net.sent.size(); ++i) {
      utp_packet_view v = parse(net.sent[i].bytes);
      if (v.h.type == UTP_ST_DATA) seqs.push_back(v.h.seq_nr);
    }
    return seqs;
  }
};

}  // namespace utptest
