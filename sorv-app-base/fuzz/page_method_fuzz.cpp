// The page-method frame's reading of a call's arguments, as the page sends
// them: positional fixed-length bytes, text and an optional integer, then
// an options map read strictly (unknown keys refused) or leniently.
#include <cstddef>
#include <cstdint>

#include "sorv-app-base/page_method.hpp"

namespace {

struct Extra {
  uint64_t depth = 0;
  std::string name;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  static const auto strict = page::shape(
      page::Wording::indexed(), page::Hash{}, page::Text{}, page::OptionalU64{7},
      page::Options<Extra>{[](cbor::Reader& r, Extra& e) {
                             r.u64("depth", e.depth, cbor::Reader::Need::Optional);
                             r.text("name", e.name, cbor::Reader::Need::Optional);
                           },
                           {},
                           {}});
  page::Options<Extra> lenient;
  lenient.entry = [](std::string_view key, const cbor::CborValue& v, Extra& e) {
    if (key == "depth")
      if (auto n = v.as_u64()) e.depth = *n;
  };
  static const auto lax =
      page::shape(page::Wording::shaped("expected [uid: bytes]"), page::Bytes{}, page::OptionalU64{1, true}, lenient);
  (void)strict.read(value.value());
  (void)lax.read(value.value());
  return 0;
}
