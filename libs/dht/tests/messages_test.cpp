// The bytes of every message the engine writes, with fixed ids, tokens and
// values.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "harness.h"

using namespace dhttest;

namespace {

// The explicit length 9 keeps the two zero bytes; built from the literal alone, the string would
// end after "SV".
const std::string kV = std::string("1:v4:SV\0\0", 9);
// Builds the 4-byte transaction id with the engine's own function. The length is given because the
// bytes may include zeros.
std::string Tid(const char* prefix, uint16_t n) {
  uint8_t t[4];
  dht_make_tid(t, prefix, n);
  return std::string(reinterpret_cast<char*>(t), 4);
}

// The sum is 12 bytes up to the id, 32 of id, 19 through the transaction id, 9 for the v entry and
// 7 for the end: 79. The zero bytes are added as separate strings because a literal would be cut
// at the first one.
TEST(DhtMessages, PingIsTheSeventyNineBytesOfTheExample) {
  Harness h(0xAA);
  sockaddr_in to = V4("10.0.0.2", 6881);
  ASSERT_EQ(dht_ping_address(h.e, SA(to), sizeof to), 79);
  std::string expected = "d1:ad2:id32:" + Id(0xAA) + "e1:q4:ping1:t4:pn" + std::string(2, '\0') + "1:v4:SV" +
                         std::string(2, '\0') + "1:y1:qe";
  ASSERT_EQ(expected.size(), 79u);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].bytes, expected);
  // Comparing the whole struct works because V4 zeroes the padding and the capture copies the
  // address as the engine passed it.
  EXPECT_EQ(memcmp(&h.sent[0].To4(), &to, sizeof to), 0);
}

