// Streams between two contexts over the impaired in-memory link: what arrives,
// how a stream ends, and the three errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "harness.hpp"
#include "engine.hpp"

namespace utptest {
namespace {

constexpr uint64_t kStreamSecond = 1'000'000;
std::string dump(utp_socket* s) {
  if (!s) return "null\n";
  char b[512];
  snprintf(b, sizeof b, "seq=%u ack=%u out=%u unsent=%u infl=%u cwnd=%u pw=%u in=%u rto=%u dl=%lu to=%u ss=%d\n", s->seq_nr, s->ack_nr, s->out_count, s->unsent, s->in_flight, s->cwnd, s->peer_wnd, s->in_count, s->rto_ms, (unsigned long)s->rto_deadline_ms, s->timeouts, int(s->slow_start));
  return b;
}

struct Pair {
  Net net;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
};

struct LossCase {
  const char* name;
  Impairment imp;
};

class BulkTransfer : public ::testing::TestWithParam<LossCase> {};

TEST_P(BulkTransfer, EightMiBEachWayArriveIntactAndInOrder) {
  Pair p;
  p.net.imp = GetParam().imp;
  const size_t n = 8u << 20;
  std::string from_a = pattern(n, 11), from_b = pattern(n, 22);
  p.b.on_accept = [&](Stream& st) { st.out = from_b; };
  Stream& sa = p.a.connect_to(p.b);
  sa.out = from_a;

  auto done = [&] {
    return p.b.streams.size() == 1 && sa.got.size() >= n && p.b.streams[0]->got.size() >= n;
  };
  ASSERT_TRUE(p.net.run_until(done, 3600 * kStreamSecond))
      << dump(sa.sock) << dump(p.b.streams.empty() ? nullptr : p.b.streams[0]->sock) << "a got " << sa.got.size() << ", b got " << (p.b.streams.empty() ? 0 : p.b.streams[0]->got.size());
  Stream& sb = *p.b.streams[0];
  EXPECT_TRUE(sa.got == from_b);
  EXPECT_TRUE(sb.got == from_a);
  EXPECT_EQ(sa.error, -1);
  EXPECT_EQ(sb.error, -1);
  EXPECT_LE(p.net.largest, 1200u);
}

INSTANTIATE_TEST_SUITE_P(
    Impaired, BulkTransfer,
    ::testing::Values(LossCase{"loss0", {0, 0.02, 0.1, 5000}},
                      LossCase{"loss2", {0.02, 0.02, 0.1, 5000}},
                      LossCase{"loss5", {0.05, 0.02, 0.1, 5000}},
                      LossCase{"loss20", {0.20, 0.05, 0.2, 5000}}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return i.param.name; });

// An application that writes a batch, waits until the far side has it and
// writes the next: every batch ends in a tail, where a lost packet or a
// lost ack has few packets behind it to tell. At 2 % loss on a short round
// trip none of them waits for the retransmission timer.
// A socket keeps the blocks of acknowledged packets for its next ones: once
// the datagrams may carry more, a block made for the smaller packets must
// not be filled with a larger one.
TEST(BulkTransfer, PacketsAfterTheMtuGrewArriveIntact) {
  Pair p;
  p.net.mtu = 600;
  const size_t n = 2u << 20;
  std::string data = pattern(n, 33);
  Stream& sa = p.a.connect_to(p.b);
  sa.out = data.substr(0, n / 2);
  auto got = [&](size_t k) { return [&p, k] { return p.b.streams.size() == 1 && p.b.streams[0]->got.size() >= k; }; };
  ASSERT_TRUE(p.net.run_until(got(n / 2), 600 * kStreamSecond));
  EXPECT_LE(p.net.largest, 600u);
  p.net.mtu = 1200;
  sa.out = data;
  sa.pump();
  ASSERT_TRUE(p.net.run_until(got(n), 600 * kStreamSecond));
  EXPECT_TRUE(p.b.streams[0]->got == data);
  EXPECT_GT(p.net.largest, 600u);
  EXPECT_EQ(sa.error, -1);
}

// The blocks a socket keeps for its next packets: reused through resends
// without a byte out of place, no more than a window and the write queue
// once the flight drained (the lossy path's small window leaves fewer than
// a batch's packets), none after two idle seconds, and freed with a socket
// that goes while it holds some (the leak checker of the sanitized build
// watches that).
struct SpareCase {
  const char* name;
  Impairment imp;
};

TEST(BulkTransfer, ASocketKeepsBlocksOfAcknowledgedPacketsOnlyWithinItsBounds) {
  const SpareCase cases[] = {
      {"clean", {0, 0, 0, 5000}},
      {"lossy", {0.05, 0.02, 0.1, 5000}},
  };
  for (const SpareCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.net.imp = c.imp;
    const size_t n = 4u << 20;
    std::string data = pattern(n, 44);
    Stream& sa = p.a.connect_to(p.b);
    ASSERT_TRUE(p.net.run_until([&] { return sa.connected; }, 10 * kStreamSecond));
    auto sent_all = [&](size_t k) {
      return [&, k] { return p.b.streams.size() == 1 && p.b.streams[0]->got.size() >= k && sa.sock->out_count == 0; };
    };
    for (size_t batch = 1; batch <= 2; ++batch) {
      sa.out = data.substr(0, batch * n / 2);
      sa.pump();
      ASSERT_TRUE(p.net.run_until(sent_all(batch * n / 2), 600 * kStreamSecond));
      const utp_socket* s = sa.sock;
      const uint32_t window_packets = std::min(s->cwnd, s->peer_wnd) / uint32_t(utp_payload_size(p.a.ctx)) + 1;
      EXPECT_GT(s->spare_count, 0u) << "batch " << batch;
      EXPECT_LE(s->spare_count, window_packets + UTP_SEND_QUEUE) << "batch " << batch;
    }
    EXPECT_TRUE(p.b.streams[0]->got == data);
    if (c.imp.drop > 0) {
      EXPECT_GT(sa.sock->fast_resends, 0u);
    }

    // Idle: nothing sent for two seconds leaves no block kept.
    const uint64_t idle_from = p.net.now_us;
    p.net.run_until([&] { return p.net.now_us >= idle_from + 2100 * 1000; }, 10 * kStreamSecond);
    EXPECT_EQ(sa.sock->spare_count, 0u);

    // A third batch fills the spares again, and with both ends closed the
    // socket goes while it holds them.
    p.b.streams[0]->close();
    sa.out = data;
    sa.out_off = 0;
    sa.close_when_sent = true;
    sa.pump();
    uint32_t held = 0;
    ASSERT_TRUE(p.net.run_until(
        [&] {
          if (sa.sock != nullptr) held = sa.sock->spare_count;
          return sa.destroyed;
        },
        600 * kStreamSecond));
    EXPECT_GT(held, 0u);
    EXPECT_EQ(sa.error, -1);
  }
}

TEST(BulkTransfer, BatchesAtTwoPercentLossNeverWaitForTheTimer) {
  Pair p;
  p.net.imp = {0.02, 0, 0, 100};
  Stream& sa = p.a.connect_to(p.b);
  ASSERT_TRUE(p.net.run_until([&] { return sa.connected; }, 10 * kStreamSecond));
  std::string sent;
  for (int batch = 0; batch < 16; ++batch) {
    std::string more = pattern(512 << 10, uint64_t(batch));
    sent += more;
    sa.out += more;
    sa.pump();
    ASSERT_TRUE(p.net.run_until(
        [&] { return p.b.streams.size() == 1 && p.b.streams[0]->got.size() >= sent.size(); }, 60 * kStreamSecond))
        << "batch " << batch;
  }
  EXPECT_TRUE(p.b.streams[0]->got == sent);
  EXPECT_GT(p.net.link.dropped, 100u);
  EXPECT_EQ(sa.sock->timeouts_fired, 0u);
}

// At 2 % loss on a round trip of 40 ms, a hole stalls what the reader gets
// in order only until its resend arrives: a round trip after the packets
// behind it tell of it, two when the resend is lost too. None waits for the
// retransmission timer (half a second, a dozen round trips). Round trips are
// counted on the link's clock, from the moment the receiver holds a packet
// past a hole until the hole moves on.
TEST(BulkTransfer, AnInOrderStallAtTwoPercentLossEndsWithinAFewRoundTrips) {
  Pair p;
  const uint32_t one_way = 20000;
  p.net.imp = {0.02, 0, 0, one_way};
  const size_t n = 8u << 20;
  Stream& sa = p.a.connect_to(p.b);
  sa.out = pattern(n, 15);
  uint64_t since = p.net.now_us, worst = 0;
  uint16_t waits_for = 0;
  auto done = [&] {
    if (p.b.streams.size() != 1 || p.b.streams[0]->sock == nullptr) return false;
    const utp_socket* s = p.b.streams[0]->sock;
    if (s->in_count == 0 || s->ack_nr != waits_for) {
      waits_for = s->ack_nr;
      since = p.net.now_us;
    } else if (p.net.now_us - since > worst) {
      worst = p.net.now_us - since;
    }
    return p.b.streams[0]->got.size() >= n;
  };
  ASSERT_TRUE(p.net.run_until(done, 600 * kStreamSecond));
  EXPECT_TRUE(p.b.streams[0]->got == sa.out);
  EXPECT_GT(p.net.link.dropped, 100u);
  double round_trips = double(worst) / (2 * one_way);
  EXPECT_LE(round_trips, 3.0) << "the longest stall: " << worst / 1000 << " ms";
  EXPECT_EQ(sa.sock->timeouts_fired, 0u);
}

TEST(StreamEnd, CloseDeliversEveryByteBeforeTheEndOfStream) {
  Pair p;
  p.net.imp = {0.1, 0.05, 0.2, 5000};
  std::string data = pattern(300000, 3);
  Stream& sa = p.a.connect_to(p.b);
  sa.out = data;
  sa.close_when_sent = true;
  // B closes its side once it saw the end.
  auto b_done = [&] { return p.b.streams.size() == 1 && p.b.streams[0]->eof; };
  ASSERT_TRUE(p.net.run_until(b_done, 600 * kStreamSecond));
  Stream& sb = *p.b.streams[0];
  EXPECT_TRUE(sb.got == data);
  EXPECT_FALSE(sb.read_after_eof);
  sb.close();
  ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed && sb.destroyed; }, 600 * kStreamSecond));
  EXPECT_EQ(sa.error, -1);
  EXPECT_EQ(sb.error, -1);
}

