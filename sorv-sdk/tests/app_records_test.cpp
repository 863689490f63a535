// Decoding the core's records: host.get, identity.list and peers.
#include <gtest/gtest.h>

#include "sorv-sdk/app.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-testing/frames.hpp"

namespace sdk {
namespace app_records_test {
namespace {

using sorv_test::A;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

// n bytes of one value: B(2, 0x01) is 01 01.
CborValue B(size_t n, uint8_t fill) { return CborValue::bytes(base::Bytes(n, fill)); }
CborValue N() { return CborValue::null(); }
CborValue tag(uint64_t t, CborValue v) { return CborValue::tag(t, std::move(v)); }

// hid is the one field a host record must have. Unknown keys are skipped whatever they hold, and a
// tag around hid is ignored; a key that is no text, a repeated hid or a hid that is no byte string
// fails.
TEST(HostInfoDecodeTest, Table) {
  struct Case {
    const char* name;
    CborValue answer;
    bool ok;
    std::string error_part;  // a piece of the error text
  };
  // The hid in this map is valid, so only the integer key can cause the refusal.
  CborValue::Map int_key;
  int_key.emplace_back(I(5), I(1));
  int_key.emplace_back(T("hid"), B(32, 1));
  const std::vector<Case> cases = {
      {"hid, port and null name", M({{"hid", B(32, 1)}, {"port", U(4000)}, {"name", N()}}), true, ""},
      {"name without hid", M({{"name", T("desk")}}), false, "`hid`"},
      {"integer key", CborValue::map(int_key), false, "invalid type"},
      {"unknown key of any value", M({{"hid", B(32, 1)}, {"x", M({{"y", A({N()})}})}}), true, ""},
      {"hid twice", M({{"hid", B(32, 1)}, {"hid", B(32, 2)}}), false, "duplicate field `hid`"},
      {"hid as text", M({{"hid", T("ab")}}), false, "invalid type: text, expected byte string"},
      {"tagged hid", M({{"hid", tag(24, B(32, 1))}}), true, ""},
      {"not a map", A({}), false, "invalid type: array"},
  };
  for (const auto& c : cases) {
    auto r = decode_host_info(c.answer);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << c.name << ": " << r.error().text;
    }
  }
  auto h = decode_host_info(M({{"hid", B(32, 1)}, {"port", U(4000)}, {"name", N()}}));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->hid, base::Bytes(32, 1));
  // A null name reads as no name.
  EXPECT_FALSE(h->name);
}

TEST(IdentityListDecodeTest, DefaultsNullsAndTypeErrors) {
  auto full = M({{"uid", B(32, 7)},
                 {"name", T("alice")},
                 {"privkey", CborValue::boolean(true)},
                 {"hosts", A({M({{"hostId", B(32, 8)}, {"transports", A({T("udp")})}})})},
                 {"signers", A({M({{"signerId", B(32, 9)}, {"fingerprint", N()}})})},
                 {"joinExpires", tag(2, CborValue::bytes(base::Bytes{0x01, 0x00}))},
                 {"contacts", A({B(32, 1)})}});
  auto list = decode_identity_list(A({full}));
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  const auto& id = list->front();
  EXPECT_EQ(id.name, "alice");
  EXPECT_TRUE(id.privkey);
  ASSERT_EQ(id.hosts.size(), 1u);
  // The host record has neither field, so these are the defaults: public, and last seen at 0.
  EXPECT_TRUE(id.hosts[0].is_public);
  EXPECT_EQ(id.hosts[0].last_seen, 0);
  EXPECT_EQ(id.hosts[0].transports, std::vector<std::string>{"udp"});
  ASSERT_EQ(id.signers.size(), 1u);
  EXPECT_FALSE(id.signers[0].fingerprint);
  // Tag 2 marks a CBOR big integer, highest byte first: 01 00 is 1 * 256 + 0 = 256.
  EXPECT_EQ(id.join_expires, 256u);
  EXPECT_FALSE(id.join_mode);

  struct Case {
    const char* name;
    CborValue answer;
    bool ok;
  };
  // Null and negative are judged field by field: lastSeen takes -5 but no null, joinExpires takes
  // null but no -1, and privkey takes no null.
  const std::vector<Case> cases = {
      {"empty", A({}), true},
      {"a map", M({}), false},
      {"lastSeen null", A({M({{"uid", B(32, 1)}, {"hosts", A({M({{"hostId", B(1, 1)}, {"lastSeen", N()}})})}})}), false},
      {"lastSeen negative", A({M({{"uid", B(32, 1)}, {"hosts", A({M({{"hostId", B(1, 1)}, {"lastSeen", I(-5)}})})}})}),
       true},
      {"joinExpires null", A({M({{"uid", B(32, 1)}, {"joinExpires", N()}})}), true},
      {"joinExpires negative", A({M({{"uid", B(32, 1)}, {"joinExpires", I(-1)}})}), false},
      {"joinExpires too large", A({M({{"uid", B(32, 1)}, {"joinExpires", tag(2, B(9, 1))}})}), false},
      {"privkey null", A({M({{"uid", B(32, 1)}, {"privkey", N()}})}), false},
      {"signer without id", A({M({{"uid", B(32, 1)}, {"signers", A({M({})})}})}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_identity_list(c.answer).ok(), c.ok) << c.name;
  // Nine bytes of 01 make a number of 65 bits, which no 64-bit integer holds; the error has to say
  // so.
  auto big = decode_identity_list(A({M({{"uid", B(32, 1)}, {"joinExpires", tag(2, B(9, 1))}})}));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().text.find("large integer"), std::string::npos) << big.error().text;
}

TEST(PeerDecodeTest, RequiredKindsAndKey) {
  // Builds a peer record from the five base fields, less those in `drop`, plus `extra`. Extras are
  // appended and replace nothing, so a base field named in `extra` but not in `drop` stands in the
  // map twice. The `luid twice` case is made that way, while `protocol as bytes` drops the text
  // first.
  auto peer = [](std::vector<std::pair<const char*, CborValue>> extra, std::vector<std::string> drop = {}) {
    CborValue::Map m;
    std::vector<std::pair<const char*, CborValue>> base_fields = {
        {"luid", B(2, 0x01)}, {"ruid", B(2, 0x02)}, {"rhid", B(2, 0x03)}, {"rsid", B(2, 0x04)}, {"protocol", T("quorin")}};
    for (auto& [k, v] : base_fields)
      if (std::find(drop.begin(), drop.end(), k) == drop.end()) m.emplace_back(T(k), v);
    for (auto& [k, v] : extra) m.emplace_back(T(k), v);
    return CborValue::map(std::move(m));
  };
  // The outer tag and the unknown key `type` are passed over, and a missing `online` reads as
  // false.
  auto p = Peer::from_value(tag(55, peer({{"type", T("N")}})));
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_FALSE(p->online);
  // Two bytes give four hex digits, in the order luid > ruid @ rhid / rsid / protocol.
  EXPECT_EQ(peer_key(p.value()), "0101>0202@0303/0404/quorin");

  struct Case {
    const char* name;
    CborValue value;
  };
  const std::vector<Case> bad = {
      {"no rsid", peer({}, {"rsid"})},
      {"online as integer", peer({{"online", I(1)}})},
      {"protocol as bytes", peer({{"protocol", B(1, 1)}}, {"protocol"})},
      {"luid twice", peer({{"luid", B(2, 9)}})},
      {"not a map", A({})},
  };
  for (const auto& c : bad) {
    auto r = Peer::from_value(c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, ClientError::Kind::Decode) << c.name;
  }
}

// A peer session is routed by its key: one part changed is another session,
// and the key's text is the stored form peer_key gives.
TEST(PeerKeyTest, EveryPartTellsSessionsApart) {
  const Peer base_peer{{1, 1}, {2, 2}, {3, 3}, {4, 4}, "quorin", true};
  const PeerKey key = PeerKey::of(base_peer);
  EXPECT_EQ(key.text(), peer_key(base_peer));
  Peer offline = base_peer;
  // Online is a state of the session and not part of its key, so going offline must leave key and
  // hash alone. Equal keys with unequal hashes would be lost in a hash table.
  offline.online = false;
  EXPECT_EQ(PeerKey::of(offline), key);
  EXPECT_EQ(PeerKeyHash{}(PeerKey::of(offline)), PeerKeyHash{}(key));

  struct Case {
    const char* name;
    void (*change)(Peer&);
  };
  // The last row keeps the joined bytes 01 01 02 02 and moves the border: luid 01 01 02, ruid 02.
  // A key that merely joined its parts would take both for one session.
  const Case cases[] = {
      {"luid", [](Peer& p) { p.luid[1] ^= 1; }},
      {"ruid", [](Peer& p) { p.ruid[1] ^= 1; }},
      {"rhid", [](Peer& p) { p.rhid[1] ^= 1; }},
      {"rsid", [](Peer& p) { p.rsid[1] ^= 1; }},
      {"protocol", [](Peer& p) { p.protocol += "2"; }},
      // The same bytes split differently between two parts.
      {"parts shifted", [](Peer& p) { p.luid.push_back(2); p.ruid.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that changes do not add up.
    Peer other = base_peer;
    c.change(other);
    EXPECT_NE(PeerKey::of(other), key) << c.name;
    EXPECT_NE(PeerKey::of(other).text(), key.text()) << c.name;
  }
}

TEST(BackoffTest, DefaultsAreOneToFiveSecondsCheckedEveryTenthOfASecond) {
  Backoff b;
  // Durations of unlike units compare by length, so a default written as 1000 ms passes too.
  EXPECT_EQ(b.initial, std::chrono::seconds(1));
  EXPECT_EQ(b.max, std::chrono::seconds(5));
  EXPECT_EQ(b.step, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace app_records_test
}  // namespace sdk
