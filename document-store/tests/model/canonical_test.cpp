// The canonical bytes documents are hashed and signed over, as the store's
// helpers produce them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "document-store/doc_cbor.hpp"
#include "base/hex.hpp"

using namespace sorv_test;
using cbor::CborValue;

namespace {

// A failed encoding is recorded with EXPECT, so the test carries on, and the empty string returned
// in place of the bytes then differs from the expected hex as well.
std::string canon_hex(const CborValue& v) {
  auto b = store::canonical_bytes(v);
  EXPECT_TRUE(b.ok());
  return b.ok() ? base::to_hex(*b) : "";
}

TEST(CanonicalBytes, Forms) {
  struct Case {
    const char* name;
    CborValue value;
    std::string hex;
  };
  // Keys are ordered by their encoded bytes, so the integers 01 and 20 come before the texts 6161
  // and 626161. Entries with the same key are both kept, in input order: x:1, x:2 gives 01 then
  // 02, and the reversed input gives 02 then 01.
  const std::vector<Case> cases = {
      {"empty map", M(), "a0"},
      {"empty array", A(), "80"},
      {"empty text", T(""), "60"},
      {"empty bytes", B({}), "40"},
      {"duplicates in value order", M({{"x", I(1)}, {"x", I(2)}}), "a2617801617802"},
      {"duplicates reversed", M({{"x", I(2)}, {"x", I(1)}}), "a2617802617801"},
      {"integer keys, then texts by length", MK({{T("aa"), I(0)}, {T("a"), I(0)}, {I(-1), I(0)}, {I(1), I(0)}}),
       "a4" "0100" "2000" "616100" "62616100"},
      // A create intent for the type "post" at 1,700,000,000,000: 39 bytes.
      {"create intent", M({{"intent", T("create")}, {"type", T("post")}, {"time", U(1700000000000)}}),
       "a3" "6474696d65" "1b0000018bcfe56800" "6474797065" "64706f7374" "66696e74656e74" "66637265617465"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canon_hex(c.value), c.hex);
  }
}

TEST(CanonicalBytes, EnvelopeFieldOrder) {
  // The length is part of a key's first encoded byte, so shorter names sort first (63 for _id, 64
  // for hash) and names of one length sort by their characters.
  const std::vector<std::string> expected = {"_id",    "uid",   "hash",   "luid",   "prev",      "root",
                                             "time",   "_type", "share",  "write",  "parent",    "signed",
                                             "update", "createdAt", "updatedAt"};
  std::vector<std::pair<std::string, CborValue>> entries;
  // The names go in backwards, so a pass that left the order alone would fail.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) entries.emplace_back(*it, Null());
  const CborValue sorted = cbor::canonicalize(M(entries));
  std::vector<std::string> got;
  for (const auto& [k, v] : *sorted.as_map()) got.push_back(*k.as_text());
  EXPECT_EQ(got, expected);
}

TEST(CanonicalBytes, InputIsNotChanged) {
  const CborValue v = M({{"b", I(1)}, {"a", A({M({{"d", I(1)}, {"c", I(2)}})})}});
  const CborValue copy = v;
  // Sorting reaches the map inside the array: d:1, c:2 comes out as 6164 01 after 6163 02.
  EXPECT_EQ(canon_hex(v), "a2" "6161" "81a2616302616401" "616201");
  EXPECT_EQ(v, copy);
}

}  // namespace
