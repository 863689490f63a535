/*
 * Checks that message texts parse into trees of parts, that those trees render with arguments, and
 * that plural categories follow the locale. Rendering tests send text through the parser and then
 * the formatter, so an expected string covers both stages. Parser tests stop after the first stage
 * and compare either a compact picture of the tree or the exact error text. The category tests
 * call the locale rules directly with numbers. The tests are mostly tables of cases walked by a
 * loop and share no mutable state, so their order does not matter.
 */
#include "i18n/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace i18n;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Has no "few" or "many" arm, so a count of 5 in Russian, whose category is "many", must land on
// "other".
const char* const kFold = "{count, plural, one {# new message} other {# new messages}}";

// Runs a message through parser and formatter. A parse failure is returned as text, so the
// caller's comparison fails with the reason in view and the result is not dereferenced without a
// value. Passing nullopt says that no plural surrounds the message, so there is no current number
// for a "#" at the top level.
std::string render(std::string_view text, const std::vector<MessageArg>& args,
                   std::string_view locale = "en") {
  auto parts = parse_message(text);
  if (!parts.ok()) return "parse error: " + parts.error().text;
  std::string out;
  format_message(*parts, args, locale, std::nullopt, out);
  return out;
}

// A compact picture of parsed parts: L(text) H A(name) P(name|sel:...|...) S(...).
std::string describe(const std::vector<MessagePart>& parts) {
  std::string s;
  // Literal text is copied in without escaping, so text that itself holds ")" or "|" would make
  // the picture ambiguous.
  for (const MessagePart& p : parts) {
    switch (p.kind) {
      case MessagePart::Kind::Literal: s += "L(" + p.text + ")"; break;
      case MessagePart::Kind::Hash: s += "H"; break;
      case MessagePart::Kind::Argument: s += "A(" + p.text + ")"; break;
      case MessagePart::Kind::Plural:
      case MessagePart::Kind::Select:
        // Plural and select parts have the same shape, a name plus arms, and differ here just in
        // the leading letter.
        s += (p.kind == MessagePart::Kind::Plural ? "P(" : "S(") + p.text;
        // Arms are described recursively and in source order. An arm with no parts leaves nothing
        // after its colon, so "{n,plural,other{}}" becomes "P(n|other:)".
        for (const MessageArm& arm : p.arms) s += "|" + arm.selector + ":" + describe(arm.parts);
        s += ")";
        break;
    }
  }
  return s;
}

// The locale comes last and has a default, so a row may leave it out and be rendered as English.
struct RenderCase {
  const char* message;
  std::vector<MessageArg> args;
  const char* expected;
  const char* locale = "en";
};

// Uses a non-fatal expectation, so one wrong row does not hide the results of the rows after it.
void check_renders(const std::vector<RenderCase>& cases) {
  for (const RenderCase& c : cases)
    EXPECT_EQ(render(c.message, c.args, c.locale), c.expected) << c.message << " in " << c.locale;
}

}  // namespace

