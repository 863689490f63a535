// The comparison and secret holders every MAC check and key relies on.
#include <gtest/gtest.h>

#include <vector>

#include "base/crypto.hpp"

using namespace base;

TEST(CryptoReview, ConstantTimeEquality) {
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
    // Both argument orders are tried because the prefix and empty cases differ in length, and the
    // answer must not depend on which side is shorter.
    EXPECT_EQ(equal_ct(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ct(c.b, c.a), c.equal);
  }
}

TEST(CryptoReview, SecretsAndRandomness) {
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
  // Two default-made holders must match, unlike two made by random().
  EXPECT_TRUE(SecretBytes<32>() == SecretBytes<32>());

  SecretBuffer buf(a.view());
  EXPECT_TRUE(equal_ct(buf.view(), a.view()));
  SecretBuffer moved(std::move(buf));
  // Only the new owner is examined after the move; it must hold all 32 bytes, not just the right
  // prefix.
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_TRUE(equal_ct(moved.view(), a.view()));
  // Assigning over a buffer that already holds a's bytes must replace them: the next check expects
  // b's bytes alone.
  moved = SecretBuffer(b.view());
  EXPECT_TRUE(equal_ct(moved.view(), b.view()));
}
