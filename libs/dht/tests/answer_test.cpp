// Queries the engine answers, its write tokens, its item store and its
// query limiter.
#include <gtest/gtest.h>

#include "harness.h"

using namespace dhttest;

namespace {

const std::string kPeer = Id(0x42);
const sockaddr_in kFrom = V4("10.200.0.2", 6881);
const std::string kTarget = Id(0x17);

// Uses EXPECT because ASSERT macros need a void function, so after a failed parse the caller goes
// on with whatever m holds. Callers pass the temporary from TakeOne and read the fields later, so
// dht_message must not point into msg.
dht_message Parse(const std::string& msg) {
  dht_message m;
  EXPECT_NE(dht_parse_message(U(msg), msg.size(), &m), DHT_MSG_ERROR);
  return m;
}

// Builds the whole expected datagram, so a comparison also pins the key order. The explicit length
// 9 keeps the two zero bytes of v, which a plain C string would cut off. It fits only queries with
// transaction id aa.
std::string ErrorReply(const std::string& text) {
  return "d1:eli203e" + std::to_string(text.size()) + ":" + text + "e1:t2:aa" + std::string("1:v4:SV\0\0", 9) +
         "1:y1:ee";
}
std::string PlainReply() { return "d1:rd2:id32:" + Id(0xAA) + "e1:t2:aa" + std::string("1:v4:SV\0\0", 9) + "1:y1:re"; }

// With false, dht_make_token hashes the current secret, as the first token test confirms, so a
// test that wants an old token must call this before the secret rotates.
std::string TokenFor(Harness& h, const sockaddr_in& from) {
  uint8_t t[DHT_TOKEN_LEN];
  dht_make_token(h.e, SA(from), false, t);
  return std::string(reinterpret_cast<char*>(t), sizeof t);
}

// A null seq and an empty blob or token leave their key out altogether, which is how the refusal
// cases build incomplete puts.
std::string Put(const std::string& target, const char* seq, const std::string& blob, const std::string& token) {
  std::string args = IdArg(kPeer) + "6:target32:" + target;
  if (seq) args += std::string("3:seqi") + seq + "e";
  if (!blob.empty()) args += Str("blob", blob);
  if (!token.empty()) args += Str("token", token);
  return Query("put_mutable", args);
}

TEST(DhtTokens, ATokenIsTheHashOfSecretAddressAndPortLeastSignificantByteFirst) {
  Harness h(0xAA);
  memcpy(h.e->secret, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // The hash input is 14 bytes: 8 of secret, 4 of address and 2 of port. Port 6881 is 0x1ae1 and
  // goes in as e1 1a, low byte first, unlike compact peers, which carry 1a e1. The token is the
  // first 8 bytes of the SHA-256.
  std::string expected =
      Sha256(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string("\x0a\xc8\x00\x02", 4) +
             std::string("\xe1\x1a", 2))
          .substr(0, 8);
  EXPECT_EQ(TokenFor(h, kFrom), expected);
  h.Feed(Query("get_peers", IdArg(kPeer) + "9:info_hash32:" + kTarget), kFrom);
  dht_message m = Parse(h.TakeOne());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.token), static_cast<size_t>(m.token_len)), expected);
}

TEST(DhtTokens, ATokenLivesUntilTheSecondRotation) {
  Harness h(0xAA);
  std::string token = TokenFor(h, kFrom);
  auto announce = [&](const std::string& tok) {
    h.sent.clear();
    h.Feed(Query("announce_peer", IdArg(kPeer) + "9:info_hash32:" + kTarget + "4:porti99e" + Str("token", tok)),
           kFrom);
    return h.TakeOne();
  };
  EXPECT_EQ(announce(token), PlainReply());
  // One byte short, one byte long, and the right length with wrong content: both the length and
  // the bytes have to match.
  for (std::string wrong : {token.substr(0, 7), token + "x", std::string(8, 'z')})
    EXPECT_EQ(announce(wrong), ErrorReply("Announce_peer with wrong token"));
  // Setting the clock to the due time makes the next Tick rotate. After one rotation the token
  // still matches the previous secret; after the second that secret is gone too, and the same
  // token is refused.
  h.now = h.e->rotate_secrets_time;
  h.Tick();
  EXPECT_EQ(announce(token), PlainReply());
  h.now = h.e->rotate_secrets_time;
  h.Tick();
  EXPECT_EQ(announce(token), ErrorReply("Announce_peer with wrong token"));
}

