/*
 * Runs two tables of patterns through `SchemaPattern::compile`. Rows of the first must compile,
 * and the compiled object's `search` must then give the stated answer; rows of the second must
 * stop at compile, and only their error text is read. Patterns pass through C++ string escaping
 * before the compiler sees them, so `\\d` in a row is `\d` in the pattern, while `\xc3\xa9` puts
 * raw UTF-8 bytes there.
 */
#include "schema_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schema_validator {
namespace {

// `search` looks for a match anywhere in `text`, so `b+` succeeds on "abbbc"; a row that means the
// whole string has to carry `^` and `$` itself. `text` is a `std::string` so that it can hold a
// zero byte, which needs the constructor with an explicit length, as in the `\\0` row.
struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

// What ECMAScript says each pattern does, for the forms our declarations use
// and for each translated construct.
TEST(SchemaPatternTest, MatchesAsEcmaScriptDoes) {
  // Long enough that a backtracking matcher would not finish: for `(a+)+$` against 4096 letters
  // and a final "!", the number of ways to split the run doubles with each letter. A regression to
  // backtracking would therefore show as a test that hangs, not as a wrong answer.
  const std::string many_a(4096, 'a');
  const std::vector<MatchCase> cases = {
      // Forms declarations use.
      {"^[a-z0-9-]+$", "abc-12", true},
      {"^[a-z0-9-]+$", "abc_12", false},
      {"^[a-z]+$", "ABC", false},
      {"b+", "abbbc", true},
      {"^b", "ab", false},
      {"(ab)+", "xababy", true},
      {"^a{2,5}$", "aaaaa", true},
      {"^a{2,5}$", "aaaaaa", false},
      {"^a{2}$", "aa", true},
      {"^a{2,}$", "aaaaaaaa", true},
      {"x|y", "--y", true},
      {"^(?:a|b)c$", "bc", true},
      {"^[(+]*$", "(+(", true},
      {"^\\d{3}-\\d{4}$", "555-1234", true},
      {"^\\d{3}-\\d{4}$", "555-12345", false},
      {"a+?b", "aaab", true},
      {"^\\w+@\\w+\\.\\w+$", "me@host.org", true},
      {"^#[0-9a-fA-F]{6}$", "#00ff7A", true},
      // Nested and stacked quantifiers run, and give ECMAScript's answers.
      {"^a+++$", many_a, true},
      {"^a+++$", many_a + "A", false},
      {"(a+)+$", many_a + "!", false},
      {"(a+)+$", "b" + many_a, true},
      {"(a|aa)*b", many_a, false},
      {"(a|aa)*b", many_a + "b", true},
      {"^a**$", "", true},
      {"^a?+*$", "aaa", true},
      // A brace that is not a count is a literal.
      {"a{1,99999999999999999999,}", "a{1,99999999999999999999,}", true},
      {"a{1,99999999999999999999,}", "aa", false},
      {"^x{,3}$", "x{,3}", true},
      {"^{}$", "{}", true},
      {"^a}$", "a}", true},
      {"^]$", "]", true},
      // `.` stops at line terminators; [^] does not; [] matches nothing.
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\xe2\x80\xa8", false},
      {"^.$", "\xc3\xa9", true},
      {"^[^]$", "\n", true},
      {"[]", "anything", false},
      {"^[]a]$", "a", false},
      // ^ and $ are the ends of the string, not of a line.
      {"^b$", "a\nb", false},
      {"a$", "a\n", false},
      // Escapes.
      {"^\\s+$", " \t\n\v\f\r", true},
      {"^\\S+$", "ab c", false},
      {"^[\\s,]+$", " , ", true},
      {"^[^\\S]$", "\t", true},
      {"^\\u00e9$", "\xc3\xa9", true},
      {"^\\uD83D\\uDE00$", "\xf0\x9f\x98\x80", true},
      {"^\\x41\\cJ\\0$", std::string("A\n\0", 3), true},
      {"^\\/\\.\\-$", "/.-", true},
      {"^[\\b]$", "\b", true},
      {"^[\\]\\\\]+$", "]\\", true},
      {"^[a\\-z]+$", "-az", true},
      {"^[a\\-z]+$", "b", false},
      {"^[[]$", "[", true},
      {"^[a^]$", "^", true},
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "afoob", false},
      {"\\Bo", "foo", true},
      {"^\xc3\xa9+$", "\xc3\xa9\xc3\xa9", true},
      {"^(?<word>\\w+)$", "name", true},
      {"^(?<$x1>a)$", "a", true},
  };
  for (const auto& c : cases) {
    auto p = SchemaPattern::compile(c.pattern);
    // A fatal assertion, because the next line dereferences `p`. It also ends the test, so rows
    // after the first pattern that fails to compile are not reached.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().text;
    // The subject is cut to 40 bytes to keep the 4096-letter rows from flooding the failure
    // message; shorter subjects are printed whole.
    EXPECT_EQ(p->search(c.text), c.matches) << c.pattern << " on \"" << c.text.substr(0, 40) << "\"";
  }
}

