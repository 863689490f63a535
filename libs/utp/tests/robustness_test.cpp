// Datagrams that are not uTP, or not for us, next to a live stream.
#include <gtest/gtest.h>

#include "engine.hpp"
#include "harness.hpp"

namespace utptest {
namespace {

// Feeds a live stream's context datagrams that must not affect it, then lets the stream finish to
// show it still works. The three tests cover bytes the parser rejects, acknowledgements outside
// the packets in flight, and resets sent from a third address. Each first runs the simulated
// network until the stream is up, then injects its packets, and ends by checking that the bytes
// arrive.
constexpr uint64_t kRobustSecond = 1'000'000;

struct Snapshot {
  uint16_t seq_nr, ack_nr;
  uint32_t out_count, in_count, cwnd, peer_wnd, timeouts;
  bool operator==(const Snapshot&) const = default;
};

// Values are matched to Snapshot's fields by position, so the order here must follow the
// declaration.
Snapshot snap(const utp_socket* s) {
  return {s->seq_nr, s->ack_nr, s->out_count, s->in_count, s->cwnd, s->peer_wnd, s->timeouts};
}

TEST(Robustness, GarbageFromThePeerNeitherCrashesNorChangesAnything) {
  Net net;
  net.record = true;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  Stream& sa = a.connect_to(b);
  std::string data = pattern(400000, 9);
  sa.out = data;
  // Stopping after 100000 of 400000 bytes leaves the transfer unfinished, so the junk lands
  // mid-stream.
  ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() > 100000; },
                            60 * kRobustSecond));
  utp_socket* sb = b.streams[0]->sock;

  std::vector<std::vector<uint8_t>> junk;
  std::mt19937_64 r(99);
  for (int i = 0; i < 3000; ++i) {  // random bytes of every short length and some long ones
    std::vector<uint8_t> d(i % 64 == 0 ? r() % 1500 : r() % 40);
    for (auto& c : d) c = uint8_t(r());
    junk.push_back(d);
  }
  // A real header, cut short at every length.
  std::vector<uint8_t> real(UTP_HEADER_SIZE);
  utp_header h{};
  h.type = UTP_ST_DATA;
  h.version = 1;
  h.connection_id = sb->recv_id;
  // The next number in order: only the header's damage, not its sequence, gives a reason to drop
  // it.
  h.seq_nr = uint16_t(sb->ack_nr + 1);
  h.ack_nr = uint16_t(sb->seq_nr - 1);
  utp_header_write(&h, real.data());
  // Stops one byte short of the whole header, which would parse and be a genuine packet; n = 0
  // adds an empty datagram.
  for (size_t n = 0; n < real.size(); ++n) junk.emplace_back(real.begin(), real.begin() + long(n));
  // The same header under every other version, and under unknown types.
  for (uint8_t ver = 0; ver < 16; ++ver)
    if (ver != 1) {
      junk.push_back(real);
      // The type sits in the high four bits and the version in the low four, so DATA (0) under
      // version 2 is 0x02.
      junk.back()[0] = uint8_t((UTP_ST_DATA << 4) | ver);
      junk.push_back(real);
      junk.back()[0] = uint8_t((UTP_ST_RESET << 4) | ver);
    }
  for (uint8_t type = 5; type < 16; ++type) {
    junk.push_back(real);
    junk.back()[0] = uint8_t((type << 4) | 1);
  }

  // The network does not run between this snapshot and the comparison, so any difference comes
  // from the junk.
  Snapshot before = snap(sb);
  size_t sent_before = net.sent.size();
  size_t got_before = b.streams[0]->got.size();
  size_t rejected = 0;
  for (const auto& d : junk) {
    utp_packet_view v{};
    if (utp_packet_parse(d.data(), d.size(), &v) == 0) continue;  // random bytes that happen to be uTP
    ++rejected;
    EXPECT_EQ(utp_process_udp(b.ctx, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&a.addr),
                              sizeof a.addr),
              0);
  }
  // Flushes acknowledgements that were only queued, so one caused by junk would show up in
  // net.sent below.
  utp_issue_deferred_acks(b.ctx);
  // Guards against a parser that accepts too much, since accepted datagrams are skipped above and
  // would leave little tested.
  EXPECT_GT(rejected, junk.size() * 9 / 10);
  EXPECT_TRUE(snap(sb) == before);
  EXPECT_EQ(net.sent.size(), sent_before) << "nothing is answered";
  EXPECT_EQ(b.streams[0]->got.size(), got_before);
  EXPECT_EQ(b.streams.size(), 1u);

  ASSERT_TRUE(net.run_until([&] { return b.streams[0]->got.size() == data.size(); }, 60 * kRobustSecond));
  EXPECT_TRUE(b.streams[0]->got == data);
  EXPECT_EQ(sa.error, -1);
  EXPECT_EQ(b.streams[0]->error, -1);
}

