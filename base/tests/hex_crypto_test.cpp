/*
 * Checks hex conversion, SHA-256 and HMAC against known digests, the passing on of errors through
 * Result, and the comparing, copying and moving of secrets. Digests go through to_hex so that they
 * can be compared with printed values, which means a fault in to_hex would show up in the digest
 * tests too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include <vector>

using namespace base;

TEST(Hex, RoundTripsAndRejectsBadInput) {
  Bytes b{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(b), "000fa0ff");
  // Decoding accepts mixed case, while is_lower_hex below refuses capitals.
  EXPECT_EQ(*from_hex("000FA0ff"), b);
  // "0" has an odd length, "zz" has no hex digit, and "0g" is wrong only in its second half, so
  // both halves of a pair must be checked.
  for (const char* bad : {"0", "zz", "0g"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  EXPECT_TRUE(is_lower_hex("00ff"));
  EXPECT_FALSE(is_lower_hex("00FF"));
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(to_hex(sha256(to_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(to_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(to_bytes("Jefe"), to_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Sha256 inc;
  inc.update(to_bytes("a"));
  inc.update(to_bytes("bc"));
  // Feeding "a" and then "bc" must equal hashing "abc" at once: where the input is split does not
  // matter.
  EXPECT_EQ(inc.finish(), sha256(to_bytes("abc")));
}

TEST(Result, CarriesValueOrPrefixedError) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return err("boom", 500);
    return 7;
  };
  auto g = [&](bool fail) -> Result<int> {
    // On failure QTRY returns f's error from g at once; otherwise it puts the value in v, so
    // g(false) gives 7 + 1 = 8.
    QTRY(int v, f(fail));
    return v + 1;
  };
  EXPECT_EQ(*g(false), 8);
  auto e = g(true);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().prefixed("persistence: ").text, "persistence: boom");
  // The code 500 set in f reaches the caller of g unchanged.
  EXPECT_EQ(e.error().code, 500);
}

// The comparison and secret holders every MAC check and key relies on.
TEST(CryptoSecrets, ConstantTimeEquality) {
  struct Case {
    const char* name;
    Bytes a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"same bytes", {1, 2, 3}, {1, 2, 3}, true},
      {"last byte differs", {1, 2, 3}, {1, 2, 4}, false},
      {"first byte differs", {0, 2, 3}, {1, 2, 3}, false},
      {"prefix is not equal", {1, 2}, {1, 2, 3}, false},
      {"empty against non-empty", {}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Swapping the arguments covers the cases where the shorter input comes second.
    EXPECT_EQ(equal_ct(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ct(c.b, c.a), c.equal);
  }
}

TEST(CryptoSecrets, SecretsAndRandomness) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two 32-byte draws never agree unless the source is broken.
  EXPECT_NE(random_bytes(32), random_bytes(32));

  const auto a = SecretBytes<32>::random();
  const auto b = SecretBytes<32>::random();
  EXPECT_FALSE(a == b);
  SecretBytes<32> c = a;
  EXPECT_TRUE(c == a);
  c = b;
  EXPECT_TRUE(c == b);
  EXPECT_TRUE(SecretBytes<32>() == SecretBytes<32>());

  SecretBuffer buf(a.view());
  EXPECT_TRUE(equal_ct(buf.view(), a.view()));
  SecretBuffer moved(std::move(buf));
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_TRUE(equal_ct(moved.view(), a.view()));
  // The buffer already owns a's bytes here, so this tests replacement, not first filling.
  moved = SecretBuffer(b.view());
  EXPECT_TRUE(equal_ct(moved.view(), b.view()));
}
