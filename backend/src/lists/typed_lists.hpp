// The typed lists (`album.list`, `playlist.list`, `presentation.list`: the
// documents of one type a user is a member of, or all of them under one
// parent, each with the name of its workspace) and `schema.temporal`, the
// history of one document's items in a temporal side table.
//
// The type name of a typed list is fixed at registration and is the only
// text written into its statement; every value is bound.
//
// Thread safety: every function may be called from any thread; each holds
// the `rendered.db` lock only while its statement runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cbor.hpp"
#include "frame/method_frame.hpp"

namespace lists {

using cbor::CborValue;

// The first entry `parent` of an options map whose value is a byte string;
// none without one (or without a map).
page::Options<std::optional<base::Bytes>> parent_option();

// The members form and the parent form of a typed list's statement over
// the type table `type` (newest first); with `skip_unreadable` rows whose
// content is not JSON are left out.
std::string typed_list_sql(std::string_view type, bool by_parent, bool skip_unreadable = false);

// [uid, {parent}?]: frame::uid_shape()'s texts.
page::Shape<page::Bytes, page::Options<std::optional<base::Bytes>>> typed_list_shape();

// The typed list `method` over `type`: the documents `uid` is a member of,
// or those under `parent`; errors carry their code.
frame::Answer typed_list(const services::RenderedDb& db, std::string_view method, std::string_view type,
                         const base::Bytes& uid, const std::optional<base::Bytes>& parent);

// [table, docHash]: 400 "args must be array", "expected [table: string,
// docHash: bytes]", "expected docHash: bytes at arg 1".
page::Shape<page::Worded<page::Text>, page::Worded<page::Bytes>> temporal_shape();
// The history of one document's items in a temporal side table
// (temporal_rows).
frame::Answer schema_temporal(const services::RenderedDb& db, const std::string& table, const base::Bytes& doc_hash);

}  // namespace lists
