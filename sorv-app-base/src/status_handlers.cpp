#include "sorv-app-base/status_handlers.hpp"

#include "document-store/schema_decl.hpp"

namespace app_base {

CborValue core_status(const SignalBus& bus) {
  const bool connected = bus.connected();
  const services::LoginState login = bus.login_state();
  CborValue::Map m;
  m.emplace_back(CborValue::text("connected"), CborValue::boolean(connected));
  m.emplace_back(CborValue::text("login"), CborValue::text(std::string(services::login_state_name(login.kind))));
  if (login.kind == services::LoginState::Kind::Denied) m.emplace_back(CborValue::text("reason"), CborValue::text(login.reason));
  return CborValue::map(std::move(m));
}

void register_core_status(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus) {
  // The bus holds the page's server once attached, so the handler holds the
  // bus weakly: a strong handle would keep both alive for ever.
  std::weak_ptr<SignalBus> weak = bus;
  server.register_method("core.status", [weak](sdk::MethodCall, sdk::Reply reply) {
    if (auto bus = weak.lock()) {
      std::move(reply).ack(core_status(*bus));
    } else {
      std::move(reply).ack(core_status(SignalBus{}));
    }
  });
}

namespace {

CborValue labels(const schema::LabelMap& m) {
  CborValue::Map out;
  for (const auto& [lang, text] : m) out.emplace_back(CborValue::text(lang), CborValue::text(text));
  return CborValue::map(std::move(out));
}

}  // namespace

CborValue schema_list(const store::Store& store) {
  CborValue::Array out;
  for (const auto& name : store.schema_names()) {
    auto decl = store.schema(name);
    if (!decl) continue;
    CborValue::Map meta;
    meta.emplace_back(CborValue::text("label"), labels(decl->label));
    if (decl->description) meta.emplace_back(CborValue::text("description"), labels(*decl->description));
    if (decl->icon) meta.emplace_back(CborValue::text("icon"), CborValue::text(*decl->icon));
    CborValue::Map entry;
    entry.emplace_back(CborValue::text("type"), CborValue::text(name));
    entry.emplace_back(CborValue::text("meta"), CborValue::map(std::move(meta)));
    out.push_back(CborValue::map(std::move(entry)));
  }
  return CborValue::array(std::move(out));
}

void register_schema_list(sdk::RpcServer& server, std::shared_ptr<const store::Store> store) {
  server.register_method("schema.list", [store](sdk::MethodCall, sdk::Reply reply) {
    std::move(reply).ack(schema_list(*store));
  });
}

}  // namespace app_base
