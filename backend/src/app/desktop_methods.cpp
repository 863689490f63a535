/*
 * Pairs argument shapes with the bodies that answer the page's calls: a shape turns raw arguments
 * into the typed value its body takes. The locale pair changes process-wide state, while the
 * background bodies store nothing and share one fixed reply.
 */
#include "app/desktop_methods.hpp"

#include <string>


#include "base/log.hpp"
#include "i18n/catalog.hpp"

namespace backend {

cbor::CborValue background_unsupported_reply() {
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("supported"), cbor::CborValue::boolean(false));
  m.emplace_back(cbor::CborValue::text("active"), cbor::CborValue::boolean(false));
  return cbor::CborValue::map(std::move(m));
}

page::Shape<page::Text> locale_set_shape() {
  // Arguments that are no array count as none, so the call's shape is the
  // one refusal.
  page::Wording w = page::Wording::shaped("locale.set([tag])");
  w.not_array = nullptr;
  return page::shape(std::move(w), page::Text{});
}

page::Answer locale_set(const std::string& tag) {
  i18n::set_locale(tag);
  // Read back instead of echoing `tag`, since negotiation may settle on another one.
  return cbor::CborValue::text(i18n::current_locale());
}

page::Shape<page::Custom<bool>> background_stay_connected_shape() {
  page::Custom<bool> flag{[](const cbor::CborValue* v, size_t, const page::Wording&) {
    // A missing argument (null `v`) and a non-boolean both end as false, so this reader never
    // refuses a call.
    const bool* b = v ? v->as_bool() : nullptr;
    return base::Result<bool>(b && *b);
  }};
  return page::shape(page::Wording::none(), std::move(flag));
}

page::Answer background_stay_connected(bool flag) {
  base::log_line(std::string("[background] stayConnected(") + (flag ? "true" : "false") + ") requested");
  return background_unsupported_reply();
}

page::Answer background_status() { return background_unsupported_reply(); }

}  // namespace backend
