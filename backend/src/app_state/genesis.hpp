// The two state documents of a user: one `appState` per user and app, and
// under it one `hostState` per device. Their genesis documents are fixed, so
// every device computes the same hashes from the application name, the user
// id and a host id alone, without reading the store, and two devices that
// create the same state document independently create the same document.
//
// The hash of a state document is the store's document hash of its genesis
// (canonical CBOR without the envelope fields), so the order in which the
// builders set the fields does not enter it; the CBOR types do.
//
// Thread safety: the builders and hashes are pure; ensure_document blocks
// the calling thread on the store and may run on any thread.
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "document-store/store.hpp"

namespace app_state {

using base::ByteView;
using base::Id32;
using store::Document;

// The `appState` genesis: {_type "appState", v 1, app, uid, time 0,
// share {self: true}, write {*: "uid", $child: {hostState: {$create: "uid",
// *: "uid"}}}}.
Document app_state_genesis(std::string_view app_name, ByteView uid);
// The `hostState` genesis: {_type "hostState", v 1, parent, hid, uid, time 0}.
Document host_state_genesis(const Id32& app_state_hash, ByteView uid, ByteView hid);

// The hashes of those genesis documents. They always encode; a failure is an
// internal fault that stops the process with "genesis encodes".
Id32 app_state_hash(std::string_view app_name, ByteView uid);
Id32 host_state_hash(const Id32& app_state_hash, ByteView uid, ByteView hid);

// Makes sure `genesis` is stored (created under `type_name`, signed as the
// genesis' `uid`, keeping its `time` 0) and returns its hash; the store's
// error unchanged. Not locked: two callers may both create it, with the same
// hash.
store::StoreResult<Id32> ensure_document(store::Store& store, const Document& genesis, std::string_view type_name);

}  // namespace app_state
