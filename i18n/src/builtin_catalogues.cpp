/*
 * Pairs the catalogue bytes built into the program with their language tags and returns them as a
 * span. The table is a function-local static that only views those bytes, so the span stays valid
 * after the call.
 */
#include <array>
#include <cstddef>

#include "catalog_internal.hpp"

namespace i18n {

// Compiled from catalogues/*.json by the build.
extern const unsigned char kCatalogue_en[];
extern const std::size_t kCatalogue_en_size;
extern const unsigned char kCatalogue_fi[];
extern const std::size_t kCatalogue_fi_size;

std::span<const BuiltinCatalogue> builtin_catalogues() {
  static const std::array<BuiltinCatalogue, 2> table{{
      {"en", {reinterpret_cast<const char*>(kCatalogue_en), kCatalogue_en_size}},
      {"fi", {reinterpret_cast<const char*>(kCatalogue_fi), kCatalogue_fi_size}},
  }};
  return table;
}

}  // namespace i18n
