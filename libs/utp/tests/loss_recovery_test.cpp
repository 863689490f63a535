// How a sender answers losses its peer reports: which packets go out again
// and what happens to the window, against a peer scripted datagram by
// datagram on a clock that only moves when the test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine.hpp"
#include "scripted_peer.hpp"

namespace utptest {
namespace {

// A writes `packets` full packets, the peer acknowledging the first `acked`
// one at a time so the window opens past what stays in flight.
void open_window(ScriptedPeer& p, int packets, int acked) {
  p.st->out = pattern(size_t(packets) * utp_payload_size(p.a.ctx), 5);
  p.st->pump();
  for (int i = 0; i < acked; ++i) p.state(p.seq(i), {});
  ASSERT_GE(p.data_sent_since(0).size(), size_t(packets) - 2) << "the window did not open";
}

TEST(LossRecovery, EveryHolePassedByThreeSelectiveAcksIsResentOnceLowestFirst) {
  ScriptedPeer p;
  open_window(p, 24, 10);
  uint32_t timeouts = p.sock()->timeouts;
  size_t mark = p.net.sent.size();

  // 10, 11 and 12 are lost; 13 to 20 arrive and each arrival is acknowledged
  // with a selective ack, as a peer does. The third one tells the loss.
  std::vector<uint16_t> sacked;
  uint32_t halved = 0;
  for (int i = 13; i <= 20; ++i) {
    sacked.push_back(p.seq(i));
    uint32_t before = p.sock()->cwnd;
    p.state(p.seq(9), sacked);
    if (i == 15) {
      halved = p.sock()->cwnd;
      EXPECT_EQ(halved, before / 2) << "the loss halves the window";
    } else {
      EXPECT_GE(p.sock()->cwnd, before) << "halved again at packet " << i;
    }
  }

  std::vector<uint16_t> resent;
  for (uint16_t s : p.data_sent_since(mark))
    if (!seq_before(s, p.seq(10)) && seq_before(s, p.seq(13))) resent.push_back(s);
  EXPECT_EQ(resent, (std::vector<uint16_t>{p.seq(10), p.seq(11), p.seq(12)}));
  EXPECT_EQ(p.sock()->timeouts, timeouts) << "no timer was involved";
  EXPECT_GE(p.sock()->cwnd, halved);

  // The timer of the same packets fires too: the loss was answered already.
  uint32_t window = p.sock()->cwnd;
  p.net.now_us += uint64_t(p.sock()->rto_ms) * 1000;
  mark = p.net.sent.size();
  utp_check_timeouts(p.a.ctx);
  EXPECT_EQ(p.sock()->timeouts, timeouts + 1);
  EXPECT_EQ(p.sock()->cwnd, window) << "the same round trip's loss halves once";
  std::vector<uint16_t> again = p.data_sent_since(mark);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), p.seq(10)) << "the time-out resends from the oldest";
}

// A resend that is lost too is found the same way: by three packets sent
// after it that arrive. Packets sent before it say nothing about it.
TEST(LossRecovery, AResendThatIsLostIsResentAgainOnceLaterPacketsPassIt) {
  ScriptedPeer p;
  open_window(p, 24, 10);
  uint32_t timeouts = p.sock()->timeouts;
  size_t mark = p.net.sent.size();
  auto resends_of_10 = [&] {
    std::vector<uint16_t> sent = p.data_sent_since(mark);
    return std::count(sent.begin(), sent.end(), p.seq(10));
  };
  // 10 is lost, everything else sent so far arrives: 10 goes out again.
  std::vector<uint16_t> sacked;
  for (uint16_t s = p.seq(11); seq_before(s, p.sock()->sent_nr); ++s) sacked.push_back(s);
  p.state(p.seq(9), sacked);
  ASSERT_EQ(resends_of_10(), 1);
  uint16_t resent_at = p.sock()->sent_nr;
  // The same news again, about packets sent before the resend: nothing more.
  p.state(p.seq(9), sacked);
  EXPECT_EQ(resends_of_10(), 1);
  // New packets go out after the resend; three of them arrive, the resend
  // does not: it goes out again, and the window halves for this new loss.
  p.st->out += pattern(8 * utp_payload_size(p.a.ctx), 9);
  p.st->pump();
  ASSERT_GE(uint16_t(p.sock()->sent_nr - resent_at), 3) << "no new packets went out";
  uint32_t window = p.sock()->cwnd;
  for (uint16_t k = 0; k < 3; ++k) sacked.push_back(uint16_t(resent_at + k));
  p.state(p.seq(9), sacked);
  EXPECT_EQ(resends_of_10(), 2);
  EXPECT_EQ(p.sock()->cwnd, window / 2);
  EXPECT_EQ(p.sock()->timeouts, timeouts) << "no timer was involved";
}

