// The one-walk map lookup must find exactly what asking the parser library
// key by key finds: the first equal text key decides, other key types are
// stepped over, indefinite-length keys still compare, and nothing after a
// malformed entry is found.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cbor_read.h"
#include "cbor_reference.h"
#include "test_util.h"

using sorvref::library_find;
using sorvtest::Bytes;

namespace {

struct TagCase {
  const char* name;
  Bytes cbor;
};

struct Case {
  const char* name;
  Bytes cbor;
};

}  // namespace

TEST(CborRead, FindManyAgreesWithKeyByKeyLookup) {
  const char* const keys[] = {"op", "id", "args", "luid", "x"};
  const Case cases[] = {
      {"plain", {0xA3, 0x62, 'o', 'p', 0x61, 'a', 0x62, 'i', 'd', 0x05, 0x64, 'a', 'r', 'g', 's', 0x80}},
      {"duplicate key: first wins", {0xA2, 0x62, 'i', 'd', 0x01, 0x62, 'i', 'd', 0x02}},
      {"non-text keys stepped over", {0xA3, 0x01, 0x62, 'o', 'p', 0x42, 'i', 'd', 0x03, 0x62, 'i', 'd', 0x04}},
      {"indefinite text key", {0xA1, 0x7F, 0x61, 'o', 0x61, 'p', 0xFF, 0x07}},
      {"indefinite map", {0xBF, 0x61, 'x', 0x01, 0x62, 'o', 'p', 0x02, 0xFF}},
      {"longer and shorter keys", {0xA3, 0x61, 'o', 0x01, 0x63, 'o', 'p', 'p', 0x02, 0x62, 'o', 'p', 0x03}},
      {"value is a nested map", {0xA2, 0x64, 'a', 'r', 'g', 's', 0xA1, 0x62, 'o', 'p', 0x01, 0x62, 'i', 'd', 0x09}},
      {"truncated after a found key", {0xA3, 0x62, 'o', 'p', 0x01, 0x62, 'i', 'd', 0x5A, 0xFF, 0xFF}},
      {"key without its value", {0xBF, 0x62, 'o', 'p', 0xFF}},
      {"truncated key text", {0xA1, 0x64, 'a', 'r'}},
      {"empty map", {0xA0}},
      {"not a map", {0x82, 0x62, 'o', 'p', 0x01}},
      {"byte-string payload", {0xA2, 0x64, 'l', 'u', 'i', 'd', 0x43, 1, 2, 3, 0x61, 'x', 0xF5}},
  };
  for (const Case& c : cases) {
    CborParser parser;
    CborValue root;
    if (cbor_parser_init(c.cbor.data(), c.cbor.size(), 0, &parser, &root) != CborNoError) continue;
    CborValue many[5];
    const uint32_t found = sorv_rd_find_many(&root, keys, 5, many);
    for (int i = 0; i < 5; i++) {
      CborValue one;
      const bool want = library_find(&root, keys[i], &one);
      ASSERT_EQ((found >> i) & 1u, want ? 1u : 0u) << c.name << " key " << keys[i];
      if (want) {
        EXPECT_EQ(cbor_value_get_next_byte(&many[i]), cbor_value_get_next_byte(&one)) << c.name << " key " << keys[i];
      }
      CborValue single;
      EXPECT_EQ(sorv_rd_find(&root, keys[i], &single), want) << c.name << " key " << keys[i];
    }
  }
}

