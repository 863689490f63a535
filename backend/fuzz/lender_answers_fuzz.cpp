// What a lender answers to the owner's store.info, store.list and
// store.put.begin, read from one CBOR value of any shape: the readers never
// fail on it, and what they take is what the value holds.
#include <cstdint>
#include <cstdlib>

#include "base/cbor.hpp"
#include "lending/lenders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const cbor::CborValue& v = decoded.value();

  const auto info = lending::read_store_info(v);
  if (!v.as_map() && (info.quota != 0 || info.used != 0)) std::abort();

  const auto start = lending::read_put_begin(v);
  if (start.exists) {
    const cbor::CborValue* exists = v.get("exists");
    if (!exists || !exists->as_bool() || !*exists->as_bool()) std::abort();
  }

  auto listed = lending::read_store_list(v);
  if (listed.ok() != (v.as_array() != nullptr)) std::abort();
  if (!listed.ok()) return 0;
  if (listed->size() > v.as_array()->size()) std::abort();
  for (size_t i = 1; i < listed->size(); ++i)
    if ((*listed)[i - 1].time < (*listed)[i].time) std::abort();
  return 0;
}
