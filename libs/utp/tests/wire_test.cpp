// Packets as they leave a context and as the parser reads them, against fixed
// byte strings laid out the way the protocol describes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "utp/utp.hpp"
#include "wire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const char* hex) {
  Bytes b;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) b.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  return b;
}

// One context with a frozen clock and scripted random numbers; everything it
// sends is captured.
struct Captured {
  static inline std::vector<Bytes> sent;
  static inline std::vector<uint32_t> randoms;
  static inline size_t next_random = 0;
  utp_context* ctx = utp_init(2);
  sockaddr_in peer{};

  Captured() {
    sent.clear();
    next_random = 0;
    randoms = {0x1234, 0x0100};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(6881);
    peer.sin_addr.s_addr = htonl(0x7f000002);
    utp_set_callback(ctx, UTP_SENDTO, [](utp_callback_arguments* a) -> uint64_t {
      sent.emplace_back(a->buf, a->buf + a->len);
      return 0;
    });
    utp_set_callback(ctx, UTP_GET_MICROSECONDS, [](utp_callback_arguments*) -> uint64_t { return 0x01020304; });
    utp_set_callback(ctx, UTP_GET_MILLISECONDS, [](utp_callback_arguments*) -> uint64_t { return 0x01020304 / 1000; });
    utp_set_callback(ctx, UTP_GET_RANDOM, [](utp_callback_arguments*) -> uint64_t {
      return next_random < randoms.size() ? randoms[next_random++] : 0;
    });
  }
  ~Captured() { utp_destroy(ctx); }

