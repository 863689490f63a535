#include "i18n/format.hpp"

#include <stdlib.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace i18n {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Scalar {
  char32_t c;
  uint8_t len;  // bytes taken from the text
  bool valid;   // false: a byte that starts no valid sequence, read as U+FFFD
};

Scalar decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Scalar bad{0xFFFD, 1, false};
  size_t n;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() - i < n) return bad;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, static_cast<uint8_t>(n), true};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ident_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

base::Error error_at(std::string_view what, size_t pos) {
  return base::Error(std::string(what) + " at " + std::to_string(pos));
}

base::Error expected(char c, size_t pos) {
  return error_at(std::string("expected '") + c + "'", pos);
}

// Walks the text byte by byte while counting scalar values, so positions in
// errors are what a translator sees in an editor.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<std::vector<MessagePart>> message() {
    std::vector<MessagePart> parts;
    QTRY_VOID(body(false, parts));
    if (at_ < s_.size()) return error_at("unexpected '}'", pos_);
    return parts;
  }

 private:
  bool at_end() const { return at_ >= s_.size(); }
  bool at(char c) const { return !at_end() && s_[at_] == c; }
  // Only for ASCII characters already looked at.
  void step() { ++at_, ++pos_; }

  void skip_space() {
    while (!at_end()) {
      const Scalar sc = decode(s_, at_);
      if (!sc.valid || !is_space(sc.c)) return;
      at_ += sc.len, ++pos_;
    }
  }

  std::string_view identifier() {
    const size_t start = at_;
    while (!at_end() && is_ident_char(s_[at_])) step();
    return s_.substr(start, at_ - start);
  }

  // Stops before a "}" or at the end; the caller decides what either means.
  base::Status body(bool in_plural, std::vector<MessagePart>& parts) {
    std::string literal;
    const auto flush = [&] {
      if (literal.empty()) return;
      parts.push_back(MessagePart{MessagePart::Kind::Literal, std::move(literal), {}});
      literal.clear();
    };
    while (!at_end()) {
      const char c = s_[at_];
      if (c == '}') break;
      if (c == '{') {
        flush();
        step();
        QTRY_VOID(placeholder(in_plural, parts));
        continue;
      }
      if (c == '#' && in_plural) {
        flush();
        step();
        parts.push_back(MessagePart{MessagePart::Kind::Hash, {}, {}});
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        // A run of plain ASCII is copied in one go.
        size_t end = at_ + 1;
        while (end < s_.size()) {
          const char d = s_[end];
          if (static_cast<unsigned char>(d) >= 0x80 || d == '{' || d == '}' || (d == '#' && in_plural))
            break;
          ++end;
        }
        literal.append(s_.substr(at_, end - at_));
        pos_ += end - at_;
        at_ = end;
        continue;
      }
      const Scalar sc = decode(s_, at_);
      if (sc.valid)
        literal.append(s_.substr(at_, sc.len));
      else
        literal.append(kReplacement);
      at_ += sc.len, ++pos_;
    }
    flush();
    return {};
  }

  base::Status placeholder(bool in_plural, std::vector<MessagePart>& parts) {
    skip_space();
    const std::string_view name = identifier();
    if (name.empty()) return error_at("expected an argument name", pos_);
    skip_space();
    if (at('}')) {
      step();
      parts.push_back(MessagePart{MessagePart::Kind::Argument, std::string(name), {}});
      return {};
    }
    if (!at(',')) return expected(',', pos_);
    step();
    skip_space();
    const std::string_view type = identifier();
    if (type != "plural" && type != "select")
      return base::err(
          std::string("unknown argument type '").append(type).append("' (only plural, select)"));
    skip_space();
    if (!at(',')) return expected(',', pos_);
    step();

    const bool plural = type == "plural";
    // "{count, plural, …}", only spelled out for an error.
    const auto shown = [&] {
      return std::string("{").append(name).append(", ").append(type).append(", \u2026}");
    };
    MessagePart part{plural ? MessagePart::Kind::Plural : MessagePart::Kind::Select,
                     std::string(name), {}};
    bool has_other = false;
    for (;;) {
      skip_space();
      if (at_end()) return base::err("unclosed " + shown());
      if (at('}')) {
        step();
        if (!has_other) return base::err(shown() + " needs an 'other' case");
        parts.push_back(std::move(part));
        return {};
      }
      std::string selector;
      if (at('=')) {
        step();
        const std::string_view digits = identifier();
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          return error_at("expected digits after '='", pos_);
        selector = std::string("=").append(digits);
      } else {
        selector = std::string(identifier());
        if (selector.empty()) return error_at("expected a selector", pos_);
      }
      for (const MessageArm& arm : part.arms)
        if (arm.selector == selector) return base::err("duplicate selector '" + selector + "'");
      has_other = has_other || selector == "other";
      skip_space();
      if (!at('{')) return expected('{', pos_);
      step();
      MessageArm arm{std::move(selector), {}};
      QTRY_VOID(body(in_plural || plural, arm.parts));
      if (!at('}')) return expected('}', pos_);
      step();
      part.arms.push_back(std::move(arm));
    }
  }

  std::string_view s_;
  size_t at_ = 0;   // byte offset
  size_t pos_ = 0;  // scalar values before at_
};