TEST(Robustness, AcknowledgementsOfUnsentPacketsAreIgnored) {
  Net net;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  Stream& sa = a.connect_to(b);
  sa.out = pattern(100000, 10);
  ASSERT_TRUE(net.run_until([&] { return sa.connected && sa.sock->out_count > 5; }, 10 * kRobustSecond));
  Snapshot before = snap(sa.sock);
  // STATE packets from B's address claiming packets A never sent, or long acked.
  utp_socket* s = sa.sock;
  // With seq_nr 1000 and 6 packets out, 994 to 999 are in flight and the values are 1005, 31000
  // and 991. The casts wrap them to 16 bits.
  for (uint16_t ack : {uint16_t(s->seq_nr + 5), uint16_t(s->seq_nr + 30000), uint16_t(s->seq_nr - s->out_count - 3)}) {
    utp_header h{};
    h.type = UTP_ST_STATE;
    h.version = 1;
    h.connection_id = s->recv_id;
    h.wnd_size = 1 << 20;
    h.seq_nr = uint16_t(s->ack_nr + 1);
    h.ack_nr = ack;
    uint8_t buf[UTP_HEADER_SIZE];
    utp_header_write(&h, buf);
    utp_process_udp(a.ctx, buf, sizeof buf, reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr);
  }
  // An accepted acknowledgement would have taken packets off the outstanding count.
  EXPECT_EQ(s->out_count, before.out_count);
  EXPECT_EQ(s->seq_nr, before.seq_nr);
  ASSERT_TRUE(net.run_until([&] { return b.streams.size() == 1 && b.streams[0]->got.size() == 100000; },
                            60 * kRobustSecond));
  EXPECT_TRUE(b.streams[0]->got == sa.out);
}

TEST(Robustness, PacketsFromAnotherAddressDoNotReachAStream) {
  Net net;
  net.record = true;
  Node& a = net.add_node(1, 4000);
  Node& b = net.add_node(2, 5000);
  Node& c = net.add_node(3, 6000);
  Stream& sa = a.connect_to(b);
  ASSERT_TRUE(net.run_until([&] { return sa.connected && b.streams.size() == 1; }, 10 * kRobustSecond));
  utp_socket* sb = b.streams[0]->sock;
  // C forges a reset with the right connection id from its own address.
  utp_header h{};
  h.type = UTP_ST_RESET;
  h.version = 1;
  h.connection_id = sb->recv_id;
  uint8_t buf[UTP_HEADER_SIZE];
  utp_header_write(&h, buf);
  net.inject(b, buf, sizeof buf, c.addr);
  // Tries the stream's other id too, so neither id is enough without the matching address.
  h.connection_id = sb->send_id;
  utp_header_write(&h, buf);
  net.inject(b, buf, sizeof buf, c.addr);
  sa.out = "still here";
  sa.pump();
  ASSERT_TRUE(net.run_until([&] { return b.streams[0]->got == "still here"; }, 10 * kRobustSecond));
  EXPECT_EQ(b.streams[0]->error, -1);
}

}  // namespace
}  // namespace utptest
