// Keys typed by hand: a key as 64 hexadecimal digits and the twelve recovery
// words. Byte 0 picks the reader (even: the hex key, odd: the phrase), the
// rest is the text. What is accepted must come back the same through its
// writer, and every typed word must match its position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "sorv-keyslots/kek.hpp"
#include "text_util.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto key = kek::parse_hex_key(text);
    if (!key) return 0;
    auto again = kek::parse_hex_key(base::to_hex(key->view()));
    if (!again || !(*again == *key)) fail("a hex key does not read back from its own digits");
    return 0;
  }
  auto entropy = kek::parse_recovery_phrase(text);
  if (!entropy) return 0;
  const auto words = kek::recovery_words(*entropy);
  std::string joined;
  for (const auto& w : words) joined += w + " ";
  auto again = kek::parse_recovery_phrase(joined);
  if (!again || !(*again == *entropy)) fail("recovery words do not read back as their entropy");
  // Words as the reader splits them (any Unicode white space).
  size_t position = 0;
  for (std::string_view word : kek::text_util::split_white_space(text)) {
    if (!kek::word_matches(*entropy, position, word)) fail("a word of an accepted phrase does not match its position");
    position++;
  }
  if (position != 12) fail("an accepted phrase is not twelve words");
  return 0;
}