TEST(DhtTokens, SecretsRotateEvery900To2700Seconds) {
  Harness h(0xAA);
  // Each round jumps to the due time, so each Tick draws a new delay. The range is half-open: 900
  // is allowed, 2700 is not.
  for (int i = 0; i < 50; i++) {
    int64_t start = h.now;
    h.now = h.e->rotate_secrets_time;
    h.Tick();
    EXPECT_GE(h.e->rotate_secrets_time - h.now, 900);
    EXPECT_LT(h.e->rotate_secrets_time - h.now, 2700);
    EXPECT_GE(h.now - start, 0);
  }
}

TEST(DhtQueries, ErrorsAndRefusals) {
  struct Case {
    const char* name;
    std::string query;
    std::string error;
  };
  Harness probe(0xAA);
  std::string good = TokenFor(probe, kFrom);  // same random source, same secret
  // The combinations also fix the order of checks: a put without target has no token, and one
  // without seq has a bad token, yet each reports the missing field. The port 0 case leaves the
  // port out, which the decoder reports as 0. A 1153-byte blob gets the same error as none,
  // because the decoder treats an oversized blob as absent.
  std::vector<Case> cases = {
      {"get_peers without info_hash", Query("get_peers", IdArg(kPeer)), "Get_peers with no info_hash"},
      {"announce without info_hash", Query("announce_peer", IdArg(kPeer) + "4:porti9e" + Str("token", good)),
       "Announce_peer with no info_hash"},
      {"announce with port 0", Query("announce_peer", IdArg(kPeer) + "9:info_hash32:" + kTarget + Str("token", good)),
       "Announce_peer with forbidden port number"},
      {"get_mutable without target", Query("get_mutable", IdArg(kPeer)), "Get_mutable with no target"},
      {"put without target", Query("put_mutable", IdArg(kPeer) + "3:seqi1e" + Str("blob", "x")),
       "Put_mutable with no target"},
      {"put without seq, even with a wrong token", Put(kTarget, nullptr, "value", "badtoken"),
       "Put_mutable with no seq"},
      {"put without blob", Put(kTarget, "1", "", good), "Put_mutable with invalid blob size"},
      {"put of 1153 bytes", Put(kTarget, "1", std::string(1153, 'b'), good), "Put_mutable with invalid blob size"},
      {"put with a wrong token", Put(kTarget, "1", "value", "badtoken"), "Put_mutable with wrong token"},
      {"put without token", Put(kTarget, "1", "value", ""), "Put_mutable with wrong token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(0xAA);
    h.Feed(c.query, kFrom);
    EXPECT_EQ(h.TakeOne(), ErrorReply(c.error));
    EXPECT_EQ(dht_mutable_count(h.e), 0);
  }
}

TEST(DhtQueries, AnItemIsReplacedOnlyByAHigherSeq) {
  Harness h(0xAA);
  std::string token = TokenFor(h, kFrom);
  struct Step {
    const char* seq;
    const char* value;
    const char* stored;
  };
  // Seq 5 stores first; another 5 and then a 4 change nothing, since only a strictly higher seq
  // replaces; 6 stores third. The reply is the same each time, so the sender cannot tell from it
  // whether the value was taken.
  for (Step s : {Step{"5", "first", "first"}, Step{"5", "second", "first"}, Step{"4", "older", "first"},
                 Step{"6", "third", "third"}}) {
    SCOPED_TRACE(s.value);
    h.Feed(Put(kTarget, s.seq, s.value, token), kFrom);
    EXPECT_EQ(h.TakeOne(), PlainReply());
    const dht_mutable_item* it = dht_find_mutable(h.e, U(kTarget));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(it->value), it->len), s.stored);
  }
  EXPECT_EQ(dht_mutable_count(h.e), 1);
}

