// Forum keys: the licence constant, the exact bytes the key hashes, the
// trimming and limits of the two texts, the `forum.key` method and the
// announcement card.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "document-store/doc_cbor.hpp"
#include "forums/keys.hpp"
#include "forums/methods.hpp"
#include "sorv-testing/frames.hpp"

namespace forums {
namespace {

using base::Bytes;
using namespace sorv_test;
using sorv_test::RecordingSink;

// Pins down how a forum key is computed, first against a digest built by hand and then by
// comparing keys with one another. The licence is written out as a literal and compared once with
// the store's constant, so a change of that constant fails here instead of silently changing the
// keys. The method tests go through a server without any store and check complete answer frames.
// The card test compares the finished document field by field with a literal one.
constexpr const char* kLicenseV1 = "e6ee2cee1ff957fa0d3ba6612801e119ab6c62487b6f4bace5d44cd84cd8c5de";

std::string hex(base::ByteView b) { return store::to_hex(b); }
// Repeats a whole string, since the fill constructor of std::string repeats single bytes and could
// not build runs of multi-byte characters.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A failure becomes a text starting with "error: ", which can never equal a hex key. Two inputs
// refused for the same reason do compare equal, so a comparison needs at least one accepted input.
std::string key_hex(const std::string& title, const std::string& description) {
  auto k = forum_key(title, description, store::license_v1());
  return k.ok() ? hex(base::ByteView(k->key)) : "error: " + k.error();
}

TEST(ForumKey, IsTheDigestOfTheCanonicalTextsAndLicence) {
  EXPECT_EQ(hex(store::license_v1()), kLicenseV1);
  // a3 | 65 "title" 64 "Test" | 67 "license" 58 20 <licence> | 6b "description" 60
  const Bytes input = H(std::string("a3") + "657469746c65" + "6454657374" + "676c6963656e7365" + "5820" + kLicenseV1 +
                        "6b6465736372697074696f6e" + "60");
  // The parts add up as 1 for the map head, 6 and 5 for the title, 8 and 34 for the licence, 12
  // and 1 for the description, 67 in all. This catches a slip in the literal before the digest is
  // compared.
  ASSERT_EQ(input.size(), 67u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  // An empty description is still hashed, as the empty text 60, and not left out of the map.
  EXPECT_EQ(key_hex("Test", ""), hex(base::ByteView(digest, sizeof digest)));
}

TEST(ForumKey, TrimsWhiteSpaceOnlyAtTheEnds) {
  const std::string test = key_hex("Test", "");
  struct Case {
    const char* name;
    std::string title;
    // Whether the title must give the same key as plain "Test".
    bool same;
  };
  const Case cases[] = {
      {"leading blanks and an ideographic space", "  Test\u3000", true},
      {"tabs, line ends and no-break spaces", "\t\n\u00a0Test\u2028\u205f", true},
      {"another letter case", "test", false},
      {"a zero-width space is not white space", "Test\u200b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_hex(c.title, "") == test, c.same) << c.name;
  EXPECT_NE(key_hex("a  b", ""), key_hex("a b", "")) << "inner white space stays";
  EXPECT_NE(key_hex("Test", "x"), test) << "the description counts";
  EXPECT_EQ(key_hex("Test", " x "), key_hex("Test", "x"));
}

TEST(ForumKey, LimitsCountCodePointsOfTheTrimmedTexts) {
  struct Case {
    const char* name;
    std::string title;
    std::string description;
    std::string error;  // empty: accepted
  };
  const std::string title_error = "forum title is longer than 120 characters";
  const std::string description_error = "forum description is longer than 1000 characters";
  // The 120 accented letters take 240 bytes and pass, so characters are counted and not bytes. The
  // padded title has 123 characters before trimming and 120 after, so trimming comes first. When
  // both texts are too long, the title's error is the one reported.
  const Case cases[] = {
      {"only white space", " \t\u3000\u2003 ", "", "forum title is empty"},
      {"empty", "", "anything", "forum title is empty"},
      {"120 two-byte characters", repeat("\u00e9", 120), "", ""},
      {"121 two-byte characters", repeat("\u00e9", 121), "", title_error},
      {"120 with white space around", "  " + repeat("x", 120) + "\u3000", "", ""},
      {"title over, description over too", repeat("\u00e9", 121), repeat("d", 5000), title_error},
      {"description of 1000", "T", repeat("\u4e2d", 1000), ""},
      {"description of 1001", "T", repeat("d", 1001), description_error},
      {"empty description", "T", "", ""},
  };
  for (const auto& c : cases) {
    auto texts = check_forum_text(c.title, c.description);
    EXPECT_EQ(texts.ok() ? "" : texts.error(), c.error) << c.name;
  }
}

TEST(ForumKey, ReturnsTheTrimmedTexts) {
  auto k = forum_key(" \u3000Title ", "\tWords here\n", store::license_v1());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->title, "Title");
  EXPECT_EQ(k->description, "Words here");
  // The returned texts, hashed again, give the same key, so a caller may keep them in place of the
  // raw input.
  EXPECT_EQ(hex(base::ByteView(k->key)), key_hex("Title", "Words here"));
}

TEST(ForumKey, TrimmingToleratesIllFormedText) {
  // Bytes that are not UTF-8 are kept and counted one each.
  EXPECT_EQ(trim(" \xff\xfe "), "\xff\xfe");
  // U+3000 is the three bytes e3 80 80. With the last one missing, nothing may be trimmed, while
  // the next line removes the complete sequence.
  EXPECT_EQ(trim("\xe3\x80"), "\xe3\x80") << "a cut ideographic space is not white space";
  EXPECT_EQ(trim("a\xe3\x80\x80"), "a");
  // The stray ff counts as one and the pair c3 a9 as one more.
  EXPECT_EQ(code_points("\xff\xc3\xa9"), 2u);
}

// One inline call of `forum.key`: its frames.
std::vector<cbor::CborValue> call_key(const std::optional<cbor::CborValue>& args) {
  sdk::RpcServer server;
  // The dependencies are left empty, since forum.key computes its answer from the arguments alone.
  register_methods(server, MethodDeps{}, {"forum.key"});
  RecordingSink out;
  cbor::CborValue::Map m;
  m.emplace_back(T("op"), T("forum.key"));
  // Without a value the key is left out entirely, which is a different request from one with an
  // empty array.
  if (args) m.emplace_back(T("args"), *args);
  m.emplace_back(T("id"), U(7));
  // The frames are read as soon as handle returns, so the answer must have been sent by then.
  server.handle(cbor::CborValue::map(std::move(m)), out.sink(), nullptr, server.open_session());
  return out.frames();
}

TEST(ForumKeyMethod, AnswersTheKeyAndTheLicence) {
  // The expected key comes from forum_key itself; its bytes are pinned by the digest test, and
  // here only the method's answer is checked.
  const auto expected = M({{"key", B(H(key_hex("Test", "")))}, {"license", B(H(kLicenseV1))}});
  auto frames = call_key(A({M({{"title", T("Test")}})}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(wire(frames[0]), wire(M({{"ack", U(7)}, {"data", expected}})));
  // Further elements and keys are ignored; the first `title` counts.
  frames = call_key(A({M({{"title", T("Test")}, {"title", T("Other")}, {"x", I(1)}}), I(2)}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(wire(frames[0]), wire(M({{"ack", U(7)}, {"data", expected}})));
}

TEST(ForumKeyMethod, RefusesWhatGivesNoTitle) {
  // A refusal carries the request's id under "err", where a success has it under "ack".
  const auto refusal = [](const char* text) {
    return wire(M({{"err", U(7)}, {"data", M({{"code", I(400)}, {"msg", T(text)}})}}));
  };
  struct Case {
    const char* name;
    std::optional<cbor::CborValue> args;
    const char* text;
  };
  // A missing title, one of the wrong type and arguments of the wrong shape all read as an empty
  // title, so they share one message.
  const Case cases[] = {
      {"no arguments", std::nullopt, "forum title is empty"},
      {"an empty array", A(), "forum title is empty"},
      {"a bare map", M({{"title", T("Test")}}), "forum title is empty"},
      {"a numeric title", A({M({{"title", I(5)}})}), "forum title is empty"},
      {"a title over the limit", A({M({{"title", T(repeat("x", 121))}})}),
       "forum title is longer than 120 characters"},
  };
  for (const auto& c : cases) {
    auto frames = call_key(c.args);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(wire(frames[0]), refusal(c.text)) << c.name;
  }
}

TEST(AnnounceCard, HoldsTheForumInItsOrder) {
  const base::Id32 key = Id(0x0f);
  const Bytes uid(32, 0x01);
  const auto card = announce_card(uid, key, "Title", "About", store::license_v1());
  const auto write = M({{"*", T("uid")}, {"$delete", T("uid")}});
  EXPECT_EQ(wire(card), wire(M({{"uid", B(uid)},
                                {"ref", BI(key)},
                                {"refType", T("forum")},
                                {"title", T("Title")},
                                {"summary", T("About")},
                                {"license", BI(store::license_v1())},
                                {"standard", T("card@1")},
                                {"share", M({{"public", M()}})},
                                {"write", write}})));
  // An empty description leaves the field out instead of storing an empty text.
  EXPECT_EQ(announce_card(uid, key, "Title", "", store::license_v1()).get("summary"), nullptr);
}

}  // namespace
}  // namespace forums
