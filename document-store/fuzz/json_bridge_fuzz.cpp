// The JSON bridge both ways. The first byte picks the direction: JSON text
// into a value, or CBOR into JSON text. Whatever converts must come back
// stable: text -> value -> text -> value -> text gives the same text twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "document-store/json_bridge.hpp"

namespace {

void check_stable(const std::string& text) {
  auto value = schema_validator::json_text_to_value(text);
  if (!value.ok()) {
    std::fprintf(stderr, "the bridge's own text does not read back: %s\n", value.error().text().c_str());
    std::abort();
  }
  auto again = schema_validator::value_to_json_text(value.value());
  if (!again.ok() || again.value() != text) {
    std::fprintf(stderr, "JSON round trip is not stable\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool from_json = data[0] & 1;
  base::ByteView rest(data + 1, size - 1);
  if (from_json) {
    auto value = schema_validator::json_text_to_value(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!value.ok()) return 0;
    auto text = schema_validator::value_to_json_text(value.value());
    if (text.ok()) check_stable(text.value());
  } else {
    auto value = cbor::decode(rest);
    if (!value.ok()) return 0;
    auto json = schema_validator::cbor_to_json(value.value());
    if (!json.ok()) return 0;
    if (!schema_validator::json_to_cbor(json.value()).ok()) {
      // A value the bridge wrote as JSON must read back.
      std::fprintf(stderr, "JSON of a converted value does not convert back\n");
      std::abort();
    }
    auto text = schema_validator::value_to_json_text(value.value());
    if (text.ok()) check_stable(text.value());
  }
  return 0;
}
