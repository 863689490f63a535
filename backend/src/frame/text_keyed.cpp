/*
 * Copies entries between a CBOR map and a std::map keyed by text, relying on emplace to ignore a
 * repeated key and on the map's iteration order for sorted output.
 */
#include "frame/text_keyed.hpp"

namespace frame {

TextKeyed cbor_map_to_btree(const cbor::CborValue* value) {
  TextKeyed out;
  const auto* m = value ? value->as_map() : nullptr;
  if (!m) return out;
  for (const auto& [k, v] : *m)
    if (const std::string* key = k.as_text()) out.emplace(*key, v);
  return out;
}

cbor::CborValue text_keyed_to_map(const TextKeyed& view) {
  cbor::CborValue::Map m;
  m.reserve(view.size());
  for (const auto& [k, v] : view) m.emplace_back(cbor::CborValue::text(k), v);
  return cbor::CborValue::map(std::move(m));
}

}  // namespace frame
