// The schema methods and the developer methods of the page's server.
//
// The schema methods are what the page builds its forms, menus, default
// write rules and sharing from. Each one reads the declarations registered
// at start-up and answers at once; none evaluates a permission or looks up
// the interface language (the texts travel in every language the
// catalogues have).
//
// The developer methods look at the stored content below the rules of the
// document methods: no acting user, no share visibility, no write rules.
// They only read, apart from the file the plain export writes. Each call is
// one detached task on base::Runtime::global() that answers once: 400 for
// a refused argument, 404 for a document that is not there where the
// method says so, 500 with the method's name, ": " and the store's text for
// a store failure.
#pragma once

#include <memory>

#include "base/cbor.hpp"
#include "document-store/store.hpp"
#include "sorv-core-services/services.hpp"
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

// Registers, in this order:
// - `debug.ds.export_plain` [path: text] -> path: an unencrypted copy of
//   `ds.db` written to the path. The copy is plaintext by design, for a
//   developer; the path is bound as a statement parameter, and the page's
//   server is reachable only by the authenticated page.
// - `debug.ds.get` [hash] -> the stored document or null.
// - `debug.ds.list` [type?: text or null, {limit?, skip?, parent?}?] ->
//   {items: [{hash, doc, children: [{type, count}]}], more}, newest first;
//   limit 50 by default, at least 1, at most 200.
// - `debug.document.inspect` [hash, limit?, offset?] -> {hash, type, owner,
//   created, updated, raw, rendered, share, signed, versions, signatures}.
// - `debug.document.edits` [hash, limit?, offset?] -> {original, states,
//   edits, editCount}: the edits newest first, each with the state after it.
// - `debug.document.verify` [log entry hash] -> {valid, signatures:
//   [{valid}]}; {valid: false} alone when the store has no verifier, since
//   nothing was checked.
void register_methods(sdk::RpcServer& server, services::SharedServices services);

}  // namespace debug_endpoints