// Map lookups on the per-frame path must find exactly what the parser
// library's own lookup of each key finds, tags included: a tag on a key is
// looked through, and a tagged value is stepped over whole, so its item is
// never taken for the next key.
TEST(CborLookup, TaggedKeysAndValuesFoundAsTheLibraryFindsThem) {
  const char* const keys[] = {"op", "id", "x"};
  const TagCase cases[] = {
      {"tagged key", {0xA1, 0xC0, 0x62, 'o', 'p', 0x01}},
      {"key under two tags", {0xA2, 0xC1, 0xD8, 0x20, 0x62, 'i', 'd', 0x02, 0x61, 'x', 0x03}},
      {"tagged value that reads like a key",
       {0xA2, 0x61, 'x', 0xC0, 0x62, 'o', 'p', 0x62, 'i', 'd', 0x05}},
      {"tagged value before the wanted key", {0xA2, 0x61, 'x', 0xC1, 0x01, 0x62, 'o', 'p', 0x02}},
      {"value under two tags", {0xA2, 0x61, 'x', 0xC1, 0xC2, 0x62, 'i', 'd', 0x62, 'o', 'p', 0x07}},
      {"tagged value in an indefinite map", {0xBF, 0x61, 'x', 0xC0, 0x60, 0x62, 'i', 'd', 0x04, 0xFF}},
      {"found value is itself tagged", {0xA2, 0x62, 'o', 'p', 0xC0, 0x61, 'a', 0x62, 'i', 'd', 0x09}},
      {"tag with nothing after it", {0xA1, 0x61, 'x', 0xC0}},
      {"tagged non-text key", {0xA2, 0xC0, 0x01, 0x02, 0x62, 'i', 'd', 0x03}},
  };
  for (const TagCase& c : cases) {
    CborParser parser;
    CborValue root;
    ASSERT_EQ(cbor_parser_init(c.cbor.data(), c.cbor.size(), 0, &parser, &root), CborNoError) << c.name;
    CborValue many[3];
    const uint32_t found = sorv_rd_find_many(&root, keys, 3, many);
    for (int i = 0; i < 3; i++) {
      CborValue want_v, one;
      const bool want = library_find(&root, keys[i], &want_v);
      ASSERT_EQ((found >> i) & 1u, want ? 1u : 0u) << c.name << " key " << keys[i];
      ASSERT_EQ(sorv_rd_find(&root, keys[i], &one), want) << c.name << " key " << keys[i];
      if (want) {
        EXPECT_EQ(cbor_value_get_next_byte(&many[i]), cbor_value_get_next_byte(&want_v)) << c.name << " key " << keys[i];
        EXPECT_EQ(cbor_value_get_next_byte(&one), cbor_value_get_next_byte(&want_v)) << c.name << " key " << keys[i];
      }
    }
  }
}

// Short random maps built from heads that matter to a lookup (tags, breaks,
// indefinite strings, long length heads, simple values): every key must be
// found where the library finds it, and nothing may be read past the end of
// an exactly sized buffer.
TEST(CborLookup, RandomMapsAgreeWithTheLibraryLookup) {
  const uint8_t alphabet[] = {0xA1, 0xA2, 0xBF, 0xFF, 0x62, 'o',  'p',  0x61, 'a',  0x7F, 0x60, 0xC0,
                              0xD8, 0x01, 0x00, 0x18, 0x5F, 0x41, 0x9F, 0x80, 0xF5, 0xF7, 0xFC, 0x1C,
                              0x62, 'i',  'd',  0x7B, 0x3B, 0xF8, 0x78, 0x02, 0x79, 0x7A, 0x00, 0x00};
  const char* const keys[] = {"op", "id", "a", ""};
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int checked = 0;
  for (int round = 0; round < 200000; round++) {
    const size_t n = 1 + next() % 14;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
    buf[0] = next() % 3 == 0 ? 0xBF : static_cast<uint8_t>(0xA0 | (next() % 4));
    for (size_t i = 1; i < n; i++) buf[i] = alphabet[next() % sizeof alphabet];
    CborParser parser;
    CborValue root;
    if (cbor_parser_init(buf.get(), n, 0, &parser, &root) != CborNoError) continue;
    CborValue many[4], raw[4];
    CborParser raw_parsers[4];
    const uint8_t* ends[4] = {};
    const uint32_t found = sorv_rd_find_many(&root, keys, 4, many);
    const uint32_t raw_found = sorv_rd_find_many_in(buf.get(), n, keys, 4, raw_parsers, raw, ends);
    for (int i = 0; i < 4; i++) {
      CborValue want_v;
      const bool want = library_find(&root, keys[i], &want_v);
      const bool got = (found >> i) & 1u;
      const bool raw_got = (raw_found >> i) & 1u;
      bool ends_ok = true;
      if (want) {
        // The end given with a value is where the library's step over it
        // lands. (The library's step can also fail on what follows the value;
        // the end is still known then.)
        CborValue after = want_v;
        if (cbor_value_skip_tag(&after) == CborNoError && cbor_value_advance(&after) == CborNoError)
          ends_ok = ends[i] == cbor_value_get_next_byte(&after);
      }
      if (got != want || raw_got != want || !ends_ok ||
          (want && cbor_value_get_next_byte(&many[i]) != cbor_value_get_next_byte(&want_v)) ||
          (want && cbor_value_get_next_byte(&raw[i]) != cbor_value_get_next_byte(&want_v))) {
        std::string shown;
        for (size_t j = 0; j < n; j++) shown += " " + std::to_string(buf[j]);
        FAIL() << "key \"" << keys[i] << "\" library " << want << " ours " << got << " whole-buffer " << raw_got
               << " end ok " << ends_ok << " in bytes" << shown;
      }
    }
    checked++;
  }
  EXPECT_GT(checked, 100000);
}