// A time-out (or a probe of a flight stuck past the ack's reach) sends the
// flight again. The peer's answers to the first transmissions may still be
// on their way, from a receiver that was held up: they say nothing of the
// resends, which left after them. Taken as news of the resends, each such
// answer would send the newest resends yet again and halve the window
// once more, answer after answer, until a transfer crawls.
TEST(LossRecovery, PacketsSentAgainAtATimeOutAreNotTakenAsLostByAnswersToEarlierPackets) {
  ScriptedPeer p;
  open_window(p, 24, 10);
  p.net.now_us = p.sock()->rto_deadline_ms * 1000;
  size_t mark = p.net.sent.size();
  utp_check_timeouts(p.a.ctx);
  ASSERT_EQ(p.sock()->timeouts_fired, 1u);
  auto sends_of_10 = [&] {
    std::vector<uint16_t> sent = p.data_sent_since(mark);
    return std::count(sent.begin(), sent.end(), p.seq(10));
  };
  ASSERT_EQ(sends_of_10(), 1) << "the time-out resends from the oldest";
  uint32_t window = p.sock()->cwnd;
  uint16_t resent_at = p.sock()->sent_nr;

  // The late answers: everything from 11 on arrived the first time, 10 did not.
  std::vector<uint16_t> sacked;
  for (uint16_t s = p.seq(11); seq_before(s, resent_at); ++s) {
    sacked.push_back(s);
    p.state(p.seq(9), sacked);
  }
  EXPECT_EQ(sends_of_10(), 1) << "10 went again on news of packets sent before its resend";
  EXPECT_GE(p.sock()->cwnd, window) << "the window halved again for the same loss";

  // Packets sent after the resend arrive, the resend does not: now it is
  // lost, and goes again.
  p.st->out += pattern(8 * utp_payload_size(p.a.ctx), 9);
  p.st->pump();
  ASSERT_GE(uint16_t(p.sock()->sent_nr - resent_at), 3) << "no new packets went out";
  for (uint16_t s = resent_at; seq_before(s, p.sock()->sent_nr); ++s) sacked.push_back(s);
  p.state(p.seq(9), sacked);
  EXPECT_EQ(sends_of_10(), 2);
}

// The longest mask a length byte can state, far past what is in flight:
// the bits beyond are ignored, the holes within are found as usual.
TEST(LossRecovery, ASelectiveAckOfTheLongestLengthIsReadWithinItsBounds) {
  ScriptedPeer p;
  open_window(p, 24, 10);
  size_t mark = p.net.sent.size();
  uint8_t mask[255];
  memset(mask, 0xff, sizeof mask);
  mask[0] = 0xfe;  // 11 missing beside 10
  utp_header h{};
  h.type = UTP_ST_STATE;
  h.version = UTP_VERSION;
  h.connection_id = p.sock()->recv_id;
  h.wnd_size = p.wnd;
  h.seq_nr = kPeerSeq;
  h.ack_nr = p.seq(9);
  uint8_t buf[UTP_HEADER_SIZE + 2 + sizeof mask];
  size_t n = utp_packet_write_head(&h, mask, sizeof mask, buf);
  p.net.inject(p.a, buf, n, p.peer);
  std::vector<uint16_t> sent = p.data_sent_since(mark);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), p.seq(10)), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), p.seq(11)), 1);
}

