// sorv_cbor_encoded_length against tinycbor's own walk, which it replaced: the
// frame parser demands that a payload is exactly one well-formed item, and
// apps rely on what tinycbor accepted and refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cbor_helpers.h"
#include "cbor_reference.h"
#include "test_util.h"

using sorvref::peer_send_frame;
using sorvref::tinycbor_length;
using sorvtest::Bytes;

namespace {

// tinycbor iterates a tag as an element of its own, so at the top its advance
// stops right behind the tag's head (C1 00 measured 1, C1 45 with the five
// bytes missing measured 1 too): not the length of one whole item. The
// reference steps over leading tags first and then measures the tagged item
// with the same two calls; everywhere else it is the previous code.
size_t reference_length(const uint8_t* buf, size_t len) {
  // An empty vector's data() may be null, so both conditions end here with 0, the value that
  // stands for "no well-formed item" throughout these tests.
  if (!buf || len == 0) return 0;
  CborParser parser;
  CborValue v;
  // Init already decodes the first head, so a reserved or cut one, such as 1C or a lone 18, fails
  // here.
  if (cbor_parser_init(buf, len, 0, &parser, &v) != CborNoError) return 0;
  // For C1 C2 C3 00 the loop advances three times and leaves v on the 00 at offset 3. A tag with
  // nothing behind it, as in a lone C1, makes the advance fail, and the result is 0.
  while (cbor_value_is_tag(&v)) {
    if (cbor_value_advance(&v) != CborNoError) return 0;
  }
  // Validation decides whether the item is well-formed; the advance after it only finds where the
  // item ends. Bytes behind the item do not matter, so 01 02 gives 1.
  if (cbor_value_validate_basic(&v) != CborNoError) return 0;
  if (cbor_value_advance(&v) != CborNoError) return 0;
  // The distance is taken from buf and not from the tagged item, so the tags stepped over above
  // count towards the length.
  return static_cast<size_t>(cbor_value_get_next_byte(&v) - buf);
}

std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The top three bits of a head are its major type, and 6 is a tag: C1 >> 5 is 6. Heads that are
// malformed tags, such as DC, count too. Callers use this to leave out the inputs where plain
// tinycbor measures only the tag's head.
bool starts_with_tag(const Bytes& b) { return !b.empty() && (b[0] >> 5) == 6; }

// Measures exactly the bytes given, so ASan sees any read past the end.
size_t measure(const Bytes& b) {
  // A vector that was shortened by an erase or a resize can keep spare capacity, which could hide
  // an overread. The copy is allocated afresh for the bytes it holds.
  Bytes exact(b);
  return sorv_cbor_encoded_length(exact.empty() ? nullptr : exact.data(), exact.size());
}

size_t measure_reference(const Bytes& b) { return reference_length(b.data(), b.size()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

// `depth` arrays of one element each around `inner`.
Bytes nested_arrays(size_t depth, const Bytes& inner) { return cat({repeat(0x81, depth), inner}); }

// Closes with as many breaks as it opened containers, so the whole takes 2 * depth bytes plus the
// inner ones. `open` has to be an indefinite-length head, or the breaks would be malformed.
Bytes nested_indefinite(size_t depth, uint8_t open, const Bytes& inner) {
  return cat({repeat(open, depth), inner, repeat(0xFF, depth)});
}

// `want` is the length of the first item alone, without any bytes behind it; 0 means that the
// buffer does not start with a whole, well-formed item.
struct LengthCase {
  const char* name;
  Bytes bytes;
  size_t want;
};

// Serves two tests: the table test checks each row, and the mutation test takes the well-formed
// rows as seeds. A row added here therefore also changes the sequence of mutations that the fixed
// seed produces.
std::vector<LengthCase> hand_picked_cases() {
  const Bytes max64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The low five bits of a head hold the argument itself up to 23; 24 to 27 say that 1, 2, 4 or 8
  // big-endian bytes follow, and 31 means indefinite length. So 59 01 00 announces 256 bytes, and
  // the item takes 1 + 2 + 256 = 259.
  std::vector<LengthCase> c = {
      // Major types 0 and 1, every head size.
      {"uint immediate", {0x17}, 1},
      {"uint 1-byte", {0x18, 0xFF}, 2},
      {"uint 2-byte", {0x19, 0x01, 0x00}, 3},
      {"uint 4-byte", {0x1A, 0, 0, 1, 0}, 5},
      {"uint 8-byte", cat({{0x1B}, max64}), 9},
      {"uint non-minimal head", {0x18, 0x00}, 2},
      {"nint immediate", {0x20}, 1},
      {"nint 8-byte", cat({{0x3B}, max64}), 9},
      {"uint 1-byte head cut", {0x18}, 0},
      {"uint 2-byte head cut", {0x19, 0x01}, 0},
      {"uint 4-byte head cut", {0x1A, 0, 0, 1}, 0},
      {"uint 8-byte head cut", {0x1B, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"uint info 28", {0x1C}, 0},
      {"uint info 29", {0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"nint info 30", {0x3E, 0}, 0},
      {"uint indefinite", {0x1F, 0x00, 0xFF}, 0},
      {"nint indefinite", {0x3F, 0xFF}, 0},
      // Strings, definite.
      {"bytes empty", {0x40}, 1},
      {"bytes immediate", {0x43, 1, 2, 3}, 4},
      {"bytes 1-byte length", cat({{0x58, 24}, repeat(7, 24)}), 26},
      {"bytes 2-byte length", cat({{0x59, 0x01, 0x00}, repeat(7, 256)}), 259},
      {"bytes 4-byte length", cat({{0x5A, 0, 0, 0, 3}, {1, 2, 3}}), 8},
      {"bytes 8-byte length", cat({{0x5B, 0, 0, 0, 0, 0, 0, 0, 2}, {1, 2}}), 11},
      {"text", {0x62, 'h', 'i'}, 3},
      {"text with invalid UTF-8 is still well-formed", {0x62, 0xFF, 0xFE}, 3},
      {"bytes one short", {0x43, 1, 2}, 0},
      {"bytes length exactly what is left", cat({{0x58, 3}, {1, 2, 3}}), 5},
      {"bytes length one past what is left", cat({{0x58, 4}, {1, 2, 3}}), 0},
      {"bytes length 2^64-1", cat({{0x5B}, max64, {0}}), 0},
      {"bytes length 2^63", {0x5B, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"bytes length 2^32", {0x5B, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 0},
      {"text length 2^64-9 (pos + length wraps)", cat({{0x7B}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7}, repeat(0, 9)}), 0},
      {"bytes info 28", {0x5C, 0}, 0},
      // Strings, indefinite.
      {"indefinite bytes empty", {0x5F, 0xFF}, 2},
      {"indefinite bytes two chunks", {0x5F, 0x41, 1, 0x42, 2, 3, 0xFF}, 7},
      {"indefinite bytes chunk with 1-byte length", {0x5F, 0x58, 1, 9, 0xFF}, 5},
      {"indefinite text", {0x7F, 0x61, 'a', 0x60, 0xFF}, 5},
      {"indefinite bytes, text chunk", {0x5F, 0x61, 'a', 0xFF}, 0},
      {"indefinite text, bytes chunk", {0x7F, 0x41, 'a', 0xFF}, 0},
      {"indefinite bytes, nested indefinite chunk", {0x5F, 0x5F, 0xFF, 0xFF}, 0},
      {"indefinite bytes, integer chunk", {0x5F, 0x01, 0xFF}, 0},
      {"indefinite bytes, chunk info 28", {0x5F, 0x5C, 0xFF}, 0},
      {"indefinite bytes, no break", {0x5F, 0x41, 1}, 0},
      {"indefinite bytes, chunk cut", {0x5F, 0x42, 1}, 0},
      {"indefinite bytes, chunk length 2^64-1", cat({{0x5F, 0x5B}, max64, {0xFF}}), 0},
      // Arrays and maps.
      {"array empty", {0x80}, 1},
      {"array of two", {0x82, 0x01, 0x02}, 3},
      {"array 1-byte count", cat({{0x98, 25}, repeat(0, 25)}), 27},
      {"array 2-byte count", cat({{0x99, 0, 2}, {0, 0}}), 5},
      {"array 4-byte count", cat({{0x9A, 0, 0, 0, 1}, {0}}), 6},
      {"array 8-byte count", cat({{0x9B, 0, 0, 0, 0, 0, 0, 0, 1}, {0}}), 10},
      {"array one element short", {0x83, 0x01, 0x02}, 0},
      {"array count 2^64-1", cat({{0x9B}, max64, {0}}), 0},
      {"array count 2^32-1", cat({{0x9A, 0xFF, 0xFF, 0xFF, 0xFF}, {0}}), 0},
      {"array info 30", {0x9E}, 0},
      {"map empty", {0xA0}, 1},
      {"map {a: 1}", {0xA1, 0x61, 'a', 0x01}, 4},
      {"map value missing", {0xA1, 0x61, 'a'}, 0},
      {"map count 2^63+1 (doubled it wraps to 2)", {0xBB, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 0},
      {"map count 2^63-1", {0xBB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0},
      {"map count 2^31", cat({{0xBA, 0x80, 0, 0, 0}, {0, 0}}), 0},
      {"indefinite array empty", {0x9F, 0xFF}, 2},
      {"indefinite array", {0x9F, 0x01, 0x82, 0x02, 0x03, 0xFF}, 6},
      {"indefinite array, no break", {0x9F, 0x01}, 0},
      {"indefinite map empty", {0xBF, 0xFF}, 2},
      {"indefinite map", {0xBF, 0x01, 0x02, 0x03, 0x04, 0xFF}, 6},
      {"indefinite map, break after a key", {0xBF, 0x01, 0xFF}, 0},
      {"indefinite map, break after three items", {0xBF, 0x01, 0x02, 0x03, 0xFF}, 0},
      {"indefinite in definite", {0x82, 0x9F, 0xFF, 0xBF, 0xFF}, 5},
      {"definite in indefinite map", {0xBF, 0x80, 0xA1, 0x01, 0x02, 0xFF}, 6},
      // Breaks where none may stand.
      {"break alone", {0xFF}, 0},
      {"break in definite array", {0x81, 0xFF}, 0},
      {"break in definite map", {0xA1, 0x01, 0xFF}, 0},
      {"break after a tag in indefinite array", {0x9F, 0xC1, 0xFF}, 0},
      {"break after a tag key in indefinite map", {0xBF, 0xC1, 0xFF}, 0},
      {"break after a complete top item", {0x01, 0xFF}, 1},
      {"two breaks for one indefinite array", {0x9F, 0xFF, 0xFF}, 2},
      {"break for definite inside indefinite", {0x9F, 0x81, 0xFF, 0xFF}, 0},
      // Tags.
      {"tag in array", {0x81, 0xC1, 0x00}, 3},
      {"tag on map in array", {0x81, 0xC1, 0xA1, 0x01, 0x02}, 5},
      {"tags, every head size, in array", {0x81, 0xD8, 0x20, 0xD9, 0x01, 0x00, 0xDA, 0, 0, 0, 1, 0xDB, 0, 0, 0, 0, 0, 0, 0, 2, 0x00}, 21},
      {"tag at the top", {0xC1, 0x00}, 2},
      {"nested tags at the top", {0xC1, 0xC2, 0xC3, 0x00}, 4},
      {"tag at the top on a container", {0xC1, 0x82, 0x01, 0x02}, 4},
      {"tag at the top, item cut", {0xC1, 0x45, 1, 2}, 0},
      {"tag alone", {0xC1}, 0},
      {"tag head cut", {0xD9, 0x01}, 0},
      {"tag indefinite", {0xDF, 0x00}, 0},
      {"tag info 28", {0xDC, 0x00}, 0},
      {"tag on break at the top", {0xC1, 0xFF}, 0},
      {"tag as last element, item missing", {0x81, 0xC1}, 0},
      // Major type 7.
      {"false", {0xF4}, 1},
      {"true", {0xF5}, 1},
      {"null", {0xF6}, 1},
      {"undefined", {0xF7}, 1},
      {"simple 0", {0xE0}, 1},
      {"simple 19", {0xF3}, 1},
      {"simple in next byte 31", {0xF8, 31}, 0},
      {"simple in next byte 0", {0xF8, 0}, 0},
      {"simple in next byte 32", {0xF8, 32}, 2},
      {"simple in next byte 255", {0xF8, 255}, 2},
      {"simple in next byte, cut", {0xF8}, 0},
      {"half float", {0xF9, 0x3C, 0x00}, 3},
      {"single float", {0xFA, 0x3F, 0x80, 0, 0}, 5},
      {"double float", {0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 9},
      {"double float cut", {0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0}, 0},
      {"simple info 28", {0xFC}, 0},
      {"simple info 29", {0xFD}, 0},
      {"simple info 30", {0xFE}, 0},
      // Trailing bytes and what the frame parser meets.
      {"{a: 1} and one more byte", {0xA1, 0x61, 'a', 0x01, 0x00}, 4},
      {"two items", {0x01, 0x02}, 1},
      {"array followed by garbage", {0x80, 0x1C, 0xFF}, 1},
  };
  // Nesting: tinycbor's walk allows 1024 containers inside each other.
  c.push_back({"1024 nested arrays", nested_arrays(1024, {0x00}), 1025});
  c.push_back({"1025 nested arrays", nested_arrays(1025, {0x00}), 0});
  // The empty array in the middle is a container as well, the 1025th here, so this is one too
  // many; with 1023 around it the total is exactly 1024.
  c.push_back({"1024 nested arrays around an empty one", nested_arrays(1024, {0x80}), 0});
  c.push_back({"1023 nested arrays around an empty one", nested_arrays(1023, {0x80}), 1024});
  // 1024 heads and 1024 breaks make 2048 bytes.
  c.push_back({"1024 nested indefinite arrays", nested_indefinite(1024, 0x9F, {}), 2048});
  c.push_back({"1025 nested indefinite arrays", nested_indefinite(1025, 0x9F, {}), 0});
  // An indefinite string needs a break like a container but does not count towards the depth: 1024
  // heads and the 4 bytes of the string give 1028.
  c.push_back({"1024 nested arrays around an indefinite string", nested_arrays(1024, {0x5F, 0x41, 0, 0xFF}), 1028});
  Bytes maps;
  // A1 00 is a map of one pair with the key 0, and whatever follows becomes its value. 1024 such
  // pairs of bytes and a final 00 make 2049 bytes; one more A1 00 goes over the limit.
  for (int i = 0; i < 1024; i++) maps.insert(maps.end(), {0xA1, 0x00});
  c.push_back({"1024 nested maps", cat({maps, {0x00}}), 2049});
  c.push_back({"1025 nested maps", cat({maps, {0xA1, 0x00, 0x00}}), 0});
  Bytes tagged;  // tags are no containers: they do not count towards the depth
  for (int i = 0; i < 1024; i++) tagged.insert(tagged.end(), {0x81, 0xC1});
  c.push_back({"1024 nested arrays, each element tagged", cat({tagged, {0x00}}), 2049});
  // The count of tags is not limited, unlike that of containers. A walk that recursed once per tag
  // would go 100000 calls deep here and in the next case.
  c.push_back({"100000 tags in an array", cat({{0x81}, repeat(0xC1, 100000), {0x00}}), 100002});
  c.push_back({"100000 tags at the top", cat({repeat(0xC1, 100000), {0x00}}), 100001});
  c.push_back({"100000 nested arrays", nested_arrays(100000, {0x00}), 0});
  // With nothing inside, the innermost array lacks its one element. The depth is still allowed, so
  // it is the missing element that gives 0.
  c.push_back({"1024 nested arrays, cut", nested_arrays(1024, {}), 0});
  Bytes frame = peer_send_frame(65536);
  c.push_back({"peer.send frame with 64 KiB payload", frame, frame.size()});
  c.push_back({"peer.send frame, last byte missing", Bytes(frame.begin(), frame.end() - 1), 0});
  // A receiver may already hold the first bytes of the following frame. They form an unfinished
  // map, which must not disturb the length of the complete item before it.
  c.push_back({"peer.send frame and the start of the next", cat({frame, {0xBF, 0x62}}), frame.size()});
  return c;
}

TEST(CborEncodedLength, HandPickedCasesMatchTinycbor) {
  for (const LengthCase& c : hand_picked_cases()) {
    // Names the row in a failure message, since the expectations below otherwise show only two
    // numbers.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measure(c.bytes), c.want);
    EXPECT_EQ(measure_reference(c.bytes), c.want);
    // Plain tinycbor_length stops behind a leading tag's head, so it can be held to `want` only
    // for the other rows. The reference above covers the tagged ones.
    if (!starts_with_tag(c.bytes)) {
      EXPECT_EQ(tinycbor_length(c.bytes.data(), c.bytes.size()), c.want);
    }
  }
}

TEST(CborEncodedLength, EmptyOrNullBufferHasNoItem) {
  // A byte that would measure 1 by itself: with the length given as 0 it must not be looked at.
  // The null pointer with length 5 checks the other half, that a nonzero length does not lead to a
  // read.
  const uint8_t one = 0x00;
  EXPECT_EQ(sorv_cbor_encoded_length(nullptr, 0), 0u);
  EXPECT_EQ(sorv_cbor_encoded_length(nullptr, 5), 0u);
  EXPECT_EQ(sorv_cbor_encoded_length(&one, 0), 0u);
}

// The one place the new walk departs from tinycbor's: a tagged item at the
// top is measured whole, not as the tag's head alone.
TEST(CborEncodedLength, TaggedItemAtTheTopIsMeasuredWhole) {
  // `tinycbor` is what its own advance measures and `now` is the length of the whole item. For D8
  // 20 61 'x' the tag's head takes 2 bytes and the text behind it 2 more, hence 2 and 4.
  struct Case {
    Bytes bytes;
    size_t tinycbor, now;
  };
  const std::vector<Case> cases = {
      {{0xC1, 0x00}, 1, 2},
      {{0xD8, 0x20, 0x61, 'x'}, 2, 4},
      {{0xC1, 0xC2, 0x80}, 1, 3},
      {{0xC1, 0x45, 1, 2}, 1, 0},  // the tagged string is cut: no whole item
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tinycbor_length(c.bytes.data(), c.bytes.size()), c.tinycbor);
    EXPECT_EQ(measure(c.bytes), c.now);
  }
}

// ---- generated items --------------------------------------------------------

// Builds random well-formed items with every kind of head, including
// non-minimal argument sizes, indefinite containers and strings, and tags.
class ItemGenerator {
 public:
  // A fixed seed repeats the same items on each run with the same standard library, so the index
  // in a failure message can be found again. The distribution in next() may give other numbers
  // with another library.
  explicit ItemGenerator(uint32_t seed) : rng_(seed) {}

  // `depth` bounds the nesting: containers and tags pass on depth - 1, and at 0 only items without
  // children are made, so the recursion ends.
  Bytes item(int depth) {
    Bytes out;
    append_item(out, depth);
    return out;
  }

  // Returns 0 to bound - 1, as the distribution includes both ends. `bound` must be at least 1,
  // because 0 - 1 would wrap to the largest uint32_t.
  uint32_t next(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_); }

 private:
  void head(Bytes& out, uint8_t major, uint64_t arg) {
    // Any head size wide enough for the argument, not only the shortest.
    int min_size = arg < 24 ? 0 : arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFFu ? 4 : 8;
    static const int sizes[] = {0, 1, 2, 4, 8};
    int size;
    // Draws again until the size can hold the argument. For 300 the minimum is 2, so 0 and 1 are
    // thrown away and 2, 4 or 8 stand. The loop can end for any argument, since 8 is wide enough
    // for all of them.
    do size = sizes[next(5)];
    while (size < min_size);
    // Size 0 gets here only with an argument below 24, so the low five bits cannot run into the
    // values 24 to 31 that have a meaning of their own.
    if (size == 0) {
      out.push_back(static_cast<uint8_t>(major << 5 | arg));
      return;
    }
    uint8_t info = size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27;
    out.push_back(static_cast<uint8_t>(major << 5 | info));
    // Most significant byte first, as CBOR wants it: 300 in two bytes becomes 01 2C. The argument
    // is 64 bits wide, so the largest shift, 56, is valid.
    for (int i = size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  }

  // Text strings get these bytes as well and are often not valid UTF-8. That is fine here, because
  // only the structure is measured.
  void string_body(Bytes& out, size_t n) {
    for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(next(256)));
  }

  void append_item(Bytes& out, int depth) {
    // Kinds 6 to 9 are containers and are drawn only while depth is left. At depth 0 the choice
    // stops at 5, and kinds 4 and 5 then write an unsigned integer in place of a tag.
    uint32_t kind = next(depth > 0 ? 10 : 6);
    switch (kind) {
      case 0:
        head(out, static_cast<uint8_t>(next(2)), next(2) ? next(24) : rng_());
        break;
      case 1: {  // definite string
        uint8_t major = static_cast<uint8_t>(2 + next(2));
        // Up to 39 bytes, so that lengths fall on both sides of 24, where the length no longer
        // fits into the head's first byte.
        size_t n = next(40);
        head(out, major, n);
        string_body(out, n);
        break;
      }
      case 2: {  // indefinite string
        uint8_t major = static_cast<uint8_t>(2 + next(2));
        out.push_back(static_cast<uint8_t>(major << 5 | 31));
        // Zero to three chunks. They must have the string's own major type and a definite length,
        // or the string would be malformed; head() with the same `major` gives both.
        for (uint32_t chunks = next(4); chunks > 0; chunks--) {
          size_t n = next(10);
          head(out, major, n);
          string_body(out, n);
        }
        out.push_back(0xFF);
        break;
      }
      case 3: {  // simple values and floats
        static const Bytes one_byte = {0xE0, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};
        switch (next(5)) {
          case 0: out.push_back(one_byte[next(static_cast<uint32_t>(one_byte.size()))]); break;
          // The second byte runs from 32 to 255. Values below 32 are malformed in this form, as
          // the hand-picked cases show.
          case 1: out.insert(out.end(), {0xF8, static_cast<uint8_t>(32 + next(224))}); break;
          case 2: out.push_back(0xF9); string_body(out, 2); break;
          case 3: out.push_back(0xFA); string_body(out, 4); break;
          default: out.push_back(0xFB); string_body(out, 8); break;
        }
        break;
      }
      case 4:
      case 5:
        if (depth > 0) {  // a tag on an item
          // A tag needs an item behind it, so it uses up one level of depth like a container; this
          // also bounds runs of tags.
          head(out, 6, next(2) ? next(24) : rng_());
          append_item(out, depth - 1);
        } else {
          head(out, 0, next(24));
        }
        break;
      default: {  // array or map, definite or indefinite
        bool map = next(2);
        uint32_t n = next(5);
        bool indefinite = next(2);
        if (indefinite) out.push_back(map ? 0xBF : 0x9F);
        else head(out, map ? 5 : 4, n);
        // A map takes two items per pair, so n = 3 writes six. The even count matters for the
        // indefinite form, where a break right after a key would be malformed.
        for (uint32_t i = 0; i < (map ? 2 * n : n); i++) append_item(out, depth - 1);
        if (indefinite) out.push_back(0xFF);
        break;
      }
    }
  }

  // Shared by item() and next(). The tests and mutate() draw from the same sequence, so one extra
  // draw anywhere changes everything generated after it.
  std::mt19937 rng_;
};

TEST(CborEncodedLength, GeneratedItemsAreMeasuredWithoutTheirTail) {
  ItemGenerator gen(20261214);
  for (int i = 0; i < 3000; i++) {
    // The expected length is the size of the generated item itself, so this test also checks the
    // reference and does not merely compare two walks with each other.
    Bytes item = gen.item(static_cast<int>(gen.next(6)));
    Bytes tail;
    // Zero to three random bytes, which may look like breaks, heads or cut items. None of them may
    // change the measured length.
    for (uint32_t t = gen.next(4); t > 0; t--) tail.push_back(static_cast<uint8_t>(gen.next(256)));
    Bytes buf = cat({item, tail});
    ASSERT_EQ(measure(buf), item.size()) << "item " << i << ": " << to_hex(buf);
    ASSERT_EQ(measure_reference(buf), item.size()) << "item " << i << ": " << to_hex(buf);
  }
}

// Mutations of valid encodings reach the malformed corners: heads with info
// 28-31, breaks in odd places, lengths past the end, bytes cut off.
Bytes mutate(const Bytes& in, ItemGenerator& gen) {
  static const uint8_t interesting[] = {0xFF, 0x1C, 0x1F, 0x5F, 0x7F, 0x9F, 0xBF, 0xDF, 0xC1, 0xF8,
                                        0xFC, 0x1B, 0x5B, 0x9B, 0xBB, 0x18, 0x00, 0x80, 0xA0, 0x40};
  Bytes b = in;
  // One to three edits, each applied to the result of the one before, so a cut can be followed by
  // an insertion or a flipped bit.
  for (uint32_t n = 1 + gen.next(3); n > 0; n--) {
    // next() must not be called with 0, so an empty buffer takes position 0. Of the edits,
    // insertion still works there, the cut changes nothing, and the others check for it
    // themselves.
    size_t at = b.empty() ? 0 : gen.next(static_cast<uint32_t>(b.size()));
    switch (gen.next(6)) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << gen.next(8));
        break;
      case 1:
        if (!b.empty()) b[at] = interesting[gen.next(sizeof interesting)];
        break;
      case 2:
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), interesting[gen.next(sizeof interesting)]);
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<ptrdiff_t>(at));
        break;
      case 4:
        // `at` lies below the size of a non-empty buffer, so this drops at least one byte and may
        // leave none.
        b.resize(at);
        break;
      default:
        if (!b.empty()) b[at] = static_cast<uint8_t>(gen.next(256));
        break;
    }
  }
  return b;
}

TEST(CborEncodedLength, MutatedEncodingsMatchTinycbor) {
  ItemGenerator gen(8949);
  std::vector<Bytes> seeds;
  for (const LengthCase& c : hand_picked_cases()) {
    // Only encodings that start with a well-formed item are worth damaging. The size limit leaves
    // out the very long rows, which would slow down 20000 rounds and fill a failure message with
    // hex.
    if (c.want != 0 && c.bytes.size() < 4096) seeds.push_back(c.bytes);
  }
  seeds.push_back(peer_send_frame(300));
  for (int i = 0; i < 200; i++) seeds.push_back(gen.item(static_cast<int>(gen.next(6))));

  int differ_from_old = 0, whole = 0, malformed = 0;
  for (int i = 0; i < 20000; i++) {
    const Bytes& seed = seeds[gen.next(static_cast<uint32_t>(seeds.size()))];
    Bytes b = mutate(seed, gen);
    size_t got = measure(b);
    (got == 0 ? malformed : whole)++;
    ASSERT_EQ(got, measure_reference(b)) << "mutation " << i << ": " << to_hex(b);
    if (!starts_with_tag(b)) {
      // Without a leading tag all three measurements must agree. With one, a difference from plain
      // tinycbor is expected and only counted, while the reference has already been compared
      // above.
      ASSERT_EQ(got, tinycbor_length(b.data(), b.size())) << "mutation " << i << ": " << to_hex(b);
    } else if (got != tinycbor_length(b.data(), b.size())) {
      differ_from_old++;
    }
  }
  // The mutations do reach tagged items at the top, and both outcomes.
  EXPECT_GT(differ_from_old, 0);
  // More than a tenth of the 20000 inputs must fall on each side. Otherwise the comparisons could
  // pass while nearly all inputs were, say, malformed and measured 0.
  EXPECT_GT(whole, 2000);
  EXPECT_GT(malformed, 2000);
}

}  // namespace
