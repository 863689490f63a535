/*
 * Keeps the app's login state behind a mutex and turns the core's login reports into changes of
 * it. A report maps to one state, and the cell calls its watchers only when that state differs
 * from the stored one.
 */
#include "sorv-core-services/login_state.hpp"

#include <cstdio>

namespace services {

std::string_view login_state_name(LoginState::Kind kind) {
  switch (kind) {
    case LoginState::Kind::Normal: return "normal";
    case LoginState::Kind::Pending: return "pending";
    case LoginState::Kind::Denied: return "denied";
    case LoginState::Kind::CoreKeyChanged: return "coreKeyChanged";
  }
  return "normal";
}

LoginState LoginStateCell::get() const {
  std::lock_guard lock(lock_);
  return state_;
}

// A new watcher is not told the present state; it hears of the next change.
void LoginStateCell::add_watcher(Watcher watcher) {
  std::lock_guard lock(lock_);
  watchers_.push_back(std::move(watcher));
}

void LoginStateCell::set(LoginState next) {
  std::lock_guard lock(lock_);
  // The reason counts in the comparison: denied "a" then denied "b" calls the watchers twice, "a"
  // twice only once.
  if (next == state_) return;
  state_ = std::move(next);
  // lock_ is still held here, so a watcher should use the state it is passed and not call back
  // into the cell.
  for (const auto& watcher : watchers_) watcher(state_);
}

void report_login_status(const std::string& app_name, LoginStateCell& cell, const LoginStatus& status) {
  switch (status.kind) {
    case LoginStatus::Kind::Pending: {
      const std::string line = "[sorv] " + app_name + ": waiting for approval in the Sorv dashboard\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      cell.set(LoginState::pending());
      return;
    }
    case LoginStatus::Kind::Approved: cell.set(LoginState::normal()); return;
    case LoginStatus::Kind::Denied: cell.set(LoginState::denied(status.reason)); return;
    case LoginStatus::Kind::CoreKeyChanged: cell.set(LoginState::core_key_changed()); return;
  }
}

}  // namespace services
