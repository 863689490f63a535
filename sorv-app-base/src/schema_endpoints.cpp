#include <string>
#include <utility>

#include "document-store/schema_answers.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/status_handlers.hpp"

namespace debug_endpoints {

namespace {

using cbor::CborValue;
using AnswerFn = CborValue (*)(const schema::SchemaDecl&);

CborValue get_answer(const schema::SchemaDecl& decl) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("type"), CborValue::text(decl.type));
  m.emplace_back(CborValue::text("meta"), schema::ui_label_value(decl));
  m.emplace_back(CborValue::text("fields"), schema::fields_value(decl.fields));
  return CborValue::map(std::move(m));
}

// The three per-type methods share their argument checks and look-up and
// differ only in the view of the declaration they answer.
void register_type_method(sdk::RpcServer& server, const char* name, std::shared_ptr<const store::Store> store,
                          AnswerFn answer) {
  server.register_method(name, [store = std::move(store), answer](sdk::MethodCall call, sdk::Reply reply) {
    const auto* args = call.args.as_array();
    if (!args) return std::move(reply).error(400, "args must be array");
    const std::string* type = args->empty() ? nullptr : (*args)[0].as_text();
    if (!type) return std::move(reply).error(400, "expected [type: string]");
    auto decl = store->schema(*type);
    if (!decl) return std::move(reply).error(404, "Unknown document type: " + *type);
    std::move(reply).ack(answer(*decl));
  });
}

}  // namespace

void register_schema_methods(sdk::RpcServer& server, std::shared_ptr<const store::Store> store) {
  app_base::register_schema_list(server, store);
  register_type_method(server, "schema.get", store, &get_answer);
  register_type_method(server, "schema.capabilities", store, &store::type_capabilities_value);
  register_type_method(server, "schema.writeRules", store, &store::write_rules_to_value);
  server.register_method("schema.allCapabilities", [store](sdk::MethodCall, sdk::Reply reply) {
    std::move(reply).ack(store::all_capabilities(*store));
  });
}

}  // namespace debug_endpoints
