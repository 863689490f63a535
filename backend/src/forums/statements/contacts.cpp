/*
 * Turns the core's identity list into the user's contacts, own uids and names. contact_uids runs
 * the list_identities_task call on the blocking pool, waits for it, and hands a successful answer
 * to contacts_of, which reads it without calling the core and skips entries it cannot use instead
 * of failing the whole list.
 */
#include "forums/statements/contacts.hpp"

#include <algorithm>

#include "base/runtime.hpp"

namespace statements {

using cbor::CborValue;

base::Result<CborValue> list_identities_task(const services::SharedServices& services) {
  if (!services) return base::err("no kernel attached");
  return services->call_core("identity.list", CborValue::array());
}

base::Expected<Contacts, std::string> contacts_of(const CborValue& answer) {
  const CborValue::Array* list = answer.as_array();
  if (!list) return std::string("identity.list: not an array");
  Contacts out;
  for (const CborValue& entry : *list) {
    const CborValue* uid = entry.is_map() ? entry.get("uid") : nullptr;
    const base::Bytes* bytes = uid ? uid->as_bytes() : nullptr;
    if (!bytes) continue;
    // Read before the split into own and contacts, so names covers both groups; an entry without a
    // text name leaves an earlier name of that uid standing.
    const CborValue* name = entry.get("name");
    if (const std::string* text = name ? name->as_text() : nullptr)
      out.names[std::string(bytes->begin(), bytes->end())] = *text;
    const CborValue* privkey = entry.get("privkey");
    const bool* own = privkey ? privkey->as_bool() : nullptr;
    if (own && *own) {
      out.own.emplace(bytes->begin(), bytes->end());
    } else if (std::find(out.contacts.begin(), out.contacts.end(), *bytes) == out.contacts.end()) {
      out.contacts.push_back(*bytes);
    }
  }
  return out;
}

base::Expected<Contacts, std::string> contact_uids(const services::SharedServices& services) {
  // The job captures its own copy of services. Two failures come back separately: joined when the
  // job did not run, answer when the core call failed.
  auto joined = base::block_on(base::Runtime::global().spawn_blocking([services] { return list_identities_task(services); }));
  if (!joined.ok()) return "identity.list join: " + joined.error().text;
  base::Result<CborValue> answer = std::move(joined).value();
  if (!answer.ok()) return answer.error().text;
  return contacts_of(*answer);
}

}  // namespace statements
