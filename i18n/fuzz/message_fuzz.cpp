// The catalogue message parser on arbitrary text; what parses also formats,
// with and without arguments, in a language with many plural forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = i18n::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parts.ok()) return 0;
  std::string out;
  i18n::format_message(parts.value(), {}, "ar", std::nullopt, out);
  i18n::format_message(parts.value(), {}, "pl", 3.5, out);
  return 0;
}
