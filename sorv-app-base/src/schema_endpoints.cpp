/*
 * Answers page calls about document types. Three methods go through one helper that checks the
 * single text argument, looks up the declaration and passes it to a plain function that builds the
 * view; the list and the summary of capabilities take no type and cover the whole store. The
 * handlers capture shared handles to the store, so it lives at least as long as they do.
 */
#include <string>
#include <utility>

#include "document-store/schema_answers.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/page_method.hpp"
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
// differ only in the view of the declaration they answer. They answer from
// the store's memory, on the delivering thread.
void register_type_method(sdk::RpcServer& server, const char* name, std::shared_ptr<const store::Store> store,
                          AnswerFn answer) {
  page::add(
      server, name, page::shape(page::Wording::shaped("expected [type: string]"), page::Text{}),
      [store = std::move(store), answer](const std::string& type) -> page::Answer {
        auto decl = store->schema(type);
        // The look-up can come back empty; answering here keeps a null from being dereferenced for
        // the answer function, which takes a reference.
        if (!decl) return rpc::error(rpc::Code::NotFound, "Unknown document type: " + type);
        return answer(*decl);
      },
      page::How{page::Run::Inline, {}});
}

}  // namespace

void register_schema_methods(sdk::RpcServer& server, std::shared_ptr<const store::Store> store) {
  app_base::register_schema_list(server, store);
  // The store handle is copied into these calls, not moved, because the last registration below
  // still captures it.
  register_type_method(server, "schema.get", store, &get_answer);
  register_type_method(server, "schema.capabilities", store, &store::type_capabilities_value);
  register_type_method(server, "schema.writeRules", store, &store::write_rules_to_value);
  page::add(
      server, "schema.allCapabilities", [store]() -> page::Answer { return store::all_capabilities(*store); },
      page::How{page::Run::Inline, {}});
}

}  // namespace debug_endpoints
