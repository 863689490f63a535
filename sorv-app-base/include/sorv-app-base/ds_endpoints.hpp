// The generic document methods of the page's server: every declared type
// is created, read, edited, saved, deleted, restored and purged through
// them, and the trash is listed, without a method of its own.
//
// Each call runs as its own detached task on base::Runtime::global(): the
// handler copies its shared handles, moves the arguments and the Reply into
// the task and returns at once, so answers may arrive in another order than
// the requests. The task answers once. Arguments are read by position from
// the `args` array; later elements are ignored. A refused argument answers
// 400 with the refusal's text and touches nothing; a store failure answers
// 500 with the method's name, ": " and the store's text; a stale edit filter
// answers 409.
//
// A successful `document.add`, `document.edit`, `document.save` (when it
// wrote a version), `document.delete` and `trash.restore` emits
// "peer.notify" on the signal bus, a successful `document.purge`
// "document.changed"; the signal goes out before the answer. Refusals and
// failures emit nothing.
//
// The methods act for whatever `uid` the page names and `document.purge`
// names no acting user at all: the page's server is reachable only by the
// authenticated page.
//
// Thread safety: the module keeps no state; the store serialises what it
// must.
#pragma once

#include <memory>

#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace ds_endpoints {

// Registers, in this order: `document.add` [uid, type, doc] -> hash,
// `document.edit` [uid, filter, update] -> hash, `document.save` [uid, hash,
// doc] -> hash or null when nothing changed, `document.delete` [uid, hash]
// -> [roots], `document.get` [hash or 64 hex digits] -> doc or null,
// `document.purge` [hash or 64 hex digits] -> [purged hashes], `trash.list`
// [{limit}?] -> [{hash, type, deletedAt, deletedBy, content}] newest first,
// `trash.restore` [uid, root] -> {restored: [roots]}.
void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus);

}  // namespace ds_endpoints
