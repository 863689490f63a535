/*
 * Lets ECMAScript regular expressions run on RE2, which searches in linear time. translate_pattern
 * checks the length and has a Translator rewrite the pattern in one pass from left to right;
 * SchemaPattern::compile then hands the result to RE2, and search runs it. Constructs with no RE2
 * counterpart, such as lookaround and backreferences, are refused rather than approximated. Errors
 * keep two codes apart, for a pattern that is malformed and for one that is merely not supported.
 */
#include "schema_pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace schema_validator {
namespace {

// Error codes of translate_pattern: the pattern is not ECMAScript at all, or
// it is but uses what cannot run in linear time (or is not carried over).
constexpr int64_t kInvalid = 1;
constexpr int64_t kUnsupported = 2;

base::Error invalid(std::string why) { return base::Error(std::move(why), kInvalid); }
base::Error unsupported(std::string why) { return base::Error(std::move(why), kUnsupported); }

// ECMAScript's WhiteSpace and LineTerminator as they matched before: ASCII.
constexpr const char* kSpaceClass = "[:space:]";
// Both space classes come without outer brackets so that they can be placed inside a class;
// common_escape adds the brackets when they stand alone.
constexpr const char* kNonSpaceClass = "[:^space:]";
// ECMAScript's `.` stops at four line terminators, while RE2's own `.` leaves out only the
// newline.
constexpr const char* kAnyButLineEnd = "[^\\n\\r\\x{2028}\\x{2029}]";
constexpr const char* kAnything = "[\\x{0}-\\x{10FFFF}]";
// An empty class has to be spelled as the complement of everything, since RE2 takes a `]` right
// after `[` as a literal.
constexpr const char* kNothing = "[^\\x{0}-\\x{10FFFF}]";

// Returns -1 for anything that is not a hex digit; callers test for that before they use the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Written as a numeric escape, a character has no syntactic meaning inside or outside a class: a
// star comes out as `\x{2A}`. Eight hex digits, the most a uint32_t needs, fit the buffer.
std::string code_point(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything broken,
// which RE2 then refuses as invalid UTF-8).
std::size_t utf8_length(unsigned char lead) {
  // 0xC0, 0xC1 and everything from 0xF5 up never start a valid sequence, so they fall through to
  // 1, as continuation bytes do.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Holds the state of one pass. i_ is the next unread byte of the pattern and out_ the RE2 text so
// far. last_ tells whether a quantifier may follow, and atom_start_ where in out_ the atom it
// would apply to begins. An object serves for one run, as nothing is reset.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  base::Result<std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      switch (c) {
        case '^':
        case '$':
          out_ += c;
          ++i_;
          // With no atom before it, a quantifier right after an anchor, as in `^*`, is refused by
          // quantify.
          last_ = Last::None;
          break;
        case '|':
          out_ += '|';
          ++i_;
          last_ = Last::None;
          break;
        case '(':
          if (auto e = open_group()) return *e;
          break;
        case ')':
          if (groups_.empty()) return invalid("unmatched `)`");
          out_ += ')';
          ++i_;
          // The closed group as a whole becomes the atom, so a repeated quantifier wraps it from
          // its opening parenthesis on.
          atom_start_ = groups_.back();
          groups_.pop_back();
          last_ = Last::Atom;
          break;
        case '*':
        case '+':
        case '?':
          ++i_;
          if (auto e = quantify(std::string(1, c))) return *e;
          break;
        case '{': {
          auto counted = read_count();
          if (!counted) return counted.error();
          if (counted->empty()) {
            // Not a count: a literal brace.
            begin_atom();
            out_ += "\\{";
            ++i_;
          } else if (auto e = quantify(*counted)) {
            return *e;
          }
          break;
        }
        case '}':
        case ']':
          // Outside a class a lone `}` or `]` is a literal; the backslash makes sure RE2 reads it
          // as one.
          begin_atom();
          out_ += '\\';
          out_ += c;
          ++i_;
          break;
        case '.':
          begin_atom();
          out_ += kAnyButLineEnd;
          ++i_;
          break;
        case '[':
          if (auto e = character_class()) return *e;
          break;
        case '\\':
          if (auto e = escape()) return *e;
          break;
        default:
          begin_atom();
          copy_character();
          break;
      }
    }
    if (!groups_.empty()) return invalid("unterminated group");
    return out_;
  }

 private:
  enum class Last { None, Atom, Quantified };

  void begin_atom() {
    atom_start_ = out_.size();
    last_ = Last::Atom;
  }

  // Copies one character of the pattern, a whole UTF-8 sequence.
  void copy_character() {
    // Cut to what is left of the pattern, so a truncated sequence at the end does not read past
    // it.
    std::size_t n = std::min(utf8_length(static_cast<unsigned char>(p_[i_])), p_.size() - i_);
    out_.append(p_.substr(i_, n));
    i_ += n;
  }

  // Appends the quantifier q, whose text the caller has already moved past; a following `?` is
  // taken in here.
  std::optional<base::Error> quantify(std::string q) {
    if (last_ == Last::None) return invalid("nothing to repeat before `" + q + "`");
    if (i_ < p_.size() && p_[i_] == '?') {
      q += '?';  // lazy; for a yes/no search only the language counts
      ++i_;
    }
    // RE2 refuses stacked quantifiers, so what is there gets wrapped first: for `a++`, out_ is
    // `a+`, becomes `(?:a+)` and ends as `(?:a+)+`. The insertion leaves the offsets in groups_
    // valid, because every group still open starts before the atom.
    if (last_ == Last::Quantified) {
      // `a++` and the like: the quantified atom is repeated again.
      out_.insert(atom_start_, "(?:");
      out_ += ')';
    }
    out_ += q;
    last_ = Last::Quantified;
    return std::nullopt;
  }

  // At `{`: the RE2 form of a count ({n}, {n,} or {n,m}) and the position
  // moved past it, or an empty string (position unchanged) when the brace
  // starts no count.
  base::Result<std::string> read_count() {
    std::size_t j = i_ + 1;
    auto number = [&]() -> std::optional<uint64_t> {
      if (j >= p_.size() || !is_digit(p_[j])) return std::nullopt;
      uint64_t n = 0;
      while (j < p_.size() && is_digit(p_[j])) {
        // The cap keeps a long run of digits from overflowing. A capped number is still refused as
        // too large, as long as kMaxPatternRepeat is below 2^40.
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(p_[j] - '0'), uint64_t{1} << 40);
        ++j;
      }
      return n;
    };
    auto low = number();
    // Only the local j has moved so far, so i_ still points at the brace and the caller can copy
    // it as a literal. `{,5}` ends up here.
    if (!low) return std::string();
    std::optional<uint64_t> high = low;
    bool open = false;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      high = number();
      open = !high;
    }
    // Comes before the limits are checked: without a closing brace this is plain text, however
    // large the number.
    if (j >= p_.size() || p_[j] != '}') return std::string();
    const std::string text(p_.substr(i_, j + 1 - i_));
    if (*low > kMaxPatternRepeat || (high && *high > kMaxPatternRepeat)) {
      return unsupported("repetition count above " + std::to_string(kMaxPatternRepeat) + " in `" + text + "`");
    }
    if (high && *high < *low) return invalid("numbers out of order in `" + text + "`");
    i_ = j + 1;
    // Rebuilt from the numbers, which drops leading zeros and shortens equal bounds: `{02,2}`
    // becomes `{2}`, and `{3,}` stays open.
    std::string q = "{" + std::to_string(*low);
    if (open) {
      q += ",";
    } else if (*high != *low) {
      q += "," + std::to_string(*high);
    }
    return q + "}";
  }

  // Every accepted group is written as a non-capturing one, since a search needs no captures.
  // Lookbehind has to be tested before named groups because both begin with `(?<`.
  std::optional<base::Error> open_group() {
    const std::string_view rest = p_.substr(i_);
    std::size_t skip = 1;
    if (rest.starts_with("(?")) {
      if (rest.starts_with("(?:")) {
        skip = 3;
      } else if (rest.starts_with("(?=") || rest.starts_with("(?!")) {
        return unsupported("lookahead `" + std::string(rest.substr(0, 3)) + "` is not supported");
      } else if (rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
        return unsupported("lookbehind `" + std::string(rest.substr(0, 4)) + "` is not supported");
      } else if (rest.starts_with("(?<")) {
        // A named group; the name matters only to backreferences.
        std::size_t end = rest.find('>');
        if (end == std::string_view::npos || end == 3) return invalid("unterminated group name");
        for (std::size_t k = 3; k < end; ++k) {
          const char n = rest[k];
          if (!(is_ascii_letter(n) || n == '_' || n == '$' || (k > 3 && is_digit(n)))) {
            return invalid("invalid group name `" + std::string(rest.substr(3, end - 3)) + "`");
          }
        }
        // Skips the name together with its `>`: in `(?<a1>x)` the `>` is at index 5, so 6 bytes
        // are passed and reading goes on at `x`.
        skip = end + 1;
      } else {
        return invalid("invalid group `" + std::string(rest.substr(0, 3)) + "`");
      }
    }
    // Stored before the parenthesis is appended, so the offset points at the parenthesis itself.
    groups_.push_back(out_.size());
    out_ += "(?:";
    i_ += skip;
    last_ = Last::None;
    return std::nullopt;
  }

  // An escape valid both inside and outside a class, appended as RE2 text;
  // `in_class` selects the class forms. i_ is at the backslash.
  std::optional<base::Error> common_escape(bool in_class) {
    if (i_ + 1 >= p_.size()) return invalid("`\\` at the end of the pattern");
    const char e = p_[i_ + 1];
    // Moves past the backslash and the letter; the cases below therefore find their operands at
    // i_.
    i_ += 2;
    switch (e) {
      case 'd': case 'D': case 'w': case 'W':
        out_ += '\\';
        out_ += e;
        return std::nullopt;
      case 's':
        out_ += in_class ? kSpaceClass : std::string("[") + kSpaceClass + "]";
        return std::nullopt;
      case 'S':
        out_ += in_class ? kNonSpaceClass : std::string("[") + kNonSpaceClass + "]";
        return std::nullopt;
      case 't': out_ += code_point('\t'); return std::nullopt;
      case 'n': out_ += code_point('\n'); return std::nullopt;
      case 'v': out_ += code_point('\v'); return std::nullopt;
      case 'f': out_ += code_point('\f'); return std::nullopt;
      case 'r': out_ += code_point('\r'); return std::nullopt;
      case '0':
        if (i_ < p_.size() && is_digit(p_[i_])) return unsupported("octal escapes are not supported");
        out_ += code_point(0);
        return std::nullopt;
      case 'c':
        if (i_ >= p_.size() || !is_ascii_letter(p_[i_])) return unsupported("`\\c` must be followed by a letter");
        // Upper and lower case give the same control character: `J` is 74 and `j` is 106, and both
        // leave 10, the newline.
        out_ += code_point(static_cast<uint32_t>(p_[i_]) % 32);
        ++i_;
        return std::nullopt;
      case 'x': {
        if (i_ + 2 > p_.size() || hex_value(p_[i_]) < 0 || hex_value(p_[i_ + 1]) < 0) {
          return unsupported("`\\x` must be followed by two hex digits");
        }
        out_ += code_point(static_cast<uint32_t>(hex_value(p_[i_]) * 16 + hex_value(p_[i_ + 1])));
        i_ += 2;
        return std::nullopt;
      }
      case 'u': {
        // Reads four hex digits at a given position without moving i_, so the second half of a
        // pair can be looked at before it is accepted.
        auto unit = [&](std::size_t at) -> std::optional<uint32_t> {
          if (at + 4 > p_.size()) return std::nullopt;
          uint32_t v = 0;
          for (std::size_t k = at; k < at + 4; ++k) {
            int h = hex_value(p_[k]);
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return v;
        };
        auto first = unit(i_);
        if (!first) return unsupported("`\\u` must be followed by four hex digits");
        i_ += 4;
        uint32_t cp = *first;
        if (cp >= 0xD800 && cp <= 0xDBFF && p_.substr(i_).starts_with("\\u")) {
          auto second = unit(i_ + 2);
          if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            i_ += 6;
          }
        }
        // Reached by a high half without its partner as well as by a low half on its own; neither
        // is a character that UTF-8 text can contain.
        if (cp >= 0xD800 && cp <= 0xDFFF) return unsupported("a lone surrogate `\\u` escape is not supported");
        out_ += code_point(cp);
        return std::nullopt;
      }
      default:
        break;
    }
    // Only 1 to 9 get here, as `\0` was handled in the switch.
    if (is_digit(e)) return unsupported("backreferences are not supported");
    if (e == 'k' && i_ < p_.size() && p_[i_] == '<') return unsupported("backreferences are not supported");
    if (is_ascii_letter(e) || e == '_') {
      return unsupported(std::string("unsupported escape `\\") + e + "`");
    }
    // An escaped punctuation mark or other character stands for itself.
    i_ -= 1;
    // i_ is back on the escaped character, so that a character of several bytes can be copied
    // whole. Only ASCII keeps its backslash.
    if (static_cast<unsigned char>(e) < 0x80) {
      out_ += '\\';
      out_ += e;
      ++i_;
    } else {
      copy_character();
    }
    return std::nullopt;
  }

  std::optional<base::Error> escape() {
    // Outside a class these are word boundary tests. They consume no text, so last_ becomes None
    // and they cannot be repeated.
    if (i_ + 1 < p_.size() && (p_[i_ + 1] == 'b' || p_[i_ + 1] == 'B')) {
      out_ += '\\';
      out_ += p_[i_ + 1];
      i_ += 2;
      last_ = Last::None;
      return std::nullopt;
    }
    begin_atom();
    return common_escape(false);
  }

  std::optional<base::Error> character_class() {
    // Marks the start before anything is appended, so that a quantifier after the class covers all
    // of it.
    begin_atom();
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == ']') {
      // [] matches nothing, [^] any character at all.
      out_ += negated ? kAnything : kNothing;
      ++i_;
      return std::nullopt;
    }
    out_ += negated ? "[^" : "[";
    while (i_ < p_.size() && p_[i_] != ']') {
      const char c = p_[i_];
      if (c == '\\') {
        // Inside a class `\b` means the backspace character, so it has to be caught before
        // common_escape, which would refuse the letter.
        if (i_ + 1 < p_.size() && p_[i_ + 1] == 'b') {
          out_ += code_point('\b');
          i_ += 2;
        } else if (i_ + 1 < p_.size() && p_[i_ + 1] == '-') {
          out_ += "\\-";
          i_ += 2;
        } else if (auto e = common_escape(true)) {
          return e;
        }
      } else if (c == '[' || c == '^') {
        // In ECMAScript a `[` inside a class is an ordinary character, but RE2 could read it as
        // the start of a named class such as `[:alpha:]`.
        out_ += '\\';
        out_ += c;
        ++i_;
      } else {
        copy_character();
      }
    }
    // The loop also ends when the pattern runs out, which here means that no closing bracket was
    // found.
    if (i_ >= p_.size()) return invalid("unterminated character class");
    out_ += ']';
    ++i_;
    return std::nullopt;
  }

  // A view, not a copy: the pattern text must outlive the Translator.
  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<std::size_t> groups_;  // where each open group starts in out_
  Last last_ = Last::None;
  std::size_t atom_start_ = 0;
};

}  // namespace

