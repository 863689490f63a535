// Received datagrams: the pattern decoder and what the engine drops,
// blacklists or never reads.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

using namespace dhttest;
using namespace std::string_literals;

namespace {

const std::string kDecodePeer = Id(0x42);
const sockaddr_in kDecodeFrom = V4("10.200.0.2", 6881);

std::string Ping(const std::string& id = kDecodePeer) { return Query("ping", IdArg(id)); }

// Every message shape the engine sends or answers, for cutting and fuzzing.
std::vector<std::string> Samples() {
  // The engine serves only as an encoder here: the dht_send_ calls leave their datagrams in
  // h.sent, and the exact wire bytes are copied out below.
  Harness h(0xAA);
  std::string target = Id(0x11), token = "tok12345";
  sockaddr_in to = V4("10.0.0.2", 6881);
  const sockaddr* sa = SA(to);
  std::string nodes = Compact(Id(0x21), V4("10.0.0.3", 1000)) + Compact(Id(0x22), V4("10.0.0.4", 1001));
  std::string tid = "gp\x01\x02";
  dht_mutable_item item{};
  item.seq = 7;
  item.len = 40;
  dht_send_find_node(h.e, sa, sizeof to, U(tid), 4, U(target), WANT4 | WANT6);
  dht_send_get_peers(h.e, sa, sizeof to, U(tid), 4, U(target));
  dht_send_announce_peer(h.e, sa, sizeof to, U(tid), 4, U(target), 6881, U(token), 8);
  dht_send_get_mutable(h.e, sa, sizeof to, U(tid), 4, U(target));
  dht_send_put_mutable(h.e, sa, sizeof to, U(tid), 4, U(target), 42, U(std::string(300, 'v')), 300, U(token), 8);
  // The 76 bytes of nodes are two entries of 38 and the 50 bytes are one IPv6 entry, so both
  // lengths are valid multiples on receipt.
  dht_send_nodes_peers(h.e, sa, sizeof to, U(tid), 4, U(nodes), 76, U(std::string(50, 'x')), 50, AF_INET, nullptr,
                       U(token), 8);
  dht_send_mutable_reply(h.e, sa, sizeof to, U(tid), 4, &item, U(nodes), 76, nullptr, 0, U(token), 8);
  dht_send_error(h.e, sa, sizeof to, U(tid), 4, 203, "Get_mutable with no target");
  std::vector<std::string> out;
  for (const Sent& s : h.sent) out.push_back(s.bytes);
  out.push_back(Ping());
  // Written by hand to mix value strings of 6, 18 and 3 bytes in one list. The literal is split
  // after \x02 because the hex escape would otherwise swallow the following 1.
  out.push_back("d1:rd2:id32:" + kDecodePeer + "6:valuesl6:abcdef18:abcdefghijklmnopqr3:xyze1:t4:gp\x01\x02" "1:y1:re");
  out.push_back(Query("announce_peer", IdArg(kDecodePeer) + "12:implied_porti1e9:info_hash32:" + target + "4:porti0e" +
                                           Str("token", token)));
  return out;
}

TEST(DhtDecode, FieldsAndTheirLimits) {
  struct Case {
    const char* name;
    std::string msg;
    int kind;
    std::function<void(const dht_message&)> check;
  };
  std::string id = Id(0x42);
  // Two outcomes have to stay apart. A readable field over its limit counts as absent and the
  // message still parses, as with a 128-byte token or port 65536. A string that runs past the end,
  // or a number too big to convert, fails the whole message: seq 18446744073709551615 is the
  // largest 64-bit value and is kept, while one more gives DHT_MSG_ERROR.
  std::vector<Case> cases = {
      {"ping", Ping(), DHT_MSG_PING, [](const dht_message& m) { EXPECT_EQ(m.tid_len, 2); }},
      {"a 128-byte token reads as absent", Query("get_peers", IdArg(id) + Str("token", std::string(128, 't'))),
       DHT_MSG_GET_PEERS, [](const dht_message& m) { EXPECT_EQ(m.token_len, 0); }},
      {"a 127-byte token is kept", Query("get_peers", IdArg(id) + Str("token", std::string(127, 't'))),
       DHT_MSG_GET_PEERS, [](const dht_message& m) { EXPECT_EQ(m.token_len, 127); }},
      {"a 16-byte transaction id reads as absent", Query("ping", IdArg(id), std::string(16, 'x')), DHT_MSG_PING,
       [](const dht_message& m) { EXPECT_EQ(m.tid_len, 0); }},
      {"a 1153-byte blob reads as absent", Query("put_mutable", IdArg(id) + Str("blob", std::string(1153, 'b'))),
       DHT_MSG_PUT_MUTABLE, [](const dht_message& m) { EXPECT_EQ(m.blob_len, 0); }},
      {"seq without its closing e is absent", Query("put_mutable", IdArg(id) + "3:seqi12x"), DHT_MSG_PUT_MUTABLE,
       [](const dht_message& m) { EXPECT_FALSE(m.has_seq); }},
      {"the largest seq", Query("put_mutable", IdArg(id) + "3:seqi18446744073709551615e"), DHT_MSG_PUT_MUTABLE,
       [](const dht_message& m) { EXPECT_EQ(m.seq, 18446744073709551615ULL); }},
      {"port 65536 is absent", Query("announce_peer", IdArg(id) + "4:porti65536e"), DHT_MSG_ANNOUNCE_PEER,
       [](const dht_message& m) { EXPECT_EQ(m.port, 0); }},
      {"609 bytes of nodes are absent", "d1:rd" + IdArg(id) + Str("nodes", std::string(609, 'n')) + "e1:y1:re",
       DHT_MSG_REPLY, [](const dht_message& m) { EXPECT_EQ(m.nodes_len, 0); }},
      {"want n6 and a skipped item", Query("find_node", IdArg(id) + "4:wantl2:xx2:n6e"), DHT_MSG_FIND_NODE,
       [](const dht_message& m) { EXPECT_EQ(m.want, WANT6); }},
      {"values of other lengths are skipped",
       "d1:rd" + IdArg(id) + "6:valuesl6:abcdef3:xyz18:abcdefghijklmnopqre1:y1:re", DHT_MSG_REPLY,
       [](const dht_message& m) {
         // The string length picks the family: 6 bytes is an IPv4 peer, 18 an IPv6 one, and the
         // 3-byte string goes to neither.
         EXPECT_EQ(m.values_len, 6);
         EXPECT_EQ(m.values6_len, 18);
       }},
      {"a reply wins over an error marker", "d1:rd" + IdArg(id) + "e1:y1:e1:y1:re", DHT_MSG_REPLY, nullptr},
      {"an error is unparseable", "d1:eli203e3:abce1:t2:aa1:y1:ee", DHT_MSG_ERROR, nullptr},
      {"an unknown query", Query("vote", IdArg(id)), DHT_MSG_ERROR, nullptr},
      {"two bytes", "d1", DHT_MSG_ERROR, nullptr},
      {"a transaction id past the end", "d1:ad" + IdArg(id) + "e1:q4:ping1:y1:q1:t9:ab", DHT_MSG_ERROR, nullptr},
      {"an id cut short", "d1:y1:q1:q4:ping2:id32:" + std::string(31, 'i'), DHT_MSG_ERROR, nullptr},
      {"a blob past the end", Query("put_mutable", IdArg(id)) + "4:blob900:xx", DHT_MSG_ERROR, nullptr},
      {"a value string past the end", "d1:y1:r" + IdArg(id) + "6:valuesl6:abc", DHT_MSG_ERROR, nullptr},
      {"a want item past the end", Query("find_node", IdArg(id)) + "4:wantl9:n", DHT_MSG_ERROR, nullptr},
      {"a length that overflows", Query("ping", IdArg(id)) + "5:token99999999999999999999999:", DHT_MSG_ERROR,
       nullptr},
      {"a seq that overflows", Query("put_mutable", IdArg(id) + "3:seqi18446744073709551616e"), DHT_MSG_ERROR,
       nullptr},
      {"a port that overflows", Query("announce_peer", IdArg(id) + "4:porti99999999999999999999e"), DHT_MSG_ERROR,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector holds the message and its zero byte and nothing more, and the size passed below
    // leaves that zero out.
    std::vector<uint8_t> buf(c.msg.begin(), c.msg.end());
    buf.push_back(0);
    dht_message m;
    EXPECT_EQ(dht_parse_message(buf.data(), c.msg.size(), &m), c.kind);
    if (c.check) c.check(m);
  }
}

TEST(DhtDecode, DroppedAndBlacklistedDatagrams) {
  struct Case {
    const char* name;
    std::string msg;
    sockaddr_in from;
    bool blacklisted;
  };
  // Malformed replies blacklist their sender; messages that fail to parse, bad sender ids and
  // impossible source addresses are only dropped. In the literals, the break after \0 keeps the
  // next digit 1 from joining the escape as octal \01, and the s suffix keeps the zero bytes in
  // the string.
  std::vector<Case> cases = {
      {"a reply with a 3-byte transaction id", "d1:rd" + IdArg(kDecodePeer) + "e1:t3:pn\0" "1:y1:re"s, kDecodeFrom, true},
      {"a reply without a transaction id", "d1:rd" + IdArg(kDecodePeer) + "e1:y1:re", kDecodeFrom, true},
      {"nodes not a multiple of 38",
       "d1:rd" + IdArg(kDecodePeer) + Str("nodes", std::string(39, 'n')) + "e1:t4:fn\0\0" "1:y1:re"s, kDecodeFrom, true},
      {"nodes6 not a multiple of 50",
       "d1:rd" + IdArg(kDecodePeer) + Str("nodes6", std::string(49, 'n')) + "e1:t4:fn\0\0" "1:y1:re"s, kDecodeFrom, true},
      {"an error without a reply marker", "d1:eli203e3:abce1:t2:aa1:y1:e" + IdArg(kDecodePeer) + "e", kDecodeFrom, false},
      {"a string past the end", Query("ping", IdArg(kDecodePeer)) + "5:token9:ab", kDecodeFrom, false},
      {"a sender id of zeros", Ping(Id(0)), kDecodeFrom, false},
      {"a sender id equal to ours", Ping(Id(0xAA)), kDecodeFrom, false},
      {"no sender id", Query("ping", ""), kDecodeFrom, false},
      {"from 127.0.0.1", Ping(), V4("127.0.0.1", 6881), false},
      {"from 0.1.2.3", Ping(), V4("0.1.2.3", 6881), false},
      {"from 224.0.0.1", Ping(), V4("224.0.0.1", 6881), false},
      {"from port 0", Ping(), V4("10.200.0.2", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(0xAA);
    h.Feed(c.msg, c.from);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(dht_find_node(h.e, U(kDecodePeer), AF_INET), nullptr);
    EXPECT_EQ(dht_node_blacklisted(h.e, SA(c.from), sizeof c.from), c.blacklisted);
    // Later datagrams from a blacklisted address are dropped; others answered.
    h.Feed(Ping(), c.from);
    bool answerable = c.from.sin_port != 0 && c.from.sin_addr.s_addr != V4("127.0.0.1", 1).sin_addr.s_addr &&
                      ((uint8_t*)&c.from.sin_addr)[0] != 0 && ((uint8_t*)&c.from.sin_addr)[0] < 224;
    EXPECT_EQ(h.sent.size(), answerable && !c.blacklisted ? 1u : 0u);
  }
}

TEST(DhtDecode, BlacklistingMarksTheNodeFailedAndKeepsTheTenLatest) {
  Harness h(0xAA);
  dht_node* n = h.Insert(kDecodePeer, kDecodeFrom, 2);
  ASSERT_NE(n, nullptr);
  h.Feed("d1:rd" + IdArg(kDecodePeer) + "e1:t3:abc1:y1:re", kDecodeFrom);
  // One broken reply from the node's own address takes pinged straight from 0 to 4, so the node
  // counts as failed without further pings.
  EXPECT_EQ(n->pinged, 4);
  EXPECT_EQ(n->pinged_time, h.now);
  // Ten further entries, differing only in port, push out the oldest one, which is kDecodeFrom.
  // The null id means that an address is blacklisted without naming a node.
  for (int i = 0; i < 10; i++) {
    sockaddr_in other = V4("10.1.0.1", static_cast<uint16_t>(1000 + i));
    dht_blacklist_node(h.e, nullptr, SA(other), sizeof other);
  }
  EXPECT_FALSE(dht_node_blacklisted(h.e, SA(kDecodeFrom), sizeof kDecodeFrom));
}

TEST(DhtDecode, ABrokenReplyQuotingAnotherNodesIdDoesNotFailThatNode) {
  Harness h(0xAA);
  dht_node* n = h.Insert(kDecodePeer, kDecodeFrom, 2);
  sockaddr_in liar = V4("10.66.0.1", 4000);
  h.Feed("d1:rd" + IdArg(kDecodePeer) + "e1:t3:abc1:y1:re", liar);
  // The id in a reply is only a claim, so the address has to match as well before the node is
  // marked failed. Here it does not, and only the sending address is blacklisted.
  EXPECT_EQ(n->pinged, 0);
  EXPECT_TRUE(dht_node_blacklisted(h.e, SA(liar), sizeof liar));
  EXPECT_FALSE(dht_node_blacklisted(h.e, SA(kDecodeFrom), sizeof kDecodeFrom));
}

TEST(DhtDecode, ADatagramWithoutItsZeroByteIsRefused) {
  Harness h(0xAA);
  // The x sits where the zero byte belongs: the size passed stops just before it, so the engine
  // finds a nonzero byte after the datagram and refuses an otherwise valid ping.
  std::string msg = Ping() + "x";
  errno = 0;
  EXPECT_EQ(dht_periodic(h.e, msg.data(), msg.size() - 1, SA(kDecodeFrom), sizeof kDecodeFrom, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(h.sent.empty());
}

// Every sample cut at every byte, in a buffer of exactly that size plus the
// zero byte: ASan stops the test at the first read past it.
TEST(DhtDecode, EveryMessageCutShortAtEachByte) {
  Harness h(0xAA);
  for (const std::string& msg : Samples()) {
    for (size_t cut = 0; cut <= msg.size(); cut++) {
      std::vector<uint8_t> buf(msg.begin(), msg.begin() + static_cast<long>(cut));
      buf.push_back(0);
      dht_message m;
      // The result is ignored because some cuts still parse; what counts is that no read leaves
      // buf. Calling the decoder directly also covers cuts that Feed would drop should kDecodeFrom
      // get blacklisted on the way, since one engine serves all samples.
      dht_parse_message(buf.data(), cut, &m);
      h.Feed(msg.substr(0, cut), kDecodeFrom);
    }
  }
}

TEST(DhtDecode, TenThousandRandomDatagrams) {
  Harness h(0xAA);
  // The fixed seed gives the same datagrams on each run, so a failure can be repeated.
  Rng rng{0x5eed};
  std::vector<std::string> samples = Samples();
  const char* pieces[] = {"1:t", "2:id32:", "9:info_hash32:", "4:porti", "12:implied_porti", "6:target32:",
                          "5:token", "5:nodes", "6:nodes6", "6:valuesl", "4:wantl", "3:seqi", "4:blob",
                          "1:y1:r", "1:y1:q", "1:q4:ping", "1:q11:put_mutable", "e", ":", "99999999999999999999"};
  for (int i = 0; i < 10000; i++) {
    std::string msg;
    switch (i % 3) {
      case 0: {  // noise
        msg.resize(rng.Below(300));
        rng.Fill(msg.data(), msg.size());
        break;
      }
      case 1: {  // key patterns with digits and noise between them
        int parts = 1 + static_cast<int>(rng.Below(12));
        for (int k = 0; k < parts; k++) {
          msg += pieces[rng.Below(sizeof pieces / sizeof *pieces)];
          // The number lands where a length or value is expected. At up to 1999 it can point far
          // past the end of the message, which exercises the bounds checks.
          msg += std::to_string(rng.Below(2000));
          std::string noise(rng.Below(40), '\0');
          rng.Fill(noise.data(), noise.size());
          msg += noise;
        }
        break;
      }
      default: {  // a real message with bytes flipped and cut
        msg = samples[rng.Below(samples.size())];
        // Four random positions are overwritten, possibly the same one twice. The cut below picks
        // a length from 0 up to the full size, hence the + 1, so some messages stay whole.
        for (int k = 0; k < 4; k++) msg[rng.Below(msg.size())] = static_cast<char>(rng.Next());
        msg.resize(rng.Below(msg.size() + 1));
        break;
      }
    }
    // The port runs from 1 to 60000, never 0, since the engine drops datagrams from port 0.
    h.Feed(msg, V4("10.9.0.1", static_cast<uint16_t>(1 + rng.Below(60000))));
    // Nothing is checked about the answers: the test passes if the engine gets through. Clearing
    // keeps the recorded datagrams from piling up.
    h.sent.clear();
  }
}

}  // namespace
