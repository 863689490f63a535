// A device's effective settings merged from state documents as peers sync
// them: the input is one CBOR value, [appState, hostState] (any other shape
// serves as both). Whatever they hold, the merge gives exactly one value per
// registered setting, the map settings stay maps whose keys are texts in
// ascending order, and every layer's match text is evaluated without fault.
#include <cstdint>
#include <optional>
#include <string>

#include "app_state/effective.hpp"
#include "base/cbor.hpp"

namespace {

std::optional<store::Document> as_document(const cbor::CborValue& v) {
  auto d = store::Document::from_value(v);
  if (!d.ok()) return std::nullopt;
  return std::move(d).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const cbor::CborValue& v = decoded.value();
  const auto* pair = v.as_array();
  const auto app = as_document(pair && pair->size() == 2 ? (*pair)[0] : v);
  const auto host = as_document(pair && pair->size() == 2 ? (*pair)[1] : v);

  const auto registry = app_state::setting_registry();
  const auto merged = app_state::merge_settings(registry, app, host, {});
  if (merged.size() != registry.settings.size()) __builtin_trap();
  for (const auto& [name, value] : merged) {
    const auto* m = value.as_map();
    if (!m) __builtin_trap();
    const std::string* last = nullptr;
    for (const auto& [k, _] : *m) {
      const std::string* key = k.as_text();
      if (!key || (last && !(*last < *key))) __builtin_trap();
      last = key;
    }
  }

  if (app && host)
    for (const auto& [id, layer] : frame::cbor_map_to_btree(app->get("layers")))
      if (const cbor::CborValue* match = layer.get("match"); match && match->as_text())
        (void)app_state::layer_matches(*match->as_text(), *host);
  return 0;
}