TEST(DhtQueries, AFullItemStoreStillAnswersAndStillRaisesSeq) {
  Harness h(0xAA);
  // Copying the counter over the first bytes of the id gives each item a distinct target, so each
  // call adds an item until the store is full.
  for (int i = 0; i < DHT_MAX_ITEMS; i++) {
    std::string t = Id(0x01);
    memcpy(t.data(), &i, sizeof i);
    ASSERT_EQ(dht_store_mutable(h.e, U(t), 1, "v", 1), 1);
  }
  std::string stored = Id(0x01);
  int zero = 0;
  memcpy(stored.data(), &zero, sizeof zero);
  // A new target finds no room and gives -1, yet the put query for it below is answered as a
  // success and leaves nothing behind. Raising the seq of a stored target needs no new slot, so it
  // still works.
  EXPECT_EQ(dht_store_mutable(h.e, U(kTarget), 1, "v", 1), -1);
  std::string token = TokenFor(h, kFrom);
  h.Feed(Put(kTarget, "1", "new", token), kFrom);
  EXPECT_EQ(h.TakeOne(), PlainReply());
  EXPECT_EQ(dht_find_mutable(h.e, U(kTarget)), nullptr);
  h.Feed(Put(stored, "2", "raised", token), kFrom);
  EXPECT_EQ(h.TakeOne(), PlainReply());
  uint64_t seq = 0;
  dht_mutable_item_get(dht_find_mutable(h.e, U(stored)), nullptr, &seq, nullptr, nullptr, nullptr);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(dht_mutable_count(h.e), DHT_MAX_ITEMS);
  // Cleared first so that a leftover value cannot pass for this call's ENOSPC. Unlike the query
  // path, the local put tells its caller that the store is full.
  errno = 0;
  EXPECT_EQ(dht_put_mutable(h.e, U(kTarget), 1, "v", 1, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(DhtItems, ListedMostRecentlyAddedFirstUntilTheVisitorStops) {
  Harness h(0xAA);
  for (uint8_t b : {1, 2, 3}) ASSERT_EQ(dht_store_mutable(h.e, U(Id(b)), b, "v", 1), 1);
  // The items were added as 1, 2, 3, so the walk goes 3, 2, 1. Replacing item 1 must not move it
  // to the front, or the visitor would see it first.
  ASSERT_EQ(dht_store_mutable(h.e, U(Id(1)), 9, "raised", 6), 1);  // replaced in place
  std::vector<std::pair<uint8_t, uint64_t>> seen;
  auto visit = [](void* data, const uint8_t* target, uint64_t seq, const uint8_t*, size_t, int64_t) {
    auto* out = static_cast<std::vector<std::pair<uint8_t, uint64_t>>*>(data);
    out->push_back({target[0], seq});
    return out->size() == 2 ? 1 : 0;
  };
  // The 1 matches the visitor's stop value and is not a count, as two items were visited. Without
  // a visitor the call returns the number of items, 3.
  EXPECT_EQ(dht_foreach_mutable(h.e, visit, &seen), 1);
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint64_t>>{{3, 3}, {2, 2}}));
  EXPECT_EQ(dht_foreach_mutable(h.e, nullptr, nullptr), 3);
  EXPECT_EQ(dht_mutable_count(h.e), 3);
  const uint8_t* value = nullptr;
  size_t len = 0;
  int64_t time = 0;
  dht_mutable_item_get(dht_find_mutable(h.e, U(Id(1))), nullptr, nullptr, &value, &len, &time);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), len), "raised");
  EXPECT_EQ(time, h.now);
  EXPECT_EQ(dht_find_mutable(h.e, U(Id(4))), nullptr);
}

TEST(DhtQueries, GetMutableWithAndWithoutAnItem) {
  Harness h(0xAA);
  sockaddr_in known = V4("10.0.0.7", 7000);
  h.Insert(Id(0x18), known, 2);
  h.Feed(Query("get_mutable", IdArg(kPeer) + "6:target32:" + kTarget), kFrom);
  std::string reply = h.TakeOne();
  dht_message m = Parse(reply);
  // The raw bytes are searched because the parser reports a rejected field as absent too, so a
  // zero length would not prove that the key was left out.
  EXPECT_EQ(reply.find("4:blob"), std::string::npos);
  EXPECT_EQ(reply.find("3:seqi"), std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.nodes), static_cast<size_t>(m.nodes_len)),
            Compact(Id(0x18), known));
  EXPECT_EQ(m.token_len, 8);

  ASSERT_EQ(dht_store_mutable(h.e, U(kTarget), 77, "presence", 8), 1);
  h.Feed(Query("get_mutable", IdArg(kPeer) + "6:target32:" + kTarget), kFrom);
  m = Parse(h.TakeOne());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.blob), static_cast<size_t>(m.blob_len)), "presence");
  EXPECT_TRUE(m.has_seq);
  EXPECT_EQ(m.seq, 77u);
}