// Calls each sender with fixed input and compares the full datagram. This pins the key order as
// well: bencoded dictionaries are sorted, so blob comes before id and token after target.
TEST(DhtMessages, EveryMessageByteForByte) {
  Harness h(0xAA);
  const std::string me = Id(0xAA), target = Id(0x11), token = "tok12345";
  sockaddr_in to = V4("10.0.0.2", 6881);
  const sockaddr* sa = SA(to);
  socklen_t sl = sizeof to;
  // Two compact records of 38 bytes, hence the 76 in the replies. The mutable reply passes only 38
  // and must carry just the first record.
  std::string nodes = Compact(Id(0x21), V4("10.0.0.3", 1000)) + Compact(Id(0x22), V4("10.0.0.4", 1001));
  // The size of one IPv6 record: 32 of id, 16 of address, 2 of port. The filler shows that the
  // bytes are copied through as given.
  std::string nodes6(50, 'x');
  // One id serves all the cases that take four bytes, even where its prefix does not fit the
  // query: a sender writes the id it is handed.
  std::string tid = Tid("gp", 0x0102);
  dht_mutable_item item{};
  memcpy(item.target, U(target), 32);
  // The largest 64-bit value; a sender that formatted seq as signed would write -1.
  item.seq = 18446744073709551615ULL;
  memcpy(item.value, "hello", 5);
  item.len = 5;
  dht_storage st{};
  dht_peer peers[2] = {};
  memcpy(peers[0].ip, "\x0a\x00\x00\x09", 4);
  peers[0].len = 4;
  // Equals 6881 in host order. The reply must hold it as 0x1a 0xe1, in network order.
  peers[0].port = 0x1ae1;
  // This second peer lies beyond numpeers, which the cases set to 1, so it must not turn up in a
  // reply.
  memcpy(peers[1].ip, "\x0a\x00\x00\x08", 4);
  peers[1].len = 4;
  peers[1].port = 80;
  st.peers = peers;

  // The call is kept as a function so that it runs inside the loop, after the capture has been
  // cleared, and not while the table is being built.
  struct Case {
    const char* name;
    std::function<int()> send;
    std::string expected;
  };
  // The common end of queries and replies. The last e closes the outer dictionary.
  const std::string q = "1:y1:qe", r = "1:y1:re";
  std::vector<Case> cases = {
      {"find_node without want", [&] { return dht_send_find_node(h.e, sa, sl, U(tid), 4, U(target), -1); },
       "d1:ad2:id32:" + me + "6:target32:" + target + "e1:q9:find_node1:t4:" + tid + kV + q},
      {"find_node want n4", [&] { return dht_send_find_node(h.e, sa, sl, U(tid), 4, U(target), WANT4); },
       "d1:ad2:id32:" + me + "6:target32:" + target + "4:wantl2:n4ee1:q9:find_node1:t4:" + tid + kV + q},
      {"find_node want both",
       [&] { return dht_send_find_node(h.e, sa, sl, U(tid), 4, U(target), WANT4 | WANT6); },
       "d1:ad2:id32:" + me + "6:target32:" + target + "4:wantl2:n42:n6ee1:q9:find_node1:t4:" + tid + kV + q},
      {"get_peers", [&] { return dht_send_get_peers(h.e, sa, sl, U(tid), 4, U(target)); },
       "d1:ad2:id32:" + me + "9:info_hash32:" + target + "e1:q9:get_peers1:t4:" + tid + kV + q},
      {"announce_peer",
       [&] { return dht_send_announce_peer(h.e, sa, sl, U(tid), 4, U(target), 6881, U(token), 8); },
       "d1:ad2:id32:" + me + "9:info_hash32:" + target + "4:porti6881e5:token8:" + token +
           "e1:q13:announce_peer1:t4:" + tid + kV + q},
      {"get_mutable", [&] { return dht_send_get_mutable(h.e, sa, sl, U(tid), 4, U(target)); },
       "d1:ad2:id32:" + me + "6:target32:" + target + "e1:q11:get_mutable1:t4:" + tid + kV + q},
      {"put_mutable",
       [&] { return dht_send_put_mutable(h.e, sa, sl, U(tid), 4, U(target), 42, U(std::string("value")), 5,
                                         U(token), 8); },
       "d1:ad4:blob5:value2:id32:" + me + "3:seqi42e6:target32:" + target + "5:token8:" + token +
           "e1:q11:put_mutable1:t4:" + tid + kV + q},
      {"plain reply", [&] { return dht_send_pong(h.e, sa, sl, U(std::string("xy")), 2); },
       "d1:rd2:id32:" + me + "e1:t2:xy" + kV + r},
      {"nodes reply, nothing optional",
       [&] { return dht_send_nodes_peers(h.e, sa, sl, U(tid), 4, nullptr, 0, nullptr, 0, AF_INET, nullptr, nullptr,
                                         0); },
       "d1:rd2:id32:" + me + "e1:t4:" + tid + kV + r},
      {"nodes reply, nodes only",
       [&] { return dht_send_nodes_peers(h.e, sa, sl, U(tid), 4, U(nodes), 76, nullptr, 0, AF_INET, nullptr,
                                         nullptr, 0); },
       "d1:rd2:id32:" + me + "5:nodes76:" + nodes + "e1:t4:" + tid + kV + r},
      {"nodes reply, everything",
       [&] {
         // With a single peer the random starting place can only be 0, so the expected bytes are
         // fixed.
         st.numpeers = 1;
         return dht_send_nodes_peers(h.e, sa, sl, U(tid), 4, U(nodes), 76, U(nodes6), 50, AF_INET, &st, U(token), 8);
       },
       "d1:rd2:id32:" + me + "5:nodes76:" + nodes + "6:nodes650:" + nodes6 + "5:token8:" + token + "6:valuesl6:" +
           std::string("\x0a\x00\x00\x09\x1a\xe1", 6) + "ee1:t4:" + tid + kV + r},
      {"nodes reply, peers of another family left out",
       [&] {
         // The peer has a 4-byte address while AF_INET6 is asked for, so the values key is left
         // out altogether and the token stays.
         st.numpeers = 1;
         return dht_send_nodes_peers(h.e, sa, sl, U(tid), 4, nullptr, 0, nullptr, 0, AF_INET6, &st, U(token), 8);
       },
       "d1:rd2:id32:" + me + "5:token8:" + token + "e1:t4:" + tid + kV + r},
      {"mutable reply with item and nodes",
       [&] { return dht_send_mutable_reply(h.e, sa, sl, U(tid), 4, &item, U(nodes), 38, U(nodes6), 50, U(token),
                                           8); },
       "d1:rd4:blob5:hello2:id32:" + me + "5:nodes38:" + nodes.substr(0, 38) + "6:nodes650:" + nodes6 +
           "3:seqi18446744073709551615e5:token8:" + token + "e1:t4:" + tid + kV + r},
      {"mutable reply without item or nodes",
       [&] { return dht_send_mutable_reply(h.e, sa, sl, U(tid), 4, nullptr, nullptr, 0, nullptr, 0, U(token), 8); },
       "d1:rd2:id32:" + me + "5:token8:" + token + "e1:t4:" + tid + kV + r},
      {"error", [&] { return dht_send_error(h.e, sa, sl, U(std::string("aa")), 2, 203, "Put_mutable with no seq"); },
       "d1:eli203e23:Put_mutable with no seqe1:t2:aa" + kV + "1:y1:ee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.sent.clear();
    int n = c.send();
    // The return value is the datagram's size, since the harness reports every byte as sent.
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(h.TakeOne(), c.expected);
  }
}

// Of 60 stored peers a reply carries 50, taken in order from a random start. If the first is
// number 55, the record at i = 7 must be (55 + 7) % 60 = 2.
TEST(DhtMessages, PeersInANodesReplyStartAtARandomPlaceAndWrap) {
  Harness h(0xAA);
  sockaddr_in to = V4("10.0.0.2", 6881);
  std::vector<dht_peer> peers(60);
  for (int i = 0; i < 60; i++) {
    peers[i].len = 4;
    peers[i].ip[0] = 10;
    // The last address byte numbers the peer, so the order can be read back from the reply.
    peers[i].ip[3] = static_cast<uint8_t>(i);
    peers[i].port = 1;
  }
  dht_storage st{};
  st.peers = peers.data();
  st.numpeers = 60;
  dht_send_nodes_peers(h.e, SA(to), sizeof to, U(std::string("aa")), 2, nullptr, 0, nullptr, 0, AF_INET, &st,
                       nullptr, 0);
  dht_message m;
  std::string reply = h.TakeOne();
  ASSERT_EQ(dht_parse_message(U(reply), reply.size(), &m), DHT_MSG_REPLY);
  // Each record is 4 bytes of address and 2 of port.
  ASSERT_EQ(m.values_len, 50 * 6);
  // Offset 3 in a record is the last address byte; the start is read from the first record, so the
  // check holds for whatever was drawn.
  for (int i = 1; i < 50; i++) EXPECT_EQ(m.values[i * 6 + 3], (m.values[3] + i) % 60);
}

// Passing a null client code leaves out the 9 bytes of the v entry, which makes the ping 70 bytes
// instead of 79. The harness is created unstarted so that the test makes the only init call.
TEST(DhtMessages, WithoutAClientCodeNoVIsWritten) {
  Harness h(0xAA, false);
  ASSERT_EQ(dht_engine_init(h.e, 3, -1, U(Id(0xAA)), nullptr), 1);
  sockaddr_in to = V4("10.0.0.2", 6881);
  dht_ping_address(h.e, SA(to), sizeof to);
  EXPECT_EQ(h.TakeOne(), "d1:ad2:id32:" + Id(0xAA) + "e1:q4:ping1:t4:pn" + std::string(2, '\0') + "1:y1:qe");
}

// A message is sent whole or not at all: node lists of 1140 and 1000 bytes, or an error text of
// 500, give -1 with ENOSPC and no shortened datagram.
TEST(DhtMessages, AMessageTooBigForItsBufferIsNotSent) {
  Harness h(0xAA);
  sockaddr_in to = V4("10.0.0.2", 6881);
  std::string big(1200, 'n');
  // Cleared first so that a value left by an earlier call cannot pass the check.
  errno = 0;
  EXPECT_EQ(dht_send_nodes_peers(h.e, SA(to), sizeof to, U(std::string("aa")), 2, U(big), 1140, U(big), 1000,
                                 AF_INET, nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(dht_send_error(h.e, SA(to), sizeof to, U(std::string("aa")), 2, 203, std::string(500, 'm').c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(h.sent.empty());
}

TEST(DhtMessages, SendingRefusesBlacklistedAddressesAndAbsentFamilies) {
  Harness h(0xAA);
  sockaddr_in bad = V4("10.0.0.9", 6881);
  // No id is given, so the ban rests on the address alone.
  dht_blacklist_node(h.e, nullptr, SA(bad), sizeof bad);
  errno = 0;
  EXPECT_EQ(dht_ping_address(h.e, SA(bad), sizeof bad), -1);
  EXPECT_EQ(errno, EPERM);
  // The harness starts the engine with -1 for IPv6, so an address of that family has no socket to
  // go out on.
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(1);
  errno = 0;
  EXPECT_EQ(dht_ping_address(h.e, reinterpret_cast<sockaddr*>(&six), sizeof six), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_TRUE(h.sent.empty());
}

}  // namespace