base::Result<std::string> translate_pattern(std::string_view source) {
  // Counts bytes of the source, not characters, and is tested before any translation work.
  if (source.size() > kMaxPatternLength) {
    return unsupported("longer than " + std::to_string(kMaxPatternLength) + " bytes");
  }
  return Translator(source).run();
}

base::Result<SchemaPattern> SchemaPattern::compile(const std::string& source) {
  const std::string quoted = "\"" + source + "\"";
  auto translated = translate_pattern(source);
  if (!translated.ok()) {
    const base::Error& e = translated.error();
    // The code from the translator is passed on, so callers can still tell a malformed pattern
    // from an unsupported one.
    return base::Error(quoted + (e.code == kInvalid ? " is not a valid regular expression: " : " is refused: ") + e.text,
                       e.code);
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // Errors are returned to the caller with their text, so RE2 need not log them as well.
  options.set_log_errors(false);
  options.set_never_capture(true);
  // Bounds the compiled program (nested counts multiply its size).
  options.set_max_mem(8 << 20);
  auto re = std::make_shared<const RE2>(translated.value(), options);
  // Has to come before the general check: these errors also make ok() false, and a pattern that is
  // only too large would then be reported as invalid.
  if (re->error_code() == RE2::ErrorPatternTooLarge || re->error_code() == RE2::ErrorRepeatSize) {
    return base::Error(quoted + " is refused: too large once its repetitions are expanded", kUnsupported);
  }
  if (!re->ok()) {
    return base::Error(quoted + " is not a valid regular expression: " + re->error(), kInvalid);
  }
  return SchemaPattern(source, std::move(re));
}

bool SchemaPattern::search(std::string_view text) const {
  // Looks for a match anywhere in the text, so `b` is found in `abc` unless the pattern brings its
  // own anchors. The StringPiece only refers to the text and copies nothing.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace schema_validator
