// The send window as the writer sees it, and reading under duplication and
// reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine.hpp"
#include "harness.hpp"
#include "scripted_peer.hpp"

namespace utptest {
namespace {

constexpr uint64_t kSecond = 1'000'000;

TEST(Flow, WriteTakesNothingWhenTheWindowIsFullAndWritableFollowsTheAcks) {
  Net net;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  Stream& sa = a.connect_to(b);
  ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));

  std::string data = pattern((UTP_SEND_QUEUE + 200) * utp_payload_size(a.ctx), 7);
  size_t taken = 0;
  for (;;) {
    ssize_t n = utp_write(sa.sock, data.data() + taken, data.size() - taken);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    taken += size_t(n);
  }
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, data.size()) << "the first window took everything";
  EXPECT_EQ(sa.writable, 0);

  // The app now waits for the notice, then writes the rest from it.
  sa.out = data;
  sa.out_off = taken;
  ASSERT_TRUE(net.run_until([&] { return sa.writable > 0; }, 10 * kSecond));
  ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() == data.size(); },
                            60 * kSecond));
  EXPECT_TRUE(b.streams[0]->got == data);
}

TEST(Flow, WriteIsRefusedOutsideAnOpenStream) {
  Net net;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  utp_socket* idle = utp_create_socket(a.ctx);
  EXPECT_EQ(utp_write(idle, "x", 1), -1) << "never connected";
  utp_close(idle);

  Stream& sa = a.connect_to(b);
  EXPECT_EQ(utp_write(sa.sock, "x", 1), -1) << "handshake not done";
  ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
  EXPECT_EQ(utp_write(sa.sock, "x", 1), 1);
  sa.close();
  EXPECT_EQ(utp_write(sa.sock, "x", 1), -1) << "after close";
  EXPECT_EQ(utp_connect(sa.sock, reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr), -1);
}

TEST(Flow, EveryByteIsReadOnceInOrderUnderHeavyDuplicationAndReordering) {
  Net net;
  net.imp = {0.0, 0.5, 0.5, 20000};
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  // Many small writes, so that packets are many and short.
  std::string data = pattern(120000, 8);
  Stream& sa = a.connect_to(b);
  ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = utp_write(sa.sock, data.data() + off, std::min<size_t>(37, data.size() - off));
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    ASSERT_EQ(n, 0);
    ASSERT_TRUE(net.run_until([&] { return sa.writable > 0; }, 60 * kSecond));
    sa.writable = 0;
  }
  ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= data.size(); },
                            60 * kSecond));
  EXPECT_TRUE(b.streams[0]->got == data);
}

