// The message format of every catalogue text: literal text with named
// placeholders ({name}), plural and select choices ({n, plural, one {...}
// other {...}}, {role, select, admin {...} other {...}}), exact-number arms
// (=0) and "#", which inside a plural arm stands for the counted number.
// There is no quoting: an apostrophe is plain text, and a literal "{" or "}"
// cannot be written.
//
// parse_message turns a text into parts once; format_message renders parts
// with the caller's arguments and never fails (a missing argument stays
// visible as its placeholder, an unreadable count is 0). Argument values are
// appended as they are and never read as message format, so text from a peer
// cannot add placeholders.
//
// Positions in parse errors count Unicode scalar values, not bytes; a byte
// that starts no valid UTF-8 sequence counts as one U+FFFD.
//
// Thread safety: no shared state; every function may run on any number of
// threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace i18n {

// A text or a number; whole counts are passed as numbers.
using ArgValue = std::variant<std::string, double>;

// One named argument. Of several with the same name the first is used.
struct MessageArg {
  std::string name;
  ArgValue value;
};

struct MessageArm;

struct MessagePart {
  enum class Kind { Literal, Hash, Argument, Plural, Select };
  Kind kind = Kind::Literal;
  // Literal: the text (UTF-8). Argument, Plural, Select: the argument name.
  std::string text;
  // Plural and Select: the arms in the order written, one of them "other".
  std::vector<MessageArm> arms;
};

struct MessageArm {
  // An identifier (a plural category, a select value, "other") or "=" and
  // decimal digits as written ("=0"; "=01" never matches a number).
  std::string selector;
  std::vector<MessagePart> parts;
};

// Parses a message text. The error text names the first fault, for example
// "expected an argument name at 7" or "{n, plural, …} needs an 'other' case".
base::Result<std::vector<MessagePart>> parse_message(std::string_view text);

// Appends the rendering of `parts` to `out`. `locale` picks the plural rules;
// `plural_value` is the number "#" shows (absent outside any plural, where a
// Hash part renders as "#").
void format_message(std::span<const MessagePart> parts, std::span<const MessageArg> args,
                    std::string_view locale, std::optional<double> plural_value,
                    std::string& out);

// The plural category of `n` in the language of `locale` ("en", "pt-PT",
// "fi_FI"; case does not matter): "one", "few", "many" or "other".
std::string_view plural_category(std::string_view locale, double n);

}  // namespace i18n
