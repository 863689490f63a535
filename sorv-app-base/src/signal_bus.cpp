/*
 * Fans named signals out to in-process listeners and, once a server is attached, to the page's
 * streaming endpoint. It also keeps the login state, under a lock of its own, and signals its
 * changes. The server is held weakly, so after it has gone signals reach the listeners alone.
 */
#include "sorv-app-base/signal_bus.hpp"

#include "sorv-app-base/page_method.hpp"

namespace app_base {

void SignalBus::add_listener(SignalListener listener) {
  std::lock_guard lk(lock_);
  listeners_.push_back(std::move(listener));
}

void SignalBus::emit_signal(const std::string& name, const CborValue::Array& args) {
  std::vector<SignalListener> listeners;
  std::optional<sdk::RpcServer> server;
  std::string endpoint;
  {
    std::lock_guard lk(lock_);
    // Copies are taken so that listeners run without the lock: one may add a listener or emit
    // again without deadlock. A listener added meanwhile hears the next signal, not this one.
    listeners = listeners_;
    server = server_.lock();
    endpoint = endpoint_;
  }
  for (const auto& l : listeners) l(name, args);
  if (server) {
    // The page gets one flat array, the name first: a name with arguments a and b goes out as
    // [name, a, b].
    CborValue::Array item{CborValue::text(name)};
    item.insert(item.end(), args.begin(), args.end());
    server->emit(endpoint, CborValue::array(std::move(item)));
  }
}

void SignalBus::attach_rpc(sdk::RpcServer server, std::string name) {
  page::add_streaming(server, name, [](sdk::MethodCall, sdk::Reply reply) {
    reply.sig(CborValue::array({CborValue::text("ok")}));
  });
  std::lock_guard lk(lock_);
  server_ = sdk::WeakRpcServer(server);
  endpoint_ = std::move(name);
}

services::LoginState SignalBus::login_state() const {
  std::lock_guard lk(login_lock_);
  return login_;
}

void SignalBus::set_login_state(services::LoginState state) {
  // The name is taken before the state is moved away.
  std::string name(services::login_state_name(state.kind));
  {
    std::lock_guard lk(login_lock_);
    login_ = std::move(state);
  }
  emit_signal("core.login", {CborValue::text(name)});
}

void emit_backup_progress(SignalBus& bus, std::string op, const store::BackupProgress& progress) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("op"), CborValue::text(std::move(op)));
  const bool files = progress.phase == store::BackupProgress::Phase::Files;
  m.emplace_back(CborValue::text("phase"), CborValue::text(files ? "files" : "documents"));
  m.emplace_back(CborValue::text("done"), CborValue::uinteger(progress.done));
  m.emplace_back(CborValue::text("total"), CborValue::uinteger(progress.total));
  m.emplace_back(CborValue::text("bytes"), CborValue::uinteger(progress.bytes));
  m.emplace_back(CborValue::text("totalBytes"), CborValue::uinteger(progress.total_bytes));
  bus.emit_signal("backup.progress", {CborValue::map(std::move(m))});
}

}  // namespace app_base
