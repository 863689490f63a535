// The signals a bus carried, one line each: the signal's name, then its
// first argument's debug text when it has one. Listens from construction;
// the bus must outlive it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sorv-app-base/core_signals.hpp"

namespace app_base {

class SignalLines {
 public:
  explicit SignalLines(SignalBus& bus) {
    bus.add_listener([this](const std::string& name, const cbor::CborValue::Array& args) {
      std::lock_guard lk(m_);
      std::string line = name;
      if (!args.empty()) line.append(" ").append(args[0].debug());
      lines_.push_back(std::move(line));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace app_base