// `fragment` is the part of the message after the quoted pattern, and its opening words carry the
// distinction under test: "is refused" for a construct or size that is not supported, "is not a
// valid regular expression" for a pattern that is malformed.
struct RefuseCase {
  std::string pattern;
  std::string fragment;
};

// Backtracking constructs are refused, and so is what is not ECMAScript; the
// error quotes the pattern.
TEST(SchemaPatternTest, RefusesAtCompileNamingThePattern) {
  // Several rows sit just past a limit: 1001 repetitions against 1000, and 513 bytes against 512.
  // The nested rows keep each single count within the limit and fail on the product instead: eight
  // levels of `{9}` ask for 9^8 = 43,046,721 copies of `a`.
  const std::vector<RefuseCase> cases = {
      {"(a)\\1", "is refused: backreferences are not supported"},
      {"(?<n>a)\\k<n>", "is refused: backreferences are not supported"},
      {"[\\1]", "is refused: backreferences are not supported"},
      {"a(?=b)", "is refused: lookahead `(?=` is not supported"},
      {"a(?!b)", "is refused: lookahead `(?!` is not supported"},
      {"(?<=a)b", "is refused: lookbehind `(?<=` is not supported"},
      {"(?<!a)b", "is refused: lookbehind `(?<!` is not supported"},
      {"a{5000}", "is refused: repetition count above 1000 in `{5000}`"},
      {"a{1,1001}", "is refused: repetition count above 1000"},
      {"((a{1000}){1000}){1000}", "is refused: too large once its repetitions are expanded"},
      {"(((((((a{9}){9}){9}){9}){9}){9}){9}){9}", "is refused: too large once its repetitions are expanded"},
      {"\\p{L}", "is refused: unsupported escape `\\p`"},
      {"\\u{41}", "is refused: `\\u` must be followed by four hex digits"},
      {"\\uD800", "is refused: a lone surrogate"},
      {"\\x4", "is refused: `\\x` must be followed by two hex digits"},
      {"\\c1", "is refused: `\\c` must be followed by a letter"},
      {"\\012", "is refused: octal escapes are not supported"},
      {"\\q", "is refused: unsupported escape `\\q`"},
      {std::string(513, 'a'), "is refused: longer than 512 bytes"},
      {"(", "is not a valid regular expression: unterminated group"},
      {"a)", "is not a valid regular expression: unmatched `)`"},
      {"[a", "is not a valid regular expression: unterminated character class"},
      {"a\\", "is not a valid regular expression: `\\` at the end of the pattern"},
      {"*a", "is not a valid regular expression: nothing to repeat before `*`"},
      {"^*", "is not a valid regular expression: nothing to repeat"},
      {"a|?", "is not a valid regular expression: nothing to repeat"},
      {"a{3,1}", "is not a valid regular expression: numbers out of order in `{3,1}`"},
      {"(?i)a", "is not a valid regular expression: invalid group `(?i`"},
      {"(?<1>a)", "is not a valid regular expression: invalid group name `1`"},
      {"[z-a]", "is not a valid regular expression"},
      {"\xff", "is not a valid regular expression"},
  };
  for (const auto& c : cases) {
    auto p = SchemaPattern::compile(c.pattern);
    ASSERT_FALSE(p.ok()) << c.pattern;
    const std::string& text = p.error().text;
    // `rfind` with position 0 can match only at the start, so this is a prefix test: the message
    // must open with the pattern, unaltered and in quotes, followed by a space.
    EXPECT_EQ(text.rfind("\"" + c.pattern + "\" ", 0), 0u) << c.pattern << ": " << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.pattern << ": " << text;
  }
}

}  // namespace
}  // namespace schema_validator