TEST(StreamEnd, ClosingSideIsDestroyedEvenWhenThePeerNeverCloses) {
  Pair p;
  Stream& sa = p.a.connect_to(p.b);
  sa.out = "bye";
  sa.close_when_sent = true;
  ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed; }, 120 * kStreamSecond));
  ASSERT_EQ(p.b.streams.size(), 1u);
  EXPECT_TRUE(p.b.streams[0]->eof);
  EXPECT_EQ(p.b.streams[0]->got, "bye");
}

TEST(StreamEnd, CloseBeforeTheHandshakeEndsDestroysWithoutNotices) {
  Pair p;
  Stream& sa = p.a.connect_to(p.b);
  sa.close();
  ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed; }, 10 * kStreamSecond));
  EXPECT_FALSE(sa.connected);
  EXPECT_EQ(sa.error, -1);
}

TEST(StreamErrors, APeerThatVanishesTimesOut) {
  struct Case {
    const char* name;
    bool connect_first;
  };
  for (const Case& c : {Case{"connected", true}, Case{"connecting", false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    Stream& sa = p.a.connect_to(p.b);
    if (c.connect_first) {
      ASSERT_TRUE(p.net.run_until([&] { return sa.connected; }, 10 * kStreamSecond));
    }
    p.net.imp.drop = 1.0;
    sa.out = pattern(50000, 4);
    sa.pump();
    ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed; }, 600 * kStreamSecond));
    EXPECT_EQ(sa.error, UTP_ETIMEDOUT);
    // Given up after tens of seconds of silence, not at the first loss.
    EXPECT_GT(p.net.now_us - 5'000'000'000, 20 * kStreamSecond);
  }
}

