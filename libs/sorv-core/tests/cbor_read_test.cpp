// The one-walk map lookup must find exactly what asking the parser library
// key by key finds: the first equal text key decides, other key types are
// stepped over, indefinite-length keys still compare, and nothing after a
// malformed entry is found.
#include <gtest/gtest.h>

#include "cbor_read.h"
#include "cbor_reference.h"
#include "test_util.h"

using sorvref::library_find;
using sorvtest::Bytes;

namespace {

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