TEST(FormatMessage, RendersPlaceholdersChoicesAndHash) {
  const char* comments = "{n, plural, =0 {No comments} one {# comment} other {# comments}}";
  // In "{{role}}" the outer braces delimit the arm and the inner pair is a placeholder. An
  // unlisted role therefore prints its own value, and a missing one takes "other" and prints
  // "{role}".
  const char* role = "{role, select, admin {admin} member {member} other {{role}}}";
  // The "#" inside the inner select still means the enclosing plural's number: with n = 3 and k =
  // "a" the outer "#" and the inner one both give 3. A select with no plural around it keeps "#"
  // as plain text.
  const char* nested = "{n, plural, other {# {k, select, a {#} other {z}}}}";
  // A count that is missing or is not numeric text counts as 0, which gives "0 new messages" in
  // English. A missing plain placeholder is instead left standing in its braces.
  check_renders({
      {kFold, {{"count", 1.0}}, "1 new message"},
      {kFold, {{"count", 1.5}}, "1.5 new messages"},
      {kFold, {{"count", std::string("2")}}, "2 new messages"},
      {kFold, {{"count", std::string("x")}}, "0 new messages"},
      {kFold, {}, "0 new messages"},
      {comments, {{"n", 0.0}}, "No comments"},
      {comments, {{"n", 1.0}}, "1 comment"},
      {comments, {{"n", 5.0}}, "5 comments"},
      {role, {{"role", std::string("admin")}}, "admin"},
      {role, {{"role", std::string("owner")}}, "owner"},
      {role, {}, "{role}"},
      {"New message in {title}", {}, "New message in {title}"},
      {nested, {{"n", 3.0}, {"k", std::string("a")}}, "3 3"},
      {nested, {{"n", 3.0}, {"k", std::string("b")}}, "3 z"},
      {"# {n}", {{"n", 4.0}}, "# 4"},
      {"{n, select, other {#}}", {{"n", 4.0}}, "#"},
      {"Don't '{name}'", {{"name", std::string("Ann")}}, "Don't 'Ann'"},
      // A number picks a select arm by its rendering.
      {"{k, select, 1 {first} other {rest}}", {{"k", 1.0}}, "first"},
      {"{k, select, 1 {first} other {rest}}", {{"k", 2.5}}, "rest"},
      // Arms are chosen with the catalogue's language.
      {kFold, {{"count", 0.0}}, "0 new message", "fr"},
      {"{n, plural, one {a} few {b} many {c} other {d}}", {{"n", 22.0}}, "b", "ru"},
      // A category without an arm falls to "other".
      {kFold, {{"count", 5.0}}, "5 new messages", "ru"},
  });
}

TEST(FormatMessage, ArgumentsAreUsedAsGiven) {
  const char* arm = "{n, plural, other {# {a}}}";
  // With count given as both 1 and 5, the first value decides the arm as well as the "#", hence "1
  // new message".
  check_renders({
      // The first argument of a name wins; unnamed ones are ignored.
      {"{a}", {{"a", std::string("first")}, {"a", std::string("second")}, {"z", 1.0}}, "first"},
      {kFold, {{"count", 1.0}, {"count", 5.0}}, "1 new message"},
      // Values are never read as message format, not even inside a plural arm.
      {"{a}", {{"a", std::string("{b} # }")}}, "{b} # }"},
      {arm, {{"n", 2.0}, {"a", std::string("{b} # }")}}, "2 {b} # }"},
      // Names match by exact bytes.
      {"{a}", {{"A", std::string("x")}}, "{a}"},
      // A number in a plain placeholder renders as "#" does.
      {"{a}", {{"a", 1000000.0}}, "1000000"},
      {"{a}", {{"a", 1e21}}, "1000000000000000000000"},
  });
}

TEST(FormatMessage, HashShowsTheCurrentValueOrItself) {
  // An arm's parts rendered on their own, as a caller holding them may do.
  auto parts = parse_message("{n, plural, other {[#]}}");
  // Must be fatal, because the next line dereferences the result.
  ASSERT_TRUE(parts.ok());
  // Refers into the parsed tree, so the parse result has to outlive it.
  const std::vector<MessagePart>& arm = (*parts)[0].arms[0].parts;
  std::string out;
  // The formatter appends to the output and does not clear it, so the two calls build one string:
  // without a number the "#" stays as it is, and with 2.5 it is replaced.
  format_message(arm, {}, "en", std::nullopt, out);
  format_message(arm, {}, "en", 2.5, out);
  EXPECT_EQ(out, "[#][2.5]");
}

