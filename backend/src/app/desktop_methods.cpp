#include "app/desktop_methods.hpp"

#include <cstdio>

#include "i18n/catalog.hpp"

namespace backend {

namespace {

// The first argument, when the arguments are an array that has one.
const cbor::CborValue* first_argument(const cbor::CborValue& args) {
  const auto* a = args.as_array();
  return a && !a->empty() ? &a->front() : nullptr;
}

}  // namespace

cbor::CborValue background_unsupported_reply() {
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("supported"), cbor::CborValue::boolean(false));
  m.emplace_back(cbor::CborValue::text("active"), cbor::CborValue::boolean(false));
  return cbor::CborValue::map(std::move(m));
}

void locale_set(sdk::MethodCall call, sdk::Reply reply) {
  const cbor::CborValue* first = first_argument(call.args);
  const std::string* tag = first ? first->as_text() : nullptr;
  if (!tag) return std::move(reply).error(400, "locale.set([tag])");
  i18n::set_locale(*tag);
  std::move(reply).ack(cbor::CborValue::text(i18n::current_locale()));
}

void background_stay_connected(sdk::MethodCall call, sdk::Reply reply) {
  const cbor::CborValue* first = first_argument(call.args);
  const bool* flag = first ? first->as_bool() : nullptr;
  std::fprintf(stderr, "[background] stayConnected(%s) requested\n", flag && *flag ? "true" : "false");
  std::move(reply).ack(background_unsupported_reply());
}

void background_status(sdk::MethodCall, sdk::Reply reply) { std::move(reply).ack(background_unsupported_reply()); }

}  // namespace backend