TEST(LossRecovery, ADuplicateAckResendsTheOldestPacketOnceAndHalvesOnce) {
  ScriptedPeer p;
  open_window(p, 12, 4);
  uint32_t window = p.sock()->cwnd;
  size_t mark = p.net.sent.size();
  for (int i = 0; i < 6; ++i) p.state(p.seq(3), {});
  EXPECT_EQ(p.data_sent_since(mark), (std::vector<uint16_t>{p.seq(4)}));
  EXPECT_EQ(p.sock()->cwnd, window / 2);
}

TEST(LossRecovery, SlowStartDoublesTheWindowEachRoundTripUntilTheFirstLoss) {
  ScriptedPeer p;
  uint32_t initial = p.sock()->cwnd;
  p.st->out = pattern(400 * utp_payload_size(p.a.ctx), 6);
  p.st->pump();
  // Three round trips, each acknowledging everything then in flight.
  for (int rtt = 0; rtt < 3; ++rtt) {
    uint32_t before = p.sock()->cwnd;
    p.state(uint16_t(p.sock()->sent_nr - 1), {});
    EXPECT_EQ(p.sock()->cwnd, 2 * before) << "round trip " << rtt;
  }
  EXPECT_EQ(p.sock()->cwnd, 8 * initial);
  uint32_t grown = p.sock()->cwnd;
  // A loss ends slow start: halved once, then growth is LEDBAT's.
  uint16_t top = uint16_t(p.sock()->sent_nr - 1);
  p.state(uint16_t(top - 5), {uint16_t(top - 3), uint16_t(top - 2), uint16_t(top - 1), top});
  EXPECT_EQ(p.sock()->cwnd, grown / 2);
  EXPECT_FALSE(p.sock()->slow_start);
  uint32_t halved = p.sock()->cwnd;
  p.state(uint16_t(p.sock()->sent_nr - 1), {});
  EXPECT_GT(p.sock()->cwnd, halved);
  EXPECT_LE(p.sock()->cwnd, halved + 3000);
}