TEST(FormatMessage, NumbersRenderShortestWithoutExponent) {
  struct Case {
    double value;
    const char* expected;
  };
  // Shortest digits are those that read back to the same double, not its exact value: 2^60 is
  // 1152921504606846976 but prints as 1152921504606847000. Negative zero keeps its sign, while NaN
  // loses it.
  const Case cases[] = {
      {3, "3"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      // Beyond 2^53: the shortest round-trip digits, padded with zeros.
      {1e23, "100000000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {-1152921504606846976.0, "-1152921504606847000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {9007199254740994.0, "9007199254740994"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1e-7, "0.0000001"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    const std::vector<MessageArg> args{{"v", c.value}};
    EXPECT_EQ(render("{v}", args), c.expected) << c.expected;
    // The same value goes through "#" as well, so both ways of printing a number must agree.
    EXPECT_EQ(render("{v, plural, other {#}}", args), c.expected) << c.expected;
  }
  const std::vector<MessageArg> largest{{"v", std::numeric_limits<double>::max()}};
  // The largest double is 1.7976931348623157e308: 17 digits followed by 308 - 16 = 292 zeros.
  EXPECT_EQ(render("{v}", largest), "17976931348623157" + std::string(292, '0'));

  // The longest renderings there are.
  const std::string tiny = render("{v}", {{"v", std::numeric_limits<double>::denorm_min()}});
  // The smallest positive double has the shortest form 5e-324, so its one digit stands at the
  // 324th decimal place: "0." plus 324 digits makes 326 characters.
  EXPECT_EQ(tiny.size(), 326u);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  const std::string huge = render("{v}", {{"v", -std::numeric_limits<double>::max()}});
  // 309 digits and the minus sign.
  EXPECT_EQ(huge.size(), 310u);
  EXPECT_EQ(huge.substr(0, 18), "-17976931348623157");
}

TEST(FormatMessage, ExactArmsMatchTheRenderedNumber) {
  // An exact arm is compared as text with the rendered number, and is tried before the category.
  // The text "1.0" is read as 1 and rendered "1", so it matches "=1". The value -1 renders "-1"
  // and misses it, yet still has category "one". "=01" cannot match, as no number renders with
  // that leading zero.
  const char* msg = "{n, plural, =1 {exact} one {one} other {other}}";
  check_renders({
      {msg, {{"n", 1.0}}, "exact"},
      {msg, {{"n", std::string("1.0")}}, "exact"},
      {msg, {{"n", -1.0}}, "one"},
      {msg, {{"n", 2.5}}, "other"},
      {"{n, plural, =01 {zero-one} other {other}}", {{"n", 1.0}}, "other"},
      {"{n, plural, =0 {none} other {#}}", {}, "none"},
      {"{n, plural, =2 {two} other {#}}", {{"n", std::string("2e0")}}, "two"},
  });
}

TEST(FormatMessage, TextArgumentsAsCounts) {
  const char* msg = "{n, plural, one {one} other {other #}}";
  struct Case {
    const char* text;
    const char* expected;
  };
  // The whole text must be a number, in decimal or exponent form or a spelling of infinity or NaN
  // in either letter case; otherwise the count is 0. A stray space, a hex prefix or a digit
  // separator is enough to refuse it. "10E-1" is read as 1 and so takes "one", while "-2.5e+1"
  // shows -25.
  const Case cases[] = {
      {"+1", "one"},           {"1e0", "one"},          {"1.", "one"},
      {"-1", "one"},           {"1.0", "one"},          {"10E-1", "one"},
      {".5", "other 0.5"},     {"-2.5e+1", "other -25"}, {"007", "other 7"},
      {" 1", "other 0"},       {"1 ", "other 0"},       {"0x1", "other 0"},
      {"1_0", "other 0"},      {"1e", "other 0"},       {"+-1", "other 0"},
      {"nan(1)", "other 0"},   {"", "other 0"},         {".", "other 0"},
      {"1,5", "other 0"},      {"e5", "other 0"},       {"infinit", "other 0"},
      {"Infinity", "other inf"}, {"-INF", "other -inf"}, {"NAN", "other NaN"},
      // Beyond the range of a double: what reading the text rounds to.
      {"1e400", "other inf"},  {"-1e-400", "other -0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render(msg, {{"n", std::string(c.text)}}), c.expected) << '"' << c.text << '"';
}

TEST(ParseMessage, BuildsParts) {
  struct Case {
    const char* message;
    const char* parts;
  };
  // Some literals are split, as in "a\xff" "b", because a hex escape swallows every hex digit
  // after it and would take the "b" too. A "#" becomes a hash part where a plural encloses it, and
  // is literal text elsewhere.
  const Case cases[] = {
      {"", ""},
      {"plain # text's", "L(plain # text's)"},
      {"a {b} c", "L(a )A(b)L( c)"},
      {"{ n }", "A(n)"},
      {"x {n, plural, =0 {z} other {# x}} y", "L(x )P(n|=0:L(z)|other:HL( x))L( y)"},
      {"{n,plural,other{}}", "P(n|other:)"},
      {"{n, plural, other {{k, select, a {#} other {{v}}}}}",
       "P(n|other:S(k|a:H|other:A(v)))"},
      {"{k, select, other {#}}", "S(k|other:L(#))"},
      // Whitespace is skipped around names, types and selectors, and kept in arm texts.
      {"{\u3000n\u00a0,\u3000plural\u00a0,\u2028one\u00a0{\u3000#\u00a0}\tother {x}\u3000}",
       "P(n|one:L(\u3000)HL(\u00a0)|other:L(x))"},
      {"{\u0085n\u205f}", "A(n)"},
      // Each byte that starts no valid sequence reads as U+FFFD.
      {"a\xff" "b\xe2\x82" "c\xed\xa0\x80", "L(a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd)"},
      {"\xf0\x9f\x98\x80 \xc0\xaf", "L(\U0001F600 \ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    auto parts = parse_message(c.message);
    // Fatal, since the parts are dereferenced next; the error text is read just when the check
    // fails.
    ASSERT_TRUE(parts.ok()) << c.message << ": " << parts.error().text;
    EXPECT_EQ(describe(*parts), c.parts) << c.message;
  }
}

TEST(ParseMessage, RefusesMalformedTextsWithPosition) {
  struct Case {
    const char* message;
    const char* error;
  };
  // Positions start at 0, and a text that ends too early is reported at its length: "{n, plural,
  // other {x" has 20 characters and fails at 20. In "Hyvää {" the position is 7, though the text
  // is 9 bytes long. Faults about a whole choice, such as a missing "other" or a repeated
  // selector, name the argument or selector and give no position.
  const Case cases[] = {
      {"Hello {", "expected an argument name at 7"},
      {"a}b", "unexpected '}' at 1"},
      {"{n plural}", "expected ',' at 3"},
      {"{n, number}", "unknown argument type 'number' (only plural, select)"},
      {"{n, plural, one {x}}", "{n, plural, \u2026} needs an 'other' case"},
      {"{n, plural, one {x} other {y}", "unclosed {n, plural, \u2026}"},
      {"{n, plural, =x {a} other {b}}", "expected digits after '=' at 14"},
      {"{n, plural, one {a} one {b} other {c}}", "duplicate selector 'one'"},
      {"{n, plural, {a} other {b}}", "expected a selector at 12"},
      // Positions count scalar values, not bytes.
      {"Hyv\u00e4\u00e4 {", "expected an argument name at 7"},
      {"\u00e4}", "unexpected '}' at 1"},
      {"\U0001F600}", "unexpected '}' at 1"},
      {"\xe2\x82{", "expected an argument name at 3"},
      {"{n\u00e4me}", "expected ',' at 2"},
      {"{n, plural, other {x", "expected '}' at 20"},
      {"{\u00e4, plural, other {\u00e4\u00e4", "expected an argument name at 1"},
      {"{n, plural, other {\u00e4\u00e4", "expected '}' at 21"},
      {"{n,}", "unknown argument type '' (only plural, select)"},
      {"{n, Plural, other {x}}", "unknown argument type 'Plural' (only plural, select)"},
      {"{n, select, a {x}}", "{n, select, \u2026} needs an 'other' case"},
      {"{n, select, a {x}", "unclosed {n, select, \u2026}"},
      {"{n, plural,", "unclosed {n, plural, \u2026}"},
      {"{n, plural,}", "{n, plural, \u2026} needs an 'other' case"},
      {"{n", "expected ',' at 2"},
      {"{}", "expected an argument name at 1"},
      {"{n, plural one {a}}", "expected ',' at 11"},
      {"{n, plural, other}", "expected '{' at 17"},
      {"{n, plural, other x}", "expected '{' at 18"},
      {"{n, plural, = {a} other {b}}", "expected digits after '=' at 13"},
      {"{n, plural, =5a {a} other {b}}", "expected digits after '=' at 15"},
      {"{n, plural, =0 {a} =0 {b} other {c}}", "duplicate selector '=0'"},
      {"{n, plural, other {a} other {b}}", "duplicate selector 'other'"},
      {"{n, plural, other {a}}}", "unexpected '}' at 22"},
      // Faults inside arms are reported as they are.
      {"{n, plural, other {{}}}", "expected an argument name at 20"},
      {"{n, plural, other {{k, select, a {x}}}}", "{k, select, \u2026} needs an 'other' case"},
  };
  for (const Case& c : cases) {
    auto parts = parse_message(c.message);
    // Stops the test if a malformed text was accepted, as there would be no error to read.
    ASSERT_FALSE(parts.ok()) << c.message;
    EXPECT_EQ(parts.error().text, c.error) << c.message;
  }
}

TEST(PluralCategory, FollowsTheLanguageTable) {
  struct Case {
    const char* locale;
    double n;
    const char* category;
  };
  // Locale tags match regardless of letter case and with "-" or "_", so "PT_pt" acts as "pt-PT",
  // which differs from plain "pt" at 0. An empty tag gives the English results. The sign is
  // ignored: -1 is "one" in English. In Russian the last two digits matter, so 21 is "one" but 11
  // and 111 are "many". The Spanish "many" needs a whole multiple of a million: 1000000 qualifies,
  // 1500000 and 1000000.5 do not.
  const Case cases[] = {
      {"ru", 1, "one"},     {"ru", 21, "one"},      {"ru", 101, "one"},
      {"ru", 2, "few"},     {"ru", 22, "few"},      {"ru", 0, "many"},
      {"ru", 5, "many"},    {"ru", 11, "many"},     {"ru", 12, "many"},
      {"ru", 111, "many"},  {"ru", 1.5, "other"},   {"uk", 14, "many"},
      {"pl", 1, "one"},     {"pl", 21, "many"},     {"pl", 22, "few"},
      {"pl", 0.5, "other"}, {"pl", kNaN, "other"},
      {"fr", 0, "one"},     {"fr", 0.5, "one"},     {"fr", 1.5, "one"},
      {"fr", 2, "other"},   {"fr", 1000000, "many"}, {"fr", kNaN, "one"},
      {"fr", kInf, "other"},
      {"pt-PT", 0, "other"}, {"pt-PT", 1, "one"},   {"pt-PT", 1.5, "other"},
      {"pt-PT", 1000000, "many"}, {"PT_pt", 0, "other"}, {"pt_PT", 2000000, "many"},
      {"pt", 0, "one"},     {"pt-BR", 1.5, "one"},  {"pt", 1000000, "many"},
      {"es", 1, "one"},     {"es", 1000000, "many"}, {"it", 1.5, "other"},
      {"es", 1500000, "other"}, {"es", 1000000.5, "other"},
      {"ja", 1, "other"},   {"zh-Hant", 1, "other"},
      {"fi_FI", 1, "one"},  {"fi_FI", 0, "other"},  {"en-GB", 1, "one"},
      {"en-GB", 0, "other"}, {"EN", 1, "one"},
      {"en", 1000000, "other"}, {"en", -1, "one"}, {"en", 1.000001, "other"},
      {"en", 1.5, "other"}, {"en", kInf, "other"},  {"en", 2, "other"},
      {"", 1, "one"},       {"", 0, "other"},       {"-", 1, "one"},
      // Beyond 2^64 the integer part counts as its largest value.
      {"ru", 1e30, "many"}, {"fr", 1e30, "other"},
  };
  // The locale is printed in quotes so that a failure with the empty tag can still be recognised.
  for (const Case& c : cases)
    EXPECT_EQ(plural_category(c.locale, c.n), c.category) << '"' << c.locale << "\" " << c.n;
}