  void feed(const Bytes& d) {
    utp_process_udp(ctx, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    utp_issue_deferred_acks(ctx);
  }
};

TEST(Wire, SynDataStateWithSelectiveAckAndFinLeaveInTheProtocolLayout) {
  Captured c;
  utp_socket* s = utp_create_socket(c.ctx);
  ASSERT_EQ(utp_connect(s, reinterpret_cast<const sockaddr*>(&c.peer), sizeof c.peer), 0);
  ASSERT_EQ(Captured::sent.size(), 1u);
  // SYN: type 4, version 1; our receive id 0x1234; timestamp; no difference
  // yet; window 8 MiB; sequence 0x0100; nothing acknowledged.
  EXPECT_EQ(Captured::sent[0], (Bytes{0x41, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));

  // The peer answers: STATE to id 0x1234, its stream starts at 0x5000.
  c.feed({0x21, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0x50, 0x00, 0x01, 0x00});
  ASSERT_EQ(utp_write(s, "hi", 2), 2);
  ASSERT_EQ(Captured::sent.size(), 2u);
  // DATA: type 0 to the peer's id 0x1235; the difference is our clock minus
  // the peer's timestamp (0); sequence 0x0101 acknowledging 0x4fff.
  EXPECT_EQ(Captured::sent[1], (Bytes{0x01, 0x00, 0x12, 0x35, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03,
                                      0x04, 0x00, 0x80, 0x00, 0x00, 0x01, 0x01, 0x4f, 0xff, 'h', 'i'}));

  // Two of the peer's packets arrive early (0x5001 and 0x5003; 0x5000 is missing).
  c.feed({0x01, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0x50, 0x01, 0x01, 0x01, 'x'});
  c.feed({0x01, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0x50, 0x03, 0x01, 0x01, 'y'});
  ASSERT_EQ(Captured::sent.size(), 4u);
  // STATE with extension 1: next extension 0, length 4, bits 0 and 2 for
  // 0x4fff + 2 and 0x4fff + 4; the window is 8 MiB less the two held bytes.
  EXPECT_EQ(Captured::sent[3],
            (Bytes{0x21, 0x01, 0x12, 0x35, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x7f,
                   0xff, 0xfe, 0x01, 0x02, 0x4f, 0xff, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00}));

  utp_close(s);
  ASSERT_EQ(Captured::sent.size(), 5u);
  // FIN: type 1, takes the next sequence number 0x0102.
  EXPECT_EQ(Captured::sent[4], (Bytes{0x11, 0x00, 0x12, 0x35, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04,
                                      0x00, 0x7f, 0xff, 0xfe, 0x01, 0x02, 0x4f, 0xff}));
}

TEST(Wire, ParserReadsEveryHeaderFieldAndTheSelectiveAck) {
  Bytes d{0x21, 0x01, 0xbe, 0xef, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x01,
          0x00, 0x00, 0xab, 0xcd, 0x12, 0x34, 0x00, 0x04, 0x81, 0x00, 0x00, 0x01, 'p'};
  utp_packet_view v{};
  ASSERT_EQ(utp_packet_parse(d.data(), d.size(), &v), 0);
  EXPECT_EQ(v.h.type, UTP_ST_STATE);
  EXPECT_EQ(v.h.version, 1);
  EXPECT_EQ(v.h.connection_id, 0xbeef);
  EXPECT_EQ(v.h.timestamp_us, 0x11223344u);
  EXPECT_EQ(v.h.timestamp_diff_us, 0x55667788u);
  EXPECT_EQ(v.h.wnd_size, 0x10000u);
  EXPECT_EQ(v.h.seq_nr, 0xabcd);
  EXPECT_EQ(v.h.ack_nr, 0x1234);
  ASSERT_EQ(v.sack_len, 4u);
  EXPECT_EQ(v.sack[0], 0x81);
  EXPECT_EQ(v.sack[3], 0x01);
  ASSERT_EQ(v.payload_len, 1u);
  EXPECT_EQ(v.payload[0], 'p');
}

TEST(Wire, ParserSkipsUnknownExtensions) {
  // Extension 2 (4 bytes) chained to a selective ack.
  Bytes d{0x01, 0x02, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 4,
          0x01, 0x04, 1, 2, 3, 4, 0x00, 0x04, 0x02, 0, 0, 0, 'z'};
  utp_packet_view v{};
  ASSERT_EQ(utp_packet_parse(d.data(), d.size(), &v), 0);
  ASSERT_EQ(v.sack_len, 4u);
  EXPECT_EQ(v.sack[0], 0x02);
  ASSERT_EQ(v.payload_len, 1u);
  EXPECT_EQ(v.payload[0], 'z');
}

// Other senders size the selective-ack mask to the span it covers, so any
// length from one byte up is read, with the data the packet carries.
TEST(Wire, ParserReadsSelectiveAcksOfEveryLength) {
  struct Case {
    const char* name;
    Bytes datagram;
    size_t sack_len;
    size_t bits_set;
    size_t payload_len;
  };
  auto state_with_sack = [](size_t len, Bytes payload) {
    Bytes d = from_hex("21016402451a8b44d3c671bd000e4a1cea77c697");
    d.push_back(0x00);
    d.push_back(uint8_t(len));
    for (size_t i = 0; i < len; ++i) d.push_back(uint8_t(i % 2 ? 0x81 : 0x01));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  };
  const Case cases[] = {
      {"13 bytes from another sender", from_hex("21016402451a8b44d3c671bd000e4a1cea77c697000dffffffffffffffffffffff9f01"),
       13, 11 * 8 + 6 + 1, 0},
      {"6 bytes from another sender", from_hex("2101640245222e0cd3c6740c000f2bf8ea77c6f50006feffffffff7f"), 6,
       6 * 8 - 2, 0},
      {"1 byte", state_with_sack(1, {}), 1, 1, 0},
      {"2 bytes with data", state_with_sack(2, {'a', 'b'}), 2, 3, 2},
      {"12 bytes", state_with_sack(12, {}), 12, 18, 0},
      {"18 bytes with data", state_with_sack(18, {'x'}), 18, 27, 1},
      {"255 bytes", state_with_sack(255, {}), 255, 255 + 127, 0},
  };
  for (const Case& c : cases) {
    utp_packet_view v{};
    ASSERT_EQ(utp_packet_parse(c.datagram.data(), c.datagram.size(), &v), 0) << c.name;
    EXPECT_EQ(v.h.type, UTP_ST_STATE) << c.name;
    ASSERT_EQ(v.sack_len, c.sack_len) << c.name;
    size_t bits = 0;
    for (size_t i = 0; i < v.sack_len; ++i) bits += size_t(__builtin_popcount(v.sack[i]));
    EXPECT_EQ(bits, c.bits_set) << c.name;
    EXPECT_EQ(v.payload_len, c.payload_len) << c.name;
  }
  // The 6-byte mask read bit by bit: ack_nr + 2 is missing, the 46 after it
  // arrived, the last one did not.
  Bytes d = from_hex("2101640245222e0cd3c6740c000f2bf8ea77c6f50006feffffffff7f");
  utp_packet_view v{};
  ASSERT_EQ(utp_packet_parse(d.data(), d.size(), &v), 0);
  EXPECT_EQ(v.h.ack_nr, 0xc6f5);
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ((v.sack[i / 8] >> (i % 8)) & 1, i == 0 || i == 47 ? 0 : 1) << i;
}

TEST(Wire, ParserRejectsWhatIsNotAVersionOnePacket) {
  const Bytes good{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 4};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  auto plus = [&](Bytes b, Bytes tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes", Bytes(good.begin(), good.end() - 1)},
      {"version 0", with(0, 0x00)},
      {"version 2", with(0, 0x02)},
      {"version 15", with(0, 0x0f)},
      {"type 5", with(0, 0x51)},
      {"type 15", with(0, 0xf1)},
      {"extension without its two bytes", with(1, 0x01)},
      {"extension longer than the packet", plus(with(1, 0x01), {0x00, 0x08, 1, 2, 3})},
      {"selective ack of length 0", plus(with(1, 0x01), {0x00, 0x00})},
      {"selective ack one byte past the datagram",
       from_hex("2101640245222e0cd3c6740c000f2bf8ea77c6f50007feffffffff7f")},
      {"two selective acks", plus(with(1, 0x01), {0x01, 0x04, 1, 2, 3, 4, 0x00, 0x04, 1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    utp_packet_view v{};
    EXPECT_EQ(utp_packet_parse(c.bytes.data(), c.bytes.size(), &v), -1) << c.name;
  }
  utp_packet_view v{};
  EXPECT_EQ(utp_packet_parse(good.data(), good.size(), &v), 0);
}

}  // namespace
