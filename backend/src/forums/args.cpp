/*
 * Reads single named values out of a method's CBOR arguments. The typed readers go through
 * arg_value and arg_map, so malformed arguments, a missing name and a value of the wrong kind all
 * end as an empty result.
 */
#include "forums/args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace forums {

// The pointer returned here and by arg_value points into args and must not outlive it.
const cbor::CborValue::Map* arg_map(const cbor::CborValue& args) {
  const auto* a = args.as_array();
  if (!a || a->empty()) return nullptr;
  return a->front().as_map();
}

const cbor::CborValue* arg_value(const cbor::CborValue& args, std::string_view name) {
  const auto* m = arg_map(args);
  if (!m) return nullptr;
  // The search ends at the first matching name, so a later duplicate is not tried even when the
  // first has the wrong kind.
  for (const auto& [key, value] : *m) {
    const std::string* k = key.as_text();
    if (k && *k == name) return &value;
  }
  return nullptr;
}

std::optional<base::Bytes> arg_bytes(const cbor::CborValue& args, std::string_view name) {
  const cbor::CborValue* v = arg_value(args, name);
  const base::Bytes* b = v ? v->as_bytes() : nullptr;
  if (!b) return std::nullopt;
  return *b;
}

std::optional<base::Id32> arg_id(const cbor::CborValue& args, std::string_view name) {
  return id_of(arg_value(args, name));
}

std::optional<std::string> arg_text(const cbor::CborValue& args, std::string_view name) {
  const cbor::CborValue* v = arg_value(args, name);
  const std::string* t = v ? v->as_text() : nullptr;
  if (!t) return std::nullopt;
  return *t;
}

std::optional<int64_t> arg_int(const cbor::CborValue& args, std::string_view name) {
  const cbor::CborValue* v = arg_value(args, name);
  if (!v) return std::nullopt;
  return int64_of(*v);
}

std::optional<int64_t> int64_of(const cbor::CborValue& v) {
  if (v.is_integer()) return v.as_i64();
  const double* d = v.as_float();
  if (!d) return std::nullopt;
  // NaN compares false with both limits below and would reach the cast, where converting it is
  // undefined behaviour; the same holds for values out of range.
  if (std::isnan(*d)) return 0;
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (*d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (*d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*d));
}

std::optional<base::Id32> id_of(const cbor::CborValue* v) {
  const base::Bytes* b = v ? v->as_bytes() : nullptr;
  // The exact length is what makes the copy into the fixed-size id stay within bounds.
  if (!b || b->size() != 32) return std::nullopt;
  base::Id32 id;
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

}  // namespace forums
