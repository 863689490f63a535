// Who the user's contacts are, as the core lists them: `identity.list`
// answers every identity the core knows, the user's own (they hold a
// private key) and the contacts'. Statements shared with "contacts" name
// the contacts, and summaries tell which labels contacts gave.
//
// Thread safety: any thread; the call to the core runs on the blocking
// pool while the caller waits for it.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "sorv-core-services/services.hpp"

namespace statements {

struct Contacts {
  std::vector<base::Bytes> contacts;   // in the core's order, each once
  std::unordered_set<std::string> own;  // the user's own uids, as raw bytes
  // The `name` of every entry whose first `name` is text, by raw uid bytes;
  // a later entry of the same uid wins.
  std::unordered_map<std::string, std::string> names;
};

// The core's answer to `identity.list` with no arguments, or the call's
// error text unchanged. A blocking job: it waits for the core.
base::Result<cbor::CborValue> list_identities_task(const services::SharedServices& services);

// The contacts and own identities of the `identity.list` answer: an entry
// counts when it is a map with a byte-string `uid`; it is the user's own
// when its `privkey` is the boolean true. Errors: "identity.list join: …"
// when the job could not run, the call's error text, or "identity.list:
// not an array".
base::Expected<Contacts, std::string> contact_uids(const services::SharedServices& services);

// The same reading of an answer already in hand.
base::Expected<Contacts, std::string> contacts_of(const cbor::CborValue& answer);

}  // namespace statements
