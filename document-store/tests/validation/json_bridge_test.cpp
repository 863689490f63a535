/*
 * Checks the conversion between CBOR values and JSON text in both directions. A byte string is
 * written as an object whose only member is __buf with hex digits, so much of the table data
 * probes what does and does not count as that shape. The tables cover writing, refusals by the
 * writer, reading and refusals by the reader; after them, fixed and random documents go through
 * value_to_json_text and json_text_to_value and are compared by canonical encoding. The depth
 * tests hold writer and reader to the same nesting limit, so that written text can be read back.
 */
#include "document-store/json_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace schema_validator {
namespace {

using cbor::CborValue;
using Kind = JsonConversionError::Kind;

CborValue text(const char* s) { return CborValue::text(s); }
CborValue bytes(std::vector<uint8_t> b) { return CborValue::bytes(base::Bytes(std::move(b))); }
CborValue map(std::vector<std::pair<CborValue, CborValue>> entries) {
  // The entries are passed on as given, duplicates and unsorted keys included, which the ordering
  // and duplicate cases need.
  return CborValue::map(CborValue::Map(entries.begin(), entries.end()));
}

struct WriteCase {
  const char* name;
  CborValue value;
  std::string json_text;
};

// NaN and the infinities become null, so these do not survive a round trip. CborValue::negative(n)
// stands for -1 - n: with n = 2^63 the value is -2^63 - 1, one below the signed 64-bit range, and
// is written as a double. With n = UINT64_MAX it is -2^64. An integral float keeps its ".0",
// otherwise it would read back as an integer.
TEST(JsonBridgeTest, WritesEveryKindInItsTextForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<WriteCase> cases = {
      {"empty bytes", bytes({}), R"({"__buf":""})"},
      {"bytes lowercase", bytes({0x00, 0xab, 0xff}), R"({"__buf":"00abff"})"},
      {"nan", CborValue::floating(nan), "null"},
      {"+inf", CborValue::floating(inf), "null"},
      {"-inf", CborValue::floating(-inf), "null"},
      {"max u64", CborValue::uinteger(UINT64_MAX), "18446744073709551615"},
      {"min i64", CborValue::integer(INT64_MIN), "-9223372036854775808"},
      {"below i64", CborValue::negative(static_cast<uint64_t>(INT64_MAX) + 1), "-9.223372036854776e+18"},
      {"-2^64 as double", CborValue::negative(UINT64_MAX), "-1.8446744073709552e+19"},
      {"zero", CborValue::integer(0), "0"},
      {"integral float", CborValue::floating(1.0), "1.0"},
      {"fraction", CborValue::floating(0.1), "0.1"},
      {"text escapes", text("a\"b\n"), R"("a\"b\n")"},
      {"bool null", CborValue::array({CborValue::boolean(true), CborValue::null()}), "[true,null]"},
      {"keys bytewise", map({{text("b"), CborValue::integer(1)}, {text("a"), CborValue::integer(2)},
                             {text("B"), CborValue::integer(3)}}),
       R"({"B":3,"a":2,"b":1})"},
      {"prefix key first", map({{text("ab"), CborValue::integer(1)}, {text("a"), CborValue::integer(2)}}),
       R"({"a":2,"ab":1})"},
      {"duplicate key keeps first", map({{text("k"), CborValue::integer(1)}, {text("k"), CborValue::integer(2)}}),
       R"({"k":1})"},
      {"__buf with a number stays a map", map({{text("__buf"), CborValue::integer(5)}}), R"({"__buf":5})"},
      {"__buf beside another key", map({{text("__buf"), text("00")}, {text("x"), CborValue::null()}}),
       R"({"__buf":"00","x":null})"},
  };
  for (const auto& c : cases) {
    auto written = value_to_json_text(c.value);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().text();
    EXPECT_EQ(written.value(), c.json_text) << c.name;
  }
}

// The text is the complete error message and is compared for equality, not as a prefix.
struct FailCase {
  const char* name;
  CborValue value;
  Kind kind;
  std::string text;
};

// A real map holding just __buf with a string would read back as a byte string, so the writer
// refuses it even when the hex is bad. The duplicate case ends up in the same shape: the first
// __buf wins, the second is dropped, and one string member remains. Nested maps are checked too,
// as the parent case shows.
TEST(JsonBridgeTest, RefusesWhatJsonCannotHoldFaithfully) {
  std::vector<FailCase> cases = {
      {"integer key", map({{CborValue::integer(5), text("x")}}), Kind::NonTextKey,
       "non-text map key encountered (path: Integer(5))"},
      {"tag in array", CborValue::array({CborValue::tag(1, CborValue::integer(0))}), Kind::Unsupported,
       "unsupported value: tag 1"},
      {"map shaped like a buffer", map({{text("__buf"), text("00ab")}}), Kind::Unsupported,
       "unsupported value: map whose only key is __buf"},
      {"buffer-shaped map with bad hex", map({{text("__buf"), text("zz")}}), Kind::Unsupported,
       "unsupported value: map whose only key is __buf"},
      {"buffer shape through a duplicate", map({{text("__buf"), text("00")}, {text("__buf"), CborValue::integer(1)}}),
       Kind::Unsupported, "unsupported value: map whose only key is __buf"},
      {"nested forged parent", map({{text("parent"), map({{text("__buf"), text(std::string(64, 'a').c_str())}})}}),
       Kind::Unsupported, "unsupported value: map whose only key is __buf"},
  };
  for (const auto& c : cases) {
    auto converted = cbor_to_json(c.value);
    ASSERT_FALSE(converted.ok()) << c.name;
    EXPECT_EQ(converted.error().kind, c.kind) << c.name;
    EXPECT_EQ(converted.error().text(), c.text) << c.name;
    // Both entry points have to refuse the value with the same words, and the words must also
    // survive to_result().
    auto as_text = value_to_json_text(c.value);
    ASSERT_FALSE(as_text.ok()) << c.name;
    EXPECT_EQ(std::move(as_text).to_result().error().text, c.text) << c.name;
  }
}

struct ReadCase {
  const char* name;
  std::string json_text;
  CborValue expected;
};

// The spelling of a number decides its kind: a fraction or an exponent gives a double, so 1e2
// becomes 100.0, while plain digits stay an integer up to 2^64 - 1. The next number,
// 18446744073709551616, no longer fits in 64 bits and becomes a double. An object is read as bytes
// only if __buf is its sole member and holds a string; otherwise it stays a map.
TEST(JsonBridgeTest, ReadsTextBackIntoValues) {
  std::vector<ReadCase> cases = {
      {"empty buffer", R"({"__buf":""})", bytes({})},
      {"uppercase hex", R"({"__buf":"00ABFF"})", bytes({0x00, 0xab, 0xff})},
      {"buffer and another member", R"({"__buf":"00","x":1})",
       map({{text("__buf"), text("00")}, {text("x"), CborValue::uinteger(1)}})},
      {"__buf holding a number", R"({"__buf":3})", map({{text("__buf"), CborValue::uinteger(3)}})},
      {"float stays float", "1.0", CborValue::floating(1.0)},
      {"integer stays integer", "1", CborValue::uinteger(1)},
      {"negative integer", "-7", CborValue::integer(-7)},
      {"exponent is a double", "1e2", CborValue::floating(100.0)},
      {"above the largest signed integer stays an integer", "9223372036854775808",
       CborValue::uinteger(9223372036854775808ULL)},
      {"largest unsigned integer", "18446744073709551615", CborValue::uinteger(UINT64_MAX)},
      {"beyond 64 bits is a double", "18446744073709551616", CborValue::floating(18446744073709551616.0)},
      {"keys come back sorted", R"({"b":1,"a":2})",
       map({{text("a"), CborValue::uinteger(2)}, {text("b"), CborValue::uinteger(1)}})},
      {"duplicate key keeps first", R"({"k":1,"k":{"deep":[1,2]}})", map({{text("k"), CborValue::uinteger(1)}})},
      {"trailing whitespace", "[1] \t\r\n", CborValue::array({CborValue::uinteger(1)})},
  };
  for (const auto& c : cases) {
    auto read = json_text_to_value(c.json_text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().text();
    EXPECT_EQ(read.value(), c.expected) << c.name << ": " << read.value().debug();
  }
}

// Only the start of the message is pinned. For syntax errors that is just "json: ", as the rest
// comes from the reader and varies with the input.
struct BadTextCase {
  const char* name;
  std::string json_text;
  Kind kind;
  std::string text_prefix;
};

// An object shaped like a buffer but with bad hex is an error at any depth and does not fall back
// to a plain map. The length is checked as well as the characters: "abc" has three digits and
// cannot form whole bytes. The remaining cases are syntax errors, among them extensions such as
// comments and a leading byte-order mark.
TEST(JsonBridgeTest, RefusesBadText) {
  std::vector<BadTextCase> cases = {
      {"odd hex", R"({"__buf":"abc"})", Kind::InvalidHex, "invalid __buf hex: odd length: 3"},
      {"bad hex char", R"({"__buf":"0g"})", Kind::InvalidHex, "invalid __buf hex: invalid char 'g'"},
      {"bad first char", R"({"__buf":"x0"})", Kind::InvalidHex, "invalid __buf hex: invalid char 'x'"},
      {"nested bad hex", R"({"a":[{"__buf":"0"}]})", Kind::InvalidHex, "invalid __buf hex: odd length: 1"},
      {"second value", "[1] [2]", Kind::Json, "json: "},
      {"letter after bracket", "[1]x", Kind::Json, "json: "},
      {"truncated", "{\"a\":", Kind::Json, "json: "},
      {"empty", "", Kind::Json, "json: "},
      {"byte-order mark", "\xEF\xBB\xBF[1]", Kind::Json, "json: "},
      {"comment", "[1] // x", Kind::Json, "json: "},
      {"invalid UTF-8 in a string", "[\"\xC3\"]", Kind::Json, "json: "},
  };
  for (const auto& c : cases) {
    auto read = json_text_to_value(c.json_text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    // With a start position of 0, rfind can only match at the very beginning, which makes this a
    // starts-with test.
    EXPECT_EQ(read.error().text().rfind(c.text_prefix, 0), 0u) << c.name << ": " << read.error().text();
  }
}

TEST(JsonBridgeTest, ReaderErrorsEndWithLineAndColumn) {
  auto read = json_text_to_value("[1,\n 2 x]");
  ASSERT_FALSE(read.ok());
  const std::string t = read.error().text();
  EXPECT_NE(t.find("line 2, column"), std::string::npos) << t;
  EXPECT_EQ(t.rfind("json: ", 0), 0u) << t;
}

// 127 nested arrays are accepted and 128 are refused. Objects draw on the same budget, hence the
// second half with 128 objects around a single number.
TEST(JsonBridgeTest, NestingBudget) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json_text_to_value(nested(127)).ok());
  auto too_deep = json_text_to_value(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind, Kind::Json);
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(json_text_to_value(objects).ok());
}

TEST(JsonBridgeTest, DocumentsRoundTrip) {
  std::vector<uint8_t> id(32, 0x5a);
  // The members are out of key order on purpose. 3.0 has to come back as a float and UINT64_MAX as
  // an integer, since either change of kind would alter the canonical encoding.
  CborValue doc = map({
      {text("_type"), text("post")},
      {text("parent"), bytes(id)},
      {text("tags"), CborValue::array({text("x"), CborValue::integer(-3), CborValue::floating(2.5)})},
      {text("nested"), map({{text("flag"), CborValue::boolean(false)}, {text("none"), CborValue::null()}})},
      {text("big"), CborValue::uinteger(UINT64_MAX)},
      {text("whole"), CborValue::floating(3.0)},
  });
  auto written = value_to_json_text(doc);
  ASSERT_TRUE(written.ok());
  auto back = json_text_to_value(written.value());
  ASSERT_TRUE(back.ok());
  // Members come back in key order; the canonical encoding restores the rest.
  EXPECT_EQ(cbor::to_canonical_vec_unbounded(back.value()), cbor::to_canonical_vec_unbounded(doc));
}

// The writer refuses exactly what the reader would: at the deepest level the
// reader takes the text reads back, one level deeper it is refused with the
// reader's own words (a byte string is written as an object, a level of its
// own).
TEST(JsonBridgeTest, WrittenTextNeverNestsDeeperThanTheReaderTakes) {
  // Wraps the inner value in the given number of arrays. A null adds no level of its own, so the
  // depth of the text equals the number of levels.
  auto nested = [](CborValue inner, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) inner = CborValue::array({std::move(inner)});
    return inner;
  };
  // The refusal text below spells out 127, so changing this constant means changing that string
  // too. At 127, a byte string under 126 arrays just fits, because its object is the last level;
  // under 127 arrays it would need 128.
  const std::size_t most = kMaxJsonTextDepth;
  struct Case {
    const char* name;
    CborValue value;
    bool written;
  };
  const Case cases[] = {
      {"arrays as deep as the reader takes", nested(CborValue::null(), most), true},
      {"one array deeper", nested(CborValue::null(), most + 1), false},
      {"a byte string below one array fewer", nested(bytes({1, 2}), most - 1), true},
      {"a byte string below as many arrays", nested(bytes({1, 2}), most), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = value_to_json_text(c.value);
    ASSERT_EQ(written.ok(), c.written);
    if (!c.written) {
      EXPECT_EQ(written.error().text(), "json: nesting deeper than 127 levels");
      // A refused value has no text to read back.
      continue;
    }
    auto back = json_text_to_value(written.value());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(cbor::to_canonical_vec_unbounded(back.value()), cbor::to_canonical_vec_unbounded(c.value));
  }
}

// Random documents of every kind the text form holds faithfully come back
// with the same canonical encoding.
CborValue random_value(std::mt19937_64& rng, int depth) {
  // At depth 0 only the cases 0 to 6 can be drawn, none of which recurses, so the recursion ends
  // there.
  std::uniform_int_distribution<int> pick(0, depth > 0 ? 8 : 6);
  switch (pick(rng)) {
    case 0: return CborValue::uinteger(rng());
    // The shift is between 1 and 63 bits, so the argument is at most 2^63 - 1 and the value no
    // lower than INT64_MIN. Anything lower would be written as a double and come back as a
    // different kind.
    case 1: return CborValue::negative(rng() >> (1 + rng() % 63));  // within 64-bit signed
    // The range is finite, which keeps out NaN and the infinities that would turn into null.
    case 2: return CborValue::floating(std::uniform_real_distribution<double>(-1e300, 1e300)(rng));
    case 3: {
      base::Bytes b(rng() % 40);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return CborValue::bytes(std::move(b));
    }
    case 4: {
      std::string s;
      // Mixes characters that JSON must escape (quote, backslash, newline, a control character)
      // with multi-byte ones. The 9 in the loop below is the number of pieces and has to change
      // with this list.
      static const char* const kPieces[] = {"a", "Z", "\"", "\\", "\n", "\x01", "\u00e9", "\u4e2d", "/"};
      for (std::size_t i = rng() % 12; i > 0; --i) s += kPieces[rng() % 9];
      return CborValue::text(s);
    }
    case 5: return CborValue::boolean(rng() % 2);
    case 6: return CborValue::null();
    case 7: {
      CborValue::Array a;
      for (std::size_t i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth - 1));
      return CborValue::array(std::move(a));
    }
    default: {
      CborValue::Map m;
      std::size_t n = 2 + rng() % 4;  // at least two keys: never buffer-shaped
      // n is 2 to 5 and shares no factor with 7, so the keys are distinct but not always sorted:
      // for n = 5 they are k0, k2, k4, k1, k3. Repeated keys would break the round trip, because
      // the writer keeps only the first.
      for (std::size_t i = 0; i < n; ++i) m.emplace_back(CborValue::text("k" + std::to_string(i * 7 % n)), random_value(rng, depth - 1));
      return CborValue::map(std::move(m));
    }
  }
}

