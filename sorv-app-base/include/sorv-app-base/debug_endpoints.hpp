// The schema methods of the page's server: what the page builds its forms,
// menus, default write rules and sharing from. Each one reads the
// declarations registered at start-up and answers at once; none evaluates a
// permission or looks up the interface language (the texts travel in every
// language the catalogues have).
#pragma once

#include <memory>

#include "base/cbor.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace debug_endpoints {

// Registers, in this order: `schema.list` ([{type, meta}] of every type),
// `schema.get` ([type] -> {type, meta, fields}), `schema.capabilities`
// ([type] -> {type, meta, fields, actions, share?}), `schema.writeRules`
// ([type] -> the declared rules as a `write` map) and
// `schema.allCapabilities` (type -> its `schema.capabilities` answer).
// A malformed argument list answers 400, an unknown type 404
// "Unknown document type: {type}"; elements after the type are ignored.
void register_schema_methods(sdk::RpcServer& server, std::shared_ptr<const store::Store> store);

}  // namespace debug_endpoints
