// The `pattern` keyword of document schemas: an ECMAScript regular
// expression (no flags, unanchored search), run on RE2 so that matching takes
// time linear in the input whatever the pattern, with no backtracking.
//
// The ECMAScript syntax is translated into RE2's. Supported: literals and
// escapes (\t \n \v \f \r \0 \xHH \uHHHH \cX, escaped punctuation), `.`
// (anything but a line terminator), classes with ranges and negation
// (including [] and [^]), \d \w \s \D \W \S (ASCII, as before), \b \B, ^ $
// (start and end of the whole string), groups (capturing, (?:...) and
// (?<name>...)), alternation, and every quantifier, greedy or lazy, with
// counts up to kMaxPatternRepeat. A brace that does not form a count is a
// literal brace, and a quantifier applied to a quantified atom (`a++`)
// repeats it again. What RE2 cannot run in linear time is refused at compile
// time with the pattern in the error: backreferences (\1, \k<name>),
// lookahead and lookbehind; so are the escapes that only exist with the
// unicode flag (\p{..}, \u{..}) and anything ECMAScript itself rejects.
//
// Thread safety: a compiled pattern is immutable; `search` may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace schema_validator {

inline constexpr std::size_t kMaxPatternLength = 512;
inline constexpr std::size_t kMaxPatternRepeat = 1000;

class SchemaPattern {
 public:
  // The error text names the pattern and says what is wrong with it.
  static base::Result<SchemaPattern> compile(const std::string& source);

  // True when the pattern matches somewhere in `text` (UTF-8).
  bool search(std::string_view text) const;

  const std::string& source() const { return source_; }

 private:
  SchemaPattern(std::string source, std::shared_ptr<const re2::RE2> re) : source_(std::move(source)), re_(std::move(re)) {}
  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

// The RE2 form of an ECMAScript pattern, or why it has none (without the
// pattern itself, which SchemaPattern::compile adds). Exposed for tests.
base::Result<std::string> translate_pattern(std::string_view source);

}  // namespace schema_validator