// A loss that came while our packets met no queue (the one-way delay near
// its least, beside the round trip) leaves the window at what the path
// delivered in the round trip it was found in, at least half. When the
// path delivered about the whole window the loss was not a full path's (a
// steady small loss rate must not pin the window to a few dozen packets);
// when it delivered half, the window overflowed a short queue, and
// regaining it within the next round trip would overflow it again. On a
// round trip of a few milliseconds, where a busy host's hold-ups bunch the
// acknowledgements, the window halves and goes back to where it was within
// the next round trip. A loss that came with a queue standing through the
// round trips before it is congestion: the window halves and grows back by
// LEDBAT's few kilobytes a round trip. A queue that only the
// acknowledgement reporting the loss met is a receiver held up for a moment
// on a busy host, not one we built.
TEST(LossRecovery, AfterALossWithNoQueueTheWindowKeepsWhatThePathDelivered) {
  enum class Then { kKeepsDelivered, kHalves, kHalvesAndRegains };
  struct Case {
    const char* name;
    uint64_t rtt_us;
    uint32_t queue_us;      // the queueing delay the peer reports at the loss
    bool standing;          // and through the round trips before it
    int delivered_eighths;  // of the flight, acknowledged in the round trip that finds the loss
    Then then;
  };
  const Case cases[] = {
      {"no queue, the whole flight delivered", 20000, 0, false, 8, Then::kKeepsDelivered},
      {"a queue of a tenth of the round trip, the whole flight delivered", 20000, 2000, true, 8,
       Then::kKeepsDelivered},
      {"no queue, half the flight delivered (a short queue overflowed)", 20000, 0, false, 4, Then::kKeepsDelivered},
      {"a queue of half the round trip, standing", 20000, 10000, true, 8, Then::kHalves},
      {"a queue of half the round trip met by the loss's acknowledgement alone", 20000, 10000, false, 8,
       Then::kKeepsDelivered},
      {"a round trip of 1 ms, half the flight delivered", 1000, 0, false, 4, Then::kHalvesAndRegains},
      {"a round trip of 5 ms, half the flight delivered", 5000, 0, false, 4, Then::kHalvesAndRegains},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    const uint32_t mss = utp_payload_size(p.a.ctx);
    p.delay_us = 2000;  // the path's own one-way delay, as the peer's clock has it
    p.st->out = pattern(400 * mss, 6);
    p.st->pump();
    for (int rtt = 0; rtt < 3; ++rtt) {
      p.pass(c.rtt_us);
      // The first acknowledgement sets the path's own delay.
      if (rtt > 0 && c.standing) p.delay_us = 2000 + c.queue_us;
      p.state(uint16_t(p.sock()->sent_nr - 1), {});
    }
    ASSERT_TRUE(p.sock()->slow_start);
    uint32_t before = p.sock()->cwnd;
    uint16_t oldest = uint16_t(p.sock()->seq_nr - p.sock()->out_count);
    uint32_t flight = uint16_t(p.sock()->sent_nr - oldest);
    uint16_t reach = uint16_t(oldest + flight * uint32_t(c.delivered_eighths) / 8 - 1);
    p.pass(c.rtt_us);
    p.delay_us = 2000 + c.queue_us;
    // One packet lost, the three after it and everything before it delivered.
    p.state(uint16_t(reach - 4), {uint16_t(reach - 2), uint16_t(reach - 1), reach});
    uint32_t kept = p.sock()->cwnd;
    uint32_t delivered = uint16_t(reach - oldest) * mss;
    if (c.then == Then::kKeepsDelivered) {
      EXPECT_GE(kept, before / 2);
      EXPECT_LE(kept, delivered > before / 2 ? delivered : before / 2);
      if (c.delivered_eighths == 8) {
        EXPECT_GT(kept, before * 3 / 4) << "a loss of one packet in a full path";
      }
    } else {
      EXPECT_EQ(kept, before / 2) << "the loss halves the window";
    }
    // The next round trip acknowledges everything in flight.
    p.pass(c.rtt_us);
    p.state(uint16_t(p.sock()->sent_nr - 1), {});
    if (c.then == Then::kHalvesAndRegains) {
      // At slow start's pace, so the bytes acknowledged (whole packets but
      // for the odd short one) set it; never past where it was.
      EXPECT_GE(p.sock()->cwnd, before - mss);
      EXPECT_LE(p.sock()->cwnd, before);
    } else {
      // LEDBAT's step, never back to the window the loss was found at.
      EXPECT_GT(p.sock()->cwnd, kept);
      EXPECT_LE(p.sock()->cwnd, kept + 3000);
    }
  }
}

TEST(LossRecovery, TheWindowNeverExceedsWhatThePeerAdvertises) {
  ScriptedPeer p;
  p.wnd = 64 << 10;
  p.st->out = pattern(400 * utp_payload_size(p.a.ctx), 7);
  p.st->pump();
  for (int rtt = 0; rtt < 8; ++rtt) {
    p.state(uint16_t(p.sock()->sent_nr - 1), {});
    EXPECT_LE(p.sock()->cwnd, p.wnd) << "round trip " << rtt;
  }
}