TEST(DhtQueries, AnnounceWithImpliedPortStoresTheSourcePort) {
  Harness h(0xAA);
  // Port 0 alone would be refused; implied_port makes the engine take the datagram's source port,
  // 6881, instead.
  h.Feed(Query("announce_peer", IdArg(kPeer) + "12:implied_porti1e9:info_hash32:" + kTarget + "4:porti0e" +
                                    Str("token", TokenFor(h, kFrom))),
         kFrom);
  EXPECT_EQ(h.TakeOne(), PlainReply());
  dht_storage* st = dht_find_storage(h.e, U(kTarget));
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->numpeers, 1);
  EXPECT_EQ(st->peers[0].port, 6881);
  EXPECT_EQ(memcmp(st->peers[0].ip, &kFrom.sin_addr, 4), 0);

  // get_peers now carries that peer, and a local search reports it at once.
  h.Feed(Query("get_peers", IdArg(kPeer) + "9:info_hash32:" + kTarget), kFrom);
  dht_message m = Parse(h.TakeOne());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.values), static_cast<size_t>(m.values_len)),
            std::string("\x0a\xc8\x00\x02\x1a\xe1", 6));
  dht_start_search(h.e, U(kTarget), 0, AF_INET, Harness::OnEvent, &h);
  ASSERT_GE(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_VALUES);
  EXPECT_EQ(h.events[0].data, std::string("\x0a\xc8\x00\x02\x1a\xe1", 6));
}

TEST(DhtQueries, APingFromANewNodeIsAnsweredAndInsertsItWithConfirmOne) {
  Harness h(0xAA);
  h.Feed(Query("ping", IdArg(kPeer), "x1"), kFrom);
  EXPECT_EQ(h.TakeOne(),
            "d1:rd2:id32:" + Id(0xAA) + "e1:t2:x1" + std::string("1:v4:SV\0\0", 9) + "1:y1:re");
  dht_node* n = dht_find_node(h.e, U(kPeer), AF_INET);
  ASSERT_NE(n, nullptr);
  // The node was heard from just now but has not answered a query of ours, so reply_time stays 0
  // and it counts as dubious.
  EXPECT_EQ(n->time, h.now);
  EXPECT_EQ(n->reply_time, 0);
  int good = -1, dubious = -1;
  EXPECT_EQ(dht_count_nodes(h.e, AF_INET, &good, &dubious, nullptr, nullptr), 1);
  EXPECT_EQ(good, 0);
  EXPECT_EQ(dubious, 1);
}

TEST(DhtQueries, FindNodeAnswersWithTheClosestGoodNodesOfEachFamilyWanted) {
  Harness h(0xAA);
  // Ids start with 0x10 to 0x23. By XOR with the target 0x10, node i lies at distance i in the
  // leading byte for i up to 15, so the reply must list nodes 0 to 7 in that order, 38 bytes each.
  for (int i = 0; i < 20; i++) h.Insert(Id(static_cast<uint8_t>(0x10 + i)), V4("10.0.1.1", 1000 + i), i < 15 ? 2 : 0);
  h.Feed(Query("find_node", IdArg(kPeer) + "6:target32:" + Id(0x10)), kFrom);
  dht_message m = Parse(h.TakeOne());
  ASSERT_EQ(m.nodes_len, 8 * 38);
  for (int i = 0; i < 8; i++) EXPECT_EQ(m.nodes[i * 38], 0x10 + i) << i;  // closest first, dubious left out
  EXPECT_EQ(m.token_len, 0);
  EXPECT_EQ(m.nodes6_len, 0);
}

