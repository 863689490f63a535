// SignalBus: the app's one place where signals meet. Emitted signals go to
// every listener and, once the page's server is attached, to the page's
// `signals` subscribers as arrays [name, args...]. It also keeps what the
// page asks through `core.status`: whether the core's signal stream is open
// and how the app's login at the core stands.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cbor.hpp"
#include "document-store/inbound.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-core-services/login_state.hpp"

namespace app_base {

using cbor::CborValue;

using SignalListener = std::function<void(const std::string& name, const CborValue::Array& args)>;

class SignalBus {
 public:
  void add_listener(SignalListener listener);
  void emit_signal(const std::string& name, const CborValue::Array& args);

  // Registers `name` on the page's server: a subscription answered with one
  // ["ok"] that stays open; emitted signals are pushed to it from then on,
  // while the server lives. The bus does not keep the server: the server's
  // methods keep the bus.
  void attach_rpc(sdk::RpcServer server, std::string name);

  bool connected() const { return connected_.load(); }
  void set_connected(bool on) { connected_.store(on); }

  services::LoginState login_state() const;
  // Replaces the state, then emits "core.login" with its name.
  void set_login_state(services::LoginState state);

 private:
  mutable std::mutex lock_;
  std::vector<SignalListener> listeners_;
  sdk::WeakRpcServer server_;
  std::string endpoint_;
  std::atomic<bool> connected_{false};
  mutable std::mutex login_lock_;
  services::LoginState login_;
};

// Emits "backup.progress" with {op, phase ("documents" or "files"), done,
// total, bytes, totalBytes}, in that order; `op` names the operation
// ("export", "restore", and lent storage's own). It neither throttles nor
// waits for delivery: the phases keep to their own reporting rule.
void emit_backup_progress(SignalBus& bus, std::string op, const store::BackupProgress& progress);

}  // namespace app_base
