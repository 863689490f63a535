// Schema compile and validate: the input is a schema's JSON text and an
// instance's JSON text separated by the first newline. A schema that compiles
// validates any instance, and gives the same verdict twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view schema_text = in.substr(0, cut);
  const std::string_view instance_text = cut == std::string_view::npos ? std::string_view("null") : in.substr(cut + 1);
  using schema_validator::Json;
  Json schema = Json::parse(schema_text, nullptr, false);
  if (schema.is_discarded()) return 0;
  auto compiled = schema_validator::JsonSchema::compile(schema);
  if (!compiled.ok()) return 0;
  Json instance = Json::parse(instance_text, nullptr, false);
  if (instance.is_discarded()) instance = Json(std::string(instance_text));
  const auto first = compiled.value().validate(instance);
  const auto second = compiled.value().validate(instance);
  if (first.size() != second.size()) {
    std::fprintf(stderr, "validation is not repeatable\n");
    std::abort();
  }
  return 0;
}
