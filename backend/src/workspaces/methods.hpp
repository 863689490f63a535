// The page's workspace methods: `workspace.list` (the workspaces held for
// one local identity, newest first, a page at a time), `workspace.get` (one
// by its hash) and `workspacePublic.ensure` (publish a workspace's public
// face, then signal "peer.notify" so peers pull it).
//
// Each is the body of a handler task. The readers hold the `rendered.db`
// lock for their statement only; the publisher goes through the document
// store and holds no lock of its own across its steps, so two calls at once
// for one workspace may both create a public document.
//
// Thread safety: the bodies may run on any number of threads at once.
#pragma once

#include <memory>

#include "frame/page_arguments.hpp"
#include "frame/list_rows.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace workspaces {

// The list, and its form that leaves out rows whose content is not JSON.
inline constexpr frame::ListSql kListSql = {
    "SELECT hash, content FROM workspace WHERE luid = ?1 "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?2 OFFSET ?3",
    "SELECT hash, content FROM workspace WHERE json_valid(content) AND luid = ?1 "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?2 OFFSET ?3"};
inline constexpr const char* kGetSql = "SELECT hash, content FROM workspace WHERE hash = ? LIMIT 1";

// [uid, {limit, skip}?] (frame::uid_shape()'s texts).
page::Shape<page::Bytes, page::Options<frame::Paging>> list_shape();
frame::Answer workspace_list(const services::RenderedDb& db, const base::Bytes& uid, const frame::Paging& page);
// [hash], through frame::uid_shape().
frame::Answer workspace_get(const services::RenderedDb& db, const base::Bytes& hash);

// [uid, orgHash, options]: 400 "expected [uid, orgHash, options]" when the
// arguments are no array, else 400 "expected [uid: bytes, orgHash: bytes,
// options: map]"; the options go to ensure_public as they came.
page::Shape<page::Bytes, page::Bytes, page::Raw> publish_shape();
// {outcome: "created" or "updated", public: the public document's hash}; 400
// "org hash must be 32 bytes".
frame::Answer workspace_public_ensure(const services::Services& services, app_base::SignalBus& bus,
                                      const base::Bytes& uid, const base::Bytes& org, const cbor::CborValue& options);

}  // namespace workspaces