TEST(StreamErrors, AcceptThatClosesAtOnceRefusesTheConnect) {
  Pair p;
  p.b.on_accept = [](Stream& st) { st.close(); };
  Stream& sa = p.a.connect_to(p.b);
  ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed; }, 30 * kStreamSecond));
  EXPECT_EQ(sa.error, UTP_ECONNREFUSED);
  EXPECT_FALSE(sa.connected);
  ASSERT_EQ(p.b.streams.size(), 1u);
  EXPECT_TRUE(p.b.streams[0]->destroyed);
}

TEST(StreamErrors, APeerThatForgotTheConnectionResetsIt) {
  Pair p;
  Stream& sa = p.a.connect_to(p.b);
  sa.out = "before";
  ASSERT_TRUE(p.net.run_until([&] { return p.b.streams.size() == 1 && p.b.streams[0]->got == "before"; },
                              10 * kStreamSecond));
  p.net.restart(p.b);
  sa.out += pattern(5000, 5);
  sa.pump();
  ASSERT_TRUE(p.net.run_until([&] { return sa.destroyed; }, 30 * kStreamSecond));
  EXPECT_EQ(sa.error, UTP_ECONNRESET);
  EXPECT_TRUE(p.b.streams.empty()) << "the reset must not open a connection";
}

