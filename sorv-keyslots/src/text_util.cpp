/*
 * Trims and splits UTF-8 text by decoding it one character at a time, always forwards. Both public
 * functions return views into the caller's text, which must outlive them.
 */
#include "text_util.hpp"

#include <cstdint>

namespace kek::text_util {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes the character at `i`; an invalid sequence counts as one byte that
// is not white space.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
  // start a character.
  size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 4;
  len = 1;
  if (n == 4 || i + n >= s.size()) return n == 0 ? c : 0xfffd;
  uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
  // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
  for (size_t j = 1; j <= n; ++j) {
    if ((b(i + j) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b(i + j) & 0x3f);
  }
  len = n + 1;
  return cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  size_t end = start, last_end = start;
  // The end is found by scanning forwards and remembering where the last non-space character
  // stopped. For " a b " start is 1 and last_end is 4, giving "a b"; text of white space alone
  // gives an empty view.
  while (end < s.size()) {
    size_t len;
    bool ws = is_white_space(decode_at(s, end, len));
    end += len;
    if (!ws) last_end = end;
  }
  return s.substr(start, last_end - start);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < s.size()) {
    size_t len;
    bool ws = is_white_space(decode_at(s, i, len));
    if (ws && in_word) {
      out.push_back(s.substr(word_start, i - word_start));
      in_word = false;
    } else if (!ws && !in_word) {
      word_start = i;
      in_word = true;
    }
    i += len;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) out.push_back(s.substr(word_start));
  return out;
}

}  // namespace kek::text_util