// A receiver holding the packets that arrived behind a hole advertises a
// window smaller by them until the hole is filled, which is just when the
// loss that hole stands for is found. Our window is then set from what it
// was and what the path delivered, not from that moment's advertised
// window, and stays so as the peer's window opens again.
TEST(LossRecovery, APeerWindowShrunkBehindAHoleDoesNotLowerOurs) {
  ScriptedPeer p;
  const uint32_t mss = utp_payload_size(p.a.ctx);
  const uint64_t rtt_us = 20000;
  p.delay_us = 2000;
  p.st->out = pattern(400 * mss, 8);
  p.st->pump();
  for (int rtt = 0; rtt < 3; ++rtt) {
    p.pass(rtt_us);
    p.state(uint16_t(p.sock()->sent_nr - 1), {});
  }
  const uint32_t before = p.sock()->cwnd;
  ASSERT_GT(before, 16 * mss) << "the window did not open";
  const uint16_t reach = uint16_t(p.sock()->sent_nr - 1);
  p.pass(rtt_us);
  p.wnd = before / 4;
  p.state(uint16_t(reach - 4), {uint16_t(reach - 2), uint16_t(reach - 1), reach});
  const uint32_t kept = p.sock()->cwnd;
  EXPECT_GE(kept, before / 2);
  p.wnd = 1u << 20;
  p.pass(rtt_us);
  p.state(uint16_t(p.sock()->sent_nr - 1), {});
  EXPECT_GE(p.sock()->cwnd, kept);
}

// Near the end of what there is to send, fewer than three packets follow a
// hole and no more will come: once all of those passed it, it goes out
// again at once. While more data waits, three are still asked for, since
// the packets to come will tell.
TEST(LossRecovery, AHoleAtTheEndOfTheDataIsResentOnceEveryLaterPacketPassedIt) {
  struct Case {
    const char* name;
    bool more_waits;             // the application has more to write
    std::vector<int> sacked;     // of packets 10 and up; 10 is lost
    bool resent;
  };
  const Case cases[] = {
      {"last hole, the one after it arrived", false, {11}, true},
      {"last hole, nothing after it arrived", false, {}, false},
      {"more data waits", true, {11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    open_window(p, 12, 6);
    ASSERT_EQ(p.data_sent_since(0).size(), 12u) << "everything went out";
    if (c.more_waits) {
      p.st->out += pattern((UTP_SEND_QUEUE + 400) * utp_payload_size(p.a.ctx), 8);
      p.st->pump();
      ASSERT_TRUE(p.sock()->want_writable);
    }
    for (int i = 6; i < 10; ++i) p.state(p.seq(i), {});
    size_t mark = p.net.sent.size();
    std::vector<uint16_t> sacked;
    for (int i : c.sacked) sacked.push_back(p.seq(i));
    p.state(p.seq(9), sacked);
    std::vector<uint16_t> sent = p.data_sent_since(mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), p.seq(10)), c.resent ? 1 : 0);
    EXPECT_EQ(p.sock()->timeouts_fired, 0u);
  }
}

// A flight that hears nothing back, its acks lost or its last packets, has
// its newest packet sent again after two round trips rather than waiting
// out the retransmission timer; the answer to that probe tells what is
// missing. The probe leaves the window alone.
TEST(LossRecovery, ASilentFlightIsProbedWithItsNewestPacketBeforeTheTimer) {
  ScriptedPeer p;
  open_window(p, 12, 6);
  for (int i = 6; i < 9; ++i) p.state(p.seq(i), {});
  // 9, 10 and 11 are in flight; every answer to them is lost.
  uint32_t window = p.sock()->cwnd;
  size_t mark = p.net.sent.size();
  uint64_t rto_at = p.sock()->rto_deadline_ms * 1000;
  while (p.sock()->probes == 0 && p.net.now_us < rto_at) {
    p.net.now_us += 1000;
    utp_check_timeouts(p.a.ctx);
  }
  ASSERT_EQ(p.sock()->probes, 1u) << "no probe before the timer";
  EXPECT_EQ(p.data_sent_since(mark), (std::vector<uint16_t>{p.seq(11)}));
  EXPECT_EQ(p.sock()->cwnd, window);
  EXPECT_EQ(p.sock()->timeouts_fired, 0u);
  // Only the probe arrives: 9 and 10 went missing and are resent at once.
  mark = p.net.sent.size();
  p.state(p.seq(8), {p.seq(11)});
  std::vector<uint16_t> sent = p.data_sent_since(mark);
  std::sort(sent.begin(), sent.end(), seq_before);
  EXPECT_EQ(sent, (std::vector<uint16_t>{p.seq(9), p.seq(10)}));
  EXPECT_EQ(p.sock()->timeouts_fired, 0u);
}