// Large enough for the longest fixed-notation double: the smallest
// subnormal takes 2 + 323 zeros + 1 digit, with a sign.
constexpr size_t kNumberBuffer = 400;

// From 2^53 on a double's exact value has more digits than it carries;
// such numbers render as their shortest round-trip digits padded with
// zeros, as the page renders them, so a text reads the same in both.
constexpr double kTwoTo53 = 9007199254740992.0;

// The shortest fixed-notation text that reads back as the same value.
std::string_view render_number(double v, char (&buf)[kNumberBuffer]) {
  if (std::isnan(v)) return "NaN";
  if (std::isfinite(v) && std::fabs(v) >= kTwoTo53) {
    // "d.ddde+XX": every digit of the mantissa, then zeros up to the point.
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string_view text(sci, r.ptr - sci);
    const size_t e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    size_t n = 0;
    int digits = 0;
    for (char c : text.substr(0, e)) {
      if (c == '-' || (c >= '0' && c <= '9')) buf[n++] = c;
      if (c >= '0' && c <= '9') ++digits;
    }
    for (int i = digits; i <= exponent; ++i) buf[n++] = '0';
    return std::string_view(buf, n);
  }
  const auto r = std::to_chars(buf, buf + kNumberBuffer, v, std::chars_format::fixed);
  return std::string_view(buf, r.ptr - buf);
}

void append_number(double v, std::string& out) {
  char buf[kNumberBuffer];
  out.append(render_number(v, buf));
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// One optional sign; digits with an optional point and a digit on at least
// one side; an optional exponent; or inf, infinity, nan in any case. Checked
// first because from_chars alone refuses "+1", takes "nan(1)" and stops
// early on "1e" or "0x1".
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string_view rest = t.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan"))
    return true;
  const auto digits = [&] {
    size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++n;
    return n;
  };
  size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// A text argument as a count; 0 when it is not a decimal number.
double text_to_number(std::string_view t) {
  if (!is_decimal_number(t)) return 0;
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double (1e400, 1e-400): take the value the text
    // rounds to (an infinity, a signed zero or a subnormal), which from_chars
    // leaves unset.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale) {
      const std::string copy(t);
      return strtod_l(copy.c_str(), nullptr, c_locale);
    }
  }
  return 0;
}

const MessageArg* find_arg(std::span<const MessageArg> args, std::string_view name) {
  for (const MessageArg& a : args)
    if (a.name == name) return &a;
  return nullptr;
}

const MessageArm* find_arm(std::span<const MessageArm> arms, std::string_view selector) {
  for (const MessageArm& arm : arms)
    if (arm.selector == selector) return &arm;
  return nullptr;
}

// Arms always hold "other" when they come from parse_message; parts built
// by hand without one render nothing for an unmatched value.
const MessageArm* choose(std::span<const MessageArm> arms, std::string_view key) {
  if (const MessageArm* a = find_arm(arms, key)) return a;
  return find_arm(arms, "other");
}

