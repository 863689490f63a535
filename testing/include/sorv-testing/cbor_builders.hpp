// Short builders for CBOR values in test tables, and the wire bytes of a
// value in hex for comparing frames.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/hex.hpp"

namespace sorv_test {

using cbor::CborValue;

inline CborValue T(std::string s) { return CborValue::text(std::move(s)); }
inline CborValue I(int64_t i) { return CborValue::integer(i); }
inline CborValue U(uint64_t u) { return CborValue::uinteger(u); }
inline CborValue F(double d) { return CborValue::floating(d); }
inline CborValue Bool(bool b) { return CborValue::boolean(b); }
inline CborValue Null() { return CborValue::null(); }
inline CborValue B(base::Bytes b) { return CborValue::bytes(std::move(b)); }
inline CborValue B(size_t n, uint8_t fill) { return CborValue::bytes(base::Bytes(n, fill)); }
inline CborValue A(std::vector<CborValue> a = {}) { return CborValue::array(std::move(a)); }
// A map with text keys, in the order given (duplicates kept).
inline CborValue M(std::vector<std::pair<std::string, CborValue>> entries = {}) {
  return CborValue::map(cbor::cbor_map_from_pairs(std::move(entries)));
}
// A map with keys of any kind.
inline CborValue MK(std::vector<std::pair<CborValue, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(std::move(k), std::move(v));
  return CborValue::map(std::move(m));
}
inline base::Bytes H(std::string_view hex) { return *base::from_hex(hex); }
inline base::Id32 Id(uint8_t fill) {
  base::Id32 id;
  id.fill(fill);
  return id;
}
inline CborValue BI(const base::Id32& id) { return CborValue::bytes(base::ByteView(id)); }
inline base::Bytes IdBytes(uint8_t fill) { return base::Bytes(32, fill); }

// The bytes a value is written as, in hex: equal frames in equal key order
// give equal texts, so tests also check the order of keys.
inline std::string wire(const CborValue& v) { return base::to_hex(cbor::encode_to_vec(v)); }

inline std::vector<std::string> wires(const std::vector<CborValue>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(wire(f));
  return out;
}

}  // namespace sorv_test
