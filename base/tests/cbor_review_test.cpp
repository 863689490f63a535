// Decoding outside bytes must not let declared counts reserve memory that the
// input cannot fill, and containers larger than any reservation must still
// decode whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/cbor.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#define QUORIN_HAVE_MALLOC_HOOKS 1
#endif

using cbor::CborValue;

namespace {

#if defined(QUORIN_HAVE_MALLOC_HOOKS)
std::atomic<bool> counting{false};
std::atomic<uint64_t> requested{0};

void on_malloc(const volatile void*, size_t size) {
  if (counting.load(std::memory_order_relaxed)) requested.fetch_add(size, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

// Sum of the sizes of every allocation made while `f` runs.
template <typename F>
uint64_t bytes_requested_by(F&& f) {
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

TEST(CborDecodeReview, DeclaredCountsDoNotReserveAtEveryLevel) {
#if !defined(QUORIN_HAVE_MALLOC_HOOKS)
  GTEST_SKIP() << "allocation accounting needs the sanitizer build";
#else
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

TEST(CborDecodeReview, ContainersBeyondTheInitialReservationDecodeWhole) {
  CborValue::Array big_array;
  for (uint64_t i = 0; i < 5000; ++i) big_array.push_back(CborValue::uinteger(i));
  CborValue::Map big_map;
  for (uint64_t i = 0; i < 3000; ++i) big_map.emplace_back(CborValue::uinteger(i), CborValue::text("v"));
  const CborValue value =
      CborValue::array({CborValue::array(big_array), CborValue::map(big_map), CborValue::array()});
  const base::Bytes bytes = cbor::encode_to_vec(value);
  auto back = cbor::decode(bytes, {cbor::kMaxDepth, true});
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, value);
}

}  // namespace
