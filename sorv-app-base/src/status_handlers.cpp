/*
 * Builds the answers for the connection status and the list of document types, and registers a
 * page method for each. The builders read from the bus or the store on every call and keep nothing
 * between calls.
 */
#include "sorv-app-base/status_handlers.hpp"

#include "document-store/schema_decl.hpp"
#include "sorv-app-base/page_method.hpp"

namespace app_base {

CborValue core_status(const SignalBus& bus) {
  const bool connected = bus.connected();
  const services::LoginState login = bus.login_state();
  CborValue::Map m;
  m.emplace_back(CborValue::text("connected"), CborValue::boolean(connected));
  m.emplace_back(CborValue::text("login"), CborValue::text(std::string(services::login_state_name(login.kind))));
  // The reason is sent for a denied login alone; in other states the key is absent.
  if (login.kind == services::LoginState::Kind::Denied) m.emplace_back(CborValue::text("reason"), CborValue::text(login.reason));
  return CborValue::map(std::move(m));
}

void register_core_status(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus) {
  // The bus holds the page's server once attached, so the handler holds the
  // bus weakly: a strong handle would keep both alive for ever.
  std::weak_ptr<SignalBus> weak = bus;
  page::add(
      server, "core.status",
      [weak]() -> page::Answer {
        if (auto bus = weak.lock()) return core_status(*bus);
        // With the bus gone, a fresh default one supplies the values, so the page still gets an
        // answer of the usual shape.
        return core_status(SignalBus{});
      },
      page::How{page::Run::Inline, {}});
}

namespace {

// An empty label map gives an empty map, not null.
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
    // Names and declarations come from separate look-ups, so a name without a declaration is
    // passed over, not dereferenced.
    if (!decl) continue;
    CborValue::Map meta;
    meta.emplace_back(CborValue::text("label"), labels(decl->label));
    // Description and icon are left out when unset; the label is present in every entry.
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
  page::add(
      server, "schema.list", [store]() -> page::Answer { return schema_list(*store); },
      page::How{page::Run::Inline, {}});
}

}  // namespace app_base
