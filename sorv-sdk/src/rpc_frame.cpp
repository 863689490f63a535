/*
 * Builds the CBOR maps that RPC messages consist of and reads request ids back out of decoded
 * values. A reply or control frame names its kind through its first key, whose value is the
 * request id, while a request carries op, args and id as separate entries. No state is kept
 * between calls.
 */
#include "sorv-sdk/rpc_frame.hpp"

#include <utility>

namespace sdk {

namespace {
CborValue entry_map(std::initializer_list<std::pair<std::string_view, CborValue>> entries) {
  CborValue::Map m;
  m.reserve(entries.size());
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(std::string(k)), v);
  return CborValue::map(std::move(m));
}
}  // namespace

// Absent, non-integer and negative values all come back as nullopt, while 0 is a valid id, so
// callers must test the optional and not the number.
std::optional<uint64_t> rpc_request_id(const CborValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->as_integer();
  if (i == nullptr || i->negative) return std::nullopt;
  return i->arg;
}

CborValue rpc_error_value(int64_t code, std::string_view msg) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("code"), CborValue::integer(code));
  m.emplace_back(CborValue::text("msg"), CborValue::text(std::string(msg)));
  return CborValue::map(std::move(m));
}

CborValue rpc_error_frame(uint64_t id, int64_t code, std::string_view msg) {
  return rpc_response_frame("err", id, rpc_error_value(code, msg));
}

// With key "ack" and id 7 the result is {"ack": 7, "data": ...}.
CborValue rpc_response_frame(std::string_view key, uint64_t id, CborValue data) {
  CborValue::Map m;
  m.reserve(2);
  m.emplace_back(CborValue::text(std::string(key)), CborValue::uinteger(id));
  m.emplace_back(CborValue::text("data"), std::move(data));
  return CborValue::map(std::move(m));
}

CborValue rpc_fin_frame(uint64_t id) { return entry_map({{"fin", CborValue::uinteger(id)}}); }

CborValue rpc_request_frame(std::string_view op, CborValue args, uint64_t id) {
  CborValue::Map m;
  m.reserve(3);
  m.emplace_back(CborValue::text("op"), CborValue::text(std::string(op)));
  m.emplace_back(CborValue::text("args"), std::move(args));
  m.emplace_back(CborValue::text("id"), CborValue::uinteger(id));
  return CborValue::map(std::move(m));
}

CborValue rpc_end_frame(uint64_t id) { return entry_map({{"end", CborValue::uinteger(id)}}); }

}  // namespace sdk