sockaddr_in6 V6(const char* ip, uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sin6.sin6_addr);
  return sin6;
}

TEST(DhtQueries, BothFamiliesWhenTheSenderWantsThem) {
  Harness h(0xAA, false);
  ASSERT_EQ(dht_engine_init(h.e, 3, 4, U(Id(0xAA)), kClientCode), 1);
  sockaddr_in6 six = V6("2001:db8::7", 7000);
  ASSERT_NE(dht_insert_node(h.e, U(Id(0x18)), reinterpret_cast<sockaddr*>(&six), sizeof six, 2), nullptr);
  h.Insert(Id(0x19), V4("10.0.0.7", 7000), 2);
  h.Feed(Query("find_node", IdArg(kPeer) + "6:target32:" + kTarget + "4:wantl2:n42:n6e"), kFrom);
  dht_message m = Parse(h.TakeOne());
  EXPECT_EQ(m.nodes_len, 38);
  // An IPv6 entry is 32 bytes of id, 16 of address and 2 of port, 50 in all. The port compares
  // directly because sin6_port is already in network order.
  ASSERT_EQ(m.nodes6_len, 50);
  EXPECT_EQ(memcmp(m.nodes6, U(Id(0x18)), 32), 0);
  EXPECT_EQ(memcmp(m.nodes6 + 32, &six.sin6_addr, 16), 0);
  EXPECT_EQ(memcmp(m.nodes6 + 48, &six.sin6_port, 2), 0);
  // An IPv6 sender without want gets IPv6 nodes only.
  sockaddr_in6 from6 = V6("2001:db8::9", 6881);
  std::vector<uint8_t> buf;
  std::string q = Query("find_node", IdArg(kPeer) + "6:target32:" + kTarget);
  buf.assign(q.begin(), q.end());
  // dht_periodic wants a zero byte after the datagram, not counted in the size passed; without it
  // the call fails with EINVAL.
  buf.push_back(0);
  dht_periodic(h.e, buf.data(), q.size(), reinterpret_cast<sockaddr*>(&from6), sizeof from6, nullptr, nullptr,
               nullptr);
  m = Parse(h.TakeOne());
  EXPECT_EQ(m.nodes_len, 0);
  EXPECT_EQ(m.nodes6_len, 50);
}

TEST(DhtQueries, MartianIpv6SourcesAreDropped) {
  for (const char* ip : {"::", "::1", "ff02::1", "fe80::1", "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(ip);
    Harness h(0xAA, false);
    ASSERT_EQ(dht_engine_init(h.e, 3, 4, U(Id(0xAA)), kClientCode), 1);
    sockaddr_in6 from6 = V6(ip, 6881);
    std::string q = Query("ping", IdArg(kPeer));
    std::vector<uint8_t> buf(q.begin(), q.end());
    buf.push_back(0);
    dht_periodic(h.e, buf.data(), q.size(), reinterpret_cast<sockaddr*>(&from6), sizeof from6, nullptr, nullptr,
                 nullptr);
    EXPECT_TRUE(h.sent.empty());
  }
}

TEST(DhtLimiter, AFloodAfterALongIdleGets800ThenAHundredASecond) {
  Harness h(0xAA);
  // An hour at 100 a second would add up to 360,000 replies, but the allowance is capped at 800.
  h.now += 3600;
  auto flood = [&](int n) {
    h.sent.clear();
    for (int i = 0; i < n; i++) h.Feed(Query("ping", IdArg(kPeer)), kFrom);
    size_t replies = 0;  // the housekeeping may send a refresh query too
    for (const Sent& s : h.sent) replies += s.bytes.ends_with("1:y1:re");
    return replies;
  };
  // The clock stands still during a flood, so nothing refills: 800 of 1000 pings are answered,
  // then 0 of 10. Each second then adds 100, and two idle seconds add up to 200.
  EXPECT_EQ(flood(1000), 800u);
  EXPECT_EQ(flood(10), 0u);
  for (int s = 0; s < 3; s++) {
    h.now++;
    EXPECT_EQ(flood(150), 100u);
  }
  h.now += 2;
  EXPECT_EQ(flood(500), 200u);
}

}  // namespace
