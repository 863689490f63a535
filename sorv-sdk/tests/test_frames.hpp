// Helpers shared by the SDK's tests: compact CBOR builders and a sink that
// records every frame it is given.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace sdk::testing {

using cbor::CborValue;

inline CborValue T(const char* s) { return CborValue::text(s); }
inline CborValue U(uint64_t u) { return CborValue::uinteger(u); }
inline CborValue I(int64_t i) { return CborValue::integer(i); }

// A map with entries in the given order (duplicates kept).
inline CborValue M(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
inline CborValue A(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

// The bytes a frame is written as, in hex: equal frames in equal key order
// give equal texts, so tests also check the order of keys.
inline std::string wire(const CborValue& v) { return base::to_hex(cbor::encode_to_vec(v)); }

inline std::vector<std::string> wires(const std::vector<CborValue>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(wire(f));
  return out;
}

class RecordingSink {
 public:
  ReplySink sink() {
    return make_reply_sink([this](const CborValue& frame) {
      std::lock_guard lk(m_);
      frames_.push_back(frame);
      return base::Status();
    });
  }
  std::vector<CborValue> frames() const {
    std::lock_guard lk(m_);
    return frames_;
  }
  std::vector<std::string> wire_frames() const { return wires(frames()); }
  void clear() {
    std::lock_guard lk(m_);
    frames_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<CborValue> frames_;
};

}  // namespace sdk::testing