// Time-outs double the timer while the peer is silent; once it
// acknowledges again the timer is the round trip's again, even when only
// resent packets (which give no round-trip sample) came back.
TEST(LossRecovery, TheTimerComesBackFromItsBackOffOnceThePeerAcknowledges) {
  ScriptedPeer p;
  open_window(p, 12, 6);
  uint32_t base = p.sock()->rto_ms;
  for (int k = 0; k < 2; ++k) {
    p.net.now_us = p.sock()->rto_deadline_ms * 1000;
    utp_check_timeouts(p.a.ctx);
  }
  ASSERT_EQ(p.sock()->timeouts_fired, 2u);
  ASSERT_EQ(p.sock()->rto_ms, 4 * base);
  p.state(p.seq(8), {});
  EXPECT_EQ(p.sock()->rto_ms, base);
}

// A burst that arrives in one pass of the caller is acknowledged within the
// pass, not once at its end: a single ack for a whole window, lost, would
// leave the sender waiting for its timer. While a hole is open every second
// packet is answered, so the selective acks the sender recovers by keep
// coming; in order, every eighth.
TEST(LossRecovery, ABurstIsAcknowledgedWithinThePassAndMoreOftenWhileAHoleIsOpen) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrive;  // offsets from the peer's first data packet
    std::vector<uint16_t> acks;    // the ack_nr of each ack sent, as offsets
  };
  const uint16_t before_first = 0xffff;  // the packet before the first: nothing in order yet
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {7, 15}},
      {"first packet lost", {1, 2, 3, 4, 5, 6, 7, 8}, {before_first, before_first, before_first, before_first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    size_t mark = p.net.sent.size();
    for (uint16_t k : c.arrive) {
      utp_header h{};
      h.type = UTP_ST_DATA;
      h.version = UTP_VERSION;
      h.connection_id = p.sock()->recv_id;
      h.wnd_size = p.wnd;
      h.seq_nr = uint16_t(kPeerSeq + k);
      h.ack_nr = uint16_t(p.first_data - 1);
      uint8_t buf[UTP_HEADER_SIZE + 100] = {};
      utp_header_write(&h, buf);
      utp_process_udp(p.a.ctx, buf, sizeof buf, reinterpret_cast<const sockaddr*>(&p.peer), sizeof p.peer);
    }
    std::vector<uint16_t> acks;
    for (size_t i = mark; i < p.net.sent.size(); ++i) {
      utp_packet_view v = parse(p.net.sent[i].bytes);
      if (v.h.type == UTP_ST_STATE) acks.push_back(uint16_t(v.h.ack_nr - kPeerSeq));
    }
    EXPECT_EQ(acks, c.acks);
  }
}