TEST(Flow, NoDatagramIsLargerThanTheMtuWhateverTheWriteSize) {
  Net net;
  net.imp = {0.1, 0.0, 0.3, 5000};  // losses make selective acks long
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  for (size_t size : {1u, 1179u, 1180u, 1181u, 4096u, 300000u}) {
    Stream& sa = a.connect_to(b);
    sa.out = pattern(size, size);
    ASSERT_TRUE(net.run_until([&] { return sa.connected && sa.all_sent(); }, 120 * kSecond)) << size;
  }
  ASSERT_TRUE(net.run_until([&] { return net.link.empty(); }, 120 * kSecond));
  EXPECT_LE(net.largest, 1200u);
  EXPECT_GT(net.largest, 1100u);
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// On a clean path of a 42 ms round trip the window opens in a few round
// trips (slow start) instead of growing by a few kilobytes each, so 8 MiB
// take well under a second of the link's (virtual) time.
TEST(Flow, ACleanPathWithARealRoundTripIsFilledWithinAFewRoundTrips) {
  Net net;
  net.imp = {0.0, 0.0, 0.0, 21000};
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  const size_t n = 8u << 20;
  Stream& sa = a.connect_to(b);
  sa.out = pattern(n, 12);
  ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
  uint64_t start = net.now_us;
  ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= n; },
                            60 * kSecond));
  uint64_t took = net.now_us - start;
  EXPECT_TRUE(b.streams[0]->got == sa.out);
  EXPECT_LT(took, kSecond) << "4 MiB took " << took / 1000 << " ms at a 42 ms round trip";
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// A path of 100 MB/s each way, with a queue in front of its rate. Random
// loss on a long round trip must not pin the window to a few dozen packets
// (at 2 % a loss comes every few round trips); a queue that overflows, the
// loss a full path shows, must still make the sender back off rather than
// keep it overflowing. Times are the link's (virtual) time.
TEST(Flow, RandomLossOnALongPathKeepsTheWindowAndAFullQueueStillSlowsTheSender) {
  struct Case {
    const char* name;
    Impairment imp;
    uint64_t within_us;  // 4 MiB arrive within this
    double overflow;     // at most this share of the datagrams overflow the queue
  };
  const Case cases[] = {
      {"2 % loss, 40 ms round trip", {0.02, 0, 0, 20000, 100'000'000, 4u << 20}, 3 * kSecond, 0},
      {"2 % loss, 2 ms round trip", {0.02, 0, 0, 1000, 100'000'000, 1u << 20}, kSecond / 2, 0},
      {"no loss, a queue of 2.5 ms", {0, 0, 0, 100, 100'000'000, 256u << 10}, kSecond, 0.05},
      {"no loss, 10 MB/s, a queue of 25 ms", {0, 0, 0, 20000, 10'000'000, 256u << 10}, 3 * kSecond, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.imp = c.imp;
    Node& a = net.add_node(1, 4000);
    Node& b = net.add_node(2, 5000);
    const size_t n = 4u << 20;
    Stream& sa = a.connect_to(b);
    sa.out = pattern(n, 13);
    ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
    uint64_t start = net.now_us;
    ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= n; },
                              600 * kSecond));
    uint64_t took = net.now_us - start;
    EXPECT_TRUE(b.streams[0]->got == sa.out);
    EXPECT_LT(took, c.within_us) << "4 MiB took " << took / 1000 << " ms";
    EXPECT_LE(double(net.link.overflowed), c.overflow * double(net.link.transmitted));
  }
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// A receiver whose socket buffer is of the system's default size (208 KiB
// hold about 96 datagrams of 1,200 bytes, with the kernel's overhead on
// each) and whose loop reads a datagram every microsecond: faster than the
// sender goes even in slow start (a 4 MiB window per 10 ms round trip,
// twice over), but a window that reaches it at once overflows the buffer.
// The path itself is as fast as the receiver can read. The sender writes a
// megabyte now and then, as an app sending files does, so each write finds
// the window open. Times are the link's (virtual) time.
TEST(Flow, AReceiverWithASmallSocketBufferGetsAWholeStreamWithNothingDroppedAtItsSocket) {
  struct Case {
    const char* name;
    uint32_t delay_us;  // each way
  };
  const Case cases[] = {
      {"20 ms each way", 20000},
      {"5 ms each way", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.imp = {0, 0, 0, c.delay_us};
    Node& a = net.add_node(1, 4000);
    Node& b = net.add_node(2, 5000);
    b.socket.capacity = 96;
    b.socket.read_us = 1;
    Stream& sa = a.connect_to(b);
    ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
    std::string sent;
    for (int k = 0; k < 12; ++k) {
      std::string more = pattern(1u << 20, uint64_t(k));
      sent += more;
      sa.out += more;
      sa.pump();
      uint64_t next = net.now_us + 4 * c.delay_us;
      net.run_until([&] { return net.now_us >= next; }, 10 * kSecond);
    }
    ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= sent.size(); },
                              60 * kSecond));
    EXPECT_TRUE(b.streams[0]->got == sent);
    EXPECT_EQ(b.socket.dropped, 0u) << "the most it held: " << b.socket.most;
    EXPECT_EQ(sa.sock->halvings, 0u);
  }
}

