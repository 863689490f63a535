/*
 * Checks description parsing and formatting against literal text: known lines are picked out among
 * unknown ones, formatted output is compared byte for byte and its candidates read back, and a
 * table of bad inputs must be refused.
 */
#include "ice/description.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Description, ReadsCredentialsCandidatesAndEndWhateverTheLineEnds) {
  // The pwd line ends in a bare LF and the last line has no end at all, so both ways of finding a
  // line's end are run.
  const std::string text =
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:secretsecretsecretsecret\n"
      "a=candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host\r\n"
      "a=unknown-line\r\n"
      "a=candidate:2 1 UDP 1694498815 1.2.3.4 6000 typ srflx raddr 10.0.0.1 rport 5000\r\n"
      "a=end-of-candidates\r\n"
      "a=ice-options:ice2";
  ice::Description d;
  ASSERT_TRUE(ice::parse_description(text.data(), text.size(), &d));
  EXPECT_EQ(d.ufrag, "abcd");
  EXPECT_EQ(d.pwd, "secretsecretsecretsecret");
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[1], "a=candidate:2 1 UDP 1694498815 1.2.3.4 6000 typ srflx raddr 10.0.0.1 rport 5000");
  EXPECT_TRUE(d.end_of_candidates);
}

TEST(Description, FormatsWhatItReads) {
  ice::Description d;
  d.ufrag = "u";
  d.pwd = "p";
  d.candidates = {"a=candidate:1 1 UDP 1 127.0.0.1 1 typ host"};
  d.end_of_candidates = true;
  std::string text = ice::format_description(d);
  EXPECT_EQ(text,
            "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=candidate:1 1 UDP 1 127.0.0.1 1 typ host\r\n"
            "a=end-of-candidates\r\na=ice-options:ice2\r\n");
  ice::Description back;
  ASSERT_TRUE(ice::parse_description(text.data(), text.size(), &back));
  EXPECT_EQ(back.candidates, d.candidates);
}

TEST(Description, RefusesWhatCannotBeADescription) {
  std::string many = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  // The <= adds one candidate more than the limit, and that last one causes the refusal.
  for (size_t i = 0; i <= ice::kMaxCandidates; i++) many += "a=candidate:x\r\n";
  // The explicit length keeps the NUL as byte 27 (15 + 11 + 1); without it the string would stop
  // after the pwd and parse.
  const std::string nul("a=ice-ufrag:u\r\na=ice-pwd:p\0\r\n", 27);
  // The last three cases carry both credentials, so only the NUL or the limit can refuse them.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no pwd", "a=ice-ufrag:u\r\n"},
      {"no ufrag", "a=ice-pwd:p\r\n"},
      {"empty ufrag", "a=ice-ufrag:\r\na=ice-pwd:p\r\n"},
      {"embedded NUL", nul},
      {"too many candidates", many},
      {"too long", "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + std::string(ice::kMaxDescription, 'x')},
  };
  for (const Case& c : cases) {
    ice::Description d;
    EXPECT_FALSE(ice::parse_description(c.text.data(), c.text.size(), &d)) << c.name;
  }
}

}  // namespace