void render_plural(const MessagePart& part, std::span<const MessageArg> args,
                   std::string_view locale, std::string& out) {
  double n = 0;
  if (const MessageArg* a = find_arg(args, part.text)) {
    if (const double* d = std::get_if<double>(&a->value))
      n = *d;
    else
      n = text_to_number(std::get<std::string>(a->value));
  }
  char buf[kNumberBuffer];
  const std::string_view rendered = render_number(n, buf);
  // The exact selector is "=" and the rendered number; compared in place.
  const MessageArm* arm = nullptr;
  for (const MessageArm& candidate : part.arms) {
    const std::string_view s = candidate.selector;
    if (s.size() == rendered.size() + 1 && s.front() == '=' && s.substr(1) == rendered) {
      arm = &candidate;
      break;
    }
  }
  if (!arm) arm = choose(part.arms, plural_category(locale, n));
  if (arm)
    format_message(arm->parts, args, locale, n, out);
}

}  // namespace

base::Result<std::vector<MessagePart>> parse_message(std::string_view text) {
  return Parser(text).message();
}

void format_message(std::span<const MessagePart> parts, std::span<const MessageArg> args,
                    std::string_view locale, std::optional<double> plural_value,
                    std::string& out) {
  for (const MessagePart& part : parts) {
    switch (part.kind) {
      case MessagePart::Kind::Literal:
        out.append(part.text);
        break;
      case MessagePart::Kind::Hash:
        if (plural_value)
          append_number(*plural_value, out);
        else
          out.push_back('#');
        break;
      case MessagePart::Kind::Argument:
        if (const MessageArg* a = find_arg(args, part.text)) {
          if (const double* d = std::get_if<double>(&a->value))
            append_number(*d, out);
          else
            out.append(std::get<std::string>(a->value));
        } else {
          out.append("{").append(part.text).append("}");
        }
        break;
      case MessagePart::Kind::Plural:
        render_plural(part, args, locale, out);
        break;
      case MessagePart::Kind::Select: {
        std::string_view key;
        char buf[kNumberBuffer];
        if (const MessageArg* a = find_arg(args, part.text)) {
          if (const double* d = std::get_if<double>(&a->value))
            key = render_number(*d, buf);
          else
            key = std::get<std::string>(a->value);
        }
        if (const MessageArm* arm = choose(part.arms, key))
          format_message(arm->parts, args, locale, plural_value, out);
        break;
      }
    }
  }
}

std::string_view plural_category(std::string_view locale, double n) {
  const double a = std::fabs(n);
  uint64_t i = 0;
  bool whole = false;
  if (std::isnan(a)) {
    i = 0;
  } else if (a >= 18446744073709551616.0) {  // 2^64, infinity included
    i = std::numeric_limits<uint64_t>::max();
    whole = std::isfinite(a);
  } else {
    const double t = std::trunc(a);
    i = static_cast<uint64_t>(t);
    whole = a - t == 0;
  }
  const bool million = i != 0 && whole && i % 1000000 == 0;

  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (tag == "pt-pt") {
    if (million) return "many";
    return i == 1 && whole ? "one" : "other";
  }
  const std::string_view lang = std::string_view(tag).substr(0, tag.find('-'));

  if (lang == "fr" || lang == "pt") {
    if (i == 0 || i == 1) return "one";
    return million ? "many" : "other";
  }
  if (lang == "es" || lang == "it") {
    if (i == 1 && whole) return "one";
    return million ? "many" : "other";
  }
  if (lang == "ja" || lang == "zh" || lang == "ko" || lang == "th" || lang == "vi" || lang == "id")
    return "other";
  if (lang == "ru" || lang == "uk" || lang == "pl") {
    if (!whole) return "other";
    const uint64_t m10 = i % 10, m100 = i % 100;
    if (lang == "pl" ? i == 1 : (m10 == 1 && m100 != 11)) return "one";
    if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return "few";
    return "many";
  }
  return i == 1 && whole ? "one" : "other";
}

}  // namespace i18n