// A write larger than the window is taken whole and waits in the queue,
// going out as acks open the window. A peer's ack that names packets never
// sent (lying or confused) releases nothing and opens nothing.
TEST(LossRecovery, AWriteBeyondTheWindowWaitsQueuedAndAcksForUnsentPacketsAreIgnored) {
  ScriptedPeer p;
  std::string frame = pattern(64 << 10, 10);
  ASSERT_EQ(utp_write(p.sock(), frame.data(), frame.size()), ssize_t(frame.size()));
  size_t in_window = p.data_sent_since(0).size();
  EXPECT_LT(in_window, 10u);
  EXPECT_EQ(p.sock()->sent_nr, p.seq(int(in_window)));

  uint32_t window = p.sock()->cwnd;
  uint32_t outstanding = p.sock()->out_count;
  p.state(uint16_t(p.sock()->seq_nr - 1), {});
  p.state(p.seq(0), {uint16_t(p.sock()->seq_nr - 2)});
  EXPECT_EQ(p.sock()->cwnd, window + utp_payload_size(p.a.ctx)) << "only packet 0 was acknowledged";
  EXPECT_EQ(p.sock()->out_count, outstanding - 1);

  // Acks of what went out drain the queue, in order.
  while (p.sock()->sent_nr != p.sock()->seq_nr) p.state(uint16_t(p.sock()->sent_nr - 1), {});
  std::vector<uint16_t> sent = p.data_sent_since(0);
  ASSERT_EQ(sent.size(), (frame.size() + utp_payload_size(p.a.ctx) - 1) / utp_payload_size(p.a.ctx));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], p.seq(int(i)));
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// A window of two thousand packets, a hole at its start and another far
// behind a long run of packets that arrived. A selective ack names 1,024
// packets past the one the peer waits for: a hole within that reach is
// resent with the first; one past it is resent as soon as the first hole is
// filled and the next ack reaches it. No timer either way.
TEST(LossRecovery, SelectiveResendReachesTheHolesBehindALongRunOfPackets) {
  struct Case {
    const char* name;
    int second;  // the second hole, three packets long
    bool at_once;
  };
  const Case cases[] = {
      {"the second hole within the mask", 900, true},
      {"the second hole past the mask", 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    p.wnd = 4u << 20;
    p.sock()->peer_wnd = p.wnd;
    p.sock()->cwnd = p.wnd;
    p.sock()->slow_start = false;
    const int packets = 2000;
    const size_t mss = utp_payload_size(p.a.ctx);
    std::string data = pattern(packets * mss, 14);
    for (size_t off = 0; off < data.size();) {
      ssize_t n = utp_write(p.sock(), data.data() + off, std::min(data.size() - off, 64 * mss));
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
    ASSERT_EQ(p.data_sent_since(0).size(), size_t(packets));
    auto arrived = [&](int from, int to) {  // the packets in [from, to) but the holes
      std::vector<uint16_t> seqs;
      for (int k = from; k < to; ++k)
        if (k != 0 && (k < c.second || k >= c.second + 3)) seqs.push_back(p.seq(k));
      return seqs;
    };
    auto resent = [&](size_t mark) {
      std::vector<uint16_t> sent = p.data_sent_since(mark);
      std::sort(sent.begin(), sent.end(), seq_before);
      return sent;
    };
    const std::vector<uint16_t> second = {p.seq(c.second), p.seq(c.second + 1), p.seq(c.second + 2)};

    // Everything but the holes arrives; the ack names what its mask reaches.
    size_t mark = p.net.sent.size();
    std::vector<uint16_t> named = arrived(1, std::min(packets, 1 + 1024));
    p.state(p.seq(-1), named);
    std::vector<uint16_t> expect = {p.seq(0)};
    if (c.at_once) expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(resent(mark), expect);

    // The first hole is filled: the peer waits for the second, and its next
    // ack reaches the packets behind it.
    mark = p.net.sent.size();
    p.state(p.seq(c.second - 1), arrived(c.second + 3, std::min(packets, c.second + 1 + 1024)));
    EXPECT_EQ(resent(mark), c.at_once ? std::vector<uint16_t>{} : second);
    EXPECT_EQ(p.sock()->timeouts_fired, 0u);
  }
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// A window longer than a selective ack reaches, its first five packets lost
// and then their resends too: nothing sent after the resends is left to
// pass them (the rest of the window lies past the ack's reach, or the
// writer has no more), so no ack ever tells of the second loss. Two round
// trips into the silence the first resend goes again, long before the
// retransmission timer; once it arrives, the ack shows the others still
// missing, resent before it left, and they go again at once, not one per
// probe. The window halves once for the resends' loss.
TEST(LossRecovery, ResendsLostWhenNothingFollowsThemGoAgainAfterTwoRoundTripsOfSilence) {
  ScriptedPeer p;
  p.wnd = 4u << 20;
  p.sock()->peer_wnd = p.wnd;
  p.sock()->cwnd = p.wnd;
  p.sock()->slow_start = false;
  const int packets = 2000, holes = 5;
  const size_t mss = utp_payload_size(p.a.ctx);
  std::string data = pattern(packets * mss, 16);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = utp_write(p.sock(), data.data() + off, std::min(data.size() - off, 64 * mss));
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  auto sent_since = [&](size_t mark) {
    std::vector<uint16_t> sent = p.data_sent_since(mark);
    std::sort(sent.begin(), sent.end(), seq_before);
    return sent;
  };
  std::vector<uint16_t> all_holes;
  for (int k = 0; k < holes; ++k) all_holes.push_back(p.seq(k));
  // The holes are lost; the ack names all it can reach past them.
  std::vector<uint16_t> named;
  for (int k = holes; k <= 1024; ++k) named.push_back(p.seq(k));
  size_t mark = p.net.sent.size();
  p.state(p.seq(-1), named);
  ASSERT_EQ(sent_since(mark), all_holes);
  uint32_t halvings = p.sock()->halvings;
  // The resends are lost as well, and the peer hears nothing more.
  mark = p.net.sent.size();
  uint64_t rto_at = p.sock()->rto_deadline_ms * 1000;
  while (p.net.now_us < rto_at && sent_since(mark).empty()) {
    p.net.now_us += 1000;
    utp_check_timeouts(p.a.ctx);
  }
  EXPECT_EQ(sent_since(mark), std::vector<uint16_t>{p.seq(0)}) << "not sent again before the timer";
  // It arrives: the ack waits for the second hole.
  mark = p.net.sent.size();
  p.net.now_us += 1000;
  named.erase(named.begin());
  named.push_back(p.seq(1025));
  p.state(p.seq(0), named);
  EXPECT_EQ(sent_since(mark), std::vector<uint16_t>(all_holes.begin() + 1, all_holes.end()));
  EXPECT_EQ(p.sock()->timeouts_fired, 0u);
  EXPECT_EQ(p.sock()->halvings, halvings + 1);
}

// A burst of losses longer than a selective ack reaches takes the packet
// the reader waits for and all the ack could name; the packets after them
// arrive, and every answer names nothing. A probe's answer would say the
// same: the flight goes again two round trips in, not at the timer.
TEST(LossRecovery, AFlightWhoseAnswersNameNothingGoesAgainBeforeTheTimer) {
  ScriptedPeer p;
  p.wnd = 4u << 20;
  p.sock()->peer_wnd = p.wnd;
  p.sock()->cwnd = p.wnd;
  p.sock()->slow_start = false;
  const int packets = 2000;
  const size_t mss = utp_payload_size(p.a.ctx);
  std::string data = pattern(packets * mss, 17);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = utp_write(p.sock(), data.data() + off, std::min(data.size() - off, 64 * mss));
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  p.pass(10000);
  ASSERT_EQ(p.data_sent_since(0).size(), size_t(packets));
  uint32_t halvings = p.sock()->halvings;
  size_t mark = p.net.sent.size();
  for (int k = 0; k < 8; ++k) p.state(p.seq(-1), {}, 4);
  ASSERT_TRUE(p.data_sent_since(mark).empty()) << "nothing named, nothing to resend yet";
  uint64_t rto_at = p.sock()->rto_deadline_ms * 1000;
  while (p.net.now_us < rto_at && p.data_sent_since(mark).empty()) {
    p.net.now_us += 1000;
    utp_check_timeouts(p.a.ctx);
  }
  std::vector<uint16_t> sent = p.data_sent_since(mark);
  ASSERT_GT(sent.size(), 1u) << "the flight did not go again before the timer";
  EXPECT_EQ(sent.front(), p.seq(0)) << "oldest first";
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end(), seq_before));
  EXPECT_EQ(p.sock()->timeouts_fired, 0u);
  EXPECT_EQ(p.sock()->halvings, halvings + 1);
}

}  // namespace
}  // namespace utptest
