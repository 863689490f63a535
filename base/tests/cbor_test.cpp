/*
 * Checks the CBOR encoder and decoder against exact hex bytes, error texts and values that go
 * through both and back. Small helpers build the inputs: floats from raw bits, so NaN payloads are
 * under control, and maps whose entries stay in the order given, so unsorted and duplicate keys
 * can be tested. The later tests bound what a decode may cost, in memory requested and in items
 * read. Memory is measured through allocator hooks that exist just in address sanitizer builds;
 * elsewhere that one test skips itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/cbor.hpp"
#include "base/cbor_items.hpp"
#include "base/hex.hpp"
#include <atomic>
#include <cstdint>
#include <vector>

using cbor::CborValue;

namespace {

// The encoder returns a result that can fail on size, and value() is taken unchecked here, so pass
// only values well under the size limit.
std::string canon_hex(const CborValue& v) { return base::to_hex(cbor::to_canonical_vec(v).value()); }

// Copies the bit pattern instead of converting the number, which is how a table row can name one
// exact NaN such as 0x7ff0000000000001.
CborValue fbits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return CborValue::floating(d);
}

// Neither sorts nor merges: entries reach the map exactly as listed, which the key order and
// duplicate tests rely on.
CborValue map_of(std::vector<std::pair<CborValue, CborValue>> entries) {
  CborValue::Map m;
  for (auto& e : entries) m.push_back(std::move(e));
  return CborValue::map(std::move(m));
}

}  // namespace

TEST(CborCanonical, EncodingTable) {
  struct Case {
    CborValue value;
    const char* hex;
  };
  // Rows sit on both sides of each change of width. 23 still fits in the initial byte (17), 24
  // needs a byte after it (18 18), and 256 needs two (19 0100). Floats take the shortest form that
  // keeps every bit: 1.5 fits a half, 100000.0 is beyond the half maximum of 65504 and becomes a
  // single, 0.1 needs the full double. A negative integer stores n for the value -1 - n, so
  // UINT64_MAX there means -2^64.
  std::vector<Case> cases = {
      {CborValue::map(), "a0"},
      {CborValue::array(), "80"},
      {CborValue::text(""), "60"},
      {CborValue::bytes(base::Bytes{}), "40"},
      {CborValue::uinteger(0), "00"},
      {CborValue::uinteger(23), "17"},
      {CborValue::uinteger(24), "1818"},
      {CborValue::uinteger(255), "18ff"},
      {CborValue::uinteger(256), "190100"},
      {CborValue::uinteger(65536), "1a00010000"},
      {CborValue::uinteger(4294967296ULL), "1b0000000100000000"},
      {CborValue::integer(-1), "20"},
      {CborValue::negative(UINT64_MAX), "3bffffffffffffffff"},
      {CborValue::floating(1.5), "f93e00"},
      {CborValue::floating(100000.0), "fa47c35000"},
      {CborValue::floating(0.1), "fb3fb999999999999a"},
      {CborValue::floating(-0.0), "f98000"},
      {CborValue::floating(1.0), "f93c00"},
      {CborValue::floating(std::numeric_limits<double>::infinity()), "f97c00"},
      {CborValue::floating(-std::numeric_limits<double>::infinity()), "f9fc00"},
      {fbits(0x7ff8000000000000ULL), "f97e00"},                 // canonical NaN
      {fbits(0x7ff0000020000000ULL), "fa7f800001"},             // NaN payload only single keeps
      {fbits(0x7ff0000000000001ULL), "fb7ff0000000000001"},     // NaN payload only double keeps
      {CborValue::floating(std::ldexp(1.0, -24)), "f90001"},    // smallest half subnormal
      {CborValue::floating(std::ldexp(1.0, -25)), "fa33000000"},  // below half, single normal
      {CborValue::floating(std::ldexp(1.0, -149)), "fa00000001"},  // smallest single subnormal
      {CborValue::floating(65504.0), "f97bff"},
      {CborValue::floating(65536.0), "fa47800000"},
      {CborValue::boolean(false), "f4"},
      {CborValue::boolean(true), "f5"},
      {CborValue::null(), "f6"},
      {CborValue::tag(2, CborValue::bytes(base::Bytes{1})), "c24101"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon_hex(c.value), c.hex) << c.value.debug();
}

// Keys compare by their encoded bytes, head included. "b" is 61 62 and "aa" is 62 61 61, so the
// shorter text comes first; 1000 is 19 03 e8, and 19 is below the 61 that starts "a".
TEST(CborCanonical, KeyOrder) {
  auto t = [](const char* s) { return CborValue::text(s); };
  auto one = CborValue::uinteger(1);
  // "aa","b","a" → a, b, aa.
  EXPECT_EQ(canon_hex(map_of({{t("aa"), one}, {t("b"), one}, {t("a"), one}})), "a3616101616201626161" "01");
  // Integer key 1000 sorts before "a" although its encoding is longer.
  EXPECT_EQ(canon_hex(map_of({{t("a"), one}, {CborValue::uinteger(1000), one}})), "a21903e8016161" "01");
  // Duplicates stay, in their relative order.
  EXPECT_EQ(canon_hex(map_of({{t("x"), CborValue::uinteger(1)}, {t("x"), CborValue::uinteger(2)}})),
            "a2617801617802");
  // The same pair swapped shows that values play no part in the order: sorting by value would also
  // have passed the check above.
  EXPECT_EQ(canon_hex(map_of({{t("x"), CborValue::uinteger(2)}, {t("x"), CborValue::uinteger(1)}})),
            "a2617802617801");
  // Nested maps inside arrays are sorted; array order is kept.
  auto inner = map_of({{t("b"), one}, {t("a"), one}});
  // The trailing 0 encodes as 00, lower than the a2 that starts the inner map, yet it must stay
  // second because array elements are never reordered.
  auto outer = map_of({{t("z"), CborValue::array({inner, CborValue::uinteger(0)})}});
  EXPECT_EQ(canon_hex(outer), "a1617a82a2616101616201" "00");
  // A map key that is itself a map is canonicalized before comparing.
  auto k1 = map_of({{t("b"), one}, {t("a"), one}});
  // One entry gives the head a1 and two give a2, so k2 sorts before k1 on the first byte.
  auto k2 = map_of({{t("a"), CborValue::uinteger(0)}});
  EXPECT_TRUE(cbor::key_order(cbor::canonicalize(k2), cbor::canonicalize(k1)));
  // canonicalize gives the same order as the encoder.
  auto m = cbor::canonicalize(map_of({{t("aa"), one}, {t("b"), one}, {t("a"), one}}));
  // Uses encode_to_vec on purpose: to_canonical_vec sorts by itself and could not show what
  // canonicalize did.
  EXPECT_EQ(base::to_hex(cbor::encode_to_vec(m)), "a3616101616201626161" "01");
}

TEST(CborCanonical, SizeLimit) {
  // A byte string whose encoding is exactly the limit: 1 + 4 head bytes.
  size_t payload = cbor::kMaxEncodedSize - 5;
  auto ok = cbor::to_canonical_vec(CborValue::bytes(base::Bytes(payload)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), cbor::kMaxEncodedSize);
  // One more payload byte keeps the same five-byte head, so the total is exactly one over the
  // limit.
  auto too = cbor::to_canonical_vec(CborValue::bytes(base::Bytes(payload + 1)));
  ASSERT_FALSE(too.ok());
  EXPECT_EQ(too.error().text, "encoded payload exceeds 16777216 bytes (16777217 bytes)");
}

TEST(CborDecode, RoundTripsEveryKind) {
  // The three floats have a double, a half and a single as their shortest forms, and the keys are
  // deliberately unsorted, with a byte string among the texts.
  auto v = map_of({{CborValue::text("i"), CborValue::negative(UINT64_MAX)},
                   {CborValue::text("f"), CborValue::floating(0.1)},
                   {CborValue::text("h"), CborValue::floating(1.5)},
                   {CborValue::text("s"), CborValue::floating(100000.0)},
                   {CborValue::bytes(base::Bytes{1, 2}), CborValue::tag(7, CborValue::null())},
                   {CborValue::text("a"), CborValue::array({CborValue::boolean(true), CborValue::text("é")})}});
  auto bytes = cbor::encode_to_vec(v);
  auto back = cbor::decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, v);
  EXPECT_EQ(cbor::encode_to_vec(*back), bytes);
}

TEST(CborDecode, RefusesHostileInput) {
  struct Case {
    base::Bytes input;
    const char* contains;
  };
  // 0x81 opens an array of one element, so this is a million levels of nesting; the depth limit
  // has to stop the descent before the stack runs out.
  base::Bytes deep(1000000, 0x81);
  base::Bytes depth257(257, 0x81);
  depth257.push_back(0x00);
  // Several rows declare far more than they hold: 9b with eight ff bytes claims 2^64 - 1 elements,
  // and 5b claims 2^32 bytes, a length that would become 0 if cut to 32 bits. In 62 c3 28 the
  // length is right, but c3 needs a continuation byte and 28 is not one.
  std::vector<Case> cases = {
      {deep, "nesting deeper than 256 levels"},
      {depth257, "nesting deeper than 256 levels"},
      {{0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "array length exceeds remaining input"},
      {{0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "map length exceeds remaining input"},
      {{0x5b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, "byte string length exceeds remaining input"},
      {{0x62, 0xc3}, "text length exceeds remaining input"},
      {{0x62, 0xc3, 0x28}, "invalid UTF-8"},
      {{0xf7}, "unsupported simple value 23"},
      {{0xf8, 0x20}, "unsupported simple value 32"},
      {{0xf0}, "unsupported simple value 16"},
      {{0x1c}, "reserved additional information"},
      {{0x19, 0x01}, "unexpected end of input"},
      {{}, "unexpected end of input"},
      {{0xff}, "unexpected break"},
      {{0x9f, 0x01}, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = cbor::decode(c.input);
    // Cut to 40 hex digits because the deep input would otherwise print two million.
    ASSERT_FALSE(r.ok()) << base::to_hex(c.input).substr(0, 40);
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos) << r.error().text;
  }
  // The other side of the depth257 row: 256 arrays around an integer are still accepted, so the
  // limit is inclusive.
  base::Bytes depth256(256, 0x81);
  depth256.push_back(0x00);
  EXPECT_TRUE(cbor::decode(depth256).ok());
}

TEST(CborDecode, IndefiniteLengthsAndTrailingBytes) {
  // 9f opens an array and 7f a text, both of open length. The chunks 61 61 and 61 62 join into
  // "ab"; the first ff closes the text, the second the array.
  auto r = cbor::decode(base::Bytes{0x9f, 0x01, 0x7f, 0x61, 0x61, 0x61, 0x62, 0xff, 0xff});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, CborValue::array({CborValue::uinteger(1), CborValue::text("ab")}));
  size_t used = 0;
  ASSERT_TRUE(cbor::decode_prefix(base::Bytes{0x01, 0x02}, used).ok());
  EXPECT_EQ(used, 1u);
  EXPECT_FALSE(cbor::decode(base::Bytes{0x01, 0x02}, {cbor::kMaxDepth, true}).ok());
}

TEST(CborValue, LookupsAndDiagnostics) {
  auto m = map_of({{CborValue::text("title"), CborValue::text("a")},
                   {CborValue::text("title"), CborValue::text("b")},
                   {CborValue::bytes(base::to_bytes("uid")), CborValue::text("x")}});
  EXPECT_EQ(*m.get("title"), CborValue::text("a"));
  // The key holds the same characters but is a byte string, and get matches text keys only.
  EXPECT_EQ(m.get("uid"), nullptr);
  // With duplicate keys, set replaces the first match and leaves the second alone; a key not yet
  // present is appended at the end, as checked below.
  m.set("title", CborValue::text("c"));
  EXPECT_EQ(m.as_map()->at(0).second, CborValue::text("c"));
  EXPECT_EQ(m.as_map()->at(1).second, CborValue::text("b"));
  m.set("new", CborValue::null());
  EXPECT_EQ(m.as_map()->back().first, CborValue::text("new"));
  // The value is -2^64, below the range of int64_t, so the answer is empty rather than wrapped.
  EXPECT_EQ(CborValue::negative(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(CborValue::integer(-5).as_i64(), -5);
  EXPECT_EQ(CborValue::array({CborValue::integer(-1), CborValue::null(), CborValue::text("x")}).debug(),
            "Array([Integer(-1), Null, Text(\"x\")])");
  EXPECT_EQ(CborValue::negative(UINT64_MAX).debug(), "Integer(-18446744073709551616)");
}

// Decoding outside bytes must not let declared counts reserve memory that the
// input cannot fill, and containers larger than any reservation must still
// decode whole.
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#define QUORIN_HAVE_MALLOC_HOOKS 1
#endif

namespace {

#if defined(QUORIN_HAVE_MALLOC_HOOKS)
// Gates the hook so that allocations outside the measured call are not added. Both variables are
// atomic because the hook runs on whichever thread allocates.
std::atomic<bool> counting{false};
std::atomic<uint64_t> requested{0};

void on_malloc(const volatile void*, size_t size) {
  if (counting.load(std::memory_order_relaxed)) requested.fetch_add(size, std::memory_order_relaxed);
}
// Frees are not subtracted, so the figure is the total ever requested, not the peak in use.
void on_free(const volatile void*) {}

// Sum of the sizes of every allocation made while `f` runs.
template <typename F>
uint64_t bytes_requested_by(F&& f) {
  // A static in a template exists once per callable type, so the hooks go in once for the single
  // lambda that the test below passes on each round of its loop.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  requested = 0;
  counting = true;
  f();
  counting = false;
  return requested.load();
}

// 255 nested containers, each declaring as many elements as the rest of the
// input could hold, then a reserved initial byte and `padding` zero bytes.
// Every declared count passes the remaining-input test; the innermost item
// fails at once.
base::Bytes nested_claims(size_t padding, uint8_t head) {
  base::Bytes b;
  const size_t total = 255 * 5 + 1 + padding;
  for (int level = 0; level < 255; ++level) {
    // Counts the bytes left after this five-byte head. With 1048576 bytes of padding the total is
    // 1049852, so the outermost array claims 1049847 elements and the innermost 1048577.
    uint64_t claim = total - b.size() - 5;
    if (head == 0xba) claim /= 2;  // map entries need two items each
    b.push_back(head);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(claim >> s));
  }
  b.push_back(0x1c);  // reserved additional information
  b.resize(total, 0x00);
  return b;
}
#endif

TEST(CborDecodeLimits, DeclaredCountsDoNotReserveAtEveryLevel) {
#if !defined(QUORIN_HAVE_MALLOC_HOOKS)
  GTEST_SKIP() << "allocation accounting needs the sanitizer build";
#else
  // The allowance checked at the end is 64 * 1049852, about 67 million bytes. Reserving for 255
  // arrays of over a million elements would pass 267 million even at one byte each.
  constexpr size_t kPadding = 1 << 20;
  for (uint8_t head : {uint8_t{0x9a}, uint8_t{0xba}}) {
    SCOPED_TRACE(head == 0x9a ? "arrays" : "maps");
    const base::Bytes input = nested_claims(kPadding, head);
    bool failed = false;
    const uint64_t used = bytes_requested_by([&] {
      auto r = cbor::decode(input);
      failed = !r.ok();
      if (failed) {
        EXPECT_NE(r.error().text.find("reserved additional information"), std::string::npos) << r.error().text;
      }
    });
    EXPECT_TRUE(failed);
    // Reserving each declared count would ask for hundreds of times the input.
    EXPECT_LT(used, 64u * input.size()) << used;
  }
#endif
}

TEST(CborDecodeLimits, ItemsPastTheBoundAreRefused) {
  struct Case {
    const char* name;
    base::Bytes input;
    size_t items;  // what the input holds
  };
  // Containers, tags, keys and values count as one item each, while the closing ff does not. The
  // nested row is two arrays, the 0, the map, its key and the empty array as its value: 6.
  const Case cases[] = {
      {"array of three", {0x83, 0x01, 0x02, 0x03}, 4},
      {"map of one entry", {0xa1, 0x01, 0x02}, 3},
      {"indefinite array", {0x9f, 0x01, 0x02, 0xff}, 3},
      {"tagged integer", {0xc1, 0x00}, 2},
      {"nested", {0x82, 0x81, 0x00, 0xa1, 0x61, 'k', 0x80}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is inclusive: the exact count passes and one less fails.
    EXPECT_TRUE(cbor::decode_bounded(c.input, {}, c.items).ok());
    auto past = cbor::decode_bounded(c.input, {}, c.items - 1);
    ASSERT_FALSE(past.ok());
    EXPECT_NE(past.error().text.find("more than " + std::to_string(c.items - 1) + " items"), std::string::npos)
        << past.error().text;
  }
  // The plain decode has no such bound: a million items in as many bytes.
  base::Bytes million{0x9a, 0x00, 0x0f, 0x42, 0x40};
  million.resize(million.size() + 1000000, 0x00);
  EXPECT_TRUE(cbor::decode(million).ok());
  // The count 000f4240 is 1000000 elements, and the array itself makes one item more than the
  // bound.
  EXPECT_FALSE(cbor::decode_bounded(million, {}, 1000000).ok());
}

TEST(CborDecodeLimits, ContainersBeyondTheInitialReservationDecodeWhole) {
  CborValue::Array big_array;
  for (uint64_t i = 0; i < 5000; ++i) big_array.push_back(CborValue::uinteger(i));
  CborValue::Map big_map;
  for (uint64_t i = 0; i < 3000; ++i) big_map.emplace_back(CborValue::uinteger(i), CborValue::text("v"));
  // The empty array after the two large containers shows that decoding resumes at the right byte
  // once they end.
  const CborValue value =
      CborValue::array({CborValue::array(big_array), CborValue::map(big_map), CborValue::array()});
  const base::Bytes bytes = cbor::encode_to_vec(value);
  auto back = cbor::decode(bytes, {cbor::kMaxDepth, true});
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, value);
}

}  // namespace
