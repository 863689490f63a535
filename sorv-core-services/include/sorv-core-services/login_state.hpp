// The app's login at the core as the services see it while the core
// decides: normal, pending (held until a user approves the app in the
// dashboard), denied (with the core's text) or coreKeyChanged.
//
// LoginStateCell holds the current state and the watchers that follow it.
// A change calls every watcher in the order they were added, under the
// cell's lock, so watchers see changes one at a time and in order; a
// watcher must therefore not set the cell itself. Setting the state it
// already holds changes nothing and calls nobody.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sorv-sdk/app_login.hpp"

namespace services {

// What the login reports while it runs (the SDK's handshake status).
using LoginStatus = sdk::HandshakeStatus;

struct LoginState {
  enum class Kind : uint8_t { Normal, Pending, Denied, CoreKeyChanged };
  Kind kind = Kind::Normal;
  std::string reason;  // Denied: the core's refusal text

  static LoginState normal() { return {}; }
  static LoginState pending() { return {Kind::Pending, {}}; }
  static LoginState denied(std::string reason) { return {Kind::Denied, std::move(reason)}; }
  static LoginState core_key_changed() { return {Kind::CoreKeyChanged, {}}; }

  // The kind, and for Denied the refusal text byte for byte.
  bool operator==(const LoginState& o) const {
    return kind == o.kind && (kind != Kind::Denied || reason == o.reason);
  }
};
// "normal", "pending", "denied", "coreKeyChanged".
std::string_view login_state_name(LoginState::Kind kind);

class LoginStateCell {
 public:
  using Watcher = std::function<void(const LoginState&)>;

  LoginState get() const;
  void add_watcher(Watcher watcher);
  // Replaces the state and tells the watchers, unless it is the same state.
  void set(LoginState next);

 private:
  mutable std::mutex lock_;
  LoginState state_;
  std::vector<Watcher> watchers_;
};

// The status callback of the socket mode's login: a Pending report writes
// "[sorv] <app_name>: waiting for approval in the Sorv dashboard" to
// standard error (once per report) and moves the cell to pending; the other
// reports move it to normal, denied or coreKeyChanged.
void report_login_status(const std::string& app_name, LoginStateCell& cell, const LoginStatus& status);

}  // namespace services