TEST(StreamErrors, NonSynForAnUnknownConnectionIsAnsweredWithAReset) {
  Pair p;
  p.net.record = true;
  for (uint8_t type : {uint8_t(UTP_ST_DATA), uint8_t(UTP_ST_STATE), uint8_t(UTP_ST_FIN)}) {
    SCOPED_TRACE(int(type));
    p.net.sent.clear();
    utp_header h{};
    h.type = type;
    h.version = 1;
    h.connection_id = 0x1234;
    h.seq_nr = 77;
    h.ack_nr = 9;
    uint8_t buf[UTP_HEADER_SIZE + 3] = {};
    utp_header_write(&h, buf);
    p.net.inject(p.b, buf, sizeof buf, p.a.addr);
    ASSERT_EQ(p.net.sent.size(), 1u);
    utp_packet_view v = parse(p.net.sent[0].bytes);
    EXPECT_EQ(v.h.type, UTP_ST_RESET);
    EXPECT_EQ(v.h.connection_id, 0x1234);
    EXPECT_EQ(v.h.ack_nr, 77);
    EXPECT_EQ(p.net.sent[0].to.sin_port, p.a.addr.sin_port);
  }
  // A reset is never answered, or two hosts would bounce resets forever.
  p.net.sent.clear();
  utp_header h{};
  h.type = UTP_ST_RESET;
  h.version = 1;
  uint8_t buf[UTP_HEADER_SIZE];
  utp_header_write(&h, buf);
  p.net.inject(p.b, buf, sizeof buf, p.a.addr);
  EXPECT_TRUE(p.net.sent.empty());
}

TEST(StreamErrors, SeveralStreamsBetweenTheSameHostsStayApart) {
  Pair p;
  p.net.imp = {0.05, 0.02, 0.1, 5000};
  std::vector<Stream*> mine;
  for (int i = 0; i < 4; ++i) {
    Stream& st = p.a.connect_to(p.b);
    st.out = pattern(40000 + i, 100 + i);
    st.close_when_sent = true;
    mine.push_back(&st);
  }
  auto done = [&] {
    if (p.b.streams.size() != 4) return false;
    for (auto& s : p.b.streams)
      if (!s->eof) return false;
    return true;
  };
  ASSERT_TRUE(p.net.run_until(done, 600 * kStreamSecond));
  // Each accepted stream holds exactly one sender's bytes.
  for (auto& s : p.b.streams) {
    bool matched = false;
    for (Stream* m : mine) matched |= s->got == m->out;
    EXPECT_TRUE(matched) << s->got.size();
  }
}

}  // namespace
}  // namespace utptest
