/*
 * Converts loosely typed CBOR values into the fixed types forum code uses, answering nullopt when
 * the value does not fit.
 */
#include "forums/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace forums {

std::optional<int64_t> int64_of(const cbor::CborValue& v) {
  if (v.is_integer()) return v.as_i64();
  const double* d = v.as_float();
  if (!d) return std::nullopt;
  // NaN fails both comparisons below and would reach the cast, which is undefined for it as for
  // out-of-range values; 1e19 saturates to 2^63-1.
  if (std::isnan(*d)) return 0;
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (*d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (*d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*d));
}

std::optional<base::Id32> id_of(const cbor::CborValue* v) {
  const base::Bytes* b = v ? v->as_bytes() : nullptr;
  if (!b || b->size() != 32) return std::nullopt;
  base::Id32 id;
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

}  // namespace forums
