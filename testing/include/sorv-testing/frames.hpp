// The SDK tests' view of frames: the shared CBOR builders under the names
// the SDK's tests use, a reply sink that records every frame it is given,
// and the data of a response frame.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sorv-sdk/rpc_server.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace sorv_test {

using cbor::CborValue;

// The data of a response frame {<kind>: id, data}, when it is of that kind.
inline const CborValue* payload(const CborValue& frame, const char* kind) {
  return frame.get(kind) ? frame.get("data") : nullptr;
}

class RecordingSink {
 public:
  sdk::ReplySink sink() {
    return sdk::make_reply_sink([this](const CborValue& frame) {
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

}  // namespace sorv_test
