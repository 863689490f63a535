// The page's frames: what the shell accepts from page.js and what it sends.
#include <gtest/gtest.h>

#include "frames.hpp"

namespace {

using namespace webshell::detail;

// An id has to be a whole number that fits 32 unsigned bits: 4294967295 passes, one more does not.
// Headers have to be an object with string values, while args may be left out. Unknown frame
// types, non-objects and cut-off JSON are refused.
TEST(PageFrames, TextFramesParseOrAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"t":"invoke","id":1,"cmd":"echo","args":{"a":1}})", true},
      {R"({"t":"invoke","id":4294967295,"cmd":"echo"})", true},
      {R"({"t":"invoke","id":4294967296,"cmd":"echo"})", false},
      {R"({"t":"invoke","id":-1,"cmd":"echo"})", false},
      {R"({"t":"invoke","id":1.5,"cmd":"echo"})", false},
      {R"({"t":"invoke","cmd":"echo"})", false},
      {R"({"t":"invoke","id":1,"cmd":7})", false},
      {R"({"t":"invoke","id":1,"cmd":"x","headers":{"a":1}})", false},
      {R"({"t":"invoke","id":1,"cmd":"x","headers":[]})", false},
      {R"({"t":"event","event":"focus"})", true},
      {R"({"t":"event"})", false},
      {R"({"t":"window","op":"close"})", true},
      {R"({"t":"other"})", false},
      {R"([1,2])", false},
      {R"({"t":"invoke")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text_frame(c.text).ok(), c.ok) << c.text;
}

TEST(PageFrames, InvokeFieldsAndHeaderNames) {
  auto plain = parse_text_frame(R"({"t":"invoke","id":9,"cmd":"echo"})");
  ASSERT_TRUE(plain.ok());
  // The assertion above has to come first, since there is no frame to take the variant from when
  // parsing failed.
  auto& p = std::get<InvokeFrame>(plain.value());
  EXPECT_EQ(p.id, 9u);
  EXPECT_EQ(p.command, "echo");
  EXPECT_EQ(p.args, nlohmann::json::object());  // absent args are an empty object
  EXPECT_FALSE(p.body);

  auto body = parse_text_frame(
      R"({"t":"invoke","id":2,"cmd":"files_ingest_bytes","headers":{"X-File-Name":"a b.txt"},"body":true})");
  ASSERT_TRUE(body.ok());
  auto& b = std::get<InvokeFrame>(body.value());
  EXPECT_TRUE(b.body);
  // With a body announced, args stay null instead of becoming an empty object, so a handler can
  // tell the two kinds of call apart.
  EXPECT_TRUE(b.args.is_null());
  ASSERT_EQ(b.headers.size(), 1u);
  // Header names are lowercased on parsing; values keep their case and spaces.
  EXPECT_EQ(b.headers[0].first, "x-file-name");
  EXPECT_EQ(b.headers[0].second, "a b.txt");
}

TEST(PageFrames, BinaryFramesRoundTrip) {
  base::Bytes payload{1, 2, 3};
  // Four different id bytes, so a mix-up in their order between writing and reading would show.
  std::string f = binary_frame(kChannelFrame, 0x01020304, payload);
  // One byte of kind, four of id and three of payload.
  ASSERT_EQ(f.size(), 8u);
  auto parsed = parse_binary_frame(base::ByteView(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kind, kChannelFrame);
  EXPECT_EQ(parsed->id, 0x01020304u);
  EXPECT_EQ(base::Bytes(parsed->payload.begin(), parsed->payload.end()), payload);

  // Four bytes cannot hold the five-byte header.
  base::Bytes short_frame{1, 0, 0, 0};
  EXPECT_FALSE(parse_binary_frame(short_frame).ok());
  // A bare header is valid and has an empty payload. The id bytes 0, 0, 0, 5 read as 5, which
  // fixes the order as most significant byte first; the round trip alone would not.
  base::Bytes empty_body{1, 0, 0, 0, 5};
  auto e = parse_binary_frame(empty_body);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->id, 5u);
  EXPECT_TRUE(e->payload.empty());
}

TEST(PageFrames, AnswersAreJsonEvenForTextsThatAreNotUtf8) {
  auto ok = nlohmann::json::parse(answer_ok(3, {{"a", 1}}));
  // The whole object is compared, so an extra or missing field fails as well.
  EXPECT_EQ(ok, (nlohmann::json{{"t", "answer"}, {"id", 3}, {"ok", true}, {"value", {{"a", 1}}}}));
  auto fail = nlohmann::json::parse(answer_fail(4, "bad \xff name"));
  EXPECT_EQ(fail["ok"], false);
  // The invalid byte 0xFF comes out as U+FFFD, three bytes in UTF-8. By default nlohmann::json
  // throws when dumping such text, which would leave the page without an answer.
  EXPECT_EQ(fail["error"], "bad \xEF\xBF\xBD name");
  EXPECT_EQ(nlohmann::json::parse(event_frame("focus-requested"))["event"], "focus-requested");
}

}  // namespace