// A receiver that reads slower than the sender can send, its socket buffer
// of the default size (90 datagrams) holding a millisecond or a few of
// queue at its pace. Slow start, doubling the window each round trip,
// would outrun it by as much for the round trip it takes to hear of it,
// and overflow the buffer within milliseconds; the sender instead learns
// the receiver's pace from how it spread the packets sent together, and
// goes no faster: nothing is dropped at the socket and the window is never
// halved, and the stream still takes few round trips more than the
// receiver's reading of it. Times are the link's (virtual) time.
TEST(Flow, AReceiverSlowerThanTheSenderGetsAWholeStreamWithNothingDroppedAtItsSocket) {
  struct Case {
    const char* name;
    uint64_t read_us;  // the receiver reads a datagram each
  };
  const Case cases[] = {
      {"about 118 MB/s", 10},
      {"about 59 MB/s", 20},
      {"about 29 MB/s", 40},
  };
  const uint64_t round_trip_us = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.imp = {0, 0, 0, round_trip_us / 2};
    Node& a = net.add_node(1, 4000);
    Node& b = net.add_node(2, 5000);
    b.socket.capacity = 90;
    b.socket.read_us = c.read_us;
    Stream& sa = a.connect_to(b);
    sa.out = pattern(8u << 20, 23);
    ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
    const uint64_t start = net.now_us;
    ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= sa.out.size(); },
                              60 * kSecond));
    EXPECT_TRUE(b.streams[0]->got == sa.out);
    EXPECT_EQ(b.socket.dropped, 0u) << "the most it held: " << b.socket.most;
    EXPECT_EQ(sa.sock->halvings, 0u);
    const uint64_t reading_us = sa.out.size() / (utp_payload_size(a.ctx)) * c.read_us;
    const uint64_t round_trips_more = (net.now_us - start - std::min(net.now_us - start, reading_us)) / round_trip_us;
    EXPECT_LE(round_trips_more, 12u);
  }
}

}  // namespace
}  // namespace utptest