TEST(JsonBridgeTest, RandomValuesRoundTrip) {
  // The fixed seed makes a failing document come up again on the next run.
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    CborValue v = random_value(rng, 4);
    auto written = value_to_json_text(v);
    ASSERT_TRUE(written.ok()) << v.debug() << ": " << written.error().text();
    auto back = json_text_to_value(written.value());
    ASSERT_TRUE(back.ok()) << written.value() << ": " << back.error().text();
    // Compares encodings, not the values directly, because the reader returns members in key order
    // while v may hold them in another.
    EXPECT_EQ(cbor::to_canonical_vec_unbounded(back.value()), cbor::to_canonical_vec_unbounded(v))
        << v.debug() << "\n" << back.value().debug();
  }
}

struct BufferLenCase {
  const char* name;
  std::string json_text;
  std::optional<std::size_t> len;
};

// The length is counted in bytes, so the four digits of "aB01" give 2. Everything that is not
// exactly a buffer object with valid hex gives nullopt, which keeps it apart from the empty
// buffer's 0.
TEST(JsonBridgeTest, BufferLen) {
  std::vector<BufferLenCase> cases = {
      {"empty", R"({"__buf":""})", 0},
      {"two bytes mixed case", R"({"__buf":"aB01"})", 2},
      {"odd", R"({"__buf":"abc"})", std::nullopt},
      {"not hex", R"({"__buf":"zz"})", std::nullopt},
      {"number", R"({"__buf":1})", std::nullopt},
      {"extra member", R"({"__buf":"00","a":1})", std::nullopt},
      {"other key", R"({"buf":"00"})", std::nullopt},
      {"string", R"("00")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer_len(Json::parse(c.json_text)), c.len) << c.name;
  }
}

}  // namespace
}  // namespace schema_validator
