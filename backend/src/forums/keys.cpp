/*
 * Turns a title, a description and a licence into the forum's key, and builds the card that
 * announces it. The texts are trimmed, measured in code points, put into a CBOR map with the
 * licence and hashed, so outer white space makes no difference to the key. Trimming, counting and
 * cutting all step through text with decode_at and therefore agree on what one character is. A
 * change to the trimming or the map would give existing forums other keys.
 */
#include "forums/keys.hpp"

#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "forums/types.hpp"

namespace forums {

namespace {

// One decoded code point and the bytes it took; an ill-formed sequence is
// one byte standing for U+FFFD.
struct Decoded {
  // The decoded value, or U+FFFD for an ill-formed sequence.
  char32_t c;
  size_t len;
};

// Needs i < s.size(). The lead byte gives the length and the top bits, and each continuation byte
// adds six more: E2 82 AC starts with c = 2, becomes 0x82 and then 0x20AC.
Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // Guards the reads below. A sequence cut off by the end of the text counts one character for
  // each of its bytes.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum for the length rejects overlong forms: C0 80 decodes to 0, below 0x80, so C0
  // counts as one U+FFFD and the stray 80 as another.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

// Where the last code point before `end` starts.
size_t start_before(std::string_view s, size_t end) {
  // A well-formed code point takes at most four bytes; take the longest
  // candidate that decodes to exactly the bytes up to `end`.
  for (size_t len = 4; len >= 2; --len) {
    // Keeps end - len from wrapping round near the start of the text.
    if (end < len) continue;
    const size_t at = end - len;
    if (decode_at(s, at).len == len) return at;
  }
  // What remains is an ASCII byte or an ill-formed one, each a character by itself. The caller
  // must pass end > 0.
  return end - 1;
}

std::string longer_than(const char* what, size_t limit) {
  return std::string("forum ") + what + " is longer than " + std::to_string(limit) + " characters";
}

}  // namespace

// The zero-width space U+200B is not in the set, so a title made of it alone is not empty after
// trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into text and lives only as long as the text does.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.c)) break;
    begin += d.len;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t at = start_before(text, end);
    // The first test keeps a backward step from reaching into the part already trimmed from the
    // front.
    if (at < begin || !is_white_space(decode_at(text, at).c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decode_at(text, i).len) ++n;
  return n;
}

// Cuts only between characters as decode_at sees them, so a well-formed one is never split; a text
// shorter than n comes back whole.
std::string_view first_code_points(std::string_view text, size_t n) {
  size_t end = 0;
  for (; end < text.size() && n > 0; --n) end += decode_at(text, end).len;
  return text.substr(0, end);
}

// Lengths are measured after trimming, so outer white space does not count towards them. An empty
// title is refused, an empty description is not.
base::Expected<ForumTexts, std::string> check_forum_text(std::string_view title, std::string_view description) {
  const std::string_view t = trim(title);
  if (t.empty()) return std::string("forum title is empty");
  if (code_points(t) > kMaxTitleChars) return longer_than("title", kMaxTitleChars);
  const std::string_view d = trim(description);
  if (code_points(d) > kMaxDescriptionChars) return longer_than("description", kMaxDescriptionChars);
  return ForumTexts{std::string(t), std::string(d)};
}

base::Expected<KeyedForum, std::string> forum_key(std::string_view title, std::string_view description,
                                                  const base::Id32& license) {
  auto texts = check_forum_text(title, description);
  if (!texts.ok()) return std::move(texts).error();
  // The hash covers exactly these three entries, and an empty description is still one of them.
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("title"), cbor::CborValue::text(texts->title));
  m.emplace_back(cbor::CborValue::text("description"), cbor::CborValue::text(texts->description));
  m.emplace_back(cbor::CborValue::text("license"), cbor::CborValue::bytes(base::ByteView(license)));
  auto encoded = store::canonical_bytes(cbor::CborValue::map(std::move(m)));
  if (!encoded.ok()) return "forum key encode: " + encoded.error().text();
  return KeyedForum{std::move(texts->title), std::move(texts->description), store::sha256(*encoded)};
}

cbor::CborValue announce_card(base::ByteView uid, const ForumKey& key, std::string_view title,
                              std::string_view description, const base::Id32& license) {
  using cbor::CborValue;
  std::vector<std::pair<std::string, CborValue>> pairs;
  pairs.emplace_back("uid", CborValue::bytes(uid));
  pairs.emplace_back("ref", CborValue::bytes(base::ByteView(key)));
  pairs.emplace_back("refType", CborValue::text("forum"));
  pairs.emplace_back("title", CborValue::text(std::string(title)));
  // Unlike in the key's map, an empty description is left out of the card.
  if (!description.empty()) pairs.emplace_back("summary", CborValue::text(std::string(description)));
  pairs.emplace_back("license", CborValue::bytes(base::ByteView(license)));
  pairs.emplace_back("standard", CborValue::text("card@1"));
  pairs.emplace_back("share", public_share());
  pairs.emplace_back("write", CborValue::map(map_from_pairs(
                                  {{"*", CborValue::text("uid")}, {"$delete", CborValue::text("uid")}})));
  return CborValue::map(map_from_pairs(std::move(pairs)));
}

}  // namespace forums