namespace utptest {
namespace {

// A sender in slow start on a short round trip whose narrowest point is
// measured (a receiver that reads in batches), when one packet comes back
// read late: its delay, just under the round trip, is no queue that stood,
// and leaves the window what the narrowest point carries over the round
// trip. Taken for the queue, it cut the window to the queue allowance
// alone and ended slow start for good a few dozen packets in.
TEST(Flow, OnePacketReadLateLeavesSlowStartAndTheWindowAsTheyWere) {
  ScriptedPeer p;
  utp_socket* s = p.sock();
  const uint32_t window = 200000;
  s->cwnd = window;
  p.st->out = pattern(1u << 20, 24);
  p.st->pump();
  ASSERT_GE(s->in_flight + utp_payload_size(p.a.ctx), window);
  const uint64_t rtt_us = 2000;
  p.pass(rtt_us);
  s->rtt_us = int64_t(rtt_us);
  s->rtt_var_us = 0;
  p.delay_us = 1000;  // the path's own delay: the base every later sample is measured against
  p.state(p.seq(7), {});
  s->spread_rates[0] = 250'000'000;  // the receiver read packets sent together 250 MB/s apart
  ASSERT_TRUE(s->slow_start);
  const uint32_t before = s->cwnd;
  p.delay_us = 1000 + uint32_t(rtt_us) - 100;  // this packet waited nearly a round trip to be read
  p.state(p.seq(15), {});
  EXPECT_EQ(s->last_delay_us, rtt_us - 100);
  EXPECT_TRUE(s->slow_start);
  EXPECT_GT(s->cwnd, before);
}

// A writer that keeps the queue full while the whole window is in flight,
// at the largest window the peer allows: the send ring must hold both, or
// what is in flight stays short of the window however fast the path is.
TEST(Flow, AWriterKeepsTheLargestWindowInFlightWithAFullQueueBehindIt) {
  ScriptedPeer p;
  utp_socket* s = p.sock();
  p.wnd = UTP_RECV_WINDOW;
  s->peer_wnd = p.wnd;
  s->cwnd = p.wnd;
  s->slow_start = false;
  const size_t mss = utp_payload_size(p.a.ctx);
  const std::string data = pattern(size_t(UTP_RECV_WINDOW) + 2 * UTP_SEND_QUEUE * mss, 22);
  size_t written = 0;
  for (ssize_t n; written < data.size() &&
                  (n = utp_write(s, data.data() + written, std::min(data.size() - written, 64 * mss))) > 0;)
    written += size_t(n);
  EXPECT_GT(s->in_flight + mss, size_t(p.wnd)) << "in flight: " << s->in_flight;
  EXPECT_EQ(s->unsent, uint32_t(UTP_SEND_QUEUE));
  EXPECT_EQ(p.data_sent_since(0).size() * mss, size_t(s->in_flight));
}

// A flight that drained leaves the writer blocks for a window and the write
// queue, the window being what the peer last advertised: a peer that
// shrinks its window as it acknowledges the last packet leaves the socket
// no more than that, however many the flight used.
TEST(Flow, ADrainedFlightKeepsBlocksForTheWindowLastAdvertisedAndTheWriteQueue) {
  ScriptedPeer sp;
  sp.wnd = 8u << 20;
  const uint32_t small_wnd = 12000;
  sp.st->out = pattern(2u << 20, 9);
  sp.st->pump();
  uint32_t before_drain = 0;
  for (int round = 0; round < 200 && sp.sock()->out_count > 0; ++round) {
    sp.pass(10000);
    const utp_socket* s = sp.sock();
    if (sp.st->all_sent() && s->unsent == 0) {
      before_drain = s->spare_count + s->out_count;
      sp.wnd = small_wnd;
    }
    sp.state(uint16_t(s->sent_nr - 1), {});
    sp.st->pump();
  }
  const utp_socket* s = sp.sock();
  ASSERT_EQ(s->out_count, 0u);
  const uint32_t kept = small_wnd / uint32_t(utp_payload_size(sp.a.ctx)) + 1 + UTP_SEND_QUEUE;
  ASSERT_GT(before_drain, kept) << "the flight used no more blocks than the socket may keep";
  EXPECT_EQ(s->spare_count, kept);
}

// A reader that holds what it was handed shuts the window: the sender stops
// there, asks now and then whether it opened (once per retransmission
// timer, never a packet per round trip), never gives the connection up,
// and goes on once the bytes are taken: at once when the opening is
// announced, at its next question when that announcement was lost.
TEST(Flow, AReaderThatHoldsItsBytesStopsTheSenderAtTheWindowUntilTheyAreTaken) {
  struct Case {
    const char* name;
    bool announced;
    uint64_t resumes_within_us;
  };
  const Case cases[] = {
      {"the opening announced", true, 100'000},
      {"its announcement lost", false, 5 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.imp.delay_us = 10'000;
    Node& a = net.add_node(1, 4000);
    Node& b = net.add_node(2, 5000);
    b.on_accept = [](Stream& st) { st.holds = true; };
    Stream& sa = a.connect_to(b);
    ASSERT_TRUE(net.run_until([&] { return sa.connected; }, 10 * kSecond));
    const size_t mss = utp_payload_size(a.ctx);
    sa.out = pattern(2 * size_t(UTP_RECV_WINDOW), 31);
    sa.pump();
    ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() >= UTP_RECV_WINDOW; },
                              60 * kSecond));
    Stream& sb = *b.streams[0];

    // A minute of the reader taking nothing: longer than the sender's
    // retransmission timer could wait out with its back-off.
    EXPECT_FALSE(net.run_until([&] { return sa.error >= 0 || sa.destroyed; }, 60 * kSecond));
    utp_socket* s = sa.sock;
    EXPECT_EQ(s->timeouts_fired, 0u);
    EXPECT_GT(s->window_probes, 0u);
    EXPECT_LE(s->window_probes, 60'000u / 500 + 1) << "no more often than the least retransmission timer";
    EXPECT_LE(sb.got.size(), size_t(UTP_RECV_WINDOW) + (s->window_probes + 1) * mss);
    EXPECT_LT(sb.got.size(), sa.out.size());

    size_t before = sb.got.size();
    if (c.announced) {
      sb.take();
    } else {
      sb.taken = sb.got.size();
      sb.sock->read_held = 0;
    }
    EXPECT_TRUE(net.run_until([&] { return sb.got.size() > before + mss; }, c.resumes_within_us));
    sb.holds = false;
    utp_set_read_held(sb.sock, 0);
    ASSERT_TRUE(net.run_until([&] { return sb.got.size() == sa.out.size(); }, 60 * kSecond));
    EXPECT_TRUE(sb.got == sa.out);
    EXPECT_EQ(sa.error, -1);
  }
}

}  // namespace
}  // namespace utptest
